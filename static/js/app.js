// Shared by every page: translations, the language choice, the header and the kiosk's PIN lock.
(function () {
  'use strict';
  const lang = document.documentElement.lang || 'fa';
  let strings = {};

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
    const r = await fetch(path, opts);
    let body = {};
    try { body = await r.json(); } catch (e) { body = {}; }
    return { ok: r.ok, status: r.status, body };
  }

  function setupLanguage() {
    const select = document.getElementById('lang-select');
    if (!select) return;
    select.value = lang;
    select.addEventListener('change', async () => {
      await api('/api/i18n/set-language', { json: { language: select.value } });
      window.location.reload();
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

  const ready = (async () => {
    try {
      const r = await api('/api/i18n/translations?lang=' + encodeURIComponent(lang));
      strings = (r.body && r.body.translations) || {};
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
  })();

  window.QIV = { t, apply, api, ready, lang };
})();
