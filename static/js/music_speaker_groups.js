// The music page's speaker groups section: the groups with their names and members, a form that
// makes a group or changes one, and delete after a question in the page. Names are not kept with
// the groups: they come with each change's answer and from the broker's retained names.
(function () {
  'use strict';
  const { t, el, api, ready, isolate, numberList, panel, send, confirm } = window.QIV;
  const music = window.QIVMusic;
  const { button } = music;
  const $ = (id) => document.getElementById(id);
  const namesTopic = 'smartpanel/group_names';

  const known = {
    'این شماره گروه قبلاً استفاده شده است': 'music.group_used',
    'شماره گروه باید بین 600 تا 699 باشد': 'music.group_range',
    'شماره گروه نامعتبر است': 'music.group_invalid',
    'گروه پیدا نشد': 'music.group_missing',
  };

  let groups = [];   // the views in the file's order: a group's index is its position
  let names = {};    // group number -> name, from the broker
  let editing = -1;  // the index of the group in the form; -1 for a new one

  function deleted(g) {
    return ['true', '1', 'yes'].includes(String(g.del).trim().toLowerCase());
  }

  function nameOf(g) {
    return g.name || names[String(g.number)] || '';
  }

  function groupRow(g, index) {
    const title = el('span', {}, t('music.group') + ' ', isolate(String(g.number), 'ltr'));
    if (nameOf(g)) title.append(' · ', isolate(nameOf(g), 'auto'));
    const members = el('span', { class: 'muted' }, t('music.members') + ': ', numberList(g.members || []));
    const edit = button('fa-pencil', 'music.edit', 'edit');
    edit.addEventListener('click', () => startEdit(index));
    const remove = button('fa-trash', 'music.delete', 'danger delete');
    remove.addEventListener('click', async () => {
      if (!(await confirm(t('music.delete_group_confirm'), { danger: true, ok: 'music.delete' }))) return;
      change(remove, { action: 'delete', index });
    });
    return el('li', { 'data-number': String(g.number) },
      el('span', { class: 'what' }, title, members), el('span', { class: 'actions' }, edit, remove));
  }

  function render() {
    const shown = [];
    groups.forEach((g, index) => { if (!deleted(g)) shown.push(groupRow(g, index)); });
    $('group-rows').replaceChildren(...shown);
    $('groups-empty').hidden = shown.length > 0;
  }

  // The speakers to pick as members, the chosen ones ticked; numbers not listed go in the field.
  let choicesAsked = 0;
  async function memberChoices(chosen) {
    const asked = ++choicesAsked;
    const r = await api('/api/speakers/list');
    if (asked !== choicesAsked) return;  // a later call fills the form
    const listed = [];
    const choices = [];
    for (const s of (r.ok && r.body.speakers) || []) {
      const no = String(s.spNo || '').split('#')[0];
      if (!no || listed.includes(no)) continue;
      listed.push(no);
      const text = el('span', {}, isolate(no, 'ltr'));
      if (s.name) text.append(' · ', isolate(s.name, 'auto'));
      choices.push(el('label', { class: 'choice' }, el('input', { type: 'checkbox', value: no, checked: chosen.includes(no) }), text));
    }
    $('group-members').replaceChildren(...choices);
    $('group-more').value = chosen.filter((m) => !listed.includes(m)).join(', ');
  }

  function resetForm() {
    editing = -1;
    $('group-form-title').textContent = t('music.new_group');
    $('group-number').value = '';
    $('group-name').value = '';
    $('group-cancel').hidden = true;
    return memberChoices([]).catch(() => {});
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

  // A change the console answers with the whole list; the player's picker follows.
  async function change(control, body) {
    const r = await send(control, '/api/speaker-groups', { json: body, known, done: 'music.groups_saved' });
    if (r.failed) return false;
    groups = r.body.groups || [];
    render();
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
    if (await change($('group-save'), body)) resetForm();
  }

  music.add({
    onSpeakers() { memberChoices(chosenMembers()).catch(() => {}); },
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
    panel($('groups-card'), async () => {
      const [r] = await Promise.all([api('/api/speaker-groups'), resetForm()]);
      if (r.ok && r.body.success === false) return Object.assign(r, { ok: false });
      if (r.ok) {
        groups = r.body.groups || [];
        render();
      }
      return r;
    }, known);
  });
})();
