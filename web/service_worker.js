// The page's service worker: keeps every file the page is served with (the
// lists offline.json and bundles.json, which the build writes) so that the
// page, once visited, installs and works with no network. Requests go to the
// network first, so an online page is always the latest, and each answer is
// kept; with no network the kept copy answers.
const CACHE = 'kvt-page';

self.addEventListener('install', (event) => {
  event.waitUntil(
    (async () => {
      const list = async (name) => (await fetch(name, { cache: 'no-cache' })).json();
      const files = [...(await list('offline.json')), ...(await list('bundles.json'))];
      const cache = await caches.open(CACHE);
      await cache.addAll(['./', 'offline.json', ...files]);
      await self.skipWaiting();
    })(),
  );
});

self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('fetch', (event) => {
  const { request } = event;
  if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith(
    (async () => {
      const cache = await caches.open(CACHE);
      try {
        const answer = await fetch(request);
        // Whole answers only (a cache takes no partial one), kept while the
        // page already has its answer.
        if (answer.status === 200) event.waitUntil(cache.put(request, answer.clone()));
        return answer;
      } catch (error) {
        const kept = await cache.match(request, { ignoreSearch: true });
        if (kept) return kept;
        throw error;
      }
    })(),
  );
});
