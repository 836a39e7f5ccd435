// The music page's Bluetooth section: the adapter's power, visibility and name, and the connected
// phone's track with play, pause, next and previous.
(function () {
  'use strict';
  const { t, api, ready, isolate, errorText, notify } = window.QIV;
  const $ = (id) => document.getElementById(id);

  const known = {
    'نام جدید وارد نشده': 'music.bt_no_name',
    not_logged_in: 'music.login_needed',
    forbidden: 'music.login_needed',
  };

  async function loadStatus() {
    const r = await api('/api/bluetooth/status');
    const s = r.body || {};
    const supported = r.ok && s.supported === true;
    $('bt-unsupported').hidden = supported;
    $('bt-body').hidden = !supported;
    if (!supported) return false;
    $('bt-power').checked = s.enabled === true;
    $('bt-visible').checked = s.discoverable === true;
    if (document.activeElement !== $('bt-name')) $('bt-name').value = s.name || '';
    return true;
  }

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
    const title = [p.track.title, p.track.artist].filter(Boolean);
    title.forEach((part, i) => track.append(i ? ' · ' : '', isolate(part, 'auto')));
    if (['playing', 'paused', 'stopped'].includes(p.status)) {
      track.append(title.length ? ' · ' : '', t('music.state.' + p.status));
    }
  }

  async function post(path, body) {
    const r = await api(path, { json: body });
    if (!r.ok || !r.body || r.body.success === false) {
      notify(errorText(r.body, known), true);
      return null;
    }
    return r.body;
  }

  async function refresh() {
    if (await loadStatus()) await loadPlayer();
  }

  ready.then(() => {
    $('bt-power').addEventListener('change', async (ev) => {
      const answer = await post('/api/bluetooth/power', { enabled: ev.target.checked });
      if (answer) ev.target.checked = answer.enabled === true;
      else ev.target.checked = !ev.target.checked;
    });
    $('bt-visible').addEventListener('change', async (ev) => {
      const answer = await post('/api/bluetooth/discoverable', { discoverable: ev.target.checked });
      if (answer) ev.target.checked = answer.discoverable === true;
      else ev.target.checked = !ev.target.checked;
    });
    $('bt-rename').addEventListener('click', async () => {
      const name = $('bt-name').value.trim();
      if (!name) return notify(t('music.bt_no_name'), true);
      if (await post('/api/bluetooth/name', { name })) notify(t('music.bt_renamed'));
    });
    document.querySelectorAll('#bt-controls [data-action]').forEach((b) => {
      b.addEventListener('click', async () => {
        if (await post('/api/bluetooth/player/control', { action: b.dataset.action })) loadPlayer().catch(() => {});
      });
    });
    refresh().catch(() => {});
    // Each look runs the console's Bluetooth tools: only while the page is in sight.
    setInterval(() => {
      if (!document.hidden && !$('bt-body').hidden) loadPlayer().catch(() => {});
    }, 10000);
  });
})();
