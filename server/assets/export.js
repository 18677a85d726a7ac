// Export: the range between the in and out marks (keys I and O), or without
// marks the range on the timeline, clipped to the recordings; one MP4 per
// camera, each named after its camera and the range's start.
import { exportUrl } from './api.js';
import { state, tilesSpan } from './state.js';
import { $, setStatus, formatTime, fileTime, fileSafe } from './format.js';

export function setMark(which) {
  if (state.position === null) return;
  state.marks[which] = Math.round(state.position);
  showMarks();
}

export function clearMarks() {
  state.marks = { in: null, out: null };
  showMarks();
}

function showMarks() {
  const { in: a, out: b } = state.marks;
  const el = $('marks');
  el.dataset.in = a === null ? '' : String(a);
  el.dataset.out = b === null ? '' : String(b);
  el.textContent = a === null && b === null ? ''
    : 'In ' + (a === null ? '–' : formatTime(a)) + ', out ' + (b === null ? '–' : formatTime(b));
}

// The range to export, {from, to}, or a sentence saying why there is none.
export function exportRange() {
  const { in: a, out: b } = state.marks;
  if (a !== null && b !== null) {
    if (a === b) return 'The in and out marks are at the same time: move one (keys I and O).';
    // The out mark's own picture is part of the clip.
    return { from: Math.min(a, b), to: Math.max(a, b) + 1 };
  }
  if (!state.view) return 'Nothing to export.';
  const span = tilesSpan();
  const from = Math.round(Math.max(state.view.from, span ? span.from : state.view.from));
  const to = Math.round(Math.min(state.view.to, span ? span.to + 1 : state.view.to));
  if (to <= from) return 'The timeline shows no recording to export.';
  return { from, to };
}

// The body, read as it comes so that the bar can show how far it is.
async function readWithProgress(response, bar) {
  const total = Number(response.headers.get('Content-Length')) || 0;
  if (!response.body || total === 0) return response.blob();
  const reader = response.body.getReader();
  const parts = [];
  let got = 0;
  bar.max = total;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    got += value.byteLength;
    bar.value = got;
  }
  return new Blob(parts, { type: response.headers.get('Content-Type') || 'video/mp4' });
}

async function exportOne(tile, range) {
  const bar = $('export-progress');
  bar.removeAttribute('value');  // the server makes the clip first
  bar.hidden = false;
  const response = await fetch(exportUrl([tile.id], range.from, range.to));
  if (!response.ok) {
    const sentence = (await response.text()).trim();
    throw new Error(tile.name + ': ' + sentence);
  }
  const blob = await readWithProgress(response, bar);
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = fileSafe(tile.name) + '_' + fileTime(range.from) + '.mp4';
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  return blob.size;
}

export async function exportMarked() {
  if (state.tiles.length === 0) {
    setStatus('Add a camera to export.', true);
    return;
  }
  const range = exportRange();
  if (typeof range === 'string') {
    setStatus(range, true);
    return;
  }
  const button = $('export');
  button.disabled = true;
  let bytes = 0;
  let done = 0;
  const failed = [];
  for (const tile of state.tiles) {
    setStatus('Exporting ' + tile.name + ' (' + (done + 1) + ' of ' + state.tiles.length + ')…');
    try {
      bytes += await exportOne(tile, range);
      done++;
    } catch (e) {
      failed.push(e.message);
    }
  }
  button.disabled = false;
  $('export-progress').hidden = true;
  if (failed.length) {
    setStatus('The export failed: ' + failed.join(' '), true);
  } else {
    setStatus('Exported ' + done + (done === 1 ? ' file' : ' files') + ', ' + Math.round(bytes / 1024) + ' KiB.');
  }
}
