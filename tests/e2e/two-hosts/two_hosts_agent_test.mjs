// The agent of a viewer acting on the computer it is paired with, across the two-hosts lab, through
// `vexa mcp` and the npm MCP client. The real application runs in "a" on an X display of the lab's; "b" is one
// process of the application's models (two_hosts_peer). A's agent joins B's code, then B joins the code
// A's agent gets; the person at A confirms each on A's sheet. A's person then switches on the agent
// permissions for B (A not running: the settings are read at its start) and lets B use its terminals
// and read one folder; B shares one writable folder and its terminals with A. A's agent lists B,
// connects while B is out of reach (listed as connecting; a second connect meanwhile is refused), lists
// and uploads files (escapes from the export folder send nothing), creates, types into and reads one of
// B's shells (a second agent reading at the same time is told it is busy). Once B views A, A's agent
// asks B to show a file (only the last 32 requests are remembered), switches B's notifications and sends B
// one, which B, asking A for live alerts, shows.
// B has an X server of its own at 3200×1800 and a console session (a login manager on its system bus):
// once B lets A watch and control it, A's agent takes a 1600×900 snapshot and clicks an X client on B's
// screen at the pixel it names; once B leaves A watching only, A's agent sees B's screen but its input is
// refused. Last, A's person removes B on B's page while A's panel asks about a new agent's notification
// to B: allowed after that, the call is refused. A failure prints the hosts' logs. Root only (exit 77
// otherwise); needs xdotool, Xvfb, xev and ImageMagick.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';
import { parseArgs } from 'node:util';

import { answer, hasXdotool, moveWindow, panelWidth, panels, resizeWindow, windows } from
  '../../../tools/vexa/testing/panel.mjs';
import { call, patient, startAgent as startAgentOf, textOf } from './two_hosts_agent_client.mjs';
import { accessibilityBus, accessibleTree, bringUp, clickRecorder, DEVICE_B, labDisplay, until } from './two_hosts_scenario.mjs';

const { values: options } = parseArgs({ options: { lab: { type: 'string' }, peer: { type: 'string' },
  build: { type: 'string' } } });
const labScript = path.resolve(options.lab);
const peerProgram = path.resolve(options.peer);
const build = path.resolve(options.build);
const tool = path.join(build, 'libexec', 'vexa', 'vexa');
const settingsTool = path.join(build, 'tests', 'two_hosts_agent_settings');

const missing = ['Xvfb', 'xev', 'xwininfo', 'identify', 'convert'].filter((program) =>
  spawnSync('sh', ['-c', `command -v ${program}`]).status !== 0);
if (process.getuid() !== 0 || !hasXdotool() || missing.length) {
  console.log(`skipped: the two-hosts lab needs root (network namespaces), xdotool${
    missing.length ? ` and ${missing.join(', ')}` : ''}`);
  process.exit(77);
}

const connectRefused = 'Unable to start an outgoing connection to this device.';
const statusKeys = ['enabled_tools', 'incoming', 'name', 'notification_actions', 'notification_delivery',
  'notification_preview_registered', 'notifications_enabled', 'outgoing', 'paired_mac', 'peer_id', 'state',
  'upload_roots', 'viewer_presentation_supported'];
// What A's person allows for B once paired; the tools of screen and viewer presentations stay off.
const deviceAccess = ['fileList', 'upload', 'screenView', 'pointer', 'keyboard', 'terminalView', 'terminalInput'];
const deviceTools = ['list_files', 'upload_file', 'screen_snapshot', 'screen_click', 'screen_key', 'screen_text',
  'list_terminals', 'create_terminal', 'read_terminal', 'write_terminal'];

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// B's peer process: one command a line, its replies and events read back as lines.
class Host {
  constructor(lab, settings) {
    this.seen = [];
    this.waiting = null;
    this.out = fs.createWriteStream(path.join(lab, 'b', 'logs', 'peer.out'), { flags: 'a' });
    const log = fs.openSync(path.join(lab, 'b', 'logs', 'peer.log'), 'a');
    this.process = spawn(labScript, ['exec', lab, 'b', 'env', ...Object.entries(settings).map(([k, v]) => `${k}=${v}`),
      peerProgram, 'host'], { stdio: ['pipe', 'pipe', log] });
    this.ended = false;
    readline.createInterface({ input: this.process.stdout }).on('line', (line) => {
      this.out.write(`${line}\n`);
      this.seen.push(line);
      this.waiting?.();
    }).on('close', () => {
      this.ended = true;
      this.waiting?.();
    });
  }

