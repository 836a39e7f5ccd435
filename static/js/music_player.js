// The player section: pick speakers, a file or playlist and play, pause, resume, stop or change
// the volume of the session this page started; the equalizer; the user's player blocks.
(function () {
  'use strict';
  const { t, api, ready, el, icon, isolate, errorText, notify, panel, send, confirm } = window.QIV;
  const M = window.QIVMusic;
  const $ = (id) => document.getElementById(id);
  const clientKey = 'qiv_music_client_id';
  let clientId = sessionStorage.getItem(clientKey) || '';
  let state = '';  // of our session: preparing, playing, paused, stopped, error or '' (none known)
  let told = 0;  // when the console last reported our session's state (ms)
  const active = ['preparing', 'playing', 'paused'];
  const MODES = ['off', 'all', 'repeat', 'shuffle', 'one'];
  // False for a user without this section: its cards are out of the page.
  const here = () => !!document.getElementById('player-card');

  function stateWord(status) {
    return t('music.state.' + status) || isolate(status, 'auto');
  }

  // Which buttons make sense now: pause while playing, resume while paused (both need the page's
  // own broker connection), stop while a session of this page runs.
  function showControls() {
    if (!here()) return;
    const broker = M.broker();
    $('pause').hidden = !(broker && state === 'playing');
    $('resume').hidden = !(broker && state === 'paused');
    $('stop').hidden = !(clientId && active.includes(state));
    const line = $('music-state');
    line.textContent = '';
    if (clientId && state) line.append(stateWord(state));
  }
  function setState(next) {
    state = next || '';
    showControls();
  }

  function renderSpeakers(list) {
    const box = $('speaker-list');
    const chosen = new Set([...box.querySelectorAll('input:checked')].map((b) => b.value));
    box.textContent = '';
    for (const s of list) {
      const input = el('input', { type: 'checkbox', name: 'speaker', value: s.value, checked: chosen.has(s.value) });
      box.append(el('label', { class: 'choice' }, input, el('span', {}, M.speakerLabel(s))));
    }
    $('speakers-empty').hidden = list.length > 0;
  }

  function chosenSpeakers() {
    const out = [];
    document.querySelectorAll('#speaker-list input:checked').forEach((b) => out.push(b.value));
    for (const part of $('speaker-numbers').value.split(/[\s,،]+/)) {
      if (/^\d+$/.test(part) && !out.includes(part)) out.push(part);
    }
    return out;
  }

  async function play() {
    const speakers = chosenSpeakers();
    if (!speakers.length) return notify(t('music.no_speaker'), true);
    const file = $('file-select').value;
    const playlist = $('playlist-select').value;
    if (!file && !playlist) return notify(t('music.no_file'), true);
    clientId = 'web_' + Date.now().toString(36) + Math.random().toString(36).slice(2, 8);
    sessionStorage.setItem(clientKey, clientId);
    const body = { speakers, client_id: clientId, volume: Number($('volume').value) };
    if (playlist) body.playlist_id = playlist; else body.file = file;
    const r = await api('/api/music/play', { json: body });
    if (r.ok) {
      notify(t('music.playing'));
      setState('preparing');
    } else {
      notify(errorText(r.body, M.known), true);
      setState('');
    }
    M.emit('sessions-changed');
  }

  async function stop() {
    if (!clientId) return;
    const r = await api('/api/music/stop', { json: { client_id: clientId } });
    if (!r.ok) return notify(errorText(r.body, M.known), true);
    notify(t('music.stopped'));
    M.emit('session-ended', clientId);
  }

  async function volume() {
    if (!clientId) return;
    const r = await api('/api/music/volume', { json: { client_id: clientId, volume: Number($('volume').value) } });
    if (!r.ok) notify(errorText(r.body, M.known), true);
  }

  function sessionCommand(command) {
    const broker = M.broker();
    if (!broker || !clientId) return;
    broker.publish('music/command', JSON.stringify({ command, client_id: clientId }));
  }

  // ---- Equalizer: ten bands from 31 Hz to 16 kHz and the gain before them ----
  const BANDS = ['31', '62', '125', '250', '500', '1k', '2k', '4k', '8k', '16k'];
  const PRESETS = {
    Flat: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
    Rock: [5, 4, 3, 1, -1, -1, 1, 3, 4, 5],
    Pop: [-1, 1, 3, 4, 3, 0, -1, -1, 0, 1],
    Jazz: [3, 2, 1, 2, -1, -1, 0, 1, 2, 3],
    Classical: [0, 0, 0, 0, 0, 0, -3, -3, -3, -5],
    Bass: [6, 5, 4, 2, 0, 0, 0, 0, 0, 0],
    Vocal: [-2, -1, 0, 2, 4, 4, 3, 1, 0, -1],
  };
  let manual = { preamp: '12', bands: '0 0 0 0 0 0 0 0 0 0' };
  const sliders = [];

  function slider(id, label, min, max) {
    const input = el('input', { type: 'range', id, min, max, step: 1, value: 0, dir: 'ltr' });
    const out = el('output', { class: 'value', for: id, dir: 'ltr' });
    const show = () => { out.textContent = input.value; };
    input.addEventListener('input', () => {
      show();
      $('eq-preset').value = 'Manual';
    });
    sliders.push({ input, show });
    return el('div', { class: 'eq-band' }, el('label', { for: id }, label), input, out);
  }
  function setEq(preamp, bands) {
    sliders[0].input.value = Number(preamp) || 0;
    const values = String(bands || '').trim().split(/[\s,]+/);
    for (let i = 0; i < 10; i++) sliders[i + 1].input.value = Number(values[i]) || 0;
    sliders.forEach((s) => s.show());
  }
  function buildEq() {
    const presets = $('eq-preset');
    for (const name of Object.keys(PRESETS).concat(['Manual'])) {
      presets.append(el('option', { value: name, i18n: 'music.eq.' + name.toLowerCase() }));
    }
    const box = $('eq-bands');
    box.append(slider('eq-preamp', el('span', { i18n: 'music.eq.preamp' }), -20, 20));
    BANDS.forEach((b, i) => box.append(slider('eq-band-' + i, isolate(b + 'Hz', 'ltr'), -20, 20)));
    presets.addEventListener('change', () => {
      const name = presets.value;
      if (name === 'Manual') setEq(manual.preamp, manual.bands);
      else setEq(sliders[0].input.value, PRESETS[name].join(' '));
    });
    panel($('eq-card'), async () => {
      const r = await api('/api/equalizer');
      if (r.ok && r.body.success) {
        manual = { preamp: r.body.manual_preamp || r.body.preamp, bands: r.body.manual_bands || r.body.bands };
        setEq(r.body.preamp, r.body.bands);
        const preset = r.body.preset || 'Flat';
        presets.value = [...presets.options].some((o) => o.value === preset) ? preset : 'Manual';
      }
      return r;
    }, M.known);
    $('eq-save').addEventListener('click', async () => {
      const preamp = sliders[0].input.value;
      const bands = sliders.slice(1).map((s) => s.input.value).join(' ');
      const preset = $('eq-preset').value;
      const r = await send($('eq-save'), '/api/equalizer', { json: { preamp, bands, preset }, known: M.known });
      if (!r.failed && preset === 'Manual') manual = { preamp, bands };
    });
  }

  // ---- Player blocks: the user's own saved players ----
  let blocksPanel = null;
  function blockRow(b) {
    const id = 'block-' + b.id;
    const name = el('input', { id: id + '-name', value: b.name || '', autocomplete: 'off' });
    const playlist = el('select', { id: id + '-playlist' });
    const speaker = el('select', { id: id + '-speaker' });
    const vol = el('input', { id: id + '-volume', type: 'range', min: 0, max: 100, value: b.volume === undefined ? 80 : b.volume });
    const mode = el('select', { id: id + '-mode' }, MODES.map((m) => el('option', { value: m, i18n: 'music.mode.' + m })));
    mode.value = MODES.includes(b.play_mode) ? b.play_mode : 'off';
    M.playlists().then(() => M.playlistOptions(playlist, b.playlist_id || '', true));
    M.speakers().then(() => M.speakerOptions(speaker, String(b.speaker || '').split('#')[0]));
    const save = el('button', { type: 'button', class: 'button small primary' }, icon('fa-check'), el('span', { i18n: 'frame.save' }));
    const playB = el('button', { type: 'button', class: 'button small' }, icon('fa-play'), el('span', { i18n: 'music.play' }));
    const stopB = el('button', { type: 'button', class: 'button small' }, icon('fa-stop'), el('span', { i18n: 'music.stop' }));
    const remove = el('button', { type: 'button', class: 'button small danger' }, icon('fa-trash'), el('span', { i18n: 'frame.remove' }));
    const values = () => ({
      id: b.id, name: name.value.trim(), playlist_id: playlist.value, speaker: speaker.value,
      volume: Number(vol.value), play_mode: mode.value,
    });
    save.addEventListener('click', () => send(save, '/api/music/player-blocks', { json: values(), known: M.known }));
    // The block plays the way the console's home modes play it.
    const blockClient = 'playerblock_' + b.id;
    playB.addEventListener('click', () => {
      const v = values();
      if (!v.speaker) return notify(t('music.no_speaker'), true);
      if (!v.playlist_id) return notify(t('music.no_file'), true);
      const rtp = /^\d+$/.test(v.speaker) ? Number(v.speaker) : v.speaker;
      send(playB, '/api/music/play', {
        json: {
          speakers: [v.speaker], rtp_port: rtp, volume: v.volume, play_mode: v.play_mode, client_id: blockClient,
          playlist_id: v.playlist_id === '__all__' ? 'all_music' : v.playlist_id,
        },
        known: M.known, done: 'music.playing',
      }).then(() => M.emit('sessions-changed'));
    });
    stopB.addEventListener('click', () => send(stopB, '/api/music/stop', { json: { client_id: blockClient }, known: M.known,
      done: 'music.stopped' }).then(() => M.emit('session-ended', blockClient)));
    remove.addEventListener('click', async () => {
      if (!(await confirm(t('music.blocks.remove_confirm'), { danger: true, ok: 'frame.remove' }))) return;
      const r = await send(remove, '/api/music/player-blocks', { request: { method: 'DELETE', json: { id: b.id } },
        known: M.known, done: 'frame.saved' });
      if (!r.failed) blocksPanel.reload();
    });
    const field = (input, key) => el('div', { class: 'cell' }, el('label', { for: input.id, i18n: key }), input);
    return el('li', { class: 'block', 'data-block': b.id },
      el('div', { class: 'block-fields' }, field(name, 'music.blocks.name'), field(playlist, 'music.playlist'),
        field(speaker, 'music.speaker'), field(mode, 'music.mode.title'), field(vol, 'music.volume')),
      el('div', { class: 'actions' }, playB, stopB, save, remove));
  }
  function buildBlocks() {
    blocksPanel = panel($('blocks-card'), async () => {
      const r = await api('/api/music/player-blocks');
      const list = $('blocks');
      list.textContent = '';
      const blocks = (r.ok && r.body.blocks) || [];
      for (const b of blocks) list.append(blockRow(b));
      $('blocks-empty').hidden = blocks.length > 0;
      return r;
    }, M.known);
    $('block-add').addEventListener('click', async () => {
      const r = await send($('block-add'), '/api/music/player-blocks', { json: {}, known: M.known, done: false });
      if (!r.failed) blocksPanel.reload();
    });
  }

  M.add({
    onBroker: showControls,
    onMessage(topic, text) {
      if (topic !== 'music/status') return;
      let s = null;
      try { s = JSON.parse(text); } catch (e) { return; }
      if (!s || typeof s.status !== 'string' || s.client_id !== clientId) return;
      // Other words on this topic answer single commands ("success" for a volume change).
      if (s.status === 'stopped' || s.status === 'completed') setState('stopped');
      else if (active.includes(s.status) || s.status === 'error') setState(s.status);
      else return;
      told = Date.now();
    },
  });
  M.on('broker', showControls);
  M.on('speakers', (list) => here() && renderSpeakers(list));
  M.on('files', () => here() && M.fileOptions($('file-select'), $('file-select').value));
  M.on('playlists', () => here() && M.playlistOptions($('playlist-select'), $('playlist-select').value));
  M.on('session-ended', (id) => {
    if (id !== clientId) return;
    told = Date.now();
    setState('stopped');
  });
  // What the console lists decides whether our session still runs.
  M.on('sessions', ({ clients, asked }) => {
    // A list asked for before the console's last report on our session is older news.
    if (asked < told) return;
    const ours = clients.find((c) => c.client_id === clientId);
    if (ours) {
      const status = String(ours.status || '').toLowerCase();
      if (active.includes(status)) setState(status);
      else if (!state) setState('playing');
    } else if (active.includes(state) && state !== 'preparing') {
      setState('stopped');
    }
  });

  ready.then(() => {
    if (!here()) return;
    $('play').addEventListener('click', play);
    $('stop').addEventListener('click', stop);
    $('volume').addEventListener('change', volume);
    $('pause').addEventListener('click', () => sessionCommand('pause'));
    $('resume').addEventListener('click', () => sessionCommand('resume'));
    showControls();
    buildEq();
    buildBlocks();
  });
})();
