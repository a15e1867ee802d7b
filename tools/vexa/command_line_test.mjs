// The `vexa` commands against the real app on the test display: raw request lines on the agent socket,
// the tool run from a shell outside the app (asked on the panel), and from the app's own terminal tab,
// typed through its page (not asked) or written by an agent (asked again).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import net from 'node:net';
import { after, before, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { binaryDir, startApp, tool } from './testing/app.mjs';
import { answer, hasXdotool, panels, screenshot, waitForPanels } from './testing/panel.mjs';

const configuration = { enabled: true, allowViewerBrowser: false, allowViewerFile: false,
  common: ['localCreate', 'localRead', 'localInput'], devices: {}, enabledDevices: [] };
const patient = { timeout: 200_000 };
const needsXdotool = { skip: !hasXdotool() && 'needs xdotool' };
const declined = 'The request was declined on this computer.';

let app;
before(async () => {
  if (hasXdotool()) {
    app = await startApp({ identifier: 'dev.quenmor.vexa', data: { 'mcp.configuration': JSON.stringify(configuration) } });
  }
});
after(async () => { await app?.stop(); });

// One connection: the mode byte, then `lines`; the replies, once one came (the app keeps the connection
// until the tool closes it) or the app closed it. Either comes, however slow the app: no timer cuts it short.
function rawRequest(mode, lines) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(app.socket);
    let received = '';
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      received += chunk;
      if (received.includes('\n')) socket.destroy();
    });
    // An app that refuses a connection may close it before reading what was sent: a reset is its close.
    socket.on('error', (error) => { if (error.code !== 'ECONNRESET') reject(error); });
    socket.on('close', () => {
      resolve(received.split('\n').filter((line) => line).map((line) => JSON.parse(line)));
    });
    socket.write(mode + lines.join(''));
  });
}

