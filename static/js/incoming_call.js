// On every page behind the login: the console's broker link for SIP (`qiv/sip/*`), and the
// pop-up of a call ringing on this console with answer and hang-up. Other scripts of the page
// follow the same link through window.QIVSip.on(handler) and QIVSip.link(handler).
// The caller's name comes from the caller: it goes in as text.
(function () {
  'use strict';
  const handlers = [];
  const linkHandlers = [];
  let linkState = 'connecting';
  let box = null;
  let caller = '';  // of the last notice

  function setLink(state) {
    linkState = state;
    for (const f of linkHandlers) f(state);
  }

  function connect(QIV) {
    const cfg = (window.PAGE_CONTEXT || {}).mqtt_browser_config;
    if (!window.MqttWs || !cfg) {
      setLink('refused');
      return;
    }
    let opened = false;
    window.MqttWs.open(cfg, { username: cfg.mqtt_username || '' }, {
      onConnect(client) {
        opened = true;
        client.subscribe('qiv/sip/incoming');
        client.subscribe('qiv/sip/status');
        client.subscribe('qiv/sip/message');
        setLink('live');
      },
      onMessage(topic, text) {
        let data = null;
        try {
          data = JSON.parse(text);
        } catch (e) {
          return;
        }
        if (!data || typeof data !== 'object') return;
        if (topic === 'qiv/sip/incoming') {
          caller = String(data.caller || data.from || '');
          follow(QIV);
        }
        // The notice and the state may come in either order.
        if (topic === 'qiv/sip/status' && (box || data.in_call === true)) follow(QIV);
        for (const f of handlers) f(topic, data);
      },
      onClose() {
        setLink('refused');
        // A broker that was there comes back: try again.
        if (opened) setTimeout(() => connect(QIV), 5000);
      },
    });
  }

  // The console's own call state: notices of other consoles on the same broker ring elsewhere.
  async function ownStatus(QIV) {
    const r = await QIV.api('/api/sip/status');
    return r.ok && r.body.success !== false ? r.body : null;
  }

  function ringing(status) {
    return !!status && status.in_call === true && String(status.call_info || '').startsWith('Incoming');
  }

  function close() {
    caller = '';
    if (!box) return;
    box.remove();
    box = null;
  }

  function show(QIV, caller) {
    const { el, icon, t } = QIV;
    if (box) {
      box.querySelector('.call-who').textContent = caller;
      return;
    }
    const answer = el('button', { type: 'button', class: 'button primary', id: 'call-answer' },
      icon('fa-phone'), el('span', { i18n: 'sip.answer' }));
    const hangup = el('button', { type: 'button', class: 'button danger', id: 'call-hangup' },
      icon('fa-phone fa-rotate-90'), el('span', { i18n: 'sip.hangup' }));
    const state = el('p', { class: 'call-state', id: 'call-state', i18n: 'sip.popup_ringing' });
    box = el('div', { id: 'call-popup', class: 'call-popup card', role: 'alertdialog',
      'aria-labelledby': 'call-title', 'aria-describedby': 'call-state' },
      el('h2', { id: 'call-title' }, icon('fa-phone'), el('span', { i18n: 'sip.popup_title' })),
      el('p', { class: 'call-who', dir: 'auto' }, caller),
      state,
      el('div', { class: 'actions' }, answer, hangup));
    answer.addEventListener('click', async () => {
      const r = await QIV.send(answer, '/api/sip/answer', { done: false });
      if (!r.failed) {
        answer.hidden = true;
        state.dataset.i18n = 'sip.popup_talking';
        state.textContent = t('sip.popup_talking');
      }
    });
    hangup.addEventListener('click', async () => {
      const r = await QIV.send(hangup, '/api/sip/hangup', { done: false });
      if (!r.failed) close();
    });
    document.body.append(box);
    answer.focus();
  }

  // The pop-up follows this console's call: it opens while the call rings, says so once the
  // call is answered (here or elsewhere) and closes when it ends.
  async function follow(QIV) {
    const status = await ownStatus(QIV);
    if (!status) return;
    if (status.in_call !== true) {
      close();
      return;
    }
    if (ringing(status)) {
      const m = /sip:([^@>;\s]*)/.exec(String(status.call_info));
      show(QIV, caller || (m ? m[1] : ''));
      return;
    }
    if (!box) return;
    const answer = box.querySelector('#call-answer');
    const state = box.querySelector('#call-state');
    answer.hidden = true;
    state.dataset.i18n = 'sip.popup_talking';
    state.textContent = QIV.t('sip.popup_talking');
  }

  window.QIVSip = {
    on(f) { handlers.push(f); },
    link(f) { linkHandlers.push(f); f(linkState); },
  };

  document.addEventListener('DOMContentLoaded', () => {
    const QIV = window.QIV;
    if (!QIV) return;
    QIV.ready.then(async () => {
      // Pages behind the login only; the public pages have no console user.
      if (!document.getElementById('menu-button')) return;
      const who = await QIV.me();
      if (!who || !who.user) return;
      connect(QIV);
      // A call that rang before the page opened.
      follow(QIV);
    });
  });
})();
