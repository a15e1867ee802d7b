// Two real applications in the two-hosts lab, "a" the host and "b" its viewer, both on this X display,
// paired and connected through their windows, then put through what goes wrong on a real network, each a
// step of its own:
//   - pairing as in TwoHosts.Everything: B connected to A and allowed to type into its terminals; B opens
//     A's shell in its window and what it types there runs on A.
//   - a stranger: namespace "x" throws random datagrams and junk connections at every port A listens on
//     from outside; A's application lives on and what B types into A's shell still runs there.
//   - a partition: A's traffic dropped for 5 s while B types into A's shell; the line typed meanwhile runs
//     once or not at all, and B's shell on A works again afterwards.
// A failing step names itself; each step leaves PNGs of both windows in build/test-artifacts/
// (faults-<step>-a.png, -b.png), and a failure prints both applications' logs and the lab's.
// Root only (exit 77 otherwise); needs xdotool, xclip, secret-tool and ImageMagick.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { hasXdotool, windows } from '../../../tools/vexa/testing/panel.mjs';

const { values: options } = parseArgs({ options: { lab: { type: 'string' }, build: { type: 'string' } } });
const labScript = path.resolve(options.lab);
const build = path.resolve(options.build);
const here = path.dirname(fileURLToPath(import.meta.url));
const windowsPy = path.join(here, 'two_hosts_windows.py');
const strangerPy = path.join(here, 'two_hosts_stranger.py');
const artifacts = path.join(build, 'test-artifacts');

const missing = ['xclip', 'secret-tool', 'import', 'identify', 'convert'].filter((program) =>
  spawnSync('sh', ['-c', `command -v ${program}`]).status !== 0);
if (process.getuid() !== 0 || !process.env.DISPLAY || !hasXdotool() || missing.length) {
  console.log(`skipped: the two-hosts lab needs root (network namespaces), an X display, xdotool${
    missing.length ? ` and ${missing.join(', ')}` : ''}`);
  process.exit(77);
}

async function until(what, check, seconds = 60) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const found = await check();
    if (found) return found;
    if (Date.now() > end) throw new Error(`${what}: not within ${seconds} s`);
    await delay(200);
  }
}

function xdotool(...args) {
  return spawnSync('xdotool', args, { encoding: 'utf8' }).stdout.trim();
}

// A click inside a window at a place of its layout, as the walk makes it.
function clickIn(window, x, y) {
  xdotool('mousemove', '--window', window, String(x), String(y), 'click', '1');
}

function geometry(window) {
  return Object.fromEntries(xdotool('getwindowgeometry', '--shell', window).split('\n')
    .map((line) => line.split('=')).filter((pair) => pair.length === 2).map(([k, v]) => [k, Number(v)]));
}

function inHost(lab, host, ...command) {
  return spawnSync(labScript, ['exec', lab, host, ...command], { encoding: 'utf8' });
}

const lab = fs.mkdtempSync(path.join(os.tmpdir(), 'vexa-two-hosts-faults.'));
const apps = {};
let failed = false;

