// Two real applications in the two-hosts lab, "a" the host and "b" its viewer, both on this X display,
// paired and connected through their windows as the walk does (two_hosts_run_test.sh walk), then used for
// one feature after another, each a step of its own:
//   - pairing: A's Add Device code copied, pasted into B's Connect to a Computer, the same comparison code
//     confirmed on both sheets; B opens A's page and connects; A lets B type into its terminals.
//   - the screen: A lets B view its screen (A's person logged in at its console); B opens it from A's page
//     and A's display, its background a colour of its own, shows in B's view. A lets B control it: B's
//     click in its view lands on an X client on A's display where the view shows it; a click while A has
//     taken control back never lands. A switches the screen off and B's view ends.
//   - the agent: on B, the npm MCP client through `vexa mcp` (B's person having switched on the agent and
//     its terminal tools for A) lists A, is allowed on B's panel, opens a shell on A and reads what it
//     printed; a session refused on B's panel gets nothing. A then switches B's terminal off on its
//     permissions page: B's agent is refused; switched back to Type, it opens a shell again.
// VEXA_EVERYTHING_STEPS=screen,agent,... runs the pairing and those steps alone.
// A failing step names itself; each step leaves PNGs of both windows in build/test-artifacts/
// (everything-<step>-a.png, -b.png), and a failure prints both applications' logs and the lab's.
// Root only (exit 77 otherwise); needs xdotool, xclip, secret-tool and ImageMagick.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { answer, hasXdotool, panels, windows } from '../../../tools/vexa/testing/panel.mjs';

const { values: options } = parseArgs({ options: { lab: { type: 'string' }, build: { type: 'string' } } });
const labScript = path.resolve(options.lab);
const build = path.resolve(options.build);
const tool = path.join(build, 'libexec', 'vexa', 'vexa');
const settingsTool = path.join(build, 'tests', 'two_hosts_agent_settings');
const windowsPy = path.join(path.dirname(fileURLToPath(import.meta.url)), 'two_hosts_windows.py');
const artifacts = path.join(build, 'test-artifacts');

const missing = ['xclip', 'secret-tool', 'import', 'identify', 'convert'].filter((program) =>
  spawnSync('sh', ['-c', `command -v ${program}`]).status !== 0);
if (process.getuid() !== 0 || !process.env.DISPLAY || !hasXdotool() || missing.length) {
  console.log(`skipped: the two-hosts lab needs root (network namespaces), an X display, xdotool${
    missing.length ? ` and ${missing.join(', ')}` : ''}`);
  process.exit(77);
}

const patient = { timeout: 200_000 };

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

// A click whose pointer arrives from beside: GTK takes a button's click only once the pointer moved over it,
// and a jump from one segment of a row to the next may not count as that.
function press(window, x, y) {
  xdotool('mousemove', '--window', window, String(x - 8), String(y));
  clickIn(window, x, y);
}

function geometry(window) {
  return Object.fromEntries(xdotool('getwindowgeometry', '--shell', window).split('\n')
    .map((line) => line.split('=')).filter((pair) => pair.length === 2).map(([k, v]) => [k, Number(v)]));
}

function inHost(lab, host, ...command) {
  return spawnSync(labScript, ['exec', lab, host, ...command], { encoding: 'utf8' });
}

const lab = fs.mkdtempSync(path.join(os.tmpdir(), 'vexa-two-hosts-everything.'));
const apps = {};
let failed = false;
// B's agent, allowed on B's panel, and the shell it opened on A.
let agent;
let shell;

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
      ...display, ...(host === 'a' ? ['XDG_SESSION_ID=c1'] : []), 'GDK_BACKEND=x11', 'GTK_A11Y=none', `VEXA_BUILD=${build}`, path.join(build, 'bin', 'vexa')],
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

// The pixels of a window (or of the screen, 'root').
function grab(window) {
  const file = path.join(lab, 'grab.png');
  if (spawnSync('import', ['-window', window, file]).status !== 0) return null;
  const [width, height] = spawnSync('identify', ['-format', '%w %h', file], { encoding: 'utf8' }).stdout.split(' ')
    .map(Number);
  const data = spawnSync('convert', [file, '-depth', '8', 'rgb:-'], { maxBuffer: 1 << 26 }).stdout;
  return { width, height, at: (x, y) => [data[3 * (y * width + x)], data[3 * (y * width + x) + 1], data[3 * (y * width + x) + 2]] };
}

