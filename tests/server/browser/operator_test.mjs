// The player page as an operator uses it, in a real browser (Debian's
// Chromium, headless, through puppeteer-core), on a store of three cameras
// with gaps and different spans, recorded from clips whose every picture
// carries its own number in a strip of 16 black or white blocks along its
// top (bit i at x = 20 i .. 20 i + 19). Picture n of a camera was recorded
// at T0 + n * FRAME_MS, so each check compares the page's clock with the
// number it reads back from the picture on screen. Screenshots and the
// results stay in OUT.
//
//   node operator_test.mjs --build BUILD_DIR --out OUT_DIR
//
// Chromium is found on PATH or through NIMBO_CHROMIUM; puppeteer-core comes
// from NODE_PATH (the test stage installs it into build/browser).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
}
const BUILD = path.resolve(arg('--build', 'build/linux'));
const OUT = path.resolve(arg('--out', 'build/browser-operator-test'));
// 23:59:30 UTC: Alpha's recordings span midnight.
const T0 = Date.UTC(2024, 0, 1, 23, 59, 30);
const FRAME_MS = 40;  // 25 pictures a second; Long has 5 (200 ms)

// Camera, first picture's second after T0, seconds, pictures a second.
// Alpha: 0-10 s, 30-40 s (a gap of 20 s); Bravo: 15-25 s (none where Alpha
// records); Long: 60-300 s at 5 pictures a second, for 16x and 64x.
const CLIPS = [
  ['Alpha', 0, 10, 25],
  ['Alpha', 30, 10, 25],
  ['Bravo', 15, 10, 25],
  ['Long', 60, 240, 5],
  ['Hevc', 0, 4, 25],  // H.265: Chromium plays none of it
];

const results = [];
let failures = 0;
function check(name, ok, detail = '') {
  results.push(`${ok ? 'ok  ' : 'FAIL'} ${name}${detail ? ': ' + detail : ''}`);
  console.log(results[results.length - 1]);
  if (!ok) failures++;
}

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed:\n${r.stderr}`);
  return r.stdout + r.stderr;
}

function findChromium() {
  if (process.env.NIMBO_CHROMIUM) return process.env.NIMBO_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const p = path.join(dir, name);
      if (fs.existsSync(p)) return p;
    }
  }
  throw new Error('no Chromium on PATH; set NIMBO_CHROMIUM');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// --- The clips and the store

// A clip whose picture k carries the number `first + k` (its time after T0
// in pictures of 40 ms: Long's 200 ms pictures count in steps of 5).
function makeClip(file, startS, seconds, fps) {
  const first = (startS * 1000) / FRAME_MS;
  const step = 1000 / fps / FRAME_MS;
  // A black strip, and a white block for each bit set (drawbox's `enable`
  // sees the picture's index n).
  const bits = Array.from({ length: 16 }, (_, i) =>
    `drawbox=x=${20 * i}:y=0:w=20:h=16:color=white:t=fill:enable='mod(floor((${first}+n*${step})/${2 ** i}),2)'`);
  const hevc = file.includes('Hevc');
  run('ffmpeg', ['-v', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=size=320x240:rate=${fps}:duration=${seconds}`,
    '-vf', ['hue=s=0', 'drawbox=x=0:y=0:w=320:h=16:color=black:t=fill', ...bits, 'format=yuv420p'].join(','),
    '-c:v', hevc ? 'libx265' : 'libx264', '-preset', 'ultrafast', '-crf', '18',
    ...(hevc ? ['-x265-params', 'log-level=error', '-tag:v', 'hvc1'] : []),
    '-g', String(fps), '-keyint_min', String(fps), '-sc_threshold', '0', '-bf', '0',
    '-movflags', '+faststart', file]);
}

function makeStore() {
  fs.rmSync(OUT, { recursive: true, force: true });
  fs.mkdirSync(OUT, { recursive: true });
  const store = path.join(OUT, 'store.nimbo');
  for (const [i, [name, startS, seconds, fps]] of CLIPS.entries()) {
    const clip = path.join(OUT, `clip-${i}-${name}.mp4`);
    makeClip(clip, startS, seconds, fps);
    run(path.join(BUILD, 'tools/nimbo-search'),
        ['record', clip, '--db', store, '--name', name, '--start', String(T0 + startS * 1000)]);
  }
  return store;
}

