// Seek and frame-step latency in a real browser, run by hand (not part of
// the test stages). Seeks:
// from a click on the timeline to the first new picture decoded for the
// player's tile, over 20 seeks to places spread over a 60 s recording, with
// the player paused (so that every new picture is the seek's). Both times
// are taken in the page (the click's pointerdown, and the animation frame
// that sees the tile's decoded-frame count move), so puppeteer's round trips
// do not count. Then 20 frame steps each way (arrow keys, paused), from the
// key press to the new picture. Prints each seek and the medians.
//
//   node seek_latency.mjs --build BUILD_DIR --out OUT_DIR
//
// As player_test.mjs: Chromium on PATH or NIMBO_CHROMIUM, puppeteer-core
// from NODE_PATH (e.g. build/browser/node_modules, as the browser stage
// installs it).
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
const OUT = path.resolve(arg('--out', 'build/seek-latency'));
const SEEKS = 20;
const SECONDS = 60;
const T0 = Date.UTC(2024, 0, 1, 12, 0, 0);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed:\n${r.stderr}`);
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

function summary(what, times) {
  const sorted = [...times].sort((a, b) => a - b);
  const median = (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
  console.log(`median of ${what}: ${median.toFixed(0)} ms (min ${sorted[0].toFixed(0)}, ` +
              `max ${sorted[sorted.length - 1].toFixed(0)})`);
}

async function main() {
  const puppeteer = require('puppeteer-core');
  fs.rmSync(OUT, { recursive: true, force: true });
  fs.mkdirSync(OUT, { recursive: true });
  const clip = path.join(OUT, 'camera.mp4');
  const store = path.join(OUT, 'store.nimbo');
  run('ffmpeg', ['-v', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=size=320x240:rate=25:duration=${SECONDS}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${SECONDS}`,
    '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-g', '25',
    '-keyint_min', '25', '-sc_threshold', '0', '-c:a', 'aac', '-b:a', '64k', clip]);
  run(path.join(BUILD, 'tools/nimbo-search'), ['record', clip, '--db', store, '--start', String(T0)]);

  const server = spawn(path.join(BUILD, 'server/nimbo-server'),
                       ['--db', store, '--listen', '127.0.0.1:0'],
                       { stdio: ['ignore', 'pipe', 'ignore'] });
  process.on('exit', () => server.kill('SIGTERM'));
  const url = await new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (d) => {
      text += d;
      const line = text.split('\n').find((l) => l.startsWith('http://'));
      if (line) resolve(line.trim());
    });
    setTimeout(() => reject(new Error('nimbo-server printed no URL')), 10000);
  });
  const base = new URL(url);
  const token = base.searchParams.get('token');
  const streams = await (await fetch(`${base.origin}/api/streams?token=${token}`)).json();
  const id = streams.streams[0].id;
  const span = streams.streams[0].spans[0];

  const profile = fs.mkdtempSync(path.join(OUT, 'profile-'));
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                '--autoplay-policy=no-user-gesture-required', '--window-size=1280,900',
                `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: findChromium(), headless: true,
                                           args, userDataDir: profile });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    await page.goto(`${base.origin}/?token=${token}&streams=${encodeURIComponent(id)}` +
                    `&from=${span.from + 1000}&dir=forward`);
    await page.waitForFunction(() => Number(document.querySelector('.tile')?.dataset.decodedFrames) > 0,
                               { timeout: 15000 });
    await page.click('#play');  // paused: each new picture is the seek's
    await sleep(500);
    // In the page: a pointerdown starts a measurement, which ends at the
    // first animation frame that sees the tile's decoded count move.
    await page.evaluate(() => {
      window.seekTimes = [];
      document.addEventListener('pointerdown', () => {
        const tile = document.querySelector('.tile');
        const before = Number(tile.dataset.decodedFrames);
        const start = performance.now();
        const poll = () => {
          if (Number(tile.dataset.decodedFrames) !== before) {
            window.seekTimes.push(performance.now() - start);
          } else if (performance.now() - start < 10000) {
            requestAnimationFrame(poll);
          } else {
            window.seekTimes.push(Infinity);
          }
        };
        requestAnimationFrame(poll);
      }, { capture: true });
    });
    const times = [];
    for (let i = 0; i < SEEKS; i++) {
      // Spread over the recording, never the same key-frame group twice in a row.
      const target = span.from + 2000 + ((i * 7919) % (span.to - span.from - 4000));
      const box = await page.$eval(`canvas.timeline[data-stream="${id}"]`, (c) => {
        const r = c.getBoundingClientRect();
        return { x: r.left, y: r.top, w: r.width, h: r.height,
                 from: Number(c.dataset.viewFrom), to: Number(c.dataset.viewTo) };
      });
      const x = box.x + ((target - box.from) / (box.to - box.from)) * box.w;
      await page.mouse.click(x, box.y + box.h / 2);
      await page.waitForFunction((n) => window.seekTimes.length > n, { timeout: 15000 }, i);
      const ms = await page.evaluate((n) => window.seekTimes[n], i);
      times.push(ms);
      console.log(`seek ${i + 1}: to ${((target - span.from) / 1000).toFixed(1)} s, ${ms.toFixed(0)} ms`);
      await sleep(300);
    }
    summary(`${SEEKS} seeks`, times);
    // Frame steps, paused: from the key press to the new picture, each way.
    await page.evaluate(() => {
      window.stepTimes = [];
      document.addEventListener('keydown', () => {
        const tile = document.querySelector('.tile');
        const before = Number(tile.dataset.decodedFrames);
        const start = performance.now();
        const poll = () => {
          if (Number(tile.dataset.decodedFrames) !== before) window.stepTimes.push(performance.now() - start);
          else if (performance.now() - start < 10000) requestAnimationFrame(poll);
          else window.stepTimes.push(Infinity);
        };
        requestAnimationFrame(poll);
      }, { capture: true });
    });
    for (const key of ['ArrowRight', 'ArrowLeft']) {
      const steps = [];
      for (let i = 0; i < SEEKS; i++) {
        const n = await page.evaluate(() => window.stepTimes.length);
        await page.keyboard.press(key);
        await page.waitForFunction((k) => window.stepTimes.length > k, { timeout: 15000 }, n);
        steps.push(await page.evaluate((k) => window.stepTimes[k], n));
        await sleep(300);
      }
      summary(`${SEEKS} frame steps (${key})`, steps);
    }
  } finally {
    await browser.close().catch(() => {});
    server.kill('SIGTERM');
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
