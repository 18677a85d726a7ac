// The player page of nimbo-server. Plain modern JavaScript, no build step.
//
// One WebSocket carries the control messages and the media of one read at a
// time (see server/README.md): forward reads come as fragmented MP4 that
// each tile's <video> plays through Media Source Extensions; backward reads
// and key-frame scrubbing come as single H.264 frames that a tile decodes
// with WebCodecs a key-frame group at a time and shows on a <canvas>, in
// reverse order when reading backward. The page acks what it has taken and
// the recording time of the picture on screen, which paces the server.
'use strict';

const MAX_TILES = 4;
const SPEEDS = [0.5, 1, 2, 4];
// The acks are looked at this often; one goes out when the picture moved by
// a quarter of the server's time window, the page took a quarter of its byte
// window, or the read changed: one a second at 1x, more at higher speeds,
// none while nothing moves. The server holds a viewer at its window and
// lets it go at half of it, so that much delay costs no stall.
const ACK_CHECK_MS = 100;
const ACK_STEP = 4;
const KEEP_BEHIND_S = 20;  // MSE buffer kept behind the picture on screen
const DECODED_AHEAD = 30;  // WebCodecs pictures decoded before they are due

const $ = (id) => document.getElementById(id);
const query = new URLSearchParams(location.search);

// Requests carry the session cookie (same origin), never a secret in a URL.
function withToken(path) {
  return path;
}

function parseTime(text) {
  if (text === null || text === '') return null;
  if (/^\d+$/.test(text)) return Number(text);
  const t = Date.parse(text);
  return Number.isFinite(t) ? t : null;
}

function formatTime(ms) {
  if (!Number.isFinite(ms) || ms <= 0) return '--';
  const iso = new Date(ms).toISOString();  // 2024-01-01T12:00:00.000Z
  return iso.slice(0, 10) + ' ' + iso.slice(11, 23) + ' UTC';
}

function hexBytes(hex) {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(2 * i, 2), 16);
  return out;
}

function setStatus(text, isError = false) {
  const el = $('status');
  el.textContent = text;
  el.classList.toggle('error', isError);
}

// ---------------------------------------------------------------------------
// State

const state = {
  streams: [],          // from /api/streams
  tiles: [],            // Tile objects, in grid order
  direction: 'forward',
  keyframes: false,
  speed: 1,
  sound: false,
  playing: false,
  from: null,           // where the current read starts (store ms)
  end: null,            // the read's far end, from the link ("to")
  linkTo: null,
  readId: 0,            // the read whose media arrives
  readForm: 'mse',      // 'mse' or 'frames'
  readEnded: false,
  position: null,       // store ms of the picture on screen (the clock)
  consumed: 0,          // bytes of binary messages taken
  windowBytes: 8 << 20, // the server's flow-control windows (its "hello")
  windowMs: 4000,
  view: null,           // the timelines' window {from, to}
  ws: null,
  wsOpen: false,
  pendingPlay: false,
};

function streamById(id) {
  return state.streams.find((s) => s.id === id);
}

function streamSpan(id) {
  const s = streamById(id);
  if (!s || s.spans.length === 0) return null;
  return { from: s.spans[0].from, to: s.spans[s.spans.length - 1].to };
}

// The recorded range of the tiles' streams together.
function tilesSpan() {
  let from = Infinity;
  let to = -Infinity;
  for (const tile of state.tiles) {
    const span = streamSpan(tile.id);
    if (!span) continue;
    from = Math.min(from, span.from);
    to = Math.max(to, span.to);
  }
  return Number.isFinite(from) ? { from, to } : null;
}

// ---------------------------------------------------------------------------
// A tile: one camera in the grid.