// --- The server

// The token lives in a file, so that a restarted server takes the page's
// links; `port` 0 picks a free one.
async function startServer(store, port = 0) {
  const tokenFile = path.join(OUT, 'token');
  if (!fs.existsSync(tokenFile)) fs.writeFileSync(tokenFile, 'operator-test-' + 'a1b2c3d4'.repeat(4) + '\n', { mode: 0o600 });
  const server = spawn(path.join(BUILD, 'server/nimbo-server'),
                       ['--db', store, '--listen', `127.0.0.1:${port}`, '--token-file', tokenFile],
                       { stdio: ['ignore', 'pipe', 'pipe'] });
  const log = fs.createWriteStream(path.join(OUT, port ? 'server-restarted.log' : 'server.log'));
  server.stderr.pipe(log);
  const url = await new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (d) => {
      text += d;
      const line = text.split('\n').find((l) => l.startsWith('http://'));
      if (line) resolve(line.trim());
    });
    server.on('exit', (code) => reject(new Error('nimbo-server exited with ' + code)));
    setTimeout(() => reject(new Error('nimbo-server printed no URL')), 10000);
  });
  return { server, url };
}

// --- Reading the page

async function clock(page) {
  return Number(await page.$eval('#clock', (el) => el.dataset.timeMs));
}
async function statusText(page) {
  return page.$eval('#status', (e) => e.textContent);
}
// The number in the picture on screen of tile `i` (null: no picture, or no
// strip that reads as one).
async function pictureNumber(page, i = 0) {
  return page.evaluate((i) => {
    const tile = document.querySelectorAll('.tile')[i];
    if (!tile) return null;
    const video = tile.querySelector('video');
    const canvas = tile.querySelector('canvas');
    const el = video.hidden ? canvas : video;
    const w = video.hidden ? el.width : el.videoWidth;
    if (!w) return null;
    const c = document.createElement('canvas');
    c.width = 320;
    c.height = 240;
    const ctx = c.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(el, 0, 0, 320, 240);
    const row = ctx.getImageData(0, 8, 320, 1).data;
    let n = 0;
    for (let bit = 0; bit < 16; bit++) {
      const v = row[(bit * 20 + 10) * 4];
      if (v > 90 && v < 160) return null;  // not a strip
      if (v >= 160) n |= 1 << bit;
    }
    return n;
  }, i);
}
// The clock and the picture together, once they agree on a still picture.
async function stillPicture(page, i = 0) {
  await sleep(250);
  return { clock: await clock(page), number: await pictureNumber(page, i) };
}
const numberAt = (t) => Math.floor((t - T0) / FRAME_MS);

async function waitFor(page, what, fn, timeout = 15000) {
  const until = Date.now() + timeout;
  for (;;) {
    if (await fn()) return true;
    if (Date.now() > until) {
      check(what, false, 'timed out; status: ' + (await statusText(page)) +
            ', clock ' + ((await clock(page)) - T0) + ' ms');
      return false;
    }
    await sleep(100);
  }
}
async function shot(page, name) {
  await page.screenshot({ path: path.join(OUT, name + '.png') });
}
async function clockRate(page, ms) {
  const c0 = await clock(page);
  const t0 = Date.now();
  await sleep(ms);
  const c1 = await clock(page);
  return (c1 - c0) / (Date.now() - t0);
}
// Every status the page shows from now on, in window.statuses.
async function recordStatuses(page) {
  await page.evaluate(() => {
    window.statuses = [];
    const el = document.getElementById('status');
    new MutationObserver(() => window.statuses.push(el.textContent))
      .observe(el, { childList: true, characterData: true, subtree: true });
  });
}
async function paused(page) {
  return page.$eval('#clock', (el) => el.dataset.state !== 'playing');
}
async function pause(page) {
  if (!(await paused(page))) await page.keyboard.press('Space');
  await waitFor(page, 'pause', () => paused(page));
}

// The picture number of a PNG file, read by FFmpeg as grey pixels.
function pngNumber(file) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-vf', 'scale=320:240', '-f', 'rawvideo',
                                 '-pix_fmt', 'gray', '-'], { maxBuffer: 1 << 20 });
  if (r.status !== 0 || r.stdout.length < 320 * 9) return null;
  let n = 0;
  for (let bit = 0; bit < 16; bit++) if (r.stdout[8 * 320 + bit * 20 + 10] >= 128) n |= 1 << bit;
  return n;
}

