// Cameras found on the LAN, for users who manage cameras: the console's scan on demand, and a
// found camera's address and family put into the add form. Models come from the devices and
// go in as text.
(function () {
  'use strict';
  const { el, icon, isolate, panel, send } = window.QIV;
  const $ = (id) => document.getElementById(id);

  // Starts adding the found camera: the add form (not an edit under way) with its address.
  function use(device) {
    const cancel = $('camera-cancel');
    if (cancel && !cancel.hidden) cancel.click();
    const form = $('camera-form');
    const set = (name, value) => {
      const input = form.querySelector('[name="' + name + '"]');
      if (!input) return;
      if (input.tagName === 'SELECT' && ![...input.options].some((o) => o.value === value)) return;
      input.value = value;
    };
    set('ip', String(device.ip || ''));
    if (device.web_port) set('port', String(device.web_port));
    set('cam_type', String(device.suggested_type || ''));
    const name = form.querySelector('[name="name"]');
    if (name && !name.value) name.value = String(device.model || device.ip || '');
    $('camera-edit').scrollIntoView({ block: 'nearest' });
  }

  function row(device) {
    const what = el('span', { class: 'what' },
      el('span', { class: 'model' }, isolate(String(device.model || ''), 'auto')),
      el('span', { class: 'muted' }, isolate(String(device.ip || ''), 'ltr'), ' · ',
        isolate(String(device.source || ''), 'ltr')));
    const actions = el('span', { class: 'actions' });
    if (device.already_added) {
      actions.append(el('span', { class: 'muted', i18n: 'cameras.already_added' }));
    } else {
      const add = el('button', { type: 'button', class: 'button small use' }, icon('fa-plus'),
        el('span', { i18n: 'cameras.use_found' }));
      add.addEventListener('click', () => use(device));
      actions.append(add);
    }
    return el('li', { 'data-ip': String(device.ip || '') }, what, actions);
  }

  window.QIV.ready.then(() => {
    const card = $('camera-discover');
    if (!card || card.hidden) return;
    const find = el('button', { type: 'button', class: 'button primary', id: 'camera-find' }, icon('fa-search'),
      el('span', { i18n: 'cameras.find' }));
    $('discover-actions').append(find);
    panel(card, null);
    find.addEventListener('click', async () => {
      card.setAttribute('aria-busy', 'true');
      const r = await send(find, '/api/camera_setup/discover', { json: {}, done: false });
      card.setAttribute('aria-busy', 'false');
      if (r.failed) return;
      const devices = Array.isArray(r.body.devices) ? r.body.devices : [];
      $('found-cameras').replaceChildren(...devices.map(row));
      $('found-none').hidden = devices.length > 0;
      card.dataset.found = String(devices.length);
    });
  });
})();
