// The camera alarms page: the events the console kept, filtered by type, camera and date, with
// their pictures; pushed events arrive live from the console's event stream; and, for users
// allowed to, each camera's alarm server and polling switched. Camera texts go in as text.
(function () {
  'use strict';
  const { t, el, icon, isolate, api, panel, form, send } = window.QIV;
  const $ = (id) => document.getElementById(id);

  const known = {
    'دوربین یافت نشد': 'cameras.missing',
    'تایماوت در ارتباط با دوربین': 'alarms.camera_timeout',
    'خطا در اتصال به دوربین': 'alarms.camera_unreachable',
    'خطا از دوربین: ': 'alarms.camera_refused',
    'خطا: ': 'common.failed',
  };

  const filters = form([
    { name: 'event_type', label: 'alarms.type', type: 'text', dir: 'ltr' },
    { name: 'camera_ip', label: 'alarms.camera', type: 'select', options: [['', 'alarms.all_cameras']] },
    { name: 'date_from', label: 'alarms.from', type: 'date', dir: 'ltr' },
    { name: 'date_to', label: 'alarms.to', type: 'date', dir: 'ltr' },
    { name: 'limit', label: 'alarms.limit', type: 'select', options: [['50', 'alarms.n50'], ['200', 'alarms.n200']] },
  ]);
  let names = {};  // camera address -> name
  let live = false;

  function imageUrl(name) {
    return '/api/camera-alarms/image/' + encodeURIComponent(name);
  }

  function row(a, fresh) {
    const when = (a.event_date || String(a.timestamp || '').slice(0, 10)) + ' ' +
      (a.event_time || String(a.timestamp || '').slice(11, 19));
    const camera = String(a.camera_name || a.osd_name || names[a.camera_ip] || '');
    const what = el('span', { class: 'what' },
      el('span', {}, isolate(a.event_type || 'unknown', 'auto'),
        camera ? ' · ' : '', camera ? isolate(camera, 'auto') : ''),
      el('span', { class: 'muted' }, isolate(when.trim(), 'ltr'), ' · ', isolate(a.camera_ip || '', 'ltr')));
    const pictures = el('span', { class: 'pictures' });
    for (const name of [a.image_path, a.face_path]) {
      if (typeof name !== 'string' || !name) continue;
      const link = el('a', { href: imageUrl(name), target: '_blank', rel: 'noopener' },
        el('img', { src: imageUrl(name), alt: t('alarms.picture'), loading: 'lazy', class: 'thumb' }));
      pictures.append(link);
    }
    return el('li', { class: fresh ? 'fresh' : '', 'data-type': String(a.event_type || '') }, what, pictures);
  }

  function query() {
    const v = filters.get();
    const q = new URLSearchParams();
    for (const [k, value] of Object.entries(v)) if (value) q.set(k, String(value).trim());
    return q.toString();
  }

  function updateLink() {
    const line = $('alarms-link');
    line.textContent = '';
    line.dataset.live = String(live);
    line.className = 'link-state ' + (live ? 'ok' : 'off');
    line.append(icon(live ? 'fa-bolt' : 'fa-refresh fa-spin'),
      el('span', { i18n: live ? 'alarms.live' : 'burglar.reconnecting' }));
  }

  function matches(a) {
    const v = filters.get();
    const day = a.event_date || String(a.timestamp || '').slice(0, 10);
    return (!v.event_type || v.event_type.trim() === a.event_type) &&
      (!v.camera_ip || v.camera_ip === a.camera_ip) &&
      (!v.date_from || day >= v.date_from) && (!v.date_to || day <= v.date_to);
  }

  function setupRow(c, p) {
    const state = el('span', { class: 'muted' },
      el('span', { i18n: c.alarm_enabled ? 'alarms.push_on' : 'alarms.push_off' }), ' · ',
      el('span', { i18n: c.polling_enabled && !c.http_push_enabled ? 'alarms.polling_on' : 'alarms.polling_off' }));
    const actions = el('span', { class: 'actions' });
    const id = encodeURIComponent(c.id);
    for (const [action, ico, key, cls] of [
      ['setup-alarm', 'fa-bell', 'alarms.do_setup', 'primary'], ['disable-alarm', 'fa-bell-slash', 'alarms.do_disable', ''],
      ['start-polling', 'fa-play', 'alarms.do_poll', ''], ['stop-polling', 'fa-stop', 'alarms.do_stop_poll', '']]) {
      const b = el('button', { type: 'button', class: 'button small ' + cls, 'data-action': action },
        icon(ico), el('span', { i18n: key }));
      b.addEventListener('click', async () => {
        const r = await send(b, '/api/cameras/' + id + '/' + action, { json: {}, known, done: 'frame.saved' });
        if (!r.failed) p.reload();
      });
      actions.append(b);
    }
    return el('li', { 'data-id': c.id },
      el('span', { class: 'what' }, el('span', {}, isolate(c.name || '', 'auto'), ' · ', isolate(c.ip || '', 'ltr')), state),
      actions);
  }

  window.QIV.ready.then(() => {
    const apply = el('button', { type: 'submit', class: 'button primary', id: 'filter-apply' },
      icon('fa-search'), el('span', { i18n: 'alarms.apply' }));
    $('filter-form').append(filters.el, el('div', { class: 'actions' }, apply));

    const list = panel($('alarms-card'), async () => {
      const r = await api('/api/camera-alarms?' + query());
      if (!r.ok) return r;
      const alarms = Array.isArray(r.body.alarms) ? r.body.alarms : [];
      $('alarm-rows').replaceChildren(...alarms.map((a) => row(a, false)));
      $('alarms-empty').hidden = alarms.length > 0;
      $('alarms-count').textContent = '';
      $('alarms-count').append(el('span', { i18n: 'alarms.total' }), ' ', isolate(String(r.body.total || 0), 'ltr'));
      return r;
    }, known);
    $('filter-form').addEventListener('submit', (ev) => { ev.preventDefault(); list.reload(); });

    panel($('alarm-setup'), async (p) => {
      const r = await api('/api/cameras');
      if (!r.ok) return r;
      const cameras = Array.isArray(r.body.cameras) ? r.body.cameras : [];
      names = {};
      const select = filters.input('camera_ip');
      const chosen = select.value;
      select.replaceChildren(el('option', { value: '', i18n: 'alarms.all_cameras' }));
      for (const c of cameras) {
        names[c.ip] = c.name;
        select.append(el('option', { value: String(c.ip || '') }, String(c.name || c.ip || '')));
      }
      select.value = chosen;
      $('setup-rows').replaceChildren(...cameras.map((c) => setupRow(c, p)));
      $('setup-empty').hidden = cameras.length > 0;
      return r;
    }, known);

    updateLink();
    window.QIV.stream('/api/camera-alarms/stream', {
      message(a) {
        if (!a || typeof a !== 'object' || !matches(a)) return;
        $('alarm-rows').prepend(row(a, true));
        $('alarms-empty').hidden = true;
      },
      state(open) {
        live = open;
        updateLink();
      },
    });
  });
})();
