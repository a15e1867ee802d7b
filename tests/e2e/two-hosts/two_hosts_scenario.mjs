// The lab and the two real applications of the end-to-end scenarios: "a" the host and "b" its viewer,
// both on the scenario's X display (or A on an X display of its own), paired and connected through their windows as
// the walk does (two_hosts_run_test.sh walk), then the caller's steps, each naming itself when it fails,
// leaving PNGs of both windows in build/test-artifacts/ (<name>-<step>-a.png, -b.png) and printing both
// applications' logs and the lab's.
// Root only (exit 77 otherwise); needs xdotool, xclip, xmodmap, secret-tool and ImageMagick.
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

import { hasXdotool, windows } from '../../../tools/vexa/testing/panel.mjs';

// Waits, a fifth of a second at a time, for `check` to give something; throws naming `what` after `seconds`.
export async function until(what, check, seconds = 60) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const found = await check();
    if (found) return found;
    if (Date.now() > end) throw new Error(`${what}: not within ${seconds} s`);
    await delay(200);
  }
}

const accessiblePy = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../tools/vexa/testing/accessible.py');

// The lab's hosts name their devices; a host's row in the other's home sidebar is named so.
export const DEVICE_A = 'vexa-lab-a';
export const DEVICE_B = 'vexa-lab-b';
// The main window's sidebar, where a connected device's row ends in a green dot.
export const CONNECTED_DOT = [31, 168, 85];
export const SIDEBAR = [0, 60, 270, 640];
// A paired computer's page while not connected: its Connect button, by name, and the button's green fill
// somewhere right of the sidebar (that green only while it can be pressed; the window may be made taller).
export const PAGE_CONNECT = 'Connect';
export const CONNECT_BAR = [[13, 113, 55], [270, 60, 790, 1000]];

// A window of another X display than this one is { window, display }; a bare id is a window of this
// display. Two X servers may give their windows the same ids, so the display travels with the id.
export function onDisplay(window) {
  return window !== null && typeof window === 'object' ? window : { window, display: undefined };
}

// The environment of an X client on `display` (this one when undefined).
export function displayEnv(display) {
  return display ? { ...process.env, DISPLAY: display } : process.env;
}

// An X client that prints where it is clicked (xev, started with `args`, on `display` or this one), and the
// places of the presses it saw so far.
export function clickRecorder(args, display) {
  const clicks = [];
  const tester = spawn('xev', [...args, '-event', 'button'], { stdio: ['ignore', 'pipe', 'ignore'],
    env: displayEnv(display) });
  // xev names the event on one line and where it happened on the next; a click is its press.
  let pressing = false;
  readline.createInterface({ input: tester.stdout }).on('line', (line) => {
    if (/^Button(Press|Release) event/.test(line)) pressing = line.startsWith('ButtonPress');
    const at = /root:\((\d+),(\d+)\)/.exec(line);
    if (at && pressing) clicks.push([Number(at[1]), Number(at[2])]);
  });
  return { tester, clicks };
}

// The accessibility bus of `host` of the lab, with its registry up before an application asks for it: an
// application whose registration timed out is never listed, and a start that hangs is tried again.
export async function accessibilityBus(labScript, lab, host) {
  const inHost = (...command) => spawnSync(labScript, ['exec', lab, host, ...command], { encoding: 'utf8', timeout: 10_000 });
  const bus = await until(`${host}'s accessibility bus`, () => /^\('(.*)',\)$/.exec(inHost('gdbus', 'call', '--session',
    '--dest', 'org.a11y.Bus', '--object-path', '/org/a11y/bus', '--method', 'org.a11y.Bus.GetAddress').stdout?.trim())?.[1],
  30);
  await until(`${host}'s accessibility registry`, () => inHost('gdbus', 'call', '--address', bus, '--dest',
    'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.StartServiceByName',
    'org.a11y.atspi.Registry', '0').status === 0, 60);
  return bus;
}

