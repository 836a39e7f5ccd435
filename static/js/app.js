// Shared by every page: texts, the language choice, the header, the kiosk's PIN lock, feedback
// that stays in sight, text of the other direction, and the installable app.
(function () {
  'use strict';
  const context = window.PAGE_CONTEXT || {};
  let lang = document.documentElement.lang || 'fa';
  let strings = {};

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
    const title = t('app.title');
    if (title) document.title = title;
  }

  async function api(path, options) {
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
      return { ok: false, status: 0, body: {} };
    }
    let body = {};
    try { body = await r.json(); } catch (e) { body = {}; }
    return { ok: r.ok, status: r.status, body };
  }

  // Text in a run of its own direction: numbers, codes and server texts inside the page's text.
  function isolate(text, dir) {
    const b = document.createElement('bdi');
    if (dir) b.dir = dir;
    b.textContent = String(text);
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
    const error = body && typeof body.error === 'string' ? body.error : '';
    if (body && body.error_key && t(body.error_key)) {
      out.append(t(body.error_key));
      return out;
    }
    for (const [text, key] of Object.entries(known || {})) {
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

  // One line of feedback at the bottom of the window, where a phone still shows it.
  let noticeTimer = 0;
  function notify(content, isError) {
    let box = document.getElementById('notice');
    if (!box) {
      box = document.createElement('div');
      box.id = 'notice';
      box.className = 'notice';
      box.setAttribute('role', 'status');
      box.setAttribute('aria-live', 'polite');
      document.body.append(box);
    }
    box.textContent = '';
    box.append(content);
    box.classList.toggle('error', !!isError);
    box.hidden = false;
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => { box.hidden = true; }, isError ? 10000 : 5000);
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

  async function setupPinLock() {
    const overlay = document.getElementById('pin-overlay');
    if (!overlay) return;
    const me = await api('/api/auth/me');
    if (!me.ok || !me.body.user || !me.body.user.pin_locked) return;
    overlay.hidden = false;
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

  const ready = (async () => {
    try {
      await loadStrings();
    } catch (e) {
      strings = {};
    }
    apply();
    setupLanguage();
    const hidden = window.QA_HIDDEN || [];
    document.querySelectorAll('[data-qa]').forEach((el) => {
      if (hidden.includes(el.dataset.qa)) el.hidden = true;
    });
    setupPinLock().catch(() => {});
    // The installable app: the worker keeps the console's own files for the next visit.
    if ('serviceWorker' in navigator && window.isSecureContext) {
      navigator.serviceWorker.register('/service-worker.js', { scope: '/' }).catch(() => {});
    }
  })();

  window.QIV = {
    t, apply, api, ready, isolate, numberList, errorText, notify,
    get lang() { return lang; },
  };
})();
