// The air-quality monitor: the chosen sensor's latest reading, each value against its limits,
// a chart of what this page has seen, the alarm's arming and the limits themselves. Readings
// come from the console every few seconds; with an outside broker reached over WebSocket the
// page also listens to it. Serials and sensor texts go in as text.
(function () {
  'use strict';
  const { t, el, icon, isolate, api, send, notify, errorText } = window.QIV;
  const $ = (id) => document.getElementById(id);

  const KEYS = ['temperature', 'humidity', 'pm25', 'pm10', 'pm1', 'co2', 'tvoc', 'hcho', 'noise', 'hv', 'smoke'];
  const UNITS = {
    temperature: '°C', humidity: '%', pm25: 'µg/m³', pm10: 'µg/m³', pm1: 'µg/m³', co2: 'ppm',
    tvoc: 'ppb', hcho: 'mg/m³', noise: 'dB', hv: 'lx', smoke: '',
  };
  // Source names in a sensor's own message, first that holds a number wins.
  const SOURCES = {
    temperature: ['temperature', 'temp'], humidity: ['humidity', 'hum'], pm25: ['pm25'], pm10: ['pm10'],
    pm1: ['pm1.0', 'pm1'], co2: ['co2'], tvoc: ['tvoc'], hcho: ['hcho'], noise: ['noise'], hv: ['hv', 'light'],
    smoke: ['smoke'],
  };
  const LIMITS = ['warn_min', 'warn_max', 'crit_min', 'crit_max'];
  const EXTERNAL = 'EXTERNAL';
  const DEFAULT_NAME = 'Air Quality Monitor';
  const HISTORY = 120;
  const POLL_MS = 3000;

  let config = {};
  let presets = {};
  let serials = [];       // what the picker offers
  let rotation = [];      // the saved view the page turns through
  let rotationSec = 15;
  let current = '';
  let chartKey = '';
  let externalReading = null;
  const history = {};     // serial -> key -> [{t, v}]

  function number(v) {
    if (typeof v === 'number') return Number.isFinite(v) ? v : null;
    if (typeof v === 'string' && v.trim() !== '' && v.trim() !== '#') {
      const n = Number(v);
      return Number.isFinite(n) ? n : null;
    }
    return null;
  }
  function label(key) {
    return t('aq.param.' + key) || key;
  }
  function fmt(v) {
    return String(Math.round(v * 10) / 10);
  }

  // ok, warn or crit for a value against its limits.
  function level(key, v) {
    const th = (config.thresholds || {})[key];
    if (!th || typeof th !== 'object') return 'none';
    const below = (k) => number(th[k]) !== null && v < number(th[k]);
    const above = (k) => number(th[k]) !== null && v > number(th[k]);
    if (below('crit_min') || above('crit_max')) return 'crit';
    if (below('warn_min') || above('warn_max')) return 'warn';
    return 'ok';
  }
  const RANK = { none: 0, ok: 1, warn: 2, crit: 3 };

  function remember(serial, data) {
    const now = Date.now();
    const bySerial = history[serial] || (history[serial] = {});
    for (const key of KEYS) {
      const v = number(data[key]);
      if (v === null) continue;
      const list = bySerial[key] || (bySerial[key] = []);
      list.push({ t: now, v });
      if (list.length > HISTORY) list.splice(0, list.length - HISTORY);
    }
  }

  function showReading(serial, data, keys, updatedAt) {
    const list = $('aq-readings');
    list.textContent = '';
    const shown = (keys && keys.length ? keys : KEYS).filter((k) => KEYS.includes(k) && number(data[k]) !== null);
    $('aq-empty').hidden = shown.length > 0;
    let worst = 'none';
    const aqi = Array.isArray(config.aqi_params) ? config.aqi_params : ['pm25', 'co2'];
    for (const key of shown) {
      const v = number(data[key]);
      const lv = level(key, v);
      if (aqi.includes(key) && RANK[lv] > RANK[worst]) worst = lv;
      const item = el('li', { class: 'aq-value', 'data-key': key, 'data-level': lv },
        el('button', { type: 'button', class: 'aq-pick-chart', 'aria-pressed': String(key === chartKey),
          onclick: () => { chartKey = key; render(); } },
          el('span', { class: 'aq-label' }, label(key)),
          el('span', { class: 'aq-number' }, isolate(fmt(v) + (UNITS[key] ? ' ' + UNITS[key] : ''), 'ltr')),
          el('span', { class: 'aq-level', i18n: lv === 'none' ? 'aq.level.none' : 'aq.level.' + lv })));
      list.append(item);
    }
    const index = $('aq-index');
    index.dataset.level = worst;
    index.textContent = '';
    if (shown.length) index.append(el('span', { i18n: 'aq.index' }), ': ', el('span', { i18n: 'aq.level.' + worst }));
    const updated = $('aq-updated');
    updated.textContent = '';
    if (updatedAt) {
      updated.append(el('span', { i18n: 'aq.updated' }), ' ',
        isolate(new Date(updatedAt * 1000).toLocaleTimeString(document.documentElement.lang), 'auto'));
    }
    if (!chartKey || !shown.includes(chartKey)) chartKey = shown.find((k) => aqi.includes(k)) || shown[0] || '';
  }

  // A line of this page's readings of one value, with its limits as bands.
  function drawChart() {
    const svg = $('aq-chart');
    const ns = 'http://www.w3.org/2000/svg';
    svg.textContent = '';
    const name = $('aq-chart-param');
    name.textContent = chartKey ? label(chartKey) : '';
    const points = ((history[current] || {})[chartKey]) || [];
    svg.dataset.points = String(points.length);
    if (!points.length) return;
    const th = (config.thresholds || {})[chartKey] || {};
    const values = points.map((p) => p.v).concat(LIMITS.map((k) => number(th[k])).filter((v) => v !== null));
    let lo = Math.min(...values);
    let hi = Math.max(...values);
    if (hi - lo < 1e-9) { lo -= 1; hi += 1; }
    const pad = (hi - lo) * 0.08;
    lo -= pad; hi += pad;
    const y = (v) => 200 - ((v - lo) / (hi - lo)) * 200;
    const x = (i) => (points.length === 1 ? 300 : (i / (points.length - 1)) * 600);
    const line = (v, cls) => {
      const l = document.createElementNS(ns, 'line');
      l.setAttribute('x1', '0'); l.setAttribute('x2', '600');
      l.setAttribute('y1', String(y(v))); l.setAttribute('y2', String(y(v)));
      l.setAttribute('class', cls);
      svg.append(l);
    };
    for (const k of LIMITS) {
      const v = number(th[k]);
      if (v !== null) line(v, k.startsWith('crit') ? 'aq-crit-line' : 'aq-warn-line');
    }
    const path = document.createElementNS(ns, 'polyline');
    path.setAttribute('points', points.map((p, i) => x(i).toFixed(1) + ',' + y(p.v).toFixed(1)).join(' '));
    path.setAttribute('class', 'aq-line');
    svg.append(path);
    const last = points[points.length - 1];
    const dot = document.createElementNS(ns, 'circle');
    dot.setAttribute('cx', String(x(points.length - 1)));
    dot.setAttribute('cy', String(y(last.v)));
    dot.setAttribute('r', '4');
    dot.setAttribute('class', 'aq-dot');
    svg.append(dot);
  }

  function showAlarm(state) {
    const armed = !state || state.armed !== false;
    const line = $('aq-armed');
    line.dataset.armed = String(armed);
    line.textContent = '';
    line.append(icon(armed ? 'fa-bell' : 'fa-bell-slash'), el('span', { i18n: armed ? 'aq.armed' : 'aq.disarmed' }));
    if (state && state.active) line.append(' · ', el('span', { class: 'error', i18n: 'aq.level.' + (state.level === 'critical' ? 'crit' : 'warn') }));
    const button = $('aq-arm');
    button.textContent = '';
    button.dataset.armed = String(armed);
    button.append(icon(armed ? 'fa-bell-slash' : 'fa-bell'), el('span', { i18n: armed ? 'aq.disarm' : 'aq.arm' }));
    const rows = $('aq-breaches');
    rows.textContent = '';
    for (const b of (state && Array.isArray(state.breaches) ? state.breaches : [])) {
      if (!b || typeof b !== 'object') continue;
      const key = String(b.param || '');
      const v = number(b.value);
      rows.append(el('li', { class: 'row' }, KEYS.includes(key) ? label(key) : isolate(key, 'auto'), ' ',
        isolate((v === null ? '' : fmt(v)) + (b.unit ? ' ' + String(b.unit) : ''), 'ltr')));
    }
  }

  let lastLive = null;
  const seen = {};
  function render() {
    if (current === EXTERNAL && externalReading) {
      showReading(EXTERNAL, externalReading.data, externalReading.keys, externalReading.at);
    } else if (lastLive && lastLive.serial === current) {
      showReading(current, lastLive.data || {}, lastLive.active_keys, lastLive.updated_at);
    } else {
      showReading(current, {}, [], null);
    }
    drawChart();
  }

  function setLink(ok) {
    const line = $('aq-link');
    line.textContent = '';
    line.className = 'link-state ' + (ok ? 'ok' : 'off');
    line.dataset.live = String(ok);
    line.append(icon(ok ? 'fa-plug' : 'fa-chain-broken'), el('span', { i18n: ok ? 'aq.live' : 'aq.no_link' }));
  }

  async function poll() {
    if (current !== EXTERNAL || !externalReading) {
      const r = await api('/api/air_quality/live?serial=' + encodeURIComponent(current));
      setLink(r.ok && r.body.success === true);
      if (r.ok && r.body.success) {
        lastLive = r.body;
        if (r.body.config && typeof r.body.config === 'object') config = r.body.config;
        if (!current && r.body.serial) { current = r.body.serial; fillPicker(); }
        // A reading the page has not seen yet goes into the chart.
        const mark = JSON.stringify([r.body.updated_at, r.body.data]);
        if (r.body.serial === current && mark !== seen[current]) {
          seen[current] = mark;
          if (r.body.updated_at !== null && r.body.updated_at !== undefined) remember(current, r.body.data || {});
        }
        showAlarm(r.body.alarm_state);
        render();
      }
    }
    setTimeout(poll, POLL_MS);
  }

  function fillPicker() {
    const pick = $('aq-serial');
    const all = serials.slice();
    if (current && !all.includes(current)) all.unshift(current);
    pick.textContent = '';
    for (const s of all) pick.append(el('option', { value: s }, s));
    pick.value = current;
    pick.disabled = all.length === 0;
  }

  // The saved view turns to its next sensor every rotation_sec while more than one is saved.
  function rotate() {
    if (rotation.length > 1) {
      const i = rotation.indexOf(current);
      current = rotation[(i + 1) % rotation.length];
      fillPicker();
      render();
    }
    setTimeout(rotate, Math.max(5, rotationSec) * 1000);
  }

  // With an outside broker reached over WebSocket the page listens to it itself.
  function listenOutside() {
    const ext = config.external_source || {};
    if (!ext.enabled || ext.mode !== 'websocket' || !ext.host || !ext.topic || !window.MqttWs) return;
    if (!serials.includes(EXTERNAL)) { serials.push(EXTERNAL); fillPicker(); }
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    const host = String(ext.host).includes(':') && !String(ext.host).startsWith('[') ? '[' + ext.host + ']' : ext.host;
    const connect = () => {
      const client = new window.MqttWs(scheme + host + ':' + (Number(ext.port) || 9001), {
        username: ext.username || '', password: ext.password || '',
      }, {
        onConnect() { client.subscribe(ext.topic); },
        onMessage(topic, text) {
          let msg;
          try { msg = JSON.parse(text); } catch (e) { return; }
          if (!msg || typeof msg !== 'object') return;
          const data = {};
          const keys = [];
          for (const key of KEYS) {
            for (const src of SOURCES[key]) {
              const v = number(msg[src]);
              if (v !== null) { data[key] = v; keys.push(key); break; }
            }
          }
          if (!keys.length) return;
          externalReading = { data, keys, at: Date.now() / 1000 };
          remember(EXTERNAL, data);
          if (current === EXTERNAL) render();
        },
        onClose() { setTimeout(connect, 5000); },
      });
    };
    connect();
  }

  function thresholdTable() {
    const table = $('aq-thresholds');
    table.textContent = '';
    const head = el('tr', {}, el('th', { scope: 'col' }));
    for (const k of LIMITS) head.append(el('th', { scope: 'col', i18n: 'aq.' + k }));
    table.append(el('thead', {}, head));
    const body = el('tbody');
    const keys = Array.isArray(config.alarm_params) && config.alarm_params.length ? config.alarm_params
      : Object.keys(config.thresholds || {});
    for (const key of keys.filter((k) => KEYS.includes(k))) {
      const th = (config.thresholds || {})[key] || {};
      const row = el('tr', { 'data-key': key }, el('th', { scope: 'row' }, label(key)));
      for (const k of LIMITS) {
        const input = el('input', { type: 'number', step: 'any', 'data-limit': k, 'aria-label': label(key) + ' ' + t('aq.' + k) });
        input.value = number(th[k]) === null ? '' : String(number(th[k]));
        input.addEventListener('input', () => { $('aq-preset').value = 'custom'; });
        row.append(el('td', {}, input));
      }
      body.append(row);
    }
    table.append(body);
    $('aq-preset').value = ['who_indoor', 'office_comfort'].includes(config.preset) ? config.preset : 'custom';
    $('aq-alarm-on').checked = !config.alarm || config.alarm.enabled !== false;
  }

  function limitsFromTable() {
    const thresholds = Object.assign({}, config.thresholds || {});
    document.querySelectorAll('#aq-thresholds tbody tr').forEach((row) => {
      const entry = {};
      row.querySelectorAll('input[data-limit]').forEach((input) => {
        const v = number(input.value);
        if (v !== null) entry[input.dataset.limit] = v;
      });
      thresholds[row.dataset.key] = entry;
    });
    return thresholds;
  }

  async function start() {
    await window.QIV.ready;
    setLink(false);
    const [cfg, view] = await Promise.all([api('/api/air_quality/config'), api('/api/air_quality/view_serial')]);
    if (cfg.ok && cfg.body.success) {
      config = cfg.body.config || {};
      presets = cfg.body.presets || {};
      // The console's default name is English: the page's own title says it in the page's language.
      if (config.display_name && config.display_name !== DEFAULT_NAME) {
        const name = $('aq-name');
        name.removeAttribute('data-i18n');
        name.textContent = String(config.display_name);
      }
    }
    if (view.ok && view.body.success) {
      rotation = Array.isArray(view.body.view_serials) ? view.body.view_serials.map(String) : [];
      rotationSec = Number(view.body.rotation_sec) || 15;
      serials = Array.isArray(view.body.discovered) ? view.body.discovered.map(String) : [];
      current = String(view.body.active_serial || rotation[0] || '');
    }
    fillPicker();
    thresholdTable();

    $('aq-serial').addEventListener('change', async (e) => {
      current = e.target.value;
      render();
      if (current === EXTERNAL) return;
      // The chosen sensor becomes the saved view (one sensor, no rotation).
      const r = await api('/api/air_quality/view_serial', { json: { serials: [current] } });
      if (r.ok && r.body.success) rotation = r.body.view_serials || [current];
      else notify(errorText(r.body), true);
    });
    $('aq-arm').addEventListener('click', async (e) => {
      const armed = e.currentTarget.dataset.armed !== 'true';
      const r = await send(e.currentTarget, '/api/air_quality/alarm_armed', { json: { armed } });
      if (r && r.ok && r.body.success) showAlarm(Object.assign({}, (lastLive || {}).alarm_state, { armed: r.body.armed }));
    });
    $('aq-preset').addEventListener('change', (e) => {
      const p = presets[e.target.value];
      if (p) { config.thresholds = Object.assign({}, config.thresholds || {}, p); }
      const keep = e.target.value;
      thresholdTable();
      $('aq-preset').value = keep;
    });
    $('aq-save').addEventListener('click', async (e) => {
      const preset = $('aq-preset').value;
      const next = Object.assign({}, config, {
        preset,
        thresholds: limitsFromTable(),
        alarm: Object.assign({}, config.alarm || {}, { enabled: $('aq-alarm-on').checked }),
      });
      const r = await send(e.currentTarget, '/api/air_quality/config', { json: { config: next } });
      if (r && r.ok && r.body.success) {
        config = r.body.config || next;
        thresholdTable();
        render();
      }
    });
    listenOutside();
    poll();
    setTimeout(rotate, Math.max(5, rotationSec) * 1000);
  }

  start();
})();