  send(command) {
    this.out.write(`<< ${command}\n`);
    this.process.stdin.write(`${command}\n`);
  }

  // The first line from now, or kept from before, that matches; an error line of `command` fails.
  async expect(pattern, seconds = 30, command) {
    const end = Date.now() + seconds * 1000;
    for (;;) {
      const index = this.seen.findIndex((line) => pattern.test(line));
      if (index >= 0) return this.seen.splice(index, 1)[0];
      const failed = command && this.seen.find((line) => line.startsWith(`error ${command}:`));
      if (failed) throw new Error(`b: ${failed}`);
      if (this.ended) throw new Error(`b: the peer ended waiting for ${pattern}`);
      const left = end - Date.now();
      if (left <= 0) throw new Error(`b: no line matching ${pattern} within ${seconds} s`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiting = () => { clearTimeout(timer); resolve(); };
      });
      this.waiting = null;
    }
  }

  async ask(command, pattern, seconds = 30) {
    this.send(command);
    const line = await this.expect(pattern, seconds, command.split(' ')[0]);
    return line.slice(line.indexOf(' ') + 1);
  }

  async stop() {
    if (this.process.exitCode !== null || this.ended) return;
    this.send('quit');
    await Promise.race([new Promise((resolve) => this.process.once('exit', resolve)), delay(15_000)]);
    this.process.kill('SIGKILL');
  }
}

