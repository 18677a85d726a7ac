// The grid of tiles on one clock. The clock is the master: at every
// animation frame it moves on with the picture of the tiles that have a
// recording at its time; a tile whose picture is ahead of it is held, and a
// tile without a recording at the clock's time says so on a plain tile.
// When no tile has a recording, the clock jumps to the next one (said in
// the status); past the last one it stops in the state "End of recording".
import { state, MAX_TILES, recordedAt, nextRecorded, tilesSpan } from './state.js';
import { $, setStatus, formatTime, formatSpan } from './format.js';
import { Tile } from './tile.js';
import { startRead, seek, reachedEnd } from './transport.js';
import { sendAck, send } from './connection.js';
import { renderCameras, drawTimelines, followPlayhead } from './timeline.js';
import { writeAddress } from './address.js';
import { trackHover } from './snapshot.js';

const AHEAD_MS = 250;    // a video this far ahead of the clock is held
const BEHIND_MS = 1000;  // a video this far behind it is moved to it
const GAP_MS = 1000;     // shorter pauses between recordings are played through

export function addTile(id, restart = true) {
  if (state.tiles.length >= MAX_TILES || state.tiles.some((t) => t.id === id)) return;
  const tile = new Tile(id);
  trackHover(tile);
  state.tiles.push(tile);
  $('grid').append(tile.el);
  renderCameras();
  if (restart) startRead();
}

export function removeTile(id) {
  const i = state.tiles.findIndex((t) => t.id === id);
  if (i < 0) return;
  state.tiles[i].destroy();
  state.tiles.splice(i, 1);
  renderCameras();
  if (state.tiles.length === 0) {
    send({ type: 'remove', streams: [id] });
    setStatus('Add a camera to play.');
    writeAddress(true);
  } else {
    startRead();
  }
}

export function toggleTileFullscreen(tile) {
  toggleFullscreen(tile.el);
}

export function toggleFullscreen(el = $('grid')) {
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  else el.requestFullscreen?.().catch(() => {});
}

// The tiles' frames (backward, key frames, steps): one playhead for all.
function advanceFrames(dt) {
  const back = state.direction === 'backward';
  if (state.step) {
    for (const tile of state.tiles) tile.draw(state.step.playhead, state.step.by > 0);
    return;
  }
  // The tile that paces the playhead: the first with pictures at its time.
  const master = state.tiles.find((t) => t.frames.length > 0 && recordedAt(t.id, state.playhead, GAP_MS)) ||
                 state.tiles.find((t) => t.frames.length > 0);
  if (state.playing && master) {
    state.playhead += (back ? -1 : 1) * dt * state.speed;
    // Never run ahead of what is decoded.
    const last = master.lastBuffered();
    if (last !== null && (back ? state.playhead < last : state.playhead > last)) {
      state.playhead = last;
      if (!state.readEnded) setStatus('Buffering…');
    } else if ($('status').textContent === 'Buffering…') {
      setStatus('Playing');
    }
  }
  for (const tile of state.tiles) tile.draw(state.playhead);
}

// The clock of the videos (forward at up to 8x): the latest picture among
// the tiles near the clock; tiles ahead are held until the clock is there.
function videoClock() {
  let clock = null;
  let earliestAhead = null;
  const position = state.position ?? state.from;
  for (const tile of state.tiles) {
    const t = tile.clock();
    if (t === null) continue;
    if (t > position + AHEAD_MS) {
      earliestAhead = earliestAhead === null ? t : Math.min(earliestAhead, t);
    } else if (t >= position - BEHIND_MS && (clock === null || t > clock)) {
      // (A video far behind is stuck: it has nothing at the clock's time.)
      clock = t;
    }
  }
  // Nothing near the clock: every tile's picture is later (the clock was in
  // a gap of them all).
  // While paused the clock stays where it was put, and the tiles say they
  // have no recording there.
  if (clock === null && earliestAhead !== null && state.playing) {
    clock = earliestAhead;
    if (clock - position > GAP_MS) {
      setStatus('Skipped a gap of ' + formatSpan(clock - position) + ' without recordings, to ' + formatTime(clock) + '.');
    }
  }
  if (clock === null) return null;
  for (const tile of state.tiles) {
    const t = tile.clock();
    if (t === null) continue;
    tile.hold(t > clock + AHEAD_MS);
    if (t < clock - BEHIND_MS && tile.base !== null) {
      // Stuck in a gap of its own: on to the clock when its media is there.
      const at = (clock - tile.base) / 1000;
      const b = tile.video.buffered;
      for (let i = 0; i < b.length; i++) {
        if (at >= b.start(i) && at <= b.end(i)) tile.video.currentTime = at;
      }
    }
  }
  return clock;
}

