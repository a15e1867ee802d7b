// An agent using this computer's own shells through `vexa mcp` and the npm MCP client, against the real
// app on the test display, its session allowed on the approval panel with a real click.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { startApp, tool } from './testing/app.mjs';
import { answer, hasXdotool, waitForPanels } from './testing/panel.mjs';

const configuration = { enabled: true, allowViewerBrowser: false, allowViewerFile: false,
  common: ['localCreate', 'localRead', 'localInput', 'localNotifications'], devices: {}, enabledDevices: [] };
const patient = { timeout: 200_000 };

let app;
let client;
before(async () => {
  if (!hasXdotool()) return;
  app = await startApp({ data: { 'mcp.configuration': JSON.stringify(configuration) } });
  client = new Client({ name: 'shell-agent', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: tool, args: ['mcp'], env: app.toolEnvironment }));
  // The session's first call waits for the person at the computer.
  const first = client.callTool({ name: 'list_local_terminals', arguments: {} }, undefined, patient);
  const [panel] = await waitForPanels(app.pid, 1);
  await answer(app.pid, panel, true);
  assert.equal((await first).isError, undefined);
});
after(async () => {
  await client?.close();
  await app?.stop();
});

const needsXdotool = { skip: !hasXdotool() && 'needs xdotool' };
const textOf = (result) => result.content.map((item) => item.text).join('');
async function call(name, args = {}) {
  const result = await client.callTool({ name, arguments: args }, undefined, patient);
  return { failed: result.isError === true, text: textOf(result) };
}
async function listed() {
  return JSON.parse((await call('list_local_terminals')).text);
}
// A new shell, once it runs (only running shells are listed and found).
async function newShell() {
  const created = await call('create_local_terminal');
  assert.equal(created.failed, false, created.text);
  const { tab_id: tab } = JSON.parse(created.text);
  // The sanitizer build starts shells slowly: a minute is allowed.
  for (const start = Date.now(); !(await listed()).some((shell) => shell.tab_id === tab);) {
    assert.ok(Date.now() - start < 60_000, 'the new shell never ran');
    await delay(50);
  }
  return tab;
}

test('a command written with submit runs in the shell and its output is read back', needsXdotool, async () => {
  const tab = await newShell();
  const written = await call('write_local_terminal', { tab_id: tab, text: 'echo $((6*7))', submit: true });
  assert.deepEqual(JSON.parse(written.text), { state: 'queued' });
  let screen = '';
  for (const start = Date.now(); !/^42\s*$/m.test(screen.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, ''));) {
    assert.ok(Date.now() - start < 60_000, `no 42 on the screen: ${screen.slice(-400)}`);
    await delay(50);
    const read = await call('read_local_terminal', { tab_id: tab.toLowerCase() });
    assert.equal(read.failed, false, read.text);
    screen = read.text;
  }
});

test('input sizes, ids and the bell', needsXdotool, async () => {
  const tab = await newShell();
  const cases = [
    { args: { text: '', submit: true }, ok: true },
    { args: { text: '' }, error: 'Invalid input size.' },
    { args: { text: 'a'.repeat(8191), submit: true }, ok: true },
    { args: { text: 'a'.repeat(8192), submit: true }, error: 'Invalid input size.' },
    { args: { text: '\u20ac'.repeat(2731) }, error: 'Invalid input size.' },
    { args: { text: 'x', tab_id: 'not-a-tab' }, error: 'Unknown local shell.' },
    { args: { text: 'x', tab_id: '00000000-0000-4000-8000-000000000000' }, error: 'Unknown local shell.' },
  ];
  for (const { args, ok, error } of cases) {
    const written = await call('write_local_terminal', { tab_id: tab.toLowerCase(), ...args });
    const name = JSON.stringify(args).slice(0, 60);
    if (ok) assert.deepEqual(JSON.parse(written.text), { state: 'queued' }, name);
    else assert.deepEqual(written, { failed: true, text: error }, name);
  }
  // Ctrl-U clears whatever the cases left on the command line.
  await call('write_local_terminal', { tab_id: tab, text: '\u0015' });

  for (const enabled of [true, false]) {
    const set = await call('set_local_terminal_notifications', { tab_id: tab, enabled });
    assert.deepEqual(JSON.parse(set.text), { notifications_enabled: enabled, tab_id: tab });
    const entry = (await listed()).find((shell) => shell.tab_id === tab);
    assert.equal(entry.notifications_enabled, enabled);
  }
});

test('no more than 20 shells open across the workspace', needsXdotool, async () => {
  for (let opened = 0; ; ++opened) {
    assert.ok(opened <= 20, 'a 21st shell opened');
    const created = await call('create_local_terminal');
    if (created.failed) {
      assert.equal(created.text, 'Unable to open another local shell.');
      break;
    }
  }
  for (const start = Date.now(); (await listed()).length < 20;) {
    assert.ok(Date.now() - start < 120_000, 'the shells never all ran');
    await delay(50);
  }
  assert.equal((await listed()).length, 20);
});
