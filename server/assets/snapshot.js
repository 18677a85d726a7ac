// A snapshot: the picture on screen of one tile (the one in fullscreen, else
// the one under the pointer, else the first) as a PNG at the picture's own
// size, named after the camera and the picture's time.
import { state } from './state.js';
import { setStatus, fileTime, fileSafe } from './format.js';

let hovered = null;

export function trackHover(tile) {
  tile.el.addEventListener('pointerenter', () => { hovered = tile; });
  tile.el.addEventListener('pointerleave', () => { if (hovered === tile) hovered = null; });
}

function chosenTile() {
  const full = state.tiles.find((t) => t.el === document.fullscreenElement);
  if (full) return full;
  if (hovered && state.tiles.includes(hovered)) return hovered;
  return state.tiles[0] || null;
}

export function snapshotName(tile, time) {
  return fileSafe(tile.name) + '_' + fileTime(time) + '.png';
}

export function snapshot() {
  const tile = chosenTile();
  if (!tile) return;
  const el = tile.pictureElement();
  const time = tile.pictureTime();
  const w = el.videoWidth ?? el.width;
  const h = el.videoHeight ?? el.height;
  if (!w || !h || time === null) {
    setStatus('There is no picture of ' + tile.name + ' to keep.', true);
    return;
  }
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  c.getContext('2d').drawImage(el, 0, 0, w, h);
  c.toBlob((blob) => {
    if (!blob) {
      setStatus('The snapshot of ' + tile.name + ' failed.', true);
      return;
    }
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = snapshotName(tile, time);
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    setStatus('Kept ' + a.download + '.');
  }, 'image/png');
}
