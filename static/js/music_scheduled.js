// Timed play: the console's fifteen slots, each a time, days of the week (Saturday first), what
// to play and where.
(function () {
  'use strict';
  const { t, api, ready, el, icon, isolate, numberList, notify, panel, send } = window.QIV;
  const M = window.QIVMusic;
  const $ = (id) => document.getElementById(id);
  const here = () => !!document.getElementById('schedule-card');
  const MODES = ['single', 'all', 'repeat', 'shuffle', 'one'];
  let slots = {};
  let editing = '';
  let listPanel = null;

  function number(key) {
    return Number(String(key).replace('schedule', ''));
  }

  function row(key, s) {
    const days = String(s.days || '0000000');
    const on = [...days].map((d, i) => (d === '1' ? t('music.day.' + i) : '')).filter(Boolean);
    const about = el('span', { class: 'muted' }, isolate(s.time || '00:00', 'ltr'));
    if (s.end_time) about.append('–', isolate(s.end_time, 'ltr'));
    about.append(' · ', on.length ? on.join(t('music.sched.list_sep')) : t('music.sched.no_days'));
    about.append(' · ', icon('fa-volume-up'), ' ', numberList([String(s.speaker_no)]));
    const state = el('span', { class: s.active ? 'note' : 'muted', i18n: s.active ? 'music.sched.on' : 'music.sched.off' });
    const edit = el('button', { type: 'button', class: 'button small', onclick: () => open(key) }, icon('fa-pencil'),
      el('span', { i18n: 'music.lists.edit' }));
    return el('li', { 'data-slot': key },
      el('span', { class: 'what' }, el('span', {}, isolate(s.name || t('music.sched.slot').replace('{n}', number(key)), 'auto')), about, state),
      edit);
  }

  function render() {
    const list = $('schedules');
    list.textContent = '';
    Object.keys(slots).sort((a, b) => number(a) - number(b)).forEach((key) => list.append(row(key, slots[key])));
  }

  async function open(key) {
    editing = key;
    const s = slots[key] || {};
    $('schedule-title').textContent = t('music.sched.slot').replace('{n}', number(key));
    $('schedule-active').checked = s.active === true;
    $('schedule-name').value = s.name || '';
    $('schedule-time').value = s.time || '00:00';
    $('schedule-end').value = s.end_time || '';
    const days = String(s.days || '0000000');
    $('schedule-days').querySelectorAll('input').forEach((box, i) => { box.checked = days[i] === '1'; });
    await Promise.all([M.files(), M.playlists(), M.speakers()]);
    M.fileOptions($('schedule-file'), s.playlist_id ? '' : s.file || '');
    M.playlistOptions($('schedule-playlist'), s.playlist_id || '');
    M.speakerOptions($('schedule-speaker'), s.speaker_no === undefined ? '' : String(s.speaker_no));
    $('schedule-mode').value = MODES.includes(s.play_mode) ? s.play_mode : 'single';
    $('schedule-volume').value = s.volume === undefined ? 50 : s.volume;
    $('schedule-editor').hidden = false;
    $('schedule-name').focus();
  }
  function close() {
    editing = '';
    $('schedule-editor').hidden = true;
  }

  async function save() {
    const file = $('schedule-file').value;
    const playlist = $('schedule-playlist').value;
    const speaker = $('schedule-speaker').value;
    if (!speaker) return notify(t('music.no_speaker'), true);
    if ($('schedule-active').checked && !file && !playlist) return notify(t('music.no_file'), true);
    const slot = {
      active: $('schedule-active').checked,
      name: $('schedule-name').value.trim(),
      time: $('schedule-time').value || '00:00',
      end_time: $('schedule-end').value,
      days: [...$('schedule-days').querySelectorAll('input')].map((b) => (b.checked ? '1' : '0')).join(''),
      file: playlist ? '' : file,
      playlist_id: playlist,
      speaker_no: /^\d+$/.test(speaker) ? Number(speaker) : speaker,
      volume: Number($('schedule-volume').value),
      play_mode: $('schedule-mode').value,
    };
    const r = await send($('schedule-save'), '/api/music/scheduled/' + encodeURIComponent(editing),
      { request: { method: 'PUT', json: slot }, known: M.known });
    if (r.failed) return;
    close();
    listPanel.reload();
  }

  ready.then(() => {
    if (!here()) return;
    for (let i = 0; i < 7; i++) {
      const id = 'schedule-day-' + i;
      $('schedule-days').append(el('label', { class: 'choice', for: id },
        el('input', { type: 'checkbox', id }), el('span', { i18n: 'music.day.' + i })));
    }
    for (const m of MODES) $('schedule-mode').append(el('option', { value: m, i18n: 'music.mode.' + m }));
    // One of a file or a playlist plays.
    $('schedule-file').addEventListener('change', () => { if ($('schedule-file').value) $('schedule-playlist').value = ''; });
    $('schedule-playlist').addEventListener('change', () => { if ($('schedule-playlist').value) $('schedule-file').value = ''; });
    $('schedule-save').addEventListener('click', save);
    $('schedule-cancel').addEventListener('click', close);
    listPanel = panel($('schedule-card'), async () => {
      const r = await api('/api/music/scheduled');
      if (r.ok && r.body.schedules) {
        slots = r.body.schedules;
        render();
      }
      return r;
    }, M.known);
  });
})();
