// The WebSocket to the server (see server/README.md): control messages out,
// the reads' media in, and the acks that pace the server. A lost connection
// comes back by itself, with back-off, and the read starts again where the
// picture was.
import { socketUrl } from './api.js';
import { state, streamName } from './state.js';
import { setStatus, formatSpan } from './format.js';
import { resumeAfterReconnect, onReadStarted, onReadEnded } from './transport.js';

// The acks are looked at this often (and at every animation frame when
// fast); one goes out when the picture moved by a quarter of the server's
// time window, the page took a quarter of its byte window, or the read
// changed: one a second at 1x, more at higher speeds, none while nothing
// moves. The server holds a viewer at its window and lets it go at half of
// it, so that much delay costs no stall.
const ACK_CHECK_MS = 100;
const ACK_STEP = 4;
const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 15000;

let retryMs = RETRY_FIRST_MS;
let everOpened = false;

export function connect() {
  const ws = new WebSocket(socketUrl());
  ws.binaryType = 'arraybuffer';
  state.ws = ws;
  state.consumed = 0;
  lastAck = { bytes: 0, read: 0, shown: 0 };
  ws.addEventListener('open', () => {
    state.wsOpen = true;
    retryMs = RETRY_FIRST_MS;
  });
  ws.addEventListener('close', () => {
    if (state.ws !== ws) return;
    state.wsOpen = false;
    state.readId = 0;
    const wait = retryMs;
    retryMs = Math.min(RETRY_MAX_MS, retryMs * 2);
    setStatus('The connection to the server was lost; trying again in ' + formatSpan(Math.max(1000, wait)) + '…', true);
    setTimeout(connect, wait);
  });
  ws.addEventListener('message', (event) => {
    if (typeof event.data === 'string') onText(JSON.parse(event.data));
    else onBinary(event.data);
  });
}

export function startAcks() {
  setInterval(sendAck, ACK_CHECK_MS);
}

export function send(message) {
  if (state.ws && state.wsOpen) state.ws.send(JSON.stringify(message));
}

// Stream ids in a server's sentence become the cameras' names.
function named(text) {
  let out = text;
  for (const s of state.streams) {
    if (out.includes(s.id)) out = out.split(s.id).join(streamName(s.id));
  }
  return out;
}

function onText(m) {
  switch (m.type) {
    case 'hello': {
      if (m.windowBytes > 0) state.windowBytes = m.windowBytes;
      if (m.windowMs > 0) state.windowMs = m.windowMs;
      const again = everOpened;
      everOpened = true;
      resumeAfterReconnect(again);
      break;
    }
    case 'read':
      onReadStarted(m);
      break;
    case 'end':
      if (m.read !== state.readId) break;
      onReadEnded(m);
      break;
    case 'error': {
      const tile = state.tiles.find((t) => m.message.includes(t.id));
      const sentence = named(m.message);
      if (tile) tile.fail(sentence);
      setStatus(sentence, true);
      break;
    }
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
export function sendAck() {
  const message = { type: 'ack', bytes: state.consumed };
  if (state.readId && state.position) {
    message.read = state.readId;
    message.shown = Math.round(state.position);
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
