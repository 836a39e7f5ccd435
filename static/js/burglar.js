// The burglar page: every panel the console has seen, kept live by the console's event stream
// (reconnecting on its own), with arm, stay, disarm and SOS for each partition once confirmed in
// the page. Names, zones and states come from the panels and go in as text.
(function () {
  'use strict';
  const { t, el, icon, isolate, send, confirm, notify } = window.QIV;
  const $ = (id) => document.getElementById(id);

  const boot = window.BURGLAR_BOOTSTRAP || {};
  let panels = Array.isArray(boot.panels) ? boot.panels : [];
  let connected = boot.mqtt_connected === true;
  let live = false;

  // The console's refusals and the text keys that say them in the page's language.
  const known = {
    pin_required: 'burglar.pin_needed',
    mqtt_not_configured: 'burglar.no_broker',
    publish_failed: 'burglar.publish_failed',
    invalid_base: 'burglar.refused',
    invalid_partition: 'burglar.refused',
    invalid_type: 'burglar.refused',
    invalid_state: 'burglar.refused',
    invalid_pgm: 'burglar.refused',
    invalid_pgm_state: 'burglar.refused',
  };

  // The words panels use for an area's state; others are shown as the panel wrote them.
  const areaStates = {
    armed: 'armed', arm: 'armed', away: 'armed',
    disarmed: 'disarmed', disarm: 'disarmed', ready: 'disarmed',
    stay: 'stay', home: 'stay', armed_stay: 'stay',
    alarm: 'alarm', triggered: 'alarm', sos: 'alarm',
  };
  function stateText(s) {
    const word = String(s === undefined || s === null ? '' : s).trim().toLowerCase();
    if (!word) return { key: 'unknown', node: t('burglar.state.unknown') };
    const key = areaStates[word];
    return key ? { key, node: t('burglar.state.' + key) } : { key: 'other', node: isolate(word, 'auto') };
  }

  function text(v) {
    return typeof v === 'string' || typeof v === 'number' ? String(v) : '';
  }
  function panelName(p) {
    const sys = p.system && typeof p.system === 'object' ? p.system : {};
    return text(sys.name) || text(sys.panel_name) || text(sys.label);
  }

  // A zone of the panel's list: an object with its number, name and state, or a bare value.
  function zoneChip(z, i) {
    if (!z || typeof z !== 'object') return el('li', { class: 'chip' }, isolate(text(z) || String(i + 1), 'auto'));
    const number = text(z.id) || text(z.no) || text(z.n) || String(i + 1);
    const name = text(z.name) || text(z.label);
    const state = text(z.s) || text(z.state);
    const chip = el('li', { class: 'chip' }, isolate(number, 'ltr'));
    if (name) chip.append(' ', isolate(name, 'auto'));
    if (state) {
      chip.append(' · ', isolate(state, 'auto'));
      chip.classList.toggle('warn', /open|alarm|trouble|bypass/i.test(state));
    }
    return chip;
  }

  function updateLink() {
    const line = $('burglar-link');
    line.textContent = '';
    line.className = 'link-state ' + (connected && live ? 'ok' : 'off');
    line.dataset.live = String(live);
    // The link is the console's own to the broker: panels count as reached once one has reported.
    const seen = $('burglar-panels').children.length > 0;
    line.append(icon(!connected ? 'fa-chain-broken' : seen ? 'fa-plug' : 'fa-hourglass-half'),
      el('span', { i18n: !connected ? 'burglar.disconnected' : seen ? 'burglar.connected' : 'burglar.waiting' }));
    if (!live) line.append(' · ', icon('fa-refresh fa-spin'), el('span', { i18n: 'burglar.reconnecting' }));
  }

  async function command(button, card, base, partition, state) {
    const pin = card.querySelector('.pin');
    const body = { base, partition: Number(partition), type: 'area', state };
    if (state !== 'sos') {
      if (!pin.value.trim()) {
        notify(t('burglar.pin_needed'), true);
        pin.focus();
        return;
      }
      body.pin = pin.value.trim();
    }
    const question = t('burglar.confirm.' + state).replace('{n}', partition);
    if (!(await confirm(question, { danger: state !== 'disarm', ok: 'burglar.do.' + state }))) return;
    const r = await send(button, '/api/burglar/command', { json: body, known, done: 'burglar.sent' });
    if (!r.failed) pin.value = '';
  }

  // A programmable output of the panel: its number, name and state; a press switches it.
  function pgmButton(base, partition, g, i) {
    const o = g && typeof g === 'object' ? g : {};
    const id = Number.parseInt(text(o.id) || text(o.no) || String(i + 1), 10);
    const raw = String(o.s !== undefined ? o.s : o.state !== undefined ? o.state : '').trim().toLowerCase();
    const on = ['1', 'on', 'true', 'active'].includes(raw);
    const name = text(o.name) || text(o.label);
    const b = el('button', { type: 'button', class: 'button small pgm' + (on ? ' primary' : ''),
      'data-pgm': id, 'aria-pressed': String(on) },
    icon(on ? 'fa-toggle-on' : 'fa-toggle-off'), el('span', { i18n: 'burglar.pgm' }), ' ', isolate(String(id), 'ltr'));
    if (name) b.append(' ', isolate(name, 'auto'));
    b.addEventListener('click', () => send(b, '/api/burglar/command', {
      json: { base, partition: Number(partition), type: 'pgm', id, state: on ? 0 : 1 }, known, done: 'burglar.sent',
    }));
    return b;
  }

  function partitionRow(card, base, n) {
    const row = el('li', { 'data-partition': n },
      el('span', { class: 'what' },
        el('span', {}, el('span', { i18n: 'burglar.partition' }), ' ', isolate(n, 'ltr')),
        el('span', { class: 'area-state' })),
      el('ul', { class: 'zones' }), el('div', { class: 'pgms actions' }));
    const actions = el('span', { class: 'actions' });
    for (const [state, ico, cls] of [['arm', 'fa-lock', 'primary'], ['stay', 'fa-home', ''],
      ['disarm', 'fa-unlock', ''], ['sos', 'fa-exclamation-triangle', 'danger']]) {
      const b = el('button', { type: 'button', class: 'button small ' + cls, 'data-action': state },
        icon(ico), el('span', { i18n: 'burglar.do.' + state }));
      b.addEventListener('click', () => command(b, card, base, n, state));
      actions.append(b);
    }
    row.append(actions);
    return row;
  }

  function panelCard(base) {
    const pinId = 'pin-' + base;
    const card = el('section', { class: 'card panel', 'data-base': base },
      el('h2', {}, icon('fa-shield'), el('span', { class: 'name' })),
      el('p', { class: 'muted meta' }),
      el('div', { class: 'field-row' },
        el('label', { for: pinId, i18n: 'burglar.pin' }),
        el('input', { id: pinId, class: 'pin', type: 'password', inputmode: 'numeric', autocomplete: 'off', dir: 'ltr' })),
      el('ul', { class: 'rows partitions' }),
      el('p', { class: 'muted no-partitions', i18n: 'burglar.no_partitions', hidden: true }));
    return card;
  }

  function fill(card, p) {
    const name = panelName(p);
    const title = card.querySelector('.name');
    title.textContent = '';
    title.append(isolate(name || p.base, name ? 'auto' : 'ltr'));
    const meta = card.querySelector('.meta');
    meta.textContent = '';
    const status = ['online', 'offline'].includes(p.status) ? p.status : 'unknown';
    card.dataset.status = status;
    meta.append(el('span', { class: 'status ' + status, i18n: 'burglar.' + status }));
    if (name) meta.append(' · ', isolate(p.base, 'ltr'));
    if (p.lastSeen > 0) {
      const locale = { fa: 'fa-IR', ar: 'ar' }[window.QIV.lang] || 'en-GB';
      meta.append(' · ', el('span', { i18n: 'burglar.last_seen' }), ' ',
        isolate(new Date(p.lastSeen).toLocaleString(locale), 'auto'));
    }

    const list = card.querySelector('.partitions');
    const parts = p.partitions && typeof p.partitions === 'object' ? p.partitions : {};
    const numbers = Object.keys(parts).filter((n) => /^[1-9][0-9]*$/.test(n)).sort((a, b) => a - b);
    for (const n of numbers) {
      let row = list.querySelector(':scope > li[data-partition="' + n + '"]');
      if (!row) {
        row = partitionRow(card, p.base, n);
        const after = [...list.children].find((li) => Number(li.dataset.partition) > Number(n));
        list.insertBefore(row, after || null);
      }
      const part = parts[n] && typeof parts[n] === 'object' ? parts[n] : {};
      const st = stateText(part.s);
      row.dataset.state = st.key;
      const cell = row.querySelector('.area-state');
      cell.textContent = '';
      cell.append(st.node);
      const zones = Array.isArray(part.zone) ? part.zone : [];
      row.querySelector('.zones').replaceChildren(...zones.map(zoneChip));
      const pgms = Array.isArray(part.pgm) ? part.pgm : [];
      row.querySelector('.pgms').replaceChildren(...pgms.map((g, i) => pgmButton(p.base, n, g, i)));
    }
    card.querySelector('.no-partitions').hidden = numbers.length > 0;
  }

  function render() {
    const root = $('burglar-panels');
    for (const p of panels) {
      if (!p || typeof p.base !== 'string' || !p.base) continue;
      let card = [...root.children].find((c) => c.dataset.base === p.base);
      if (!card) {
        card = panelCard(p.base);
        root.append(card);
      }
      fill(card, p);
    }
    $('burglar-empty').hidden = root.children.length > 0;
    updateLink();
  }

  window.QIV.ready.then(() => {
    render();
    window.QIV.stream('/api/burglar/stream', {
      message(data) {
        if (!data || !Array.isArray(data.panels)) return;
        panels = data.panels;
        connected = data.mqtt_connected === true;
        live = true;
        render();
      },
      state(open) {
        live = open;
        updateLink();
      },
    });
  });
})();
