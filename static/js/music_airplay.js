// The music page's AirPlay and DLNA section: a phone plays to the console, which sends it on to a
// speaker or group; each receiver's start, volume, stop, state and copy on the console's own
// loudspeaker, and the DLNA renderer's always-advertise.
(function () {
  'use strict';
  const { t, api, ready, panel } = window.QIV;
  const M = window.QIVMusic;

  function part(card, name) {
    return card.querySelector('[data-field="' + name + '"]');
  }

  function say(card, key, extra) {
    const state = part(card, 'state');
    state.textContent = t(key) + (extra ? ' ' + extra : '');
    state.dataset.key = key;
  }

  // The receiver's state into the card: speaker, volume and what it does now.
  function show(card, status) {
    if (!status || status.available === false) {
      say(card, 'music.receiver.missing');
      return;
    }
    const volume = part(card, 'volume');
    if (document.activeElement !== volume && status.volume !== undefined) volume.value = String(status.volume);
    if (status.active) {
      say(card, 'music.receiver.playing', String(status.port));
    } else if (status.advertising) {
      say(card, 'music.dlna.advertising');
    } else {
      say(card, 'music.receiver.idle');
    }
  }

  async function refresh(card) {
    const kind = card.dataset.receiver;
    const status = await api('/api/' + kind + '/status');
    if (status.ok) show(card, status.body);
    return status;
  }

  async function loadMirror(cards) {
    const r = await api('/api/stream/local_mirror');
    if (!r.ok) return;
    for (const card of cards) {
      const m = r.body[card.dataset.receiver] || {};
      part(card, 'mirror').checked = !!m.enabled;
      part(card, 'mirror_volume').value = String(m.volume === undefined ? 60 : m.volume);
      part(card, 'mirror').disabled = !r.body.hw_sink;
    }
  }

  async function loadAdvertise(card) {
    const r = await api('/api/dlna/config');
    if (!r.ok) return;
    part(card, 'advertise').checked = !!r.body.always_advertise;
    M.speakerOptions(part(card, 'advertise_speaker'), r.body.advertise_speaker);
  }

  function wire(card) {
    const kind = card.dataset.receiver;
    card.querySelector('[data-action="start"]').addEventListener('click', async () => {
      const speaker = part(card, 'speaker').value;
      if (!speaker) {
        say(card, 'music.no_speaker');
        return;
      }
      say(card, 'music.receiver.starting');
      const r = await api('/api/' + kind + '/start', { json: { speaker_no: Number(speaker), volume: Number(part(card, 'volume').value) } });
      if (!r.ok) say(card, 'music.receiver.failed', r.body && r.body.error ? r.body.error : '');
      await refresh(card);
    });
    card.querySelector('[data-action="stop"]').addEventListener('click', async () => {
      await api('/api/' + kind + '/stop', { json: {} });
      await refresh(card);
    });
    part(card, 'volume').addEventListener('change', async () => {
      await api('/api/' + kind + '/volume', { json: { volume: Number(part(card, 'volume').value) } });
    });
    const mirror = () => api('/api/stream/local_mirror', {
      json: { source: kind, enabled: part(card, 'mirror').checked, volume: Number(part(card, 'mirror_volume').value) },
    });
    part(card, 'mirror').addEventListener('change', mirror);
    part(card, 'mirror_volume').addEventListener('change', mirror);
    if (kind !== 'dlna') return;
    const advertise = async () => {
      const speaker = part(card, 'advertise_speaker').value;
      await api('/api/dlna/config', {
        json: { always_advertise: part(card, 'advertise').checked, advertise_speaker: speaker ? Number(speaker) : null },
      });
    };
    part(card, 'advertise').addEventListener('change', advertise);
    part(card, 'advertise_speaker').addEventListener('change', advertise);
  }

  ready.then(() => {
    const cards = [...document.querySelectorAll('.receiver-card')];
    if (!cards.length) return;
    for (const card of cards) {
      wire(card);
      panel(card, async () => {
        await M.speakers();
        M.speakerOptions(part(card, 'speaker'), part(card, 'speaker').value);
        await loadMirror([card]);
        if (card.dataset.receiver === 'dlna') await loadAdvertise(card);
        return refresh(card);
      });
    }
    M.on('speakers', () => {
      for (const card of cards) M.speakerOptions(part(card, 'speaker'), part(card, 'speaker').value);
    });
  });
})();