class Tile {
  constructor(id) {
    this.id = id;
    const s = streamById(id);
    this.el = document.createElement('div');
    this.el.className = 'tile';
    this.el.dataset.stream = id;
    this.el.dataset.decodedFrames = '0';
    this.video = document.createElement('video');
    // Muted, a video starts without a gesture; sound is the user's choice.
    this.video.muted = !state.sound;
    this.video.playsInline = true;
    this.canvas = document.createElement('canvas');
    this.canvas.hidden = true;
    const label = document.createElement('span');
    label.className = 'label';
    label.textContent = s ? s.name || id : id;
    const remove = document.createElement('button');
    remove.className = 'remove';
    remove.type = 'button';
    remove.textContent = '×';
    remove.title = 'Remove this camera';
    remove.addEventListener('click', () => removeTile(this.id));
    this.el.append(this.video, this.canvas, label, remove);
    this.video.addEventListener('waiting', () => { if (state.playing) setStatus('Buffering…'); });
    this.video.addEventListener('playing', () => setStatus('Playing'));
    this.video.addEventListener('error', () => {
      const e = this.video.error;
      setStatus('The browser cannot play ' + label.textContent + (e ? ': ' + e.message : '') + '.', true);
    });
    this.drawn = 0;  // decoded pictures put on the canvas
    this.reset('mse');
  }

  // A new read: throw away what the last one left.
  reset(form) {
    // The video element's count starts again with its new source.
    this.videoFramesBefore = (this.videoFramesBefore || 0) + (this.videoFrames || 0);
    this.videoFrames = 0;
    this.form = form;
    this.base = null;
    this.mime = null;
    this.queue = [];        // MSE: segments waiting for the SourceBuffer
    this.sourceBuffer = null;
    this.ended = false;
    this.presentedMs = null;
    this.startedAt = null;
    if (this.mediaSource) {
      URL.revokeObjectURL(this.video.src);
      this.mediaSource = null;
    }
    this.video.removeAttribute('src');
    this.video.load();
    this.closeFrames();
    this.group = [];
    this.groups = [];       // complete groups not decoded yet
    this.decoding = false;
    this.decodeChain = Promise.resolve();
    this.video.hidden = form !== 'mse';
    this.canvas.hidden = form === 'mse';
  }

  closeFrames() {
    for (const f of this.frames || []) f.frame.close();
    this.frames = [];       // decoded pictures in the order they are shown
    this.shown = null;      // the frame on the canvas: {time}
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    this.decoderConfig = '';
  }

  destroy() {
    this.reset('mse');
    this.el.remove();
  }

  // --- Media Source Extensions (forward)

  onInit(header, payload) {
    if (!('MediaSource' in window) || !MediaSource.isTypeSupported(header.mime)) {
      setStatus('This browser cannot play ' + header.mime + '.', true);
      return;
    }
    this.base = header.base;
    this.mime = header.mime;
    this.queue = [payload];
    this.mediaSource = new MediaSource();
    this.mediaSource.addEventListener('sourceopen', () => {
      try {
        this.sourceBuffer = this.mediaSource.addSourceBuffer(this.mime);
      } catch (e) {
        setStatus('The browser refused ' + this.mime + ': ' + e.message, true);
        return;
      }
      this.sourceBuffer.mode = 'segments';
      this.sourceBuffer.addEventListener('updateend', () => this.afterAppend());
      this.pump();
    }, { once: true });
    this.video.src = URL.createObjectURL(this.mediaSource);
    this.video.playbackRate = state.speed;
    if ('requestVideoFrameCallback' in this.video) {
      const onFrame = (now, meta) => {
        if (this.base !== null) this.presentedMs = this.base + meta.mediaTime * 1000;
        if (this.video.isConnected) this.video.requestVideoFrameCallback(onFrame);
      };
      this.video.requestVideoFrameCallback(onFrame);
    }
  }

  onFragment(header, payload) {
    if (this.base === null) return;
    this.queue.push(payload);
    this.pump();
  }

  pump() {
    const sb = this.sourceBuffer;
    if (!sb || sb.updating || this.queue.length === 0) {
      if (sb && !sb.updating && this.queue.length === 0 && this.ended &&
          this.mediaSource.readyState === 'open') {
        this.mediaSource.endOfStream();
      }
      return;
    }
    try {
      sb.appendBuffer(this.queue.shift());
    } catch (e) {
      if (e.name === 'QuotaExceededError') {
        // Full: drop what lies behind the picture and try again.
        this.trim(2);
        return;
      }
      setStatus('The browser refused the video: ' + e.message, true);
    }
  }

