// The music page's Cast section: the page's microphone goes to a speaker or group over the
// console's Cast WebSocket, as 8 kHz A-law made here (standard) or as 16-bit PCM (high).
(function () {
  'use strict';
  const { t, ready, panel } = window.QIV;
  const M = window.QIVMusic;
  const $ = (id) => document.getElementById(id);
  const ctx = window.PAGE_CONTEXT || {};
  const FRAME_MS = 20;

  let ws = null;
  let audio = null;  // {context, stream, node, source}
  let sending = false;

  function say(key, extra) {
    const state = $('cast-state');
    state.textContent = t(key) + (extra ? ' ' + extra : '');
    state.dataset.key = key;
  }

  // G.711 A-law of one 16-bit sample.
  function alaw(sample) {
    let s = sample;
    const sign = s >= 0 ? 0x80 : 0;
    if (s < 0) s = -s - 1;
    if (s > 32767) s = 32767;
    let exponent = 7;
    for (let mask = 0x4000; (s & mask) === 0 && exponent > 0; mask >>= 1) exponent -= 1;
    const mantissa = exponent ? (s >> (exponent + 3)) & 0x0f : (s >> 4) & 0x0f;
    return ((sign | (exponent << 4) | mantissa) ^ 0x55) & 0xff;
  }

  function toInt16(x) {
    return Math.max(-32768, Math.min(32767, Math.round(x * 32767)));
  }

  // 8 kHz A-law from samples at `rate`: the mean of each run of samples (a simple low-pass).
  function makeAlaw(rate) {
    let carry = 0;
    let sum = 0;
    let n = 0;
    const step = rate / 8000;
    return (samples) => {
      const out = [];
      for (const v of samples) {
        sum += v;
        n += 1;
        carry += 1;
        if (carry >= step) {
          carry -= step;
          out.push(alaw(toInt16(sum / n)));
          sum = 0;
          n = 0;
        }
      }
      return new Uint8Array(out);
    };
  }

  function wsUrl() {
    const secure = location.protocol === 'https:';
    const port = secure ? ctx.mic_ws_port_tls : ctx.mic_ws_port_plain;
    return (secure ? 'wss://' : 'ws://') + location.hostname + ':' + (port || 8765) + '/';
  }

  function stopAudio() {
    sending = false;
    if (!audio) return;
    try { audio.node.disconnect(); audio.source.disconnect(); } catch (e) { /* already gone */ }
    audio.stream.getTracks().forEach((tr) => tr.stop());
    audio.context.close().catch(() => {});
    audio = null;
  }

  function idle(key) {
    stopAudio();
    if (ws) {
      const old = ws;
      ws = null;
      try { old.close(); } catch (e) { /* closed */ }
    }
    $('cast-start').hidden = false;
    $('cast-stop').hidden = true;
    if (key) say(key);
  }

  async function start() {
    const port = $('cast-speaker').value;
    if (!port) {
      say('music.no_speaker');
      return;
    }
    const quality = $('cast-quality').value;
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false } });
    } catch (e) {
      say('music.cast.no_mic');
      return;
    }
    const context = new AudioContext();
    const source = context.createMediaStreamSource(stream);
    const size = 1024;
    const node = context.createScriptProcessor(size, 1, 1);
    const encode = makeAlaw(context.sampleRate);
    node.onaudioprocess = (ev) => {
      if (!sending || !ws || ws.readyState !== WebSocket.OPEN) return;
      const input = ev.inputBuffer.getChannelData(0);
      if (quality === 'high') {
        const pcm = new Int16Array(input.length);
        for (let i = 0; i < input.length; i += 1) pcm[i] = toInt16(input[i]);
        ws.send(pcm.buffer);
      } else {
        const bytes = encode(input);
        for (let at = 0; at < bytes.length; at += 8 * FRAME_MS) ws.send(bytes.slice(at, at + 8 * FRAME_MS));
      }
    };
    source.connect(node);
    node.connect(context.destination);
    audio = { context, stream, node, source };

    say('music.cast.connecting');
    $('cast-start').hidden = true;
    $('cast-stop').hidden = false;
    const socket = new WebSocket(wsUrl());
    socket.binaryType = 'arraybuffer';
    ws = socket;
    socket.onopen = () => {
      socket.send(JSON.stringify({
        type: 'start', token: ctx.cast_ws_token || '', ip: '239.255.1.1', port: Number(port), quality,
        sampleRate: context.sampleRate, web_client_id: 'cast_' + Math.random().toString(16).slice(2, 10),
      }));
    };
    socket.onmessage = (ev) => {
      let msg = {};
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (msg.status === 'started') {
        sending = true;
        say('music.cast.live', String(msg.port));
      } else if (msg.status === 'stopped') {
        idle('music.cast.stopped');
      } else if (msg.error) {
        if (ws === socket) idle();
        say(msg.error === 'unauthorized' ? 'music.cast.refused' : 'music.cast.failed');
      } else if (msg.type === 'stream_stop_mic' && msg.data && String(msg.data.port) === port && sending) {
        idle('music.cast.stopped');
      }
    };
    socket.onclose = () => {
      if (ws === socket) idle('music.cast.stopped');
    };
  }

  function stop() {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: 'stop' }));
    else idle('music.cast.stopped');
  }

  ready.then(() => {
    const card = $('cast-card');
    if (!card) return;
    $('cast-start').addEventListener('click', () => { start().catch(() => idle('music.cast.failed')); });
    $('cast-stop').addEventListener('click', stop);
    window.addEventListener('pagehide', () => idle());
    panel(card, async () => {
      if (!window.isSecureContext || !navigator.mediaDevices) {
        say('music.cast.needs_https');
      }
      const list = await M.speakers();
      M.speakerOptions($('cast-speaker'), $('cast-speaker').value);
      return { ok: true, list };
    });
    M.on('speakers', () => M.speakerOptions($('cast-speaker'), $('cast-speaker').value));
  });
})();
