// Every URL the page asks the server for is made here: the stream list, the
// export, the WebSocket. Requests carry the session cookie (same origin),
// never a secret in a URL; `authed` is the one place that would change that.

export function authed(path) {
  return path;
}

// The page's own address with `params` (a URLSearchParams) as its deep link:
// it holds no secret, so it can be shared as it is.
export function pageAddress(params) {
  const q = new URLSearchParams();
  for (const [key, value] of params) q.set(key, value);
  return '?' + q.toString();
}

export function socketUrl() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return authed(scheme + '//' + location.host + '/ws');
}

// The recorded cameras: [{id, name, spans: [{from, to}]}].
export async function fetchStreams() {
  const response = await fetch(authed('/api/streams'));
  if (!response.ok) throw new Error((await response.text()).trim());
  return (await response.json()).streams;
}

export function exportUrl(streams, from, to) {
  return authed('/api/export?streams=' + encodeURIComponent(streams.join(',')) +
                '&from=' + from + '&to=' + to);
}
