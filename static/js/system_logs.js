// The system-logs page: the version, the hardware's readings, the cloud link, the devices' day
// logs with their statistics as small charts, and for the administrator the console's own log.
(function () {
  'use strict';
  const Q = window.QIV;
  const { t, el, api, panel, notify, errorText, confirm } = Q;
  const $ = (id) => document.getElementById(id);
  const SVG = 'http://www.w3.org/2000/svg';

  function svg(tag, attrs) {
    const node = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
    return node;
  }

  // Clears a chart but its title.
  function clear(chart) {
    [...chart.childNodes].forEach((n) => { if (n.nodeName !== 'title') n.remove(); });
  }

  // Bars of `values` over the chart's width, with a label under every `labelEvery`-th one. The
  // drawing runs left to right in every language: time reads that way on a chart.
  function bars(chart, values, labelEvery) {
    clear(chart);
    chart.setAttribute('direction', 'ltr');
    const w = 300, h = 100, base = 86, max = Math.max(1, ...values);
    const step = w / Math.max(1, values.length);
    values.forEach((v, i) => {
      const height = (v / max) * (base - 6);
      chart.append(svg('rect', { x: (i * step + 1).toFixed(1), y: (base - height).toFixed(1),
        width: Math.max(1, step - 2).toFixed(1), height: height.toFixed(1), class: 'bar' }));
      if (labelEvery && i % labelEvery === 0) {
        const label = svg('text', { x: (i * step + step / 2).toFixed(1), y: 98, 'text-anchor': 'middle', class: 'axis' });
        label.textContent = String(i);
        chart.append(label);
      }
    });
    chart.append(svg('line', { x1: 0, y1: base, x2: w, y2: base, class: 'base' }));
  }

  // Lines of points {x: 0..1, y} per series, scaled together.
  function lines(chart, series) {
    clear(chart);
    const all = series.flatMap((s) => s.points.map((p) => p.y));
    if (!all.length) return;
    const lo = Math.min(...all), hi = Math.max(...all), span = hi - lo || 1;
    series.forEach((s, i) => {
      const d = s.points.map((p, j) => (j ? 'L' : 'M') + (p.x * 296 + 2).toFixed(1) + ' ' +
        (90 - ((p.y - lo) / span) * 80).toFixed(1)).join(' ');
      chart.append(svg('path', { d, class: 'line line-' + (i % 4) }));
    });
    for (const [value, y] of [[hi, 12], [lo, 98]]) {
      const label = svg('text', { x: 2, y, class: 'axis' });
      label.textContent = String(Math.round(value * 10) / 10);
      chart.append(label);
    }
  }

  function kv(key, value) {
    return el('div', { class: 'kv' }, el('span', { class: 'muted', i18n: key }),
      Q.isolate(value === null || value === undefined || value === '' ? '—' : value, 'ltr'));
  }

  function buildInfo() {
    const list = $('build-list');
    const info = Q.context.build_info || {};
    for (const [key, value] of Object.entries(info)) {
      list.append(el('dt', {}, Q.isolate(key, 'ltr')), el('dd', {}, Q.isolate(typeof value === 'object' ? JSON.stringify(value) : value, 'ltr')));
    }
    if (!list.children.length) $('build-info').hidden = true;
  }

  const cpu = [];
  let hw;
  async function hardware() {
    const r = await api('/api/system/hardware');
    if (r.ok && r.body.success !== false) {
      const b = r.body;
      const box = $('hardware');
      box.textContent = '';
      box.append(kv('logs.cpu', b.cpu + '%'), kv('logs.memory', b.memory + '%'), kv('logs.disk', b.disk + '%'),
        kv('logs.free', (b.root_free_mb === undefined ? '' : b.root_free_mb + ' / ' + b.root_total_mb + ' MB')),
        kv('logs.temperature', b.temperature === null || b.temperature === undefined ? '' : b.temperature + ' °C'),
        kv('logs.ip', b.ip), kv('logs.uptime', b.uptime));
      cpu.push(Number(b.cpu) || 0);
      if (cpu.length > 30) cpu.shift();
      lines($('cpu-chart'), [{ points: cpu.map((y, i) => ({ x: cpu.length > 1 ? i / (cpu.length - 1) : 0, y })) }]);
      return r;
    }
    return r.ok ? Object.assign(r, { ok: false }) : r;
  }

  async function cloud() {
    const r = await api('/api/system/cloud_status');
    if (!r.ok) return;
    const p = $('cloud-state');
    p.textContent = '';
    p.append(Q.icon(r.body.connected ? 'fa-check-circle' : 'fa-times-circle'),
      el('span', { i18n: r.body.connected ? 'settings.cloud.connected' : 'settings.cloud.disconnected' }));
  }

  function today() {
    const d = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
  }

  async function deviceLogs() {
    const date = $('log-date').value || today();
    const type = $('log-type').value;
    const query = '?date=' + encodeURIComponent(date) + (type ? '&type=' + type : '');
    const [logs, stats] = await Promise.all([api('/api/logs' + query), api('/api/logs/stats?date=' + encodeURIComponent(date))]);
    if (!logs.ok) return logs;
    const relays = (logs.body.logs && logs.body.logs.relays) || [];
    const sensors = (logs.body.logs && logs.body.logs.sensors) || [];
    const box = $('log-stats');
    box.textContent = '';
    const s = (stats.ok && stats.body.stats) || {};
    box.append(kv('logs.relay_changes', s.relay_changes), kv('logs.sensor_readings', s.sensor_readings),
      kv('logs.unique_relays', s.unique_relays), kv('logs.unique_sensors', s.unique_sensors));
    // Relay changes per hour of the day.
    const perHour = new Array(24).fill(0);
    for (const e of relays) {
      const h = new Date(e.timestamp).getHours();
      if (h >= 0) perHour[h] += 1;
    }
    bars($('relay-chart'), perHour, 3);
    // The first reading of each sensor over the day.
    const bySerial = {};
    for (const e of sensors) {
      const name = Object.keys(e).find((k) => k !== 'timestamp' && k !== 'serial' && typeof e[k] === 'number');
      if (!name) continue;
      const when = new Date(e.timestamp);
      const x = (when.getHours() * 60 + when.getMinutes()) / 1440;
      (bySerial[e.serial + ' ' + name] = bySerial[e.serial + ' ' + name] || []).push({ x, y: e[name] });
    }
    lines($('sensor-chart'), Object.values(bySerial).slice(0, 4).map((points) => ({ points })));
    const body = document.querySelector('#relay-table tbody');
    body.textContent = '';
    for (const e of relays.slice(-200).reverse()) {
      body.append(el('tr', {}, el('td', {}, Q.isolate(String(e.timestamp || '').replace('T', ' ').slice(0, 19), 'ltr')),
        el('td', {}, Q.isolate(e.serial, 'ltr')), el('td', {}, Q.isolate(e.number, 'ltr')),
        el('td', { i18n: e.state === 'ON' ? 'frame.on' : 'frame.off' })));
    }
    return logs;
  }

  // The administrator reads the console's own log; a password for anyone else.
  async function terminal() {
    const who = await Q.me();
    const user = who && who.user;
    if (!user || !(user.is_admin || user.is_console)) return;
    const card = $('terminal-card');
    card.hidden = false;
    const pre = $('terminal-log');
    const show = (r, quiet) => {
      if (r.ok && r.body.success !== false) {
        pre.textContent = r.body.logs || '';
        pre.hidden = false;
        pre.scrollTop = pre.scrollHeight;
      } else if (quiet) {
        return r;
      } else if (r.unavailable) {
        notify(t('frame.unavailable'), true);
      } else {
        notify(errorText(r.body, { 'Invalid admin password': 'settings.admin.wrong_password' }), true);
      }
      return r;
    };
    $('terminal-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const password = $('terminal-password').value;
      Q.lock($('terminal-show'), async () => show(await (user.id === 'admin' && !password
        ? api('/api/system/terminal_logs') : api('/api/system/terminal_logs', { json: { password } }))));
    });
    $('terminal-clear').addEventListener('click', async () => {
      if (!await confirm(t('logs.clear_confirm'), { danger: true })) return;
      const r = await Q.send($('terminal-clear'), '/api/system/terminal_logs/clear', {
        json: { password: $('terminal-password').value } });
      if (!r.failed) pre.textContent = '';
    });
    if (user.id === 'admin') panel(card, async () => show(await api('/api/system/terminal_logs'), true));
  }

  Q.ready.then(() => {
    buildInfo();
    $('log-date').value = today();
    hw = panel($('hardware-card'), hardware);
    setInterval(() => { if (hw.state === 'ready') hardware(); }, 10000);
    cloud();
    setInterval(cloud, 15000);
    const logs = panel($('devices-card'), deviceLogs);
    $('log-date').addEventListener('change', () => logs.reload());
    $('log-type').addEventListener('change', () => logs.reload());
    terminal();
  });
})();
