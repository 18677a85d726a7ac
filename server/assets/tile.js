// A tile: one camera in the grid. Forward reads play as fragmented MP4 in a
// <video> through Media Source Extensions; backward reads, key-frame reads
// and frame steps come as single H.264 frames that the tile decodes with
// WebCodecs a key-frame group at a time and draws on a <canvas>. The tile
// says in words, with the camera's name, when it has no recording at the
// clock's time or cannot play its camera; what it shows is in its dataset
// (state, picture time) for whoever reads the DOM.
import { state, streamName, readsKeyFrames } from './state.js';
import { hexBytes } from './format.js';
import { removeTile, toggleTileFullscreen } from './grid.js';

const KEEP_BEHIND_S = 20;  // MSE buffer kept behind the picture on screen
const DECODED_AHEAD = 30;  // WebCodecs pictures decoded before they are due

export class Tile {
  constructor(id) {
    this.id = id;
    this.name = streamName(id);
    this.el = document.createElement('div');
    this.el.className = 'tile';
    this.el.dataset.stream = id;
    this.el.dataset.decodedFrames = '0';
    this.el.dataset.state = 'waiting';
    this.video = document.createElement('video');
    // Muted, a video starts without a gesture; sound is the user's choice.
    this.video.muted = !state.sound;
    this.video.playsInline = true;
    this.canvas = document.createElement('canvas');
    this.canvas.hidden = true;
    const label = document.createElement('span');
    label.className = 'label';
    label.textContent = this.name;
    this.note = document.createElement('div');
    this.note.className = 'note';
    this.note.hidden = true;
    const remove = document.createElement('button');
    remove.className = 'remove';
    remove.type = 'button';
    remove.textContent = '×';
    remove.title = 'Remove this camera';
    remove.addEventListener('click', () => removeTile(this.id));
    this.el.append(this.video, this.canvas, this.note, label, remove);
    this.el.addEventListener('dblclick', () => toggleTileFullscreen(this));
    this.video.addEventListener('error', () => {
      const e = this.video.error;
      this.fail('The browser cannot play ' + this.name + (e && e.message ? ': ' + e.message : '') + '.');
    });
    this.error = null;  // a sentence that stays until the tile shows a picture
    this.drawn = 0;     // decoded pictures put on the canvas
    this.held = false;  // paused by the grid: its picture is ahead of the clock
    this.reset('mse', false);
  }

  // A new read: throw away what the last one left.
  reset(form, backward = false) {
    this.readBackward = backward;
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
    this.held = false;
    // The picture on screen stays until the new read draws one: the video's
    // goes onto the canvas before the video lets its source go.
    const v = this.video;
    if (form !== 'mse' && !v.hidden && v.videoWidth > 0) {
      this.canvas.width = v.videoWidth;
      this.canvas.height = v.videoHeight;
      this.canvas.getContext('2d').drawImage(v, 0, 0);
    }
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

  // The tile cannot play its camera: said on the tile, and in the status.
  fail(sentence) {
    this.error = sentence;
    this.show('error', sentence);
  }

  // What the tile shows besides its picture: 'playing', 'no-recording'
  // (a plain tile), 'ended', 'error', 'waiting'.
  show(what, text = '') {
    if (this.error && what !== 'error') {
      what = 'error';
      text = this.error;
    }
    if (this.el.dataset.state === what && this.note.textContent === text) return;
    this.el.dataset.state = what;
    this.note.textContent = text;
    this.note.hidden = text === '';
    const plain = what === 'no-recording' || what === 'error';
    this.video.style.visibility = plain ? 'hidden' : '';
    this.canvas.style.visibility = plain ? 'hidden' : '';
  }

  pictureShown() {
    if (this.error) {
      this.error = null;
      this.show('playing');
    }
  }

  // --- Media Source Extensions (forward)

  onInit(header, payload) {
    if (!('MediaSource' in window) || !MediaSource.isTypeSupported(header.mime)) {
      this.fail('This browser cannot play the video of ' + this.name + ' (' + header.mime + ').');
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
        this.fail('The browser refused the video of ' + this.name + ': ' + e.message);
        return;
      }
      this.sourceBuffer.mode = 'segments';
      this.sourceBuffer.addEventListener('updateend', () => this.afterAppend());
      this.pump();
    }, { once: true });
    this.video.src = URL.createObjectURL(this.mediaSource);
    this.video.playbackRate = Math.min(state.speed, 16);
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
      this.fail('The browser refused the video of ' + this.name + ': ' + e.message);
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
      this.pictureShown();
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

  // Pauses the video on the picture last presented: a paused video shows
  // the frame nearest its current time, which may be one after the frame
  // reported (and the time is then that frame's own).
  pause() {
    const v = this.video;
    v.pause();
    const p = this.presentedMs;
    if (this.base !== null && p !== null && Math.abs(p - (this.base + v.currentTime * 1000)) < 200) {
      v.currentTime = (p - this.base) / 1000;
    }
  }

