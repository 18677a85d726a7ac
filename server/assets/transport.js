// Play, pause, direction, speed, key frames, seeks and frame steps: each is
// one read of the tiles' streams (one "play" message), from the picture on
// screen. The end of the recordings is a state of its own: Play after it
// starts again from the first recording (forward) or the last (backward).
import { state, SPEEDS, tilesSpan, readsKeyFrames } from './state.js';
import { $, setStatus, formatTime } from './format.js';
import { send } from './connection.js';
import { writeAddress } from './address.js';

const STEP_REACH_MS = 5000;  // how far a frame step looks for its picture
const SEEK_STEP_MS = 10000;  // arrow keys while playing

// Starts a read of the tiles' streams from `at` (store ms).
export function startRead(at = state.position ?? state.from) {
  if (state.tiles.length === 0) {
    setStatus('Add a camera to play.');
    return;
  }
  if (!state.wsOpen) {
    // Sent once the socket is open: the link's time is kept till then.
    state.pendingRead = { at };
    return;
  }
  state.pendingRead = null;
  state.awaitingRead = true;
  state.step = null;
  state.atEnd = false;
  const span = tilesSpan();
  const back = state.direction === 'backward';
  let from = at ?? (span ? (back ? span.to : span.from) : null);
  if (from === null) {
    setStatus('These cameras have no recordings.');
    return;
  }
  let to = state.linkTo;
  if (to === null || (back ? to > from : to < from)) {
    to = span ? (back ? Math.min(span.from, from) : Math.max(span.to + 1000, from)) : from;
  }
  from = Math.max(1, Math.round(from));
  to = Math.max(1, Math.round(to));
  state.from = from;
  state.end = to;
  state.position = from;
  state.playhead = from;
  send({
    type: 'play',
    streams: state.tiles.map((t) => t.id),
    from,
    to,
    direction: back ? 0 : 1,
    keyFramesOnly: readsKeyFrames(),
  });
  writeAddress(true);
}

export function seek(at) {
  state.position = at;
  startRead(at);
}

export function setPlaying(playing) {
  if (playing && state.atEnd) {
    // Play after the end starts again: a link's range from its start, else
    // the recordings from their other end.
    const span = tilesSpan();
    state.playing = true;
    updatePlayButton();
    const again = state.linkTo !== null && state.linkFrom !== null ? state.linkFrom
      : span ? (state.direction === 'backward' ? span.to : span.from) : null;
    if (again !== null) {
      seek(again);
      setStatus('Playing again from ' + formatTime(state.position) + '.');
    }
    return;
  }
  state.playing = playing;
  updatePlayButton();
  if (playing && (state.step || (state.readEnded && !state.atEnd))) {
    // After a frame step (a read of its own) or a read that ended, play on
    // from the picture on screen.
    startRead(state.position);
  }
  for (const tile of state.tiles) {
    if (tile.form === 'mse' && tile.startedAt !== null) {
      if (playing && !tile.held) tile.video.play().catch(() => {});
      else tile.pause();
    }
  }
  // The server needs no word of it: a paused picture stops the acks' clock,
  // and the server holds the read a few seconds ahead of it.
  setStatus(playing ? 'Playing' : 'Paused');
  state.lastTick = performance.now();
}

export function togglePlay() {
  setPlaying(!state.playing);
}

function updatePlayButton() {
  $('play').textContent = state.playing ? 'Pause' : 'Play';
}

// The end of the recordings (or of the link's range) was reached.
export function reachedEnd(sentence) {
  state.atEnd = true;
  state.playing = false;
  updatePlayButton();
  for (const tile of state.tiles) {
    if (tile.form === 'mse') tile.video.pause();
  }
  setStatus(sentence);
}

export function setDirection(direction) {
  if (direction === state.direction) return;
  state.direction = direction;
  $('direction').value = direction;
  startRead(state.position);
}

