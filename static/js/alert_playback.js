// The alert page's red-status and SOS sections: the console's alert state with its last changes,
// the levels raised and reset once confirmed in the page, and the SOS keys played on their
// speakers. Messages and file names come from the console and go in as text.
(function () {
  'use strict';
  const { t, el, icon, isolate, api, panel, send, confirm } = window.QIV;
  const $ = (id) => document.getElementById(id);

  const known = {
    'این کلید فعال نیست': 'alert.sos_inactive',
    'sos configuration incomplete': 'alert.sos_incomplete',
    'فایل یافت نشد: ': 'alert.sos_no_file',
  };
  const levels = ['red', 'orange', 'yellow'];

  function level(name) {
    const key = 'alert.level.' + name;
    return t(key) ? el('span', { i18n: key }) : isolate(name, 'auto');
  }

  function redSection(card) {
    const p = panel(card, async () => {
      const r = await api('/api/alert/status');
      if (!r.ok) return r;
      const s = r.body.state || {};
      const line = $('red-state');
      line.textContent = '';
      line.dataset.level = String(s.level || 'normal');
      line.append(icon(s.active ? 'fa-exclamation-circle' : 'fa-check-circle'), ' ', level(String(s.level || 'normal')));
      if (s.message) line.append(' · ', isolate(s.message, 'auto'));
      if (s.updated_at) line.append(' · ', isolate(s.updated_at, 'ltr'));
      const history = Array.isArray(s.history) ? s.history.slice(0, 5) : [];
      $('red-history').replaceChildren(...history.map((h) => el('li', {},
        el('span', { class: 'what' }, el('span', {}, level(String(h.level || ''))),
          el('span', { class: 'muted' }, isolate(String(h.updated_at || ''), 'ltr'))))));
      return r;
    }, known);
    const actions = $('red-actions');
    for (const name of levels) {
      const b = el('button', { type: 'button', class: 'button ' + (name === 'red' ? 'danger' : ''), 'data-level': name },
        icon('fa-bell'), el('span', { i18n: 'alert.level.' + name }));
      b.addEventListener('click', async () => {
        if (!(await confirm(t('alert.confirm_level').replace('{level}', t('alert.level.' + name)),
          { danger: true, ok: 'alert.raise' }))) return;
        const r = await send(b, '/api/alert/manual/' + name, { json: { source: 'web' }, known, done: 'alert.raised' });
        if (!r.failed) p.reload();
      });
      actions.append(b);
    }
    const reset = el('button', { type: 'button', class: 'button primary', 'data-level': 'normal' },
      icon('fa-check'), el('span', { i18n: 'alert.reset' }));
    reset.addEventListener('click', async () => {
      const r = await send(reset, '/api/alert/reset', { json: {}, known, done: 'alert.was_reset' });
      if (!r.failed) p.reload();
    });
    actions.append(reset);
  }

  function sosSection(card) {
    panel(card, async () => {
      const r = await api('/api/alert/sos');
      if (!r.ok) return r;
      const slots = (Array.isArray(r.body.buttons) ? r.body.buttons : []).filter((s) => s.active);
      $('sos-rows').replaceChildren(...slots.map((s) => {
        const play = el('button', { type: 'button', class: 'button small danger play' },
          icon('fa-play'), el('span', { i18n: 'alert.sos_play' }));
        play.addEventListener('click', async () => {
          if (!(await confirm(t('alert.sos_confirm').replace('{n}', s.index), { danger: true, ok: 'alert.sos_play' }))) return;
          await send(play, '/api/alert/sos/' + encodeURIComponent(s.index), { json: {}, known, done: 'alert.sos_started' });
        });
        return el('li', { 'data-index': s.index },
          el('span', { class: 'what' },
            el('span', {}, el('span', { i18n: 'alert.sos_key' }), ' ', isolate(String(s.index), 'ltr')),
            el('span', { class: 'muted' }, isolate(String(s.file || ''), 'auto'), ' · ',
              el('span', { i18n: 'alert.speaker' }), ' ', isolate(String(s.speaker || ''), 'ltr'))),
          el('span', { class: 'actions' }, play));
      }));
      $('sos-empty').hidden = slots.length > 0;
      return r;
    }, known);
  }

  window.QIV.ready.then(() => {
    if (!$('red-card').hidden) redSection($('red-card'));
    if (!$('sos-card').hidden) sosSection($('sos-card'));
    // The section asked for in the address comes first in sight.
    const asked = new URLSearchParams(location.search).get('section');
    const aliases = { red: 'red-status', alarm: 'sos' };
    const target = document.querySelector('[data-section="' + (aliases[asked] || asked) + '"]');
    if (target && !target.hidden) target.scrollIntoView({ block: 'start' });
  });
})();
