// The music page's speakers section: each known speaker with its state, a mute switch and a
// forget button that asks once more in place.
(function () {
  'use strict';
  const { t, api, ready, isolate, errorText, notify } = window.QIV;
  const $ = (id) => document.getElementById(id);

  // The console's answers and the text keys that say them in the page's language.
  const known = {
    'بلندگو پیدا نشد': 'music.speaker_missing',
    not_logged_in: 'music.login_needed',
    'فایل Speakers.txt یافت نشد': 'music.speaker_missing',
  };

  function button(icon, key, className) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'button small' + (className ? ' ' + className : '');
    if (icon) {
      const i = document.createElement('i');
      i.className = 'fa ' + icon;
      i.setAttribute('aria-hidden', 'true');
      b.append(i);
    }
    const label = document.createElement('span');
    label.textContent = t(key);
    b.append(label);
    return b;
  }

  // Swaps a row's buttons for "<question> Yes / Cancel"; `yes` runs on Yes.
  function confirmInRow(li, key, yes) {
    const actions = li.querySelector('.actions');
    const kept = [...actions.childNodes];
    li.dataset.confirming = '1';
    actions.textContent = '';
    const question = document.createElement('span');
    question.className = 'error';
    question.textContent = t(key);
    const ok = button('fa-check', 'music.yes', 'danger');
    const no = button('', 'music.cancel');
    ok.addEventListener('click', () => {
      delete li.dataset.confirming;
      yes();
    });
    no.addEventListener('click', () => {
      delete li.dataset.confirming;
      actions.textContent = '';
      actions.append(...kept);
    });
    actions.append(question, ok, no);
  }
  window.QIVMusic.confirmInRow = confirmInRow;
  window.QIVMusic.button = button;

  function speakerRow(s) {
    const li = document.createElement('li');
    li.dataset.mac = s.mac || '';
    li.dataset.number = String(s.spNo || '');
    const what = document.createElement('span');
    what.className = 'what';
    const title = document.createElement('span');
    title.append(isolate(String(s.spNo || '').split('#')[0], 'ltr'));
    if (s.name) title.append(' · ', isolate(s.name, 'auto'));
    const state = document.createElement('span');
    state.className = 'muted';
    state.append(t(s.isOnline ? 'music.online' : 'music.offline'));
    if (s.mute) state.append(' · ', t('music.muted'));
    if (s.ip) state.append(' · ', isolate(s.ip, 'ltr'));
    what.append(title, state);

    const actions = document.createElement('span');
    actions.className = 'actions';
    const mute = s.mute ? button('fa-volume-up', 'music.unmute') : button('fa-volume-off', 'music.mute');
    mute.classList.add('mute');
    mute.disabled = !s.mac;
    mute.addEventListener('click', async () => {
      const r = await api('/api/speakers/mute', { json: { mac_address: s.mac, mute: !s.mute } });
      if (!r.ok) return notify(errorText(r.body, known), true);
      notify(t(s.mute ? 'music.unmuted' : 'music.muted'));
      load();
    });
    const forget = button('fa-trash', 'music.forget', 'danger');
    forget.classList.add('forget');
    forget.addEventListener('click', () => confirmInRow(li, 'music.forget_confirm', async () => {
      const body = s.mac ? { mac: s.mac } : { spNo: s.spNo };
      const r = await api('/api/speakers/delete', { json: body });
      if (!r.ok) return notify(errorText(r.body, known), true);
      notify(t('music.forgotten'));
      load();
      window.QIVMusic.reloadSpeakers();
    }));
    actions.append(mute, forget);
    li.append(what, actions);
    return li;
  }

  async function load() {
    // A question on screen stays until answered.
    if (document.querySelector('#speaker-rows [data-confirming]')) return;
    const r = await api('/api/speakers/list');
    const speakers = (r.body && r.body.speakers) || [];
    const list = $('speaker-rows');
    list.textContent = '';
    for (const s of speakers) list.append(speakerRow(s));
    $('speaker-rows-empty').hidden = speakers.length > 0;
  }

  ready.then(() => {
    load().catch(() => {});
    setInterval(() => load().catch(() => {}), 15000);
  });
})();
