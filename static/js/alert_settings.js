// The alert page's settings: the five calls to prayer (speaker, recording, volume, city and
// method) with the player's state, the SOS keys' and buttons' setup, and the alarm sound files.
// Names of files, cities and buttons come from the console and go in as text.
(function () {
  'use strict';
  const { t, el, icon, isolate, api, panel, send, confirm, notify } = window.QIV;
  const $ = (id) => document.getElementById(id);

  const methods = ['tehran', 'jafari', 'mwl', 'isna', 'egypt', 'makkah', 'karachi', 'gulf', 'kuwait', 'qatar',
    'singapore', 'france', 'turkey', 'russia', 'moonsighting', 'dubai', 'jakim', 'tunisia', 'algeria', 'kemenag',
    'morocco', 'portugal', 'jordan', 'custom'];

  let fieldCount = 0;
  // A labelled control; `input` is the control itself.
  function field(label, input, check) {
    input.id = 'as' + (++fieldCount);
    const l = el('label', { for: input.id, i18n: label });
    return check ? el('div', { class: 'check' }, input, l) : [l, input];
  }
  function number(min, max) {
    return el('input', { type: 'number', min, max, step: 1, inputmode: 'numeric', dir: 'ltr' });
  }
  // A choice of file names; the stored one stays listed even when the folder lacks it.
  function fileSelect(files, chosen) {
    const names = files.includes(chosen) || !chosen ? files : [chosen, ...files];
    return el('select', {},
      el('option', { value: '', i18n: 'alert.no_file' }),
      names.map((f) => el('option', { value: f, selected: f === chosen }, f)));
  }
  async function fileList(path) {
    const r = await api(path);
    return { r, files: r.ok && Array.isArray(r.body.files) ? r.body.files.map(String) : [] };
  }
  function uploadForm(path, onDone, opts) {
    const o = Object.assign({ accept: 'audio/*', part: 'file', label: 'alert.sound_file' }, opts);
    const input = el('input', { type: 'file', accept: o.accept });
    const go = el('button', { type: 'button', class: 'button small upload' }, icon('fa-upload'),
      el('span', { i18n: 'alert.upload' }));
    go.addEventListener('click', async () => {
      if (!input.files.length) return notify(t('alert.no_file_chosen'), true);
      const body = new FormData();
      body.append(o.part, input.files[0], input.files[0].name);
      const r = await send(go, path, { request: { method: 'POST', body }, done: 'alert.uploaded' });
      if (!r.failed) onDone();
    });
    return el('div', { class: 'fields' }, field(o.label, input), el('div', { class: 'actions' }, go));
  }

  // A sound file of a folder, removed after a question.
  function fileRow(f, path, onDone) {
    const remove = el('button', { type: 'button', class: 'button small danger remove' }, icon('fa-trash'),
      el('span', { i18n: 'frame.remove' }));
    remove.addEventListener('click', async () => {
      if (!(await confirm(t('alert.confirm_remove').replace('{name}', f), { danger: true, ok: 'frame.remove' }))) return;
      const r = await send(remove, path, { json: { filenames: [f] }, method: 'DELETE' });
      if (!r.failed) onDone();
    });
    return el('li', { 'data-file': f }, el('span', { class: 'what' }, isolate(f, 'auto')), el('span', { class: 'actions' }, remove));
  }

  function azanSection(card) {
    const p = panel(card, async () => {
      const [cfg, files, status] = await Promise.all([
        api('/api/azan/config'), fileList('/api/azan/files'), api('/api/azan/status')]);
      if (!cfg.ok) return cfg;
      const c = cfg.body.config || {};
      const s = status.ok ? status.body : {};
      const line = $('azan-status');
      line.textContent = '';
      line.dataset.playing = s.playing ? '1' : '0';
      line.append(icon(s.playing ? 'fa-volume-up' : 'fa-volume-off'), ' ',
        el('span', { i18n: s.playing ? 'alert.azan.playing' : 'alert.azan.idle' }));
      if (s.playing && s.file_name) line.append(' ', isolate(String(s.file_name), 'auto'));

      // The city is the console's place, chosen in the location settings.
      const city = el('p', { id: 'azan-city' }, el('span', { i18n: 'alert.azan.city' }), ': ',
        isolate(String(c.city || ''), 'auto'));
      const method = el('select', { name: 'calculation_method', dir: 'ltr' },
        methods.map((m) => el('option', { value: m, selected: m === c.calculation_method }, m)));
      const calls = [1, 2, 3, 4, 5].map((n) => {
        const on = el('input', { type: 'checkbox', name: 'azan' + n + '_active', checked: c['azan' + n + '_active'] === true });
        const speaker = number(0, 9999);
        speaker.name = 'azan' + n + '_No';
        speaker.value = String(c['azan' + n + '_No'] ?? 0);
        const file = fileSelect(files.files, String(c['azan' + n + '_moazen'] || ''));
        file.name = 'azan' + n + '_moazen';
        const vol = number(0, 10);
        vol.name = 'azan' + n + '_vol';
        vol.value = String(c['azan' + n + '_vol'] ?? 5);
        return { n, on, speaker, file, vol };
      });
      const box = $('azan-form');
      box.replaceChildren(
        city, el('div', { class: 'fields' }, field('alert.azan.method', method)),
        ...calls.map((x) => el('fieldset', { class: 'call', 'data-call': x.n },
          el('legend', { i18n: 'alert.azan.call' + x.n }),
          el('div', { class: 'fields' }, field('alert.active', x.on, true), field('alert.azan.speaker', x.speaker),
            field('alert.azan.file', x.file), field('alert.azan.volume', x.vol)))));
      const save = el('button', { type: 'button', class: 'button primary', id: 'azan-save' }, icon('fa-save'),
        el('span', { i18n: 'frame.save' }));
      save.addEventListener('click', async () => {
        const body = { calculation_method: method.value };
        for (const x of calls) {
          body['azan' + x.n + '_active'] = x.on.checked;
          body['azan' + x.n + '_No'] = x.speaker.value === '' ? 0 : Number(x.speaker.value);
          body['azan' + x.n + '_moazen'] = x.file.value;
          if (x.vol.value !== '') body['azan' + x.n + '_vol'] = Number(x.vol.value);
        }
        const r = await send(save, '/api/azan/config', { json: body });
        if (!r.failed) p.reload();
      });
      const stop = el('button', { type: 'button', class: 'button', id: 'azan-stop' }, icon('fa-stop'),
        el('span', { i18n: 'alert.azan.stop' }));
      stop.addEventListener('click', async () => {
        const r = await send(stop, '/api/azan/stop', { json: {} });
        if (!r.failed) p.reload();
      });
      $('azan-actions').replaceChildren(save, stop);
      $('azan-upload').replaceChildren(uploadForm('/api/azan/upload', () => p.reload()));
      $('azan-files').replaceChildren(...files.files.map((f) => fileRow(f, '/api/azan/delete', () => p.reload())));
      // Today's times at the place, by the stored method.
      const times = $('azan-times');
      times.replaceChildren();
      if (typeof c.latitude === 'number' && typeof c.longitude === 'number') {
        const r = await api('/api/azan/prayer_times', { json: { latitude: c.latitude, longitude: c.longitude } });
        const got = r.ok && r.body.times ? r.body.times : {};
        times.append(...['Fajr', 'Sunrise', 'Dhuhr', 'Asr', 'Maghrib', 'Isha'].filter((k) => got[k]).map((k) =>
          el('li', { 'data-time': k }, el('span', { i18n: 'alert.azan.time.' + k.toLowerCase() }),
            isolate(String(got[k]).slice(0, 5), 'ltr'))));
      }
      return cfg;
    });
  }

  function sosSetup(card) {
    const p = panel(card, async () => {
      const [cfg, files, buttons] = await Promise.all([
        api('/api/alert/sos/config'), fileList('/api/alarm/files'), api('/api/sos/buttons')]);
      if (!cfg.ok) return cfg;
      // Slots: seven keys, each with its sound, speaker port and volume.
      const slots = (Array.isArray(cfg.body.buttons) ? cfg.body.buttons : []).map((s) => {
        const on = el('input', { type: 'checkbox', checked: !!s.active });
        const file = fileSelect(files.files, String(s.file || ''));
        const speaker = number(0, 9999);
        speaker.value = String(s.speaker ?? 0);
        const vol = number(0, 10);
        vol.value = String(s.volume ?? 5);
        return { index: s.index, on, file, speaker, vol };
      });
      const alarm = fileSelect(files.files, String((cfg.body.config || {}).alarm_file || ''));
      const saveSlots = el('button', { type: 'button', class: 'button primary', id: 'sos-slots-save' },
        icon('fa-save'), el('span', { i18n: 'frame.save' }));
      saveSlots.addEventListener('click', async () => {
        const body = {
          buttons: slots.map((x) => ({ index: x.index, active: x.on.checked, file: x.file.value,
            speaker: x.speaker.value === '' ? 0 : Number(x.speaker.value), volume: x.vol.value === '' ? 5 : Number(x.vol.value) })),
          config: { alarm_file: alarm.value },
        };
        const r = await send(saveSlots, '/api/alert/sos/config', { json: body });
        if (!r.failed) p.reload();
      });
      $('sos-slots').replaceChildren(
        el('div', { class: 'fields' }, field('alert.red_sound', alarm)),
        ...slots.map((x) => el('fieldset', { class: 'call', 'data-index': x.index },
          el('legend', {}, el('span', { i18n: 'alert.sos_key' }), ' ', isolate(String(x.index), 'ltr')),
          el('div', { class: 'fields' }, field('alert.active', x.on, true), field('alert.azan.file', x.file),
            field('alert.speaker', x.speaker), field('alert.azan.volume', x.vol)))),
        el('div', { class: 'actions' }, saveSlots));

      // Buttons: a free list, saved whole.
      const list = buttons.ok && Array.isArray(buttons.body.buttons) ? buttons.body.buttons : [];
      const saveList = async (button, next) => {
        const r = await send(button, '/api/sos/buttons', { json: { buttons: next } });
        if (!r.failed) p.reload();
      };
      $('sos-buttons').replaceChildren(...list.map((b) => {
        const remove = el('button', { type: 'button', class: 'button small danger remove' }, icon('fa-trash'),
          el('span', { i18n: 'frame.remove' }));
        remove.addEventListener('click', async () => {
          if (!(await confirm(t('alert.confirm_remove').replace('{name}', String(b.name)), { danger: true, ok: 'frame.remove' }))) return;
          const r = await send(remove, '/api/sos/buttons/' + encodeURIComponent(b.id), { json: {}, method: 'DELETE' });
          if (!r.failed) p.reload();
        });
        const play = el('button', { type: 'button', class: 'button small danger play' }, icon('fa-play'),
          el('span', { i18n: 'alert.sos_play' }));
        play.addEventListener('click', async () => {
          if (!(await confirm(t('alert.confirm_button').replace('{name}', String(b.name)), { danger: true, ok: 'alert.sos_play' }))) return;
          await send(play, '/api/sos/trigger/' + encodeURIComponent(b.id), { json: {}, done: 'alert.sos_started' });
        });
        return el('li', { 'data-id': String(b.id) },
          el('span', { class: 'what' }, el('span', { class: 'name' }, isolate(String(b.name), 'auto')),
            el('span', { class: 'muted' }, isolate(String(b.file || ''), 'auto'), ' · ',
              el('span', { i18n: 'alert.speaker' }), ' ', isolate(String(b.speaker ?? ''), 'ltr'))),
          el('span', { class: 'actions' }, play, remove));
      }));
      const name = el('input', { type: 'text', name: 'name', dir: 'auto', autocomplete: 'off' });
      const file = fileSelect(files.files, '');
      const speaker = number(0, 9999);
      const vol = number(0, 100);
      vol.value = '50';
      const add = el('button', { type: 'button', class: 'button primary', id: 'sos-button-add' }, icon('fa-plus'),
        el('span', { i18n: 'alert.button_add' }));
      add.addEventListener('click', () => {
        if (!name.value.trim()) return notify(t('alert.name_needed'), true);
        const id = 'b' + Date.now().toString(36);
        return saveList(add, [...list, { id, name: name.value.trim(), file: file.value,
          speaker: speaker.value === '' ? 0 : Number(speaker.value), volume: vol.value === '' ? 50 : Number(vol.value) }]);
      });
      $('sos-button-form').replaceChildren(el('div', { class: 'fields' }, field('alert.button_name', name),
        field('alert.azan.file', file), field('alert.speaker', speaker), field('alert.volume100', vol)),
      el('div', { class: 'actions' }, add));

      // The alarm sound files.
      $('alarm-files').replaceChildren(...files.files.map((f) => fileRow(f, '/api/alarm/delete', () => p.reload())));
      $('alarm-files-empty').hidden = files.files.length > 0;
      $('alarm-upload').replaceChildren(uploadForm('/api/alarm/upload', () => p.reload()));
      return cfg;
    });
  }

  // The pictures the wall panels show for each alert level and for the alarm, and the logo.
  const pictures = [
    ...['red', 'orange', 'yellow'].flatMap((c) => ['active', 'inactive'].map((st) => ({
      key: c + '_' + st, label: ['alert.level.' + c, 'alert.pic_' + st],
      upload: '/api/red_status/upload_image/' + c + '/' + st, file: '/api/red_status/image_file/' + c + '/' + st,
      state: '/api/red_status/image/' + c + '/' + st }))),
    ...['active', 'inactive'].map((st) => ({
      key: 'alarm_' + st, label: ['alert.pic_alarm', 'alert.pic_' + st],
      upload: '/api/alarm/upload_image/' + st, file: '/api/alarm/image_file/' + st, state: '/api/alarm/image/' + st })),
    { key: 'logo', label: ['alert.pic_logo'], upload: '/api/red_status/upload_logo', file: '/api/red_status/logo_file',
      state: '/api/red_status/logo' },
  ];
  function picturesSection(card) {
    const p = panel(card, async () => {
      const answers = await Promise.all(pictures.map((pic) => api(pic.state)));
      const failed = answers.find((r) => !r.ok);
      if (failed) return failed;
      const rows = pictures.map((pic, i) => {
        const has = answers[i].body.has_image === true;
        const title = el('span', { class: 'name' }, pic.label.map((k, j) => [j ? ' · ' : '', el('span', { i18n: k })]));
        const thumb = has ? el('img', { class: 'thumb', alt: '', src: pic.file + '?t=' + Date.now() })
          : el('span', { class: 'muted', i18n: 'alert.pic_none' });
        return el('li', { 'data-picture': pic.key }, el('span', { class: 'what' }, title, thumb),
          uploadForm(pic.upload, () => p.reload(), { accept: 'image/jpeg,image/png', part: 'image', label: 'alert.pic_file' }));
      });
      $('alert-pictures').replaceChildren(...rows);
      return answers[0];
    });
  }

  window.QIV.ready.then(() => {
    if ($('pictures-card') && !$('pictures-card').hidden) picturesSection($('pictures-card'));
    if ($('azan-card') && !$('azan-card').hidden) azanSection($('azan-card'));
    if ($('sos-setup-card') && !$('sos-setup-card').hidden) sosSetup($('sos-setup-card'));
  });
})();
