// The SIP and paging page: call state live over the broker (incoming_call.js holds the link),
// dial, answer, hang up, call volumes, mute, music into the call, texts, the door stations with
// their opening and the call video's place on the kiosk screen, paging with the page's
// microphone, and the PBX with its call records where the console has them. Names and texts of
// callers, doors and messages go in as text.
(function () {
  'use strict';
  const QIV = window.QIV;
  const { t, el, icon, api, panel, send, isolate, notify } = QIV;
  const $ = (id) => document.getElementById(id);
  const ctx = window.SIP_CONTEXT || {};
  const MESSAGES_SHOWN = 50;

  let status = {};
  let messages = [];
  // A call this page dialled that has neither rung nor been answered yet: {number, at}.
  let dialling = null;
  let dialTimer = 0;
  let dialPoll = 0;
  const DIAL_LIMIT_MS = 45000;
  // A bare address (with its port) is a peer-to-peer call to that device.
  const DIRECT = /^(\d{1,3}(?:\.\d{1,3}){3})(?::(\d{1,5}))?$/;

  // ---- Call state ----
  function ownStatus(s) {
    // Other consoles publish on the same topic.
    return !ctx.local_ext || !s.sip_ext || String(s.sip_ext) === String(ctx.local_ext);
  }
  function renderStatus() {
    $('sip-ext').textContent = ctx.local_ext || '—';
    const reg = $('sip-registered');
    reg.dataset.i18n = status.registered ? 'sip.registered' : 'sip.not_registered';
    reg.textContent = t(reg.dataset.i18n);
    const info = String(status.call_info || '');
    const ringing = status.in_call === true && info.startsWith('Incoming');
    const call = $('sip-call-state');
    const calling = dialling && status.in_call !== true;
    call.dataset.i18n = calling ? 'sip.dialling' : !status.in_call ? 'sip.idle' : ringing ? 'sip.ringing' : 'sip.in_call';
    call.textContent = t(call.dataset.i18n);
    call.classList.toggle('sip-in-call', status.in_call === true || !!calling);
    $('sip-peer').textContent = '';
    if (calling) $('sip-peer').append(isolate(dialling.number, 'ltr'));
    else if (status.in_call) $('sip-peer').append(isolate(info.replace(/^Incoming:\s*/, '') || status.peer_ip || '', 'ltr'));
    $('sip-codec').textContent = '';
    if (status.codec) $('sip-codec').append(isolate(status.codec + (status.is_hd ? ' HD' : ''), 'ltr'));
    if (statusPanel.state === 'ready') {
      $('sip-answer').disabled = !ringing;
      $('sip-hangup').disabled = status.in_call !== true && !dialling;
    }
  }

  // The dialled call went nowhere: refused, failed or unanswered before it rang.
  function dialEnded(failed) {
    clearTimeout(dialTimer);
    clearInterval(dialPoll);
    if (!dialling) return;
    dialling = null;
    if (failed) notify(t('sip.call_failed'), true);
    renderStatus();
  }
  // A new word on the call: ringing or answered, the call is the console's now; ended before
  // that, it failed (a word within the first second is the end of the call the dial replaced).
  function statusCame(data) {
    status = Object.assign({}, status, data);
    if (dialling && status.in_call === true) dialEnded(false);
    else if (dialling && Date.now() - dialling.at > 1000) dialEnded(true);
    renderStatus();
  }
  function dialled(number) {
    clearTimeout(dialTimer);
    clearInterval(dialPoll);
    dialling = { number, at: Date.now() };
    dialTimer = setTimeout(() => dialEnded(true), DIAL_LIMIT_MS);
    // The console's own record too, for a page whose live link is down.
    dialPoll = setInterval(async () => {
      const r = await api('/api/sip/status');
      if (dialling && r.ok && r.body.success !== false && (r.body.in_call === true || r.body.in_call !== status.in_call))
        statusCame(r.body);
    }, 2000);
    renderStatus();
  }
  async function loadStatus() {
    const r = await api('/api/sip/status');
    if (r.ok && r.body.success !== false) {
      status = r.body;
      renderStatus();
    }
    return r;
  }

  function setLink(state) {
    const line = $('sip-link');
    line.textContent = '';
    line.className = 'link-state ' + (state === 'live' ? 'ok' : 'off');
    line.append(icon(state === 'live' ? 'fa-check-circle' : 'fa-chain-broken'),
      el('span', { i18n: state === 'live' ? 'sip.live' : state === 'refused' ? 'sip.no_broker' : 'sip.connecting' }));
  }

  // ---- Texts ----
  function messageRow(m) {
    const out = m.direction === 'out';
    const who = out ? (m.to || '') : (m.from || '');
    const when = Number(m.epoch) > 0 ? new Date(Number(m.epoch) * 1000).toLocaleString(QIV.lang) : '';
    const meta = el('span', { class: 'meta' }, icon(out ? 'fa-arrow-up' : 'fa-arrow-down'), ' ',
      el('span', { i18n: out ? 'sip.message_out' : 'sip.message_in' }), ' ', isolate(who, 'auto'),
      when ? ' · ' : '', when ? isolate(when, 'auto') : '');
    const row = el('li', {}, meta, el('span', { class: 'text', dir: 'auto' }, String(m.body || '')));
    if (out && m.sent_ok === false) row.append(el('span', { class: 'error', i18n: 'sip.message_failed' }));
    return row;
  }
  function renderMessages() {
    const list = $('sip-messages');
    list.textContent = '';
    for (const m of messages.slice(-MESSAGES_SHOWN).reverse()) list.append(messageRow(m));
    $('sip-messages-none').hidden = messages.length > 0;
  }

  // ---- Doors ----
  function renderDoors() {
    const doors = Array.isArray(ctx.fanvil_devices) ? ctx.fanvil_devices : [];
    const list = $('sip-doors');
    list.textContent = '';
    for (const d of doors) {
      if (!d || typeof d !== 'object') continue;
      const count = Math.max(1, Math.min(8, parseInt(d.door_count, 10) || 1));
      const buttons = el('div', { class: 'actions' });
      for (let door = 1; door <= count; door += 1) {
        const b = el('button', { type: 'button', class: 'button primary', 'data-door': String(door) },
          icon('fa-unlock'), el('span', { i18n: 'sip.door_open' }), count > 1 ? isolate(String(door), 'ltr') : '');
        b.addEventListener('click', () => send(b, '/api/sip/door_unlock', {
          json: { id: d.id, ip: d.ip, door, method: d.open_method && d.open_method !== 'auto' ? d.open_method : 'http',
            dtmf: d.dtmf_code || '#' },
          done: 'sip.door_opened',
        }));
        buttons.append(b);
      }
      list.append(el('li', { 'data-door-id': String(d.id || '') },
        el('span', { class: 'what' }, el('strong', {}, String(d.name || '')), isolate(String(d.ip || ''), 'ltr')),
        buttons));
    }
    $('sip-doors-none').hidden = list.children.length > 0;
  }

  // ---- Call video on the kiosk screen ----
  function videoBox() {
    const r = $('sip-video-box').getBoundingClientRect();
    const k = window.devicePixelRatio || 1;
    // Screen pixels: the window's place plus the box's place inside it.
    return {
      x: Math.round(window.screenX + r.left * k), y: Math.round(window.screenY + (window.outerHeight - window.innerHeight) + r.top * k),
      w: Math.round(r.width * k), h: Math.round(r.height * k),
    };
  }

  // ---- Paging with the microphone ----
  let mic = null;
  function pagingSay(key, extra) {
    const line = $('sip-paging-state');
    line.textContent = t(key);
    line.dataset.key = key;
    if (extra) line.append(' ', isolate(extra, 'ltr'));
  }
  function pagingIdle(key) {
    const old = mic;
    mic = null;
    if (old) old.drop();
    $('sip-paging-start').hidden = false;
    $('sip-paging-stop').hidden = true;
    if (key) pagingSay(key);
  }
  async function pagingStart() {
    const port = $('sip-paging-target').value;
    if (!port) return pagingSay('sip.paging_no_target');
    let handle;
    try {
      handle = await window.QIVMic.start({
        port,
        onState(state, detail) {
          if (state === 'connecting') {
            pagingSay('sip.paging_connecting');
            $('sip-paging-start').hidden = true;
            $('sip-paging-stop').hidden = false;
          } else if (state === 'live') {
            pagingSay('sip.paging_live', detail);
          } else if (handle === undefined || mic === handle) {
            pagingIdle(state === 'stopped' ? 'sip.paging_stopped' : state === 'refused' ? 'sip.paging_refused' : 'sip.paging_failed');
          }
        },
      });
    } catch (e) {
      return pagingSay('sip.paging_no_mic');
    }
    mic = handle;
    return undefined;
  }

  let statusPanel = { state: '' };

  QIV.ready.then(() => {
    renderDoors();
    statusPanel = panel($('sip-status-card'), loadStatus);
    $('sip-answer').addEventListener('click', () => send($('sip-answer'), '/api/sip/answer', { done: false }));
    $('sip-hangup').addEventListener('click', async () => {
      dialEnded(false);
      await send($('sip-hangup'), '/api/sip/hangup', { done: false });
      loadStatus();
    });
    // Buttons come back on when the card is ready; the call decides which.
    new MutationObserver(renderStatus).observe($('sip-status-card'), { attributes: true, attributeFilter: ['data-state'] });

    window.QIVSip.link(setLink);
    window.QIVSip.on((topic, data) => {
      if (topic === 'qiv/sip/status' && ownStatus(data)) {
        statusCame(data);
      } else if (topic === 'qiv/sip/message' && ownStatus(data)) {
        messages.push(data);
        renderMessages();
      }
    });

    // Dial
    const dial = async (type, button) => {
      const number = $('sip-number').value.trim();
      if (!number) {
        notify(t('sip.no_number'), true);
        return;
      }
      const direct = DIRECT.exec(number);
      const r = direct
        ? await send(button, '/api/sip/p2p_call', { json: { target_ip: direct[1], target_port: Number(direct[2] || 5060) }, done: false })
        : await send(button, '/api/sip/call', { json: { number, type }, done: false });
      if (!r.failed) dialled(number);
    };
    panel($('sip-dial-card'), async () => {
      const r = await api('/api/sip/groups');
      const list = $('sip-groups');
      list.textContent = '';
      const targets = $('sip-paging-target');
      targets.textContent = '';
      for (const g of (r.ok && r.body.groups) || []) {
        const number = String(g.number || '');
        if (!number) continue;
        const b = el('button', { type: 'button', class: 'button small' }, icon('fa-bullhorn'), el('span', { i18n: 'sip.page_group' }));
        b.addEventListener('click', async () => {
          const r = await send(b, '/api/sip/call', { json: { number, type: 'paging' }, done: false });
          if (!r.failed) dialled(number);
        });
        list.append(el('li', {}, el('span', { class: 'what' }, el('strong', {}, String(g.name || '')), isolate(number, 'ltr')), b));
        targets.append(el('option', { value: number }, String(g.name || '') + ' (' + number + ')'));
      }
      return r;
    });
    $('sip-call').addEventListener('click', () => dial('call', $('sip-call')));
    $('sip-page-call').addEventListener('click', () => dial('paging', $('sip-page-call')));

    // Volumes and mute
    panel($('sip-volume-card'), async () => {
      const [v, ring] = await Promise.all([api('/api/sip/volume'), api('/api/sip/ring_volume')]);
      if (v.ok) {
        $('sip-tx').value = String(v.body.tx_volume ?? 100);
        $('sip-rx').value = String(v.body.rx_volume ?? 100);
      }
      if (ring.ok) $('sip-ring').value = String(ring.body.volume ?? 80);
      return v.ok ? ring : v;
    });
    $('sip-tx').addEventListener('change', () => send($('sip-tx'), '/api/sip/volume', { json: { tx: Number($('sip-tx').value) } }));
    $('sip-rx').addEventListener('change', () => send($('sip-rx'), '/api/sip/volume', { json: { rx: Number($('sip-rx').value) } }));
    $('sip-ring').addEventListener('change', () => send($('sip-ring'), '/api/sip/ring_volume', { json: { volume: Number($('sip-ring').value) } }));
    $('sip-mute').addEventListener('change', () => send($('sip-mute'), '/api/sip/mute_remote', { json: { mute_remote: $('sip-mute').checked } }));

    // Music into the call: the music folder and the ring tones.
    panel($('sip-music-card'), async () => {
      const [files, tones] = await Promise.all([api('/api/music/files'), api('/api/sip/ringtones')]);
      const select = $('sip-music-file');
      select.textContent = '';
      const group = (key, prefix, names) => {
        if (!names.length) return;
        const g = el('optgroup', { label: t(key) });
        for (const n of names) g.append(el('option', { value: prefix + n }, String(n)));
        select.append(g);
      };
      group('sip.music_folder', 'music/', (files.ok && files.body.files) || []);
      group('sip.ringtones', 'alarm/', (tones.ok && tones.body.ringtones) || []);
      return tones;
    });
    $('sip-music-play').addEventListener('click', () => {
      const path = $('sip-music-file').value;
      if (!path) return notify(t('sip.music_none'), true);
      return send($('sip-music-play'), '/api/sip/play_music', { json: { music_path: path }, done: 'sip.music_started' });
    });
    $('sip-music-stop').addEventListener('click', () => send($('sip-music-stop'), '/api/sip/stop_music', { done: 'sip.music_stopped' }));

    // Texts
    panel($('sip-messages-card'), async () => {
      const r = await api('/api/sip/messages');
      if (r.ok) {
        messages = Array.isArray(r.body.messages) ? r.body.messages : [];
        renderMessages();
      }
      return r;
    });
    $('sip-message-form').addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const r = await send($('sip-message-send'), '/api/sip/message', {
        json: { to: $('sip-message-to').value.trim(), body: $('sip-message-body').value },
        known: { to_and_body_required: 'sip.message_required' },
        done: 'sip.message_sent',
      });
      if (r && !r.failed) $('sip-message-body').value = '';
    });

    // Call video: drawn by the console on its own screen only.
    panel($('sip-video-card'), async () => {
      const local = ctx.is_localhost_request === true;
      $('sip-video-note').textContent = t(local ? 'sip.video_hint' : 'sip.video_remote');
      $('sip-video-box').hidden = !local;
      $('sip-video-show').hidden = !local;
      $('sip-video-hide').hidden = !local;
      if (!local) return { ok: true };
      return api('/api/sip/video/status');
    });
    $('sip-video-show').addEventListener('click', async () => {
      const r = await send($('sip-video-show'), '/api/sip/video/place', { json: videoBox(), done: false });
      if (!r.failed && r.body.code === 'no_module') notify(t('sip.video_none'), true);
    });
    $('sip-video-hide').addEventListener('click', () => send($('sip-video-hide'), '/api/sip/video/hide', { json: {}, done: false }));

    // Paging
    $('sip-paging-start').addEventListener('click', () => { pagingStart().catch(() => pagingIdle('sip.paging_failed')); });
    $('sip-paging-stop').addEventListener('click', () => { if (mic) mic.stop(); else pagingIdle('sip.paging_stopped'); });
    window.addEventListener('pagehide', () => pagingIdle());
    if (!window.isSecureContext || !navigator.mediaDevices) pagingSay('sip.paging_needs_https');

    // PBX and its call records, where the console runs one.
    panel($('sip-pbx-card'), async () => {
      const r = await api('/api/asterisk/status');
      const facts = $('sip-pbx-facts');
      facts.textContent = '';
      const s = (r.ok && r.body.status) || {};
      const fact = (key, value) => facts.append(el('dt', { i18n: key }), el('dd', {}, value));
      if (r.ok) {
        fact('sip.pbx_running', t(s.running ? 'sip.yes' : 'sip.no'));
        fact('sip.pbx_extensions', isolate(String(s.extension_count ?? 0), 'ltr'));
        if (s.port_conflict) facts.append(el('dd', { class: 'error', i18n: 'sip.pbx_port_conflict' }));
      }
      return r;
    });
    panel($('sip-cdr-card'), async () => {
      const r = await api('/api/asterisk/cdr?limit=20');
      const list = $('sip-cdr');
      list.textContent = '';
      const rows = (r.ok && (Array.isArray(r.body.cdr) ? r.body.cdr : r.body.cdr && r.body.cdr.records)) || [];
      for (const c of rows) {
        list.append(el('li', {}, el('span', { class: 'what' },
          isolate(String(c.src || c.source || '') + ' → ' + String(c.dst || c.destination || ''), 'ltr'),
          el('span', { class: 'muted' }, String(c.calldate || c.start || '') + ' · ' + String(c.disposition || '')))));
      }
      $('sip-cdr-none').hidden = !r.ok || rows.length > 0;
      return r;
    });
  });
})();