export function setKeyframes(on) {
  state.keyframes = on;
  $('keyframes').checked = on;
  startRead(state.position);
}

export function setSpeed(speed) {
  if (!SPEEDS.includes(speed) || speed === state.speed) return;
  const keyframesBefore = readsKeyFrames();
  state.speed = speed;
  $('speed').value = String(speed);
  if (readsKeyFrames() !== keyframesBefore) {
    startRead(state.position);
  } else {
    for (const tile of state.tiles) tile.video.playbackRate = speed;
    writeAddress(true);
  }
  setStatus((state.playing ? 'Playing at ' : 'Speed ') + speedText(speed) +
            (readsKeyFrames() && !state.keyframes ? ', key frames only' : '') + '.');
}

export function speedText(speed) {
  return speed >= 1 ? speed + '×' : '1/' + Math.round(1 / speed) + '×';
}

// `[` and `]`: the next speed down or up.
export function stepSpeed(by) {
  const i = SPEEDS.indexOf(state.speed);
  const next = SPEEDS[Math.min(SPEEDS.length - 1, Math.max(0, i + by))];
  setSpeed(next);
}

// One picture forward (+1) or backward (-1), paused. Both ways are a
// backward read of the frames around the picture on screen: its key-frame
// groups hold the picture just after and the one just before, and the
// tiles draw the one next to the picture's time.
export function stepFrame(by) {
  if (state.tiles.length === 0 || state.position === null || !state.wsOpen) return;
  if (state.playing) setPlaying(false);
  const master = state.tiles.find((t) => t.pictureTime() !== null);
  const p = master ? master.pictureTime() : Math.round(state.position);
  // The range reaches well below the picture: the group that holds the
  // range's low end comes cut off, without its key frame.
  const from = by > 0 ? p + STEP_REACH_MS : p - 1;
  const to = Math.max(1, p - STEP_REACH_MS);
  if (from < 1) return;
  state.pendingRead = null;
  state.awaitingRead = true;
  state.atEnd = false;
  state.from = from;
  state.end = to;
  send({ type: 'play', streams: state.tiles.map((t) => t.id), from, to,
         direction: 0, keyFramesOnly: false });
  // Set after the send: the tiles draw the picture nearest this time on
  // its side (the draw of a backward read keeps the oldest due picture).
  state.step = { playhead: by > 0 ? p + 1 : p - 1, by, from: p };
  setStatus(by > 0 ? 'One picture forward.' : 'One picture back.');
}

// Arrows: a frame when paused, ten seconds when playing.
export function arrow(by) {
  if (state.playing) {
    seek(Math.max(1, Math.round(state.position + by * SEEK_STEP_MS)));
  } else {
    stepFrame(by);
  }
}

// The socket opened: the first time, the link's read; after a lost
// connection, the read again from the picture that was on screen.
export function resumeAfterReconnect(again) {
  if (state.pendingRead) {
    startRead(state.pendingRead.at);
  } else if (again && state.tiles.length > 0) {
    startRead(state.position);
    setStatus('Connected again; ' + (state.playing ? 'playing' : 'paused') + ' at ' + formatTime(state.position) + '.');
  }
}

export function onReadStarted(m) {
  state.awaitingRead = false;
  state.readId = m.read;
  state.readEnded = false;
  state.readForm = m.direction === 1 && !m.keyFramesOnly ? 'mse' : 'frames';
  for (const tile of state.tiles) tile.reset(state.readForm, m.direction === 0);
  if (!state.step) {
    state.playhead = state.from;
    // A sentence about the link stays until the viewer does something.
    setStatus(state.playing ? 'Buffering…' : state.notice || 'Paused');
    state.notice = null;
  }
}

export function onReadEnded(m) {
  state.readEnded = true;
  for (const tile of state.tiles) tile.onEnd();
  if (m.result !== 0) setStatus('The store could not read all of the range (result ' + m.result + ').', true);
}
