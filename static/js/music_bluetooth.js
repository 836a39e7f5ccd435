// The music page's Bluetooth section: the adapter's power, visibility and name, and the connected
// phone's track with play, pause, next and previous.
(function () {
  'use strict';
  const { t, api, ready, isolate, panel, send } = window.QIV;
  const $ = (id) => document.getElementById(id);
  const known = { 'نام جدید وارد نشده': 'music.bt_no_name' };

  async function loadPlayer() {
    const r = await api('/api/bluetooth/player');
    const p = (r.ok && r.body) || {};
    const device = $('bt-device');
    const track = $('bt-track');
    device.textContent = '';
    track.textContent = '';
    $('bt-controls').hidden = !p.connected;
    if (!p.connected) {
      device.append(t('music.bt_no_phone'));
      return;
    }
    device.append(isolate((p.device && (p.device.name || p.device.address)) || '', 'auto'));
    if (!p.track) {
      track.append(t('music.bt_no_player'));
      return;
    }
    const parts = [p.track.title, p.track.artist].filter(Boolean);
    parts.forEach((part, i) => track.append(i ? ' · ' : '', isolate(part, 'auto')));
    if (['playing', 'paused', 'stopped'].includes(p.status)) {
      track.append(parts.length ? ' · ' : '', t('music.state.' + p.status));
    }
  }

  // A switch sent as it was set; it shows what the adapter reports back.
  function toggle(input, path, field) {
    input.addEventListener('change', async () => {
      const r = await send(input, path, { json: { [field]: input.checked }, known, done: false });
      input.checked = r.failed ? !input.checked : r.body[field] === true;
    });
  }

  ready.then(() => {
    toggle($('bt-power'), '/api/bluetooth/power', 'enabled');
    toggle($('bt-visible'), '/api/bluetooth/discoverable', 'discoverable');
    $('bt-rename').addEventListener('click', () =>
      send($('bt-rename'), '/api/bluetooth/name', { json: { name: $('bt-name').value.trim() }, known, done: 'music.bt_renamed' }));
    document.querySelectorAll('#bt-controls [data-action]').forEach((b) => {
      b.addEventListener('click', async () => {
        const r = await send(b, '/api/bluetooth/player/control', { json: { action: b.dataset.action }, done: false });
        if (!r.failed) loadPlayer().catch(() => {});
      });
    });
    const card = panel($('bluetooth-card'), async () => {
      const r = await api('/api/bluetooth/status');
      if (!r.ok) return r;
      // The console has no Bluetooth here: the card says so and keeps its controls off.
      if (r.body.supported !== true) return { ok: true, unavailable: true };
      $('bt-power').checked = r.body.enabled === true;
      $('bt-visible').checked = r.body.discoverable === true;
      $('bt-name').value = r.body.name || '';
      await loadPlayer();
      return r;
    });
    // Each look runs the console's Bluetooth tools: only while the page is in sight.
    setInterval(() => {
      if (!document.hidden && card.state === 'ready') loadPlayer().catch(() => {});
    }, 10000);
  });
})();
