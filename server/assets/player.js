// The player page of nimbo-server: plain ES modules, no build step. This one
// wires the controls and opens the link; the rest is one module per part:
//   api.js        every URL the page asks the server for
//   connection.js the WebSocket (see server/README.md), acks, reconnecting
//   state.js      the shared state, and what the spans say about a time
//   tile.js       one camera: <video> through Media Source Extensions for
//                 forward reads, WebCodecs on a <canvas> for the others
//   grid.js       the tiles on one clock, gaps, the end of the recordings
//   transport.js  play, pause, direction, speed, seeks, frame steps
//   timeline.js   the cameras' rows on one time axis
//   address.js    the deep link, read and written
//   export.js     in and out marks, one MP4 per camera
//   snapshot.js   the picture on screen as PNG
//   keys.js       page-wide shortcuts and their help
//   format.js     times in words (local or UTC), the status line
import { fetchStreams } from './api.js';
import { state, MAX_TILES, SPEEDS, tilesSpan } from './state.js';
import { $, setStatus } from './format.js';
import { connect, startAcks } from './connection.js';
import { addTile, tick } from './grid.js';
import { startRead, setPlaying, togglePlay, setDirection, setKeyframes, setSpeed, speedText } from './transport.js';
import { renderCameras, setView, attachTimelineControls } from './timeline.js';
import { readLink, linkedStreams, writeAddress } from './address.js';
import { exportMarked } from './export.js';
import { attachKeys } from './keys.js';

function attachControls() {
  const speed = $('speed');
  for (const s of SPEEDS) {
    const option = document.createElement('option');
    option.value = String(s);
    option.textContent = speedText(s);
    speed.append(option);
  }
  speed.value = '1';
  $('play').addEventListener('click', () => togglePlay());
  $('direction').addEventListener('change', (e) => setDirection(e.target.value));
  $('keyframes').addEventListener('change', (e) => setKeyframes(e.target.checked));
  speed.addEventListener('change', (e) => setSpeed(Number(e.target.value)));
  $('sound').addEventListener('change', (e) => {
    state.sound = e.target.checked;
    for (const tile of state.tiles) tile.video.muted = !state.sound;
  });
  $('export').addEventListener('click', exportMarked);
  attachKeys();
  attachTimelineControls();
}

async function main() {
  attachControls();
  // The link is read before anything loads, and applied once the cameras
  // are known: nothing of it depends on which arrives first.
  const link = readLink();
  try {
    state.streams = await fetchStreams();
  } catch (e) {
    setStatus('The cameras cannot be listed: ' + e.message, true);
    return;
  }
  if (state.streams.length === 0) {
    setStatus('The store holds no recordings.');
    return;
  }
  if (link.direction) state.direction = link.direction;
  state.keyframes = link.keyframes;
  if (link.speed) state.speed = link.speed;
  state.linkFrom = link.from;
  state.linkTo = link.to;
  $('direction').value = state.direction;
  $('keyframes').checked = state.keyframes;
  $('speed').value = String(state.speed);

  const linked = linkedStreams(link);
  const unknown = link.streams.length - linked.length;
  const ids = linked.length ? linked
    : [state.streams.find((s) => s.spans.length)?.id ?? state.streams[0].id];
  for (const id of ids.slice(0, MAX_TILES)) addTile(id, false);
  renderCameras();
  // The view: the link's range, else the cameras' recordings.
  const span = tilesSpan();
  if (link.from !== null && link.to !== null) {
    const a = Math.min(link.from, link.to);
    const b = Math.max(link.from, link.to);
    const pad = Math.max(1000, (b - a) * 0.05);
    setView(a - pad, b + pad);
  } else if (span) {
    const pad = Math.max(1000, (span.to - span.from) * 0.05);
    setView(span.from - pad, span.to + pad);
  } else {
    setView(Date.now() - 3600000, Date.now());
  }
  if (link.from !== null && !(link.from >= state.view.from && link.from <= state.view.to)) {
    const w = state.view.to - state.view.from;
    setView(link.from - w / 2, link.from + w / 2);
  }
  connect();
  startAcks();
  requestAnimationFrame(tick);
  if (linked.length) {
    // A deep link opens the player there and plays.
    setPlaying(true);
    startRead(link.from);
  } else {
    const back = state.direction === 'backward';
    const from = link.from ?? (span ? (back ? span.to : span.from) : null);
    state.from = from;
    state.position = from;
    state.notice = unknown > 0 ? 'The link names cameras that the store does not hold; press Play.'
                               : 'Paused: press Play.';
    setStatus(state.notice);
    startRead(from);
  }
  writeAddress(true);
}

main();
