// The online-music page: a saved music site shown in a frame through the console's proxy (never
// with this page's rights), the sites added and deleted, the kiosk's sound sent to chosen
// speakers, and on the kiosk typing into the framed site.
(function () {
  'use strict';
  const { t, api, ready, el, icon, isolate, notify, panel, send, confirm, context } = window.QIV;
  const M = window.QIVMusic;
  const $ = (id) => document.getElementById(id);
  let sites = [];
  let current = null;
  let sitesPanel = null;

  function show(site) {
    current = site;
    const title = $('online-site-name');
    delete title.dataset.i18n;
    title.textContent = '';
    title.append(isolate(site.name || site.url, 'auto'));
    $('site-frame').src = '/api/music/online-proxy?url=' + encodeURIComponent(site.url);
    document.querySelectorAll('#online-sites li').forEach((li) => {
      li.classList.toggle('current', li.dataset.site === String(site.id));
    });
    const url = '/music_online?site=' + encodeURIComponent(site.id);
    if (location.pathname + location.search !== url) history.replaceState(null, '', url);
  }

  function render() {
    const list = $('online-sites');
    list.textContent = '';
    for (const s of sites) {
      const open = el('button', { type: 'button', class: 'button small primary', onclick: () => show(s) }, icon('fa-play'),
        el('span', { i18n: 'music.sites.open' }));
      const remove = el('button', { type: 'button', class: 'button small danger', 'aria-label': t('frame.remove') + ' ' + (s.name || ''),
        title: t('frame.remove') }, icon('fa-trash'));
      remove.addEventListener('click', () => removeSite(s, remove));
      list.append(el('li', { 'data-site': String(s.id) },
        el('span', { class: 'what' }, el('span', {}, isolate(s.name || '', 'auto')),
          el('span', { class: 'muted' }, isolate(s.url || '', 'ltr'))),
        el('span', { class: 'actions' }, open, remove)));
    }
    $('online-sites-empty').hidden = sites.length > 0;
  }

  async function removeSite(site, button) {
    const question = t('music.sites.remove_confirm').replace('{name}', site.name || site.url);
    if (!(await confirm(question, { danger: true, ok: 'frame.remove' }))) return;
    const r = await send(button, '/api/music/online-sites', { request: { method: 'DELETE', json: { id: site.id } },
      known: M.known });
    if (!r.failed) sitesPanel.reload();
  }

  async function addSite() {
    const name = $('site-name').value.trim();
    const url = $('site-url').value.trim();
    if (!name || !url) return notify(t('music.err.site_fields'), true);
    const r = await send($('site-add'), '/api/music/online-sites', { json: { action: 'add', name, url }, known: M.known });
    if (r.failed) return;
    $('site-name').value = '';
    $('site-url').value = '';
    await sitesPanel.reload();
    if (r.body.site) show(r.body.site);
  }

  function play(action, button) {
    const speaker = $('online-speaker').value;
    if (action === 'start' && !speaker) return notify(t('music.no_speaker'), true);
    const body = { action, source: 'web', speaker_no: speaker };
    if (current) body.site_id = current.id;
    return send(button, '/api/music/online-play', {
      json: body, known: M.known, done: action === 'start' ? 'music.site.started' : 'music.site.stopped',
    });
  }

  // The kiosk's own screen: text typed here goes into the field chosen in the framed site.
  function setupTyping() {
    const card = $('online-type-card');
    card.hidden = false;
    panel(card, () => api('/api/console/type/selftest'));
    const frame = $('site-frame');
    const text = $('online-text');
    // Remember the kiosk window before the on-screen keyboard takes the focus.
    text.addEventListener('pointerdown', () => { api('/api/console/save-focus', { method: 'POST' }); });
    // The frame's field has the focus again when the keys arrive.
    const typeInto = async (button, body) => {
      frame.focus();
      return send(button, '/api/console/type', { json: body, done: false });
    };
    $('online-type').addEventListener('click', async () => {
      if (!text.value) return;
      const r = await typeInto($('online-type'), { text: text.value });
      if (!r.failed) text.value = '';
    });
    $('online-enter').addEventListener('click', () => typeInto($('online-enter'), { key: 'Return' }));
    $('online-backspace').addEventListener('click', () => typeInto($('online-backspace'), { key: 'BackSpace' }));
  }

  ready.then(async () => {
    $('site-add').addEventListener('click', addSite);
    $('online-start').addEventListener('click', () => play('start', $('online-start')));
    $('online-stop').addEventListener('click', () => play('stop', $('online-stop')));
    if (context.is_localhost) setupTyping();
    M.speakers().then(() => M.speakerOptions($('online-speaker'), ''));
    let loaded;
    const first = new Promise((resolve) => { loaded = resolve; });
    sitesPanel = panel($('online-sites-card'), async () => {
      const r = await api('/api/music/online-sites');
      sites = (r.ok && r.body.sites) || [];
      render();
      loaded();
      return r;
    }, M.known);
    // A site opens only when asked for: nothing is fetched from outside by just visiting.
    await first;
    const asked = new URLSearchParams(location.search).get('site');
    const site = asked && sites.find((s) => String(s.id) === asked);
    if (site) show(site);
  });
})();
