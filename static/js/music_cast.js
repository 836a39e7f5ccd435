// The music page's Cast section: the page's microphone goes to a speaker or group
// (mic_sender.js).
(function () {
  'use strict';
  const { t, ready, panel } = window.QIV;
  const M = window.QIVMusic;
  const $ = (id) => document.getElementById(id);
  let mic = null;

  function say(key, extra) {
    const state = $('cast-state');
    state.textContent = t(key) + (extra ? ' ' + extra : '');
    state.dataset.key = key;
  }

  function idle(key) {
    const old = mic;
    mic = null;
    if (old) old.drop();
    $('cast-start').hidden = false;
    $('cast-stop').hidden = true;
    if (key) say(key);
  }

  const SAY = { stopped: 'music.cast.stopped', refused: 'music.cast.refused', failed: 'music.cast.failed' };

  async function start() {
    const port = $('cast-speaker').value;
    if (!port) {
      say('music.no_speaker');
      return;
    }
    let handle;
    try {
      handle = await window.QIVMic.start({
        port, quality: $('cast-quality').value,
        onState(state, detail) {
          if (state === 'connecting') {
            say('music.cast.connecting');
            $('cast-start').hidden = true;
            $('cast-stop').hidden = false;
          } else if (state === 'live') {
            say('music.cast.live', detail);
          } else if (handle === undefined || mic === handle) {
            idle(SAY[state]);
          }
        },
      });
    } catch (e) {
      say('music.cast.no_mic');
      return;
    }
    mic = handle;
  }

  function stop() {
    if (mic) mic.stop();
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
