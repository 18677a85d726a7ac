// The timeline: one row per recorded camera (its name and its Add/Remove
// button outside the drawn area), every row on one time axis. A click
// seeks, a drag pans, the wheel and the buttons zoom from a month to a
// second; the ticks carry dates where the view spans midnight; the view
// follows the playhead; times are local (the browser's zone) or UTC.
import { state, MAX_TILES, streamById } from './state.js';
import { $, dateText, timeText, isUtc, useUtc, zoneName } from './format.js';
import { seek } from './transport.js';
import { addTile, removeTile } from './grid.js';

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
export const MIN_VIEW = SECOND;
export const MAX_VIEW = 31 * DAY;
const DRAG_PX = 4;  // a pointer that moves less than this clicks

export function renderCameras() {
  const box = $('cameras');
  box.textContent = '';
  for (const s of state.streams) {
    const row = document.createElement('div');
    row.className = 'camera';
    const name = document.createElement('div');
    name.className = 'name';
    name.textContent = s.name || s.id;
    name.title = s.name || s.id;
    const detail = document.createElement('small');
    detail.textContent = s.spans.length
      ? s.spans.length + (s.spans.length === 1 ? ' recording' : ' recordings')
      : 'no recordings';
    name.append(detail);
    const canvas = document.createElement('canvas');
    canvas.className = 'timeline';
    canvas.dataset.stream = s.id;
    canvas.title = 'Click to seek; drag to pan; wheel to zoom';
    attachTimeline(canvas);
    const button = document.createElement('button');
    button.type = 'button';
    const playing = state.tiles.some((t) => t.id === s.id);
    button.textContent = playing ? 'Remove' : 'Add';
    button.disabled = !playing && state.tiles.length >= MAX_TILES;
    button.addEventListener('click', () => (playing ? removeTile(s.id) : addTile(s.id)));
    row.append(name, canvas, button);
    box.append(row);
  }
}

function timeAt(canvas, clientX) {
  const r = canvas.getBoundingClientRect();
  const x = Math.min(Math.max(0, clientX - r.left), r.width);
  return state.view.from + (x / r.width) * (state.view.to - state.view.from);
}

export function setView(from, to) {
  let width = Math.min(MAX_VIEW, Math.max(MIN_VIEW, to - from));
  const mid = (from + to) / 2;
  state.view = { from: mid - width / 2, to: mid + width / 2 };
  showRange();
}

// Zooms by `factor` (< 1 in) around `at` (the middle when null).
export function zoom(factor, at = null) {
  const v = state.view;
  const around = at ?? (v.from + v.to) / 2;
  const width = Math.min(MAX_VIEW, Math.max(MIN_VIEW, (v.to - v.from) * factor));
  const left = (around - v.from) / (v.to - v.from);
  state.view = { from: around - left * width, to: around - left * width + width };
  state.followed = state.position;
  showRange();
}

// Pans by `fraction` of the view's width.
export function pan(fraction) {
  const w = state.view.to - state.view.from;
  state.view = { from: state.view.from + fraction * w, to: state.view.to + fraction * w };
  state.followed = state.position;
  showRange();
}

function attachTimeline(canvas) {
  const pointers = new Map();  // pointerId -> clientX, for pinch zoom
  let drag = null;  // {x, view, moved}
  canvas.addEventListener('pointerdown', (e) => {
    canvas.setPointerCapture(e.pointerId);
    pointers.set(e.pointerId, e.clientX);
    drag = { x: e.clientX, view: { ...state.view }, moved: false,
             spread: pointers.size === 2 ? spread(pointers) : null };
  });
  canvas.addEventListener('pointermove', (e) => {
    if (!drag || !pointers.has(e.pointerId)) return;
    pointers.set(e.pointerId, e.clientX);
    const w = canvas.getBoundingClientRect().width;
    const span = drag.view.to - drag.view.from;
    if (pointers.size === 2 && drag.spread) {
      const ratio = drag.spread / Math.max(1, spread(pointers));
      const width = Math.min(MAX_VIEW, Math.max(MIN_VIEW, span * ratio));
      const mid = (drag.view.from + drag.view.to) / 2;
      state.view = { from: mid - width / 2, to: mid + width / 2 };
      drag.moved = true;
    } else if (drag.moved || Math.abs(e.clientX - drag.x) >= DRAG_PX) {
      drag.moved = true;
      const shift = ((e.clientX - drag.x) / w) * span;
      state.view = { from: drag.view.from - shift, to: drag.view.to - shift };
    }
    state.followed = state.position;
    showRange();
  });
  const end = (e) => {
    pointers.delete(e.pointerId);
    if (!drag) return;
    const moved = drag.moved;
    if (pointers.size === 0) drag = null;
    if (!moved && e.type === 'pointerup') seek(Math.round(timeAt(canvas, e.clientX)));
  };
  canvas.addEventListener('pointerup', end);
  canvas.addEventListener('pointercancel', end);
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    zoom(e.deltaY > 0 ? 1.25 : 0.8, timeAt(canvas, e.clientX));
  }, { passive: false });
}

function spread(pointers) {
  const xs = [...pointers.values()];
  return Math.abs(xs[0] - xs[1]);
}

// While playing, and after a jump of the clock, the view keeps the
// playhead in sight; a view panned away while paused stays.
export function followPlayhead() {
  const t = state.position;
  const v = state.view;
  if (!v || t === null || t === undefined) return;
  if (!state.playing && state.followed === t) return;
  state.followed = t;
  const w = v.to - v.from;
  if (t >= v.from && t <= v.to) return;
  const back = state.direction === 'backward';
  const from = back ? t - 0.9 * w : t - 0.1 * w;
  state.view = { from, to: from + w };
  showRange();
}

