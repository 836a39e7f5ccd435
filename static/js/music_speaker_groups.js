// The music page's speaker groups section: the groups with their names and members, a form that
// makes a group or changes one, and delete with a second question. Names are not kept with the
// groups: they come with each change's answer and from the broker's retained names.
(function () {
  'use strict';
  const { t, api, ready, isolate, numberList, errorText, notify } = window.QIV;
  const music = window.QIVMusic;
  const $ = (id) => document.getElementById(id);
  const namesTopic = 'smartpanel/group_names';

  const known = {
    'این شماره گروه قبلاً استفاده شده است': 'music.group_used',
    'شماره گروه باید بین 600 تا 699 باشد': 'music.group_range',
    'شماره گروه نامعتبر است': 'music.group_invalid',
    'گروه پیدا نشد': 'music.group_missing',
    not_logged_in: 'music.login_needed',
  };

  let groups = [];  // the views, in the file's order (their index is the position)
  let names = {};   // group number -> name
  let editing = -1; // index of the group in the form, -1 for a new one

  function deleted(g) {
    return ['true', '1', 'yes'].includes(String(g.del).trim().toLowerCase());
  }

  function nameOf(g) {
    return g.name || names[String(g.number)] || '';
  }

  function groupRow(g, index) {
    const li = document.createElement('li');
    li.dataset.number = String(g.number);
    const what = document.createElement('span');
    what.className = 'what';
    const title = document.createElement('span');
    title.append(t('music.group') + ' ', isolate(String(g.number), 'ltr'));
    if (nameOf(g)) title.append(' · ', isolate(nameOf(g), 'auto'));
    const members = document.createElement('span');
    members.className = 'muted';
    members.append(t('music.members') + ': ', numberList(g.members || []));
    what.append(title, members);
    const actions = document.createElement('span');
    actions.className = 'actions';
    const edit = music.button('fa-pencil', 'music.edit');
    edit.classList.add('edit');
    edit.addEventListener('click', () => startEdit(index));
    const remove = music.button('fa-trash', 'music.delete', 'danger');
    remove.classList.add('delete');
    remove.addEventListener('click', () =>
      music.confirmInRow(li, 'music.delete_group_confirm', () => send({ action: 'delete', index })));
    actions.append(edit, remove);
    li.append(what, actions);
    return li;
  }

  function render() {
    const list = $('group-rows');
    list.textContent = '';
    let shown = 0;
    groups.forEach((g, index) => {
      if (deleted(g)) return;
      list.append(groupRow(g, index));
      shown += 1;
    });
    $('groups-empty').hidden = shown > 0;
  }

  // The speakers to pick as members, with the chosen ones ticked.
  async function memberChoices(chosen) {
    const r = await api('/api/speakers/list');
    const box = $('group-members');
    box.textContent = '';
    const listed = [];
    for (const s of (r.body && r.body.speakers) || []) {
      const no = String(s.spNo || '').split('#')[0];
      if (!no || listed.includes(no)) continue;
      listed.push(no);
      const wrap = document.createElement('label');
      wrap.className = 'choice';
      const tick = document.createElement('input');
      tick.type = 'checkbox';
      tick.value = no;
      tick.checked = chosen.includes(no);
      const text = document.createElement('span');
      text.append(isolate(no, 'ltr'));
      if (s.name) text.append(' · ', isolate(s.name, 'auto'));
      wrap.append(tick, text);
      box.append(wrap);
    }
    $('group-more').value = chosen.filter((m) => !listed.includes(m)).join(', ');
  }

  function resetForm() {
    editing = -1;
    $('group-form-title').textContent = t('music.new_group');
    $('group-number').value = '';
    $('group-name').value = '';
    $('group-cancel').hidden = true;
    memberChoices([]).catch(() => {});
  }

  function startEdit(index) {
    const g = groups[index];
    editing = index;
    $('group-form-title').textContent = t('music.edit_group');
    $('group-number').value = String(g.number);
    $('group-name').value = nameOf(g);
    $('group-cancel').hidden = false;
    memberChoices((g.members || []).map(String)).catch(() => {});
    $('group-form').scrollIntoView({ block: 'nearest' });
  }

  function chosenMembers() {
    const out = [];
    document.querySelectorAll('#group-members input:checked').forEach((b) => out.push(b.value));
    for (const part of $('group-more').value.split(/[\s,،#]+/)) {
      if (/^\d+$/.test(part) && !out.includes(part)) out.push(part);
    }
    return out;
  }

  async function send(body) {
    const r = await api('/api/speaker-groups', { json: body });
    if (!r.ok || !r.body || r.body.success !== true) {
      notify(errorText(r.body, known), true);
      return false;
    }
    groups = r.body.groups || [];
    for (const g of groups) if (g.name) names[String(g.number)] = g.name;
    render();
    notify(t('music.groups_saved'));
    music.reloadSpeakers();
    return true;
  }

  async function save(ev) {
    ev.preventDefault();
    const body = {
      action: editing >= 0 ? 'update' : 'create',
      number: $('group-number').value.trim(),
      members: chosenMembers(),
    };
    const name = $('group-name').value.trim();
    if (name) body.name = name;
    if (editing >= 0) body.index = editing;
    if (await send(body)) resetForm();
  }

  async function load() {
    const r = await api('/api/speaker-groups');
    if (r.ok && r.body && r.body.success) groups = r.body.groups || [];
    render();
  }

  music.add({
    onBroker(client) { client.subscribe(namesTopic); },
    onMessage(topic, text) {
      if (topic !== namesTopic) return;
      try {
        const got = JSON.parse(text);
        if (got && typeof got === 'object' && !Array.isArray(got)) names = got;
      } catch (e) {
        return;
      }
      render();
    },
  });

  ready.then(() => {
    $('group-form').addEventListener('submit', save);
    $('group-cancel').addEventListener('click', resetForm);
    resetForm();
    load().catch(() => {});
  });
})();