// How many pixels of the window's rectangle are near the colour (a video's colours drift a little).
function colourCount(window, [left, top, right, bottom], want, tolerance = 24) {
  const picture = grab(window);
  if (!picture) return 0;
  let found = 0;
  for (let y = Math.max(top, 0); y < Math.min(bottom, picture.height); ++y)
    for (let x = Math.max(left, 0); x < Math.min(right, picture.width); ++x)
      found += picture.at(x, y).every((v, i) => Math.abs(v - want[i]) <= tolerance) ? 1 : 0;
  return found;
}

// The smallest rectangle of the window holding every pixel near the colour: [left, top, right, bottom].
function bounds(window, want, tolerance = 24) {
  const picture = grab(window);
  let [left, top, right, bottom] = [picture.width, picture.height, -1, -1];
  for (let y = 0; y < picture.height; ++y)
    for (let x = 0; x < picture.width; ++x)
      if (picture.at(x, y).every((v, i) => Math.abs(v - want[i]) <= tolerance)) {
        left = Math.min(left, x); right = Math.max(right, x); top = Math.min(top, y); bottom = Math.max(bottom, y);
      }
  return [left, top, right + 1, bottom + 1];
}

function shot(name, window) {
  fs.mkdirSync(artifacts, { recursive: true });
  const file = path.join(artifacts, `${name}.png`);
  if (window && spawnSync('import', ['-window', window, file]).status === 0) console.log(`${name} -> ${file}`);
}

function shots(name) {
  for (const host of ['a', 'b']) shot(`everything-${name}-${host}`, apps[host]?.main);
}

