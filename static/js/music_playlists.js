// Playlists: each console's lists, made, renamed, filled and ordered, and deleted.
(function () {
  'use strict';
  const { t, api, ready, el, icon, isolate, notify, send, confirm } = window.QIV;
  const M = window.QIVMusic;
  const $ = (id) => document.getElementById(id);
  const here = () => !!document.getElementById('playlists-card');
  const MAX = 50;
  let editing = null;  // {id (null for a new one), files}

  function render(all) {
    if (!here()) return;
    const chosen = $('playlist-console').value;
    const list = $('playlists');
    list.textContent = '';
    const rows = Object.entries(all || {}).filter(([, p]) => p && (!chosen || p.server_id === chosen));
    for (const [id, p] of rows) {
      const count = Array.isArray(p.files) ? p.files.length : 0;
      const about = el('span', { class: 'muted' }, icon('fa-desktop'), ' ', isolate(p.server_id || '', 'auto'), ' · ',
        t('music.lists.count').replace('{n}', count));
      const edit = el('button', { type: 'button', class: 'button small', onclick: () => open(id, p) }, icon('fa-pencil'),
        el('span', { i18n: 'music.lists.edit' }));
      const remove = el('button', { type: 'button', class: 'button small danger' }, icon('fa-trash'), el('span', { i18n: 'frame.remove' }));
      remove.addEventListener('click', () => removeList(id, p, remove));
      list.append(el('li', { 'data-playlist': id },
        el('span', { class: 'what' }, el('span', {}, isolate(p.name || id, 'auto')), about),
        el('span', { class: 'actions' }, edit, remove)));
    }
    $('playlists-empty').hidden = rows.length > 0;
  }

  async function loadConsoles() {
    const r = await api('/api/music/consoles');
    const select = $('playlist-console');
    for (const name of (r.ok && r.body.consoles) || []) select.append(el('option', { value: name, text: name }));
  }

  function open(id, p) {
    editing = { id, files: Array.isArray(p && p.files) ? p.files.slice() : [] };
    $('playlist-editor-title').textContent = t(id ? 'music.lists.edit_title' : 'music.lists.new');
    $('playlist-name').value = (p && p.name) || '';
    $('playlist-editor').hidden = false;
    M.files().then((files) => M.fileOptions($('playlist-add-file'), '', 'music.choose_file'));
    showFiles();
    $('playlist-name').focus();
  }
  function close() {
    editing = null;
    $('playlist-editor').hidden = true;
  }

  function move(i, by) {
    const files = editing.files;
    const j = i + by;
    if (j < 0 || j >= files.length) return;
    [files[i], files[j]] = [files[j], files[i]];
    showFiles();
  }
  function showFiles() {
    const list = $('playlist-files');
    list.textContent = '';
    editing.files.forEach((f, i) => {
      const small = (cls, name, key, fn) => el('button', { type: 'button', class: 'button small ' + cls, 'aria-label': t(key) + ' ' + f,
        title: t(key), onclick: fn }, icon(name));
      list.append(el('li', { 'data-file': f },
        el('span', { class: 'what' }, isolate(f, 'auto')),
        el('span', { class: 'actions' },
          small('', 'fa-arrow-up', 'music.lists.up', () => move(i, -1)),
          small('', 'fa-arrow-down', 'music.lists.down', () => move(i, 1)),
          small('danger', 'fa-times', 'frame.remove', () => { editing.files.splice(i, 1); showFiles(); }))));
    });
    $('playlist-files-empty').hidden = editing.files.length > 0;
  }

  function addFile() {
    const f = $('playlist-add-file').value;
    if (!f || !editing) return;
    if (editing.files.includes(f)) return;
    if (editing.files.length >= MAX) return notify(t('music.err.playlist_full'), true);
    editing.files.push(f);
    showFiles();
  }

  async function save() {
    const name = $('playlist-name').value.trim();
    if (!name) return notify(t('music.err.playlist_name'), true);
    const body = { name, files: editing.files };
    const r = editing.id
      ? await send($('playlist-save'), '/api/music/playlists/' + encodeURIComponent(editing.id),
        { request: { method: 'PUT', json: body }, known: M.known })
      : await send($('playlist-save'), '/api/music/playlists', { json: body, known: M.known });
    if (r.failed) return;
    close();
    M.reloadPlaylists();
  }

  async function removeList(id, p, button) {
    const question = t('music.lists.remove_confirm').replace('{name}', p.name || id);
    if (!(await confirm(question, { danger: true, ok: 'frame.remove' }))) return;
    const r = await send(button, '/api/music/playlists/' + encodeURIComponent(id), { request: { method: 'DELETE' },
      known: M.known });
    if (r.failed) return;
    if (editing && editing.id === id) close();
    M.reloadPlaylists();
  }

  M.on('playlists', render);
  ready.then(() => {
    if (!here()) return;
    $('playlist-console').addEventListener('change', () => M.playlists().then(render));
    $('playlist-new').addEventListener('click', () => open(null, null));
    $('playlist-add').addEventListener('click', addFile);
    $('playlist-save').addEventListener('click', save);
    $('playlist-cancel').addEventListener('click', close);
    M.on('files', () => { if (editing) M.fileOptions($('playlist-add-file'), ''); });
    loadConsoles().catch(() => {});
    M.playlists().then(render);
  });
})();
