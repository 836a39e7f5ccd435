// The music page: pick speakers, a file or playlist, and play, stop or change the volume of the
// session this page started; the sessions of the console are listed with a stop each.
(function () {
  'use strict';
  const { t, api, ready } = window.QIV;
  const $ = (id) => document.getElementById(id);
  const clientKey = 'qiv_music_client_id';
  let clientId = sessionStorage.getItem(clientKey) || '';

  function say(text, isError) {
    const m = $('music-message');
    m.textContent = text;
    m.classList.toggle('error', !!isError);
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
    text.textContent = label;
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
      if (no) list.append(choice(no, no + (s.name ? ' · ' + s.name : '')));
    }
    for (const g of groups) {
      list.append(choice(String(g.number), t('music.group') + ' ' + g.number + (g.name ? ' · ' + g.name : '')));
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
    if (!speakers.length) return say(t('music.no_speaker'), true);
    const file = $('file-select').value;
    const playlist = $('playlist-select').value;
    if (!file && !playlist) return say(t('music.no_file'), true);
    clientId = 'web_' + Date.now().toString(36) + Math.random().toString(36).slice(2, 8);
    sessionStorage.setItem(clientKey, clientId);
    const body = { speakers, client_id: clientId, volume: Number($('volume').value) };
    if (playlist) body.playlist_id = playlist; else body.file = file;
    const r = await api('/api/music/play', { json: body });
    say(r.ok ? t('music.playing') : (r.body.error || t('music.failed')), !r.ok);
    refreshSessions();
  }

  async function stop() {
    if (!clientId) return;
    const r = await api('/api/music/stop', { json: { client_id: clientId } });
    say(r.ok ? t('music.stopped') : (r.body.error || t('music.failed')), !r.ok);
    setTimeout(refreshSessions, 1000);
  }

  async function volume() {
    if (!clientId) return;
    const r = await api('/api/music/volume', { json: { client_id: clientId, volume: Number($('volume').value) } });
    if (!r.ok) say(r.body.error || t('music.failed'), true);
  }

  // Pause, resume and live state need the page's own broker connection.
  let broker = null;
  function showPause(on) {
    $('pause').hidden = !on;
    $('resume').hidden = !on;
  }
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
    broker = new window.MqttWs(url, { username: cfg.mqtt_username || '' }, {
      onConnect() {
        broker.subscribe('music/status');
        showPause(true);
      },
      onMessage(topic, text) {
        let s = null;
        try { s = JSON.parse(text); } catch (e) { return; }
        if (s && s.client_id === clientId && typeof s.status === 'string') $('music-state').textContent = s.status;
      },
      onClose() {
        broker = null;
        showPause(false);
      },
    });
  }
  function sessionCommand(command) {
    if (!broker || !clientId) return;
    broker.publish('music/command', JSON.stringify({ command, client_id: clientId }));
  }

  async function refreshSessions() {
    const r = await api('/api/music/active-clients');
    const clients = (r.body && r.body.clients) || [];
    const list = $('sessions');
    list.textContent = '';
    for (const c of clients) {
      const li = document.createElement('li');
      li.dataset.client = c.client_id;
      const name = document.createElement('span');
      const speakers = Array.isArray(c.speakers) ? c.speakers.join(', ') : String(c.speakers || '');
      name.textContent = (c.file_name || c.client_id) + ' → ' + speakers;
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'button danger small';
      button.textContent = t('music.stop');
      button.addEventListener('click', async () => {
        await api('/api/music/stop-client/' + encodeURIComponent(c.client_id), { method: 'POST' });
        setTimeout(refreshSessions, 1000);
      });
      li.append(name, button);
      list.append(li);
    }
    $('sessions-empty').hidden = clients.length > 0;
  }

  ready.then(async () => {
    $('play').addEventListener('click', play);
    $('stop').addEventListener('click', stop);
    $('volume').addEventListener('change', volume);
    $('pause').addEventListener('click', () => sessionCommand('pause'));
    $('resume').addEventListener('click', () => sessionCommand('resume'));
    connectBroker().catch(() => {});
    await Promise.all([loadSpeakers(), loadFiles()]).catch(() => {});
    await refreshSessions().catch(() => {});
    setInterval(() => refreshSessions().catch(() => {}), 5000);
  });
})();
