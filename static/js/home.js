// The home page: the current weather, the quick-access cards this user may use (online music,
// push-to-talk, talkback, a camera, the door opener, the console's display) and a tile for each
// page of the console the user may open. A card or tile whose feature the console does not have
// yet shows so.
(function () {
  'use strict';
  const { t, api, ready, el, icon, isolate, errorText, notify, panel, send, allowed, context } = window.QIV;
  const $ = (id) => document.getElementById(id);

  // path, permission, icon, text key
  const PAGES = [
    ['/music', 'page.music', 'fa-music', 'home.music'],
    ['/smart_home', 'page.smart_home', 'fa-lightbulb-o', 'home.page.smart_home'],
    ['/alert_playback', 'page.alert', 'fa-bell', 'home.page.alert'],
    ['/burglar_alarm', 'page.burglar', 'fa-shield', 'home.page.burglar'],
    ['/air_quality', 'page.air_quality', 'fa-leaf', 'home.page.air_quality'],
    ['/camera_view', 'page.camera', 'fa-video-camera', 'home.page.camera'],
    ['/camera_alarms', 'page.camera_alarms', 'fa-exclamation-triangle', 'home.page.camera_alarms'],
    ['/sip_paging', 'page.sip', 'fa-phone', 'home.page.sip'],
    ['/settings_direct', 'page.settings', 'fa-cog', 'home.page.settings'],
    ['/system_logs', 'page.system_logs', 'fa-heartbeat', 'home.page.system_logs'],
  ];

  // The card is there for this user (the server lists the quick-access cards it is not).
  const shown = (id) => { const c = $(id); return c && !c.hidden; };

  async function pageTiles() {
    const box = $('tiles');
    for (const [path, permission, name, key] of PAGES) {
      if (!allowed(permission)) continue;
      const tile = el('a', { class: 'tile', href: path, 'data-page': path }, icon(name), el('span', { i18n: key }));
      box.append(tile);
      // A page the console does not serve yet is shown off. Redirects are not followed: a page
      // that sends the browser elsewhere exists.
      api(path, { redirect: 'manual', headers: { Accept: 'text/html' } }).then((r) => {
        if (!r.absent) return;
        tile.classList.add('off');
        tile.setAttribute('aria-disabled', 'true');
        tile.removeAttribute('href');
        tile.append(el('span', { class: 'muted small', i18n: 'frame.unavailable' }));
      });
    }
  }

  // WMO weather codes, as the weather services give them.
  function weatherIcon(code) {
    const c = Number(code);
    if (c === 0) return 'fa-sun-o';
    if (c <= 3) return 'fa-cloud';
    if (c === 45 || c === 48) return 'fa-align-justify';
    if (c >= 71 && c <= 77) return 'fa-snowflake-o';
    if (c >= 95) return 'fa-bolt';
    if (c >= 51) return 'fa-tint';
    return 'fa-thermometer-half';
  }
  function weather() {
    panel($('weather-card'), async () => {
      const r = await api('/api/weather/current');
      const w = r.ok && r.body.weather;
      if (w) {
        $('weather-temp').textContent = w.unavailable ? '' : w.temp || '';
        const city = (w.city_i18n && w.city_i18n[window.QIV.lang]) || w.city || '';
        $('weather-city').textContent = '';
        $('weather-city').append(w.unavailable ? t('home.weather.none') : isolate(city, 'auto'));
        $('weather-icon').className = 'fa ' + weatherIcon(w.code);
      }
      return r;
    });
  }

  function voice() {
    const result = $('voice-result');
    const messages = {
      voice_disabled: 'home.voice.disabled', sip_active: 'home.voice.busy', mic_unavailable: 'home.voice.no_mic',
    };
    panel($('qa-voice'), () => api('/api/voice/status'));
    $('voice-listen').addEventListener('click', () => window.QIV.lock($('voice-listen'), async () => {
      result.textContent = t('home.voice.listening');
      const r = await api('/api/voice/listen', { method: 'POST' });
      result.textContent = '';
      const out = r.body.result || {};
      if (!r.ok || r.body.success === false) return result.append(errorText(r.body));
      if (out.text) result.append(el('q', {}, isolate(out.text, 'auto')), ' ');
      const key = messages[out.message];
      if (key) result.append(t(key));
      else if (out.success) result.append(t('home.voice.done'));
      else if (out.message) result.append(isolate(out.message, 'auto'));
    }));
  }

  function talkback() {
    let wcid = '';
    let timer = 0;
    const state = $('talkback-state');
    const say = (key) => { state.textContent = t(key); };
    const finish = () => {
      clearInterval(timer);
      wcid = '';
      $('talkback-end').hidden = true;
      $('talkback-call').hidden = false;
    };
    panel($('qa-talkback'), () => api('/api/talkback/status'));
    $('talkback-call').addEventListener('click', async () => {
      // An invitation with no user reaches no one: nothing would ever answer it.
      const user = $('talkback-user').value.trim();
      if (!user) {
        notify(t('home.talkback.user_needed'), true);
        $('talkback-user').focus();
        return;
      }
      const r = await send($('talkback-call'), '/api/talkback/start', { json: { target_user: user }, done: false });
      if (r.failed || !r.body.wcid) return;
      wcid = r.body.wcid;
      say('home.talkback.ringing');
      $('talkback-call').hidden = true;
      $('talkback-end').hidden = false;
      timer = setInterval(async () => {
        const s = await api('/api/talkback/status?wcid=' + encodeURIComponent(wcid));
        const now = s.ok && s.body.state;
        if (now === 'answered') say('home.talkback.answered');
        if (now === 'ended' || now === 'unknown') {
          say('home.talkback.ended');
          finish();
        }
      }, 1500);
    });
    $('talkback-end').addEventListener('click', async () => {
      if (!wcid) return;
      await send($('talkback-end'), '/api/talkback/stop', { json: { wcid }, done: false });
      say('home.talkback.ended');
      finish();
    });
  }

  function camera() {
    const card = $('qa-camera');
    const select = $('camera-select');
    const view = $('camera-view');
    const host = card.dataset.go2rtc || '';
    let cameras = [];
    let snapshotUrl = '';
    const chosen = () => cameras.find((c) => c.id === select.value);
    const clear = () => {
      if (snapshotUrl) URL.revokeObjectURL(snapshotUrl);
      snapshotUrl = '';
      view.textContent = '';
    };
    const snapshot = async () => {
      const c = chosen();
      if (!c) return;
      const r = await fetch('/api/cameras/' + encodeURIComponent(c.id) + '/snapshot', { credentials: 'same-origin' });
      clear();
      if (!r.ok) return view.append(el('p', { class: 'error', i18n: 'home.camera.no_picture' }));
      snapshotUrl = URL.createObjectURL(await r.blob());
      view.append(el('img', { src: snapshotUrl, alt: t('home.camera.picture_of').replace('{name}', c.name || '') }));
    };
    // The live picture comes from the console's stream relay; a page on HTTPS cannot show it.
    const live = () => {
      const c = chosen();
      if (!c || !c.go2rtc_stream) return;
      clear();
      view.append(el('img', {
        src: 'http://' + host + ':1984/api/stream.mjpeg?src=' + encodeURIComponent(c.go2rtc_stream),
        alt: t('home.camera.live_of').replace('{name}', c.name || ''),
      }));
    };
    $('camera-live').hidden = !host || location.protocol !== 'http:';
    $('camera-snapshot').addEventListener('click', () => window.QIV.lock($('camera-snapshot'), snapshot));
    $('camera-live').addEventListener('click', live);
    select.addEventListener('change', () => { clear(); snapshot(); });
    panel(card, async () => {
      const r = await api('/api/cameras');
      cameras = (r.ok && r.body.cameras) || [];
      select.textContent = '';
      for (const c of cameras) select.append(el('option', { value: c.id, text: c.name || c.ip || c.id }));
      select.hidden = !cameras.length;
      card.querySelector('label[for=camera-select]').hidden = !cameras.length;
      $('camera-none').hidden = cameras.length > 0;
      $('camera-snapshot').hidden = !cameras.length;
      if (!cameras.length) $('camera-live').hidden = true;
      return r;
    });
  }

  function door() {
    const card = $('qa-door');
    const select = $('door-select');
    panel(card, async () => {
      const r = await api('/api/fanvil/devices');
      const doors = (r.ok && r.body.devices) || [];
      select.textContent = '';
      for (const d of doors) select.append(el('option', { value: d.id, text: d.name || d.ip || d.id }));
      // Without a door station there is nothing to open.
      for (const node of [select, card.querySelector('label[for=door-select]'), $('door-open')]) node.hidden = !doors.length;
      $('door-none').hidden = !r.ok || doors.length > 0;
      return r;
    });
    $('door-open').addEventListener('click', async () => {
      const r = await send($('door-open'), '/api/sip/door_unlock', {
        json: { id: select.value || undefined, door: 1 }, done: false, known: { fanvil_not_configured: 'home.door.none' },
      });
      if (!r.failed) notify(t('home.door.opened'));
    });
  }

  function display() {
    const range = $('display-brightness');
    const out = $('display-percent');
    const mayChange = allowed('card.settings.display');
    panel($('qa-display'), async () => {
      const r = await api('/api/display/brightness');
      if (r.ok && r.body.available) {
        range.value = r.body.percent;
        out.textContent = r.body.percent + '%';
      } else if (r.ok) {
        out.textContent = t('home.display.no_backlight');
      }
      range.disabled = !(r.ok && r.body.available && mayChange);
      return r;
    });
    range.addEventListener('input', () => { out.textContent = range.value + '%'; });
    range.addEventListener('change', async () => {
      const r = await api('/api/display/brightness', { json: { percent: Number(range.value), manual: true } });
      if (!r.ok || r.body.success === false) notify(errorText(r.body), true);
    });
    // Hiding the kiosk's window only makes sense on the console's own screen.
    if (context.is_localhost) {
      const b = $('display-minimize');
      b.hidden = false;
      b.addEventListener('click', async () => {
        const r = await send(b, '/minimize', { json: {}, done: false });
        if (!r.failed) notify(t(r.body.action === 'restored' ? 'home.display.restored' : 'home.display.minimized'));
      });
    }
  }

  ready.then(() => {
    pageTiles();
    weather();
    if (shown('qa-voice')) voice();
    if (shown('qa-talkback')) talkback();
    if (shown('qa-camera')) camera();
    if (shown('qa-door')) door();
    if (shown('qa-display')) display();
  });
})();