// The accessibility tree of the application `pid` of `host` on the host's bus `bus`:
// tools/vexa/testing/accessible.py run in the host with `args` after the process id; the run's status and
// output.
export function accessibleTree(labScript, lab, host, bus, pid, ...args) {
  const run = spawnSync(labScript, ['exec', lab, host, 'env', '-u', 'DISPLAY', `AT_SPI_BUS_ADDRESS=${bus}`,
    '/usr/bin/python3', accessiblePy, String(pid), ...args], { encoding: 'utf8' });
  return { ok: run.status === 0, output: run.stdout ?? '' };
}

// An X server of the lab's (scripts/two-hosts display): its display, ":N". The lab ends it with itself.
export function labDisplay(labScript, lab, name, ...options) {
  const started = spawnSync(labScript, ['display', lab, name, ...options], { encoding: 'utf8' });
  assert.equal(started.status, 0, `the X server ${name}: ${started.stdout}${started.stderr}`);
  return started.stdout.trim();
}

// Builds the lab in the folder `lab` (with `upOptions`, e.g. ['router']) and writes both hosts' settings;
// exits 77 where the lab cannot be built. A test killed before its own tear-down leaves the folder to the
// lab's watchdog, unless VEXA_TWO_HOSTS_KEEP=1 keeps it.
export function bringUp(labScript, lab, build, upOptions = []) {
  const environment = { ...process.env, VEXA_BUILD: build };
  if (process.env.VEXA_TWO_HOSTS_KEEP !== '1') environment.VEXA_LAB_DISPOSABLE = lab;
  const up = spawnSync(labScript, ['up', lab, ...upOptions], { env: environment, encoding: 'utf8' });
  if (up.status === 77) {
    console.log(up.stdout + up.stderr);
    process.exit(77);
  }
  assert.equal(up.status, 0, `the lab did not come up: ${up.stdout}${up.stderr}`);
  for (const host of ['a', 'b']) {
    const written = spawnSync(labScript, ['settings', lab, host], { env: environment, encoding: 'utf8' });
    assert.equal(written.status, 0, `the settings of ${host}: ${written.stdout}${written.stderr}`);
  }
}

