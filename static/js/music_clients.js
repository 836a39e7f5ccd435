// What plays on the console's speakers now, each session with its stop; kept current by the
// console's `music/status` messages and a look every few seconds.
(function () {
  'use strict';
  const { t, api, ready, el, icon, isolate, numberList, errorText, notify } = window.QIV;
  const M = window.QIVMusic;
  // Kept: a user without this section has its cards taken out of the page.
  const list = document.getElementById('sessions');
  const empty = document.getElementById('sessions-empty');
  const failure = document.getElementById('sessions-error');
  const active = ['preparing', 'playing', 'paused'];

  function stateWord(status) {
    return t('music.state.' + status) || isolate(status, 'auto');
  }

  // A row that still holds its speakers, as the console decides it: playing, starting or paused.
  function running(c) {
    const status = String(c.status || '').trim().toLowerCase();
    if (c.is_playing === undefined) return !['stopped', 'error', 'idle', 'completed'].includes(status);
    return c.is_playing === true || active.includes(status);
  }

  // A session that ended leaves the list at once.
  function forget(id) {
    const row = list.querySelector('li[data-client="' + CSS.escape(id) + '"]');
    if (row) row.remove();
    empty.hidden = list.children.length > 0;
  }

  async function stopSession(id, button) {
    const r = await window.QIV.lock(button, () => api('/api/music/stop-client/' + encodeURIComponent(id), { method: 'POST' }));
    if (!r.ok || r.body.success === false) return notify(errorText(r.body, M.known), true);
    notify(t('music.stopped'));
    forget(id);
    M.emit('session-ended', id);
    // The console takes a moment to end it; the list then no longer has it.
    setTimeout(refresh, 1500);
  }

  function row(c) {
    const speakers = Array.isArray(c.speakers) ? c.speakers : String(c.speakers || '').split(/[,#\s]+/).filter(Boolean);
    const where = el('span', { class: 'muted' }, icon('fa-volume-up'), ' ', numberList(speakers.map(String)));
    const status = String(c.status || (c.is_playing ? 'playing' : '')).toLowerCase();
    if (status) where.append(' · ', stateWord(status));
    const button = el('button', { type: 'button', class: 'button danger small' }, icon('fa-stop'), el('span', { i18n: 'music.stop' }));
    button.addEventListener('click', () => stopSession(c.client_id, button));
    return el('li', { 'data-client': c.client_id },
      el('span', { class: 'what' }, el('span', {}, isolate(c.file_name || c.client_id, 'auto')), where), button);
  }

  let busy = false;
  let again = false;
  async function refresh() {
    // A change told while a look is on its way is looked at again once it is back.
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    const asked = Date.now();
    try {
      const r = await api('/api/music/active-clients');
      const failed = !r.ok || (r.body && r.body.success === false);
      failure.hidden = !failed;
      if (failed) {
        failure.textContent = '';
        failure.append(errorText(r.body, M.known));
        return;
      }
      const clients = ((r.body && r.body.clients) || []).filter(running);
      list.textContent = '';
      for (const c of clients) list.append(row(c));
      empty.hidden = clients.length > 0;
      M.emit('sessions', { clients, asked });
    } finally {
      busy = false;
      if (again) {
        again = false;
        refresh().catch(() => {});
      }
    }
  }

  let soon = 0;
  M.add({
    onMessage(topic, text) {
      if (topic !== 'music/status') return;
      let s = null;
      try { s = JSON.parse(text); } catch (e) { return; }
      if (!s || typeof s.status !== 'string' || !s.client_id) return;
      if (s.status === 'stopped' || s.status === 'completed') forget(s.client_id);
      // A session that starts or ends shows at once.
      clearTimeout(soon);
      soon = setTimeout(() => refresh().catch(() => {}), 300);
    },
    onShow(name) {
      if (name === 'active-clients') refresh().catch(() => {});
    },
  });
  M.on('sessions-changed', () => refresh().catch(() => {}));
  M.on('session-ended', forget);

  ready.then(async () => {
    await refresh().catch(() => {});
    setInterval(() => { if (!document.hidden) refresh().catch(() => {}); }, 5000);
  });
})();
