// Times in words and the status line. Local time by default (the browser's
// zone), UTC when the viewer picks it; both are named where they are shown.

export const $ = (id) => document.getElementById(id);

const zone = { utc: false };

export function useUtc(utc) { zone.utc = utc; }
export function isUtc() { return zone.utc; }

export function zoneName() {
  if (zone.utc) return 'UTC';
  return Intl.DateTimeFormat().resolvedOptions().timeZone || 'local time';
}

// A time from a link: milliseconds since the epoch, or a date the browser
// reads (ISO 8601).
export function parseTime(text) {
  if (text === null || text === '') return null;
  if (/^\d+$/.test(text)) return Number(text);
  const t = Date.parse(text);
  return Number.isFinite(t) ? t : null;
}

const pad = (n, w = 2) => String(n).padStart(w, '0');

// The parts of `ms` in the zone shown: {y, mo, d, h, mi, s, ms}.
export function parts(ms) {
  const t = new Date(ms);
  return zone.utc
    ? { y: t.getUTCFullYear(), mo: t.getUTCMonth() + 1, d: t.getUTCDate(), h: t.getUTCHours(),
        mi: t.getUTCMinutes(), s: t.getUTCSeconds(), ms: t.getUTCMilliseconds() }
    : { y: t.getFullYear(), mo: t.getMonth() + 1, d: t.getDate(), h: t.getHours(),
        mi: t.getMinutes(), s: t.getSeconds(), ms: t.getMilliseconds() };
}

export function dateText(ms) {
  const p = parts(ms);
  return `${p.y}-${pad(p.mo)}-${pad(p.d)}`;
}

export function timeText(ms, withMs = false) {
  const p = parts(ms);
  return `${pad(p.h)}:${pad(p.mi)}:${pad(p.s)}` + (withMs ? '.' + pad(p.ms, 3) : '');
}

// "2024-01-01 12:00:00.000 Europe/Berlin"
export function formatTime(ms) {
  if (!Number.isFinite(ms) || ms <= 0) return '--';
  return dateText(ms) + ' ' + timeText(ms, true) + ' ' + zoneName();
}

// "6 h 2 min", "40 s": a length of time for the status.
export function formatSpan(ms) {
  const s = Math.round(Math.abs(ms) / 1000);
  if (s < 60) return s + ' s';
  const m = Math.round(s / 60);
  if (m < 60) return m + ' min';
  const h = Math.floor(m / 60);
  return h + ' h' + (m % 60 ? ' ' + (m % 60) + ' min' : '');
}

// A time for a file name, in UTC: 20240101T120000.000Z.
export function fileTime(ms) {
  return new Date(ms).toISOString().replace(/[-:]/g, '');
}

export function fileSafe(text) {
  return text.replace(/[^A-Za-z0-9._-]+/g, '_').replace(/^_+|_+$/g, '') || 'camera';
}

export function hexBytes(hex) {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(2 * i, 2), 16);
  return out;
}

export function setStatus(text, isError = false) {
  const el = $('status');
  el.textContent = text;
  el.classList.toggle('error', isError);
}