// The real application of one host on this display, its main window at its place in the walk's layout.
class Application {
  static async start(host) {
    const app = new Application();
    app.host = host;
    const pidFile = path.join(lab, host, 'app.pid');
    fs.rmSync(pidFile, { force: true });
    const display = ['DISPLAY', 'XAUTHORITY'].filter((k) => process.env[k]).map((k) => `${k}=${process.env[k]}`);
    const log = fs.openSync(path.join(lab, host, 'logs', 'app.log'), 'a');
    app.process = spawn(labScript, ['exec', lab, host, 'sh', '-c', 'echo $$ >"$0"; exec env "$@"', pidFile,
      ...display, 'GDK_BACKEND=x11', 'GTK_A11Y=none', `VEXA_BUILD=${build}`, path.join(build, 'bin', 'vexa')],
    { stdio: ['ignore', log, log] });
    app.exited = new Promise((resolve) => app.process.once('exit', resolve));
    app.pid = Number(await until(`${host}'s application process`,
      () => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').trim(), 30));
    app.main = (await until(`${host}'s main window`, () => windows(app.pid).find((w) => w.name === 'VEXA'), 90))
      .window;
    xdotool('windowsize', app.main, '790', '640', 'windowmove', app.main, host === 'a' ? '0' : '800', '0');
    await until(`${host}'s window in place`, () => geometry(app.main).WIDTH === 790, 15);
    return app;
  }

  // The shown window of this application titled `title`.
  window(title) {
    return windows(this.pid).find((w) => w.name === title)?.window;
  }

  // Its main window's picture, for checks of the walk's colours.
  picture() {
    const file = path.join(lab, `${this.host}-now.png`);
    return spawnSync('import', ['-window', this.main, file]).status === 0 ? file : null;
  }

  // Whether the rectangle of its main window holds pixels of that colour.
  shows(rgb, rect) {
    const file = this.picture();
    return file !== null && spawnSync('/usr/bin/python3', [windowsPy, 'colour', file, ...rgb, ...rect]).status === 0;
  }

  // Activates an action of its main window over the host's session bus, as its home sidebar does.
  action(name) {
    const called = inHost(lab, this.host, 'gdbus', 'call', '--session', '--dest', 'dev.quenmor.vexa', '--object-path',
      '/dev/quenmor/vexa/window/1', '--method', 'org.gtk.Actions.Activate', name, '[]', '{}');
    assert.equal(called.status, 0, `no action ${name} on ${this.host}'s main window: ${called.stderr}`);
  }

  async stop() {
    if (this.process.exitCode !== null) return;
    try { process.kill(this.pid, 'SIGTERM'); } catch { /* gone already */ }
    await Promise.race([this.exited, delay(15_000)]);
    this.process.kill('SIGKILL');
  }
}

function shot(name, window) {
  fs.mkdirSync(artifacts, { recursive: true });
  const file = path.join(artifacts, `${name}.png`);
  if (window && spawnSync('import', ['-window', window, file]).status === 0) console.log(`${name} -> ${file}`);
}

function shots(name) {
  for (const host of ['a', 'b']) shot(`faults-${name}-${host}`, apps[host]?.main);
}

function printLogs() {
  for (const host of ['a', 'b']) {
    const folder = path.join(lab, host, 'logs');
    for (const kind of fs.existsSync(folder) ? fs.readdirSync(folder) : []) {
      const file = path.join(folder, kind);
      // Whole, beside the pictures, for a failure seen only where the lab is gone.
      fs.mkdirSync(artifacts, { recursive: true });
      fs.copyFileSync(file, path.join(artifacts, `faults-${host}-${kind}`));
      // The layout's complaints repeat every second; they say nothing of the failure.
      const text = fs.readFileSync(file, 'utf8').split('\n')
        .filter((line) => line && !line.includes('Expect overlapping widgets')).join('\n');
      console.log(`===== host ${host}: ${kind}\n${text.slice(-12000)}`);
    }
  }
  console.log(spawnSync(labScript, ['logs', lab], { encoding: 'utf8' }).stdout.slice(-12000));
}

// Each feature's step; a failing one names itself and prints the logs once, and the steps after it are not
// run. Both windows' PNGs are saved either way.
// VEXA_FAULTS_STEPS, a list of step names ("pairing,web"), runs those alone (pairing always comes first).
const chosen = process.env.VEXA_FAULTS_STEPS?.split(',');
function step(name, slug, body) {
  test(name, async (t) => {
    if (failed) {
      t.skip('an earlier step failed');
      return;
    }
    if (chosen && slug !== 'pairing' && !chosen.includes(slug)) {
      t.skip('not chosen');
      return;
    }
    try {
      await body();
      shots(slug);
    } catch (error) {
      failed = true;
      shots(`${slug}-failed`);
      console.log(`FAILED at step "${name}": ${error.message}`);
      printLogs();
      throw error;
    }
  });
}

before(async () => {
  const environment = { ...process.env, VEXA_BUILD: build };
  const up = spawnSync(labScript, ['up', lab], { env: environment, encoding: 'utf8' });
  if (up.status === 77) {
    console.log(up.stdout + up.stderr);
    process.exit(77);
  }
  assert.equal(up.status, 0, `the lab did not come up: ${up.stdout}${up.stderr}`);
  for (const host of ['a', 'b']) {
    const written = spawnSync(labScript, ['settings', lab, host], { env: environment, encoding: 'utf8' });
    assert.equal(written.status, 0, `the settings of ${host}: ${written.stdout}${written.stderr}`);
  }
  apps.a = await Application.start('a');
  apps.b = await Application.start('b');
});

after(async () => {
  for (const app of Object.values(apps)) await app.stop();
  spawnSync(labScript, ['down', lab]);
  if (process.env.VEXA_TWO_HOSTS_KEEP === '1') console.log(`kept ${lab}`);
  else fs.rmSync(lab, { recursive: true, force: true });
});

// The host's own fingerprint and whether its keyring registry holds `other`. secret-tool prints the
// secret on standard output and the attributes on standard error.
function registry(host) {
  const found = inHost(lab, host, 'secret-tool', 'search', '--all', 'account', 'registeredPeers');
  return found.stdout + found.stderr;
}

function fingerprint(host) {
  const found = spawnSync('/usr/bin/python3', [windowsPy, 'fingerprint'], { input: registry(host), encoding: 'utf8' });
  return found.status === 0 ? found.stdout.trim() : null;
}

function holds(host, other) {
  return spawnSync('/usr/bin/python3', [windowsPy, 'holds', other], { input: registry(host) }).status === 0;
}

function clipboard() {
  return spawnSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8' }).stdout ?? '';
}

const HOME_BUTTON = [97, 20];
const CONNECTED_DOT = [52, 199, 89];
const SIDEBAR = [0, 60, 270, 640];
let fa;
let fb;

// Opens the host's home page and its action `action` until the sheet titled `title` shows.
async function openSheet(app, action, title) {
  clickIn(app.main, ...HOME_BUTTON);
  await delay(500);
  app.action(action);
  return until(`the sheet "${title}" of ${app.host}`, () => app.window(title), 30);
}

step('pairing: A\'s code typed into B, confirmed on both sheets; B connects to A and may type into its terminals',
  'pairing', async () => {
    const { a, b } = apps;
    const share = await openSheet(a, 'register-device', 'Add Device');
    // The code comes once the sheet has registered with the lab's push gateway; Copy Code puts it on the
    // clipboard of the display both applications share.
    const before = clipboard().slice(0, 200);
    await until('A\'s sheet giving a code to copy', async () => {
      clickIn(share, 253, 184);
      await delay(300);
      const now = clipboard();
      return now.startsWith('VEXAC1.') && now.slice(0, 200) !== before;
    }, 45);
    shot('faults-pairing-a-code', share);

    const connect = await openSheet(b, 'connect-device', 'Connect to a Computer');
    // Below A's sheet, which sits at the top left.
    xdotool('windowmove', connect, '800', '300');
    await delay(300);
    clickIn(connect, 329, 92);
    await delay(500);
    clickIn(connect, 223, 295);

    const [aCode, bCode] = [path.join(lab, 'a-compare.png'), path.join(lab, 'b-compare.png')];
    await until('one comparison code on both sheets', () =>
      spawnSync('import', ['-window', share, aCode]).status === 0 &&
      spawnSync('import', ['-window', connect, bCode]).status === 0 &&
      spawnSync('/usr/bin/python3', [windowsPy, 'same-code', aCode, bCode]).status === 0, 45);
    shot('faults-pairing-a-comparison', share);
    shot('faults-pairing-b-comparison', connect);

    // "Codes Match, Pair" at the bottom right of each sheet.
    const [sa, sb] = [geometry(share), geometry(connect)];
    clickIn(share, sa.WIDTH - 105, sa.HEIGHT - 41);
    clickIn(connect, sb.WIDTH - 105, sb.HEIGHT - 56);
    await until('both registries written', () => (fa = fingerprint('a')) && (fb = fingerprint('b')), 45);
    await until('A\'s registry holding B', () => holds('a', fb), 45);
    await until('B\'s registry holding A', () => holds('b', fa), 45);
    await until('B\'s connect sheet closing', () => !b.window('Connect to a Computer'), 30);
    xdotool('windowfocus', '--sync', share, 'key', '--clearmodifiers', 'Escape');
    await until('A\'s sheet closing', () => !a.window('Add Device'), 15);

    // B's home lists A under "Paired computers"; its row opens A's page, whose primary button is a dark
    // bar across the page. A connected device has a green dot at the end of its sidebar row, on both sides.
    assert.ok(!b.shows(CONNECTED_DOT, SIDEBAR), 'B\'s sidebar shows a connection before any');
    clickIn(b.main, 91, 329);
    await until('A\'s page on B', () => b.shows([14, 20, 17], [380, 195, 610, 225]), 15);
    clickIn(b.main, 495, 210);
    await until('the two connected', () => a.shows(CONNECTED_DOT, SIDEBAR) && b.shows(CONNECTED_DOT, SIDEBAR), 60);

    // A's permissions page for B: its terminal level Type. B's page of A then offers A's terminal, a tile
    // with its glyph dark on the tile's light fill.
    const tile = () => b.shows([46, 52, 54], [320, 350, 400, 410]);
    assert.ok(!tile(), 'B\'s page of A offers A\'s terminal before A allowed it');
    clickIn(a.main, 354, 377);
    await until('A\'s terminal offered on B\'s page of A', tile, 30);
  });

// A's shell in B's window: B's page of A opens it from its tile (the walk's places); what B types there
// runs on A.
const TERMINAL_TILE = [355, 415];
const TERMINAL_AREA = [400, 450];
let typed = 0;

// Types into B's terminal of A a command that writes a file in A's home, until the file holds what it
// wrote. Each try takes B's window and its terminal first: keys sent to a window without the focus are
// dropped, and a line left half typed by an earlier try goes first.
async function typeOnA(what, seconds = 60) {
  const { b } = apps;
  const name = `from-b-${++typed}`;
  const file = path.join(lab, 'a', 'home', name);
  await until(`${what}: B's command run on A`, async () => {
    xdotool('windowfocus', '--sync', b.main);
    clickIn(b.main, ...TERMINAL_AREA);
    xdotool('key', '--window', b.main, 'ctrl+u');
    xdotool('type', '--window', b.main, '--delay', '20', `echo ${what}-$((6*7)) > ~/${name}`);
    xdotool('key', '--window', b.main, 'Return');
    for (let n = 0; n < 20; ++n) {
      if (fs.existsSync(file) && fs.readFileSync(file, 'utf8') === `${what}-42\n`) return true;
      await delay(100);
    }
    return false;
  }, seconds);
}

step('terminal: B opens A\'s shell from its page of A, and what B types runs on A', 'terminal', async () => {
  const { b } = apps;
  clickIn(b.main, ...TERMINAL_TILE);
  // The terminal page: the terminal's dark background where the home page was.
  await until('B\'s terminal page', () => b.shows([16, 20, 22], [300, 400, 700, 600]), 30);
  await typeOnA('terminal');
});

// A host's address in the lab, from the lab's own list.
function address(host) {
  const line = fs.readFileSync(path.join(lab, 'lab.env'), 'utf8').match(new RegExp(`^VEXA_LAB_${host.toUpperCase()}=(.*)$`, 'm'));
  assert.ok(line, `no address of ${host} in the lab`);
  return line[1];
}

// A's ports open to the network, as `ss` inside A lists them ("tcp ... 0.0.0.0:8080 ...").
function listening() {
  const listed = inHost(lab, 'a', 'ss', '-lntupH');
  assert.equal(listed.status, 0, `ss in A: ${listed.stderr}`);
  return listed.stdout;
}

step('stranger: junk from "x" at each of A\'s ports; A lives on and what B types into A\'s shell still runs there',
  'stranger',
  async () => {
    const { a } = apps;
    const ports = listening();
    console.log(`A listens on:\n${ports}`);
    // The stranger runs twice: once as it finds A, once more while A answers B in between.
    for (const round of [1, 2]) {
      const thrown = spawnSync(labScript, ['exec', lab, 'x', '/usr/bin/python3', strangerPy, address('a')],
        { input: ports, encoding: 'utf8', timeout: 300_000 });
      assert.equal(thrown.status, 0, `the stranger, round ${round}: ${thrown.stdout}${thrown.stderr}`);
      console.log(`the stranger, round ${round}:\n${thrown.stdout}`);
      assert.match(thrown.stdout, /^(tcp|udp) \d+/m, 'the stranger found none of A\'s ports');
      assert.equal(a.process.exitCode, null, 'A\'s application ended under the stranger\'s junk');
      await typeOnA(`after-junk-${round}`);
    }
    // The stranger has gone: A keeps none of its connections open (a closed one may linger in TIME-WAIT).
    const stranger = address('x');
    let held = '';
    await until('A letting go of the stranger\'s connections', () => {
      held = inHost(lab, 'a', 'ss', '-tnH', 'dst', stranger).stdout.split('\n')
        .filter((line) => line.trim() && !line.startsWith('TIME-WAIT')).join('\n');
      return held === '';
    }, 30).catch((error) => {
      throw new Error(`${error.message}; A still holds:\n${held}`);
    });
  });

function partition(host, state) {
  const done = spawnSync(labScript, ['partition', lab, host, state], { encoding: 'utf8' });
  assert.equal(done.status, 0, `the partition of ${host} ${state}: ${done.stdout}${done.stderr}`);
}

step('partition: A cut off for 5 s while B types into its shell; the line typed meanwhile runs once at most, and B\'s shell on A works after',
  'partition', async () => {
    const { b } = apps;
    const file = path.join(lab, 'a', 'home', 'during-partition');
    partition('a', 'on');
    try {
      // Typed into B's terminal of A while no packet reaches A: B may hold it or drop it, never repeat it.
      xdotool('windowfocus', '--sync', b.main);
      clickIn(b.main, ...TERMINAL_AREA);
      xdotool('key', '--window', b.main, 'ctrl+u');
      xdotool('type', '--window', b.main, '--delay', '20', 'echo cut-$((6*7)) >> ~/during-partition');
      xdotool('key', '--window', b.main, 'Return');
      await delay(5000);
      shots('partition-cut');
    } finally {
      partition('a', 'off');
    }
    await typeOnA('after-partition', 150);
    const seen = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    assert.ok(seen === '' || seen === 'cut-42\n', `the line typed during the partition ran as ${JSON.stringify(seen)}`);
    console.log(`the line typed during the partition ${seen ? 'ran once' : 'was dropped'}`);
  });
