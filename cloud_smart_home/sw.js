// The cloud app's worker: the app opens without a network (its page, manifest and icons are kept);
// its page comes from the network whenever there is one, so a new version shows at once.
'use strict';
const CACHE = 'qiv-cloud-app-1';
const FILES = ['./', './index.html', './manifest.json', './icons/icon-192.png', './icons/icon-512.png'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE)
    .then((c) => Promise.all(FILES.map((f) => c.add(f).catch(() => {}))))
    .then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((names) => Promise.all(names.filter((n) => n.startsWith('qiv-cloud-app-') && n !== CACHE)
      .map((n) => caches.delete(n))))
    .then(() => self.clients.claim()));
});

self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET' || new URL(req.url).origin !== self.location.origin) return;
  const scope = new URL(self.registration.scope).pathname;
  if (!new URL(req.url).pathname.startsWith(scope)) return;
  event.respondWith(fetch(req)
    .then((answer) => {
      if (answer.ok) {
        const copy = answer.clone();
        caches.open(CACHE).then((c) => c.put(req, copy));
      }
      return answer;
    })
    .catch(() => caches.match(req, { ignoreSearch: true })));
});
