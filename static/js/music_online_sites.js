// The online-music section: the saved music sites, each opening on the online-music page.
(function () {
  'use strict';
  const { api, ready, el, icon, isolate, panel } = window.QIV;
  const $ = (id) => document.getElementById(id);

  ready.then(() => {
    if (!$('sites-card')) return;
    panel($('sites-card'), async () => {
      const r = await api('/api/music/online-sites');
      const list = $('sites');
      list.textContent = '';
      const sites = (r.ok && r.body.sites) || [];
      for (const s of sites) {
        list.append(el('li', { 'data-site': String(s.id) },
          el('span', { class: 'what' }, el('span', {}, isolate(s.name || '', 'auto')),
            el('span', { class: 'muted' }, isolate(s.url || '', 'ltr'))),
          el('a', { class: 'button small', href: '/music_online?site=' + encodeURIComponent(s.id) }, icon('fa-play'),
            el('span', { i18n: 'music.sites.open' }))));
      }
      $('sites-empty').hidden = sites.length > 0;
      return r;
    }, window.QIVMusic.known);
  });
})();
