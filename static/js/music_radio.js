// Finding internet radio stations: a search of the station directory (name, country, tag), the
// stations of a radio server, portal or directory address, or one station page resolved to its
// stream with what it plays now. Nothing is asked of the directories until the user asks.
(function () {
  'use strict';
  const { t, api, ready, el, isolate, lock, notify, errorText } = window.QIV;
  const $ = (id) => document.getElementById(id);
  let countriesLoaded = null;

  // The country list, once, when the user first reaches for it.
  function loadCountries() {
    if (countriesLoaded) return countriesLoaded;
    countriesLoaded = api('/api/music/radio-browser/countries').then((r) => {
      if (!r.ok || !Array.isArray(r.body.countries)) {
        countriesLoaded = null;
        return;
      }
      const select = $('radio-country');
      const names = typeof Intl.DisplayNames === 'function'
        ? new Intl.DisplayNames([document.documentElement.lang || 'en'], { type: 'region' }) : null;
      for (const c of r.body.countries) {
        let name = c.code;
        try { name = (names && names.of(c.code)) || c.code; } catch (e) { name = c.code; }
        select.append(el('option', { value: c.code }, name + ' (' + c.count + ')'));
      }
    });
    return countriesLoaded;
  }

  function summary(key, count) {
    const p = $('radio-summary');
    p.textContent = '';
    if (key) p.append(t(key).replace('{count}', String(count)));
    p.hidden = !key;
  }

  // Stations as rows: icon, name, stream address (and what plays, when known).
  function show(stations) {
    const list = $('radio-results');
    list.textContent = '';
    for (const s of stations) {
      const stream = s.listen_url || s.stream_url || '';
      const img = s.icon_url && /^https?:\/\//i.test(s.icon_url)
        ? el('img', { src: s.icon_url, alt: '', loading: 'lazy', referrerpolicy: 'no-referrer' }) : null;
      if (img) img.addEventListener('error', () => img.remove());
      const playing = [s.song_artist, s.song_title].filter(Boolean).join(' – ');
      list.append(el('li', { class: 'radio-station' }, img,
        el('span', { class: 'what' },
          el('span', { class: 'name' }, isolate(s.name || s.station_name || stream, 'auto')),
          playing ? el('span', { class: 'playing' }, isolate(playing, 'auto')) : null,
          el('span', { class: 'muted stream' }, isolate(stream, 'ltr')))));
    }
    summary(stations.length ? 'music.radio.found' : 'music.radio.none', stations.length);
    // The saved-stations card offers to keep them.
    list.dispatchEvent(new CustomEvent('radio-results', { detail: stations }));
  }

  async function search(ev) {
    ev.preventDefault();
    const q = $('radio-q').value.trim();
    const country = $('radio-country').value;
    const tag = $('radio-tag').value.trim();
    if (!q && !country && !tag) return notify(t('radio_browse_need_query'), true);
    const query = new URLSearchParams({ limit: '40' });
    if (q) query.set('q', q);
    if (country) query.set('country', country);
    if (tag) query.set('tag', tag);
    await lock($('radio-search'), async () => {
      const r = await api('/api/music/radio-browser/search?' + query.toString());
      if (!r.ok || r.body.success === false) return notify(errorText(r.body), true);
      show(r.body.stations || []);
    });
  }

  function address() {
    const url = $('radio-url').value.trim();
    if (!url) notify(t('preset_radio_err_empty'), true);
    return url;
  }

  async function discover() {
    const url = address();
    if (!url) return;
    await lock($('radio-discover'), async () => {
      const r = await api('/api/music/radio/discover', { json: { url } });
      if (!r.ok || r.body.success === false) {
        show([]);
        return notify(errorText(r.body), true);
      }
      show(r.body.stations || []);
    });
  }

  async function resolve() {
    const url = address();
    if (!url) return;
    await lock($('radio-resolve'), async () => {
      const r = await api('/api/music/radio/resolve', { json: { url } });
      if (!r.ok || r.body.success === false) return notify(errorText(r.body), true);
      const station = { name: r.body.station_name, listen_url: r.body.listen_url };
      // What it plays now, from the address that worked.
      const np = await api('/api/music/radio/nowplaying', { json: { url: r.body.api_url } });
      if (np.ok && np.body.success) Object.assign(station, { song_artist: np.body.song_artist, song_title: np.body.song_title });
      show([station]);
    });
  }

  ready.then(() => {
    $('radio-search-form').addEventListener('submit', search);
    for (const type of ['focus', 'pointerdown']) $('radio-country').addEventListener(type, loadCountries);
    $('radio-discover').addEventListener('click', discover);
    $('radio-resolve').addEventListener('click', resolve);
  });
})();