  afterAppend() {
    const v = this.video;
    if (this.startedAt === null && v.buffered.length > 0) {
      // The read starts at the key frame before its time: show its time.
      this.startedAt = state.from;
      const at = Math.max(0, (state.from - this.base) / 1000);
      if (at > v.buffered.start(0)) v.currentTime = at;
      else v.currentTime = v.buffered.start(0);
      if (state.playing) v.play().catch(() => {});
    }
    this.trim(KEEP_BEHIND_S);
    this.pump();
  }

  trim(keep) {
    const sb = this.sourceBuffer;
    const v = this.video;
    if (!sb || sb.updating || v.buffered.length === 0) return;
    const start = v.buffered.start(0);
    if (v.currentTime - start > keep + 5) sb.remove(start, v.currentTime - keep);
  }

  // --- WebCodecs (backward, key frames)

  onFrame(header, payload) {
    const chunk = { time: header.time, key: header.key, codec: header.codec,
                    description: header.description, data: payload };
    if (state.keyframes) {
      // Each key frame decodes alone.
      this.queueGroup([chunk]);
      return;
    }
    if (chunk.key && this.group.length > 0) {
      this.queueGroup(this.group);
      this.group = [];
    }
    if (!chunk.key && this.group.length === 0) return;  // a group's tail without its key frame
    this.group.push(chunk);
  }

  onEnd() {
    this.ended = true;
    if (this.form === 'mse') {
      this.pump();
    } else if (this.group.length > 0) {
      this.queueGroup(this.group);
      this.group = [];
    }
  }

  // Groups wait encoded until few decoded pictures are left: decoded
  // pictures are large, and a decoder holds only so many.
  queueGroup(group) {
    this.groups.push(group);
    this.decodeMore();
  }

  decodeMore() {
    if (this.decoding || this.groups.length === 0 || this.frames.length >= DECODED_AHEAD) return;
    this.decoding = true;
    this.decodeGroup(this.groups.shift());
    this.decodeChain = this.decodeChain.then(() => {
      this.decoding = false;
      this.decodeMore();
    });
  }

  decodeGroup(group) {
    const readId = state.readId;
    this.decodeChain = this.decodeChain.then(async () => {
      if (readId !== state.readId || !('VideoDecoder' in window)) {
        if (!('VideoDecoder' in window)) setStatus('This browser has no WebCodecs: backward play needs it.', true);
        return;
      }
      const first = group[0];
      const config = { codec: first.codec, optimizeForLatency: true };
      if (first.description) config.description = hexBytes(first.description);
      const key = first.codec + '/' + (first.description || '');
      const pictures = [];
      if (!this.decoder || this.decoder.state === 'closed') {
        this.decoder = new VideoDecoder({
          output: (frame) => {
            if (this.collect) this.collect.push(frame); else frame.close();
          },
          error: (e) => setStatus('The browser cannot decode this video: ' + e.message, true),
        });
        this.decoderConfig = '';
      }
      if (key !== this.decoderConfig) {
        this.decoder.configure(config);
        this.decoderConfig = key;
      }
      this.collect = pictures;
      for (const c of group) {
        this.decoder.decode(new EncodedVideoChunk({
          type: c.key ? 'key' : 'delta', timestamp: c.time * 1000, data: c.data }));
      }
      try {
        await this.decoder.flush();
      } catch (e) {
        pictures.forEach((f) => f.close());
        return;
      }
      this.collect = null;
      if (readId !== state.readId) {
        pictures.forEach((f) => f.close());
        return;
      }
      pictures.sort((a, b) => a.timestamp - b.timestamp);
      if (state.direction === 'backward') pictures.reverse();
      for (const f of pictures) this.frames.push({ time: Math.round(f.timestamp / 1000), frame: f });
    });
  }

