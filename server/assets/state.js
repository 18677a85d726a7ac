// The page's state, shared by its modules; and what the recordings' spans
// say about a time. Only the page's own modules change it.

export const MAX_TILES = 4;
// Above 8x only key frames are read: a browser cannot decode every picture
// that fast.
export const SPEEDS = [0.125, 0.25, 0.5, 1, 2, 4, 8, 16, 32, 64];
export const KEYFRAMES_ABOVE = 8;

export const state = {
  streams: [],          // from /api/streams
  tiles: [],            // Tile objects, in grid order
  direction: 'forward',
  keyframes: false,     // the viewer's choice; fast speeds read key frames anyway
  speed: 1,
  sound: false,
  playing: false,
  from: null,           // where the current read starts (store ms)
  end: null,            // the read's far end
  linkFrom: null,       // "from" of the link
  linkTo: null,         // "to" of the link
  readId: 0,            // the read whose media arrives
  readForm: 'mse',      // 'mse' or 'frames'
  readEnded: false,
  awaitingRead: false,  // a read was asked for; the tiles still show the last
  step: null,           // a frame step in progress: {target}
  position: null,       // store ms of the picture on screen (the clock)
  playhead: null,       // where the frames' form draws
  atEnd: false,         // the clock reached the end of the recordings
  consumed: 0,          // bytes of binary messages taken
  windowBytes: 8 << 20, // the server's flow-control windows (its "hello")
  windowMs: 4000,
  view: null,           // the timeline's window {from, to}
  marks: { in: null, out: null },
  ws: null,
  wsOpen: false,
  pendingRead: null,    // {at} of a read asked for before the socket opened
  notice: null,         // said instead of "Paused" when the first read begins
};

export function streamById(id) {
  return state.streams.find((s) => s.id === id);
}

export function streamName(id) {
  const s = streamById(id);
  return s && s.name ? s.name : id;
}

export function streamSpan(id) {
  const s = streamById(id);
  if (!s || s.spans.length === 0) return null;
  return { from: s.spans[0].from, to: s.spans[s.spans.length - 1].to };
}

// The recorded range of the tiles' streams together.
export function tilesSpan() {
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

// Whether stream `id` has a recording at `t`; `slack` ms either side.
export function recordedAt(id, t, slack = 0) {
  const s = streamById(id);
  return Boolean(s && s.spans.some((span) => t >= span.from - slack && t <= span.to + slack));
}

// The nearest recorded time of any tile at or after `t` (forward) or at or
// before it (backward), or null past the end of them all.
export function nextRecorded(t, backward) {
  let best = null;
  for (const tile of state.tiles) {
    const s = streamById(tile.id);
    for (const span of s ? s.spans : []) {
      if (t >= span.from && t <= span.to) return t;
      const edge = backward ? span.to : span.from;
      if (backward ? edge < t : edge > t) {
        if (best === null || (backward ? edge > best : edge < best)) best = edge;
      }
    }
  }
  return best;
}

// Whether the viewer's settings read key frames only.
export function readsKeyFrames() {
  return state.keyframes || state.speed > KEYFRAMES_ABOVE;
}