const STEPS = [100, 250, 500, SECOND, 2 * SECOND, 5 * SECOND, 10 * SECOND, 15 * SECOND,
  30 * SECOND, MINUTE, 2 * MINUTE, 5 * MINUTE, 10 * MINUTE, 15 * MINUTE, 30 * MINUTE, HOUR,
  2 * HOUR, 3 * HOUR, 6 * HOUR, 12 * HOUR, DAY, 2 * DAY, 7 * DAY];

function niceStep(raw) {
  return STEPS.find((s) => s >= raw) || 7 * DAY;
}

// The zone's offset from UTC at `t`, in ms (0 in UTC).
function offsetAt(t) {
  return isUtc() ? 0 : -new Date(t).getTimezoneOffset() * MINUTE;
}

export function drawTimelines() {
  if (!state.view) return;
  const style = getComputedStyle(document.documentElement);
  const spanColour = style.getPropertyValue('--span');
  for (const canvas of document.querySelectorAll('canvas.timeline')) {
    const w = canvas.clientWidth;
    const h = canvas.clientHeight;
    if (w === 0) continue;
    if (canvas.width !== Math.round(w * devicePixelRatio) || canvas.height !== Math.round(h * devicePixelRatio)) {
      canvas.width = Math.round(w * devicePixelRatio);
      canvas.height = Math.round(h * devicePixelRatio);
    }
    const ctx = canvas.getContext('2d');
    ctx.setTransform(devicePixelRatio, 0, 0, devicePixelRatio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const { from, to } = state.view;
    canvas.dataset.viewFrom = String(Math.round(from));
    canvas.dataset.viewTo = String(Math.round(to));
    const x = (t) => ((t - from) / (to - from)) * w;
    const s = streamById(canvas.dataset.stream);
    // Recorded spans; the gaps are what stays empty.
    ctx.fillStyle = spanColour;
    for (const span of s ? s.spans : []) {
      const a = Math.max(0, x(span.from));
      const b = Math.min(w, x(span.to));
      if (b >= a && b >= 0 && a <= w) ctx.fillRect(a, 14, Math.max(1, b - a), h - 20);
    }
    // In and out marks, and the range between them.
    const { in: mIn, out: mOut } = state.marks;
    if (mIn !== null && mOut !== null) {
      ctx.fillStyle = 'rgb(255 200 80 / 18%)';
      ctx.fillRect(x(Math.min(mIn, mOut)), 0, Math.abs(x(mOut) - x(mIn)), h);
    }
    ctx.fillStyle = '#ffc850';
    for (const m of [mIn, mOut]) if (m !== null) ctx.fillRect(x(m) - 1, 0, 2, h);
    canvas.dataset.ticks = drawTicks(ctx, x, from, to, w, h);
    // The picture on screen.
    const cursor = state.position;
    if (cursor) {
      ctx.fillStyle = '#4fa3ff';
      ctx.fillRect(x(cursor) - 1, 0, 2, h);
    }
  }
}

// Draws the ticks; returns their labels ("date time|time|..."), for
// whoever reads the DOM.
function drawTicks(ctx, x, from, to, w, h) {
  const labels = [];
  ctx.fillStyle = '#9aa3ad';
  ctx.font = '10px system-ui';
  // About one label per 90 px.
  const step = niceStep(((to - from) / Math.max(1, w)) * 90);
  const off = offsetAt(from);
  const spansMidnight = dateText(from) !== dateText(to);
  let lastDate = null;
  for (let t = Math.ceil((from + off) / step) * step - off; t < to; t += step) {
    ctx.fillRect(x(t), h - 5, 1, 5);
    const date = dateText(t);
    let label;
    if (step >= DAY) label = date;
    else label = timeText(t, step < SECOND);
    let text = label;
    if (step < DAY && spansMidnight && date !== lastDate) {
      // The first tick of each day carries its date.
      ctx.fillText(date, x(t) + 2, 10);
      text = date + ' ' + label;
    }
    lastDate = date;
    // A label that would run off the right edge stays off.
    if (x(t) + 2 + ctx.measureText(label).width <= w) ctx.fillText(label, x(t) + 2, h - 7);
    labels.push(text);
  }
  return labels.join('|');
}

export function showRange() {
  const v = state.view;
  $('range').textContent = v
    ? `${dateText(v.from)} ${timeText(v.from)} – ${dateText(v.to)} ${timeText(v.to)} ${zoneName()}` : '';
}

export function setZone(utc) {
  useUtc(utc);
  $('zone').textContent = utc ? 'UTC' : 'Local time (' + zoneName() + ')';
  $('zone').title = utc ? 'Times in UTC; click for local time' : 'Times in the browser\'s zone; click for UTC';
  showRange();
}

// The time picker: a date and time in the zone shown.
export function pickedTime(value) {
  if (!value) return null;
  const t = isUtc() ? Date.parse(value + 'Z') : new Date(value).getTime();
  return Number.isFinite(t) ? t : null;
}

export function attachTimelineControls() {
  $('zoom-in').addEventListener('click', () => zoom(0.5));
  $('zoom-out').addEventListener('click', () => zoom(2));
  $('pan-left').addEventListener('click', () => pan(-0.5));
  $('pan-right').addEventListener('click', () => pan(0.5));
  $('zone').addEventListener('click', () => setZone(!isUtc()));
  $('goto').addEventListener('change', (e) => {
    const t = pickedTime(e.target.value);
    if (t !== null) seek(t);
  });
  setZone(false);
}