function printLogs() {
  for (const host of ['a', 'b']) {
    const folder = path.join(lab, host, 'logs');
    for (const kind of fs.existsSync(folder) ? fs.readdirSync(folder) : []) {
      const file = path.join(folder, kind);
      // Whole, beside the pictures, for a failure seen only where the lab is gone.
      fs.mkdirSync(artifacts, { recursive: true });
      fs.copyFileSync(file, path.join(artifacts, `everything-${host}-${kind}`));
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
// VEXA_EVERYTHING_STEPS, a list of step names ("pairing,web"), runs those alone (pairing always comes first).
const chosen = process.env.VEXA_EVERYTHING_STEPS?.split(',');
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
  // A's person is logged in at its console, which a screen is shared from: a login manager on A's system
  // bus with A's session active.
  spawn(labScript, ['exec', lab, 'a', '/usr/bin/python3', '-m', 'dbusmock', '--system', '--template', 'logind'],
    { stdio: 'ignore' });
  await until('A\'s login manager', () => inHost(lab, 'a', 'gdbus', 'call', '--system', '--dest', 'org.freedesktop.login1',
    '--object-path', '/org/freedesktop/login1', '--method', 'org.freedesktop.DBus.Mock.AddSession', 'c1', 'seat0', '0',
    'root', 'true').status === 0, 30);
  apps.a = await Application.start('a');
  apps.b = await Application.start('b');
});

after(async () => {
  await agent?.close().catch(() => {});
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
    shot('everything-pairing-a-code', share);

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
    shot('everything-pairing-a-comparison', share);
    shot('everything-pairing-b-comparison', connect);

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

// A's screen: its display's background a colour found nowhere in either window.
const PATTERN = [200, 40, 160];
const SCREEN_VIEW = [509, 377];
const SCREEN_OFF = [442, 377];
const SCREEN_CONTROL = [550, 377];
const SCREEN_TILE = [631, 415];

step('screen: B opens A\'s screen from A\'s page; A\'s display reaches B\'s view; switched off on A it ends on B',
  'screen', async () => {
    const { a, b } = apps;
    assert.equal(spawnSync('xsetroot', ['-solid', `rgb:${PATTERN.map((v) => v.toString(16)).join('/')}`]).status, 0);
    try {
      const whole = [0, 0, 790, 640];
      assert.equal(colourCount(b.main, whole, PATTERN), 0, 'B\'s window shows the pattern before any screen');
      // The tile's glyph, dark on its light fill, right of the terminal's.
      const tile = () => b.shows([46, 52, 54], [600, 350, 680, 410]);
      assert.ok(!tile(), 'B\'s page of A offers A\'s screen before A allowed it');
      await until('A\'s screen offered on B\'s page of A', () => {
        press(a.main, ...SCREEN_VIEW);
        return tile();
      }, 30);
      press(b.main, ...SCREEN_TILE);
      // A's display, shrunk into B's view: both windows, and the pattern around them.
      await until('A\'s display in B\'s view', () => colourCount(b.main, whole, PATTERN) > 20000, 60);
      shots('screen-shown');
      // An X client on A's display, below both windows, that prints where it is clicked. A lets B control
      // its screen; B's clicks in its view land there, at the place of A's display they show.
      const clicks = [];
      const tester = spawn('xev', ['-geometry', '300x200+1200+700', '-event', 'button'],
        { stdio: ['ignore', 'pipe', 'ignore'] });
      let pressing = false;
      readline.createInterface({ input: tester.stdout }).on('line', (line) => {
        if (/^Button(Press|Release) event/.test(line)) pressing = line.startsWith('ButtonPress');
        const at = /root:\((\d+),(\d+)\)/.exec(line);
        if (at && pressing) clicks.push([Number(at[1]), Number(at[2])]);
      });
      try {
        await until('the X client on A', () => spawnSync('xwininfo', ['-name', 'Event Tester']).status === 0, 30);
        // A's display fills B's view: the pattern reaches each of the view's edges.
        const view = bounds(b.main, PATTERN);
        const inView = ([x, y]) => [Math.round(view[0] + x * (view[2] - view[0]) / 1600),
          Math.round(view[1] + y * (view[3] - view[1]) / 1000)];
        const near = (target) => clicks.some(([x, y]) => Math.abs(x - target[0]) <= 6 && Math.abs(y - target[1]) <= 6);
        // Clicks at `target` of A's display through B's view, while `grant` is pressed on A, until one lands.
        const clickThrough = (what, grant, target) => until(what, async () => {
          press(a.main, ...grant);
          press(b.main, ...inView(target));
          await delay(500);
          return near(target);
        }, 45);
        await clickThrough('B\'s click on A\'s X client', SCREEN_CONTROL, [1350, 800]);
        shots('screen-control');

        // A takes control back: once its switch shows View, B's click is dropped. A then gives control again,
        // and B's next click lands with nothing of the dropped one before it.
        const segment = () => JSON.stringify(grab(a.main)?.at(SCREEN_VIEW[0], SCREEN_VIEW[1] - 8));
        const controlled = segment();
        await until('A\'s switch at View', () => {
          press(a.main, ...SCREEN_VIEW);
          return segment() !== controlled;
        }, 30);
        press(b.main, ...inView([1250, 750]));
        await clickThrough('B\'s click once A gave control again', SCREEN_CONTROL, [1400, 850]);
        assert.ok(!near([1250, 750]), `B's click while A held control reached A: ${JSON.stringify(clicks)}`);
      } finally {
        tester.kill();
      }
      await until('B\'s view of A ended', () => {
        press(a.main, ...SCREEN_OFF);
        return colourCount(b.main, whole, PATTERN) === 0;
      }, 30);
    } finally {
      spawnSync('xsetroot', ['-solid', 'black']);
    }
  });

// An agent of B: `vexa mcp` in host "b" spoken to by the SDK's client.
async function startAgent(name) {
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: labScript, args: ['exec', lab, 'b', tool, 'mcp'],
    env: process.env, stderr: 'ignore' }));
  return client;
}

const textOf = (result) => result.content.map((item) => item.text ?? '').join('');

async function call(agent, name, args = {}) {
  const result = await agent.callTool({ name, arguments: args }, undefined, patient);
  assert.notEqual(result.isError, true, `${name}: ${textOf(result)}`);
  return JSON.parse(textOf(result));
}

// The first call of a new agent session, answered on B's panel.
async function firstCall(agent, allow, name, args = {}) {
  const calling = agent.callTool({ name, arguments: args }, undefined, patient);
  const [panel] = await until('the agent session\'s panel on B', () => panels(apps.b.pid).length && panels(apps.b.pid),
    60);
  shot(`everything-agent-b-panel-${allow ? 'allowed' : 'refused'}`, panel.window);
  await answer(apps.b.pid, panel, allow);
  return calling;
}

