// The player page in a real browser: Debian's Chromium, headless, driven by
// puppeteer-core, on a store recorded from three clips that FFmpeg's
// encoders make here: two MP4 files and an MPEG-TS one, as a camera sends
// it (its AAC in ADTS framing). Each check keeps a screenshot in OUT.
//
//   node player_test.mjs --build BUILD_DIR --out OUT_DIR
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
const OUT = path.resolve(arg('--out', 'build/browser-test'));
const T0 = Date.UTC(2024, 0, 1, 12, 0, 0);  // recording start of the clips
const SECONDS = 6;

const results = [];
let failures = 0;
function check(name, ok, detail = '') {
  results.push(`${ok ? 'ok  ' : 'FAIL'} ${name}${detail ? ': ' + detail : ''}`);
  console.log(results[results.length - 1]);
  if (!ok) failures++;
}

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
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

function makeStore() {
  fs.rmSync(OUT, { recursive: true, force: true });
  fs.mkdirSync(OUT, { recursive: true });
  const store = path.join(OUT, 'store.nimbo');
  const clips = [];
  const cameras = [['1', 'testsrc2', 'mp4'], ['2', 'smptebars', 'mp4'], ['3', 'testsrc', 'ts']];
  for (const [i, src] of cameras.entries()) {
    const clip = path.join(OUT, `camera-${src[0]}.${src[2]}`);
    run('ffmpeg', ['-v', 'error', '-y',
      '-f', 'lavfi', '-i', `${src[1]}=size=320x240:rate=25:duration=${SECONDS}`,
      '-f', 'lavfi', '-i', `sine=frequency=${440 + 220 * i}:sample_rate=48000:duration=${SECONDS}`,
      // Camera 1 without colour: browsers and FFmpeg turn colour into RGB
      // with matrices of their own, which the picture check is not about.
      ...(src[1] === 'testsrc2' ? ['-vf', 'hue=s=0'] : []),
      '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-g', '25',
      '-keyint_min', '25', '-sc_threshold', '0', '-bf', '2',
      '-c:a', 'aac', '-b:a', '64k',
      ...(src[2] === 'mp4' ? ['-movflags', '+faststart'] : ['-f', 'mpegts']), clip]);
    run(path.join(BUILD, 'tools/nimbo-search'),
        ['record', clip, '--db', store, '--start', String(T0)]);
    clips.push(clip);
  }
  return { store, clips };
}

// --- The server

