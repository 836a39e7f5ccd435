// Shared by every page: texts, the language choice, the header with its menu, the kiosk's PIN
// lock, feedback that stays in sight, text of the other direction, and the installable app.
//
// How a page uses it (its own script, loaded after this one with `defer`):
//   await QIV.ready                texts are in, the frame is set up
//   QIV.t('music.play')            a text in the page's language ('' when the language lacks it)
//   QIV.el('p', {class: 'x'}, ...) an element; children that are strings go in as text, never HTML
//   QIV.api(path, {json, method}) {ok, status, body, absent, unavailable}: `absent` when the
//                                  console has no such route (the router's plain 404 or 405),
//                                  `unavailable` also for 501 and 503; never throws
//   QIV.panel(card, load)          a card that loads: `load(panel)` gives the api() answer it
//                                  rests on; the card shows loading, an error with a retry, or the
//                                  "not available" note with its controls off; panel.reload()
//   QIV.form(fields)               labelled controls from a table; .get(), .set(values)
//   QIV.lock(button, work)         the button stays off until work() has answered
//   QIV.send(button, path, opts)   lock + api() + a notice of the outcome; gives the answer
//   QIV.stream(path, {message, state}) a console event stream kept open
//   QIV.confirm(text, opts)        a question in the page: true/false, or the typed text/null
//                                  with `opts.input`
//   QIV.me(), QIV.allowed(id)      the session user and whether it may use a resource id
//   QIV.restarting()               the overlay that waits for the console to come back
//   QIV.notify, errorText, isolate, numberList   feedback; numbers and server texts kept whole
// Markup: an element with data-resource="card.x.y" is shown only to users allowed that id (the
// header's menu entries too: a new page adds its line to page_header.html), and with data-admin
// besides only to administrators and the console user; an element with a data-i18n attribute
// gets the text of the key it names.
(function () {
  'use strict';
  const context = window.PAGE_CONTEXT || {};
  let lang = document.documentElement.lang || 'fa';
  let strings = {};
  // Paths whose feature this page found not on the console (the page tests accept their failed
  // loads, and only theirs).
  const unavailablePaths = [];

  // {"music": {"play": "…"}} -> {"music.play": "…"}
  function flatten(node, prefix, out) {
    for (const [key, value] of Object.entries(node || {})) {
      const name = prefix ? prefix + '.' + key : key;
      if (value && typeof value === 'object') flatten(value, name, out);
      else if (typeof value === 'string') out[name] = value;
    }
    return out;
  }

  function t(key) {
    return Object.prototype.hasOwnProperty.call(strings, key) ? strings[key] : '';
  }

  function apply(root) {
    (root || document).querySelectorAll('[data-i18n]').forEach((el) => {
      // Text the server already wrote stays when the language lacks the key.
      const text = t(el.dataset.i18n);
      if (text || !el.textContent.trim()) el.textContent = text;
    });
    (root || document).querySelectorAll('[data-i18n-placeholder]').forEach((el) => {
      el.placeholder = t(el.dataset.i18nPlaceholder);
    });
    (root || document).querySelectorAll('[data-i18n-label]').forEach((el) => {
      el.setAttribute('aria-label', t(el.dataset.i18nLabel));
    });
    const title = t('app.title');
    if (title && !document.title) document.title = title;
  }

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key === 'i18n') { node.dataset.i18n = value; node.textContent = t(value); }
      else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
      else if (key in node && typeof value !== 'string') node[key] = value;
      else node.setAttribute(key, value === true ? '' : value);
    }
    for (const child of children.flat(Infinity)) {
      if (child === undefined || child === null || child === false) continue;
      node.append(child instanceof Node ? child : String(child));
    }
    return node;
  }

  function icon(name) {
    return el('i', { class: 'fa ' + name, 'aria-hidden': 'true' });
  }

  // Answers still to come, for the page tests; the frame's own start counts as one.
  let pending = 1;
  async function api(path, options) {
    pending += 1;
    try {
      return await request(path, options);
    } finally {
      pending -= 1;
    }
  }

  async function request(path, options) {
    const opts = Object.assign({ credentials: 'same-origin', headers: {} }, options || {});
    if (opts.json !== undefined) {
      opts.method = opts.method || 'POST';
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(opts.json);
      delete opts.json;
    }
    let r;
    try {
      r = await fetch(path, opts);
    } catch (e) {
      return { ok: false, status: 0, body: {}, absent: false, unavailable: false };
    }
    const type = r.headers.get('Content-Type') || '';
    let body = {};
    let text = '';
    try {
      if (type.includes('json')) body = await r.json();
      else text = await r.text();
    } catch (e) {
      body = {};
    }
    // The router's own answer when no route has the path (or not this method): a route's own
    // "not found" comes as JSON.
    const missing = (r.status === 404 && text.trim() === 'Not Found') ||
      (r.status === 405 && text.trim() === 'Method Not Allowed');
    const unavailable = missing || r.status === 501 || r.status === 503;
    if (unavailable) unavailablePaths.push(new URL(path, location.href).pathname);
    return {
      ok: r.ok, status: r.status, body: body || {}, text,
      absent: missing, unavailable,
    };
  }

  // Words of the console's own Persian texts that come without their zero-width non-joiner, as
  // they are spelled.
  const JOINED_WORDS = {
    'آمادهسازی': 'آماده\u200cسازی',
    'استریمها': 'استریم\u200cها',
    'استریمهای': 'استریم\u200cهای',
    'دادهای': 'داده\u200cای',
    'دادههای': 'داده\u200cهای',
    'دوربینها': 'دوربین\u200cها',
    'راهاندازی': 'راه\u200cاندازی',
    'زمانبندی': 'زمان\u200cبندی',
    'زمانبندیها': 'زمان\u200cبندی\u200cها',
    'سریالها': 'سریال\u200cها',
    'فایلها': 'فایل\u200cها',
    'فایلهای': 'فایل\u200cهای',
    'لامپها': 'لامپ\u200cها',
    'موزیکها': 'موزیک\u200cها',
    'میتواند': 'می\u200cتواند',
    'میشود': 'می\u200cشود',
    'نمیتواند': 'نمی\u200cتواند',
    'نمیتوانند': 'نمی\u200cتوانند',
    'همگامسازی': 'همگام\u200cسازی',
    'پخشهای': 'پخش\u200cهای',
    'پلیلیست': 'پلی\u200cلیست',
    'پلیلیستها': 'پلی\u200cلیست\u200cها',
    'چراغها': 'چراغ\u200cها',
    'کانالهای': 'کانال\u200cهای',
    'گروهها': 'گروه\u200cها',
  };
  function spelled(text) {
    return text.replace(/[\u0600-\u06FF]+/g, (word) => JOINED_WORDS[word] || word);
  }

  // Text in a run of its own direction: numbers, codes and server texts inside the page's text.
  function isolate(text, dir) {
    const b = document.createElement('bdi');
    if (dir) b.dir = dir;
    b.textContent = dir === 'ltr' ? String(text) : spelled(String(text));
    return b;
  }

  // Numbers (speaker numbers, ports) as one left-to-right run, as they are typed: "101, 102"
  // stays so inside right-to-left text.
  function numberList(values) {
    return isolate((values || []).join(', '), 'ltr');
  }

  // An error answer in the page's language: its `error_key`, a known text of the console, or a
  // known text followed by the detail after its ": ", whose own words keep their direction.
  // `known` maps the console's texts (or their beginnings, ending in ": ") to text keys.
  function errorText(body, known) {
    const out = document.createDocumentFragment();
    const error = body && typeof body.error === 'string' ? body.error
      : body && typeof body.message === 'string' && body.ok === false ? body.message : '';
    if (body && body.error_key && t(body.error_key)) {
      out.append(t(body.error_key));
      return out;
    }
    for (const [text, key] of Object.entries(Object.assign({}, commonErrors, known || {}))) {
      if (text.endsWith(': ') && error.startsWith(text)) {
        out.append(t(key) + ': ', isolate(error.slice(text.length), 'auto'));
        return out;
      }
      if (error === text) {
        out.append(t(key));
        return out;
      }
    }
    if (error) out.append(isolate(error, 'auto'));
    else out.append(t('common.failed'));
    return out;
  }
  // Refusals every route may give.
  const commonErrors = {
    'لطفاً ابتدا وارد شوید': 'frame.login_needed',
    'not_logged_in': 'frame.login_needed',
    'forbidden': 'frame.forbidden',
    'pin_locked': 'frame.locked',
    'too_many_attempts': 'login.throttled',
    'خطا در ذخیره: ': 'frame.save_failed',
  };

  // One line of feedback at the bottom of the window, where a phone still shows it; at the top
  // instead while the bottom would cover the controls just used (Play and Stop after a play).
  let noticeTimer = 0;
  let lastControl = null;
  const noticeWatch = new ResizeObserver(() => placeNotice());
  document.addEventListener('pointerdown', (ev) => { lastControl = ev.target.closest && ev.target.closest(CONTROLS); }, true);
  document.addEventListener('focusin', (ev) => { lastControl = ev.target.closest && ev.target.closest(CONTROLS); });
  window.addEventListener('scroll', () => placeNotice(), { passive: true });

  // The row of controls the person used last.
  function usedControls() {
    return lastControl && lastControl.isConnected ? (lastControl.closest('.actions') || lastControl) : null;
  }

  function placeNotice() {
    const box = document.getElementById('notice');
    if (!box || box.hidden) return;
    const near = usedControls();
    box.classList.remove('top');
    if (!near) return;
    const a = box.getBoundingClientRect();
    const b = near.getBoundingClientRect();
    box.classList.toggle('top', a.bottom > b.top && a.top < b.bottom && a.right > b.left && a.left < b.right);
  }

  function notify(content, isError) {
    let box = document.getElementById('notice');
    if (!box) {
      box = el('div', { id: 'notice', class: 'notice', role: 'status', 'aria-live': 'polite' });
      document.body.append(box);
    }
    box.textContent = '';
    box.append(content);
    box.classList.toggle('error', !!isError);
    box.hidden = false;
    noticeWatch.disconnect();
    const near = usedControls();
    if (near) noticeWatch.observe(near);
    placeNotice();
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => { box.hidden = true; noticeWatch.disconnect(); }, isError ? 10000 : 5000);
  }

  // The controls of a card, off while it loads, fails or is not available (links that act as
  // buttons too: they leave the keyboard's way and take no clicks).
  const CONTROLS = 'input, select, textarea, button:not(.panel-retry), a.button';
  function setControls(root, on) {
    root.querySelectorAll(CONTROLS).forEach((c) => {
      if (c.closest('.panel-status')) return;
      const link = c.tagName === 'A';
      if (on) {
        if (!c.dataset.panelOff) return;
        delete c.dataset.panelOff;
        c.removeAttribute('aria-disabled');
        if (link) c.removeAttribute('tabindex');
        else c.disabled = false;
      } else if (!c.dataset.panelOff && !c.disabled) {
        c.dataset.panelOff = '1';
        c.setAttribute('aria-disabled', 'true');
        if (link) c.tabIndex = -1;
        else c.disabled = true;
      }
    });
  }

  function panel(root, load, known) {
    let status = root.querySelector(':scope > .panel-status');
    if (!status) {
      status = el('div', { class: 'panel-status', role: 'status', 'aria-live': 'polite' });
      const heading = root.querySelector(':scope > h2, :scope > h3');
      if (heading) heading.after(status);
      else root.prepend(status);
    }
    const p = {
      root,
      state: '',
      show(state, answer) {
        p.state = state;
        root.dataset.state = state;
        root.setAttribute('aria-busy', state === 'loading' ? 'true' : 'false');
        status.textContent = '';
        status.className = 'panel-status ' + state;
        setControls(root, state === 'ready');
        if (state === 'loading') status.append(icon('fa-spinner fa-spin'), el('span', { i18n: 'frame.loading' }));
        if (state === 'unavailable') status.append(icon('fa-ban'), el('span', { i18n: 'frame.unavailable' }));
        if (state === 'error') {
          status.append(el('span', { class: 'error' }, errorText(answer && answer.body, known)),
            el('button', { type: 'button', class: 'button small panel-retry', onclick: () => p.reload() },
              icon('fa-refresh'), el('span', { i18n: 'frame.retry' })));
        }
      },
      async reload() {
        p.show('loading');
        let answer;
        try {
          answer = load ? await load(p) : { ok: true };
        } catch (e) {
          answer = { ok: false, status: 0, body: {} };
        }
        if (answer && answer.unavailable) p.show('unavailable');
        else if (answer && answer.ok === false) p.show('error', answer);
        else p.show('ready');
        return answer;
      },
    };
    p.reload();
    return p;
  }

  // Labelled controls from a table: {name, label (text key), type: text|number|password|secret|
  // checkbox|select|range|textarea|datetime, options: [[value, text key]], dir, min, max, hint}.
  // A `secret` shows "***" for a stored value and gives "***" back unless changed, so the console
  // keeps what it has.
  let formCount = 0;
  function form(fields) {
    const root = el('div', { class: 'fields' });
    const inputs = {};
    for (const f of fields) {
      const id = 'f' + (++formCount) + '-' + f.name;
      let input;
      if (f.type === 'select') {
        input = el('select', { id, name: f.name },
          (f.options || []).map(([value, key]) => el('option', { value, i18n: key })));
      } else if (f.type === 'textarea') {
        input = el('textarea', { id, name: f.name, rows: 3, dir: f.dir });
      } else {
        const type = { secret: 'password', datetime: 'datetime-local' }[f.type] || f.type || 'text';
        input = el('input', {
          id, name: f.name, type, dir: f.dir, min: f.min, max: f.max, step: f.step,
          autocomplete: f.type === 'secret' || f.type === 'password' ? 'new-password' : 'off',
          inputmode: f.inputmode,
        });
      }
      inputs[f.name] = { f, input };
      const label = el('label', { for: id, i18n: f.label });
      if (f.type === 'checkbox') {
        root.append(el('div', { class: 'check' }, input, label));
      } else {
        root.append(label, input);
      }
      if (f.hint) root.append(el('p', { class: 'muted hint', i18n: f.hint }));
    }
    return {
      el: root,
      inputs,
      input: (name) => inputs[name].input,
      get() {
        const out = {};
        for (const [name, { f, input }] of Object.entries(inputs)) {
          if (f.type === 'checkbox') out[name] = input.checked;
          else if (f.type === 'number' || f.type === 'range') out[name] = input.value === '' ? null : Number(input.value);
          else out[name] = input.value;
        }
        return out;
      },
      set(values) {
        for (const [name, { f, input }] of Object.entries(inputs)) {
          if (!values || !(name in values)) continue;
          const v = values[name];
          if (f.type === 'checkbox') input.checked = v === true || v === 1 || v === 'true' || v === '1';
          else if (f.type === 'secret') input.value = v ? '***' : '';
          else input.value = v === null || v === undefined ? '' : String(v);
        }
      },
    };
  }

  async function lock(button, work) {
    if (button.disabled) return undefined;
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    try {
      return await work();
    } finally {
      button.disabled = false;
      button.removeAttribute('aria-busy');
    }
  }

  // A change sent with its button locked until answered, and its outcome told.
  async function send(button, path, opts) {
    const o = opts || {};
    return lock(button, async () => {
      const r = await api(path, o.request || { json: o.json === undefined ? {} : o.json, method: o.method });
      const failed = !r.ok || r.body.success === false || r.body.ok === false;
      if (r.unavailable) notify(t('frame.unavailable'), true);
      else if (failed) notify(errorText(r.body, o.known), true);
      else if (o.done !== false) notify(t(o.done || 'frame.saved'));
      return Object.assign(r, { failed });
    });
  }

  // A question in the page (never the browser's own box): resolves true/false, or with
  // `input` {type, label} the typed text / null.
  function confirm(text, opts) {
    const o = opts || {};
    return new Promise((resolve) => {
      const field = o.input ? el('input', { type: o.input.type || 'text', id: 'confirm-input',
        autocomplete: 'off', dir: o.input.dir }) : null;
      const ok = el('button', { type: 'submit', class: 'button ' + (o.danger ? 'danger' : 'primary'), value: 'ok' },
        el('span', { i18n: o.ok || 'frame.ok' }));
      const cancel = el('button', { type: 'button', class: 'button', value: 'cancel' }, el('span', { i18n: 'frame.cancel' }));
      const box = el('dialog', { class: 'card confirm', 'aria-labelledby': 'confirm-text' },
        el('form', { method: 'dialog' },
          el('p', { id: 'confirm-text' }, text),
          field ? el('label', { for: 'confirm-input', i18n: o.input.label }) : null, field,
          el('div', { class: 'actions' }, ok, cancel)));
      let answered = false;
      const finish = (yes) => {
        if (answered) return;
        answered = true;
        box.close();
        box.remove();
        resolve(field ? (yes ? field.value : null) : yes);
      };
      box.querySelector('form').addEventListener('submit', (ev) => { ev.preventDefault(); finish(true); });
      cancel.addEventListener('click', () => finish(false));
      box.addEventListener('cancel', (ev) => { ev.preventDefault(); finish(false); });
      document.body.append(box);
      box.showModal();
      (field || cancel).focus();
    });
  }

  // A console event stream that stays open: `message(data)` gets each event's JSON, `state(open)`
  // each change of the link. EventSource retries a dropped line by itself; one the browser gave
  // up on is opened again here.
  function stream(path, handlers) {
    const source = new EventSource(path);
    source.onopen = () => handlers.state(true);
    source.onmessage = (ev) => {
      let data;
      try {
        data = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      handlers.message(data);
    };
    source.onerror = () => {
      handlers.state(false);
      if (source.readyState === EventSource.CLOSED) {
        source.close();
        setTimeout(() => stream(path, handlers), 5000);
      }
    };
  }

  let mePromise = null;
  let meAnswer = null;
  function me() {
    if (!mePromise) {
      mePromise = api('/api/auth/me').then((r) => { meAnswer = r.ok ? r.body : null; return meAnswer; });
    }
    return mePromise;
  }

  // The user may use `resource` unless it or one of its dot prefixes is denied; the built-in
  // administrator always may.
  function allowed(resource) {
    if (!resource) return true;
    if (!meAnswer || !meAnswer.user) return false;
    if (meAnswer.user.id === 'admin') return true;
    const deny = (meAnswer.permissions && meAnswer.permissions.deny) || [];
    const parts = String(resource).trim().split('.');
    for (let i = 1; i <= parts.length; i++) {
      if (deny.includes(parts.slice(0, i).join('.'))) return false;
    }
    return true;
  }

  // Administrators, and the console user behind the administrator's password.
  function mayAdminister() {
    const user = meAnswer && meAnswer.user;
    return !!user && (user.is_admin === true || user.is_console === true || user.id === 'admin');
  }

  // Elements with data-admin are the administrator's whatever the rights say.
  function applyResources(root) {
    (root || document).querySelectorAll('[data-resource]').forEach((node) => {
      node.hidden = !allowed(node.dataset.resource) || (node.hasAttribute('data-admin') && !mayAdminister());
    });
    document.documentElement.classList.add('qiv-perms');
  }

  // The console is restarting: a note over the page until it answers again, then a fresh page.
  function restarting() {
    if (document.getElementById('restart-overlay')) return;
    const overlay = el('div', { id: 'restart-overlay', class: 'overlay', role: 'alertdialog', 'aria-live': 'assertive',
      'aria-labelledby': 'restart-text' },
      el('div', { class: 'card' }, icon('fa-refresh fa-spin'), el('p', { id: 'restart-text', i18n: 'frame.restarting' })));
    document.body.append(overlay);
    const started = Date.now();
    let wentDown = false;
    const poll = async () => {
      let up = false;
      try {
        const r = await fetch('/api/i18n/current-language', { cache: 'no-store', credentials: 'same-origin' });
        up = r.ok;
      } catch (e) {
        up = false;
      }
      if (!up) wentDown = true;
      // Back after having gone away, or never gone within half a minute.
      if (up && (wentDown || Date.now() - started > 30000)) {
        location.reload();
        return;
      }
      setTimeout(poll, 2000);
    };
    setTimeout(poll, 2500);
  }

  function setupLanguage() {
    const select = document.getElementById('lang-select');
    if (!select) return;
    select.value = lang;
    select.addEventListener('change', async () => {
      await api('/api/i18n/set-language', { json: { language: select.value } });
      // A fresh GET of this address: a reload would send a login form again.
      window.location.replace(window.location.pathname + window.location.search);
    });
  }

  function setupMenu() {
    const button = document.getElementById('menu-button');
    const menu = document.getElementById('menu');
    if (!button || !menu) return;
    const close = () => { menu.hidden = true; button.setAttribute('aria-expanded', 'false'); };
    button.addEventListener('click', () => {
      menu.hidden = !menu.hidden;
      button.setAttribute('aria-expanded', String(!menu.hidden));
      if (!menu.hidden) {
        const first = menu.querySelector('a:not([hidden])');
        if (first) first.focus();
      }
    });
    menu.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') { close(); button.focus(); }
    });
    document.addEventListener('click', (ev) => {
      if (!menu.hidden && !menu.contains(ev.target) && !button.contains(ev.target)) close();
    });
    menu.querySelectorAll('a').forEach((a) => {
      if (a.getAttribute('href') === location.pathname) a.setAttribute('aria-current', 'page');
    });
  }

  // The badge of an available software update on the entries that lead to it.
  async function updateBadge() {
    if (!document.querySelector('[data-badge="update"]') || !allowed('page.settings')) return;
    const r = await api('/api/software/update_notify');
    const on = r.ok && r.body.update_available === true;
    document.querySelectorAll('[data-badge="update"]').forEach((b) => { b.hidden = !on; });
  }

  // The kiosk has no keyboard: the console's on-screen one comes up while a text field has focus.
  function setupKeyboard() {
    if (!context.is_localhost) return;
    let missing = false;
    let closeTimer = 0;
    const textField = (node) => node && (node.tagName === 'TEXTAREA' ||
      (node.tagName === 'INPUT' && ['text', 'password', 'number', 'search', 'email', 'url', 'tel', 'datetime-local', '']
        .includes((node.getAttribute('type') || '').toLowerCase())));
    const call = async (path) => {
      if (missing) return;
      const r = await api(path, { method: 'POST' });
      if (r.absent) missing = true;
    };
    document.addEventListener('focusin', (ev) => {
      if (!textField(ev.target)) return;
      clearTimeout(closeTimer);
      call('/open_keyboard');
    });
    document.addEventListener('focusout', (ev) => {
      if (!textField(ev.target)) return;
      // Focus moving to the next field keeps the keyboard up.
      closeTimer = setTimeout(() => { if (!textField(document.activeElement)) call('/close_keyboard'); }, 300);
    });
  }

  // The kiosk's lock: the console user on the console's own screen locks it from the header, and
  // a locked session shows the PIN form over every page.
  async function setupPinLock(user) {
    const overlay = document.getElementById('pin-overlay');
    if (!overlay || !user) return;
    const show = () => {
      overlay.hidden = false;
      document.getElementById('pin-input').focus();
    };
    const lockButton = document.getElementById('pin-lock');
    if (lockButton && user.is_console && context.is_localhost) {
      lockButton.hidden = false;
      lockButton.addEventListener('click', async () => {
        const r = await lock(lockButton, () => api('/api/auth/pin/lock', { json: {} }));
        if (!r) return;
        if (r.ok && r.body.success !== false) show();
        else notify(errorText(r.body), true);
      });
    }
    if (user.pin_locked) show();
    document.getElementById('pin-form').addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const input = document.getElementById('pin-input');
      const r = await api('/api/auth/pin/unlock', { json: { pin: input.value } });
      const error = document.getElementById('pin-error');
      if (r.ok) {
        overlay.hidden = true;
        error.hidden = true;
      } else {
        error.textContent = t('pin.wrong');
        error.hidden = false;
      }
      input.value = '';
    });
  }

  // Pages that are static files carry no texts: they follow the language chosen on this browser.
  async function loadStrings() {
    if (context.t) {
      strings = flatten(context.t, '', {});
      return;
    }
    if (document.documentElement.dataset.lang === 'auto') {
      const cookie = document.cookie.split('; ').find((c) => c.startsWith('language='));
      const chosen = cookie ? cookie.slice('language='.length) : '';
      if (['fa', 'en', 'ar'].includes(chosen)) lang = chosen;
      else {
        const r = await api('/api/i18n/current-language');
        if (r.ok && ['fa', 'en', 'ar'].includes(r.body.language)) lang = r.body.language;
      }
      document.documentElement.lang = lang;
      document.documentElement.dir = lang === 'en' ? 'ltr' : 'rtl';
    }
    const r = await api('/api/i18n/translations?lang=' + encodeURIComponent(lang));
    strings = (r.body && r.body.translations) || {};
  }

  // Pages that switch to HTTPS for the microphone (the SIP and paging page, the music page's
  // cast section): away from the console itself the browser then warns about the console's own
  // certificate until it is installed from /ca. The link says so before the switch.
  function switchesToHttps(url) {
    if (location.protocol !== 'http:' || context.is_localhost || !Number(context.qiv_https_port)) return false;
    if (url.origin !== location.origin) return false;
    return url.pathname === '/sip_paging' ||
      (url.pathname.startsWith('/music') && (url.searchParams.get('section') || '').toLowerCase() === 'cast');
  }
  // Goes to `href`, first saying what the switch to HTTPS brings; false when the user stays.
  async function secureSwitch(href) {
    const url = new URL(href, location.href);
    if (!switchesToHttps(url)) {
      location.href = url.href;
      return true;
    }
    const text = el('span', {}, t('frame.secure_page'), ' ',
      el('a', { href: '/ca' }, t('frame.secure_ca'), ' ', isolate('/ca', 'ltr')));
    if (!(await confirm(text, { ok: 'frame.secure_go' }))) return false;
    location.href = url.href;
    return true;
  }
  document.addEventListener('click', (ev) => {
    const a = ev.target.closest && ev.target.closest('a[href]');
    if (!a || ev.defaultPrevented || ev.button !== 0 || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
    if (!switchesToHttps(new URL(a.href, location.href))) return;
    ev.preventDefault();
    secureSwitch(a.href);
  });

  const ready = (async () => {
    try {
      await loadStrings();
    } catch (e) {
      strings = {};
    }
    apply();
    setupLanguage();
    setupMenu();
    setupKeyboard();
    const hidden = window.QA_HIDDEN || [];
    document.querySelectorAll('[data-qa]').forEach((node) => {
      if (hidden.includes(node.dataset.qa)) node.hidden = true;
    });
    // Pages behind a login know their user; public pages have nothing to hide or lock.
    if (document.getElementById('menu-button') || document.querySelector('[data-resource]')) {
      const who = await me();
      applyResources();
      setupPinLock(who && who.user).catch(() => {});
      await updateBadge().catch(() => {});
    }
    // The installable app: the worker keeps the console's own files for the next visit.
    if ('serviceWorker' in navigator && window.isSecureContext) {
      navigator.serviceWorker.register('/service-worker.js', { scope: '/' }).catch(() => {});
    }
  })().finally(() => { pending -= 1; });

  window.QIV = {
    t, apply, api, ready, el, icon, isolate, numberList, errorText, notify, panel, form, lock, send, confirm,
    stream, me, allowed, applyResources, restarting, unavailablePaths, context, switchesToHttps, secureSwitch,
    get lang() { return lang; },
    get pending() { return pending; },
  };
})();