// --- The checks

async function main() {
  const puppeteer = require('puppeteer-core');
  const started = Date.now();
  const store = makeStore();
  console.log(`the store took ${((Date.now() - started) / 1000).toFixed(1)} s`);
  let { server, url } = await startServer(store);
  process.on('exit', () => server.kill('SIGTERM'));
  const base = new URL(url);
  const token = base.searchParams.get('token');
  const profile = fs.mkdtempSync(path.join(OUT, 'profile-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update',
                '--disable-sync', '--autoplay-policy=no-user-gesture-required',
                '--window-size=1280,900', `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  // A zone an hour off UTC: local time and UTC differ on the page.
  const browser = await puppeteer.launch({ executablePath: findChromium(), headless: true,
                                           args, userDataDir: profile,
                                           env: { ...process.env, TZ: 'Europe/Berlin' } });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    // While the server is down on purpose, the browser logs each refused
    // reconnection as an error: those are expected.
    let serverDown = false;
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      if (serverDown && /WebSocket connection to .* failed/.test(m.text())) return;
      pageErrors.push(m.text());
    });
    const downloads = path.join(OUT, 'downloads');
    fs.mkdirSync(downloads, { recursive: true });
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });

    const streams = (await (await fetch(`${base.origin}/api/streams?token=${token}`)).json()).streams;
    const id = Object.fromEntries(streams.map((s) => [s.name, s.id]));
    check('the store holds the four cameras', ['Alpha', 'Bravo', 'Long', 'Hevc'].every((n) => id[n]),
          streams.map((s) => s.name + ' ' + s.spans.map((p) => `${p.from - T0}..${p.to - T0}`).join(',')).join('; '));
    const link = (q) => `${base.origin}/?token=${token}&${q}`;
    const A = encodeURIComponent(id.Alpha);
    const B = encodeURIComponent(id.Bravo);
    const L = encodeURIComponent(id.Long);

    // 1. Deep links: each parameter applies, and the picture is the one of
    // the clock's time.
    const cases = [
      { name: 'forward from 3 s', q: `streams=${A}&from=${T0 + 3000}&dir=forward`, near: 3000, rate: [0.7, 1.3] },
      { name: 'backward from 8 s', q: `streams=${A}&from=${T0 + 8000}&dir=backward`, near: 8000, rate: [-1.3, -0.7] },
      { name: 'speed 2', q: `streams=${A}&from=${T0 + 1000}&speed=2`, near: 1000, rate: [1.5, 2.5], speed: '2' },
      { name: 'speed 1/8', q: `streams=${A}&from=${T0 + 1000}&speed=0.125`, near: 1000, rate: [0.06, 0.2], speed: '0.125' },
      { name: 'ISO 8601 from', q: `streams=${A}&from=2024-01-01T23:59:34Z`, near: 4000, rate: [0.7, 1.3] },
      { name: 'key frames', q: `streams=${A}&from=${T0 + 2000}&keyframes=1`, near: 2000, keyframes: true },
    ];
    for (const c of cases) {
      await page.goto(link(c.q));
      if (!(await waitFor(page, `link ${c.name}: a picture`, async () =>
        (await pictureNumber(page)) !== null && Math.abs((await clock(page)) - T0 - c.near) < 1500))) continue;
      if (c.rate) {
        const rate = await clockRate(page, 800);
        check(`link ${c.name}: the clock runs at ${c.rate.join('..')}`, rate > c.rate[0] && rate < c.rate[1], rate.toFixed(2));
      }
      await pause(page);
      const { clock: t, number } = await stillPicture(page);
      check(`link ${c.name}: the picture is the clock's`, number === numberAt(t),
            `clock ${t - T0} ms (picture ${numberAt(t)}), picture shows ${number}`);
      if (c.speed) check(`link ${c.name}: the speed control says so`, (await page.$eval('#speed', (e) => e.value)) === c.speed);
      if (c.keyframes) {
        check(`link ${c.name}: the box is ticked, and the picture is a key frame`,
              (await page.$eval('#keyframes', (e) => e.checked)) && number % 25 === 0, String(number));
      }
    }
    // Links with values the page cannot use: it opens without them, and
    // says so where it matters.
    const bad = [
      { q: `streams=${encodeURIComponent('{00000000-0000-4000-8000-000000000000}:0')}&from=${T0 + 1000}`,
        status: 'The link names cameras that the store does not hold; press Play.' },
      { q: `streams=${A}&from=yesterday&dir=sideways&speed=3&keyframes=maybe`, status: null },
      { q: `streams=${A},${A},${A}&from=${T0 + 1000}&to=0`, status: null },
    ];
    for (const c of bad) {
      const errorsBefore = pageErrors.length;
      await page.goto(link(c.q));
      const ok = await waitFor(page, `bad link ${c.q.slice(0, 60)}: the page opens`, async () =>
        (c.status ? (await statusText(page)) === c.status : (await pictureNumber(page)) !== null));
      if (!ok) continue;
      const settings = await page.evaluate(() => ({
        dir: document.getElementById('direction').value, speed: document.getElementById('speed').value,
        keyframes: document.getElementById('keyframes').checked, tiles: document.querySelectorAll('.tile').length }));
      check(`bad link ${c.q.slice(0, 60)}: its bad values are left out`,
            settings.dir === 'forward' && settings.speed === '1' && !settings.keyframes && settings.tiles === 1 &&
            pageErrors.length === errorsBefore, JSON.stringify(settings));
    }

    // "to": the read stops at the link's end.
    await page.goto(link(`streams=${A}&from=${T0 + 2000}&to=${T0 + 3000}`));
    await recordStatuses(page);
    if (await waitFor(page, 'link to: it ends', () => paused(page).then(async (p) => p && (await clock(page)) > T0 + 2500))) {
      const t = await clock(page);
      check('link to: stops at the link\'s end', Math.abs(t - T0 - 3000) <= 200, `${t - T0} ms; ${await statusText(page)}`);
      await page.keyboard.press('Space');
      await waitFor(page, 'link to: Play plays the range again', async () => {
        const c = await clock(page);
        return c >= T0 + 2000 && c < T0 + 2800;
      });
    }

    // The address follows the picture, and a reload opens the same moment.
    await page.goto(link(`streams=${A}&from=${T0 + 1000}`));
    await waitFor(page, 'address: playing', async () => (await clock(page)) > T0 + 2000);
    await page.keyboard.press(']');  // speed 2
    await sleep(800);
    await pause(page);
    await sleep(1200);  // the address is written at most once a second
    const before = await clock(page);
    const address = new URL(page.url());
    check('address: from is the picture on screen',
          Math.abs(Number(address.searchParams.get('from')) - before) <= 50,
          `${address.searchParams.get('from') - T0} vs ${before - T0}`);
    check('address: the speed and the camera are in it',
          address.searchParams.get('speed') === '2' && address.searchParams.get('streams') === id.Alpha,
          address.search.replace(/token=[^&]*/, 'token=…'));
    await page.reload();
    await waitFor(page, 'reload: a picture', async () => (await pictureNumber(page)) !== null);
    await pause(page);
    const reopened = await stillPicture(page);
    check('reload: opens the same moment', Math.abs(reopened.clock - before) <= 600 &&
          reopened.number === numberAt(reopened.clock),
          `${before - T0} -> ${reopened.clock - T0} ms, picture ${reopened.number}`);

    // 2. A grid of cameras that never record at the same time: the one
    // without a recording at the clock's time says so.
    await page.goto(link(`streams=${A},${B}&from=${T0 + 3000}`));
    await waitFor(page, 'grid: Alpha plays', async () => (await clock(page)) > T0 + 3500);
    await pause(page);
    const grid = await page.$$eval('.tile', (els) => els.map((e) => ({ state: e.dataset.state, note: e.querySelector('.note').textContent })));
    const g = await stillPicture(page, 0);
    check('grid: Alpha shows the clock\'s picture', g.number === numberAt(g.clock), `${g.clock - T0} ms, picture ${g.number}`);
    check('grid: Bravo says "No recording"', grid[1]?.state === 'no-recording' && grid[1].note === 'No recording', JSON.stringify(grid));
    await shot(page, '2-grid-no-recording');
    // Bravo's time (17 s): Bravo plays and Alpha has none.
    const box = await page.$eval(`canvas.timeline[data-stream="${id.Bravo}"]`, (c) => {
      const r = c.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height, from: Number(c.dataset.viewFrom), to: Number(c.dataset.viewTo) };
    });
    const xAt = (t) => box.x + ((t - box.from) / (box.to - box.from)) * box.w;
    await page.mouse.click(xAt(T0 + 17000), box.y + box.h / 2);
    await waitFor(page, 'grid: seek to Bravo\'s recording', async () =>
      Math.abs((await clock(page)) - T0 - 17000) < 1500 && (await pictureNumber(page, 1)) !== null);
    const g2 = await stillPicture(page, 1);
    const states = await page.$$eval('.tile', (els) => els.map((e) => e.dataset.state));
    check('grid: Bravo shows the clock\'s picture, Alpha "No recording"',
          g2.number !== null && Math.abs(g2.number - numberAt(g2.clock)) <= 1 && states[0] === 'no-recording',
          `${g2.clock - T0} ms, picture ${g2.number}, ${states}`);
    // The rows share one axis: the same time at the same x in every row.
    const xs = await page.$$eval('canvas.timeline', (cs) => cs.map((c) => {
      const r = c.getBoundingClientRect();
      return [Math.round(r.left), Math.round(r.width), c.dataset.viewFrom, c.dataset.viewTo].join();
    }));
    check('timeline: every row on one axis', new Set(xs).size === 1, xs.join(' | '));

    // 3. A gap of every tile is skipped, and said.
    await page.goto(link(`streams=${A}&from=${T0 + 8500}`));
    await recordStatuses(page);
    if (await waitFor(page, 'gap: the clock passes the gap', async () => (await clock(page)) > T0 + 30000, 12000)) {
      const said = await page.evaluate(() => window.statuses.find((s) => s.startsWith('Skipped a gap')));
      check('gap: the status says it was skipped', Boolean(said), said || '');
      await pause(page);
      const p = await stillPicture(page);
      check('gap: the picture after the gap is the clock\'s', p.number === numberAt(p.clock), `${p.clock - T0} ms, picture ${p.number}`);
      await shot(page, '3-after-gap');
    }

    // 4. The end of the data is a state; Play afterwards starts again.
    await page.goto(link(`streams=${A},${B}&from=${T0 + 38000}`));
    if (await waitFor(page, 'end: End of recording', async () => (await statusText(page)).startsWith('End of recording'))) {
      const t = await clock(page);
      const state = await page.$eval('#clock', (e) => e.dataset.state);
      check('end: the clock stops at the last picture, in state "ended"', state === 'ended' && t > T0 + 39500, `${t - T0} ms, ${state}`);
      await shot(page, '4-end');
      await page.keyboard.press('Space');
      if (await waitFor(page, 'end: Play starts again', async () => {
        const c = await clock(page);
        return c < T0 + 5000 && c > T0 + 100;
      })) {
        const rate = await clockRate(page, 1000);
        check('end: and plays from the first recording', rate > 0.5, rate.toFixed(2));
      }
    }

    // 5. Frame steps: exactly one picture, both ways, from a playing video
    // and from a step.
    await page.goto(link(`streams=${A}&from=${T0 + 5000}`));
    await waitFor(page, 'step: playing', async () => (await clock(page)) > T0 + 5500);
    await pause(page);
    let now = await stillPicture(page);
    const steps = [['ArrowRight', 1], ['ArrowRight', 1], ['ArrowLeft', -1], ['ArrowLeft', -1], ['ArrowLeft', -1]];
    for (const [key, by] of steps) {
      await page.keyboard.press(key);
      const want = now.number + by;
      await waitFor(page, `step ${key}: the picture moves`, async () => (await pictureNumber(page)) === want, 8000);
      const next = await stillPicture(page);
      check(`step ${key}: one picture ${by > 0 ? 'on' : 'back'}, the clock with it`,
            next.number === want && numberAt(next.clock) === want && next.clock === T0 + want * FRAME_MS,
            `${now.number} -> ${next.number}, clock ${next.clock - T0} ms`);
      now = next;
    }
    await shot(page, '5-frame-step');

    // 6. 16x and 64x read key frames; the clock runs that fast.
    for (const speed of [16, 64]) {
      await page.goto(link(`streams=${L}&from=${T0 + 61000}&speed=${speed}`));
      if (!(await waitFor(page, `${speed}x: a picture`, async () => (await clock(page)) > T0 + 62000))) continue;
      const rate = await clockRate(page, 1200);
      check(`${speed}x: the clock runs at about ${speed}x`, rate > speed * 0.4 && rate < speed * 1.3, rate.toFixed(1));
      await pause(page);
      const p = await stillPicture(page);
      check(`${speed}x: the picture is the clock's`, p.number === numberAt(p.clock), `${p.clock - T0} ms, picture ${p.number}`);
    }

    // 7. A snapshot: a PNG named after the camera and the time, of that
    // picture.
    await page.goto(link(`streams=${A}&from=${T0 + 6000}`));
    await waitFor(page, 'snapshot: playing', async () => (await clock(page)) > T0 + 6500);
    await pause(page);
    const snapAt = await stillPicture(page);
    await page.keyboard.press('s');
    let png = null;
    await waitFor(page, 'snapshot: a file', async () => {
      png = fs.readdirSync(downloads).find((f) => f.endsWith('.png'));
      return Boolean(png);
    });
    if (png) {
      await sleep(300);
      const stamp = new Date(snapAt.clock).toISOString().replace(/[-:]/g, '');
      const n = pngNumber(path.join(downloads, png));
      check('snapshot: named after the camera and the picture\'s time', png === `Alpha_${stamp}.png`, png);
      check('snapshot: it is the picture on screen', n === snapAt.number, `${n} vs ${snapAt.number}`);
    }

    // 8. Export between marks: one MP4 per camera, each with the pictures
    // from the in mark to the out mark (that one included), its recording
    // time and its camera's name.
    await page.goto(link(`streams=${A},${B}&from=${T0 + 5000}`));
    await waitFor(page, 'export: playing', async () => (await clock(page)) > T0 + 5200);
    await pause(page);
    await sleep(300);
    await page.keyboard.press('i');
    const tl = await page.$eval('canvas.timeline', (c) => {
      const r = c.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height, from: Number(c.dataset.viewFrom), to: Number(c.dataset.viewTo) };
    });
    await page.mouse.click(tl.x + ((T0 + 20000 - tl.from) / (tl.to - tl.from)) * tl.w, tl.y + tl.h / 2);
    await waitFor(page, 'export: at the out mark\'s place', async () =>
      Math.abs((await clock(page)) - T0 - 20000) < 1000 && (await pictureNumber(page, 1)) !== null);
    await sleep(500);
    await page.keyboard.press('o');
    const marks = await page.$eval('#marks', (e) => ({ in: Number(e.dataset.in), out: Number(e.dataset.out) }));
    for (const f of fs.readdirSync(downloads)) fs.rmSync(path.join(downloads, f));
    await page.click('#export');
    let clips = [];
    await waitFor(page, 'export: two files', async () => {
      clips = fs.readdirSync(downloads).filter((f) => f.endsWith('.mp4'));
      return clips.length === 2;
    }, 30000);
    await sleep(500);
    const stamp = new Date(marks.in).toISOString().replace(/[-:]/g, '');
    const expected = {
      Alpha: { first: marks.in, last: T0 + 9960 },
      Bravo: { first: T0 + 15000, last: marks.out },
    };
    for (const [name, span] of Object.entries(expected)) {
      const file = `${name}_${stamp}.mp4`;
      const full = path.join(downloads, file);
      if (!fs.existsSync(full)) {
        check(`export: ${file}`, false, 'files: ' + clips.join(', '));
        continue;
      }
      // The pictures a player shows (the lead-in before the in mark is
      // hidden by the file's edit list), and their numbers.
      const frames = run('ffmpeg', ['-v', 'error', '-i', full, '-map', '0:v', '-f', 'framemd5', '-'])
        .split('\n').filter((l) => l && !l.startsWith('#')).length;
      const want = (span.last - span.first) / FRAME_MS + 1;
      const tags = run('ffprobe', ['-v', 'error', '-show_entries', 'format_tags=creation_time,title',
                                   '-of', 'default=noprint_wrappers=1', full]);
      const firstPng = path.join(OUT, `export-${name}-first.png`);
      const lastPng = path.join(OUT, `export-${name}-last.png`);
      run('ffmpeg', ['-v', 'error', '-y', '-i', full, '-frames:v', '1', firstPng]);
      run('ffmpeg', ['-v', 'error', '-y', '-i', full, '-vf', `select=eq(n\\,${frames - 1})`,
                     '-frames:v', '1', lastPng]);
      const when = new Date(Math.floor(span.first / 1000) * 1000).toISOString().replace('.000Z', '.000000Z');
      check(`export ${name}: the pictures between the marks, the out mark's included`,
            frames === want && pngNumber(firstPng) === numberAt(span.first) && pngNumber(lastPng) === numberAt(span.last),
            `${frames} pictures (want ${want}), first ${pngNumber(firstPng)} (want ${numberAt(span.first)}), ` +
            `last ${pngNumber(lastPng)} (want ${numberAt(span.last)})`);
      check(`export ${name}: its recording time and camera in the file`,
            tags.includes(`TAG:creation_time=${when}`) && tags.includes(`TAG:title=${name}`), tags.trim().replace(/\n/g, ' '));
    }
    await shot(page, '8-exported');

    // 9. A camera that the browser cannot play says so on its tile, by its
    // name, and keeps saying it; the other camera plays on.
    const H = encodeURIComponent(id.Hevc);
    await page.goto(link(`streams=${H},${A}&from=${T0 + 1000}`));
    if (await waitFor(page, 'unplayable: the tile says so', async () =>
      (await page.$$eval('.tile', (els) => els[0]?.dataset.state)) === 'error')) {
      await sleep(1000);
      const tile = await page.$eval('.tile', (e) => ({ state: e.dataset.state, note: e.querySelector('.note').textContent }));
      const rate = await clockRate(page, 1000);
      check('unplayable: the message names the camera and stays', tile.state === 'error' && tile.note.includes('Hevc') &&
            !tile.note.includes(id.Hevc), tile.note);
      check('unplayable: the other camera plays on', rate > 0.7, rate.toFixed(2));
      await shot(page, '9-unplayable');
    }

    // 10. The server goes away and comes back on its port: the page
    // reconnects by itself and plays on from the picture it showed.
    await page.goto(link(`streams=${A}&from=${T0 + 1000}`));
    await waitFor(page, 'restart: playing', async () => (await clock(page)) > T0 + 2000);
    serverDown = true;
    server.kill('SIGKILL');
    await waitFor(page, 'restart: the page says the connection was lost',
                  async () => (await statusText(page)).includes('connection to the server was lost'));
    const lostAt = await clock(page);
    await sleep(500);
    ({ server } = await startServer(store, Number(base.port)));
    const resumed = await waitFor(page, 'restart: the page plays on by itself',
                                  async () => (await clock(page)) > lostAt + 1000, 20000);
    serverDown = false;
    if (resumed) {
      await pause(page);
      const p = await stillPicture(page);
      check('restart: resumed where the picture was, the picture the clock\'s',
            p.number === numberAt(p.clock) && p.clock < lostAt + 6000, `lost at ${lostAt - T0} ms, now ${p.clock - T0} ms, picture ${p.number}`);
    }

    // 11. The timeline: local time by default and UTC a click away, both
    // named; dates on the ticks where the view spans midnight (UTC's here);
    // a drag pans without seeking, the wheel zooms, the view follows the
    // playhead. Space plays and pauses whatever was clicked last.
    await page.goto(link(`streams=${A}&from=${T0 + 1000}`));
    await waitFor(page, 'timeline: playing', async () => (await clock(page)) > T0 + 1500);
    const local = await page.$eval('#clock', (e) => e.textContent);
    const ticksLocal = await page.$eval('canvas.timeline', (c) => c.dataset.ticks);
    await page.click('#zone');
    await sleep(200);
    const utc = await page.$eval('#clock', (e) => e.textContent);
    const ticksUtc = await page.$eval('canvas.timeline', (c) => c.dataset.ticks);
    check('timeline: local time by default, UTC a click away, both named',
          /^2024-01-02 00:59:3\d\.\d{3} Europe\/Berlin$/.test(local) && /^2024-01-01 23:59:3\d\.\d{3} UTC$/.test(utc) &&
          (await page.$eval('#zone', (e) => e.textContent)) === 'UTC', `${local} / ${utc}`);
    check('timeline: the ticks carry the date on each side of midnight',
          ticksUtc.includes('2024-01-01 23:5') && ticksUtc.includes('2024-01-02 00:00') && !ticksLocal.includes('2024'),
          `UTC ${ticksUtc}; local ${ticksLocal}`);
    await shot(page, '11-midnight-utc');
    const view = async () => page.$eval('canvas.timeline', (c) => {
      const r = c.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height, from: Number(c.dataset.viewFrom), to: Number(c.dataset.viewTo) };
    });
    await page.click('#keyframes');  // focus on a control, then Space
    await page.click('#keyframes');
    await page.keyboard.press('Space');
    await waitFor(page, 'Space: pauses whatever was clicked', () => paused(page));
    const v0 = await view();
    const c0 = await clock(page);
    await page.mouse.move(v0.x + v0.w / 2, v0.y + v0.h / 2);
    await page.mouse.down();
    await page.mouse.move(v0.x + v0.w / 2 - 50, v0.y + v0.h / 2, { steps: 5 });
    await page.mouse.move(v0.x + v0.w / 2 - 100, v0.y + v0.h / 2, { steps: 5 });
    await page.mouse.up();
    await sleep(300);
    const v1 = await view();
    const shift = ((v1.from - v0.from) / (v0.to - v0.from)) * v0.w;
    check('timeline: a drag pans by as far as the pointer moved, and does not seek',
          Math.abs(shift - 100) < 3 && Math.abs((await clock(page)) - c0) < 100, `${shift.toFixed(1)} px, clock ${c0 - T0} -> ${(await clock(page)) - T0} ms`);
    for (let i = 0; i < 22; i++) await page.mouse.wheel({ deltaY: -100 });
    await sleep(300);
    const zoomedIn = await view();
    for (let i = 0; i < 25; i++) await page.click('#zoom-out');
    const zoomedOut = await view();
    check('timeline: zooms from a second to a month',
          Math.round(zoomedIn.to - zoomedIn.from) === 1000 && Math.round(zoomedOut.to - zoomedOut.from) === 31 * 86400000,
          `${Math.round(zoomedIn.to - zoomedIn.from)} ms .. ${Math.round((zoomedOut.to - zoomedOut.from) / 86400000)} days`);
    for (let i = 0; i < 25; i++) await page.click('#zoom-in');
    await page.keyboard.press('Space');
    await sleep(1500);  // the view is 1 s wide
    const followed = await view();
    const now2 = await clock(page);
    check('timeline: the view follows the playhead', now2 >= followed.from && now2 <= followed.to,
          `clock ${now2 - T0} ms in ${Math.round(followed.from - T0)}..${Math.round(followed.to - T0)} ms`);
    await page.click('#zone');

    // Fullscreen: F for the grid, a double-click for a tile.
    await page.keyboard.press('f');
    await sleep(300);
    const gridFull = await page.evaluate(() => document.fullscreenElement?.id ?? null);
    await page.keyboard.press('f');
    await sleep(300);
    await page.click('.tile', { clickCount: 2 });
    await sleep(300);
    const tileFull = await page.evaluate(() => document.fullscreenElement?.className ?? null);
    await page.evaluate(() => document.exitFullscreen().catch(() => {}));
    check('fullscreen: F the grid, a double-click a tile', gridFull === 'grid' && tileFull === 'tile',
          `${gridFull}, ${tileFull}`);

    // 12. Help, and a phone: the timeline at least 300 px wide.
    await page.keyboard.press('?');
    check('help: ? shows the shortcuts', await page.$eval('#help', (e) => !e.hidden));
    await shot(page, '9-help');
    await page.keyboard.press('Escape');
    await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
    await sleep(500);
    const width = await page.$eval('canvas.timeline', (c) => c.getBoundingClientRect().width);
    const pageWidth = await page.evaluate(() => document.documentElement.scrollWidth);
    check('phone: the timeline is at least 300 px wide, the page no wider than the screen',
          width >= 300 && pageWidth <= 390, `${width} px, page ${pageWidth} px`);
    await shot(page, '9-phone');
    await page.setViewport({ width: 1280, height: 900 });

    check('the page reported no error', pageErrors.length === 0, pageErrors.join(' | '));
  } finally {
    await browser.close().catch(() => {});
    server.kill('SIGTERM');
  }
  fs.writeFileSync(path.join(OUT, 'results.txt'), results.join('\n') + '\n');
  console.log(failures === 0 ? 'all operator checks passed' : `${failures} operator check(s) failed`);
  process.exit(failures === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
