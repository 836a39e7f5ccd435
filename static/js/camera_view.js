// The camera page: every registered camera with its still picture, live view through the
// console's stream relay, and adding, editing and removing cameras for users allowed to manage
// them. A stored password shows as "***" and goes back as "***", so the console keeps it.
(function () {
  'use strict';
  const { t, el, icon, isolate, api, panel, form, send, confirm, applyResources } = window.QIV;
  const $ = (id) => document.getElementById(id);
  const context = window.CAMERA_CONTEXT || {};

  const known = {
    'نام و IP دوربین الزامی است': 'cameras.name_ip_needed',
    'برای نمایش زنده، آدرس RTSP الزامی است': 'cameras.live_needs_rtsp',
    'دوربین یافت نشد': 'cameras.missing',
    invalid_rtsp_url: 'cameras.bad_rtsp',
  };

  const fields = form([
    { name: 'name', label: 'cameras.name', type: 'text' },
    { name: 'ip', label: 'cameras.ip', type: 'text', dir: 'ltr' },
    { name: 'port', label: 'cameras.port', type: 'number', dir: 'ltr', min: 1, max: 65535 },
    { name: 'username', label: 'cameras.username', type: 'text', dir: 'ltr' },
    { name: 'password', label: 'cameras.password', type: 'secret', dir: 'ltr' },
    { name: 'channel', label: 'cameras.channel', type: 'number', dir: 'ltr', min: 1 },
    { name: 'view_mode', label: 'cameras.view_mode', type: 'select',
      options: [['capture', 'cameras.mode_capture'], ['live', 'cameras.mode_live']] },
    { name: 'cam_type', label: 'cameras.type', type: 'select', options: [['', 'cameras.type_manual']] },
    { name: 'rtsp_url', label: 'cameras.rtsp', type: 'text', dir: 'ltr', hint: 'cameras.rtsp_hint' },
    { name: 'allow_polling', label: 'cameras.polling', type: 'checkbox' },
  ]);
  const empty = { name: '', ip: '', port: 80, username: '', password: '', channel: 1, view_mode: 'capture',
    cam_type: '', rtsp_url: '', allow_polling: false };
  let editing = '';

  function startEdit(camera) {
    editing = camera ? camera.id : '';
    fields.set(camera || empty);
    const title = $('camera-edit-title');
    title.dataset.i18n = camera ? 'cameras.edit' : 'cameras.add';
    title.textContent = t(title.dataset.i18n);
    $('camera-cancel').hidden = !camera;
    if (camera) $('camera-edit').scrollIntoView({ block: 'nearest' });
  }

  function snapshot(img, id) {
    img.src = '/api/cameras/' + encodeURIComponent(id) + '/snapshot?t=' + Date.now();
  }

  function liveUrl(stream) {
    return 'http://' + (context.go2rtc_host || location.hostname) + ':1984/stream.html?src=' +
      encodeURIComponent(stream) + '&mode=webrtc,mse';
  }

  function openLive(camera) {
    const box = $('live-view');
    $('live-title').textContent = '';
    $('live-title').append(isolate(camera.name || camera.ip || '', 'auto'));
    box.querySelector('.live-frame').replaceChildren(
      el('iframe', { src: liveUrl(camera.go2rtc_stream), title: camera.name || '', allow: 'autoplay; fullscreen' }));
    box.showModal();
  }

  function tile(camera, cards) {
    const img = el('img', { class: 'snapshot', alt: camera.name || '', loading: 'lazy' });
    const missing = el('p', { class: 'muted no-picture', i18n: 'cameras.no_picture', hidden: true });
    img.addEventListener('error', () => { img.hidden = true; missing.hidden = false; });
    img.addEventListener('load', () => { img.hidden = false; missing.hidden = true; });
    snapshot(img, camera.id);

    const actions = el('div', { class: 'actions' });
    const button = (ico, key, cls) => el('button', { type: 'button', class: 'button small ' + (cls || '') },
      icon(ico), el('span', { i18n: key }));
    const refresh = button('fa-refresh', 'cameras.refresh', 'refresh');
    refresh.addEventListener('click', () => snapshot(img, camera.id));
    actions.append(refresh);
    if (camera.view_mode === 'live' && camera.go2rtc_stream) {
      const live = button('fa-play-circle', 'cameras.live', 'primary live');
      live.addEventListener('click', () => openLive(camera));
      actions.append(live);
    }
    const edit = button('fa-pencil', 'cameras.edit_short', 'edit');
    edit.dataset.resource = 'action.camera.manage';
    edit.addEventListener('click', () => startEdit(camera));
    const remove = button('fa-trash', 'frame.remove', 'danger remove');
    remove.dataset.resource = 'action.camera.manage';
    remove.addEventListener('click', async () => {
      if (!(await confirm(t('cameras.remove_confirm'), { danger: true, ok: 'frame.remove' }))) return;
      const r = await send(remove, '/api/cameras/' + encodeURIComponent(camera.id),
        { request: { method: 'DELETE' }, known, done: 'cameras.removed' });
      if (!r.failed) {
        if (editing === camera.id) startEdit(null);
        cards.reload();
      }
    });
    actions.append(edit, remove);

    const where = isolate(camera.ip + (camera.port && camera.port !== 80 ? ':' + camera.port : ''), 'ltr');
    const node = el('article', { class: 'camera', 'data-id': camera.id },
      el('h3', {}, isolate(camera.name || '', 'auto')),
      el('p', { class: 'muted' }, where, ' · ', el('span', {
        i18n: camera.view_mode === 'live' ? 'cameras.mode_live' : 'cameras.mode_capture' })),
      img, missing, actions);
    applyResources(node);
    return node;
  }

  window.QIV.ready.then(async () => {
    const save = el('button', { type: 'submit', class: 'button primary', id: 'camera-save' },
      icon('fa-save'), el('span', { i18n: 'frame.save' }));
    const cancel = el('button', { type: 'button', class: 'button', id: 'camera-cancel', hidden: true },
      el('span', { i18n: 'frame.cancel' }));
    cancel.addEventListener('click', () => startEdit(null));
    $('camera-form').append(fields.el, el('div', { class: 'actions' }, save, cancel));
    $('live-close').addEventListener('click', () => {
      $('live-view').querySelector('.live-frame').replaceChildren();
      $('live-view').close();
    });

    const cards = panel($('cameras-card'), async () => {
      const r = await api('/api/cameras');
      if (!r.ok) return r;
      const cameras = Array.isArray(r.body.cameras) ? r.body.cameras : [];
      $('camera-tiles').replaceChildren(...cameras.map((c) => tile(c, cards)));
      $('cameras-empty').hidden = cameras.length > 0;
      return r;
    }, known);

    panel($('camera-edit'), async () => {
      const r = await api('/api/camera_setup/defaults');
      if (!r.ok) return r;
      const types = fields.input('cam_type');
      for (const type of Array.isArray(r.body.camera_types) ? r.body.camera_types : []) {
        types.append(el('option', { value: String(type.id) }, String(type.label || type.id)));
      }
      startEdit(null);
      return r;
    }, known);

    $('camera-form').addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const values = fields.get();
      const path = editing ? '/api/cameras/' + encodeURIComponent(editing) : '/api/cameras';
      const r = await send(save, path, { json: values, method: editing ? 'PUT' : 'POST', known });
      if (r.failed) return;
      startEdit(null);
      cards.reload();
    });
  });
})();