// One scenario in a lab of its own: `name` names its lab folder, its PNGs and its VEXA_<NAME>_STEPS choice.
// The scenario's X display is one of its lab's (made "this display" of the test process once the lab is up),
// so scenarios click, type and use the clipboard beside each other.
// With `consoleSession`, A's person is logged in at its console (a login manager mock), which sharing a
// screen needs. With `router`, A sits behind the lab's home router (scripts/two-hosts up <lab> router).
// With `ownDisplayForA`, A runs on an X display of its own (an Xvfb, 1600 by 1000 as this one), so keys
// injected on A and A's clipboard are A's alone; A's windows are then { window, display } (see onDisplay),
// which every helper here takes. The applications start with their accessibility trees open
// (`Application.tree`), which steps find controls by name and read what a window lists through. Registers
// the lab's set-up and tear-down and the pairing step.
export function scenario(name, { consoleSession = false, router = false, ownDisplayForA = false } = {}) {
  const stops = [];
  const { values: options } = parseArgs({ options: { lab: { type: 'string' }, build: { type: 'string' } } });
  const labScript = path.resolve(options.lab);
  const build = path.resolve(options.build);
  const windowsPy = path.join(path.dirname(fileURLToPath(import.meta.url)), 'two_hosts_windows.py');
  const artifacts = path.join(build, 'test-artifacts');

  const missing = ['Xvfb', 'xclip', 'xmodmap', 'secret-tool', 'import', 'identify', 'convert'].filter((program) =>
    spawnSync('sh', ['-c', `command -v ${program}`]).status !== 0);
  if (process.getuid() !== 0 || !hasXdotool() || missing.length) {
    console.log(`skipped: the two-hosts lab needs root (network namespaces), xdotool${
      missing.length ? ` and ${missing.join(', ')}` : ''}`);
    process.exit(77);
  }

  // xdotool on the display of the windows among `args` (this one when there are none).
  function xdotool(...args) {
    const displays = [...new Set(args.filter((arg) => arg !== null && typeof arg === 'object')
      .map((arg) => arg.display))];
    assert.ok(displays.length <= 1, `windows of two displays in one xdotool call: ${JSON.stringify(args)}`);
    return xdotoolOn(displays[0], ...args.map((arg) => onDisplay(arg).window));
  }

  function xdotoolOn(display, ...args) {
    return spawnSync('xdotool', args, { encoding: 'utf8', env: displayEnv(display) }).stdout.trim();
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

  // A window's picture in `file`. Capturing the window of an application that stopped answering can block
  // for ever, so it is given a time limit.
  function capture(window, file) {
    const { window: id, display } = onDisplay(window);
    return spawnSync('import', ['-window', id, file], { timeout: 20_000, env: displayEnv(display) });
  }

  const lab = fs.mkdtempSync(path.join(os.tmpdir(), `vexa-two-hosts-${name}.`));
  const apps = {};
  let failed = false;
  // A's own X display (":N"), once started; undefined while A shares this one.
  let displayOfA;
  // Clipboard owners made on B's display by the pairing: ended with the lab.
  const owners = [];

  // The real application of one host on its display, its main window at its place in the walk's layout.
  // `display` is undefined for this display; `env` is the environment of X clients on its display.
  class Application {
    static async start(host) {
      const app = new Application();
      app.host = host;
      app.display = host === 'a' ? displayOfA : undefined;
      app.env = displayEnv(app.display);
      const pidFile = path.join(lab, host, 'app.pid');
      fs.rmSync(pidFile, { force: true });
      const display = app.display ? [`DISPLAY=${app.display}`]
        : ['DISPLAY', 'XAUTHORITY'].filter((k) => process.env[k]).map((k) => `${k}=${process.env[k]}`);
      const log = fs.openSync(path.join(lab, host, 'logs', 'app.log'), 'a');
      // The host's own accessibility bus, named to the application: on a display two applications share,
      // the display's root window would name only one of them.
      app.accessibilityBus = await accessibilityBus(labScript, lab, host);
      app.process = spawn(labScript, ['exec', lab, host, 'sh', '-c', 'echo $$ >"$0"; exec env "$@"', pidFile,
        '-u', 'NO_AT_BRIDGE', ...display,
        ...(host === 'a' && consoleSession ? ['XDG_SESSION_ID=c1'] : []), 'GDK_BACKEND=x11', 'GTK_A11Y=atspi',
        `AT_SPI_BUS_ADDRESS=${app.accessibilityBus}`, `VEXA_BUILD=${build}`, path.join(build, 'bin', 'vexa')],
      { stdio: ['ignore', log, log] });
      app.exited = new Promise((resolve) => app.process.once('exit', resolve));
      app.pid = Number(await until(`${host}'s application process`,
        () => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').trim(), 30));
      app.main = app.handle((await until(`${host}'s main window`,
        () => windows(app.pid, app.display).find((w) => w.name === 'VEXA'), 90)).window);
      xdotool('windowsize', app.main, '790', '640', 'windowmove', app.main, host === 'a' ? '0' : '800', '0');
      await until(`${host}'s window in place`, () => geometry(app.main).WIDTH === 790, 15);
      return app;
    }

    // A window id of its display as the helpers take it.
    handle(id) {
      return this.display && id !== undefined ? { window: id, display: this.display } : id;
    }

    // xdotool on its display, for what reaches no window of its own (keys to the focused window, the root).
    xdotool(...args) {
      return xdotoolOn(this.display, ...args);
    }

    // The text on its display's clipboard.
    clipboard() {
      return clipboard(this.display);
    }

    // The shown window of this application titled `title`.
    window(title) {
      return this.handle(windows(this.pid, this.display).find((w) => w.name === title)?.window);
    }

    // Its main window's picture, for checks of the walk's colours.
    picture() {
      const file = path.join(lab, `${this.host}-now.png`);
      return capture(this.main, file).status === 0 ? file : null;
    }

    // Whether the rectangle of its main window holds pixels of that colour.
    shows(rgb, rect) {
      const file = this.picture();
      return file !== null && spawnSync('/usr/bin/python3', [windowsPy, 'colour', file, ...rgb, ...rect]).status === 0;
    }

    // Whether that colour fills the rectangle of its main window: a page's background, where a smaller
    // part of that colour on another page shows too.
    filled(rgb, rect) {
      const file = this.picture();
      return file !== null && spawnSync('/usr/bin/python3', [windowsPy, 'fills', file, ...rgb, ...rect]).status === 0;
    }

    // Its accessibility tree: tools/vexa/testing/accessible.py run in its host with `args` after its process
    // id; gives the run's status and output.
    accessible(...args) {
      return accessibleTree(labScript, lab, this.host, this.accessibilityBus, this.pid, ...args);
    }

    // Its shown accessible nodes, one {role, name} each, in the tree's order.
    tree() {
      return this.accessible('dump').output.split('\n').map((line) => /^(.*?) (['"].*['"])$/.exec(line)).filter(Boolean)
        .map(([, role, quoted]) => ({ role, name: pythonText(quoted) }));
    }

    // Presses its shown control of that role and name; with `beside`, the one nearest a node of that name.
    pressControl(role, controlName, beside) {
      return (beside === undefined ? this.accessible('press', role, controlName)
        : this.accessible('press-beside', beside, role, controlName)).ok;
    }

    // Presses its shown control of that role and name once it shows.
    pressNamed(role, controlName, seconds = 15) {
      return until(`${role} "${controlName}" on ${this.host}`, () => this.pressControl(role, controlName), seconds);
    }

    // Its home page: the Home button of its workspace bar.
    home() {
      return this.pressNamed('push button', 'Home');
    }

    // Its page of the paired computer `device`, from its home sidebar's row of it.
    async pageOf(device) {
      await this.home();
      await this.pressNamed('push button', device);
    }

    // Presses the segment `segment` of its shown permission picker named `picker` (its service's title);
    // `picked` tells whether that segment shows selected. A segment is a toggle button, which GTK names a
    // push button in the tree.
    pick(picker, segment) {
      return this.pressControl('push button', segment, picker);
    }

    picked(picker, segment) {
      return this.accessible('pressed-beside', picker, 'push button', segment).ok;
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

  // A text as Python's repr() writes it, read back.
  function pythonText(quoted) {
    const quote = quoted[0];
    const body = quoted.slice(1, -1);
    return body.replace(/\\(x[0-9a-f]{2}|u[0-9a-f]{4}|U[0-9a-f]{8}|.)/g, (_, e) => {
      if (/^[xuU]/.test(e) && e.length > 1) return String.fromCodePoint(parseInt(e.slice(1), 16));
      return { n: '\n', t: '\t', r: '\r', '\\': '\\', "'": "'", '"': '"' }[e] ?? (e === quote ? e : `\\${e}`);
    });
  }

  // The pixels of a window (or of the screen, 'root').
  function grab(window) {
    const file = path.join(lab, 'grab.png');
    if (capture(window, file).status !== 0) return null;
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
    if (window && capture(window, file).status === 0) console.log(`${name} -> ${file}`);
  }

  function shots(shotName) {
    for (const host of ['a', 'b']) shot(`${name}-${shotName}-${host}`, apps[host]?.main);
  }

  function printLogs() {
    for (const host of ['a', 'b']) {
      const folder = path.join(lab, host, 'logs');
      for (const kind of fs.existsSync(folder) ? fs.readdirSync(folder) : []) {
        const file = path.join(folder, kind);
        // Whole, beside the pictures, for a failure seen only where the lab is gone.
        fs.mkdirSync(artifacts, { recursive: true });
        fs.copyFileSync(file, path.join(artifacts, `${name}-${host}-${kind}`));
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
  // VEXA_<NAME>_STEPS, a list of step names ("pairing,web"), runs those alone (pairing always comes first).
  const chosen = process.env[`VEXA_${name.toUpperCase()}_STEPS`]?.split(',');
  function step(title, slug, body) {
    test(title, async (t) => {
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
        console.log(`FAILED at step "${title}": ${error.message}`);
        printLogs();
        throw error;
      }
    });
  }

  before(async () => {
    // The hook starts as the first step is registered: the rest of the test file, which may ask for the
    // accessibility trees, runs first.
    await new Promise(setImmediate);
    bringUp(labScript, lab, build, router ? ['router'] : []);
    // Every X client of this process and its children goes to the scenario's display from here on.
    process.env.DISPLAY = await startDisplay('b');
    delete process.env.XAUTHORITY;
    if (ownDisplayForA) displayOfA = await startDisplay('a');
    // A's person is logged in at its console, which a screen is shared from: a login manager on A's system
    // bus with A's session active.
    if (consoleSession) spawn(labScript, ['exec', lab, 'a', '/usr/bin/python3', '-m', 'dbusmock', '--system', '--template', 'logind'],
      { stdio: 'ignore' });
    if (consoleSession) await until('A\'s login manager', () => inHost(lab, 'a', 'gdbus', 'call', '--system', '--dest', 'org.freedesktop.login1',
      '--object-path', '/org/freedesktop/login1', '--method', 'org.freedesktop.DBus.Mock.AddSession', 'c1', 'seat0', '0',
      'root', 'true').status === 0, 30);
    try {
      apps.a = await Application.start('a');
      apps.b = await Application.start('b');
    } catch (error) {
      // What the applications said, and their display, tell why one never showed its window.
      console.log(`FAILED starting the applications: ${error.message}`);
      spawnSync('import', ['-window', 'root', path.join(artifacts, `${name}-start-failed.png`)], { timeout: 20_000 });
      // A's own display, where A's window was looked for.
      if (displayOfA) spawnSync('import', ['-window', 'root', path.join(artifacts, `${name}-start-failed-a.png`)],
        { timeout: 20_000, env: displayEnv(displayOfA) });
      printLogs();
      throw error;
    }
  });

  after(async () => {
    for (const stop of stops) await stop();
    for (const app of Object.values(apps)) await app.stop();
    for (const owner of owners) owner.kill();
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

  // The text on the clipboard of `display` (this one when undefined).
  function clipboard(display) {
    return spawnSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8', env: displayEnv(display) })
      .stdout ?? '';
  }

  // An X server of the host's (the lab's, in this machine's network namespace: see scripts/two-hosts), which
  // its application reaches through the server's socket file in /tmp/.X11-unix.
  async function startDisplay(host) {
    const display = labDisplay(labScript, lab, host);
    await until(`${host}'s X display answering`, () => inHost(lab, host, 'env', `DISPLAY=${display}`, 'xdpyinfo')
      .status === 0, 30);
    return display;
  }

  let fa;
  let fb;

  // Opens the host's home page and its action `action` until the sheet titled `title` shows.
  async function openSheet(app, action, title) {
    await app.home();
    app.action(action);
    return until(`the sheet "${title}" of ${app.host}`, () => app.window(title), 30);
  }

  step('pairing: A\'s code typed into B, confirmed on both sheets; B connects to A and may type into its terminals',
    'pairing', async () => {
      const { a, b } = apps;
      const share = await openSheet(a, 'register-device', 'Add Device');
      // The code comes once the sheet has registered with the lab's push gateway; Copy Code puts it on A's
      // clipboard.
      const before = a.clipboard().slice(0, 200);
      try {
        const code = await until('A\'s sheet giving a code to copy', async () => {
          a.pressControl('push button', 'Copy Code');
          await delay(300);
          const now = a.clipboard();
          return now.startsWith('VEXAC1.') && now.slice(0, 200) !== before && now;
        }, 90);
        // On a display of its own, A's person sends the code over, and B's copies it.
        if (a.display !== b.display) {
          const owner = spawn('xclip', ['-quiet', '-i', '-selection', 'clipboard'],
            { stdio: ['pipe', 'ignore', 'ignore'], env: b.env });
          owners.push(owner);
          owner.stdin.end(code);
          await until('A\'s code on B\'s clipboard', () => b.clipboard() === code, 15);
        }
      } catch (error) {
        // The sheet itself says why it has no code (the gateway, the route), which the main window does not.
        shot(`${name}-pairing-a-sheet-failed`, share);
        throw error;
      }
      shot(`${name}-pairing-a-code`, share);

      const connect = await openSheet(b, 'connect-device', 'Pair a computer');
      // Below A's sheet, which sits at the top left.
      xdotool('windowmove', connect, '800', '300');
      // Its Code page, and Paste there, which takes the code from B's clipboard.
      await b.pressNamed('push button', 'Code');
      await b.pressNamed('push button', 'Paste');

      const [aCode, bCode] = [path.join(lab, 'a-compare.png'), path.join(lab, 'b-compare.png')];
      await until('one comparison code on both sheets', () =>
        capture(share, aCode).status === 0 &&
        capture(connect, bCode).status === 0 &&
        spawnSync('/usr/bin/python3', [windowsPy, 'same-code', aCode, bCode]).status === 0, 45);
      shot(`${name}-pairing-a-comparison`, share);
      shot(`${name}-pairing-b-comparison`, connect);

      await a.pressNamed('push button', 'Codes Match, Pair');
      await b.pressNamed('push button', 'Codes Match, Pair');
      await until('both registries written', () => (fa = fingerprint('a')) && (fb = fingerprint('b')), 45);
      await until('A\'s registry holding B', () => holds('a', fb), 45);
      await until('B\'s registry holding A', () => holds('b', fa), 45);
      await until('B\'s connect sheet closing', () => !b.window('Pair a computer'), 30);
      xdotool('windowfocus', '--sync', share, 'key', '--clearmodifiers', 'Escape');
      await until('A\'s sheet closing', () => !a.window('Add Device'), 15);

      // B's home lists A under "Paired computers"; its row opens A's page, whose primary button is a green
      // bar across the page. A connected device has a green dot at the end of its sidebar row, on both sides.
      assert.ok(!b.shows(CONNECTED_DOT, SIDEBAR), 'B\'s sidebar shows a connection before any');
      await b.pressNamed('push button', DEVICE_A);
      await until('A\'s page on B', () => b.shows(...CONNECT_BAR), 15);
      await b.pressNamed('push button', PAGE_CONNECT);
      await until('the two connected', () => a.shows(CONNECTED_DOT, SIDEBAR) && b.shows(CONNECTED_DOT, SIDEBAR), 60);

      // A's permissions page for B: its terminal level Type. B's page of A then offers A's terminal, a tile
      // with its glyph green on the tile's dark preview.
      const tile = () => b.shows([114, 236, 122], [320, 350, 400, 410]);
      assert.ok(!tile(), 'B\'s page of A offers A\'s terminal before A allowed it');
      a.pick('Terminal', 'Type');
      await until('A\'s terminal offered on B\'s page of A', tile, 30);
    });

  return {
    labScript, build, artifacts, windowsPy, lab, apps, Application, capture, until, xdotool, xdotoolOn, clickIn, press, geometry, inHost, grab,
    colourCount, bounds, shot, shots, printLogs, step, registry, fingerprint, holds, clipboard, openSheet,
    // The paired fingerprints, known once the pairing step has run.
    get fa() { return fa; },
    get fb() { return fb; },
    // Runs at the end, before the applications stop.
    beforeStop(stop) { stops.push(stop); },
  };
}
