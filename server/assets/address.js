// The deep link: the page's address says what plays and where, written from
// the picture on screen, so that a reload or a shared address opens the same
// moment. Parameters: streams (ids, comma-separated), from and to (ms since
// the epoch, or ISO 8601), dir (forward, backward), keyframes (1), speed.
import { pageAddress } from './api.js';
import { state, SPEEDS, streamById } from './state.js';
import { parseTime } from './format.js';

const WRITE_EVERY_MS = 1000;
let lastWrite = 0;
let lastText = '';

// What the link asks for; values it cannot use are left out.
export function readLink(search = location.search) {
  const q = new URLSearchParams(search);
  const link = {
    streams: (q.get('streams') || '').split(',').filter((id) => id !== ''),
    from: parseTime(q.get('from')),
    to: parseTime(q.get('to')),
    direction: null,
    keyframes: q.get('keyframes') === '1',
    speed: null,
  };
  const dir = q.get('dir');
  if (dir === 'backward' || dir === 'forward') link.direction = dir;
  const speed = Number(q.get('speed'));
  if (SPEEDS.includes(speed)) link.speed = speed;
  return link;
}

// The link's cameras that the store has.
export function linkedStreams(link) {
  return link.streams.filter((id) => streamById(id));
}

// Writes the address from the state: at once when `now`, else at most
// once a second.
export function writeAddress(now) {
  const t = performance.now();
  if (!now && t - lastWrite < WRITE_EVERY_MS) return;
  lastWrite = t;
  const q = new URLSearchParams();
  if (state.tiles.length > 0) q.set('streams', state.tiles.map((tile) => tile.id).join(','));
  const at = state.position ?? state.from;
  if (at !== null && at !== undefined) q.set('from', String(Math.round(at)));
  if (state.linkTo !== null) q.set('to', String(state.linkTo));
  q.set('dir', state.direction);
  if (state.keyframes) q.set('keyframes', '1');
  if (state.speed !== 1) q.set('speed', String(state.speed));
  const text = pageAddress(q);
  if (text === lastText) return;
  lastText = text;
  history.replaceState(null, '', text);
}