// The tool as a bash outside the app runs it (standard input closed: bash reads no start-up file).
function runTool(args, env = app.toolEnvironment) {
  return new Promise((resolve) => {
    const child = spawn('bash', ['-c', '"$0" "$@"', tool, ...args],
      { env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => { stdout += chunk; });
    child.stderr.setEncoding('utf8').on('data', (chunk) => { stderr += chunk; });
    child.on('close', (code) => resolve({ code, stdout, stderr }));
  });
}

function xdotool(...args) {
  try {
    return execFileSync('xdotool', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return '';
  }
}

// Escape on the panel, as a person's key, until it goes.
async function pressEscape(panel) {
  for (let tries = 0; tries < 50; ++tries) {
    xdotool('windowfocus', '--sync', panel.window);
    xdotool('key', 'Escape');
    for (let waited = 0; waited < 10; ++waited) {
      if (!panels(app.pid).some((shown) => shown.window === panel.window)) return;
      await delay(100);
    }
  }
  throw new Error('the panel never took Escape');
}

test('request lines: texts only, a URL for "B", any line for "L", one request per connection', needsXdotool,
  async () => {
    const table = { devices: 'No paired devices available.' };
    const cases = [
      { mode: 'L', line: '{}\n', reply: table },
      { mode: 'L', line: 'not even JSON\n', reply: table },
      { mode: 'B', line: '{}\n', reply: { error: 'Invalid command.' } },
      { mode: 'N', line: '{"message":1}\n', error: true },
      { mode: 'A', line: '{"action":true}\n', error: true },
      { mode: 'A', line: '[]\n', error: true },
      { mode: 'A', line: '{"action":"maybe"}\n', reply: { error: 'Choose on, off or status.' } },
      { mode: 'B', line: '{"url":"https://example.com/"}\n', reply: { error: 'No controlling device is connected.' } },
    ];
    for (const { mode, line, reply, error } of cases) {
      const replies = await rawRequest(mode, [line]);
      assert.equal(replies.length, 1, `${mode} ${line}`);
      if (reply) assert.deepEqual(replies[0], reply, `${mode} ${line}`);
      if (error) assert.deepEqual(Object.keys(replies[0]), ['error'], `${mode} ${line}`);
    }
    // "O" and "S" come with a file; without one the connection is refused.
    assert.deepEqual(await rawRequest('S', ['{}\n']), []);
    assert.deepEqual(panels(app.pid), [], 'nothing was asked');
  });

test('a command from outside the app is asked; Escape declines it, a second line cancels it', needsXdotool,
  async () => {
    const running = runTool(['notify', 'Build finished']);
    const [panel] = await waitForPanels(app.pid, 1);
    await delay(500);
    screenshot(binaryDir, 'command-line-outside-panel');
    await pressEscape(panel);
    const result = await running;
    assert.equal(result.code, 1);
    assert.equal(result.stdout, '');
    assert.equal(result.stderr, `vexa: ${declined}\n`);

    // A second request line ends the session: the question goes away and no reply comes.
    const socket = net.createConnection(app.socket);
    let received = '';
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => { received += chunk; });
    const closed = new Promise((resolve) => socket.on('close', resolve));
    socket.write('N{"message":"later"}\n');
    await waitForPanels(app.pid, 1);
    socket.write('{"message":"again"}\n');
    await closed;
    assert.equal(received, '');
    await waitForPanels(app.pid, 0);
  });

test('usage errors exit 2; no app listening exits 1 saying so', needsXdotool, async () => {
  // Each says which argument was wrong, before the usage.
  const cases = [
    { args: [], says: 'no command given' },
    { args: ['nonsense'], says: "unknown command 'nonsense'" },
    { args: ['--version'], says: "unknown option '--version'" },
    { args: ['list', 'extra'], says: "list takes no words; 'extra' is one word too many" },
    { args: ['list', '--to', 'mac'], says: 'list does not take --to' },
    { args: ['send'], says: 'send needs one FILE' },
    { args: ['notify', '--to'], says: '--to needs a value' },
    { args: ['notify', '--colour', 'red', 'hi'], says: "unknown option '--colour'" },
    { args: ['notify', 'Build', 'finished'], says: "notify takes one MESSAGE (quote it when it has spaces); 'finished' is one word too many" },
    { args: ['notifications', 'maybe'], says: "notifications takes on, off or status, not 'maybe'" },
    { args: ['browser', 'a', 'b'], says: "browser takes one URL; 'b' is one word too many" },
    // A bare word is no address: it is refused here, not asked about as a host name.
    { args: ['notify', '--open', 'dashboard', 'Build finished'],
      says: "--open takes home, screen, files, terminal or an http(s) address, not 'dashboard'" },
    { args: ['notify', '--open', 'https://', 'Build finished'],
      says: "--open takes home, screen, files, terminal or an http(s) address, not 'https://'" },
  ];
  for (const { args, says } of cases) {
    const result = await runTool(args);
    assert.equal(result.code, 2, args.join(' '));
    assert.equal(result.stdout, '', args.join(' '));
    assert.ok(result.stderr.startsWith(`vexa: ${says}\n\nusage: vexa mcp\n`), `${args.join(' ')}: ${result.stderr}`);
  }
  assert.deepEqual(panels(app.pid), [], 'no usage error was asked about');
  const help = await runTool(['--help']);
  assert.equal(help.code, 0);
  assert.match(help.stdout, /vexa send FILE \[--to DEVICE\] \[--folder NAME_OR_ID\]/);
  const absent = await runTool(['list'], { XDG_RUNTIME_DIR: app.runtime, VEXA_BUNDLE_IDENTIFIER: 'no.such.app' });
  assert.equal(absent.code, 1);
  assert.match(absent.stderr, /^vexa: VEXA is not running for this user/);
  const listed = await runTool(['list']);
  assert.deepEqual(listed, { code: 0, stdout: 'No paired devices available.\n', stderr: '' });
});

// With no paired device the one delivery "Queued 1 notification." counts is this computer's own: the notice
// reaches the desktop's notification server (a stand-in on a bus of this app's own).
test('a notify with no paired device shows on this computer\'s desktop', needsXdotool, async () => {
  const own = await startApp({ ownKeychain: true });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: own.bus };
  const server = spawn('/usr/bin/python3', ['-m', 'dbusmock', '--template', 'notification_daemon', '-p',
    '{"capabilities": "body actions"}'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const serverEnded = new Promise((resolve) => server.once('exit', resolve));
  const gdbus = (...args) => {
    try {
      return execFileSync('gdbus', ['call', '--session', '--timeout', '5', ...args],
        { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      return '';
    }
  };
  const notifyCalls = () => gdbus('--dest', 'org.freedesktop.Notifications', '--object-path',
    '/org/freedesktop/Notifications', '--method', 'org.freedesktop.DBus.Mock.GetCalls')
    .split("'Notify'").length - 1;
  try {
    for (const start = Date.now(); !gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
      '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.Notifications').includes('true');) {
      assert.ok(Date.now() - start < 20_000, 'the notification server stand-in did not start');
      await delay(100);
    }
    assert.equal(notifyCalls(), 0);
    const running = runTool(['notify', 'Build finished'], own.toolEnvironment);
    const [panel] = await waitForPanels(own.pid, 1);
    await answer(own.pid, panel, true);
    const result = await running;
    assert.deepEqual(result, { code: 0, stdout: 'Queued 1 notification.\n', stderr: '' });
    const calls = gdbus('--dest', 'org.freedesktop.Notifications', '--object-path', '/org/freedesktop/Notifications',
      '--method', 'org.freedesktop.DBus.Mock.GetCalls');
    assert.equal(notifyCalls(), 1, calls);
    assert.match(calls, /'Notify', \[<'[^']*'>, <uint32 0>, <''>, <'this computer'>, <'Build finished'>/);
  } finally {
    server.kill();
    await serverEnded;
    await own.stop();
  }
});

// The tab's screen as text, once `pattern` shows on it.
async function screenShowing(call, tab, pattern) {
  for (const start = Date.now(); ;) {
    const read = await call('read_local_terminal', { tab_id: tab });
    const text = read.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '');
    if (pattern.test(text)) return text;
    assert.ok(Date.now() - start < 60_000, `never showed ${pattern}: ${text.slice(-400)}`);
    await delay(100);
  }
}

test('in a trusted tab typed through its page nothing is asked; once an agent wrote into it, it is',
  needsXdotool, async () => {
    const client = new Client({ name: 'tab-agent', version: '1.0.0' });
    await client.connect(new StdioClientTransport({ command: tool, args: ['mcp'], env: app.toolEnvironment }));
    try {
      const call = async (name, args = {}) => {
        const result = await client.callTool({ name, arguments: args }, undefined, patient);
        const text = result.content.map((item) => item.text).join('');
        assert.equal(result.isError, undefined, text);
        return text;
      };
      // The session is allowed once; the window's first tab is the one shown, where keys go.
      const listing = call('list_local_terminals');
      const [session] = await waitForPanels(app.pid, 1);
      await answer(app.pid, session, true);
      let shells = JSON.parse(await listing);
      for (const start = Date.now(); !shells.length; shells = JSON.parse(await call('list_local_terminals'))) {
        assert.ok(Date.now() - start < 60_000, 'no shell ran');
        await delay(100);
      }
      const tab = shells[0].tab_id;
      await screenShowing(call, tab, /[$#] $/m);

      // Typed on the tab's page, with processes between the shell and the tool.
      const windows = xdotool('search', '--onlyvisible', '--pid', String(app.pid)).split('\n').filter((w) => w);
      const terminal = windows.find((w) => !panels(app.pid).some((p) => p.window === w));
      assert.ok(terminal, 'the terminal window shows');
      const shape = Object.fromEntries(xdotool('getwindowgeometry', '--shell', terminal).split('\n')
        .map((line) => line.split('=')).filter((pair) => pair.length === 2).map(([k, v]) => [k, Number(v)]));
      xdotool('mousemove', '--sync', String(shape.X + shape.WIDTH / 2), String(shape.Y + shape.HEIGHT / 2));
      xdotool('click', '1');
      xdotool('type', '--delay', '20', "bash -c 'sh -c \"vexa notifications on\"'\n");
      await screenShowing(call, tab, /Tab \d+ {2}notifications: on/);
      assert.deepEqual(panels(app.pid), [], 'the trusted tab was not asked');

      // An agent's keys: from now on the tab is asked like any other.
      await call('write_local_terminal', { tab_id: tab, text: 'vexa notifications off', submit: true });
      const [question] = await waitForPanels(app.pid, 1);
      await delay(500);
      screenshot(binaryDir, 'command-line-agent-written-tab-panel');
      await pressEscape(question);
      await screenShowing(call, tab, new RegExp(declined.replace('.', '\\.')));
    } finally {
      await client.close();
    }
  });
