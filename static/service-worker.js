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

// A push of the console (title, body, type, tag): shown as a notification; a tap opens the
// console, or brings its open page forward.
self.addEventListener('push', (event) => {
  let data = {};
  try {
    data = event.data ? event.data.json() : {};
  } catch (e) {
    data = { body: event.data ? event.data.text() : '' };
  }
  const title = typeof data.title === 'string' && data.title ? data.title : self.location.hostname;
  event.waitUntil(self.registration.showNotification(title, {
    body: typeof data.body === 'string' ? data.body : '',
    tag: typeof data.tag === 'string' ? data.tag : undefined,
    icon: '/static/icons/icon-192x192.png',
    badge: '/static/icons/icon-192x192.png',
    requireInteraction: data.type === 'error' || data.type === 'talkback',
    data: { url: typeof data.url === 'string' ? data.url : '/' },
  }));
});

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  // Only ever a page of this console.
  const asked = new URL((event.notification.data && event.notification.data.url) || '/', self.location.origin);
  const target = asked.origin === self.location.origin ? asked.href : self.location.origin + '/';
  event.waitUntil(self.clients.matchAll({ type: 'window', includeUncontrolled: true }).then((open) => {
    for (const c of open) {
      if (new URL(c.url).origin === self.location.origin && 'focus' in c) {
        return c.focus().then((w) => (w && w.url !== target && 'navigate' in w ? w.navigate(target) : w));
      }
    }
    return self.clients.openWindow(target);
  }));
});