  // Shows the picture due at `playhead`; returns the time of the picture on
  // the canvas, or null.
  draw(playhead) {
    const back = state.direction === 'backward';
    const reached = (t) => (back ? t >= playhead : t <= playhead);
    let changed = false;
    while (this.frames.length > 1 && reached(this.frames[1].time)) {
      this.frames.shift().frame.close();
      changed = true;
    }
    if (changed) this.decodeMore();
    if (this.frames.length === 0) return this.shown ? this.shown.time : null;
    const next = this.frames[0];
    if (!this.shown || changed || this.shown.time !== next.time) {
      if (reached(next.time) || !this.shown) {
        const f = next.frame;
        if (this.canvas.width !== f.displayWidth) this.canvas.width = f.displayWidth;
        if (this.canvas.height !== f.displayHeight) this.canvas.height = f.displayHeight;
        this.canvas.getContext('2d').drawImage(f, 0, 0);
        this.shown = { time: next.time };
        this.drawn++;
      }
    }
    return this.shown ? this.shown.time : null;
  }

  // The earliest (forward) or latest (backward) decoded picture still due.
  lastBuffered() {
    return this.frames.length ? this.frames[this.frames.length - 1].time : null;
  }

  // Store time of the picture on screen.
  clock() {
    if (this.form === 'mse') {
      if (this.base === null || this.startedAt === null) return null;
      const fromTime = this.base + this.video.currentTime * 1000;
      // The presented frame's time while playing; the current time when
      // paused or seeked (the frame callback lags behind a seek).
      if (this.presentedMs !== null && !this.video.paused &&
          Math.abs(this.presentedMs - fromTime) < 500) {
        return Math.round(this.presentedMs);
      }
      return Math.round(fromTime);
    }
    return this.shown ? this.shown.time : null;
  }

  // Decoded pictures shown so far: the video's own count, and the canvas's.
  decodedFrames() {
    const video = this.video.getVideoPlaybackQuality
      ? this.video.getVideoPlaybackQuality().totalVideoFrames : 0;
    this.videoFrames = Math.max(this.videoFrames || 0, video);
    return this.videoFramesBefore + this.videoFrames + this.drawn;
  }
}

// ---------------------------------------------------------------------------
// The socket

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(scheme + '//' + location.host + '/ws');
  ws.binaryType = 'arraybuffer';
  state.ws = ws;
  ws.addEventListener('open', () => { state.wsOpen = true; });
  ws.addEventListener('close', () => {
    state.wsOpen = false;
    setStatus('The connection to the server was lost; reload the page to go on.', true);
  });
  ws.addEventListener('message', (event) => {
    if (typeof event.data === 'string') onText(JSON.parse(event.data));
    else onBinary(event.data);
  });
}

function send(message) {
  if (state.ws && state.wsOpen) state.ws.send(JSON.stringify(message));
}

function onText(m) {
  switch (m.type) {
    case 'hello':
      if (m.windowBytes > 0) state.windowBytes = m.windowBytes;
      if (m.windowMs > 0) state.windowMs = m.windowMs;
      if (state.pendingPlay) startRead();
      break;
    case 'read':
      state.readId = m.read;
      state.readEnded = false;
      state.readForm = m.direction === 1 && !m.keyFramesOnly ? 'mse' : 'frames';
      for (const tile of state.tiles) tile.reset(state.readForm);
      state.playhead = state.from;
      setStatus(state.playing ? 'Buffering…' : 'Paused');
      break;
    case 'end':
      if (m.read !== state.readId) break;
      state.readEnded = true;
      for (const tile of state.tiles) tile.onEnd();
      if (m.result !== 0) setStatus('The store could not read all of the range (result ' + m.result + ').', true);
      break;
    case 'error':
      setStatus(m.message, true);
      break;
  }
}

function onBinary(buffer) {
  state.consumed += buffer.byteLength;
  const view = new DataView(buffer);
  const length = view.getUint32(0, true);
  const header = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, length)));
  const payload = new Uint8Array(buffer, 4 + length);
  const tile = state.tiles.find((t) => t.id === header.stream);
  if (!tile) return;
  switch (header.kind) {
    case 'init': tile.onInit(header, payload); break;
    case 'fragment': tile.onFragment(header, payload); break;
    case 'frame': tile.onFrame(header, payload); break;
  }
}

