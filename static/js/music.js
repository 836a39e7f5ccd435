// The music page: pick speakers, a file or playlist, and play, pause, resume, stop or change the
// volume of the session this page started; the console's sessions are listed with a stop each.
(function () {
  'use strict';
  const { t, el, icon, api, ready, isolate, numberList, errorText, notify } = window.QIV;
  const $ = (id) => document.getElementById(id);
  const clientKey = 'qiv_music_client_id';
  let clientId = sessionStorage.getItem(clientKey) || '';
  let state = '';  // of our session: preparing, playing, paused, stopped, error or '' (none known)
  let broker = null;
  // Sections kept in files of their own (speakers, groups, Bluetooth) hook in through
  // window.QIVMusic: they hear the page's broker connection and changes of the speakers, and
  // may reload the speaker picker.
  const sections = [];

  // The console's own answers, in Persian, and the text keys that say them in the page's language.
  const known = {
    'بلندگو انتخاب نشده است': 'music.no_speaker',
    'دادهای ارسال نشده است': 'music.failed',
    'باید playlist_id یا file مشخص شود': 'music.no_file',
    'پورت بلندگو / RTP اشغال است': 'music.port_busy',
    'پورت بلندگو / RTP در حال استفاده است. ابتدا پخش فعلی را متوقف کنید.': 'music.port_busy',
    'client_id ارسال نشده است': 'music.failed',
    'client_id یا volume ارسال نشده است': 'music.failed',
    'پاسخی از backend دریافت نشد': 'music.no_answer',
    'خطا در پخش موسیقی: ': 'music.play_failed',
    'خطا در توقف پخش: ': 'music.stop_failed',
    'خطا در تغییر حجم: ': 'music.volume_failed',
    'خطا در توقف استریم: ': 'music.stop_failed',
    'خطا در اتصال به MQTT: ': 'music.broker_failed',
  };
  const active = ['preparing', 'playing', 'paused'];

  // The console's state words in the page's language; an unknown one as it came.
  function stateWord(status) {
    return t('music.state.' + status) || isolate(status, 'auto');
  }

  // Which buttons make sense now: pause while playing, resume while paused (both need the page's
  // own broker connection), stop while a session of this page runs.
  function showControls() {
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

  function option(value, label) {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = label;
    return o;
  }

  function choice(value, label) {
    const wrap = document.createElement('label');
    wrap.className = 'choice';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = value;
    box.name = 'speaker';
    const text = document.createElement('span');
    text.append(label);
    wrap.append(box, text);
    return wrap;
  }

  async function loadSpeakers() {
    const list = $('speaker-list');
    list.textContent = '';
    const r = await api('/api/speakers/list');
    const speakers = (r.body && r.body.speakers) || [];
    const groups = (r.body && r.body.groups) || [];
    for (const s of speakers) {
      const no = String(s.spNo || '').split('#')[0];
      if (!no) continue;
      const label = document.createDocumentFragment();
      label.append(isolate(no, 'ltr'));
      if (s.name) label.append(' · ', isolate(s.name, 'auto'));
      list.append(choice(no, label));
    }
    for (const g of groups) {
      const label = document.createDocumentFragment();
      label.append(t('music.group') + ' ', isolate(String(g.number), 'ltr'));
      if (g.name) label.append(' · ', isolate(g.name, 'auto'));
      list.append(choice(String(g.number), label));
    }
    $('speakers-empty').hidden = speakers.length + groups.length > 0;
  }

  async function loadFiles() {
    const files = $('file-select');
    files.textContent = '';
    files.append(option('', t('music.choose_file')));
    const r = await api('/api/music/files');
    for (const f of (r.body && r.body.files) || []) files.append(option(f, f));
    const lists = $('playlist-select');
    lists.textContent = '';
    lists.append(option('', t('music.choose_playlist')));
    const p = await api('/api/music/playlists');
    const map = (p.body && p.body.playlists) || {};
    for (const [id, rec] of Object.entries(map)) lists.append(option(id, (rec && rec.name) || id));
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
      notify(errorText(r.body, known), true);
      setState('');
    }
    refreshSessions();
  }

  async function stopSession(id) {
    const r = id === clientId
      ? await api('/api/music/stop', { json: { client_id: id } })
      : await api('/api/music/stop-client/' + encodeURIComponent(id), { method: 'POST' });
    if (!r.ok) return notify(errorText(r.body, known), true);
    notify(t('music.stopped'));
    forget(id);
    // The console takes a moment to end it; the list then no longer has it.
    setTimeout(refreshSessions, 1500);
  }

  async function volume() {
    if (!clientId) return;
    const r = await api('/api/music/volume', { json: { client_id: clientId, volume: Number($('volume').value) } });
    if (!r.ok) notify(errorText(r.body, known), true);
  }

  // A session that ended leaves the list at once.
  function forget(id) {
    const row = document.querySelector('#sessions li[data-client="' + CSS.escape(id) + '"]');
    if (row) row.remove();
    $('sessions-empty').hidden = $('sessions').children.length > 0;
    if (id === clientId) setState('stopped');
  }

  // Pause, resume and the live state need the page's own broker connection.
  function brokerUrl(cfg) {
    const raw = cfg && (location.protocol === 'https:' ? cfg.mqtt_wss_url : cfg.mqtt_ws_url);
    if (!raw) return '';
    try {
      const u = new URL(raw);
      const loopback = ['127.0.0.1', 'localhost', '[::1]'];
      // The broker the console names for itself is the console's host as this browser sees it.
      if (loopback.includes(u.hostname) && !loopback.includes(location.hostname)) u.hostname = location.hostname;
      return u.toString();
    } catch (e) {
      return '';
    }
  }
  async function connectBroker() {
    const r = await api('/api/music/mqtt_config');
    const cfg = r.ok && r.body && r.body.mqtt_config;
    const url = brokerUrl(cfg);
    if (!url || !window.MqttWs) return;
    const client = new window.MqttWs(url, { username: cfg.mqtt_username || '' }, {
      onConnect() {
        broker = client;
        client.subscribe('music/status');
        for (const section of sections) if (section.onBroker) section.onBroker(client);
        showControls();
      },
      onMessage(topic, text) {
        for (const section of sections) if (section.onMessage) section.onMessage(topic, text);
        if (topic !== 'music/status') return;
        let s = null;
        try { s = JSON.parse(text); } catch (e) { return; }
        if (!s || typeof s.status !== 'string' || !s.client_id) return;
        // Other words on this topic answer single commands ("success" for a volume change).
        if (s.status === 'stopped' || s.status === 'completed') forget(s.client_id);
        else if (s.client_id === clientId && (active.includes(s.status) || s.status === 'error')) setState(s.status);
      },
      onClose() {
        broker = null;
        showControls();
      },
    });
  }
  function sessionCommand(command) {
    if (!broker || !clientId) return;
    broker.publish('music/command', JSON.stringify({ command, client_id: clientId }));
  }

  // A row that still holds its speakers, as the console decides it: playing, starting or paused.
  function running(c) {
    const status = String(c.status || '').trim().toLowerCase();
    if (c.is_playing === undefined) return !['stopped', 'error', 'idle', 'completed'].includes(status);
    return c.is_playing === true || active.includes(status);
  }

  function sessionRow(c) {
    const li = document.createElement('li');
    li.dataset.client = c.client_id;
    const what = document.createElement('span');
    what.className = 'what';
    const name = document.createElement('span');
    name.append(isolate(c.file_name || c.client_id, 'auto'));
    const where = document.createElement('span');
    where.className = 'muted';
    const speakers = Array.isArray(c.speakers) ? c.speakers : String(c.speakers || '').split(/[,#\s]+/).filter(Boolean);
    const icon = document.createElement('i');
    icon.className = 'fa fa-volume-up';
    icon.setAttribute('aria-hidden', 'true');
    where.append(icon, ' ', numberList(speakers.map(String)));
    const status = String(c.status || (c.is_playing ? 'playing' : '')).toLowerCase();
    if (status) where.append(' · ', stateWord(status));
    what.append(name, where);
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'button danger small';
    button.innerHTML = '<i class="fa fa-stop" aria-hidden="true"></i>';
    button.append(t('music.stop'));
    button.addEventListener('click', () => stopSession(c.client_id));
    li.append(what, button);
    return li;
  }

  async function refreshSessions() {
    const r = await api('/api/music/active-clients');
    const failed = !r.ok || (r.body && r.body.success === false);
    $('sessions-error').hidden = !failed;
    if (failed) {
      $('sessions-error').textContent = '';
      $('sessions-error').append(errorText(r.body, known));
      return;
    }
    const clients = ((r.body && r.body.clients) || []).filter(running);
    const list = $('sessions');
    list.textContent = '';
    for (const c of clients) list.append(sessionRow(c));
    $('sessions-empty').hidden = clients.length > 0;
    const ours = clients.find((c) => c.client_id === clientId);
    if (ours) {
      const status = String(ours.status || '').toLowerCase();
      if (active.includes(status)) setState(status);
      else if (!state) setState('playing');
    } else if (active.includes(state) && state !== 'preparing') {
      setState('stopped');
    }
  }

  window.QIVMusic = {
    add(section) {
      sections.push(section);
      if (broker && section.onBroker) section.onBroker(broker);
    },
    // A small button of a section's row: an icon and a text key.
    button(iconName, key, className) {
      return el('button', { type: 'button', class: 'button small ' + className }, icon(iconName), el('span', { i18n: key }));
    },
    // The speakers changed: the picker and the sections that list them follow.
    reloadSpeakers() {
      for (const section of sections) if (section.onSpeakers) section.onSpeakers();
      return loadSpeakers().catch(() => {});
    },
  };

  ready.then(async () => {
    $('play').addEventListener('click', play);
    $('stop').addEventListener('click', () => clientId && stopSession(clientId));
    $('volume').addEventListener('change', volume);
    $('pause').addEventListener('click', () => sessionCommand('pause'));
    $('resume').addEventListener('click', () => sessionCommand('resume'));
    showControls();
    connectBroker().catch(() => {});
    await Promise.all([loadSpeakers(), loadFiles()]).catch(() => {});
    await refreshSessions().catch(() => {});
    setInterval(() => refreshSessions().catch(() => {}), 5000);
  });
})();
