// The page's microphone to a speaker or group over the console's Cast WebSocket, as 8 kHz A-law
// made here (standard) or as 16-bit PCM (high). The socket's port is the one of the page's own
// scheme: the kiosk's plain-HTTP page cannot open the TLS port.
//
//   const mic = await QIVMic.start({port, quality, onState(state, detail)})
//     state: 'connecting', 'live' (detail: the port), 'stopped', 'refused', 'failed'
//     throws 'no_mic' when the browser gives no microphone
//   mic.stop()
(function () {
  'use strict';
  const FRAME_MS = 20;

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
    const ctx = window.PAGE_CONTEXT || {};
    const secure = location.protocol === 'https:';
    const port = secure ? ctx.mic_ws_port_tls : ctx.mic_ws_port_plain;
    return (secure ? 'wss://' : 'ws://') + location.hostname + ':' + (port || 8765) + '/';
  }

  async function start(opts) {
    const target = String(opts.port);
    const quality = opts.quality || 'standard';
    const report = opts.onState || (() => {});
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false } });
    } catch (e) {
      throw new Error('no_mic');
    }
    let ws = null;
    let sending = false;
    let ended = false;
    const context = new AudioContext();
    const source = context.createMediaStreamSource(stream);
    const node = context.createScriptProcessor(1024, 1, 1);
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

    // Microphone and socket go; `state` is told once.
    const end = (state) => {
      if (ended) return;
      ended = true;
      sending = false;
      try { node.disconnect(); source.disconnect(); } catch (e) { /* already gone */ }
      stream.getTracks().forEach((tr) => tr.stop());
      context.close().catch(() => {});
      if (ws) {
        const old = ws;
        ws = null;
        try { old.close(); } catch (e) { /* closed */ }
      }
      if (state) report(state);
    };

    report('connecting');
    const socket = new WebSocket(wsUrl());
    socket.binaryType = 'arraybuffer';
    ws = socket;
    socket.onopen = () => {
      socket.send(JSON.stringify({
        type: 'start', token: (window.PAGE_CONTEXT || {}).cast_ws_token || '', ip: '239.255.1.1',
        port: Number(target), quality, sampleRate: context.sampleRate,
        web_client_id: 'cast_' + Math.random().toString(16).slice(2, 10),
      }));
    };
    socket.onmessage = (ev) => {
      let msg = {};
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (msg.status === 'started') {
        sending = true;
        report('live', String(msg.port));
      } else if (msg.status === 'stopped') {
        end('stopped');
      } else if (msg.error) {
        end(msg.error === 'unauthorized' ? 'refused' : 'failed');
      } else if (msg.type === 'stream_stop_mic' && msg.data && String(msg.data.port) === target && sending) {
        end('stopped');
      }
    };
    socket.onclose = () => end('stopped');
    return {
      stop() {
        if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: 'stop' }));
        else end('stopped');
      },
      // Gone without a word (the page is left).
      drop() { end(''); },
    };
  }

  window.QIVMic = { start, alaw };
})();
