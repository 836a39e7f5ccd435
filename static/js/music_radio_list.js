// The console's saved radio stations on the online-music page: a found station saved (or several
// found ones imported at once), one typed in, one, a selection or all deleted, and a station
// played on the speakers chosen here and stopped. The list is the one the wall panels offer as
// their radio playlist.
(function () {
  'use strict';
  const { t, api, ready, el, icon, isolate, notify, panel, send, confirm } = window.QIV;
  const M = window.QIVMusic;
  const $ = (id) => document.getElementById(id);
  let radios = [];
  let playing = '';  // client id of the station this page started

  const streamOf = (s) => s.listen_url || s.stream_url || '';

  function render() {
    const list = $('radio-list');
    list.textContent = '';
    for (const r of radios) {
      const pick = el('input', { type: 'checkbox', class: 'radio-pick', value: r.id, 'aria-label': r.name || r.stream_url || '' });
      const play = M.button('fa-play', 'music.radios.play', 'primary radio-play');
      play.addEventListener('click', () => start(r, play));
      const remove = el('button', { type: 'button', class: 'button small danger radio-delete',
        'aria-label': t('frame.remove') + ' ' + (r.name || ''), title: t('frame.remove') }, icon('fa-trash'));
      remove.addEventListener('click', () => removeOne(r, remove));
      list.append(el('li', { 'data-radio': r.id }, pick,
        el('span', { class: 'what' }, el('span', { class: 'name' }, isolate(r.name || r.station_name || '', 'auto')),
          el('span', { class: 'muted stream' }, isolate(r.stream_url || r.nowplaying_api_url || '', 'ltr'))),
        el('span', { class: 'actions' }, play, remove)));
    }
    $('radio-list-empty').hidden = radios.length > 0;
  }

  async function imported(button, stations) {
    const r = await send(button, '/api/music/radio/bulk-import', { json: { stations }, known: M.known, done: false });
    if (r.failed) return;
    notify(t(r.body.added_count ? 'music.radios.saved' : 'music.radios.known'));
    radios = r.body.radios || radios;
    render();
  }

  // Found stations get a box to pick them and a button to save one.
  function decorate(ev) {
    const stations = ev.detail || [];
    document.querySelectorAll('#radio-results li').forEach((li, i) => {
      const s = stations[i];
      if (!s) return;
      const save = M.button('fa-bookmark', 'music.radios.save', 'radio-save');
      save.addEventListener('click', () => imported(save, [s]));
      li.prepend(el('input', { type: 'checkbox', class: 'radio-found-pick', 'aria-label': s.name || streamOf(s) }));
      li.append(el('span', { class: 'actions' }, save));
    });
    $('radio-import').hidden = stations.length === 0;
    $('radio-import').onclick = () => {
      const picked = [];
      document.querySelectorAll('#radio-results li').forEach((li, i) => {
        const box = li.querySelector('.radio-found-pick');
        if (box && box.checked && stations[i]) picked.push(stations[i]);
      });
      if (!picked.length) return notify(t('music.radios.pick_first'), true);
      imported($('radio-import'), picked);
    };
  }

  async function add() {
    const url = $('radio-add-url').value.trim();
    if (!url) return notify(t('preset_radio_err_empty'), true);
    const body = { type: $('radio-add-type').value, url, name: $('radio-add-name').value.trim() };
    const r = await send($('radio-add'), '/api/music/online-radios', { json: body, known: M.known });
    if (r.failed) return;
    $('radio-add-url').value = '';
    $('radio-add-name').value = '';
    radios = r.body.radios || radios;
    render();
  }

  async function removeOne(radio, button) {
    const question = t('music.radios.remove_confirm').replace('{name}', radio.name || radio.stream_url || '');
    if (!(await confirm(question, { danger: true, ok: 'frame.remove' }))) return;
    const r = await send(button, '/api/music/online-radios/' + encodeURIComponent(radio.id),
      { request: { method: 'DELETE' }, known: M.known, done: 'music.radios.deleted' });
    if (!r.failed) { radios = r.body.radios || []; render(); }
  }

  async function removeMany(all) {
    const ids = [...document.querySelectorAll('#radio-list .radio-pick:checked')].map((b) => b.value);
    if (!all && !ids.length) return notify(t('music.radios.pick_first'), true);
    const question = all ? t('music.radios.remove_all_confirm') : t('music.radios.remove_picked_confirm').replace('{count}', String(ids.length));
    if (!(await confirm(question, { danger: true, ok: 'frame.remove' }))) return;
    const button = all ? $('radio-delete-all') : $('radio-delete-picked');
    const r = await send(button, '/api/music/online-radios/bulk-delete',
      { json: all ? { all: true } : { ids }, known: M.known, done: 'music.radios.deleted' });
    if (!r.failed) { radios = r.body.radios || []; render(); }
  }

  function chosenSpeakers() {
    return [...document.querySelectorAll('#radio-speakers input:checked')].map((b) => b.value);
  }

  function speakerBoxes(speakers) {
    const box = $('radio-speakers');
    box.querySelectorAll('.check').forEach((c) => c.remove());
    speakers.forEach((s, i) => {
      const id = 'radio-speaker-' + i;
      box.append(el('div', { class: 'check' }, el('input', { type: 'checkbox', id, value: s.value }),
        el('label', { for: id }, M.speakerLabel(s))));
    });
  }

  async function start(radio, button) {
    const speakers = chosenSpeakers();
    if (!speakers.length) return notify(t('radio_play_no_speaker'), true);
    const body = { stream_url: radio.stream_url || '', speakers, volume: Number($('radio-volume').value),
      station_name: radio.station_name || radio.name || '' };
    if (playing) body.current_client_id = playing;
    const r = await send(button, '/api/music/radio/play', { json: body, known: M.known, done: false });
    // A newer tap took the speakers over: that one is told, not this one.
    if (r.status === 409 && r.body && r.body.superseded) return;
    if (r.failed) return;
    playing = r.body.client_id || '';
    const now = $('radio-now');
    now.textContent = '';
    now.append(t('music.radios.playing') + ' ', isolate(body.station_name || body.stream_url, 'auto'));
  }

  async function stop() {
    if (!playing) return notify(t('music.radios.nothing_playing'), true);
    const r = await send($('radio-stop'), '/api/music/radio/stop', { json: { client_id: playing }, known: M.known,
      done: 'music.radios.stopped' });
    if (r.failed) return;
    playing = '';
    $('radio-now').textContent = '';
  }

  ready.then(() => {
    $('radio-results').addEventListener('radio-results', decorate);
    $('radio-add').addEventListener('click', add);
    $('radio-delete-picked').addEventListener('click', () => removeMany(false));
    $('radio-delete-all').addEventListener('click', () => removeMany(true));
    $('radio-stop').addEventListener('click', stop);
    const volume = $('radio-volume');
    const shown = () => { $('radio-volume-value').textContent = volume.value; };
    volume.addEventListener('input', shown);
    shown();
    M.speakers().then(speakerBoxes);
    panel($('radio-list-card'), async () => {
      const r = await api('/api/music/online-radios');
      radios = (r.ok && r.body.radios) || [];
      render();
      return r;
    }, M.known);
  });
})();