step('agent: on B, the MCP client lists A, is allowed on B\'s panel, opens a shell on A and reads 42', 'agent',
  async () => {
    // B's person switches on the agent with its terminal tools for A (read when B's application starts).
    await apps.b.stop();
    const written = inHost(lab, 'b', settingsTool, '--common', 'peers,connect', '--device',
      `${fa}=terminalView,terminalInput`);
    assert.equal(written.status, 0, `B's agent settings: ${written.stdout}${written.stderr}`);
    apps.b = await Application.start('b');

    const refused = await startAgent('lab-agent-refused');
    try {
      const result = await firstCall(refused, false, 'list_peers');
      assert.equal(result.isError, true, `a session refused on B's panel went through: ${textOf(result)}`);
      assert.doesNotMatch(textOf(result), new RegExp(fa), 'a refused session learns nothing of A');
    } finally {
      await refused.close();
    }

    agent = await startAgent('lab-agent');
    {
      const allowed = await firstCall(agent, true, 'list_peers');
      assert.notEqual(allowed.isError, true, `list_peers: ${textOf(allowed)}`);
      const [peer] = JSON.parse(textOf(allowed));
      assert.equal(peer.peer_id, fa);
      for (const name of ['connect_peer', 'create_terminal', 'write_terminal', 'read_terminal'])
        assert.ok(peer.enabled_tools.includes(name), `${name} in ${peer.enabled_tools}`);
      // B's application was ended without a word to A, whose link to the old B stands until its silence
      // limit: until then A refuses B's new one as a duplicate.
      let said = '';
      await until('B\'s agent connected to A', async () => {
        const result = await agent.callTool({ name: 'connect_peer', arguments: { peer_id: fa } }, undefined, patient);
        said = textOf(result);
        return !result.isError && JSON.parse(said).state === 'connected';
      }, 120).catch((error) => {
        throw new Error(`${error.message}; the last connect said ${said}`);
      });

      const { tab_id: tab } = await call(agent, 'create_terminal', { peer_id: fa });
      assert.deepEqual(await call(agent, 'write_terminal', { peer_id: fa, tab_id: tab,
        text: 'echo $((6*7)); hostname', submit: true }), { state: 'queued' });
      await showing(tab, '42 on A\'s shell', /^42\s*\n\s*vexa-lab-a\b/m);
      shell = tab;
    }
  });

// Waits for `pattern` on the screen of A's shell `tab`, read by B's agent; the screen last read in the error.
async function showing(tab, what, pattern) {
  let shown = '';
  await until(what, async () => {
    shown = textOf(await agent.callTool({ name: 'read_terminal', arguments: { peer_id: fa, tab_id: tab } },
      undefined, patient));
    return pattern.test(shown);
  }, 60).catch((error) => {
    throw new Error(`${error.message}; the shell showed ${JSON.stringify(shown.slice(-2000))}`);
  });
}

// A's permissions page, B's row: the terminal levels Off and Type.
const TERMINAL_OFF = [257, 377];
const TERMINAL_TYPE = [354, 377];

step('settings: A switches B\'s terminal off: B\'s agent is refused at once and on the next try; on again it works',
  'terminal-off', async () => {
    const { a } = apps;
    let said = '';
    await until('B\'s agent refused A\'s shell', async () => {
      press(a.main, ...TERMINAL_OFF);
      // A read, which changes nothing on A while the switch has not yet taken.
      const result = await agent.callTool({ name: 'read_terminal', arguments: { peer_id: fa, tab_id: shell } },
        undefined, patient);
      said = textOf(result);
      return result.isError;
    }, 30).catch((error) => {
      throw new Error(`${error.message}; the last read said ${said.slice(-500)}`);
    });
    for (const [name, args] of [['create_terminal', {}], ['read_terminal', { tab_id: shell }],
      ['write_terminal', { tab_id: shell, text: 'echo refused > ~/not-typed', submit: true }]]) {
      const result = await agent.callTool({ name, arguments: { peer_id: fa, ...args } }, undefined, patient);
      assert.equal(result.isError, true, `${name} after A switched B's terminal off: ${textOf(result)}`);
    }
    shots('terminal-off-refused');

    const tab = await until('a shell on A again', async () => {
      press(a.main, ...TERMINAL_TYPE);
      const result = await agent.callTool({ name: 'create_terminal', arguments: { peer_id: fa } }, undefined, patient);
      return !result.isError && JSON.parse(textOf(result)).tab_id;
    }, 30);
    assert.deepEqual(await call(agent, 'write_terminal', { peer_id: fa, tab_id: tab, text: 'echo again-$((6*7))',
      submit: true }), { state: 'queued' });
    await showing(tab, 'the echo on A\'s new shell', /^again-42\b/m);
    // A refused write that had reached A's old shell would have run by now.
    assert.equal(fs.existsSync(path.join(lab, 'a', 'home', 'not-typed')), false, 'a refused write reached A\'s shell');
  });