  // Holds the video while its picture is ahead of the grid's clock, and
  // lets it go once the clock is there.
  hold(held) {
    if (this.form !== 'mse' || this.startedAt === null || held === this.held) return;
    this.held = held;
    if (held) this.video.pause();
    else if (state.playing) this.video.play().catch(() => {});
  }

  // --- WebCodecs (backward, key frames, frame steps)

  onFrame(header, payload) {
    const chunk = { time: header.time, key: header.key, codec: header.codec,
                    description: header.description, data: payload };
    if (readsKeyFrames() && !state.step) {
      // Each key frame decodes alone.
      this.queueGroup([chunk]);
      return;
    }
    const last = this.group[this.group.length - 1];
    if (chunk.key || (last && chunk.time < last.time)) {
      // A new group; one that comes without its key frame (the part of a
      // group that a backward read's range cuts off) cannot be decoded.
      if (this.group.length > 0) this.queueGroup(this.group);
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
    const backward = this.readBackward;
    this.decodeChain = this.decodeChain.then(async () => {
      if (readId !== state.readId) return;
      if (!('VideoDecoder' in window)) {
        this.fail('This browser has no WebCodecs: ' + this.name + ' cannot play backward or step.');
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
          error: (e) => this.fail('The browser cannot decode the video of ' + this.name + ': ' + e.message),
        });
        this.decoderConfig = '';
      }
      if (key !== this.decoderConfig) {
        const support = await VideoDecoder.isConfigSupported(config).catch(() => ({ supported: false }));
        if (!support.supported) {
          this.fail('This browser cannot decode the video of ' + this.name + ' (' + first.codec + ').');
          return;
        }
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
      if (backward) pictures.reverse();
      for (const f of pictures) this.frames.push({ time: Math.round(f.timestamp / 1000), frame: f });
    });
  }

  // Shows the picture due at `playhead`; returns the time of the picture on
  // the canvas, or null. `settled`: only a picture that no later decoded
  // one can replace (a frame step forward reads down from ahead of its
  // picture, and shows none of those on its way).
  draw(playhead, settled = false) {
    const back = this.readBackward;
    const reached = (t) => (back ? t >= playhead : t <= playhead);
    let changed = false;
    while (this.frames.length > 1 && reached(this.frames[1].time)) {
      this.frames.shift().frame.close();
      changed = true;
    }
    if (changed || this.frames.length === 1) this.decodeMore();
    if (this.frames.length === 0) return this.shown ? this.shown.time : null;
    if (settled && this.frames.length === 1 && !this.ended) return this.shown ? this.shown.time : null;
    const next = this.frames[0];
    if (!this.shown || changed || this.shown.time !== next.time) {
      if (reached(next.time) || !this.shown) {
        const f = next.frame;
        if (this.canvas.width !== f.displayWidth) this.canvas.width = f.displayWidth;
        if (this.canvas.height !== f.displayHeight) this.canvas.height = f.displayHeight;
        this.canvas.getContext('2d').drawImage(f, 0, 0);
        this.shown = { time: next.time };
        this.drawn++;
        this.pictureShown();
      }
    }
    return this.shown ? this.shown.time : null;
  }

  // The last decoded picture still due.
  lastBuffered() {
    return this.frames.length ? this.frames[this.frames.length - 1].time : null;
  }

  // Store time of the picture on screen.
  clock() {
    if (this.form === 'mse') {
      if (this.base === null || this.startedAt === null) return null;
      const fromTime = this.base + this.video.currentTime * 1000;
      // The presented frame's own time (a paused video shows the frame
      // nearest its current time, which may lie after it); the current time
      // when the frame callback has not caught up with a seek yet.
      const near = this.video.paused ? 100 : 500;
      if (this.presentedMs !== null && Math.abs(this.presentedMs - fromTime) < near) {
        return Math.round(this.presentedMs);
      }
      return Math.round(fromTime);
    }
    return this.shown ? this.shown.time : null;
  }

  // Store time of the picture on screen, as its frame's own time stamp.
  pictureTime() {
    return this.clock();
  }

  // The element that shows the picture now.
  pictureElement() {
    return this.form === 'mse' ? this.video : this.canvas;
  }

  // Decoded pictures shown so far: the video's own count, and the canvas's.
  decodedFrames() {
    const video = this.video.getVideoPlaybackQuality
      ? this.video.getVideoPlaybackQuality().totalVideoFrames : 0;
    this.videoFrames = Math.max(this.videoFrames || 0, video);
    return this.videoFramesBefore + this.videoFrames + this.drawn;
  }
}
