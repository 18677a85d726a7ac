// Logging in through the page in a real browser (Debian's Chromium, headless,
// driven by puppeteer-core): a deep link opened without any secret in it
// shows the login page, a wrong password is told, the right one opens that
// same moment and it plays; the session cookie is out of the page's reach,
// the address the page shows for sharing holds no secret, and logging out
// asks for a login again. Each check keeps a screenshot in OUT.
//
//   node login_test.mjs --build BUILD_DIR --out OUT_DIR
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
const OUT = path.resolve(arg('--out', 'build/browser-login-test'));
const T0 = Date.UTC(2024, 0, 1, 12, 0, 0);
const SECONDS = 5;
const PASSWORD = 'correct horse battery';

const results = [];
let failures = 0;
function check(name, ok, detail = '') {
  results.push(`${ok ? 'ok  ' : 'FAIL'} ${name}${detail ? ': ' + detail : ''}`);
  console.log(results[results.length - 1]);
  if (!ok) failures++;
}

function run(cmd, args, input) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', input });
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

async function main() {
  fs.rmSync(OUT, { recursive: true, force: true });
  fs.mkdirSync(OUT, { recursive: true });
  const clip = path.join(OUT, 'camera.mp4');
  run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=320x240:rate=25:duration=${SECONDS}`,
                 '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-g', '25',
                 '-movflags', '+faststart', clip]);
  const store = path.join(OUT, 'store.nimbo');
  run(path.join(BUILD, 'tools/nimbo-search'), ['record', clip, '--db', store, '--start', String(T0)]);
  const server = path.join(BUILD, 'server/nimbo-server');
  const users = path.join(OUT, 'users');
  run(server, ['user', 'add', 'alice', '--role', 'viewer', '--users', users], PASSWORD + '\n');

  const proc = spawn(server, ['--db', store, '--listen', '127.0.0.1:0', '--users', users],
                     { stdio: ['ignore', 'pipe', 'pipe'] });
  proc.stderr.pipe(fs.createWriteStream(path.join(OUT, 'server.log')));
  process.on('exit', () => proc.kill('SIGTERM'));
  const url = await new Promise((resolve, reject) => {
    let text = '';
    proc.stdout.on('data', (d) => {
      text += d;
      const line = text.split('\n').find((l) => l.startsWith('http://'));
      if (line) resolve(line.trim());
    });
    proc.on('exit', (code) => reject(new Error('nimbo-server exited with ' + code)));
    setTimeout(() => reject(new Error('nimbo-server printed no URL')), 10000);
  });
  const origin = new URL(url).origin;
  const token = new URL(url).searchParams.get('token');
  const streams = await (await fetch(`${origin}/api/streams`,
                                     { headers: { Authorization: 'Bearer ' + token } })).json();
  const id = streams.streams[0].id;

  const profile = fs.mkdtempSync(path.join(OUT, 'profile-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update',
                '--disable-sync', '--autoplay-policy=no-user-gesture-required',
                '--window-size=1280,900', `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const puppeteer = require('puppeteer-core');
  const browser = await puppeteer.launch({ executablePath: findChromium(), headless: true,
                                           args, userDataDir: profile });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));

    // A shared link: no token, no session.
    const link = `${origin}/?streams=${encodeURIComponent(id)}&from=${T0 + 1000}&dir=forward`;
    const first = await page.goto(link);
    check('a deep link without a session is the login page',
          first.status() === 401 && (await page.$('#login')) !== null, String(first.status()));
    await page.screenshot({ path: path.join(OUT, '1-login.png') });

    await page.type('#name', 'alice');
    await page.type('#password', 'wrong');
    await page.click('#submit');
    await page.waitForFunction(() => document.getElementById('message').classList.contains('error'),
                               { timeout: 15000 });
    const told = await page.$eval('#message', (e) => e.textContent);
    check('a wrong password is told, and the page stays', /wrong/.test(told) && page.url() === link, told);

    await page.$eval('#password', (e) => { e.value = ''; });
    await page.type('#password', PASSWORD);
    await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.click('#submit')]);
    check('the login opens the same address', page.url() === link, page.url());

    const cookies = await page.cookies();
    const session = cookies.find((c) => c.name === 'nimbo_session');
    check('the session cookie is HttpOnly and SameSite=Strict',
          session && session.httpOnly && session.sameSite === 'Strict', JSON.stringify(session));
    const seen = await page.evaluate(() => document.cookie);
    check('the page cannot read it', !seen.includes('nimbo_session'), seen);

    const until = Date.now() + 15000;
    let clock = 0;
    while (Date.now() < until) {
      clock = Number(await page.$eval('#clock', (el) => el.dataset.timeMs));
      if (clock > T0 + 1500) break;
      await sleep(100);
    }
    check('the deep link plays', clock > T0 + 1500, String(clock - T0));
    await page.screenshot({ path: path.join(OUT, '2-playing.png') });
    const shared = page.url();
    check('the address to share holds no secret',
          !/token|session/i.test(shared) && shared.includes('streams='), shared);

    await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.click('#logout button')]);
    check('logging out goes to the login page', new URL(page.url()).pathname === '/login', page.url());
    const again = await page.goto(link);
    check('after logging out the link asks for a login again',
          again.status() === 401 && (await page.$('#login')) !== null, String(again.status()));
    check('the pages reported no error', pageErrors.length === 0, pageErrors.join(' | '));
  } finally {
    await browser.close().catch(() => {});
    proc.kill('SIGTERM');
  }
  fs.writeFileSync(path.join(OUT, 'results.txt'), results.join('\n') + '\n');
  console.log(failures === 0 ? 'all login checks passed' : `${failures} login check(s) failed`);
  process.exit(failures === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