function frameClock() {
  if (state.step) {
    // The picture next to the one the step started from.
    for (const tile of state.tiles) {
      const t = tile.clock();
      if (t !== null && (state.step.by > 0 ? t > state.step.from : t < state.step.from)) return t;
    }
    return null;
  }
  const near = state.tiles.find((t) => t.clock() !== null && recordedAt(t.id, state.playhead, GAP_MS));
  return near ? near.clock() : null;
}

// Gaps of every tile are skipped, and the end of the recordings stops.
function checkGapsAndEnd() {
  if (!state.playing || state.position === null || state.step || state.tiles.length === 0) return;
  const back = state.direction === 'backward';
  const t = state.position;
  const span = tilesSpan();
  if (!span) return;
  const end = state.end;
  if (end !== null && state.readEnded && (back ? t <= end + 50 : t >= end - 50) &&
      (back ? end > span.from : end < span.to)) {
    reachedEnd('End of the linked range.');
    return;
  }
  if (back ? t <= span.from + 50 : t >= span.to - 50) {
    reachedEnd('End of recording.');
    return;
  }
  if (state.tiles.some((tile) => recordedAt(tile.id, t, GAP_MS / 2))) return;
  const next = nextRecorded(t, back);
  if (next === null) {
    reachedEnd('End of recording.');
    return;
  }
  if (Math.abs(next - t) < GAP_MS) return;
  const sentence = 'Skipped a gap of ' + formatSpan(next - t) + ' without recordings, to ' + formatTime(next) + '.';
  if (state.readForm === 'frames') {
    state.playhead = next;
  } else {
    seek(next);
  }
  state.position = next;
  setStatus(sentence);
  state.skipped = sentence;
}

// What each tile shows at the clock's time.
function showTiles() {
  const t = state.position;
  for (const tile of state.tiles) {
    if (t === null) continue;
    if (state.atEnd) tile.show('ended', 'End of recording');
    else if (!recordedAt(tile.id, t, 100)) tile.show('no-recording', 'No recording');
    else tile.show('playing');
    const pic = tile.clock();
    tile.el.dataset.timeMs = pic === null ? '' : String(pic);
  }
}

export function tick(now) {
  const dt = state.lastTick === undefined ? 0 : now - state.lastTick;
  state.lastTick = now;
  if (state.tiles.length > 0 && !state.awaitingRead) {
    let t = null;
    if (state.readForm === 'frames') {
      advanceFrames(dt);
      t = frameClock();
    } else {
      t = videoClock();
    }
    if (t !== null) state.position = t;
    if (state.playing && state.readForm === 'mse' && t !== null &&
        state.tiles.some((tile) => tile.clock() !== null && !tile.held && !tile.video.paused &&
                         tile.video.readyState >= 3)) {
      const el = $('status');
      if (el.textContent === 'Buffering…') setStatus('Playing');
    }
    checkGapsAndEnd();
    showTiles();
  }
  updateClock();
  followPlayhead();
  drawTimelines();
  writeAddress(false);
  if (state.playing && state.speed > 4) sendAck();
  requestAnimationFrame(tick);
}

export function updateClock() {
  const el = $('clock');
  const t = state.position;
  if (t !== null && t !== undefined) {
    el.dataset.timeMs = String(Math.round(t));
    el.textContent = formatTime(t);
  }
  el.dataset.state = state.atEnd ? 'ended' : state.playing ? 'playing' : 'paused';
  for (const tile of state.tiles) tile.el.dataset.decodedFrames = String(tile.decodedFrames());
}