let lastAck = { bytes: 0, read: 0, shown: 0 };
function sendAck() {
  const message = { type: 'ack', bytes: state.consumed };
  if (state.readId && state.position) {
    message.read = state.readId;
    message.shown = state.position;
  }
  const read = message.read ?? 0;
  const shown = message.shown ?? 0;
  const due = read !== lastAck.read ||
    Math.abs(shown - lastAck.shown) >= state.windowMs / ACK_STEP ||
    message.bytes - lastAck.bytes >= state.windowBytes / ACK_STEP ||
    (message.bytes !== lastAck.bytes && !read);
  if (due && state.ws && state.wsOpen) {
    lastAck = { bytes: message.bytes, read, shown };
    send(message);
  }
}

// ---------------------------------------------------------------------------
// Playing

// Starts a read of the tiles' streams from `at` (store ms).
function startRead(at = state.position ?? state.from) {
  if (state.tiles.length === 0) {
    setStatus('Add a camera to play.');
    return;
  }
  if (!state.wsOpen) {
    state.pendingPlay = true;
    return;
  }
  state.pendingPlay = false;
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
    keyFramesOnly: state.keyframes,
  });
  updateAddress();
  updateClock();
}

function seek(at) {
  state.position = at;
  startRead(at);
}

function setPlaying(playing) {
  state.playing = playing;
  $('play').textContent = playing ? 'Pause' : 'Play';
  for (const tile of state.tiles) {
    if (tile.form === 'mse' && tile.startedAt !== null) {
      if (playing) tile.video.play().catch(() => {});
      else tile.video.pause();
    }
  }
  // The server needs no word of it: a paused picture stops the acks' clock,
  // and the server holds the read a few seconds ahead of it.
  setStatus(playing ? 'Playing' : 'Paused');
  state.lastTick = performance.now();
}

function addTile(id, restart = true) {
  if (state.tiles.length >= MAX_TILES || state.tiles.some((t) => t.id === id)) return;
  const tile = new Tile(id);
  state.tiles.push(tile);
  $('grid').append(tile.el);
  renderCameras();
  if (restart) startRead();
}

function removeTile(id) {
  const i = state.tiles.findIndex((t) => t.id === id);
  if (i < 0) return;
  state.tiles[i].destroy();
  state.tiles.splice(i, 1);
  renderCameras();
  if (state.tiles.length === 0) {
    send({ type: 'remove', streams: [id] });
    setStatus('Add a camera to play.');
  } else {
    startRead();
  }
}

// The address says what plays, so that a moment can be shared.
function updateAddress() {
  const q = new URLSearchParams();
  q.set('streams', state.tiles.map((t) => t.id).join(','));
  q.set('from', String(state.position ?? state.from));
  if (state.linkTo !== null) q.set('to', String(state.linkTo));
  q.set('dir', state.direction);
  if (state.keyframes) q.set('keyframes', '1');
  if (state.speed !== 1) q.set('speed', String(state.speed));
  history.replaceState(null, '', '?' + q.toString());
}

// ---------------------------------------------------------------------------
// The clock and the frames' playhead, every animation frame.

function tick(now) {
  const dt = state.lastTick === undefined ? 0 : now - state.lastTick;
  state.lastTick = now;
  const master = state.tiles[0];
  if (master && state.readForm === 'frames') {
    const back = state.direction === 'backward';
    if (state.playing && master.frames.length > 0) {
      state.playhead += (back ? -1 : 1) * dt * state.speed;
      // Never run ahead of what is decoded.
      const last = master.lastBuffered();
      if (last !== null && (back ? state.playhead < last : state.playhead > last)) {
        state.playhead = last;
        if (!state.readEnded) setStatus('Buffering…');
      } else if (state.playing) {
        setStatus('Playing');
      }
    }
    for (const tile of state.tiles) tile.draw(state.playhead);
  }
  if (master) {
    const t = master.clock();
    if (t !== null) state.position = t;
    if (state.playing && state.end !== null && state.position !== null) {
      const past = state.direction === 'backward' ? state.position <= state.end : state.position >= state.end;
      if (past && state.readEnded) {
        setPlaying(false);
        setStatus('Reached the end of the range.');
      }
    }
  }
  updateClock();
  requestAnimationFrame(tick);
}

