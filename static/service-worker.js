// The installable app's worker: it keeps the console's own style sheets, scripts, fonts and icons
// of this version, so pages open quickly and look right on a weak link. Pages and API answers
// always come from the console.
'use strict';
const VERSION = '__APP_CACHE_VERSION__';
const CACHE = 'qiv-static-' + VERSION;
const PRECACHE = [
  '/static/css/app.css?v=' + VERSION,
  '/static/css/font-awesome.min.css?v=' + VERSION,
  '/static/js/app.js?v=' + VERSION,
  '/static/fonts/NotoSansArabic-Regular.ttf',
  '/static/fonts/NotoSansArabic-Bold.ttf',
  '/static/fonts/fontawesome-webfont.woff2?v=4.7.0',
  '/static/icons/icon-192x192.png',
];

self.addEventListener('install', (event) => {
  // One missing file must not keep the worker from installing.
  event.waitUntil(caches.open(CACHE)
    .then((c) => Promise.all(PRECACHE.map((u) => c.add(u).catch(() => {}))))
    .then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((n) => n.startsWith('qiv-static-') && n !== CACHE)
        .map((n) => caches.delete(n))))
      .then(() => self.clients.claim()));
});

self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET') return;
  const url = new URL(req.url);
  if (url.origin !== self.location.origin || !url.pathname.startsWith('/static/')) return;
  // Music files are large and change: never kept here.
  if (url.pathname.startsWith('/static/music/')) return;
  event.respondWith(caches.open(CACHE).then(async (cache) => {
    const hit = await cache.match(req);
    if (hit) return hit;
    const answer = await fetch(req);
    if (answer.ok) cache.put(req, answer.clone());
    return answer;
  }));
});