// The real application in host "a" on this process's display, its accessibility tree on the host's bus.
class Application {
  static async start(lab) {
    const app = new Application();
    app.lab = lab;
    const pidFile = path.join(lab, 'a', 'app.pid');
    fs.rmSync(pidFile, { force: true });
    const display = ['DISPLAY', 'XAUTHORITY'].filter((k) => process.env[k]).map((k) => `${k}=${process.env[k]}`);
    const log = fs.openSync(path.join(lab, 'a', 'logs', 'app.log'), 'a');
    app.accessibilityBus = await accessibilityBus(labScript, lab, 'a');
    app.process = spawn(labScript, ['exec', lab, 'a', 'sh', '-c', 'echo $$ >"$0"; exec env "$@"', pidFile, '-u',
      'NO_AT_BRIDGE', ...display, 'GDK_BACKEND=x11', 'GTK_A11Y=atspi', `AT_SPI_BUS_ADDRESS=${app.accessibilityBus}`,
      `VEXA_BUILD=${build}`, path.join(build, 'bin', 'vexa')],
    { stdio: ['ignore', log, log] });
    app.exited = new Promise((resolve) => app.process.once('exit', resolve));
    app.pid = Number(await until('the application\'s process',
      () => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').trim(), 30));
    app.main = (await until('the application\'s window', () => windows(app.pid).find((w) => w.name === 'VEXA'), 90))
      .window;
    resizeWindow(app.main, 900, 640);
    moveWindow(app.main, 0, 0);
    return app;
  }

  // Presses its shown control of that role and name once it shows; with `beside`, the one nearest a node of
  // that name.
  pressNamed(role, name, beside, seconds = 15) {
    const args = beside === undefined ? ['press', role, name] : ['press-beside', beside, role, name];
    return until(`${role} "${name}" on A`,
      () => accessibleTree(labScript, this.lab, 'a', this.accessibilityBus, this.pid, ...args).ok, seconds);
  }

  async stop() {
    if (this.process.exitCode !== null) return;
    try { process.kill(this.pid, 'SIGTERM'); } catch { /* gone already */ }
    await Promise.race([this.exited, delay(15_000)]);
    this.process.kill('SIGKILL');
  }
}

// An agent of A.
const startAgent = (lab, name) => startAgentOf({ labScript, lab, host: 'a', tool }, name);

// The text of a refused call.
async function refusal(agent, name, args) {
  const result = await agent.callTool({ name, arguments: args }, undefined, patient);
  assert.equal(result.isError, true, `${name} ${JSON.stringify(args)} went through: ${textOf(result)}`);
  return textOf(result);
}

// The first call of a new agent session, allowed on A's panel.
async function approved(app, agent, name, args) {
  const calling = agent.callTool({ name, arguments: args }, undefined, patient);
  const [panel] = await until('the agent session\'s panel', () => panels(app.pid).length && panels(app.pid), 60);
  await answer(app.pid, panel, true);
  const result = await calling;
  assert.notEqual(result.isError, true, `${name}: ${textOf(result)}`);
  return JSON.parse(textOf(result));
}

// B's traffic dropped (on) or passed again (off).
function partition(state) {
  assert.equal(spawnSync(labScript, ['partition', lab, 'b', state]).status, 0, `partition ${state}`);
}

function writeAgentSettings(lab, ...words) {
  const written = spawnSync(labScript, ['exec', lab, 'a', settingsTool, ...words], { encoding: 'utf8' });
  assert.equal(written.status, 0, `the agent settings: ${written.stdout}${written.stderr}`);
  return written.stdout;
}

const lab = fs.mkdtempSync(path.join(os.tmpdir(), 'vexa-two-hosts-agent.'));
const shared = path.join(lab, 'b', 'home', 'Shared');
const exported = path.join(lab, 'a', 'home', 'Export');
// What A shares with B, to show on B's screen.
const offered = path.join(lab, 'a', 'home', 'Offered');
let b;
let app;
let display;
let agent;
let fa;
let fb;
let failed = false;

function printLogs() {
  for (const [host, kind] of [['a', 'app.log'], ['b', 'peer.out'], ['b', 'peer.log']]) {
    const file = path.join(lab, host, 'logs', kind);
    if (!fs.existsSync(file)) continue;
    const text = fs.readFileSync(file, 'utf8').split('\n')
      .filter((line) => !line.includes('Expect overlapping widgets')).join('\n');
    console.log(`===== host ${host}: ${kind}\n${text.slice(-15000)}`);
  }
}

// Each step of the run; a failing one prints the logs once, and the steps after it are not run.
function step(name, body) {
  test(name, async (t) => {
    if (failed) {
      t.skip('an earlier step failed');
      return;
    }
    try {
      await body();
    } catch (error) {
      failed = true;
      printLogs();
      throw error;
    }
  });
}

before(async () => {
  bringUp(labScript, lab, build);
  const settings = Object.fromEntries(fs.readFileSync(path.join(lab, 'lab.env'), 'utf8').split('\n')
    .filter(Boolean).map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));
  // A's display, which its panels, clicks and keys go to, is the lab's: this process's X clients use it.
  process.env.DISPLAY = labDisplay(labScript, lab, 'a');
  delete process.env.XAUTHORITY;
  // B's own screen: an X server of its own at the size of a large laptop panel.
  display = labDisplay(labScript, lab, 'b', '3200x1800', '-br');
  // B's person is logged in at its console: a login manager on B's system bus with B's session active.
  spawn(labScript, ['exec', lab, 'b', '/usr/bin/python3', '-m', 'dbusmock', '--system', '--template', 'logind'],
    { stdio: 'ignore' });
  await until('B\'s login manager', () => spawnSync(labScript, ['exec', lab, 'b', 'gdbus', 'call', '--system', '--dest',
    'org.freedesktop.login1', '--object-path', '/org/freedesktop/login1', '--method',
    'org.freedesktop.DBus.Mock.AddSession', 'c1', 'seat0', '0', 'root', 'true']).status === 0, 30);
  b = new Host(lab, { ...settings, DISPLAY: display, XDG_SESSION_ID: 'c1' });
  await b.expect(/^ready$/, 30);
  await b.ask('push', /^push ready$/, 40);
  fb = await b.ask('fingerprint', /^fingerprint /);
  // Before any pairing, A's agent may only list peers and join a pairing.
  writeAgentSettings(lab, '--common', 'peers,joinPairing,pairingCode');
  app = await Application.start(lab);
});

after(async () => {
  await agent?.close().catch(() => {});
  await app?.stop();
  await b?.stop();
  spawnSync(labScript, ['down', lab]);
  if (process.env.VEXA_TWO_HOSTS_KEEP === '1') console.log(`kept ${lab}`);
  else fs.rmSync(lab, { recursive: true, force: true });
});

// Both persons confirm the comparison code: B's by its command, A's on A's sheet, once.
async function confirmBoth() {
  await b.expect(/^comparison /, 60);
  const isSheet = (w) => w.name !== 'VEXA' && w.WIDTH !== panelWidth;
  let sheet = await until('A\'s comparison sheet', () => windows(app.pid).find(isSheet), 60);
  moveWindow(sheet.window, 920, 0);
  sheet = await until('A\'s sheet in place', () => windows(app.pid).find((w) => w.window === sheet.window && w.X === 920),
    15);
  await b.ask('confirm', /^confirmed$/);
  await app.pressNamed('push button', 'Codes Match, Pair');
}

step('A\'s agent pairs with B by B\'s code; B, paired, lists no tools of its own yet', async () => {
  agent = await startAgent(lab, 'lab-agent');
  assert.deepEqual(await approved(app, agent, 'list_peers', {}), [], 'no peers before the pairing');

  const code = await b.ask('register', /^code /);
  const joining = call(agent, 'enter_invitation_code', { code });
  await confirmBoth();
  assert.deepEqual(await joining, { state: 'paired' });
  await b.ask('registration', /^registration complete/, 60);
  fa = await b.ask('peers', /^peers /);
  assert.match(fa, /^[0-9A-F]{32}$/, 'B holds A alone');

  const [peer] = await call(agent, 'list_peers');
  assert.deepEqual(Object.keys(peer).sort(), statusKeys);
  assert.equal(peer.peer_id, fb);
  assert.equal(peer.state, 'disconnected');
  assert.equal(peer.paired_mac, true);
  assert.deepEqual(peer.upload_roots, []);
  assert.deepEqual(peer.enabled_tools.filter((name) => deviceTools.includes(name) || name === 'connect_peer'), [],
    'no permission for B yet');
});

step('B joins A\'s code too: each may connect to the other', async () => {
  const invitation = await call(agent, 'get_invitation_code');
  await b.ask(`join ${invitation.code}`, /^joining$/);
  await confirmBoth();
  await b.expect(/^joined$/, 60);
  assert.equal(await b.ask(`routes ${fa}`, /^routes /), 'in=yes out=yes');
});

step('A\'s person switches on the agent permissions for B; B shares a folder and its shells; A shares one', async () => {
  fs.mkdirSync(path.join(shared, 'inner'), { recursive: true });
  fs.writeFileSync(path.join(shared, 'notes.txt'), 'notes of B\n');
  fs.writeFileSync(path.join(shared, 'inner', 'deep.txt'), 'deeper\n');
  await b.ask(`share ${fa} rw ${shared}`, /^shared /);
  await b.ask(`grant ${fa}`, /^granted$/);

  fs.mkdirSync(exported, { recursive: true });
  fs.mkdirSync(offered, { recursive: true });
  fs.writeFileSync(path.join(offered, 'shown.txt'), 'shown to B\n');
  fs.writeFileSync(path.join(exported, 'report.bin'), crypto.randomBytes(256 * 1024 + 3));
  fs.writeFileSync(path.join(lab, 'a', 'home', 'secret.txt'), 'outside the export folder\n');
  fs.symlinkSync(path.join(lab, 'a', 'home', 'secret.txt'), path.join(exported, 'linked.txt'));

  await agent.close();
  await app.stop();
  const said = writeAgentSettings(lab, '--common', 'peers,connect,notify,peerNotifications',
    '--device', `${fb}=${deviceAccess.join(',')}`, '--export', exported, '--viewer-browser', '--viewer-file',
    '--receiver', `${fb}=${offered}`);
  assert.match(said, new RegExp(`^registration ${fb} [0-9A-F-]{36}$`, 'm'));
  app = await Application.start(lab);
  agent = await startAgent(lab, 'lab-agent');
  const [peer] = await approved(app, agent, 'list_peers', {});
  assert.equal(peer.state, 'disconnected');
  assert.deepEqual(peer.enabled_tools.filter((name) => deviceTools.includes(name) || name === 'connect_peer'),
    ['connect_peer', ...deviceTools], 'the tools of what A allows for B');
  assert.deepEqual(peer.upload_roots, [], 'no roots without a link');
});

step('connect_peer from disconnected; a second one meanwhile is refused', async () => {
  // B out of reach holds the link at its offer.
  partition('on');
  const first = call(agent, 'connect_peer', { peer_id: fb });
  await until('B connecting', async () => (await call(agent, 'list_peers'))[0].state === 'connecting', 30);
  assert.equal(await refusal(agent, 'connect_peer', { peer_id: fb }), connectRefused);
  partition('off');
  assert.deepEqual(await first, { state: 'connected' });
  assert.deepEqual(await call(agent, 'connect_peer', { peer_id: fb }), { state: 'connected' },
    'a connected peer is connected at once');

  const folder = await b.ask(`folder-grant ${fa}`, /^folder-grant /);
  const [peer] = await until('B\'s folder among the upload roots', async () => {
    const listed = await call(agent, 'list_peers');
    return listed[0].upload_roots.length && listed;
  }, 30);
  assert.equal(peer.state, 'connected');
  assert.equal(peer.outgoing, true);
  assert.deepEqual(peer.upload_roots, [{ folder_id: folder.toUpperCase(), name: 'Shared' }]);
});

step('files: the roots, a folder, an upload arriving whole; escapes from the export folder send nothing', async () => {
  const roots = await call(agent, 'list_files', { peer_id: fb });
  assert.equal(roots.length, 1);
  assert.equal(roots[0].name, 'Shared');
  const folder = roots[0].folder_id;
  const top = await call(agent, 'list_files', { peer_id: fb, folder_id: folder });
  assert.deepEqual(top.map((entry) => [entry.name, entry.directory]).sort(), [['inner', true], ['notes.txt', false]]);
  assert.deepEqual(await call(agent, 'list_files', { peer_id: fb, folder_id: folder, path: 'inner' }),
    [{ name: 'deep.txt', directory: false, size: 7 }]);

  assert.deepEqual(await call(agent, 'upload_file', { peer_id: fb, folder_id: folder, source: 'report.bin',
    path: 'report.bin' }), { state: 'saved' });
  const arrived = path.join(shared, 'report.bin');
  assert.equal(sha256(arrived), sha256(path.join(exported, 'report.bin')));

  const before = fs.readdirSync(shared).sort();
  for (const [source, destination, text] of [
    ['../secret.txt', 'secret.txt', 'Invalid relative path.'],
    // The export folder is opened component by component, following no link.
    ['linked.txt', 'linked.txt', 'The file could not be read or written.'],
    ['report.bin', '../report.bin', 'Invalid relative path.'],
  ]) {
    const said = await refusal(agent, 'upload_file', { peer_id: fb, folder_id: folder, source, path: destination });
    assert.equal(said, text, `${source} -> ${destination}`);
  }
  assert.deepEqual(fs.readdirSync(shared).sort(), before, 'nothing arrived from a refused upload');
  assert.equal(fs.existsSync(path.join(lab, 'b', 'home', 'report.bin')), false);
});

step('shells on B\'s bash: listed, created, typed into and read back', async () => {
  const listed = await call(agent, 'list_terminals', { peer_id: fb });
  assert.ok(Array.isArray(listed));
  const { tab_id: tab } = await call(agent, 'create_terminal', { peer_id: fb });
  const again = await call(agent, 'list_terminals', { peer_id: fb });
  assert.ok(again.some((shell) => shell.tab_id === tab), 'the new shell is listed');

  let shown = '';
  const read = async () => {
    const result = await agent.callTool({ name: 'read_terminal', arguments: { peer_id: fb, tab_id: tab } }, undefined,
      patient);
    assert.notEqual(result.isError, true, textOf(result));
    shown = textOf(result);
    return shown;
  };
  // Waits for `pattern` on the shell's screen; the screen last read in the error otherwise.
  const showing = (what, pattern) => until(what, async () => pattern.test(await read()), 30).catch((error) => {
    throw new Error(`${error.message}; the shell showed ${JSON.stringify(shown.slice(-2000))}`);
  });
  assert.deepEqual(await call(agent, 'write_terminal', { peer_id: fb, tab_id: tab, text: 'echo lab-$((6*7)); hostname',
    submit: true }), { state: 'queued' });
  await until('the echo on B\'s shell', async () => /lab-42\s+vexa-lab-b/.test(await read()), 30);
  // What the shell's terminal takes from a submitted "ls", byte for byte: B's terminal passes the bytes
  // unchanged to one read of dd, whose od shows them.
  assert.deepEqual(await call(agent, 'write_terminal', { peer_id: fb, tab_id: tab,
    text: 'stty -icanon -icrnl -echo min 1; echo raw-$((2*3)); dd bs=64 count=1 status=none | od -An -c; stty sane; echo od-$((0+1))',
    submit: true }), { state: 'queued' });
  await showing('B\'s terminal taking raw bytes', /raw-6/);
  assert.deepEqual(await call(agent, 'write_terminal', { peer_id: fb, tab_id: tab, text: 'ls', submit: true }),
    { state: 'queued' });
  // Three bytes, CR last: nothing between od's line and what the shell prints after it.
  await showing('the bytes of "ls" submitted', / {3}l {3}s {2}\\r\s+od-1/);
  fs.writeFileSync(path.join(lab, 'b', 'home', 'listed-by-ls'), '');
  assert.deepEqual(await call(agent, 'write_terminal', { peer_id: fb, tab_id: tab, text: 'ls', submit: true }),
    { state: 'queued' });
  await until('ls on B\'s shell', async () => /listed-by-ls/.test(await read()), 30);

  // Two agents read the shell at once while B is out of reach: one waits for the shell, the other is
  // told the terminal is busy; once B is back the waiting one reads and the other's next read does too.
  const other = await startAgent(lab, 'lab-agent-two');
  try {
    await approved(app, other, 'list_peers', {});
    const reading = (client) => client.callTool({ name: 'read_terminal', arguments: { peer_id: fb, tab_id: tab } },
      undefined, patient);
    partition('on');
    const both = [reading(agent), reading(other)];
    const first = await Promise.race(both.map((promise, index) => promise.then((result) => ({ result, index }))));
    partition('off');
    assert.equal(first.result.isError, true, `a read while B is away: ${textOf(first.result)}`);
    assert.equal(textOf(first.result), 'Terminal is unavailable or busy.');
    const waited = await both[1 - first.index];
    assert.notEqual(waited.isError, true, textOf(waited));
    assert.match(textOf(waited), /listed-by-ls/);
    const again = await reading([agent, other][first.index]);
    assert.notEqual(again.isError, true, textOf(again));
    assert.match(textOf(again), /listed-by-ls/);
  } finally {
    await other.close();
  }
});

step('B connects to A as its viewer: A\'s agent presents to it, switches its notifications and sends it one', async () => {
  await b.ask(`connect ${fa}`, /^connecting$/);
  await b.expect(/^connected /, 60, 'connect');
  const [peer] = await until('B as A\'s incoming viewer with presentations', async () => {
    const listed = await call(agent, 'list_peers');
    return listed[0].incoming && listed[0].viewer_presentation_supported && listed;
  }, 30);
  assert.equal(peer.outgoing, true, 'A\'s own link to B stands too');
  for (const name of ['show_browser', 'show_file', 'presentation_status', 'set_peer_notifications'])
    assert.ok(peer.enabled_tools.includes(name), `${name} in ${peer.enabled_tools}`);

  // A file of the folder A shares with B, asked to show; B has no window to show it in.
  const shown = path.join(offered, 'shown.txt');
  const requests = [];
  for (let i = 0; i < 33; ++i) requests.push((await call(agent, 'show_file', { peer_id: fb, path: shown })).request_id);
  assert.equal(await refusal(agent, 'presentation_status', { peer_id: fb, request_id: requests[0] }),
    'Unknown or expired request.', 'the 33rd-last request is forgotten');
  const { state } = await call(agent, 'presentation_status', { peer_id: fb, request_id: requests.at(-1) });
  assert.ok(['requested', 'unavailable'].includes(state), state);
  assert.equal(await refusal(agent, 'show_file', { peer_id: fb, path: path.join(exported, 'report.bin') }),
    'The file is not in a folder shared with this device.');
  assert.equal(await refusal(agent, 'show_browser', { peer_id: fb, url: 'https://services.lab:8444/' }),
    'Enable browser access for this device and supply an HTTP(S) URL.');

  // The switch stored as asked, also when it holds the value already.
  assert.equal(peer.notifications_enabled, false);
  for (const enabled of [true, true, false, true]) {
    const switched = await call(agent, 'set_peer_notifications', { peer_id: fb, enabled });
    assert.equal(switched.peer_id, fb);
    assert.equal(switched.notifications_enabled, enabled);
    if (!enabled) assert.equal(switched.notification_delivery, 'off');
    assert.equal((await call(agent, 'list_peers'))[0].notifications_enabled, enabled, 'the stored switch');
  }
  // B asked A for live alerts when its terminal channel opened: a notification reaches B over its link.
  const taking = await until('B taking A\'s live alerts', async () => {
    const [listed] = await call(agent, 'list_peers');
    return listed.notification_delivery === 'live' && listed;
  }, 30);
  assert.ok(taking.enabled_tools.includes('send_notification'), `send_notification in ${taking.enabled_tools}`);
  assert.deepEqual(await call(agent, 'send_notification', { peer_id: fb, message: 'lab build done' }),
    { state: 'queued', peer_id: fb, count: 1 });
  assert.match(await b.expect(/^notified /, 30), /: lab build done$/, 'B shows it as a desktop notification');

  // Switched off, B is no longer a way for a notification.
  assert.equal((await call(agent, 'set_peer_notifications', { peer_id: fb, enabled: false })).notification_delivery,
    'off');
  const noDevice = 'No matching device can open this notification. Check access, notification settings, app version ' +
    'and connection.';
  const invalid = 'Use a nonempty, single-line message of at most 320 UTF-8 bytes.';
  for (const [message, text] of [['lab build off', noDevice], ['x'.repeat(321), invalid], ['two\nlines', invalid]])
    assert.equal(await refusal(agent, 'send_notification', { peer_id: fb, message }), text, message.slice(0, 20));
  assert.deepEqual(panels(app.pid), [], 'no panel for a refused notification');
  assert.equal(b.seen.find((line) => line.startsWith('notified ')), undefined, 'no notification at B after the first');
});

step('B\'s screen of 3200×1800: a snapshot of 1600×900, a click landing on an X client of B\'s', async () => {
  // An X client on B's screen that prints where it is clicked; its white window covers the middle left.
  const { tester, clicks } = clickRecorder(['-display', display, '-geometry', '600x400+500+700']);
  try {
    await until('the X client on B\'s screen', () => spawnSync('xwininfo', ['-display', display, '-name', 'Event Tester'])
      .status === 0, 30);
    // B's person lets A watch and control its main display.
    await b.ask(`screen-grant ${fa}`, /^screen-granted /);
    const snapshot = await until('a snapshot of B\'s screen', async () => {
      const result = await agent.callTool({ name: 'screen_snapshot', arguments: { peer_id: fb } }, undefined, patient);
      return !result.isError && result;
    }, 60);
    const [image, described] = snapshot.content;
    assert.equal(image.type, 'image');
    assert.equal(image.mimeType, 'image/jpeg');
    const { coordinates, screen_id: token } = JSON.parse(described.text);
    assert.equal(coordinates, 'normalized, top-left origin');
    const jpeg = Buffer.from(image.data, 'base64');
    assert.equal(spawnSync('identify', ['-format', '%m %w %h', 'jpeg:-'], { input: jpeg, encoding: 'utf8' }).stdout,
      'JPEG 1600 900');
    const rgb = spawnSync('convert', ['jpeg:-', '-depth', '8', 'rgb:-'], { input: jpeg, maxBuffer: 1 << 24 }).stdout;
    assert.equal(rgb.length, 1600 * 900 * 3);
    const red = (x, y) => rgb[(y * 1600 + x) * 3];
    assert.ok(red(400, 450) > 200, `the X client's white window at half scale: ${red(400, 450)}`);
    assert.ok(red(100, 100) < 50, `the black screen around it: ${red(100, 100)}`);

    const fresh = 'Request a fresh snapshot and check the remote screen input permission.';
    for (const [name, args, text] of [
      ['another token', { screen_id: crypto.randomUUID().toUpperCase(), x: 0.25, y: 0.5 }, fresh],
      ['"Return" as a key name', { screen_id: token, key: 'Return' }, 'Invalid screen input.'],
      ['a capitalised modifier', { screen_id: token, key: 'returnKey', modifiers: ['shift', 'Shift'] }, 'Invalid modifiers.'],
    ]) {
      const tool = 'key' in args ? 'screen_key' : 'screen_click';
      assert.equal(await refusal(agent, tool, { peer_id: fb, ...args }), text, name);
    }
    assert.deepEqual(clicks, [], 'no click from a refused call');

    assert.deepEqual(await call(agent, 'screen_click', { peer_id: fb, screen_id: token, x: 0.25, y: 0.5 }),
      { state: 'sent' });
    await until('the click on B\'s X client', () => clicks.length, 30);
    assert.deepEqual(clicks[0], [800, 900], 'a quarter across and half down B\'s screen');

    // B's person takes control back and leaves watching: A's agent still sees B's screen, and its input is
    // refused. The key name below is refused after the control grant is checked, so asking it sends nothing.
    await b.ask(`screen-grant ${fa} view`, /^screen-granted /);
    await until('control of B withdrawn at A', async () =>
      await refusal(agent, 'screen_key', { peer_id: fb, screen_id: token, key: 'Return' }) === fresh, 30);
    const watched = await until('a snapshot of B\'s screen, watched only', async () => {
      const result = await agent.callTool({ name: 'screen_snapshot', arguments: { peer_id: fb } }, undefined, patient);
      return !result.isError && result;
    }, 60);
    const { screen_id: watching } = JSON.parse(watched.content[1].text);
    for (const [tool, args] of [['screen_click', { x: 0.25, y: 0.5 }], ['screen_key', { key: 'returnKey' }]])
      assert.equal(await refusal(agent, tool, { peer_id: fb, screen_id: watching, ...args }), fresh, `${tool} without control`);
    assert.equal(clicks.length, 1, 'no click without control');
  } finally {
    tester.kill();
  }
});

step('A\'s person removes B while A\'s panel asks about a notification to B: refused, B listed no more', async () => {
  await call(agent, 'set_peer_notifications', { peer_id: fb, enabled: true });
  await until('B taking A\'s live alerts again', async () =>
    (await call(agent, 'list_peers'))[0].notification_delivery === 'live', 30);
  // A new agent session: its first call waits on A's panel, which is moved off A's window.
  const late = await startAgent(lab, 'lab-agent-late');
  const calling = late.callTool({ name: 'send_notification', arguments: { peer_id: fb, message: 'lab build late' } },
    undefined, patient);
  const [shown] = await until('the late agent\'s panel', () => panels(app.pid).length && panels(app.pid), 60);
  moveWindow(shown.window, 920, 0);
  const panel = await until('the panel beside A\'s window',
    () => panels(app.pid).find((w) => w.window === shown.window && w.X === 920), 30);
  // Home, then B's page under this computer and its Remove button, until the removal dialog shows; then the
  // dialog's Remove, beside its question.
  await app.pressNamed('push button', 'Home');
  const isDialog = (w) => w.window !== app.main && w.window !== panel.window && w.HEIGHT < 200;
  await until('the removal dialog', async () => {
    await app.pressNamed('push button', DEVICE_B);
    await app.pressNamed('push button', 'Remove');
    return until('', () => windows(app.pid).some(isDialog), 2).catch(() => false);
  }, 60);
  const dialog = windows(app.pid).find(isDialog);
  await until('the removal dialog closing', async () => {
    await app.pressNamed('push button', 'Remove', `Remove ${DEVICE_B}?`);
    return until('', () => !windows(app.pid).some((w) => w.window === dialog.window), 3).catch(() => false);
  }, 30);
  await until('B unpaired at A', async () => textOf(await agent.callTool({ name: 'list_peers', arguments: {} },
    undefined, patient)) === '[]', 30);

  await answer(app.pid, panel, true);
  const result = await calling;
  assert.equal(result.isError, true, `the notification went through: ${textOf(result)}`);
  assert.equal(textOf(result), 'This tool is not allowed in VEXA\'s agent settings.');
  await late.close();
});