function updateClock() {
  const el = $('clock');
  const t = state.position;
  if (t !== null && t !== undefined) {
    el.dataset.timeMs = String(Math.round(t));
    el.textContent = formatTime(t);
  }
  for (const tile of state.tiles) tile.el.dataset.decodedFrames = String(tile.decodedFrames());
  drawTimelines();
}

// ---------------------------------------------------------------------------
// Cameras and their timelines

const DAY = 24 * 3600 * 1000;
const MIN_VIEW = 5000;

function renderCameras() {
  const box = $('cameras');
  box.textContent = '';
  for (const s of state.streams) {
    const row = document.createElement('div');
    row.className = 'camera';
    const name = document.createElement('div');
    name.className = 'name';
    name.textContent = s.name || s.id;
    const detail = document.createElement('small');
    detail.textContent = s.spans.length
      ? formatTime(s.spans[0].from).slice(11, 19) + ' – ' + formatTime(s.spans[s.spans.length - 1].to).slice(11, 19) + ' UTC'
      : 'no recordings';
    name.append(detail);
    const canvas = document.createElement('canvas');
    canvas.className = 'timeline';
    canvas.dataset.stream = s.id;
    canvas.title = 'Click or drag to seek; wheel to zoom';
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

function attachTimeline(canvas) {
  let dragging = false;
  canvas.addEventListener('pointerdown', (e) => {
    dragging = true;
    canvas.setPointerCapture(e.pointerId);
    state.dragAt = timeAt(canvas, e.clientX);
  });
  canvas.addEventListener('pointermove', (e) => {
    if (dragging) state.dragAt = timeAt(canvas, e.clientX);
  });
  canvas.addEventListener('pointerup', (e) => {
    if (!dragging) return;
    dragging = false;
    state.dragAt = null;
    seek(Math.round(timeAt(canvas, e.clientX)));
  });
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const at = timeAt(canvas, e.clientX);
    const factor = e.deltaY > 0 ? 1.25 : 0.8;
    const width = Math.min(DAY, Math.max(MIN_VIEW, (state.view.to - state.view.from) * factor));
    const left = (at - state.view.from) / (state.view.to - state.view.from);
    state.view = { from: at - left * width, to: at - left * width + width };
    showRange();
  }, { passive: false });
}

