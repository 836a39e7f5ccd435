// The smart-home page's editors: panel groups, curtain groups, software thermostats and their
// weekly schedules, sensor and relay-to-relay rules, home modes, key groups, voice key groups,
// the panels' background and the discovered serials. Saves that only the broker carries are off
// while the page has no broker. Names from devices and panels go in as text.
(function () {
  'use strict';
  const { t, el, icon, isolate, api, send, notify, panel, form } = window.QIV;

  // The text of `key` with its {name} places filled by numbers, each kept whole.
  function filled(key, values) {
    return t(key).split(/\{(\w+)\}/).map((part, i) => (i % 2 ? isolate(String(values[part]), 'ltr') : part));
  }

  const SH = window.SmartHome;
  const $ = (id) => document.getElementById(id);
  const present = (id) => !!$(id) && document.body.contains($(id));
  const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
  const list = (v) => (Array.isArray(v) ? v : []);
  const text = (v) => (v === undefined || v === null ? '' : String(v)).trim();
  const copy = (v) => JSON.parse(JSON.stringify(v));
  const options = (values, prefix) => values.map((v) => [v, prefix + v]);

  // Relay keys as lines "serial, number, name"; keys read back keep the fields the page does not
  // edit.
  function keysText(keys) {
    return list(keys).map((k) => [text(k.relay_serial || k.serial), text(k.relay_number || k.number), text(k.name)]
      .join(', ')).join('\n');
  }
  function keysFrom(value, old) {
    const out = [];
    for (const line of String(value || '').split('\n')) {
      const parts = line.split(',');
      const serial = text(parts[0]);
      const number = parseInt(text(parts[1]), 10);
      if (!serial || !(number >= 1)) continue;
      const name = text(parts.slice(2).join(','));
      const before = list(old).find((k) => text(k.relay_serial || k.serial) === serial &&
        Number(k.relay_number || k.number) === number);
      const key = Object.assign({}, before || {}, { relay_serial: serial, relay_number: number, name });
      delete key.serial;
      delete key.number;
      out.push(key);
    }
    return out;
  }
  // Relay references "serial_number", comma separated.
  const refsText = (refs) => list(refs).map(String).join(', ');
  const refsFrom = (value) => String(value || '').split(/[,\s]+/).map(text).filter((r) => /^.+_\d+$/.test(r));
  const relayText = (serial, number) => SH.boardName(text(serial)) + ' · ' + t('sh.relay') + ' ' + text(number);

  // A list of records with a form that adds one or edits the chosen one. `commit(next, button,
  // change)` stores the list: false when refused, true or the stored list when taken. With `mqtt`
  // the saves are off, with the reason beside them, while the page has no broker.
  function editor(host, spec) {
    let items = [];
    let editing = -1;
    const rows = el('ul', { class: 'rows' });
    const empty = el('p', { class: 'muted', i18n: spec.empty });
    const fields = form(spec.fields);
    const checks = (spec.checks || []).map((c) => ({ c, box: el('div', { class: 'she-checks' }) }));
    const note = el('p', { class: 'muted she-off', hidden: true });
    const save = el('button', { type: 'button', class: 'button primary', 'data-save': spec.name },
      icon('fa-save'), el('span', { i18n: spec.add }));
    const cancel = el('button', { type: 'button', class: 'button', hidden: true, onclick: () => reset() },
      el('span', { i18n: 'frame.cancel' }));
    host.dataset.editor = spec.name;
    host.append(rows, empty, el('h4', { class: 'she-form-title', i18n: spec.add }), fields.el,
      ...checks.map(({ c, box }) => el('fieldset', { class: 'sh-days' }, el('legend', { i18n: c.label }), box)),
      note, el('div', { class: 'actions' }, save, cancel));

    const off = () => !!spec.mqtt && !SH.live();
    // Selects whose choices come from elsewhere on the page; a stored value no longer among them
    // stays choosable, so opening and saving a record does not drop it.
    function fillChoices(values) {
      for (const f of spec.fields) {
        if (!f.choices) continue;
        const s = fields.input(f.name);
        const want = values && f.name in values ? text(values[f.name]) : s.value;
        const choices = f.choices();
        if (want && !choices.some(([v]) => String(v) === want)) choices.push([want, want]);
        s.textContent = '';
        for (const [value, label] of choices) s.append(el('option', { value: String(value) }, label));
        s.value = want;
      }
    }
    function fillChecks(values) {
      for (const { c, box } of checks) {
        const chosen = new Set(list(values && values[c.name]).map(String));
        box.textContent = '';
        c.options().forEach(([value, label], i) => {
          const id = host.id + '-' + c.name + '-' + i;
          box.append(el('span', { class: 'check' },
            el('input', { type: 'checkbox', id, value: String(value), checked: chosen.has(String(value)) }),
            el('label', { for: id }, label)));
        });
      }
    }
    function values() {
      const v = fields.get();
      for (const { c, box } of checks) {
        v[c.name] = [...box.querySelectorAll('input:checked')].map((i) => i.value);
      }
      return v;
    }
    function reset() {
      editing = -1;
      const blank = {};
      for (const f of spec.fields) blank[f.name] = f.type === 'checkbox' ? false : '';
      const start = Object.assign(blank, spec.defaults || {});
      fillChoices(start);
      fields.set(start);
      fillChecks(start);
      for (const f of spec.fields) if (f.fixed) fields.input(f.name).disabled = false;
      host.querySelector('.she-form-title').textContent = t(spec.add);
      save.querySelector('span').textContent = t(spec.add);
      cancel.hidden = true;
      render();
    }
    function edit(i) {
      editing = i;
      const v = spec.toForm(items[i]);
      fillChoices(v);
      fields.set(v);
      fillChecks(v);
      for (const f of spec.fields) if (f.fixed) fields.input(f.name).disabled = true;
      host.querySelector('.she-form-title').textContent = t('she.edit');
      save.querySelector('span').textContent = t('frame.save');
      cancel.hidden = false;
      fields.el.querySelector('input, select, textarea').focus();
    }
    async function commit(next, button, change) {
      if (off()) {
        notify(t('sh.no_broker'), true);
        return false;
      }
      const r = await spec.commit(next, button, change);
      if (!r) return false;
      items = Array.isArray(r) ? r : next;
      reset();
      return true;
    }
    function render() {
      rows.textContent = '';
      empty.hidden = items.length > 0;
      const locked = off();
      items.forEach((item, i) => {
        const fixed = spec.fixed && spec.fixed(item);
        rows.append(el('li', { 'data-item': String(i) },
          el('span', { class: 'what' }, el('span', { class: 'name' }, spec.title(item)),
            spec.detail ? el('span', { class: 'muted' }, spec.detail(item)) : null),
          el('span', { class: 'actions' },
            el('button', { type: 'button', class: 'button small', 'data-edit': '', onclick: () => edit(i) },
              icon('fa-pencil'), el('span', { i18n: 'she.edit' })),
            el('button', { type: 'button', class: 'button small danger', 'data-remove': '', disabled: locked || fixed,
              onclick: (ev) => commit(items.filter((_, j) => j !== i), ev.currentTarget, { removed: item }) },
            icon('fa-trash'), el('span', { i18n: 'frame.remove' })))));
      });
      save.disabled = locked;
      note.hidden = !locked;
      note.textContent = locked ? t('sh.no_broker') : '';
    }
    save.addEventListener('click', async () => {
      const old = editing >= 0 ? items[editing] : null;
      const item = spec.fromForm(values(), old);
      if (!item) {
        notify(t(spec.incomplete), true);
        return;
      }
      const next = items.slice();
      if (old) next[editing] = item;
      else next.push(item);
      await commit(next, save, { item, old });
    });
    if (spec.mqtt) SH.onLink(render);
    reset();
    return {
      set(next) {
        items = next;
        if (editing >= items.length) editing = -1;
        render();
      },
      refill() {
        fillChoices(null);
        if (editing < 0) fillChecks(values());
      },
    };
  }

  // A block that reads one console route: off with its reason when the route is absent.
  function loaded(block, path, show) {
    return panel(block, async () => {
      const r = await api(path);
      if (r.ok && r.body && r.body.success !== false) show(r.body);
      return r;
    });
  }
  const saved = (r) => !!r && !r.failed;

  // ---- Groups: each panel group's configuration, retained on its own topic ----
  function groups() {
    const known = new Map();
    const ed = editor($('she-groups'), {
      name: 'groups', add: 'she.group_add', empty: 'sh.groups_none', incomplete: 'she.name_needed', mqtt: true,
      fields: [
        { name: 'name', label: 'she.name', type: 'text' },
        { name: 'keys', label: 'she.keys', type: 'textarea', dir: 'ltr', hint: 'she.keys_hint' },
      ],
      title: (g) => text(g.name) || g.id,
      detail: (g) => isolate('#' + g.id + ' · ' + list(g.keys).length + ' ' + t('she.keys'), 'auto'),
      toForm: (g) => ({ name: text(g.name), keys: keysText(g.keys) }),
      fromForm(v, old) {
        if (!text(v.name)) return null;
        const id = old ? old.id : 'g' + Date.now().toString(36);
        return Object.assign({}, old || {}, { id, name: text(v.name), keys: keysFrom(v.keys, old && old.keys) });
      },
      commit(next, button, change) {
        // A removed group stays on its topic marked deleted, so panels drop it too.
        const g = change.removed ? Object.assign({}, change.removed, { deleted: true }) : change.item;
        return SH.publish('smartpanel/config/' + g.id, g);
      },
    });
    SH.listen('smartpanel/config/+', (topic, payload) => {
      const m = /^smartpanel\/config\/([^/]+)$/.exec(topic);
      if (!m) return;
      let g = null;
      try {
        g = payload.trim() ? JSON.parse(payload) : null;
      } catch (e) {
        g = null;
      }
      if (g && typeof g === 'object' && !Array.isArray(g) && g.deleted !== true) {
        known.set(m[1], Object.assign({}, g, { id: text(g.id) || m[1] }));
      } else {
        known.delete(m[1]);
      }
      ed.set([...known.values()]);
    });
  }

  // ---- Curtain groups ----
  function curtainGroups() {
    const ed = editor($('she-curtain-groups'), {
      name: 'curtain-groups', add: 'she.curtain_group_add', empty: 'she.curtain_groups_none', incomplete: 'she.name_needed',
      fields: [{ name: 'name', label: 'she.name', type: 'text' }],
      checks: [{ name: 'curtain_ids', label: 'sh.tab.curtains',
        options: () => SH.curtains().filter((c) => c && c.id).map((c) => [String(c.id), text(c.name || c.title) || String(c.id)]) }],
      title: (g) => text(g.name) || text(g.id),
      detail: (g) => list(g.curtain_ids).map((id) => {
        const c = SH.curtains().find((x) => x && String(x.id) === String(id));
        return c ? text(c.name || c.title) || String(id) : String(id);
      }).join('، '),
      toForm: (g) => ({ name: text(g.name), curtain_ids: list(g.curtain_ids) }),
      fromForm(v, old) {
        if (!text(v.name)) return null;
        return Object.assign({}, old || {}, { id: old && old.id ? old.id : 'cg_' + Date.now().toString(36),
          name: text(v.name), curtain_ids: v.curtain_ids });
      },
      async commit(next, button) {
        return saved(await send(button, '/api/smart_home/curtain_groups', { json: { curtain_groups: next } }));
      },
    });
    SH.onCurtains(() => ed.refill());
    loaded($('she-curtain-groups-block'), '/api/smart_home/curtain_groups', (b) => ed.set(list(b.curtain_groups)));
  }

  // ---- Software thermostats ----
  const ROLES = ['fan_low', 'fan_med', 'fan_high', 'compressor', 'pump', 'valve', 'aux_heat', 'reversing_valve', 'purge'];
  function thermostats() {
    const ed = editor($('she-thermostats'), {
      name: 'thermostats', add: 'she.thermostat_add', empty: 'sh.thermostats_none', incomplete: 'she.id_needed',
      fields: [
        { name: 'id', label: 'she.id', type: 'text', dir: 'ltr', fixed: true },
        { name: 'name', label: 'she.name', type: 'text' },
        { name: 'unit_type', label: 'she.unit_type', type: 'select', options: options(['fcu', 'ducted_split', 'evaporative'], 'she.unit.') },
        { name: 'authority', label: 'she.authority', type: 'select', options: options(['software', 'legacy_panel', 'manual'], 'she.auth.') },
        { name: 'air_sensor', label: 'she.air_sensor', type: 'text', dir: 'ltr' },
        { name: 'group_id', label: 'she.group_id', type: 'text', dir: 'ltr' },
        { name: 'enabled', label: 'she.enabled', type: 'checkbox' },
      ].concat(ROLES.map((r, i) => ({ name: 'relay_' + r, label: 'she.role.' + r, type: 'text', dir: 'ltr',
        hint: i === 0 ? 'she.relay_hint' : undefined }))),
      defaults: { unit_type: 'fcu', authority: 'software', enabled: true },
      title: (c) => text(c.name) || c.id,
      detail: (c) => isolate(c.id + ' · ' + text(c.unit_type) + ' · ' + text(c.authority), 'ltr'),
      toForm(c) {
        const v = { id: c.id, name: text(c.name), unit_type: c.unit_type || 'fcu', authority: c.authority || 'software',
          air_sensor: text(c.air_sensor), group_id: text(c.group_id), enabled: c.enabled !== false };
        const relays = obj(c.relays);
        for (const r of ROLES) {
          const ref = relays[r];
          v['relay_' + r] = ref && typeof ref === 'object' ? text(ref.serial) + '_' + text(ref.number) : text(ref);
        }
        return v;
      },
      fromForm(v, old) {
        const id = old ? old.id : text(v.id);
        if (!id) return null;
        const relays = {};
        for (const r of ROLES) if (text(v['relay_' + r])) relays[r] = text(v['relay_' + r]);
        return Object.assign({}, old || {}, { id, name: text(v.name) || id, unit_type: v.unit_type, authority: v.authority,
          air_sensor: text(v.air_sensor), group_id: text(v.group_id), enabled: v.enabled, relays });
      },
      async commit(next, button) {
        const all = {};
        for (const c of next) all[c.id] = c;
        const r = await send(button, '/api/smart_home/software_thermostats', { json: { thermostats: all },
          known: { 'invalid config: ': 'she.invalid_config' } });
        return saved(r) && fromRegistry(r.body);
      },
    });
    const fromRegistry = (b) => Object.entries(obj(b.thermostats)).map(([id, c]) => Object.assign({}, obj(c), { id }));
    loaded($('she-thermostats-block'), '/api/smart_home/software_thermostats', (b) => ed.set(fromRegistry(b)));
  }

  // ---- Weekly thermostat schedules: one row per slot and its days ----
  const SCHEDULES = 'smartpanel/thermostat_schedules';
  const DAYS = [0, 1, 2, 3, 4, 5, 6];
  function scheduleKey(type, id) {
    return type === 'midea' ? 'midea:' + id : type === 'software' ? 'software:' + id : id;
  }
  function scheduleRows(schedules) {
    const rows = [];
    for (const [key, s] of Object.entries(schedules)) {
      if (!s || typeof s !== 'object') continue;
      let type = text(s.target_type) || (key.startsWith('midea:') ? 'midea' : key.startsWith('software:') ? 'software' : 'thermostat');
      if (['midea_ac', 'ac'].includes(type)) type = 'midea';
      if (type === 'software_thermostat') type = 'software';
      const id = text(s.target_id) || key.replace(/^(midea|software):/, '');
      const byContent = new Map();
      for (const [day, slots] of Object.entries(obj(s.days))) {
        for (const slot of list(slots)) {
          const sig = JSON.stringify(slot);
          if (!byContent.has(sig)) {
            const row = { key, type, id, slot, days: [] };
            byContent.set(sig, row);
            rows.push(row);
          }
          byContent.get(sig).days.push(String(day));
        }
      }
    }
    return rows;
  }
  function schedules() {
    let stored = {};
    const ed = editor($('she-schedules'), {
      name: 'schedules', add: 'she.slot_add', empty: 'she.schedules_none', incomplete: 'she.slot_incomplete', mqtt: true,
      fields: [
        { name: 'type', label: 'she.target_type', type: 'select', options: options(['thermostat', 'software', 'midea'], 'she.target.') },
        { name: 'id', label: 'she.target_id', type: 'text', dir: 'ltr' },
        { name: 'start', label: 'she.start', type: 'time', dir: 'ltr' },
        { name: 'end', label: 'she.end', type: 'time', dir: 'ltr' },
        { name: 'power', label: 'she.power', type: 'checkbox' },
        { name: 'mode', label: 'she.hvac_mode', type: 'select', options: options(['cool', 'heat', 'auto', 'dry', 'fan'], 'she.mode.') },
        { name: 'setpoint', label: 'she.setpoint', type: 'number', dir: 'ltr', min: 5, max: 45, step: 0.5 },
        { name: 'fan', label: 'she.fan_speed', type: 'select', options: options(['auto', 'low', 'medium', 'high'], 'she.fan.') },
      ],
      checks: [{ name: 'days', label: 'sh.days', options: () => DAYS.map((d) => [String(d), t('sh.day.' + d)]) }],
      defaults: { type: 'thermostat', power: true, mode: 'cool', setpoint: 24, fan: 'auto', days: DAYS.map(String) },
      title: (r) => t('she.target.' + r.type) + ' ' + r.id,
      detail: (r) => [r.days.map((d) => t('sh.day.' + d)).join('، '), ' ',
        isolate(text(r.slot.start) + ' – ' + text(r.slot.end), 'ltr'), ' ',
        r.slot.power === false ? t('frame.off') : t('she.mode.' + (r.slot.mode || 'cool')) + ' ' +
          (r.slot.setpoint !== undefined ? r.slot.setpoint : r.slot.target !== undefined ? r.slot.target : 24)],
      toForm: (r) => ({ type: r.type, id: r.id, start: text(r.slot.start), end: text(r.slot.end), power: r.slot.power !== false,
        mode: r.slot.mode || 'cool', setpoint: r.slot.setpoint !== undefined ? r.slot.setpoint : r.slot.target,
        fan: r.slot.fan_auto === false ? r.slot.fan_speed || 'low' : 'auto', days: r.days }),
      fromForm(v, old) {
        if (!text(v.id) || !v.start || !v.end || v.days.length === 0) return null;
        const slot = Object.assign({}, old ? old.slot : {}, { start: v.start, end: v.end, power: v.power, mode: v.mode,
          setpoint: v.setpoint === null ? 24 : v.setpoint, fan_auto: v.fan === 'auto' });
        delete slot.target;
        if (v.fan === 'auto') delete slot.fan_speed;
        else slot.fan_speed = v.fan;
        return { key: scheduleKey(v.type, text(v.id)), type: v.type, id: text(v.id), slot, days: v.days };
      },
      commit(next, button, change) {
        // Only the schedules of the changed rows are rebuilt; the others go back as they came.
        const all = copy(stored);
        const touched = new Set([change.old, change.item, change.removed].filter(Boolean).map((r) => r.key));
        for (const key of touched) {
          const mine = next.filter((r) => r.key === key);
          if (mine.length === 0) {
            delete all[key];
            continue;
          }
          const s = Object.assign({}, obj(all[key]), { target_type: mine[0].type, target_id: mine[0].id, days: {} });
          if (s.enabled === undefined) s.enabled = true;
          for (const r of mine) for (const d of r.days) (s.days[d] = s.days[d] || []).push(r.slot);
          all[key] = s;
        }
        if (!SH.publish(SCHEDULES, { schedules: all })) return false;
        stored = all;
        return scheduleRows(all);
      },
    });
    SH.listen(SCHEDULES, (topic, payload) => {
      if (topic !== SCHEDULES) return;
      let v = {};
      try {
        v = payload.trim() ? JSON.parse(payload) : {};
      } catch (e) {
        v = {};
      }
      v = obj(v);
      stored = copy(v.schedules && typeof v.schedules === 'object' ? obj(v.schedules) : v);
      ed.set(scheduleRows(stored));
    });
  }

  // ---- Sensor rules and relay-to-relay rules (lists of the rules topic) ----
  const PARAMS = ['temperature', 'humidity', 'pm25', 'pm10', 'pm1', 'co2', 'tvoc', 'hcho', 'noise', 'hv', 'smoke'];
  const OPS = [['>', 'she.op.gt'], ['<', 'she.op.lt'], ['=', 'she.op.eq']];
  const ACTIONS = options(['ON', 'OFF', 'TOGGLE'], 'she.act.');
  const opText = (op) => (['>', '<', '='].includes(op) ? op : '');
  const num = (v) => (v === null || v === undefined || v === '' ? null : Number(v));
  function sensorRules() {
    const ed = editor($('she-sensor-rules'), {
      name: 'sensor-rules', add: 'she.rule_add', empty: 'she.sensor_rules_none', incomplete: 'she.rule_incomplete', mqtt: true,
      fields: [
        { name: 'sensorSerial', label: 'she.sensor_serial', type: 'text', dir: 'ltr' },
        { name: 'param', label: 'she.param', type: 'select', options: options(PARAMS, 'she.p.') },
        { name: 'mode', label: 'she.rule_mode', type: 'select', options: [['single', 'she.single'], ['band', 'she.band']] },
        { name: 'operator', label: 'she.operator', type: 'select', options: OPS },
        { name: 'threshold', label: 'she.threshold', type: 'number', dir: 'ltr', step: 'any' },
        { name: 'action', label: 'she.action', type: 'select', options: ACTIONS },
        { name: 'on_operator', label: 'she.on_operator', type: 'select', options: OPS },
        { name: 'on_threshold', label: 'she.on_threshold', type: 'number', dir: 'ltr', step: 'any' },
        { name: 'off_operator', label: 'she.off_operator', type: 'select', options: OPS },
        { name: 'off_threshold', label: 'she.off_threshold', type: 'number', dir: 'ltr', step: 'any' },
        { name: 'relay_serial', label: 'she.target_serial', type: 'text', dir: 'ltr' },
        { name: 'relay_number', label: 'she.target_number', type: 'number', dir: 'ltr', min: 1 },
        { name: 'reinforce', label: 'she.reinforce', type: 'number', dir: 'ltr', min: 0 },
        { name: 'enabled', label: 'she.enabled', type: 'checkbox' },
      ],
      defaults: { param: 'temperature', mode: 'single', operator: '>', action: 'ON', on_operator: '<', off_operator: '>',
        reinforce: 30, enabled: true },
      title: (r) => text(r.sensorSerial) + ' · ' + (t('she.p.' + r.param) || text(r.param)),
      detail: (r) => [isolate(String(r.mode).toLowerCase() === 'band'
        ? opText(r.on_operator || r.onOperator) + ' ' + text(r.on_threshold !== undefined ? r.on_threshold : r.onThreshold) + ' / ' +
          opText(r.off_operator || r.offOperator) + ' ' + text(r.off_threshold !== undefined ? r.off_threshold : r.offThreshold)
        : opText(r.operator) + ' ' + text(r.threshold), 'ltr'), ' → ',
        relayText(r.relay_serial || r.relaySerial, r.relay_number || r.relayNumber), r.enabled === false ? ' · ' + t('frame.off') : ''],
      toForm: (r) => ({ sensorSerial: text(r.sensorSerial), param: r.param, mode: String(r.mode || 'single').toLowerCase(),
        operator: r.operator || '>', threshold: r.threshold, action: String(r.action || 'ON').toUpperCase(),
        on_operator: r.on_operator || r.onOperator || '<', on_threshold: r.on_threshold !== undefined ? r.on_threshold : r.onThreshold,
        off_operator: r.off_operator || r.offOperator || '>', off_threshold: r.off_threshold !== undefined ? r.off_threshold : r.offThreshold,
        relay_serial: text(r.relay_serial || r.relaySerial), relay_number: r.relay_number || r.relayNumber,
        reinforce: r.reinforce !== undefined ? r.reinforce : 30, enabled: r.enabled !== false }),
      fromForm(v, old) {
        const band = v.mode === 'band';
        if (!text(v.sensorSerial) || !text(v.relay_serial) || !(v.relay_number >= 1)) return null;
        if (band ? v.on_threshold === null || v.off_threshold === null : v.threshold === null) return null;
        const r = Object.assign({}, old || {}, { sensorSerial: text(v.sensorSerial), param: v.param, mode: v.mode,
          relay_serial: text(v.relay_serial), relay_number: v.relay_number, enabled: v.enabled,
          reinforce: num(v.reinforce) === null ? 30 : num(v.reinforce) });
        // One spelling of each key, so the engine reads what was typed.
        for (const k of ['relaySerial', 'relayNumber', 'onOperator', 'onThreshold', 'offOperator', 'offThreshold',
          'operator', 'threshold', 'action', 'on_operator', 'on_threshold', 'off_operator', 'off_threshold']) delete r[k];
        if (band) Object.assign(r, { on_operator: v.on_operator, on_threshold: v.on_threshold, off_operator: v.off_operator,
          off_threshold: v.off_threshold });
        else Object.assign(r, { operator: v.operator, threshold: v.threshold, action: v.action });
        return r;
      },
      commit: (next) => SH.publishRules(next, 'sensorRules'),
    });
    return ed;
  }
  function relayRules() {
    return editor($('she-relay-rules'), {
      name: 'relay-rules', add: 'she.rule_add', empty: 'she.relay_rules_none', incomplete: 'she.rule_incomplete', mqtt: true,
      fields: [
        { name: 'sourceSerial', label: 'she.source_serial', type: 'text', dir: 'ltr' },
        { name: 'sourceNumber', label: 'she.source_number', type: 'number', dir: 'ltr', min: 1 },
        { name: 'sourceState', label: 'she.source_state', type: 'select', options: options(['ON', 'OFF'], 'she.act.') },
        { name: 'targetSerial', label: 'she.target_serial', type: 'text', dir: 'ltr' },
        { name: 'targetNumber', label: 'she.target_number', type: 'number', dir: 'ltr', min: 1 },
        { name: 'action', label: 'she.action', type: 'select', options: ACTIONS },
        { name: 'duration', label: 'she.duration', type: 'number', dir: 'ltr', min: 0, hint: 'she.duration_hint' },
        { name: 'enabled', label: 'she.enabled', type: 'checkbox' },
      ],
      defaults: { sourceState: 'ON', action: 'ON', duration: 0, enabled: true },
      title: (r) => relayText(r.sourceSerial, r.sourceNumber) + ' ' + t('she.act.' + String(r.sourceState).toUpperCase()),
      detail: (r) => ['→ ', relayText(r.targetSerial, r.targetNumber), ' ', t('she.act.' + String(r.action || 'ON').toUpperCase()),
        num(r.duration) > 0 ? ' · ' + r.duration + ' s' : '', r.enabled === false ? ' · ' + t('frame.off') : ''],
      toForm: (r) => ({ sourceSerial: text(r.sourceSerial), sourceNumber: r.sourceNumber,
        sourceState: String(r.sourceState || 'ON').toUpperCase(), targetSerial: text(r.targetSerial),
        targetNumber: r.targetNumber, action: String(r.action || 'ON').toUpperCase(), duration: num(r.duration) || 0,
        enabled: r.enabled !== false }),
      fromForm(v, old) {
        if (!text(v.sourceSerial) || !(v.sourceNumber >= 1) || !text(v.targetSerial) || !(v.targetNumber >= 1)) return null;
        const r = Object.assign({}, old || {}, { sourceSerial: text(v.sourceSerial), sourceNumber: v.sourceNumber,
          sourceState: v.sourceState, targetSerial: text(v.targetSerial), targetNumber: v.targetNumber, action: v.action,
          duration: v.duration || 0, enabled: v.enabled });
        // The typed duration holds: a stored "always" would force it to 0.
        delete r.durationType;
        delete r.duration_type;
        return r;
      },
      commit: (next) => SH.publishRules(next, 'relayRelayRules'),
    });
  }

  // The home modes as last loaded or saved, for the editors that name one.
  let knownModes = [];
  const modeWatchers = [];
  function shareModes(modes) {
    knownModes = list(modes).filter((m) => m && typeof m === 'object' && text(m.id));
    modeWatchers.forEach((f) => f());
  }
  const modeName = (id) => {
    const m = knownModes.find((x) => text(x.id) === text(id));
    return m ? text(m.name) || text(m.id) : text(id);
  };

  // ---- Home modes: the registry and each mode's relay actions ----
  function homeModes() {
    let registry = {};
    let config = {};
    const ed = editor($('she-modes'), {
      name: 'modes', add: 'she.mode_add', empty: 'she.modes_none', incomplete: 'she.mode_incomplete',
      fields: [
        { name: 'id', label: 'she.id', type: 'text', dir: 'ltr', fixed: true },
        { name: 'name', label: 'she.name', type: 'text' },
        { name: 'icon', label: 'she.icon', type: 'text', dir: 'ltr' },
        { name: 'relays_on', label: 'she.relays_on', type: 'text', dir: 'ltr', hint: 'she.refs_hint' },
        { name: 'relays_off', label: 'she.relays_off', type: 'text', dir: 'ltr' },
      ],
      fixed: (m) => m.mode.builtin === true,
      title: (m) => [icon((/^fa-[a-z0-9-]+$/.test(text(m.mode.icon)) ? m.mode.icon : 'fa-circle')), ' ',
        text(m.mode.name) || text(m.mode.id)],
      // Counts in words: signs beside numbers reorder in right-to-left text.
      detail: (m) => [isolate(text(m.mode.id), 'ltr'), ' · ', filled('she.mode_counts',
        { on: list(m.actions.relays_on).length, off: list(m.actions.relays_off).length })],
      toForm: (m) => ({ id: text(m.mode.id), name: text(m.mode.name), icon: text(m.mode.icon),
        relays_on: refsText(m.actions.relays_on), relays_off: refsText(m.actions.relays_off) }),
      fromForm(v, old) {
        const id = old ? text(old.mode.id) : text(v.id);
        if (!id || /[/+#]/.test(id) || !text(v.name)) return null;
        const mode = Object.assign({}, old ? old.mode : { builtin: false }, { id, name: text(v.name), icon: text(v.icon) || 'fa-circle' });
        const actions = Object.assign({}, old ? old.actions : {}, { relays_on: refsFrom(v.relays_on), relays_off: refsFrom(v.relays_off) });
        return { mode, actions };
      },
      async commit(next, button) {
        const reg = Object.assign({}, registry, { version: 2, modes: next.map((m, i) => Object.assign({}, m.mode, { order: i })) });
        const cfg = {};
        for (const m of next) cfg[m.mode.id] = m.actions;
        const r = await send(button, '/api/smart_home/home_modes', { json: { registry: reg, config: cfg } });
        if (!saved(r)) return false;
        registry = reg;
        config = cfg;
        shareModes(reg.modes);
        return rows();
      },
    });
    const rows = () => list(registry.modes).filter((m) => m && typeof m === 'object')
      .map((m) => ({ mode: m, actions: obj(config[text(m.id)]) }));
    loaded($('she-modes-block'), '/api/smart_home/home_modes', (b) => {
      registry = obj(b.registry);
      config = obj(b.config || b.home_modes);
      shareModes(registry.modes);
      ed.set(rows());
    });
  }

  // ---- Virtual keys: the panels' keys of Group_key, each a home mode or a set of relays ----
  // Relays as lines "serial: number, number".
  const realKeysText = (refs) => list(refs).filter((r) => r && typeof r === 'object')
    .map((r) => text(r.serial) + ': ' + list(r.numbers).join(', ')).join('\n');
  function realKeysFrom(value) {
    const out = [];
    for (const line of String(value || '').split('\n')) {
      const [serial, ...rest] = line.split(/[:,\s]+/).map(text).filter(Boolean);
      const numbers = rest.map((n) => (/^\d+$/.test(n) ? parseInt(n, 10) : 0)).filter((n) => n >= 1);
      if (serial && numbers.length) out.push({ serial, numbers });
    }
    return out;
  }
  const keyNumber = (k) => Number(k.key_number !== undefined && k.key_number !== null ? k.key_number : k.number);
  function virtualKeys() {
    // The whole stored object: its other groups (the voice assistant's) go back as they came.
    let stored = {};
    const ed = editor($('she-virtual-keys'), {
      name: 'virtual-keys', add: 'she.virtual_key_add', empty: 'she.virtual_keys_none',
      incomplete: 'she.virtual_key_incomplete',
      fields: [
        { name: 'key_number', label: 'she.key_number', type: 'number', dir: 'ltr', min: 1 },
        { name: 'home_mode', label: 'she.home_mode', type: 'select',
          choices: () => [['', t('she.no_mode')]].concat(knownModes.map((m) => [text(m.id), modeName(m.id)])) },
        { name: 'real_keys', label: 'she.real_keys', type: 'textarea', dir: 'ltr', hint: 'she.real_keys_hint' },
      ],
      title: (k) => t('she.key') + ' ' + keyNumber(k),
      detail: (k) => [text(k.home_mode) ? modeName(k.home_mode) + ' · ' : '',
        isolate(list(k.real_keys).map((r) => text(r && r.serial) + ': ' + list(r && r.numbers).join(', ')).join(' · '), 'ltr')],
      toForm: (k) => ({ key_number: keyNumber(k), home_mode: text(k.home_mode), real_keys: realKeysText(k.real_keys) }),
      fromForm(v, old) {
        const real = realKeysFrom(v.real_keys);
        const mode = text(v.home_mode);
        if (!Number.isInteger(v.key_number) || v.key_number < 1 || (!mode && !real.length)) return null;
        // Stored as a number: the backend matches key numbers as integers.
        const k = Object.assign({}, old || {}, { key_number: v.key_number, real_keys: real });
        delete k.number;
        if (mode) k.home_mode = mode;
        else delete k.home_mode;
        return k;
      },
      async commit(next, button) {
        const numbers = next.map(keyNumber);
        if (new Set(numbers).size !== numbers.length) {
          notify(t('she.key_number_taken'), true);
          return false;
        }
        const all = Object.assign({}, stored, { Group_key: Object.assign({}, obj(stored.Group_key), { keys: next }) });
        if (!saved(await send(button, '/api/smart_home/virtual_key_groups', { json: { virtual_key_groups: all } }))) return false;
        stored = all;
        return true;
      },
    });
    modeWatchers.push(() => {
      ed.refill();
      ed.set(list(obj(stored.Group_key).keys).filter((k) => k && typeof k === 'object'));
    });
    loaded($('she-virtual-keys-block'), '/api/smart_home/virtual_key_groups', (b) => {
      stored = obj(b.virtual_key_groups);
      ed.set(list(obj(stored.Group_key).keys).filter((k) => k && typeof k === 'object'));
    });
  }

  // ---- Key groups of the panels' key store ----
  function keyGroups() {
    let block = null;
    const path = (name) => '/api/key_groups/' + encodeURIComponent(name);
    const ed = editor($('she-key-groups'), {
      name: 'key-groups', add: 'she.group_add', empty: 'she.key_groups_none', incomplete: 'she.name_needed',
      fields: [
        { name: 'group_name', label: 'she.name', type: 'text' },
        { name: 'description', label: 'she.description', type: 'text' },
        { name: 'keys', label: 'she.keys', type: 'textarea', dir: 'ltr', hint: 'she.keys_hint' },
        { name: 'icon', label: 'she.icon', type: 'text', dir: 'ltr' },
        { name: 'color', label: 'she.color', type: 'color' },
      ],
      defaults: { icon: 'default', color: '#36dfcf' },
      title: (g) => g.group_name,
      detail: (g) => [text(g.description), text(g.description) ? ' · ' : '', list(g.keys).length + ' ' + t('she.keys')],
      toForm: (g) => ({ group_name: g.group_name, description: text(g.description), keys: keysText(g.keys),
        icon: text(g.icon) || 'default', color: /^#[0-9a-f]{6}$/i.test(text(g.color)) ? g.color : '#36dfcf' }),
      fromForm(v, old) {
        if (!text(v.group_name)) return null;
        return { group_name: text(v.group_name), description: text(v.description), keys: keysFrom(v.keys, old && old.keys),
          icon: text(v.icon) || 'default', color: v.color };
      },
      async commit(next, button, change) {
        let r;
        if (change.removed) {
          r = await send(button, path(change.removed.group_name), { request: { method: 'DELETE' } });
        } else if (change.old) {
          const body = Object.assign({}, change.item);
          delete body.group_name;
          if (change.item.group_name !== change.old.group_name) body.new_name = change.item.group_name;
          r = await send(button, path(change.old.group_name), { json: body, method: 'PUT' });
        } else {
          r = await send(button, '/api/key_groups', { json: change.item });
        }
        if (!saved(r)) return false;
        block.reload();
        return true;
      },
    });
    block = loaded($('she-key-groups-block'), '/api/key_groups', (b) =>
      ed.set(Object.entries(obj(b.groups)).map(([name, g]) => Object.assign({}, obj(g), { group_name: name }))));
  }

  // ---- Voice key groups: the switches the voice assistant may name ----
  function voiceGroups() {
    const ed = editor($('she-voice-groups'), {
      name: 'voice-groups', add: 'she.group_add', empty: 'she.voice_groups_none', incomplete: 'she.name_needed',
      fields: [
        { name: 'name', label: 'she.name', type: 'text' },
        { name: 'keys', label: 'she.keys', type: 'textarea', dir: 'ltr', hint: 'she.keys_hint' },
      ],
      title: (g) => text(g.name),
      detail: (g) => list(g.keys).map((k) => text(k.name)).join('، '),
      toForm: (g) => ({ name: text(g.name), keys: keysText(g.keys) }),
      fromForm(v, old) {
        if (!text(v.name)) return null;
        return Object.assign({ id: null }, old || {}, { name: text(v.name), keys: keysFrom(v.keys, old && old.keys) });
      },
      async commit(next, button) {
        const r = await send(button, '/api/voice/key_groups', { json: { groups: next } });
        return saved(r) && list(r.body.groups);
      },
    });
    loaded($('she-voice-groups-block'), '/api/voice/key_groups', (b) => ed.set(list(b.groups)));
  }

  // ---- The panels' background picture ----
  function background() {
    const view = $('she-background-view');
    const none = $('she-background-none');
    let shown = '';
    function show(blob) {
      if (shown) URL.revokeObjectURL(shown);
      shown = blob ? URL.createObjectURL(blob) : '';
      view.hidden = !blob;
      none.hidden = !!blob;
      if (blob) view.src = shown;
      else view.removeAttribute('src');
    }
    $('she-background-upload').addEventListener('click', async (ev) => {
      const file = $('she-background-file').files[0];
      if (!file) {
        notify(t('she.background_pick'), true);
        return;
      }
      const data = new FormData();
      data.append('image', file);
      const r = await send(ev.currentTarget, '/api/smartpanel/background', { request: { method: 'POST', body: data },
        known: { no_file: 'she.background_pick', unsupported_format: 'she.bad_picture', invalid_or_too_large: 'she.bad_picture',
          invalid_image: 'she.bad_picture' } });
      if (saved(r)) show(file);
    });
    $('she-background-delete').addEventListener('click', async (ev) => {
      const r = await send(ev.currentTarget, '/api/smartpanel/background', { request: { method: 'DELETE' } });
      if (saved(r)) show(null);
    });
    // Asked on demand: a console without a picture answers "not found".
    $('she-background-show').addEventListener('click', async () => {
      const r = await fetch('/api/smartpanel/background', { credentials: 'same-origin' }).catch(() => null);
      show(r && r.ok ? await r.blob() : null);
    });
  }

  // ---- Discovered serials ----
  function serials() {
    let block = null;
    const ed = editor($('she-serials'), {
      name: 'serials', add: 'she.serial_add', empty: 'sh.sensors_none', incomplete: 'she.serial_incomplete',
      fields: [
        { name: 'type', label: 'she.serial_type', type: 'select', options: options(['air_sensor', 'relay'], 'she.type.') },
        { name: 'serial', label: 'sh.serial', type: 'text', dir: 'ltr', fixed: true },
        { name: 'relay_count', label: 'she.relay_count', type: 'number', dir: 'ltr', min: 0 },
      ],
      defaults: { type: 'air_sensor' },
      title: (s) => isolate(s.serial, 'ltr'),
      detail: (s) => [t('she.type.' + s.type) || s.type, s.relay_count ? ' · ' + s.relay_count + ' ' + t('she.channels') : ''],
      toForm: (s) => ({ type: s.type, serial: s.serial, relay_count: s.relay_count }),
      fromForm(v, old) {
        const serial = old ? old.serial : text(v.serial);
        if (!serial) return null;
        return { type: old ? old.type : v.type, serial, relay_count: v.relay_count };
      },
      async commit(next, button, change) {
        const r = change.removed
          ? await send(button, '/api/discovered_serials', { json: { type: change.removed.type, serial: change.removed.serial }, method: 'DELETE' })
          : await send(button, '/api/discovered_serials', { json: { type: change.item.type, serial: change.item.serial,
            relay_count: change.item.type === 'relay' ? change.item.relay_count : null } });
        if (!saved(r)) return false;
        block.reload();
        return true;
      },
    });
    block = loaded($('she-serials-block'), '/api/discovered_serials', (b) => {
      const data = obj(b.data);
      const details = obj(data.relay_details);
      const items = [];
      for (const [k, v] of Object.entries(data)) {
        if (!k.endsWith('_serials') || !Array.isArray(v)) continue;
        const type = k.replace(/_serials$/, '');
        for (const s of v) {
          const d = type === 'relay' ? obj(details[String(s)]) : {};
          items.push({ type, serial: String(s), relay_count: d.relay_count === undefined ? null : d.relay_count });
        }
      }
      ed.set(items);
    });
  }

  SH.built.then(() => {
    if (present('she-groups')) groups();
    if (present('she-curtain-groups-block')) curtainGroups();
    if (present('she-thermostats-block')) {
      thermostats();
      schedules();
    }
    if (present('she-sensor-rules')) {
      const sensors = sensorRules();
      const chains = relayRules();
      SH.onRules((r) => {
        sensors.set(list(r.sensorRules));
        chains.set(list(r.relayRelayRules));
      });
    }
    if (present('she-modes-block')) {
      virtualKeys();
      homeModes();
      keyGroups();
      voiceGroups();
      background();
    }
    if (present('she-serials-block')) serials();
  });
})();