async function startServer(store) {
  const server = spawn(path.join(BUILD, 'server/nimbo-server'),
                       ['--db', store, '--listen', '127.0.0.1:0'],
                       { stdio: ['ignore', 'pipe', 'pipe'] });
  const log = fs.createWriteStream(path.join(OUT, 'server.log'));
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

// --- Page helpers

async function clock(page) {
  return Number(await page.$eval('#clock', (el) => el.dataset.timeMs));
}
async function decoded(page) {
  return page.$$eval('.tile', (els) => els.map((el) => Number(el.dataset.decodedFrames)));
}
async function waitFor(page, what, fn, timeout = 15000) {
  const until = Date.now() + timeout;
  for (;;) {
    if (await fn()) return true;
    if (Date.now() > until) {
      check(what, false, 'timed out; status: ' + (await page.$eval('#status', (e) => e.textContent)));
      return false;
    }
    await sleep(100);
  }
}
async function shot(page, name) {
  await page.screenshot({ path: path.join(OUT, name + '.png') });
}
// Clock readings over `ms` of wall time: the recording time it moved.
async function clockRate(page, ms) {
  const c0 = await clock(page);
  const t0 = Date.now();
  await sleep(ms);
  const c1 = await clock(page);
  return (c1 - c0) / (Date.now() - t0);
}

// PSNR in dB of `a` against `b` (image files), by FFmpeg.
function psnr(a, b) {
  const r = spawnSync('ffmpeg', ['-v', 'info', '-i', a, '-i', b, '-lavfi',
                                 '[0:v]format=yuv420p[x];[1:v]format=yuv420p[y];[x][y]psnr',
                                 '-f', 'null', '-'], { encoding: 'utf8' });
  const m = /average:([0-9.]+|inf)/.exec(r.stderr);
  if (!m) return 0;
  return m[1] === 'inf' ? 99 : Number(m[1]);
}

// The picture of the first tile's <video> at its own size, as a PNG file.
async function grabVideo(page, file) {
  const data = await page.$eval('.tile video', (v) => {
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    c.getContext('2d').drawImage(v, 0, 0);
    return c.toDataURL('image/png');
  });
  fs.writeFileSync(file, Buffer.from(data.split(',')[1], 'base64'));
}

// --- The checks

async function main() {
  const puppeteer = require('puppeteer-core');
  const { store, clips } = makeStore();
  const { server, url } = await startServer(store);
  // Whatever ends the test ends the server (the stage also ends the group).
  process.on('exit', () => server.kill('SIGTERM'));
  const base = new URL(url);
  const token = base.searchParams.get('token');
  const profile = fs.mkdtempSync(path.join(OUT, 'profile-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update',
                '--disable-sync', '--autoplay-policy=no-user-gesture-required',
                '--window-size=1280,900', `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: findChromium(), headless: true,
                                           args, userDataDir: profile });
  const cleanup = async () => {
    await browser.close().catch(() => {});
    server.kill('SIGTERM');
  };
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });

    const streams = await (await fetch(`${base.origin}/api/streams?token=${token}`)).json();
    // Camera 1 (the moving pattern) first; camera 3 is the MPEG-TS one.
    const list = [...streams.streams].sort((x, y) => (x.name > y.name ? 1 : -1));
    const [a, b, ts] = list.map((s) => s.id);
    const first = list[0].spans[0].from;
    check('the store holds the three clips', streams.streams.length === 3,
          streams.streams.map((s) => `${s.name} ${s.spans[0].from - T0}..${s.spans[0].to - T0}`).join(', '));
    const link = (q) => `${base.origin}/?token=${token}&${q}`;

    // 1. A forward deep link plays at real time.
    await page.goto(link(`streams=${encodeURIComponent(a)}&from=${T0 + 1000}&dir=forward`));
    if (await waitFor(page, 'forward: the clock starts', async () => (await clock(page)) > T0 + 1000)) {
      const d0 = (await decoded(page))[0];
      const rate = await clockRate(page, 2000);
      const d1 = (await decoded(page))[0];
      check('forward: the clock runs at real time', rate > 0.8 && rate < 1.2, rate.toFixed(3));
      check('forward: decoded frames increase', d1 > d0, `${d0} -> ${d1}`);
      await shot(page, '1-forward');
    }

    // 2. Pause holds the clock; resume goes on.
    await page.click('#play');
    await sleep(300);
    const held = await clockRate(page, 1000);
    check('pause: the clock holds', Math.abs(held) < 0.02, held.toFixed(3));
    await shot(page, '2-paused');
    await page.click('#play');
    await sleep(300);
    const resumed = await clockRate(page, 1000);
    check('resume: the clock goes on', resumed > 0.7, resumed.toFixed(3));

    // 3. A seek by a click on the timeline (paused, so that the picture
    // stays) lands at its target, and the picture is the clip's picture of
    // that time.
    await page.click('#play');
    const target = first + 3500;
    const box = await page.$eval(`canvas.timeline[data-stream="${a}"]`, (c) => {
      const r = c.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height,
               from: Number(c.dataset.viewFrom), to: Number(c.dataset.viewTo) };
    });
    const x = box.x + ((target - box.from) / (box.to - box.from)) * box.w;
    await page.mouse.click(x, box.y + box.h / 2);
    const clicked = box.from + ((x - box.x) / box.w) * (box.to - box.from);
    await waitFor(page, 'seek: a picture of the new read',
                  async () => Math.abs((await clock(page)) - clicked) < 2000);
    await sleep(500);
    const landed = await clock(page);
    check('seek: lands within one key-frame group of its target',
          Math.abs(landed - clicked) <= 1000, `target ${Math.round(clicked - T0)} ms, at ${landed - T0} ms`);
    await grabVideo(page, path.join(OUT, '3-seek-picture.png'));
    let best = 0;
    for (const offset of [-40, 0, 40]) {
      const ref = path.join(OUT, `3-seek-reference${offset}.png`);
      const seconds = Math.max(0, (landed - T0 + offset) / 1000);
      run('ffmpeg', ['-v', 'error', '-y', '-ss', seconds.toFixed(3), '-i', clips[0],
                     '-frames:v', '1', ref]);
      best = Math.max(best, psnr(path.join(OUT, '3-seek-picture.png'), ref));
    }
    check('seek: the picture matches FFmpeg\'s decode of that time (PSNR > 30 dB)', best > 30,
          best.toFixed(1) + ' dB');
    const address = new URL(page.url());
    check('seek: the address holds the moment', Math.abs(Number(address.searchParams.get('from')) - landed) < 1500,
          address.search.replace(/token=[^&]*/, 'token=…'));
    await shot(page, '3-seek');
    await page.click('#play');
    await sleep(300);
    const after = await clockRate(page, 800);
    check('seek: plays on from there', after > 0.7, after.toFixed(3));

    // 4. A backward link plays with the clock going down.
    await page.goto(link(`streams=${encodeURIComponent(a)}&from=${T0 + 5000}&to=${T0 + 500}&dir=backward`));
    if (await waitFor(page, 'backward: the clock starts',
                      async () => { const c = await clock(page); return c > 0 && c < T0 + 4900; })) {
      const d0 = (await decoded(page))[0];
      const rate = await clockRate(page, 1500);
      const d1 = (await decoded(page))[0];
      check('backward: the clock goes down', rate < -0.5 && rate > -1.3, rate.toFixed(3));
      check('backward: decoded frames increase', d1 > d0, `${d0} -> ${d1}`);
      await shot(page, '4-backward');
    }

    // 5. Speed: forward at 0.5x, 2x and 4x; key frames only (scrubbing) at 2x.
    for (const speed of [0.5, 2, 4]) {
      await page.goto(link(`streams=${encodeURIComponent(a)}&from=${T0 + 500}&dir=forward&speed=${speed}`));
      if (await waitFor(page, `${speed}x: the clock starts`, async () => (await clock(page)) > T0 + 600)) {
        const rate = await clockRate(page, 1000);
        check(`${speed}x: the clock runs at ${speed} times real time`,
              rate > 0.8 * speed && rate < 1.2 * speed, rate.toFixed(3));
      }
    }
    await page.goto(link(`streams=${encodeURIComponent(a)}&from=${T0 + 500}&dir=forward&keyframes=1&speed=2`));
    if (await waitFor(page, 'key frames: the clock starts', async () => (await clock(page)) >= T0)) {
      const c0 = await clock(page);
      const d0 = (await decoded(page))[0];
      await sleep(2000);
      const c1 = await clock(page);
      const d1 = (await decoded(page))[0];
      check('key frames: the picture steps on', c1 > c0 && d1 > d0, `${c0 - T0} -> ${c1 - T0} ms, ${d0} -> ${d1} pictures`);
      await shot(page, '5-key-frames');
    }

    // 6. Two cameras side by side.
    await page.goto(link(`streams=${encodeURIComponent(a)},${encodeURIComponent(b)}&from=${T0 + 1000}&dir=forward`));
    if (await waitFor(page, 'two cameras: both decode',
                      async () => (await decoded(page)).filter((n) => n > 5).length === 2)) {
      const d0 = await decoded(page);
      await sleep(1000);
      const d1 = await decoded(page);
      check('two cameras: both play', d1.length === 2 && d1[0] > d0[0] && d1[1] > d0[1],
            JSON.stringify([d0, d1]));
      await shot(page, '6-two-cameras');
      // A tile's remove button takes its camera out; the other plays on.
      await page.click(`.tile[data-stream="${b}"] .remove`);
      await waitFor(page, 'remove: one tile left', async () => (await decoded(page)).length === 1);
      const rate = await clockRate(page, 1000);
      check('remove: the other camera plays on', rate > 0.7, rate.toFixed(3));
      // And the camera list adds it again (its row's button; the other
      // cameras stay out).
      await page.click(`.camera:has(canvas.timeline[data-stream="${b}"]) button`);
      await waitFor(page, 'add: both tiles again',
                    async () => (await decoded(page)).length === 2);
      const before = await decoded(page);
      await sleep(1000);
      const after = await decoded(page);
      check('add: the added camera plays', after.length === 2 && after[1] > before[1],
            JSON.stringify([before, after]));
    }

    // 7. The export button's file passes ffprobe.
    const downloads = path.join(OUT, 'downloads');
    fs.mkdirSync(downloads, { recursive: true });
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    await page.click('#export');
    let file = null;
    await waitFor(page, 'export: a file arrives', async () => {
      file = fs.readdirSync(downloads).find((f) => f.endsWith('.mp4'));
      return Boolean(file);
    }, 30000);
    if (file) {
      await sleep(300);
      const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name',
                                          '-of', 'csv=p=0', path.join(downloads, file)], { encoding: 'utf8' });
      check('export: the file passes ffprobe', probe.status === 0 && probe.stdout.includes('h264'),
            probe.stdout.trim().replace(/\n/g, ' ') + probe.stderr.trim());
      await shot(page, '7-exported');
    }

    // 8. The MPEG-TS camera, video and AAC audio, plays forward.
    await page.goto(link(`streams=${encodeURIComponent(ts)}&from=${T0 + 1000}&dir=forward`));
    if (await waitFor(page, 'MPEG-TS with AAC: the clock starts', async () => (await clock(page)) > T0 + 1000)) {
      const d0 = (await decoded(page))[0];
      const rate = await clockRate(page, 1500);
      const d1 = (await decoded(page))[0];
      const status = await page.$eval('#status', (e) => ({ text: e.textContent, error: e.classList.contains('error') }));
      check('MPEG-TS with AAC: plays at real time, pictures advancing',
            rate > 0.8 && rate < 1.2 && d1 > d0, `${rate.toFixed(3)}, ${d0} -> ${d1}`);
      check('MPEG-TS with AAC: no error', !status.error, status.text);
      const audio = await page.$eval('.tile video', (v) => v.webkitAudioDecodedByteCount ?? -1);
      check('MPEG-TS with AAC: its audio decodes', audio !== 0, String(audio));
      await shot(page, '8-mpeg-ts');
    }

    check('the page reported no error', pageErrors.length === 0, pageErrors.join(' | '));
  } finally {
    await cleanup();
  }
  fs.writeFileSync(path.join(OUT, 'results.txt'), results.join('\n') + '\n');
  console.log(failures === 0 ? 'all browser checks passed' : `${failures} browser check(s) failed`);
  process.exit(failures === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