function drawTimelines() {
  if (!state.view) return;
  for (const canvas of document.querySelectorAll('canvas.timeline')) {
    const w = canvas.clientWidth;
    const h = canvas.clientHeight;
    if (canvas.width !== w * devicePixelRatio) {
      canvas.width = w * devicePixelRatio;
      canvas.height = h * devicePixelRatio;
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
    ctx.fillStyle = getComputedStyle(document.documentElement).getPropertyValue('--span');
    for (const span of s ? s.spans : []) {
      const a = Math.max(0, x(span.from));
      const b = Math.min(w, x(span.to));
      if (b > a) ctx.fillRect(a, 6, Math.max(1, b - a), h - 12);
    }
    // Ticks.
    ctx.fillStyle = '#9aa3ad';
    ctx.font = '10px system-ui';
    const step = niceStep((to - from) / 6);
    for (let t = Math.ceil(from / step) * step; t < to; t += step) {
      ctx.fillRect(x(t), h - 4, 1, 4);
      ctx.fillText(formatTime(t).slice(11, step < 1000 ? 23 : 19), x(t) + 2, h - 5);
    }
    // The picture on screen, and a drag in progress.
    const cursor = state.dragAt ?? state.position;
    if (cursor) {
      ctx.fillStyle = '#4fa3ff';
      ctx.fillRect(x(cursor) - 1, 0, 2, h);
    }
  }
}

function niceStep(raw) {
  const steps = [100, 250, 500, 1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000, 300000,
                 600000, 900000, 1800000, 3600000, 7200000, 10800000, 21600000, 43200000, DAY];
  return steps.find((s) => s >= raw) || DAY;
}

function showRange() {
  const v = state.view;
  $('range').textContent = v ? 'Timeline: ' + formatTime(v.from) + ' – ' + formatTime(v.to) : '';
}

// ---------------------------------------------------------------------------
// Export: the range on the timeline, clipped to the recordings, as an MP4.

async function exportRange() {
  if (state.tiles.length === 0 || !state.view) return;
  const span = tilesSpan();
  const from = Math.round(Math.max(state.view.from, span ? span.from : state.view.from));
  const to = Math.round(Math.min(state.view.to, span ? span.to : state.view.to));
  if (to <= from) {
    setStatus('The timeline shows no recording to export.', true);
    return;
  }
  const button = $('export');
  button.disabled = true;
  setStatus('Exporting…');
  try {
    const streams = state.tiles.map((t) => t.id).join(',');
    const response = await fetch(withToken('/api/export?streams=' + encodeURIComponent(streams) +
                                           '&from=' + from + '&to=' + to));
    if (!response.ok) {
      setStatus('The export failed: ' + (await response.text()).trim(), true);
      return;
    }
    const blob = await response.blob();
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = 'nimbo-' + new Date(from).toISOString().replace(/[:.]/g, '-') + '.mp4';
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    setStatus('Exported ' + Math.round(blob.size / 1024) + ' KiB.');
  } catch (e) {
    setStatus('The export failed: ' + e.message, true);
  } finally {
    button.disabled = false;
  }
}

// ---------------------------------------------------------------------------
// Start

async function main() {
  $('play').addEventListener('click', () => {
    if (!state.playing && state.readEnded) {
      setPlaying(true);
      startRead(state.position);
      return;
    }
    setPlaying(!state.playing);
  });
  $('direction').addEventListener('change', (e) => {
    state.direction = e.target.value;
    startRead(state.position);
  });
  $('keyframes').addEventListener('change', (e) => {
    state.keyframes = e.target.checked;
    startRead(state.position);
  });
  $('speed').addEventListener('change', (e) => {
    state.speed = Number(e.target.value);
    for (const tile of state.tiles) tile.video.playbackRate = state.speed;
    updateAddress();
  });
  $('sound').addEventListener('change', (e) => {
    state.sound = e.target.checked;
    for (const tile of state.tiles) tile.video.muted = !state.sound;
  });
  $('export').addEventListener('click', exportRange);
  document.addEventListener('keydown', (e) => {
    if (e.code === 'Space' && e.target === document.body) {
      e.preventDefault();
      $('play').click();
    }
  });

  let list;
  try {
    const response = await fetch(withToken('/api/streams'));
    if (!response.ok) throw new Error((await response.text()).trim());
    list = await response.json();
  } catch (e) {
    setStatus('The cameras cannot be listed: ' + e.message, true);
    return;
  }
  state.streams = list.streams;
  if (state.streams.length === 0) {
    setStatus('The store holds no recordings.');
    return;
  }

  // A deep link opens the player there and plays.
  const linked = (query.get('streams') || '').split(',').filter((id) => streamById(id));
  const dir = query.get('dir');
  if (dir === 'backward' || dir === 'forward') state.direction = dir;
  state.keyframes = query.get('keyframes') === '1';
  const speed = Number(query.get('speed'));
  if (SPEEDS.includes(speed)) state.speed = speed;
  const from = parseTime(query.get('from'));
  state.linkTo = parseTime(query.get('to'));
  $('direction').value = state.direction;
  $('keyframes').checked = state.keyframes;
  $('speed').value = String(state.speed);

  const ids = linked.length ? linked : [state.streams.find((s) => s.spans.length)?.id ?? state.streams[0].id];
  for (const id of ids.slice(0, MAX_TILES)) addTile(id, false);
  const span = tilesSpan();
  if (span) {
    const pad = Math.max(1000, (span.to - span.from) * 0.05);
    state.view = { from: span.from - pad, to: span.to + pad };
  } else {
    state.view = { from: Date.now() - 3600000, to: Date.now() };
  }
  showRange();
  renderCameras();
  connect();
  requestAnimationFrame(tick);
  setInterval(sendAck, ACK_CHECK_MS);
  if (linked.length) {
    setPlaying(true);
    startRead(from);
  } else {
    state.from = from ?? (span ? span.from : null);
    state.position = state.from;
    setStatus('Paused: press Play.');
    startRead(state.from);
  }
}

main();
