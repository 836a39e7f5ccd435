// The music pages: the sections of the music page as tabs, and what the sections share (the page's broker
// connection, the music files, playlists and speakers, the console's error texts).
//
// A section is a page part with `data-section="<name>"` on its cards (templates/music_*.html,
// one {{> music_x}} line in music.html). Its tab comes from TABS below, or, for a name TABS does
// not know, from the card's own data-tab-icon, data-tab-label (a text key) and data-resource.
// A section's script hooks in with QIVMusic.add({onBroker(client), onMessage(topic, text),
// onShow()}). A name in TABS with a route but no page part here gets a card that says whether the
// console has that feature ("not available" until its route lands).
(function () {
  'use strict';
  const { t, api, ready, el, icon, allowed } = window.QIV;

  // name, permission, icon, text key, route of a section whose page part is not here
  const TABS = [
    ['player', 'card.music.player', 'fa-play-circle', 'music.tab.player'],
    ['speakers', 'card.music.speakers', 'fa-volume-up', 'music.tab.speakers'],
    ['playlists', 'card.music.playlists', 'fa-list-ol', 'music.tab.playlists'],
    ['speaker-groups', 'card.music.speakerGroups', 'fa-object-group', 'music.tab.speaker_groups', '/api/speaker-groups'],
    ['scheduled', 'card.music.scheduled', 'fa-clock-o', 'music.tab.scheduled'],
    ['upload', 'card.music.upload', 'fa-upload', 'music.tab.upload'],
    ['online-music', 'card.music.onlineMusic', 'fa-globe', 'music.tab.online_music'],
    ['bluetooth', 'card.music.onlineMusic', 'fa-bluetooth-b', 'music.tab.bluetooth', '/api/bluetooth/status'],
    ['airplay', 'card.music.onlineMusic', 'fa-apple', 'music.tab.airplay', '/api/airplay/status'],
    ['cast', 'card.music.onlineMusic', 'fa-television', 'music.tab.cast'],
    ['active-clients', 'card.music.clients', 'fa-list', 'music.tab.active_clients'],
  ];
  // Where a visit without a section (or with one this page lacks) starts.
  const FIRST = ['player', 'speakers', 'playlists', 'speaker-groups', 'scheduled', 'upload', 'online-music',
    'active-clients'];
  const PATHS = { '/music/playlists': 'playlists', '/music/player': 'player', '/music/upload': 'upload' };

  // The console's own answers, in Persian, and the text keys that say them in the page's language.
  const known = {
    'بلندگو انتخاب نشده است': 'music.no_speaker',
    'speaker_no الزامی است': 'music.no_speaker',
    'دادهای ارسال نشده است': 'music.failed',
    'باید playlist_id یا file مشخص شود': 'music.no_file',
    'پورت بلندگو / RTP اشغال است': 'music.port_busy',
    'پورت بلندگو / RTP در حال استفاده است. ابتدا پخش فعلی را متوقف کنید.': 'music.port_busy',
    'client_id ارسال نشده است': 'music.failed',
    'client_id یا volume ارسال نشده است': 'music.failed',
    'پاسخی از backend دریافت نشد': 'music.no_answer',
    'خطا در پخش موسیقی: ': 'music.play_failed',
    'خطا در توقف پخش: ': 'music.stop_failed',
    'خطا در تغییر حجم: ': 'music.volume_failed',
    'خطا در توقف استریم: ': 'music.stop_failed',
    'خطا در اتصال به MQTT: ': 'music.broker_failed',
    'هیچ فایلی ارسال نشده است': 'music.err.no_file_sent',
    'هیچ فایلی انتخاب نشده است': 'music.err.no_file_sent',
    'فقط فایلهای صوتی مجاز هستند (MP3, WAV, M4A, AAC, 3GP, OGG, AMR, FLAC و ...)': 'music.err.audio_only',
    'اندازه فایل نباید بیشتر از 100 مگابایت باشد': 'music.err.too_big',
    'خطا در آپلود: ': 'music.err.upload_failed',
    'نام فایلها ارسال نشده است': 'music.failed',
    'نام فایلها باید در قالب یک لیست باشد': 'music.failed',
    'خطا در حذف فایلها: ': 'music.err.delete_failed',
    'نام پلیلیست ارسال نشده است': 'music.err.playlist_name',
    'حداکثر 50 آهنگ در هر پلیلیست مجاز است': 'music.err.playlist_full',
    'پلیلیست یافت نشد': 'music.err.playlist_missing',
    'نام فایل ارسال نشده است': 'music.failed',
    'خطا در دریافت لیست پلیلیستها: ': 'music.err.playlist_failed',
    'خطا در ساخت پلیلیست: ': 'music.err.playlist_failed',
    'خطا در دریافت پلیلیست: ': 'music.err.playlist_failed',
    'خطا در بهروزرسانی پلیلیست: ': 'music.err.playlist_failed',
    'خطا در حذف پلیلیست: ': 'music.err.playlist_failed',
    'خطا در اضافه کردن فایل: ': 'music.err.playlist_failed',
    'خطا در حذف فایل: ': 'music.err.playlist_failed',
    'خطا در دریافت زمانبندیها: ': 'music.err.schedule_failed',
    'خطا در بروزرسانی زمانبندی: ': 'music.err.schedule_failed',
    'خطا در ذخیره زمانبندیها: ': 'music.err.schedule_failed',
    'مقادیر اکولایزر نامعتبر است (preamp عدد، bands دقیقاً ۱۰ عدد بین -20 و 20)': 'music.err.eq_invalid',
    'حداکثر 10 بلوک مجاز است': 'music.err.blocks_full',
    'Block not found': 'music.err.block_missing',
    'Block ID required': 'music.failed',
    'خطا در ذخیره player_blocks.json': 'music.failed',
    'نام و URL نمیتوانند خالی باشند': 'music.err.site_fields',
    'ID، نام و URL نمیتوانند خالی باشند': 'music.err.site_fields',
    'ID سایت نامعتبر است': 'music.err.site_missing',
    'ID سایت ارسال نشده است': 'music.err.site_missing',
    'سایت یافت نشد': 'music.err.site_missing',
    'خطا: ': 'music.failed',
  };

  const events = new EventTarget();
  const sections = [];
  let broker = null;
  let files = null;
  let playlists = null;
  let speakers = null;
  // The answers being (or last) loaded, so sections that ask at once share one request.
  const loading = {};
  function once(name, load) {
    if (!loading[name]) loading[name] = load().finally(() => { setTimeout(() => { delete loading[name]; }, 0); });
    return loading[name];
  }

  function on(name, fn) {
    events.addEventListener(name, (ev) => fn(ev.detail));
  }
  function emit(name, detail) {
    events.dispatchEvent(new CustomEvent(name, { detail }));
  }

  async function loadFiles() {
    const r = await api('/api/music/files');
    files = r.ok ? (r.body.files || []) : [];
    emit('files', files);
    return files;
  }
  async function loadPlaylists() {
    const r = await api('/api/music/playlists');
    playlists = r.ok ? (r.body.playlists || {}) : {};
    emit('playlists', playlists);
    return playlists;
  }
  // Speakers and groups as [{value, label (a node), name}], numbers kept as typed.
  async function loadSpeakers() {
    const r = await api('/api/speakers/list');
    const out = [];
    for (const s of (r.body && r.body.speakers) || []) {
      const no = String(s.spNo || '').split('#')[0];
      if (no) out.push({ value: no, name: s.name || '', group: false });
    }
    for (const g of (r.body && r.body.groups) || []) {
      if (g.number !== undefined && g.number !== null) out.push({ value: String(g.number), name: g.name || '', group: true });
    }
    speakers = out;
    emit('speakers', speakers);
    return speakers;
  }
  // A speaker's label: its number in a run of its own, then its name.
  function speakerLabel(s) {
    const label = document.createDocumentFragment();
    if (s.group) label.append(t('music.group') + ' ');
    label.append(window.QIV.isolate(s.value, 'ltr'));
    if (s.name) label.append(' · ', window.QIV.isolate(s.name, 'auto'));
    return label;
  }
  function speakerOptions(select, chosen) {
    select.textContent = '';
    select.append(el('option', { value: '', text: t('music.choose_speaker') }));
    for (const s of speakers || []) {
      const o = el('option', { value: s.value });
      o.textContent = speakerLabel(s).textContent;
      select.append(o);
    }
    if (chosen !== undefined && chosen !== null && chosen !== '') {
      if (![...select.options].some((o) => o.value === String(chosen))) {
        select.append(el('option', { value: String(chosen), text: String(chosen) }));
      }
      select.value = String(chosen);
    }
  }
  // Files and playlists as the options of a select; `all` adds the whole music folder.
  function fileOptions(select, chosen, blank) {
    select.textContent = '';
    select.append(el('option', { value: '', text: t(blank || 'music.choose_file') }));
    for (const f of files || []) select.append(el('option', { value: f, text: f }));
    if (chosen) {
      if (![...select.options].some((o) => o.value === chosen)) select.append(el('option', { value: chosen, text: chosen }));
      select.value = chosen;
    }
  }
  function playlistOptions(select, chosen, all) {
    select.textContent = '';
    select.append(el('option', { value: '', text: t('music.choose_playlist') }));
    if (all) select.append(el('option', { value: '__all__', text: t('music.all_music') }));
    for (const [id, rec] of Object.entries(playlists || {})) {
      select.append(el('option', { value: id, text: (rec && rec.name) || id }));
    }
    if (chosen) {
      if (![...select.options].some((o) => o.value === chosen)) select.append(el('option', { value: chosen, text: chosen }));
      select.value = chosen;
    }
  }

  // The page's own broker connection: live state, pause and resume.
  async function connectBroker() {
    const r = await api('/api/music/mqtt_config');
    const cfg = r.ok && r.body && r.body.mqtt_config;
    if (!window.MqttWs || !cfg) return;
    window.MqttWs.open(cfg, { username: cfg.mqtt_username || '' }, {
      onConnect(client) {
        broker = client;
        client.subscribe('music/status');
        for (const s of sections) if (s.onBroker) s.onBroker(client);
        emit('broker', client);
      },
      onMessage(topic, text) {
        for (const s of sections) if (s.onMessage) s.onMessage(topic, text);
      },
      onClose() {
        const was = broker;
        broker = null;
        emit('broker', null);
        // A link that was there comes back: try again.
        if (was) setTimeout(() => connectBroker().catch(() => {}), 5000);
      },
    });
  }

  // ---- Tabs ----
  const nav = document.getElementById('music-tabs');
  const tabs = new Map();  // name -> {button, panel, desc}
  let current = '';

  function tabDesc(name, card) {
    const row = TABS.find((r) => r[0] === name);
    if (row) return { name, permission: row[1], icon: row[2], label: row[3], route: row[4] };
    return {
      name, permission: card && card.dataset.resource, icon: (card && card.dataset.tabIcon) || 'fa-music',
      label: (card && card.dataset.tabLabel) || '',
    };
  }

  // A card for a section whose page part is not here: it says whether the console has the feature.
  function placeholder(desc) {
    const card = el('section', { class: 'card', 'data-section': desc.name },
      el('h2', {}, icon(desc.icon), el('span', { i18n: desc.label })));
    window.QIV.panel(card, () => api(desc.route));
    return card;
  }

  function select(name, focus, chosen) {
    if (!tabs.has(name)) return;
    // The cast section needs the page over HTTPS: the console sends it there, once told.
    const here = new URL('/music?section=' + encodeURIComponent(name), location.href);
    if (chosen && window.QIV.switchesToHttps(here)) {
      window.QIV.secureSwitch(here.href);
      return;
    }
    current = name;
    for (const [n, tab] of tabs) {
      const on = n === name;
      tab.button.setAttribute('aria-selected', String(on));
      tab.button.tabIndex = on ? 0 : -1;
      tab.panel.hidden = !on;
    }
    if (focus) tabs.get(name).button.focus();
    tabs.get(name).button.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const url = '/music?section=' + encodeURIComponent(name);
    if (location.pathname + location.search !== url) history.replaceState(null, '', url);
    for (const s of sections) if (s.onShow) s.onShow(name);
    emit('tab', name);
  }

  // A tab whose every card found its feature missing is shown off.
  function watchState(tab) {
    const check = () => {
      const cards = [...tab.panel.querySelectorAll('[data-state]')];
      tab.button.classList.toggle('off', cards.length > 0 && cards.every((c) => c.dataset.state === 'unavailable'));
    };
    new MutationObserver(check).observe(tab.panel, { attributes: true, subtree: true, attributeFilter: ['data-state'] });
    check();
  }

  function buildTabs() {
    const host = document.getElementById('music-sections');
    const cards = [...host.querySelectorAll('[data-section]')];
    const names = TABS.map((r) => r[0]);
    for (const c of cards) if (!names.includes(c.dataset.section)) names.push(c.dataset.section);
    for (const name of names) {
      const own = cards.filter((c) => c.dataset.section === name);
      const desc = tabDesc(name, own[0]);
      if (!own.length && !desc.route) continue;
      if (desc.permission && !allowed(desc.permission)) {
        own.forEach((c) => c.remove());
        continue;
      }
      const id = 'tab-' + name;
      const panel = el('div', { class: 'grid tab-panel', id: id + '-panel', role: 'tabpanel', 'aria-labelledby': id, hidden: true });
      const button = el('button', {
        type: 'button', class: 'tab', id, role: 'tab', 'aria-controls': panel.id, 'aria-selected': 'false', tabIndex: -1,
        'data-tab': name, onclick: () => select(name, false, true),
      }, icon(desc.icon), el('span', { i18n: desc.label }));
      (own.length ? own : [placeholder(desc)]).forEach((c) => panel.append(c));
      host.append(panel);
      nav.append(button);
      const tab = { button, panel, desc };
      tabs.set(name, tab);
      watchState(tab);
    }
    // Arrow keys move along the tabs the way the text runs.
    nav.addEventListener('keydown', (ev) => {
      const order = [...tabs.keys()];
      const rtl = document.documentElement.dir === 'rtl';
      const step = { ArrowRight: rtl ? -1 : 1, ArrowLeft: rtl ? 1 : -1, Home: -order.length, End: order.length }[ev.key];
      if (!step) return;
      ev.preventDefault();
      const at = Math.max(0, Math.min(order.length - 1, order.indexOf(current) + step));
      select(order[at], true, true);
    });
    const asked = PATHS[location.pathname] || new URLSearchParams(location.search).get('section') || '';
    const start = tabs.has(asked) ? asked : FIRST.concat([...tabs.keys()]).find((n) => tabs.has(n));
    if (start) select(start);
    document.getElementById('music-none').hidden = tabs.size > 0;
  }

  window.QIVMusic = {
    known,
    add(section) {
      sections.push(section);
      if (broker && section.onBroker) section.onBroker(broker);
    },
    broker: () => broker,
    on,
    emit,
    files: () => (files ? Promise.resolve(files) : once('files', loadFiles)),
    playlists: () => (playlists ? Promise.resolve(playlists) : once('playlists', loadPlaylists)),
    speakers: () => (speakers ? Promise.resolve(speakers) : once('speakers', loadSpeakers)),
    reloadFiles: () => once('files', loadFiles),
    reloadPlaylists: () => once('playlists', loadPlaylists),
    // The speakers changed: the picker and the sections that list them follow.
    reloadSpeakers() {
      for (const section of sections) if (section.onSpeakers) section.onSpeakers();
      return once('speakers', loadSpeakers).catch(() => []);
    },
    // A small button of a section's row: an icon and a text key.
    button(iconName, key, className) {
      return el('button', { type: 'button', class: 'button small ' + className }, icon(iconName), el('span', { i18n: key }));
    },
    speakerLabel,
    speakerOptions,
    fileOptions,
    playlistOptions,
    current: () => current,
    // m:ss (h:mm:ss from an hour on), digits as the page's numbers.
    duration(seconds) {
      if (!Number.isFinite(seconds) || seconds < 0) return '';
      const s = Math.round(seconds);
      const two = (n) => String(n).padStart(2, '0');
      const h = Math.floor(s / 3600);
      const m = Math.floor((s % 3600) / 60);
      return (h ? h + ':' + two(m) : String(m)) + ':' + two(s % 60);
    },
  };

  // The online-music page shares the lists and texts but has no sections.
  ready.then(() => {
    if (!nav) return;
    buildTabs();
    connectBroker().catch(() => {});
    Promise.all([once('speakers', loadSpeakers), once('files', loadFiles), once('playlists', loadPlaylists)])
      .catch(() => {});
  });
})();
