// The quick-play buttons of the home page: a tap plays the button's playlist, file or radio
// station on its speakers at its volume; the editor makes, changes and deletes them. Its save
// starts from the page's defaults (`homeSavePresetPlaybackDefaults` in the page itself).
(function () {
  'use strict';
  const { t, api, ready, el, icon, isolate, notify, panel, send, confirm } = window.QIV;
  const $ = (id) => document.getElementById(id);
  const ICONS = ['fa-music', 'fa-headphones', 'fa-podcast', 'fa-star', 'fa-coffee', 'fa-moon-o', 'fa-bell', 'fa-heart'];
  let presets = [];
  let speakers = [];
  let radios = [];
  let editing = null;
  let playing = '';  // client id of the last play started here
  let consoleName = '';  // the backend plays only commands named for its console

  function render() {
    const box = $('presets');
    box.textContent = '';
    for (const p of presets) {
      const tile = el('button', { type: 'button', class: 'tile preset', 'data-preset': p.id },
        icon(/^fa-[a-z0-9-]+$/.test(p.icon || '') ? p.icon : 'fa-music'), el('span', {}, isolate(p.name || '', 'auto')));
      tile.addEventListener('click', () => play(p, tile));
      const edit = el('button', { type: 'button', class: 'button small preset-edit', title: t('home.presets.edit'),
        'aria-label': t('home.presets.edit') + ' ' + (p.name || '') }, icon('fa-pencil'));
      edit.addEventListener('click', () => open(p));
      box.append(el('div', { class: 'preset-box' }, tile, edit));
    }
    $('presets-none').hidden = presets.length > 0;
  }

  async function play(preset, tile) {
    const body = playing ? { current_client_id: playing } : {};
    if (consoleName && !preset.console_name) body.console_name = consoleName;
    const r = await send(tile, '/api/music/presets/' + encodeURIComponent(preset.id) + '/play',
      { json: body, done: 'home.presets.playing' });
    if (!r.failed) playing = r.body.client_id || '';
  }

  function options(select, items, chosen) {
    select.textContent = '';
    select.append(el('option', { value: '' }, '—'));
    for (const [value, text] of items) select.append(el('option', { value }, text));
    if (chosen && ![...select.options].some((o) => o.value === chosen)) select.append(el('option', { value: chosen }, chosen));
    select.value = chosen || '';
  }

  function kindShown() {
    const radio = $('preset-kind').value === 'online_radio';
    $('preset-library').hidden = radio;
    $('preset-station').hidden = !radio;
  }

  async function open(preset) {
    editing = preset;
    const d = window.homeSavePresetPlaybackDefaults;
    const p = preset || { name: '', icon: d.icon, speaker_ids: [], volume: d.volume, shuffle: d.shuffle, preset_type: 'library' };
    const [files, lists, found] = await Promise.all([api('/api/music/files'), api('/api/music/playlists'), api('/api/music/online-radios')]);
    radios = (found.ok && found.body.radios) || [];
    $('preset-name').value = p.name || '';
    options($('preset-icon'), ICONS.map((i) => [i, i.slice(3)]), p.icon || d.icon);
    $('preset-volume').value = p.volume === undefined || p.volume === null ? d.volume : p.volume;
    $('preset-shuffle').checked = p.shuffle === true;
    $('preset-kind').value = p.preset_type === 'online_radio' ? 'online_radio' : 'library';
    options($('preset-playlist'), Object.entries((lists.ok && lists.body.playlists) || {}).map(([id, l]) => [id, (l && l.name) || id]), p.playlist_id);
    options($('preset-file'), ((files.ok && files.body.files) || []).map((f) => [f, f]), p.file_name);
    options($('preset-radio'), radios.map((r) => [r.id, r.name || r.station_name || r.stream_url]),
      (radios.find((r) => (p.stream_url && r.stream_url === p.stream_url) ||
        (p.nowplaying_api_url && r.nowplaying_api_url === p.nowplaying_api_url)) || {}).id);
    const box = $('preset-speakers');
    box.querySelectorAll('.check').forEach((c) => c.remove());
    const chosen = (p.speaker_ids || []).map(String);
    speakers.forEach((s, i) => {
      const id = 'preset-speaker-' + i;
      box.append(el('div', { class: 'check' }, el('input', { type: 'checkbox', id, value: s.value, checked: chosen.includes(s.value) }),
        el('label', { for: id }, isolate(s.value, 'ltr'), s.name ? ' · ' : '', s.name ? isolate(s.name, 'auto') : '')));
    });
    $('preset-delete').hidden = !preset;
    kindShown();
    $('preset-editor').showModal();
    $('preset-name').focus();
  }

  async function save(ev) {
    ev.preventDefault();
    const d = window.homeSavePresetPlaybackDefaults;
    const body = Object.assign({}, d, {
      name: $('preset-name').value.trim() || t('home.presets.editor'),
      icon: $('preset-icon').value || d.icon,
      speaker_ids: [...document.querySelectorAll('#preset-speakers input:checked')].map((b) => b.value),
      volume: Number($('preset-volume').value),
      shuffle: $('preset-shuffle').checked,
      preset_type: $('preset-kind').value,
      ui_version: window.HOME_PRESET_SAVE_UI_VERSION,
    });
    if (editing) body.id = editing.id;
    if (consoleName) body.console_name = (editing && editing.console_name) || consoleName;
    if (body.preset_type === 'online_radio') {
      const r = radios.find((x) => x.id === $('preset-radio').value);
      if (!r) return notify(t('home.presets.need_source'), true);
      Object.assign(body, { nowplaying_api_url: r.nowplaying_api_url || '', stream_url: r.stream_url || null,
        station_name: r.station_name || r.name || null, icon_url: r.icon_url || null });
    } else {
      body.playlist_id = $('preset-playlist').value || null;
      body.file_name = $('preset-file').value || null;
      if (!body.playlist_id && !body.file_name) return notify(t('home.presets.need_source'), true);
    }
    if (editing && editing.created_at) body.created_at = editing.created_at;
    const r = await send($('preset-save'), '/api/music/presets', { json: body });
    if (r.failed) return;
    $('preset-editor').close();
    await load();
  }

  async function remove() {
    if (!editing) return;
    const question = t('home.presets.delete_confirm').replace('{name}', editing.name || '');
    if (!(await confirm(question, { danger: true, ok: 'home.presets.delete' }))) return;
    const r = await send($('preset-delete'), '/api/music/presets/' + encodeURIComponent(editing.id),
      { request: { method: 'DELETE' }, done: 'home.presets.deleted' });
    if (r.failed) return;
    $('preset-editor').close();
    await load();
  }

  async function load() {
    const r = await api('/api/music/presets');
    presets = (r.ok && r.body.presets) || [];
    render();
    return r;
  }

  ready.then(() => {
    const card = $('presets-card');
    if (!card || card.hidden) return;
    panel(card, async () => {
      const cfg = await api('/api/music/mqtt_config');
      consoleName = (cfg.ok && cfg.body.mqtt_config && cfg.body.mqtt_config.sp_name) || '';
      const s = await api('/api/speakers/list');
      speakers = [];
      for (const x of (s.body && s.body.speakers) || []) {
        const no = String(x.spNo || '').split('#')[0];
        if (no) speakers.push({ value: no, name: x.name || '' });
      }
      for (const g of (s.body && s.body.groups) || []) {
        if (g.number !== undefined && g.number !== null) speakers.push({ value: String(g.number), name: g.name || '' });
      }
      return load();
    });
    $('preset-new').addEventListener('click', () => open(null));
    $('preset-kind').addEventListener('change', kindShown);
    $('preset-form').addEventListener('submit', save);
    $('preset-cancel').addEventListener('click', () => $('preset-editor').close());
    $('preset-delete').addEventListener('click', remove);
  });
})();
