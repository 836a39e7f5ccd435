// The settings page: one section at a time (?section=...), each made of cards that load from the
// console's routes and save back to them. A card whose route this console lacks shows the
// frame's "not available" note with its controls off.
(function () {
  'use strict';
  const Q = window.QIV;
  const { t, el, icon, api, panel, form, send, confirm, notify, errorText } = Q;
  const data = Q.context.data || {};

  // The console's own answers (Persian) and the keys that say them in the page's language.
  const KNOWN = {
    'فایل یافت نشد': 'settings.general.no_file',
    'خطا در خواندن فایل JSON': 'settings.general.bad_file',
    'خطا در تنظیم ولوم سیستم': 'settings.volume.failed',
    'خطا در تنظیم دقیق ولوم سیستم': 'settings.volume.failed',
    'خطا در خواندن ولوم سیستم': 'settings.volume.failed',
    'اطلاعات MQTT ناقص است': 'settings.mqtt.incomplete',
    'نام کاربری یا رمز عبور ارسال نشده است': 'settings.credentials.missing',
    'یک عملیات شبکه در حال انجام است': 'settings.wifi.busy',
    'invalid_password': 'settings.admin.wrong_password',
    'password_required': 'settings.admin.password_required',
    'only_console': 'frame.forbidden',
    'username_exists': 'settings.users.exists',
    'missing_fields': 'settings.users.missing',
    'invalid_pin_format': 'settings.users.bad_pin',
    'cannot_delete_admin': 'settings.users.protected',
    'cannot_delete_console': 'settings.users.protected',
    'admin_protected': 'settings.users.protected',
    'bad_password': 'settings.admin.wrong_password',
    'confirmation_required': 'common.failed',
    'no_backlight': 'settings.display.none',
  };

  function card(root, titleKey, iconName, resource) {
    const c = el('section', { class: 'card', 'data-resource': resource },
      el('h2', {}, icon(iconName), el('span', { i18n: titleKey })));
    root.append(c);
    return c;
  }

  function button(key, iconName, cls, onclick) {
    return el('button', { type: 'button', class: 'button ' + (cls || ''), onclick },
      iconName ? icon(iconName) : null, el('span', { i18n: key }));
  }

  function actions(...buttons) {
    return el('div', { class: 'actions' }, buttons);
  }

  function line(labelKey, value) {
    return el('div', { class: 'kv' }, el('span', { class: 'muted', i18n: labelKey }),
      el('span', {}, Q.isolate(value === undefined || value === null || value === '' ? '—' : value, 'auto')));
  }

  // The button's own action runs only once the question `key` is answered yes in the page.
  function askFirst(button_, key) {
    button_.addEventListener('click', (ev) => {
      if (button_.dataset.confirmed) { delete button_.dataset.confirmed; return; }
      ev.stopImmediatePropagation();
      confirm(t(key), { danger: true }).then((yes) => {
        if (yes) { button_.dataset.confirmed = '1'; button_.click(); }
      });
    }, true);
  }

  // A card of fields loaded from `load` and saved to `save`: the common shape of most sections.
  function formCard(root, o) {
    const c = card(root, o.title, o.icon, o.resource);
    const f = form(o.fields);
    let loaded = {};
    const save = button(o.saveKey || 'frame.save', 'fa-check', 'primary', async () => {
      const json = o.build ? o.build(f.get(), loaded) : f.get();
      const r = await send(save, o.save, { json, method: o.method, known: KNOWN });
      if (!r.failed && o.after) o.after(r);
      if (!r.failed && o.reloadAfter) p.reload();
    });
    c.append(f.el, actions(save));
    const p = panel(c, async () => {
      if (!o.load) return { ok: true };
      const r = await api(o.load);
      if (r.ok) {
        loaded = r.body;
        f.set(o.pick ? o.pick(r.body) : r.body);
        if (o.loaded) o.loaded(r.body, c);
      }
      return r;
    }, KNOWN);
    return { card: c, form: f, panel: p };
  }

  // ---- general ---------------------------------------------------------------------------

  function general(root) {
    formCard(root, {
      title: 'settings.general.console', icon: 'fa-desktop', load: '/api/config', save: '/api/config',
      fields: [
        { name: 'model', label: 'settings.general.model' },
        { name: 'sp_name', label: 'settings.general.name', dir: 'auto' },
      ],
      // The page's view of the record goes back whole, with the two fields changed.
      build: (values, loaded) => Object.assign({}, loaded, values),
    });

    const vol = formCard(root, {
      title: 'settings.volume.title', icon: 'fa-volume-up', load: '/api/volume', save: '/api/volume',
      fields: [{ name: 'volume', label: 'settings.volume.level', type: 'range', min: 0, max: 100 }],
    });
    const shown = el('output', { for: vol.form.input('volume').id, class: 'value' });
    vol.form.input('volume').after(shown);
    vol.form.input('volume').addEventListener('input', () => { shown.value = vol.form.input('volume').value; });
    vol.form.input('volume').addEventListener('change', () => { shown.value = vol.form.input('volume').value; });
    const sync = new MutationObserver(() => { shown.value = vol.form.input('volume').value; });
    sync.observe(vol.card, { attributes: true, attributeFilter: ['data-state'] });

    redStatusTargets(root);

    formCard(root, {
      title: 'settings.voice.title', icon: 'fa-microphone', load: '/api/voice/config', save: '/api/voice/config',
      fields: [
        { name: 'enabled', label: 'settings.voice.enabled', type: 'checkbox' },
        { name: 'tts_feedback', label: 'settings.voice.feedback', type: 'checkbox' },
        { name: 'record_seconds', label: 'settings.voice.seconds', type: 'number', min: 1, max: 30 },
      ],
      pick: (b) => b.config || {},
      build: (v) => ({ config: v }),
    });

    const categories = ['switch', 'relay', 'thermostat', 'curtain', 'sensor', 'remote', 'scenario', 'home_modes',
      'alarm', 'door', 'system', 'burglar_alarm', 'burglar_status'];
    formCard(root, {
      title: 'settings.notify.title', icon: 'fa-bell', load: '/api/notifications/settings',
      save: '/api/notifications/settings',
      fields: [{ name: 'enabled', label: 'settings.notify.enabled', type: 'checkbox' }]
        .concat(categories.map((c) => ({ name: c, label: 'settings.notify.cat.' + c, type: 'checkbox' }))),
      pick: (b) => Object.assign({ enabled: (b.settings || {}).enabled }, (b.settings || {}).categories || {}),
      build: (v) => {
        const out = { enabled: v.enabled, categories: {} };
        for (const c of categories) out.categories[c] = v[c];
        return out;
      },
    });

    webPush(root);
  }

  // The red-status speakers and relays: the console's legacy form, sent as the form it is.
  function redStatusTargets(root) {
    const c = card(root, 'settings.targets.title', 'fa-bullhorn', 'card.settings.general');
    const speakers = el('div', { class: 'rows-edit', id: 'target-speakers' });
    const relays = el('div', { class: 'rows-edit', id: 'target-relays' });
    const save = el('button', { type: 'submit', class: 'button primary', id: 'targets-save' },
      icon('fa-check'), el('span', { i18n: 'frame.save' }));
    const f = el('form', { method: 'post', action: '/settings_direct?section=general', id: 'targets-form' },
      el('h3', { i18n: 'settings.targets.speakers' }), speakers,
      actions(Object.assign(button('settings.targets.add_speaker', 'fa-plus', 'small', () => addSpeaker({}, true)), { id: 'add-speaker' })),
      el('h3', { i18n: 'settings.targets.relays' }), relays,
      actions(Object.assign(button('settings.targets.add_relay', 'fa-plus', 'small', () => addRelay([], true)), { id: 'add-relay' })),
      actions(save));
    c.append(el('p', { class: 'muted', i18n: 'settings.targets.hint' }), f);

    let n = 0;
    function row(kind, cells, focus) {
      const r = el('fieldset', { class: 'row-edit' },
        el('legend', { class: 'visually-hidden', i18n: kind === 'speaker' ? 'settings.targets.speaker' : 'settings.targets.relay' }),
        cells.map(([name, key, value, attrs]) => {
          const id = kind + (++n) + '-' + name;
          return el('div', { class: 'cell' }, el('label', { for: id, i18n: key }),
            el('input', Object.assign({ id, 'data-field': name, value: value === undefined ? '' : String(value), dir: 'ltr' }, attrs || {})));
        }),
        el('button', { type: 'button', class: 'button small danger remove', 'aria-label': t('frame.remove'),
          onclick: () => { r.remove(); } }, icon('fa-trash')));
      (kind === 'speaker' ? speakers : relays).append(r);
      if (focus) r.querySelector('input').focus();
      return r;
    }
    function addSpeaker(s, focus) {
      row('speaker', [['ip', 'settings.targets.ip', s.ip, { inputmode: 'decimal' }], ['file', 'settings.targets.file', s.file],
        ['duration', 'settings.targets.count', s.duration, { inputmode: 'numeric' }],
        ['volume', 'settings.targets.volume', s.volume, { inputmode: 'numeric' }]], focus);
    }
    function addRelay(pair, focus) {
      const p = Array.isArray(pair) ? pair : [pair.ip, pair.port];
      row('relay', [['ip', 'settings.targets.ip', p[0], { inputmode: 'decimal' }],
        ['port', 'settings.targets.relay_no', p[1], { inputmode: 'numeric' }]], focus);
    }
    // The console reads relay<i>_... and speaker<i>_... from 0 while they go on.
    f.addEventListener('submit', () => {
      speakers.querySelectorAll('.row-edit').forEach((r, i) => {
        r.querySelectorAll('input').forEach((inp) => { inp.name = 'speaker' + i + '_' + inp.dataset.field; });
      });
      relays.querySelectorAll('.row-edit').forEach((r, i) => {
        r.querySelectorAll('input').forEach((inp) => { inp.name = 'relay' + i + '_' + inp.dataset.field; });
      });
      // Sent once: the page that answers says how it went.
      setTimeout(() => { save.disabled = true; save.setAttribute('aria-busy', 'true'); }, 0);
    });
    panel(c, async () => {
      const r = await api('/api/config');
      if (r.ok) {
        speakers.textContent = '';
        relays.textContent = '';
        (r.body.speakers || []).forEach((s) => addSpeaker(s));
        (r.body.relays || []).forEach((p) => addRelay(p));
      }
      return r;
    }, KNOWN);
  }

  function webPush(root) {
    const c = card(root, 'settings.push.title', 'fa-comment', 'card.settings.general');
    const state = el('p', { class: 'muted' });
    let key = '';
    const b64 = (s) => {
      const pad = '='.repeat((4 - (s.length % 4)) % 4);
      const raw = atob((s + pad).replace(/-/g, '+').replace(/_/g, '/'));
      return Uint8Array.from(raw, (ch) => ch.charCodeAt(0));
    };
    const on = button('settings.push.on', 'fa-bell', 'primary', async () => {
      await Q.lock(on, async () => {
        try {
          const reg = await navigator.serviceWorker.ready;
          const sub = await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: b64(key) });
          const r = await api('/api/push/subscribe', { json: sub.toJSON() });
          notify(r.ok ? t('settings.push.subscribed') : errorText(r.body, KNOWN), !r.ok);
        } catch (e) {
          notify(t('settings.push.refused'), true);
        }
      });
    });
    const off = button('settings.push.off', 'fa-bell-slash', '', async () => {
      await Q.lock(off, async () => {
        const reg = await navigator.serviceWorker.getRegistration();
        const sub = reg && await reg.pushManager.getSubscription();
        if (sub) {
          await api('/api/push/unsubscribe', { json: { endpoint: sub.endpoint } });
          await sub.unsubscribe();
        }
        notify(t('settings.push.unsubscribed'));
      });
    });
    c.append(state, actions(on, off));
    panel(c, async () => {
      const r = await api('/api/push/vapid-public-key');
      if (r.ok) {
        key = r.body.publicKey || '';
        const able = window.isSecureContext && 'PushManager' in window && key;
        state.textContent = t(able ? 'settings.push.hint' : 'settings.push.https');
        if (!able) setTimeout(() => { on.disabled = true; off.disabled = true; }, 0);
      }
      return r;
    }, KNOWN);
  }

  // ---- network and Wi-Fi -----------------------------------------------------------------

  function network(root) {
    const wired = formCard(root, {
      title: 'settings.network.wired', icon: 'fa-sitemap', load: '/api/network/status', save: '/api/network/configure',
      fields: [
        { name: 'mode', label: 'settings.network.mode', type: 'select',
          options: [['dhcp', 'settings.network.dhcp'], ['static', 'settings.network.static']] },
        { name: 'ip_address', label: 'settings.network.ip', dir: 'ltr', inputmode: 'decimal' },
        { name: 'subnet_mask', label: 'settings.network.mask', dir: 'ltr', inputmode: 'decimal' },
        { name: 'gateway', label: 'settings.network.gateway', dir: 'ltr', inputmode: 'decimal' },
        { name: 'dns', label: 'settings.network.dns', dir: 'ltr' },
      ],
      build: (v, loaded) => Object.assign({ interface: loaded.interface }, v),
      loaded: (b, c) => {
        const info = c.querySelector('.iface') || el('p', { class: 'muted iface' });
        info.textContent = '';
        info.append(t('settings.network.interface') + ': ', Q.isolate(b.interface || '—', 'ltr'));
        c.querySelector('.fields').before(info);
      },
    });
    // A new address may cut this very connection.
    askFirst(wired.card.querySelector('.actions .button.primary'), 'settings.network.confirm');

    formCard(root, {
      title: 'settings.network.console', icon: 'fa-id-card', load: '/api/network/settings', save: '/api/network/settings',
      fields: [
        { name: 'console_name', label: 'settings.general.name', dir: 'auto' },
        { name: 'mqtt_server', label: 'settings.mqtt.broker', dir: 'ltr' },
        { name: 'sip_server', label: 'settings.sip.server', dir: 'ltr' },
        { name: 'sip_user', label: 'settings.sip.user', dir: 'ltr' },
        { name: 'sip_password', label: 'settings.sip.password', type: 'secret' },
      ],
      pick: (b) => b.settings || {},
      build: (v) => {
        const out = Object.assign({}, v);
        if (out.sip_password === '***' || out.sip_password === '') delete out.sip_password;
        return out;
      },
    });
  }

  function wifi(root) {
    const c = card(root, 'settings.wifi.status', 'fa-wifi', 'card.settings.wifi');
    const info = el('div', { class: 'kvs' });
    const list = el('ul', { class: 'rows', id: 'wifi-networks' });
    const radio = button('settings.wifi.radio', 'fa-power-off', '', async () => {
      const r = await send(radio, '/api/network/wifi/radio', { json: { on: !status.radio_on }, known: KNOWN });
      if (!r.failed) p.reload();
    });
    const disconnect = button('settings.wifi.disconnect', 'fa-chain-broken', '', async () => {
      await send(disconnect, '/api/network/wifi/disconnect', { known: KNOWN, done: 'settings.wifi.applying' });
    });
    const scan = button('settings.wifi.scan', 'fa-search', 'primary', async () => {
      await Q.lock(scan, async () => {
        const r = await api('/api/network/wifi/scan?force=1');
        list.textContent = '';
        if (!r.ok || r.body.ok === false) { notify(errorText(r.body, KNOWN), true); return; }
        for (const n of r.body.networks || []) {
          const join = button('settings.wifi.connect', 'fa-link', 'small', () => connect(n.ssid, join));
          list.append(el('li', {}, el('span', { class: 'what' }, Q.isolate(n.ssid || '—', 'auto'),
            el('small', { class: 'muted' }, Q.isolate(String(n.signal === undefined ? '' : n.signal) + '%', 'ltr'))), join));
        }
        if (!list.children.length) list.append(el('li', { class: 'muted', i18n: 'settings.wifi.none' }));
      });
    });
    async function connect(ssid, btn, force) {
      const password = await confirm(t('settings.wifi.password_for') + ' ' + ssid, { input: { type: 'password', label: 'settings.wifi.password' } });
      if (password === null) return;
      const r = await send(btn, '/api/network/wifi/connect', { json: { ssid, password, hidden: false, force: !!force },
        known: KNOWN, done: 'settings.wifi.applying' });
      if (r.body.code === 'needs_confirm' && await confirm(t('settings.wifi.self_disconnect'), { danger: true })) {
        await send(btn, '/api/network/wifi/connect', { json: { ssid, password, hidden: false, force: true },
          known: KNOWN, done: 'settings.wifi.applying' });
      }
    }
    let status = {};
    c.append(info, actions(scan, radio, disconnect), list);
    const p = panel(c, async () => {
      const r = await api('/api/network/wifi/status');
      if (r.ok) {
        status = r.body;
        info.textContent = '';
        info.append(line('settings.wifi.network', status.ssid), line('settings.wifi.address', status.ip),
          line('settings.wifi.signal', status.signal === undefined ? '' : status.signal + '%'),
          line('settings.wifi.radio_state', t(status.radio_on ? 'frame.on' : 'frame.off')));
        if (status.supported === false) return { ok: true, unavailable: true };
      }
      return r;
    }, KNOWN);

    formCard(root, {
      title: 'settings.wifi.ap', icon: 'fa-rss', load: '/api/network/ap', save: '/api/network/ap',
      fields: [
        { name: 'enabled', label: 'settings.wifi.ap_on', type: 'checkbox' },
        { name: 'ssid', label: 'settings.wifi.network', dir: 'auto' },
        { name: 'password', label: 'settings.wifi.password', type: 'secret' },
        { name: 'channel', label: 'settings.wifi.channel', type: 'number', min: 1, max: 165 },
      ],
      pick: (b) => Object.assign({}, b.ap || {}, { enabled: !!(b.ap && b.ap.active) }),
      resource: 'card.settings.wifi',
    });
  }

  // ---- broker and cloud ------------------------------------------------------------------

  function mqtt(root) {
    formCard(root, {
      title: 'settings.mqtt.title', icon: 'fa-exchange', load: '/api/mqtt', save: '/api/mqtt',
      fields: [
        { name: 'mqtt_ip', label: 'settings.mqtt.broker', dir: 'ltr' },
        { name: 'sp_name', label: 'settings.general.name', dir: 'auto' },
        { name: 'mqtt_username', label: 'settings.mqtt.user', dir: 'ltr' },
        { name: 'mqtt_password', label: 'settings.mqtt.password', type: 'secret' },
        { name: 'server_mode', label: 'settings.mqtt.server_mode', type: 'checkbox' },
      ],
      // The broker always has a password; the page is never shown it.
      pick: (b) => Object.assign({}, b, { mqtt_password: '***' }),
    });

    const cloud = formCard(root, {
      title: 'settings.cloud.title', icon: 'fa-cloud', load: '/api/system/cloud_status', save: '/api/settings/cloud',
      fields: [
        { name: 'cloud_mqtt_enabled', label: 'settings.cloud.enabled', type: 'checkbox' },
        { name: 'cloud_auto_update_enabled', label: 'settings.cloud.auto_update', type: 'checkbox' },
      ],
      pick: () => data,
      loaded: (b, c) => {
        const state = c.querySelector('.cloud-state') || el('p', { class: 'cloud-state' });
        state.textContent = '';
        state.append(icon(b.connected ? 'fa-check-circle' : 'fa-times-circle'),
          el('span', { i18n: b.connected ? 'settings.cloud.connected' : 'settings.cloud.disconnected' }));
        c.querySelector('.fields').before(state);
      },
    });
    const register = button('settings.cloud.register', 'fa-plug', '', async () => {
      await send(register, '/api/cloud/register_device', { known: KNOWN, done: 'settings.cloud.registered' });
    });
    cloud.card.querySelector('.actions').append(register);

    const qr = card(root, 'settings.cloud.pairing', 'fa-qrcode', 'card.settings.mqtt');
    const img = el('img', { class: 'qr', width: 220, height: 220, alt: t('settings.cloud.qr_alt'), hidden: true });
    img.addEventListener('load', () => { img.hidden = false; });
    qr.append(el('p', { class: 'muted', i18n: 'settings.cloud.qr_hint' }), img);
    panel(qr, async () => {
      const r = await api('/api/cloud_qr');
      if (r.ok) img.src = '/api/cloud_qr';
      return r;
    });

    const users = card(root, 'settings.cloud.users', 'fa-users', 'card.settings.mqtt');
    const list = el('ul', { class: 'rows' });
    const f = form([{ name: 'username', label: 'settings.cloud.username', dir: 'auto' }]);
    const link = button('settings.cloud.link', 'fa-user-plus', 'primary', async () => {
      const r = await send(link, '/api/cloud/link_user', { json: { username: f.get().username.trim() }, known: KNOWN });
      if (!r.failed) up.reload();
    });
    users.append(list, f.el, actions(link));
    const up = panel(users, async () => {
      const r = await api('/api/cloud/linked_users');
      if (r.ok) {
        list.textContent = '';
        for (const u of r.body.users || []) {
          const name = typeof u === 'string' ? u : (u.username || u.name || '');
          const drop = button('settings.cloud.unlink', 'fa-user-times', 'small danger', async () => {
            if (!await confirm(t('settings.cloud.unlink_confirm') + ' ' + name, { danger: true })) return;
            const d = await send(drop, '/api/cloud/link_user/' + encodeURIComponent(name), { request: { method: 'DELETE' }, known: KNOWN });
            if (!d.failed) up.reload();
          });
          list.append(el('li', {}, Q.isolate(name, 'auto'), drop));
        }
        if (!list.children.length) list.append(el('li', { class: 'muted', i18n: 'settings.cloud.no_users' }));
      }
      return r;
    }, KNOWN);

    const perms = card(root, 'settings.cloud.permissions', 'fa-key', 'card.settings.mqtt');
    const plist = el('ul', { class: 'rows' });
    perms.append(plist);
    panel(perms, async () => {
      const r = await api('/api/cloud/permissions');
      if (r.ok) {
        plist.textContent = '';
        for (const name of Object.keys(r.body.users || {})) {
          const rights = button('settings.users.permissions', 'fa-shield', 'small',
            () => editRights(rights, name, '/api/cloud/permissions/' + encodeURIComponent(name)));
          plist.append(el('li', { 'data-cloud-user': name }, Q.isolate(name, 'auto'), rights));
        }
        if (!plist.children.length) plist.append(el('li', { class: 'muted', i18n: 'settings.cloud.no_users' }));
      }
      return r;
    }, KNOWN);
  }

  // A user's rights read from `path`, changed in the check boxes of the permission editor and
  // saved back there.
  async function editRights(button_, name, path) {
    await Q.lock(button_, async () => {
      const cur = await api(path);
      if (!cur.ok) return notify(errorText(cur.body, KNOWN), true);
      const rights = cur.body.permissions || {};
      const deny = await window.QIVPermissions.edit(name, rights.deny || []);
      if (deny === null) return undefined;
      const r = await api(path, { method: 'PUT', json: { deny, allow: rights.allow || [] } });
      if (!r.ok || r.body.success === false) notify(errorText(r.body, KNOWN), true);
      else notify(t('frame.saved'));
      return r;
    });
  }

  // ---- maintenance -----------------------------------------------------------------------

  function maintenance(root) {
    const sys = card(root, 'settings.maint.system', 'fa-power-off', 'card.settings.maintenance');
    const restart = button('settings.maint.restart', 'fa-refresh', '', async () => {
      if (!await confirm(t('settings.maint.restart_confirm'), { ok: 'settings.maint.restart' })) return;
      const r = await send(restart, '/api/restart', { known: KNOWN, done: false });
      if (!r.failed) Q.restarting();
    });
    const clear = button('settings.maint.clear_cache', 'fa-eraser', '', async () => {
      const r = await send(clear, '/api/system/clear_cache', { known: KNOWN, done: false });
      if (!r.failed) notify(t('settings.maint.freed') + ' ' + (r.body.freed_mb || 0) + ' MB');
    });
    const reset = button('settings.maint.factory', 'fa-exclamation-triangle', 'danger', async () => {
      const password = await confirm(t('settings.maint.factory_confirm'),
        { danger: true, ok: 'settings.maint.factory', input: { type: 'password', label: 'settings.admin.password' } });
      if (password === null) return;
      const r = await send(reset, '/api/factory_reset', { json: { confirm: 'FACTORY_RESET', password, wipe_backups: false },
        known: KNOWN, done: false });
      if (!r.failed) Q.restarting();
    });
    sys.append(actions(restart, clear, reset));
    panel(sys, null);

    backups(root);
    updates(root);

    const ca = card(root, 'settings.maint.ca', 'fa-certificate', 'card.settings.maintenance');
    const cainfo = el('div', { class: 'kvs' });
    const careset = button('settings.maint.ca_reset', 'fa-refresh', 'danger', async () => {
      if (!await confirm(t('settings.maint.ca_reset_confirm'), { danger: true })) return;
      const r = await send(careset, '/api/system/tls_reset', { known: KNOWN });
      if (!r.failed) cap.reload();
    });
    ca.append(cainfo, actions(el('a', { class: 'button', href: '/ca' }, icon('fa-download'), el('span', { i18n: 'settings.maint.ca_install' })), careset));
    const cap = panel(ca, async () => {
      const r = await api('/api/system/tls');
      if (r.ok) {
        cainfo.textContent = '';
        cainfo.append(line('settings.maint.ca_mode', r.body.mode), line('settings.maint.ca_until', r.body.leaf_to || r.body.device_ca_to));
      }
      return r;
    }, KNOWN);

    const retain = formCard(root, {
      title: 'settings.maint.retain', icon: 'fa-trash', save: '/api/device/clear_retain', saveKey: 'settings.maint.retain_clear',
      resource: 'card.settings.maintenance',
      fields: [
        { name: 'type', label: 'settings.maint.device_type', type: 'select',
          options: [['relay', 'settings.maint.type_relay'], ['smart_key', 'settings.maint.type_key'], ['air_sensor', 'settings.maint.type_air']] },
        { name: 'serial', label: 'settings.maint.serial', dir: 'ltr' },
      ],
    });
    const clearBtn = retain.card.querySelector('.actions .button.primary');
    clearBtn.classList.replace('primary', 'danger');
    askFirst(clearBtn, 'settings.maint.retain_confirm');
  }

  function upload(inputId, key) {
    const input = el('input', { type: 'file', id: inputId });
    return { input, el: el('div', { class: 'fields' }, el('label', { for: inputId, i18n: key }), input) };
  }

  function backups(root) {
    const c = card(root, 'settings.backup.title', 'fa-archive', 'card.settings.maintenance');
    const list = el('ul', { class: 'rows' });
    const run = button('settings.backup.run', 'fa-floppy-o', 'primary', async () => {
      const r = await send(run, '/api/backup/run-now', { known: KNOWN, done: 'settings.backup.done' });
      if (!r.failed) p.reload();
    });
    const file = upload('backup-file', 'settings.backup.file');
    const restore = button('settings.backup.restore', 'fa-upload', 'danger', async () => {
      if (!file.input.files.length) { notify(t('settings.backup.choose'), true); return; }
      if (!await confirm(t('settings.backup.restore_confirm'), { danger: true })) return;
      const body = new FormData();
      body.append('file', file.input.files[0]);
      await send(restore, '/api/mqtt/restore', { request: { method: 'POST', body }, known: KNOWN });
    });
    c.append(actions(run, el('a', { class: 'button', href: '/api/mqtt/backup', download: 'mqtt_backup.zip' },
      icon('fa-download'), el('span', { i18n: 'settings.backup.download' }))),
    el('h3', { i18n: 'settings.backup.local' }), list, file.el, actions(restore));
    const p = panel(c, async () => {
      const r = await api('/api/backup/local/list');
      if (r.ok) {
        list.textContent = '';
        for (const b of r.body.backups || []) {
          const name = typeof b === 'string' ? b : (b.date || b.name || '');
          const back = button('settings.backup.restore', 'fa-history', 'small', async () => {
            if (!await confirm(t('settings.backup.restore_confirm') + ' ' + name, { danger: true })) return;
            await send(back, '/api/backup/local/restore', { json: { date: name }, known: KNOWN });
          });
          list.append(el('li', {}, Q.isolate(name, 'ltr'), back));
        }
        if (!list.children.length) list.append(el('li', { class: 'muted', i18n: 'settings.backup.none' }));
      }
      return r;
    }, KNOWN);
  }

  function updates(root) {
    const c = card(root, 'settings.update.title', 'fa-cloud-download', 'card.settings.maintenance');
    const info = el('div', { class: 'kvs' });
    const bar = el('progress', { max: 100, value: 0, hidden: true, 'aria-label': t('settings.update.progress') });
    const file = upload('update-file', 'settings.update.file');
    const send_ = button('settings.update.upload', 'fa-upload', '', async () => {
      if (!file.input.files.length) { notify(t('settings.backup.choose'), true); return; }
      const body = new FormData();
      body.append('file', file.input.files[0]);
      await send(send_, '/api/software/upload', { request: { method: 'POST', body }, known: KNOWN, done: 'settings.update.uploaded' });
    });
    const applyManual = button('settings.update.apply', 'fa-play', 'danger', async () => {
      if (!await confirm(t('settings.update.confirm'), { danger: true })) return;
      const r = await send(applyManual, '/api/software/apply_update', { known: KNOWN, done: false });
      if (!r.failed) Q.restarting();
    });
    const check = button('settings.update.check', 'fa-search', '', () => p.reload());
    const cloudApply = button('settings.update.cloud_apply', 'fa-cloud-download', 'primary', async () => {
      if (!await confirm(t('settings.update.confirm'), { danger: true })) return;
      const r = await send(cloudApply, '/api/software/cloud_apply', { json: { auto_restart: true }, known: KNOWN, done: false });
      if (!r.failed && r.body.restarted !== false && r.body.pending_count) follow();
      else if (!r.failed) notify(t('settings.update.current'));
    });
    // The cloud update's progress until the console restarts.
    async function follow() {
      bar.hidden = false;
      const r = await api('/api/software/update_progress');
      if (!r.ok) return;
      const pct = Number(r.body.percent || r.body.progress || 0);
      bar.value = isFinite(pct) ? pct : 0;
      if (r.body.active === false && bar.value >= 100) { Q.restarting(); return; }
      setTimeout(follow, 2000);
    }
    c.append(info, bar, actions(check, cloudApply), el('h3', { i18n: 'settings.update.manual' }), file.el, actions(send_, applyManual));
    const p = panel(c, async () => {
      const r = await api('/api/software/update_notify?refresh=1');
      if (r.ok) {
        info.textContent = '';
        info.append(line('settings.update.local', r.body.local_app_version),
          line('settings.update.remote', r.body.remote_app_version),
          line('settings.update.state', t(r.body.in_progress ? 'settings.update.running'
            : r.body.update_available ? 'settings.update.available' : 'settings.update.current')));
        cloudApply.hidden = !r.body.update_available;
        if (r.body.in_progress) follow();
      }
      return r;
    }, KNOWN);
  }

  // ---- accounts --------------------------------------------------------------------------

  // The console user reaches the administrator's parts after giving the administrator's password.
  async function adminGate(root, build) {
    const who = await Q.me();
    if (!who || !who.user || !who.user.is_console || sessionStorage.getItem('qiv_admin_unlocked') === '1') {
      build(root);
      return;
    }
    const c = card(root, 'settings.admin.gate', 'fa-lock');
    const f = form([{ name: 'password', label: 'settings.admin.password', type: 'password' }]);
    const error = el('p', { class: 'error', role: 'alert', id: 'gate-error', hidden: true });
    const go = el('button', { type: 'submit', class: 'button primary', id: 'gate-submit' }, icon('fa-unlock'), el('span', { i18n: 'settings.admin.unlock' }));
    const wrap = el('form', { id: 'gate-form' }, el('p', { class: 'muted', i18n: 'settings.admin.gate_hint' }), f.el, error, actions(go));
    wrap.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const r = await Q.lock(go, () => api('/api/auth/verify-admin-password', { json: { password: f.get().password } }));
      if (r.ok) {
        sessionStorage.setItem('qiv_admin_unlocked', '1');
        c.remove();
        build(root);
        return;
      }
      error.textContent = '';
      error.append(errorText(r.body, KNOWN));
      error.hidden = false;
      f.input('password').value = '';
      f.input('password').focus();
    });
    c.append(wrap);
  }

  function credentials(root) {
    adminGate(root, (r) => {
      const fc = formCard(r, {
        title: 'settings.credentials.title', icon: 'fa-user-secret', save: '/api/credentials',
        fields: [
          { name: 'username', label: 'settings.users.username', dir: 'auto' },
          { name: 'password', label: 'settings.users.password', type: 'password' },
        ],
      });
      fc.form.el.before(el('p', { class: 'muted', id: 'credentials-hint', i18n: 'settings.credentials.hint' }));
    });
  }

  function adminUsers(root) {
    adminGate(root, (r) => {
      const c = card(r, 'settings.users.title', 'fa-users', 'card.settings.admin_users');
      const list = el('ul', { class: 'rows', id: 'user-list' });
      const f = form([
        { name: 'username', label: 'settings.users.username', dir: 'auto' },
        { name: 'password', label: 'settings.users.password', type: 'password' },
        { name: 'pin', label: 'settings.users.pin', inputmode: 'numeric', dir: 'ltr' },
        { name: 'is_admin', label: 'settings.users.admin', type: 'checkbox' },
      ]);
      const add = button('settings.users.add', 'fa-user-plus', 'primary', async () => {
        const v = f.get();
        const a = await send(add, '/api/admin/users', { json: Object.assign(v, { enabled: true }), known: KNOWN });
        if (!a.failed) p.reload();
      });
      c.append(list, el('h3', { i18n: 'settings.users.new' }), f.el, actions(add));
      const p = panel(c, async () => {
        const a = await api('/api/admin/users');
        if (a.ok) {
          list.textContent = '';
          for (const u of a.body.users || []) list.append(userRow(u, () => p.reload()));
        }
        return a;
      }, KNOWN);
    });
  }

  function userRow(u, changed) {
    const path = '/api/admin/users/' + encodeURIComponent(u.id);
    const enabled = el('input', { type: 'checkbox', id: 'enabled-' + u.id, checked: u.enabled !== false });
    enabled.addEventListener('change', async () => {
      const r = await api(path, { method: 'PUT', json: { enabled: enabled.checked } });
      if (!r.ok) { enabled.checked = !enabled.checked; notify(errorText(r.body, KNOWN), true); } else notify(t('frame.saved'));
    });
    const pw = button('settings.users.set_password', 'fa-key', 'small', async () => {
      const password = await confirm(t('settings.users.set_password') + ': ' + u.username, { input: { type: 'password', label: 'settings.users.password' } });
      if (password) await send(pw, path, { request: { method: 'PUT', json: { password } }, known: KNOWN });
    });
    const perms = button('settings.users.permissions', 'fa-shield', 'small',
      () => editRights(perms, u.username, '/api/admin/permissions/' + encodeURIComponent(u.id)));
    const del = button('settings.users.delete', 'fa-trash', 'small danger', async () => {
      if (!await confirm(t('settings.users.delete_confirm') + ' ' + u.username, { danger: true })) return;
      const r = await send(del, path, { request: { method: 'DELETE' }, known: KNOWN });
      if (!r.failed) changed();
    });
    const builtIn = u.id === 'admin' || u.is_console;
    return el('li', { 'data-user': u.id },
      el('span', { class: 'what' }, Q.isolate(u.username, 'auto'),
        el('small', { class: 'muted', i18n: u.is_admin ? 'settings.users.admin' : u.is_console ? 'settings.users.console' : 'settings.users.user' })),
      el('span', { class: 'actions' },
        builtIn ? null : el('span', { class: 'check' }, enabled, el('label', { for: 'enabled-' + u.id, i18n: 'settings.users.enabled' })),
        pw, builtIn ? null : perms, builtIn ? null : del));
  }

  // ---- telephony and devices -------------------------------------------------------------

  function sip(root) {
    formCard(root, {
      title: 'settings.sip.title', icon: 'fa-phone', load: '/api/sip/settings', save: '/api/sip/settings',
      fields: [
        { name: 'sip_enabled', label: 'settings.sip.enabled', type: 'checkbox' },
        { name: 'server', label: 'settings.sip.server', dir: 'ltr' },
        { name: 'username', label: 'settings.sip.user', dir: 'ltr' },
        { name: 'password', label: 'settings.sip.password', type: 'secret' },
        { name: 'ring_volume', label: 'settings.sip.ring_volume', type: 'range', min: 0, max: 100 },
        { name: 'auto_answer_intercom', label: 'settings.sip.auto_intercom', type: 'checkbox' },
        { name: 'p2p_enabled', label: 'settings.sip.p2p', type: 'checkbox' },
      ],
      build: (v, loaded) => Object.assign({}, loaded, v),
    });
    const pbx = card(root, 'settings.sip.pbx', 'fa-server', 'card.settings.sip');
    const info = el('div', { class: 'kvs' });
    pbx.append(info, actions(button('frame.refresh', 'fa-refresh', '', () => pp.reload())));
    const pp = panel(pbx, async () => {
      const r = await api('/api/asterisk/status?refresh=1');
      if (r.ok) {
        const s = r.body.status || {};
        info.textContent = '';
        info.append(line('settings.sip.pbx_running', t(s.running || s.active ? 'frame.on' : 'frame.off')),
          line('settings.sip.pbx_configured', t(s.configured ? 'frame.yes' : 'frame.no')));
      }
      return r;
    }, KNOWN);
  }

  // Devices found on the LAN, one picked and its settings read, changed and written.
  function lanDevices(root, o) {
    const c = card(root, o.title, o.icon, o.resource);
    const list = el('ul', { class: 'rows' });
    const f = form(o.fields);
    const edit = el('div', { hidden: true }, el('h3', { class: 'picked' }), f.el);
    let picked = null;
    const write = button('settings.lan.write', 'fa-check', 'primary', async () => {
      const r = await send(write, o.write, { json: Object.assign({ ip: picked.ip, mac: picked.mac }, f.get()), known: KNOWN });
      if (!r.failed) p.reload();
    });
    edit.append(actions(write));
    const discover = button('settings.lan.discover', 'fa-search', 'primary', async () => {
      await Q.lock(discover, async () => {
        const r = await api(o.discover, o.discoverPost ? { method: 'POST' } : undefined);
        list.textContent = '';
        if (!r.ok) { notify(r.unavailable ? t('frame.unavailable') : errorText(r.body, KNOWN), true); return; }
        for (const d of r.body.devices || []) {
          const open = button('settings.lan.open', 'fa-pencil', 'small', async () => {
            const rr = await Q.lock(open, () => api(o.read, { json: { ip: d.ip, mac: d.mac } }));
            if (!rr.ok) { notify(errorText(rr.body, KNOWN), true); return; }
            picked = d;
            f.set(rr.body.device || {});
            edit.querySelector('.picked').textContent = '';
            edit.querySelector('.picked').append(Q.isolate(d.ip, 'ltr'));
            edit.hidden = false;
            f.el.querySelector('input, select').focus();
          });
          list.append(el('li', {}, el('span', { class: 'what' }, Q.isolate(o.label(d), 'auto'),
            el('small', { class: 'muted' }, Q.isolate(d.ip || '', 'ltr'))), open));
        }
        if (!list.children.length) list.append(el('li', { class: 'muted', i18n: 'settings.lan.none' }));
      });
    });
    c.append(el('p', { class: 'muted', i18n: o.hint }), actions(discover), list, edit);
    const p = panel(c, () => api(o.defaults), KNOWN);
  }

  function airSensor(root) {
    lanDevices(root, {
      title: 'settings.air.title', icon: 'fa-leaf', resource: 'card.settings.air_sensor', hint: 'settings.air.hint',
      defaults: '/api/air_sensor/defaults', discover: '/api/air_sensor/discover', read: '/api/air_sensor/read', write: '/api/air_sensor/write',
      label: (d) => d.sensor_name || d.mac || d.ip,
      fields: [
        { name: 'sensor_name', label: 'settings.air.name', dir: 'ltr' },
        { name: 'server_ip', label: 'settings.mqtt.broker', dir: 'ltr' },
        { name: 'publish_interval', label: 'settings.air.interval', type: 'number', min: 1 },
        { name: 'dhcp', label: 'settings.network.dhcp', type: 'checkbox' },
        { name: 'ip_addr', label: 'settings.network.ip', dir: 'ltr' },
        { name: 'netmask', label: 'settings.network.mask', dir: 'ltr' },
        { name: 'gateway', label: 'settings.network.gateway', dir: 'ltr' },
        { name: 'dns', label: 'settings.network.dns', dir: 'ltr' },
      ],
    });
  }

  function speakerSetup(root) {
    lanDevices(root, {
      title: 'settings.speaker.title', icon: 'fa-volume-up', resource: 'card.settings.speaker_setup', hint: 'settings.speaker.hint',
      defaults: '/api/speaker_setup/defaults', discover: '/api/speaker_setup/discover', discoverPost: true,
      read: '/api/speaker_setup/read', write: '/api/speaker_setup/write',
      label: (d) => d.name || d.mac || d.ip,
      fields: [
        { name: 'name', label: 'settings.speaker.name', dir: 'auto' },
        { name: 'sp_no', label: 'settings.speaker.number', type: 'number', min: 1 },
        { name: 'broker_ip', label: 'settings.mqtt.broker', dir: 'ltr' },
        { name: 'group_no', label: 'settings.speaker.group', type: 'number', min: 600, max: 699 },
        { name: 'password', label: 'settings.speaker.password', type: 'secret' },
      ],
    });
  }

  // ---- console ---------------------------------------------------------------------------

  function display(root) {
    formCard(root, {
      title: 'settings.display.brightness', icon: 'fa-sun-o', load: '/api/display/brightness', save: '/api/display/brightness',
      fields: [{ name: 'percent', label: 'settings.display.level', type: 'range', min: 5, max: 100 }],
      build: (v) => ({ percent: v.percent, manual: true }),
      loaded: (b) => { if (b.available === false) notify(t('settings.display.none')); },
    });
    formCard(root, {
      title: 'settings.display.auto', icon: 'fa-adjust', load: '/api/display/auto', save: '/api/display/auto',
      fields: [
        { name: 'enabled', label: 'settings.display.auto_on', type: 'checkbox' },
        { name: 'day', label: 'settings.display.day', type: 'number', min: 5, max: 100 },
        { name: 'night', label: 'settings.display.night', type: 'number', min: 5, max: 100 },
      ],
      resource: 'card.settings.display',
    });
  }

  function bluetooth(root) {
    const c = card(root, 'settings.bt.title', 'fa-bluetooth', 'card.settings.bluetooth');
    const f = form([
      { name: 'name', label: 'settings.bt.name', dir: 'auto' },
      { name: 'powered', label: 'settings.bt.power', type: 'checkbox' },
      { name: 'discoverable', label: 'settings.bt.visible', type: 'checkbox' },
    ]);
    const devices = el('ul', { class: 'rows' });
    const save = button('frame.save', 'fa-check', 'primary', async () => {
      const v = f.get();
      const steps = [['/api/bluetooth/name', { name: v.name }], ['/api/bluetooth/power', { enabled: v.powered }],
        ['/api/bluetooth/discoverable', { discoverable: v.discoverable }]];
      for (const [path, json] of steps) {
        const r = await send(save, path, { json, known: KNOWN, done: false });
        if (r.failed) return;
      }
      notify(t('frame.saved'));
    });
    c.append(f.el, actions(save), el('h3', { i18n: 'settings.bt.devices' }), devices);
    panel(c, async () => {
      const r = await api('/api/bluetooth/status');
      if (r.ok) {
        f.set(r.body);
        if (r.body.supported === false) return { ok: true, unavailable: true };
        const d = await api('/api/bluetooth/devices');
        devices.textContent = '';
        for (const dev of (d.ok && d.body.devices) || []) {
          devices.append(el('li', {}, Q.isolate(dev.name || dev.address, 'auto'),
            el('small', { class: 'muted', i18n: dev.connected ? 'settings.bt.connected' : 'settings.bt.paired' })));
        }
      }
      return r;
    }, KNOWN);
  }

  function datetime(root) {
    const c = card(root, 'settings.time.title', 'fa-clock-o', 'card.settings.datetime');
    const info = el('div', { class: 'kvs' });
    const f = form([{ name: 'datetime', label: 'settings.time.new', type: 'datetime', dir: 'ltr', step: 1 }]);
    const set = button('settings.time.set', 'fa-check', 'primary', async () => {
      const v = f.get().datetime;
      if (!v) { notify(t('settings.time.missing'), true); return; }
      const text = v.replace('T', ' ') + (v.length === 16 ? ':00' : '');
      const r = await send(set, '/api/datetime/set', { json: { console_name: data.sp_name || 'Console', datetime: text }, known: KNOWN });
      if (!r.failed) p.reload();
    });
    const sync = button('settings.time.sync', 'fa-globe', '', () => send(sync, '/api/datetime/sync', { known: KNOWN }));
    const ntp = el('input', { type: 'checkbox', id: 'ntp-on' });
    ntp.addEventListener('change', async () => {
      const r = await api('/api/datetime/ntp/set', { json: { enable: ntp.checked } });
      if (!r.ok || r.body.success === false) { ntp.checked = !ntp.checked; notify(errorText(r.body, KNOWN), true); } else notify(t('frame.saved'));
    });
    c.append(info, f.el, actions(set, sync), el('div', { class: 'check' }, ntp, el('label', { for: 'ntp-on', i18n: 'settings.time.ntp' })));
    const p = panel(c, async () => {
      const r = await api('/api/datetime/info');
      if (r.ok) {
        info.textContent = '';
        info.append(line('settings.time.now', r.body.current_datetime), line('settings.time.zone', r.body.timezone));
        ntp.checked = !!r.body.ntp_enabled;
      }
      return r;
    }, KNOWN);
  }

  function language(root) {
    const c = card(root, 'settings.lang.title', 'fa-language', 'card.settings.language');
    const f = form([{ name: 'language', label: 'settings.lang.console', type: 'select',
      options: [['fa', 'settings.lang.fa'], ['en', 'settings.lang.en'], ['ar', 'settings.lang.ar']] }]);
    const save = button('frame.save', 'fa-check', 'primary', async () => {
      const r = await send(save, '/api/i18n/set-language', { json: f.get(), known: KNOWN, done: false });
      if (!r.failed) location.replace(location.pathname + location.search);
    });
    c.append(el('p', { class: 'muted', i18n: 'settings.lang.hint' }), f.el, actions(save));
    panel(c, async () => {
      const r = await api('/api/i18n/current-language');
      if (r.ok) f.set({ language: r.body.language });
      return r;
    });
  }

  function location_(root) {
    const c = card(root, 'settings.place.title', 'fa-map-marker', 'card.settings.location');
    const f = form([
      { name: 'country', label: 'settings.place.country', type: 'select' },
      { name: 'city', label: 'settings.place.city', type: 'select' },
      { name: 'latitude', label: 'settings.place.lat', type: 'number', step: 'any', dir: 'ltr' },
      { name: 'longitude', label: 'settings.place.lon', type: 'number', step: 'any', dir: 'ltr' },
    ]);
    let cities = [];
    let zone = '';
    const fill = (select, items, value) => {
      select.textContent = '';
      for (const it of items) select.append(el('option', { value: it.id }, it.name || it.id));
      if (value) select.value = value;
    };
    async function loadCities(country, city) {
      const r = await api('/api/location/cities?country=' + encodeURIComponent(country));
      cities = (r.ok && r.body.cities) || [];
      zone = (r.ok && r.body.timezone) || '';
      fill(f.input('city'), cities, city);
      return r;
    }
    f.input('country').addEventListener('change', () => loadCities(f.input('country').value));
    f.input('city').addEventListener('change', () => {
      const city = cities.find((x) => x.id === f.input('city').value);
      if (city) f.set({ latitude: city.latitude, longitude: city.longitude });
    });
    const save = button('frame.save', 'fa-check', 'primary', () => {
      const v = f.get();
      return send(save, '/api/location/config', { json: Object.assign(v, { timezone: zone }), known: KNOWN });
    });
    c.append(f.el, actions(save));
    panel(c, async () => {
      const [cfg, countries] = await Promise.all([api('/api/location/config'), api('/api/location/countries')]);
      if (!cfg.ok) return cfg;
      if (!countries.ok) return countries;
      const conf = cfg.body.config || {};
      fill(f.input('country'), countries.body.countries || [], conf.country);
      const r = await loadCities(conf.country || f.input('country').value, conf.city);
      f.set({ latitude: conf.latitude, longitude: conf.longitude });
      return r;
    }, KNOWN);
  }

  const SECTIONS = {
    general, network, wifi, mqtt, maintenance, credentials, admin_users: adminUsers, sip,
    air_sensor: airSensor, speaker_setup: speakerSetup, display, bluetooth, datetime, language,
    location: location_,
  };

  Q.ready.then(() => {
    const root = document.getElementById('section');
    if (!root) return;
    const build = SECTIONS[root.dataset.section];
    if (build) build(root);
    Q.applyResources(root);
  });
})();
