// SPDX-License-Identifier: GPL-3.0-or-later
// Keeps the page working offline: every answer from the server is kept, and
// used only when the server cannot be reached. Nothing is sent anywhere.
'use strict';

const CACHE = 'coherence-shock-page';
const FILES = [
  './', 'index.html', 'style.css', 'app.js', 'settings.js', 'filter-worker.js',
  'shock-single.js', 'shock-single.wasm', 'shock-threads.js',
  'shock-threads.wasm', 'shock-threads.worker.js',
];

self.addEventListener('install', event => {
  event.waitUntil(caches.open(CACHE).then(cache => cache.addAll(FILES))
                      .then(() => self.skipWaiting()));
});

self.addEventListener('activate', event => event.waitUntil(self.clients.claim()));

self.addEventListener('fetch', event => {
  const request = event.request;
  if (request.method !== 'GET' || new URL(request.url).origin !== location.origin)
    return;
  event.respondWith(fetch(request).then(response => {
    if (response.ok) {
      const copy = response.clone();
      caches.open(CACHE).then(cache => cache.put(request, copy));
    }
    return response;
  }, () => caches.match(request, {ignoreSearch: true})
              .then(hit => hit || Response.error())));
});
