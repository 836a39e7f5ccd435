// The rights of one user as check boxes: every page and section of the console by its name, and
// this installation's speakers, speaker groups and thermostats from the permission catalog. A
// ticked box is open to the user; what is cleared goes on its deny list. Ids the boxes do not
// cover stay on the list as they were.
(function () {
  'use strict';
  const Q = window.QIV;
  const { t, el, icon, isolate, api } = Q;

  // Pages with their sections, in the menu's order; `more` names the catalog's items that sit
  // under a section.
  const CATALOG = [
    ['page.home', 'nav.home', [
      ['card.home.voice', 'home.voice.title'], ['card.home.talkback', 'home.talkback.title'],
      ['card.home.camera', 'home.camera.title'], ['card.home.door_opener', 'home.door.title'],
      ['card.home.consoleDisplay', 'home.display.title']]],
    ['page.music', 'nav.music', [
      ['card.music.player', 'music.tab.player'], ['card.music.speakers', 'music.tab.speakers', 'speakers'],
      ['card.music.playlists', 'music.tab.playlists'],
      ['card.music.speakerGroups', 'music.tab.speaker_groups', 'speaker_groups'],
      ['card.music.scheduled', 'music.tab.scheduled'], ['card.music.upload', 'music.tab.upload'],
      ['card.music.onlineMusic', 'music.tab.online_music'], ['card.music.clients', 'music.tab.active_clients']]],
    ['page.settings', 'nav.settings', ['general', 'network', 'wifi', 'mqtt', 'maintenance', 'credentials',
      'admin_users', 'sip', 'air_sensor', 'speaker_setup', 'display', 'bluetooth', 'datetime', 'language',
      'location'].map((s) => ['card.settings.' + s, 'settings.sec.' + s])],
    ['page.smart_home', 'nav.smart_home', ['groups', 'switches', 'curtains', 'thermostats', 'relays', 'sensors',
      'management', 'scenario', 'logs'].map((s) => ['card.smart_home.' + s, 'sh.tab.' + s,
      s === 'thermostats' ? 'thermostats' : undefined])],
    ['page.burglar', 'nav.burglar', []],
    ['page.air_quality', 'nav.air_quality', []],
    ['page.sip', 'nav.sip', []],
    ['page.camera', 'nav.cameras', []],
    ['page.camera_alarms', 'nav.camera_alarms', []],
    ['page.alert', 'nav.alert', [
      ['card.alert.red_status', 'alert.red_status'], ['card.alert.azan', 'alert.azan.title'],
      ['card.alert.sos', 'alert.sos']]],
    ['page.system_logs', 'nav.system_logs', []],
  ];

  // Denied when the id or one of its dot prefixes is on the list (the console's own rule).
  function denied(deny, id) {
    const parts = id.split('.');
    for (let i = 1; i <= parts.length; i++) if (deny.includes(parts.slice(0, i).join('.'))) return true;
    return false;
  }

  // This installation's items of a catalog list: [perm, label nodes].
  function extra(catalog, name) {
    const items = Array.isArray(catalog[name]) ? catalog[name] : [];
    return items.filter((i) => i && typeof i.perm === 'string' && i.perm).map((i) => {
      const number = i.rtp !== undefined ? i.rtp : i.gno;
      const label = [];
      if (number !== undefined && number !== null && number !== '') label.push(isolate(String(number), 'ltr'), ' ');
      label.push(isolate(String(i.name || i.id || ''), 'auto'));
      return [i.perm, label];
    });
  }

  let count = 0;
  // The boxes of the user's rights, asked in the page: the new deny list, or null when cancelled.
  async function edit(userName, deny) {
    const current = Array.isArray(deny) ? deny.map(String) : [];
    const answer = await api('/api/admin/permission_catalog');
    const catalog = (answer.ok && answer.body.catalog) || {};
    const boxes = [];  // {id, input, parent}
    const box = (id, label, parent) => {
      const input = el('input', { type: 'checkbox', id: 'perm-' + (++count), 'data-perm': id });
      input.checked = !denied(current, id);
      boxes.push({ id, input, parent });
      return el('label', { class: 'choice', for: input.id }, input, el('span', {}, label));
    };
    const groups = CATALOG.map(([page, key, sections]) => {
      const head = box(page, el('span', { i18n: key }), null);
      const inner = [];
      for (const [id, label, more] of sections) {
        inner.push(box(id, el('span', { i18n: label }), null));
        const items = more ? extra(catalog, more) : [];
        if (items.length) {
          const parent = boxes[boxes.length - 1];
          inner.push(el('div', { class: 'choices perm-items' }, items.map(([perm, nodes]) => box(perm, nodes, parent))));
        }
      }
      return el('fieldset', { class: 'perm-group' }, el('legend', {}, head),
        inner.length ? el('div', { class: 'choices' }, inner) : null);
    });
    // An item under a closed section is closed with it.
    const follow = () => {
      for (const b of boxes) {
        if (!b.parent) continue;
        b.input.disabled = !b.parent.input.checked;
        if (b.input.disabled) b.input.checked = false;
      }
    };
    const ok = el('button', { type: 'submit', class: 'button primary', id: 'perm-save' }, icon('fa-check'),
      el('span', { i18n: 'frame.save' }));
    const cancel = el('button', { type: 'button', class: 'button', id: 'perm-cancel' }, el('span', { i18n: 'frame.cancel' }));
    const title = el('h2', { id: 'perm-title' }, icon('fa-shield'), ' ',
      el('span', {}, t('settings.perms.title')), ' ', isolate(userName, 'auto'));
    const dialog = el('dialog', { class: 'card perms', 'aria-labelledby': 'perm-title' },
      el('form', { method: 'dialog' }, title, el('p', { class: 'muted hint', i18n: 'settings.perms.hint' }),
        answer.ok ? null : el('p', { class: 'muted hint', i18n: 'settings.perms.no_catalog' }),
        el('div', { class: 'perm-list' }, groups), el('div', { class: 'actions' }, ok, cancel)));
    for (const b of boxes) if (b.parent) b.parent.input.addEventListener('change', follow);
    follow();
    return new Promise((resolve) => {
      const finish = (result) => {
        dialog.close();
        dialog.remove();
        resolve(result);
      };
      dialog.querySelector('form').addEventListener('submit', (ev) => {
        ev.preventDefault();
        // An id that a box stands for, or that closes boxes as their prefix, is said by the boxes now.
        const ids = boxes.map((b) => b.id);
        const next = current.filter((id) => !ids.some((b) => b === id || b.startsWith(id + '.')));
        for (const b of boxes) {
          if (b.input.checked || (b.parent && !b.parent.input.checked)) continue;
          next.push(b.id);
        }
        finish(next);
      });
      cancel.addEventListener('click', () => finish(null));
      dialog.addEventListener('cancel', (ev) => { ev.preventDefault(); finish(null); });
      document.body.append(dialog);
      dialog.showModal();
      cancel.focus();
    });
  }

  window.QIVPermissions = { edit };
})();
