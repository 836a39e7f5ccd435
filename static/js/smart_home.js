// The smart-home page: nine sections as tabs (the ones the user may not use are left out),
// relay boards live over the page's own broker connection, curtains, time rules, board names,
// thermostats and home modes; smart_home_edit.js adds the editors through window.SmartHome.
// Names and texts from devices go in as text.
(function () {
  'use strict';
  const { t, el, icon, isolate, api, send, notify, errorText, panel, form, allowed } = window.QIV;
  const $ = (id) => document.getElementById(id);

  const TABS = [
    ['groups', 'fa-object-group'], ['switches', 'fa-toggle-on'], ['curtains', 'fa-columns'],
    ['thermostats', 'fa-thermometer-half'], ['relays', 'fa-microchip'], ['sensors', 'fa-rss'],
    ['management', 'fa-home'], ['scenario', 'fa-clock-o'], ['logs', 'fa-list-alt'],
  ];
  const RELAY_OUT = /^\/QIV\/relay([^/]+)\/out\/string$/;
  const RULES = 'smartpanel/rouls';

  let broker = null;
  let names = {};
  const boards = new Map();   // serial -> {bits, count}
  let rules = null;           // the retained rules object as the broker holds it
  let curtains = [];

  // ---- Tabs ----
  const tabs = new Map();
  function select(name) {
    for (const [n, tab] of tabs) {
      const on = n === name;
      tab.button.setAttribute('aria-selected', String(on));
      tab.button.tabIndex = on ? 0 : -1;
      tab.card.hidden = !on;
    }
    const url = location.pathname + '?section=' + encodeURIComponent(name);
    if (location.pathname + location.search !== url) history.replaceState(null, '', url);
  }
  function buildTabs() {
    const nav = $('sh-tabs');
    for (const [name, ico] of TABS) {
      const card = document.querySelector('#sh-sections > [data-section="' + name + '"]');
      if (!card) continue;
      if (!allowed('card.smart_home.' + name)) {
        card.remove();
        continue;
      }
      card.hidden = true;
      card.setAttribute('role', 'tabpanel');
      card.id = card.id || 'sh-' + name + '-panel';
      const button = el('button', {
        type: 'button', class: 'tab', id: 'tab-' + name, role: 'tab', 'aria-controls': card.id,
        'aria-selected': 'false', tabIndex: -1, 'data-tab': name, onclick: () => select(name),
      }, icon(ico), el('span', { i18n: 'sh.tab.' + name }));
      card.setAttribute('aria-labelledby', button.id);
      nav.append(button);
      tabs.set(name, { button, card });
    }
    $('sh-none').hidden = tabs.size > 0;
    const asked = (new URLSearchParams(location.search).get('section') || '').trim().toLowerCase();
    const start = tabs.has(asked) ? asked : [...tabs.keys()][0];
    if (start) select(start);
  }

  // ---- The broker ----
  function setLink(state) {
    const line = $('sh-link');
    line.textContent = '';
    line.dataset.live = String(state === 'live');
    line.classList.toggle('ok', state === 'live');
    line.classList.toggle('error', state === 'refused');
    line.append(icon(state === 'live' ? 'fa-plug' : 'fa-chain-broken'),
      el('span', { i18n: state === 'live' ? 'sh.live' : state === 'refused' ? 'sh.no_broker' : 'sh.connecting' }));
    // Saves that only the broker carries are off, with the reason next to them.
    const off = state !== 'live';
    const note = $('sh-rule-off');
    if (note) {
      $('sh-rule-save').disabled = off;
      note.hidden = !off;
      note.textContent = off ? t('sh.no_broker') : '';
    }
    renderBoards();
    for (const f of hooks.link) f(state === 'live');
  }
  async function connect() {
    setLink('connecting');
    const r = await api('/api/smart_home/mqtt_config');
    const cfg = r.ok && r.body && r.body.mqtt_config;
    if (!window.MqttWs || !cfg) {
      setLink('refused');
      return;
    }
    let opened = false;
    window.MqttWs.open(cfg, { username: cfg.mqtt_username || '' }, {
      onConnect(client) {
        opened = true;
        broker = client;
        client.subscribe('/QIV/+/out/string');
        client.subscribe(RULES);
        for (const topic of hooks.topics) client.subscribe(topic);
        setLink('live');
      },
      onMessage,
      onClose() {
        broker = null;
        setLink('refused');
        // A broker that was there comes back: try again.
        if (opened) setTimeout(connect, 5000);
      },
    });
  }
  function onMessage(topic, text) {
    let m = RELAY_OUT.exec(topic);
    if (m && m[1].toLowerCase() !== 'group_key') {
      const [bits, , count] = text.split(':');
      const n = parseInt(count, 10);
      boards.set(m[1], { bits: bits || '', count: Number.isInteger(n) && n > 0 ? n : (bits || '').length });
      renderBoards();
      return;
    }
    if (topic === RULES) {
      try {
        const r = text.trim() ? JSON.parse(text) : {};
        rules = Array.isArray(r) ? { timeRules: r } : r && typeof r === 'object' ? r : {};
        if (Array.isArray(rules.rules) && !rules.timeRules) rules = Object.assign({}, rules, { timeRules: rules.rules });
      } catch (e) {
        rules = {};
      }
      renderRules();
      return;
    }
    for (const f of hooks.message) f(topic, text);
  }

  // ---- Switches ----
  function boardName(serial) {
    return names[serial] || serial;
  }
  function renderBoards() {
    const host = $('sh-boards');
    if (!host) return renderNames();
    host.textContent = '';
    $('sh-boards-empty').hidden = boards.size > 0;
    for (const serial of [...boards.keys()].sort()) {
      const b = boards.get(serial);
      const list = el('div', { class: 'sh-relays' });
      for (let i = 1; i <= b.count; i++) {
        const on = b.bits[i - 1] === '1';
        list.append(el('button', {
          type: 'button', class: 'sh-relay' + (on ? ' on' : ''), 'data-relay': String(i), 'data-state': on ? 'on' : 'off',
          'aria-pressed': String(on), disabled: !broker, onclick: () => switchRelay(serial, i, !on),
        }, icon(on ? 'fa-toggle-on' : 'fa-toggle-off'), el('span', {}, t('sh.relay') + ' ' + i)));
      }
      host.append(el('div', { class: 'sh-board', 'data-serial': serial },
        el('h3', {}, el('span', { class: 'name' }, boardName(serial)), ' ',
          el('span', { class: 'muted' }, isolate('#' + serial, 'ltr'))), list));
    }
    renderNames();
  }
  function switchRelay(serial, number, on) {
    if (!broker) {
      notify(t('sh.no_broker'), true);
      return;
    }
    const count = Math.max((boards.get(serial) || {}).count || 0, number);
    const command = 'X'.repeat(number - 1) + (on ? '1' : '0') + 'X'.repeat(count - number);
    broker.publish('/QIV/relay' + serial + '/in/string', command);
  }

  // ---- Relay board names ----
  let namesForm = null;
  function renderNames() {
    const host = $('sh-names');
    if (!host || host.closest('[data-state=unavailable]')) return;
    const serials = [...new Set(Object.keys(names).concat([...boards.keys()]))].sort();
    const kept = namesForm ? namesForm.get() : {};
    namesForm = form(serials.map((s) => ({ name: s, label: '', type: 'text' })));
    namesForm.el.querySelectorAll('label').forEach((l) => {
      l.removeAttribute('data-i18n');
      l.textContent = '';
      l.append(t('sh.board') + ' ', isolate(l.htmlFor.replace(/^f\d+-/, ''), 'ltr'));
    });
    namesForm.set(Object.assign({}, names, kept));
    host.textContent = '';
    host.append(namesForm.el);
  }

  // ---- Curtains ----
  const curtainForm = form([
    { name: 'name', label: 'sh.curtain_name', type: 'text' },
    { name: 'open_relay_serial', label: 'sh.open_serial', type: 'text', dir: 'ltr' },
    { name: 'open_relay_number', label: 'sh.open_number', type: 'number', dir: 'ltr', min: 1 },
    { name: 'close_relay_serial', label: 'sh.close_serial', type: 'text', dir: 'ltr' },
    { name: 'close_relay_number', label: 'sh.close_number', type: 'number', dir: 'ltr', min: 1 },
    { name: 'open_duration_sec', label: 'sh.open_seconds', type: 'number', dir: 'ltr', min: 0, step: 'any' },
    { name: 'close_duration_sec', label: 'sh.close_seconds', type: 'number', dir: 'ltr', min: 0, step: 'any' },
  ]);
  $('sh-curtain-form').append(curtainForm.el);
  function renderCurtains() {
    const list = $('sh-curtains');
    list.textContent = '';
    $('sh-curtains-empty').hidden = curtains.length > 0;
    for (const f of hooks.curtains) f(curtains);
    curtains.forEach((c, i) => {
      const name = c && (c.name || c.title) ? String(c.name || c.title) : String(i + 1);
      list.append(el('li', { 'data-curtain': String(i) }, icon('fa-columns'), el('span', { class: 'name' }, name),
        el('button', { type: 'button', class: 'button small danger', onclick: (ev) => saveCurtains(ev.currentTarget,
          curtains.filter((_, j) => j !== i)) }, icon('fa-trash'), el('span', { i18n: 'frame.remove' }))));
    });
  }
  async function saveCurtains(button, next) {
    const r = await send(button, '/api/smart_home/curtains', { json: { curtains: next } });
    if (r && !r.failed) {
      curtains = next;
      renderCurtains();
    }
    return r;
  }
  $('sh-curtain-save').addEventListener('click', async (ev) => {
    const v = curtainForm.get();
    if (!v.name.trim() || !v.open_relay_serial.trim() || !v.open_relay_number) {
      notify(t('sh.curtain_incomplete'), true);
      return;
    }
    const entry = { id: 'curtain_' + Date.now().toString(36), name: v.name.trim() };
    for (const k of ['open_relay_serial', 'close_relay_serial']) entry[k] = v[k].trim();
    for (const k of ['open_relay_number', 'close_relay_number', 'open_duration_sec', 'close_duration_sec']) entry[k] = v[k] || 0;
    const r = await saveCurtains(ev.currentTarget, curtains.concat([entry]));
    if (r && !r.failed) curtainForm.set({ name: '', open_relay_serial: '', open_relay_number: '', close_relay_serial: '',
      close_relay_number: '', open_duration_sec: '', close_duration_sec: '' });
  });

  // ---- Time rules (published retained for the backend's engine) ----
  const ruleForm = form([
    { name: 'relay_serial', label: 'sh.serial', type: 'text', dir: 'ltr' },
    { name: 'relay_number', label: 'sh.relay_number', type: 'number', dir: 'ltr', min: 1 },
    { name: 'on', label: 'sh.on_time', type: 'time', dir: 'ltr' },
    { name: 'off', label: 'sh.off_time', type: 'time', dir: 'ltr' },
  ]);
  $('sh-rule-form').append(ruleForm.el);
  const dayBoxes = [];
  for (let d = 0; d < 7; d++) {
    const box = el('input', { type: 'checkbox', id: 'sh-day-' + d, checked: true, 'data-day': String(d) });
    dayBoxes.push(box);
    $('sh-rule-days').append(el('span', { class: 'check' }, box, el('label', { for: box.id, i18n: 'sh.day.' + d })));
  }
  function timeRules() {
    return rules && Array.isArray(rules.timeRules) ? rules.timeRules : [];
  }
  // The whole rules object goes back with one list replaced, so the engine keeps the others.
  function publishRules(next, key) {
    const all = Object.assign({}, rules || {}, { [key || 'timeRules']: next });
    delete all.rules;
    if (!publish(RULES, all)) return false;
    rules = all;
    renderRules();
    return true;
  }
  // A retained configuration for the panels and the engine, over the page's own connection.
  function publish(topic, value) {
    if (!broker) {
      notify(t('sh.no_broker'), true);
      return false;
    }
    broker.publish(topic, JSON.stringify(value), true);
    notify(t('frame.saved'));
    return true;
  }
  function renderRules() {
    for (const f of hooks.rules) f(rules || {});
    const list = $('sh-rules');
    if (!list) return;  // the scenario section is not this user's
    list.textContent = '';
    const all = timeRules();
    $('sh-rules-empty').hidden = all.length > 0;
    all.forEach((r, i) => {
      if (!r || typeof r !== 'object') return;
      const what = boardName(String(r.relay_serial || '')) + ' · ' + t('sh.relay') + ' ' + (r.relay_number || '');
      list.append(el('li', { 'data-rule': String(i) }, icon('fa-clock-o'), el('span', { class: 'name' }, what),
        isolate((r.on || '--:--') + ' – ' + (r.off || '--:--'), 'ltr'),
        el('button', { type: 'button', class: 'button small danger', disabled: !broker,
          onclick: () => publishRules(all.filter((_, j) => j !== i)) }, icon('fa-trash'), el('span', { i18n: 'frame.remove' }))));
    });
  }
  $('sh-rule-save').addEventListener('click', () => {
    const v = ruleForm.get();
    if (!v.relay_serial.trim() || !v.relay_number || (!v.on && !v.off)) {
      notify(t('sh.rule_incomplete'), true);
      return;
    }
    const rule = { relay_serial: v.relay_serial.trim(), relay_number: v.relay_number,
      days: dayBoxes.filter((b) => b.checked).map((b) => Number(b.dataset.day)), enabled: true };
    if (v.on) rule.on = v.on;
    if (v.off) rule.off = v.off;
    if (publishRules(timeRules().concat([rule]))) ruleForm.set({ relay_serial: '', relay_number: '', on: '', off: '' });
  });

  // ---- Sections that read a console route ----
  function loaded(card, path, show) {
    return panel(card, async () => {
      const r = await api(path);
      if (r.ok && r.body && r.body.success !== false) show(r.body);
      return r;
    });
  }
  function fillList(listId, emptyId, items) {
    const list = $(listId);
    list.textContent = '';
    $(emptyId).hidden = items.length > 0;
    for (const [key, text] of items) list.append(el('li', { 'data-id': key }, el('span', { class: 'name' }, text)));
  }

  async function start() {
    await window.QIV.ready;
    await window.QIV.me();
    buildTabs();
    built();
    setLink('connecting');
    renderRules();
    const present = (id) => !!$(id) && document.body.contains($(id));
    if (present('sh-relays-card')) {
      const p = loaded($('sh-relays-card'), '/api/smart_home/relay_serial_names', (b) => {
        names = b.names && typeof b.names === 'object' ? b.names : {};
        renderBoards();
      });
      $('sh-names-save').addEventListener('click', async (ev) => {
        if (!namesForm) return;
        const r = await send(ev.currentTarget, '/api/smart_home/relay_serial_names', { json: { names: namesForm.get() } });
        if (r && !r.failed) p.reload();
      });
    } else {
      api('/api/smart_home/relay_serial_names').then((r) => {
        if (r.ok && r.body.names && typeof r.body.names === 'object') names = r.body.names;
        renderBoards();
      });
    }
    if (present('sh-curtains-card')) {
      loaded($('sh-curtains-card'), '/api/smart_home/curtains', (b) => {
        curtains = Array.isArray(b.curtains) ? b.curtains : [];
        renderCurtains();
      });
    }
    if (present('sh-logs-card')) {
      loaded($('sh-logs-card'), '/api/logs?type=relay', (b) => {
        const relays = b.logs && Array.isArray(b.logs.relays) ? b.logs.relays : [];
        fillList('sh-logs', 'sh-logs-empty', relays.slice(-50).reverse().map((e, i) =>
          [String(i), typeof e === 'string' ? e : JSON.stringify(e)]));
      });
    }
    connect();
  }

  // What the editors of smart_home_edit.js share with this page.
  const hooks = { link: [], message: [], rules: [], topics: [], curtains: [] };
  let built;
  window.SmartHome = {
    built: new Promise((resolve) => { built = resolve; }),
    live: () => !!broker,
    publish,
    publishRules,
    boardName,
    curtains: () => curtains,
    onCurtains: (f) => hooks.curtains.push(f),
    listen(topic, onMessage) { hooks.topics.push(topic); hooks.message.push(onMessage); },
    onLink: (f) => hooks.link.push(f),
    onRules: (f) => hooks.rules.push(f),
  };

  start().catch((e) => notify(errorText({ error: String(e) }), true));
})();
