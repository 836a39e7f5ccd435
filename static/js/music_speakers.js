// The music page's speakers section: each known speaker with its state, a mute switch, and
// forget after a question in the page.
(function () {
  'use strict';
  const { t, el, api, ready, isolate, panel, send, confirm } = window.QIV;
  const { button } = window.QIVMusic;
  const $ = (id) => document.getElementById(id);

  // The console's answers and the text keys that say them in the page's language.
  const known = {
    'بلندگو پیدا نشد': 'music.speaker_missing',
    'فایل Speakers.txt یافت نشد': 'music.speaker_missing',
  };

  function speakerRow(s, p) {
    const number = String(s.spNo || '').split('#')[0];
    const title = el('span', {}, isolate(number, 'ltr'));
    if (s.name) title.append(' · ', isolate(s.name, 'auto'));
    const state = el('span', { class: 'muted' }, t(s.isOnline ? 'music.online' : 'music.offline'));
    if (s.mute) state.append(' · ', t('music.muted'));
    if (s.ip) state.append(' · ', isolate(s.ip, 'ltr'));

    const mute = s.mute ? button('fa-volume-up', 'music.unmute', 'mute') : button('fa-volume-off', 'music.mute', 'mute');
    mute.disabled = !s.mac;
    mute.addEventListener('click', async () => {
      const r = await send(mute, '/api/speakers/mute', {
        json: { mac_address: s.mac, mute: !s.mute }, known, done: s.mute ? 'music.unmuted' : 'music.muted',
      });
      if (!r.failed) p.reload();
    });
    const forget = button('fa-trash', 'music.forget', 'danger forget');
    forget.addEventListener('click', async () => {
      if (!(await confirm(t('music.forget_confirm'), { danger: true, ok: 'music.forget' }))) return;
      const r = await send(forget, '/api/speakers/delete', {
        json: s.mac ? { mac: s.mac } : { spNo: s.spNo }, known, done: 'music.forgotten',
      });
      if (r.failed) return;
      p.reload();
      window.QIVMusic.reloadSpeakers();
    });
    return el('li', { 'data-number': number, 'data-mac': s.mac || '' },
      el('span', { class: 'what' }, title, state), el('span', { class: 'actions' }, mute, forget));
  }

  ready.then(() => {
    panel($('speaker-admin'), async (p) => {
      const r = await api('/api/speakers/list');
      if (!r.ok) return r;
      const speakers = r.body.speakers || [];
      $('speaker-rows').replaceChildren(...speakers.map((s) => speakerRow(s, p)));
      $('speaker-rows-empty').hidden = speakers.length > 0;
      return r;
    }, known);
  });
})();
