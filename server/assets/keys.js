// The page-wide shortcuts, whatever was clicked last (text fields keep
// their keys), and the help overlay that lists them.
import { $ } from './format.js';
import { togglePlay, arrow, stepSpeed } from './transport.js';
import { toggleFullscreen } from './grid.js';
import { snapshot } from './snapshot.js';
import { setMark } from './export.js';

export const SHORTCUTS = [
  ['Space', 'play or pause', () => togglePlay()],
  ['→', 'one picture forward (paused), 10 s on (playing)', () => arrow(1)],
  ['←', 'one picture back (paused), 10 s back (playing)', () => arrow(-1)],
  ['[', 'slower', () => stepSpeed(-1)],
  [']', 'faster', () => stepSpeed(1)],
  ['F', 'fullscreen grid (double-click a tile for that tile)', () => toggleFullscreen()],
  ['S', 'snapshot of the picture as PNG', () => snapshot()],
  ['I', 'in mark for export', () => setMark('in')],
  ['O', 'out mark for export', () => setMark('out')],
  ['?', 'this help', () => toggleHelp()],
];

const BY_KEY = {
  ' ': 0, ArrowRight: 1, ArrowLeft: 2, '[': 3, ']': 4, f: 5, F: 5, s: 6, S: 6,
  i: 7, I: 7, o: 8, O: 8, '?': 9,
};

function typing(target) {
  return target instanceof HTMLInputElement && !['checkbox', 'radio', 'button'].includes(target.type) ||
    target instanceof HTMLTextAreaElement;
}

export function toggleHelp(show = null) {
  const help = $('help');
  help.hidden = show === null ? !help.hidden : !show;
}

export function attachKeys() {
  const list = $('help-keys');
  for (const [key, what] of SHORTCUTS) {
    const dt = document.createElement('dt');
    const kbd = document.createElement('kbd');
    kbd.textContent = key;
    dt.append(kbd);
    const dd = document.createElement('dd');
    dd.textContent = what;
    list.append(dt, dd);
  }
  $('help-close').addEventListener('click', () => toggleHelp(false));
  $('help-open').addEventListener('click', () => toggleHelp(true));
  // Captured before the focused control sees the key: Space on a focused
  // button would otherwise press that button.
  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey || typing(e.target)) return;
    if (e.key === 'Escape') {
      toggleHelp(false);
      return;
    }
    const i = BY_KEY[e.key];
    if (i === undefined) return;
    e.preventDefault();
    e.stopPropagation();
    SHORTCUTS[i][2]();
  }, { capture: true });
}
