// Every URL the page asks the server for is made here: the stream list, the
// export, the WebSocket. `authed` adds what the server needs to know the
// viewer by; nothing else in the page knows how that is done.

const token = new URLSearchParams(location.search).get('token') || '';

export function authed(path) {
  return path + (path.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token);
}

// The page's own address with `params` (a URLSearchParams) as its deep link.
export function pageAddress(params) {
  const q = new URLSearchParams();
  if (token) q.set('token', token);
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
