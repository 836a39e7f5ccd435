// The music folder: files sent to the console with their progress, the files with their length
// and cover, and deleting some of them.
(function () {
  'use strict';
  const { t, ready, el, icon, isolate, errorText, notify, send, confirm } = window.QIV;
  const M = window.QIVMusic;
  const $ = (id) => document.getElementById(id);
  const here = () => !!document.getElementById('upload-card');
  const lengths = new Map();  // file name -> seconds (NaN: not known)

  // One file sent as the console's upload form; progress as it goes. Resolves {ok, body}.
  function upload(file, bar) {
    return new Promise((resolve) => {
      const form = new FormData();
      form.append('file', file, file.name);
      const xhr = new XMLHttpRequest();
      xhr.open('POST', '/api/music/upload');
      xhr.withCredentials = true;
      xhr.upload.onprogress = (ev) => {
        if (ev.lengthComputable) bar.value = Math.round((ev.loaded * 100) / ev.total);
      };
      xhr.onload = () => {
        let body = {};
        try { body = JSON.parse(xhr.responseText); } catch (e) { body = {}; }
        resolve({ ok: xhr.status >= 200 && xhr.status < 300 && body.success !== false, body });
      };
      xhr.onerror = () => resolve({ ok: false, body: {} });
      xhr.send(form);
    });
  }

  async function sendFiles() {
    const input = $('upload-files');
    const chosen = [...input.files];
    if (!chosen.length) return notify(t('music.err.no_file_sent'), true);
    const button = $('upload-send');
    await window.QIV.lock(button, async () => {
      const list = $('upload-progress');
      list.textContent = '';
      let sent = 0;
      for (const file of chosen) {
        const bar = el('progress', { max: 100, value: 0, 'aria-label': file.name });
        const state = el('span', { class: 'muted' });
        list.append(el('li', {}, el('span', { class: 'what' }, isolate(file.name, 'auto'), state), bar));
        const r = await upload(file, bar);
        state.textContent = '';
        if (r.ok) {
          sent += 1;
          bar.value = 100;
          state.append(t('music.up.done'));
        } else {
          state.className = 'error';
          state.append(errorText(r.body, M.known));
          notify(errorText(r.body, M.known), true);
        }
      }
      input.value = '';
      if (sent) {
        notify(t('music.up.sent').replace('{n}', sent));
        M.reloadFiles();
      }
    });
  }

  // The length from the file's own header, read by the browser one file at a time.
  let queue = Promise.resolve();
  function measure(name, out) {
    if (lengths.has(name)) {
      out.textContent = M.duration(lengths.get(name));
      return;
    }
    queue = queue.then(() => new Promise((done) => {
      const audio = new Audio();
      audio.preload = 'metadata';
      const finish = (seconds) => {
        lengths.set(name, seconds);
        out.textContent = M.duration(seconds);
        audio.removeAttribute('src');
        done();
      };
      audio.addEventListener('loadedmetadata', () => finish(audio.duration));
      audio.addEventListener('error', () => finish(NaN));
      audio.src = '/static/music/' + encodeURIComponent(name);
    }));
  }

  // The picture inside an MP3, asked for only when wanted.
  async function cover(name, button) {
    const box = button.closest('li').querySelector('.cover');
    if (box.childElementCount || box.textContent) {
      box.textContent = '';
      return;
    }
    const r = await fetch('/api/music/cover-art/' + encodeURIComponent(name), { credentials: 'same-origin' });
    const type = r.headers.get('Content-Type') || '';
    if (r.ok && type.startsWith('image/')) {
      const url = URL.createObjectURL(await r.blob());
      box.append(el('img', { src: url, alt: t('music.up.cover_of').replace('{name}', name), class: 'cover-art' }));
    } else {
      box.append(el('span', { class: 'muted', i18n: 'music.up.no_cover' }));
    }
  }

  function selected() {
    return [...$('music-files').querySelectorAll('input:checked')].map((b) => b.value);
  }

  function render(files) {
    if (!here()) return;
    const list = $('music-files');
    list.textContent = '';
    files.forEach((name, i) => {
      const id = 'music-file-' + i;
      const length = el('span', { class: 'muted length', dir: 'ltr' });
      const box = el('input', { type: 'checkbox', id, value: name, onchange: () => { $('files-delete').disabled = !selected().length; } });
      const row = el('li', { 'data-file': name },
        el('span', { class: 'check' }, box, el('label', { for: id }, isolate(name, 'auto'))),
        el('span', { class: 'actions' }, length));
      if (/\.mp3$/i.test(name)) {
        const b = el('button', { type: 'button', class: 'button small', 'aria-label': t('music.up.cover') + ' ' + name,
          title: t('music.up.cover') }, icon('fa-picture-o'));
        b.addEventListener('click', () => cover(name, b).catch(() => {}));
        row.querySelector('.actions').append(b);
      }
      row.append(el('div', { class: 'cover' }));
      list.append(row);
      measure(name, length);
    });
    $('music-files-empty').hidden = files.length > 0;
    $('files-delete').disabled = true;
  }

  async function removeFiles() {
    const names = selected();
    if (!names.length) return;
    const question = t('music.up.delete_confirm').replace('{n}', names.length);
    if (!(await confirm(question, { danger: true, ok: 'frame.remove' }))) return;
    await send($('files-delete'), '/api/music/delete', { request: { method: 'DELETE', json: { filenames: names } },
      known: M.known, done: 'music.up.deleted' });
    // Some may be gone even when others failed.
    names.forEach((n) => lengths.delete(n));
    M.reloadFiles();
    M.reloadPlaylists();
  }

  M.on('files', render);
  ready.then(() => {
    if (!here()) return;
    $('upload-send').addEventListener('click', sendFiles);
    $('files-delete').addEventListener('click', removeFiles);
    M.files().then(render);
  });
})();
