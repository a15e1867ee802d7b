// `vexa mcp` between the npm MCP client and the real application's agent socket.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { spawn } from 'node:child_process';
import os from 'node:os';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { rawTool, startApp, tool } from './testing/app.mjs';

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.stop(); });

test('an agent started with the client library reaches the app: initialize, ping, no tools while off', async () => {
  const client = new Client({ name: 'node-test-agent', version: '1.0.0' });
  const transport = new StdioClientTransport({ command: tool, args: ['mcp'], env: app.toolEnvironment, stderr: 'pipe' });
  await client.connect(transport);
  try {
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: true } });
    assert.deepEqual(await client.ping(), {});
    assert.deepEqual((await client.listTools()).tools, []);
  } finally {
    await client.close();
  }
});

test('the protocol version is echoed when known, else the newest is answered', async () => {
  const cases = [
    { sent: '2025-06-18', answered: '2025-06-18' },
    { sent: '2025-11-25', answered: '2025-11-25' },
    { sent: '1999-01-01', answered: '2025-11-25' },
    { sent: undefined, answered: '2025-11-25' },
  ];
  for (const { sent, answered } of cases) {
    const agent = rawTool(app.toolEnvironment);
    const params = { capabilities: {}, clientInfo: { name: 'raw', version: '1' } };
    if (sent !== undefined) params.protocolVersion = sent;
    agent.send({ jsonrpc: '2.0', id: 0, method: 'initialize', params });
    const reply = await agent.next();
    assert.equal(reply.id, 0);
    assert.equal(reply.result.protocolVersion, answered, `sent ${sent}`);
    // The tool ends, with status 0, when the agent closes its side.
    agent.child.stdin.end();
    assert.equal(await agent.exited, 0);
  }
});

test('without an app listening the tool fails with one line naming the socket it looked for', async () => {
  const uid = os.userInfo().uid;
  const cases = [
    { env: { XDG_RUNTIME_DIR: app.runtime, VEXA_BUNDLE_IDENTIFIER: `${app.id}.absent` },
      looked: `${app.runtime}/${app.id}.absent.command.sock` },
    // An agent's bare environment has no runtime folder: the system's own is used.
    { env: { VEXA_BUNDLE_IDENTIFIER: `${app.id}.absent` }, looked: `/run/user/${uid}/${app.id}.absent.command.sock` },
    { env: { XDG_RUNTIME_DIR: '' }, looked: `/run/user/${uid}/dev.quenmor.vexa.command.sock` },
  ];
  for (const { env, looked } of cases) {
    const agent = rawTool(env);
    assert.equal(await agent.exited, 1);
    const lines = agent.stderr().trimEnd().split('\n');
    assert.equal(lines.length, 1);
    assert.match(lines[0], new RegExp(`no agent socket at ${looked.replace(/[.]/g, '\\.')}:`));
  }
});

test('the tool ends with status 0 when the app goes away', async () => {
  const other = await startApp();
  const agent = rawTool(other.toolEnvironment);
  agent.send({ jsonrpc: '2.0', id: 'first', method: 'ping' });
  assert.deepEqual(await agent.next(), { jsonrpc: '2.0', id: 'first', result: {} });
  await other.stop();
  assert.equal(await agent.exited, 0);
});

// The other commands: one request line per connection, one reply line printed or failed with.
function runTool(args, env) {
  return new Promise((resolve) => {
    const child = spawn(tool, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.once('exit', (status) => resolve({ status, stdout, stderr }));
  });
}

test('the command-line requests answer through the app', async () => {
  const cases = [
    { args: ['list'], status: 0, stdout: 'No paired devices available.\n' },
    // Outside any of the app's shells: the tab is unknown to it.
    { args: ['notifications', 'status'], status: 1,
      stderr: 'vexa: Run this command from its original, approved VEXA terminal tab.\n' },
    { args: ['notifications', 'maybe'], status: 2 },
    { args: ['notifications', 'on', '--to', 'Nobody'], status: 1,
      stderr: "vexa: Choose one notification recipient by exact name or full peer ID from 'vexa list'.\n" },
    // Not an http(s) address: refused by the tool itself; an http address the app cannot take, by the app.
    { args: ['notify', '--open', 'ftp://x', 'hello'], status: 2,
      stderrStart: "vexa: --open takes home, screen, files, terminal or an http(s) address, not 'ftp://x'\n" },
    { args: ['notify', '--open', 'http://[::1', 'hello'], status: 1,
      stderr: 'vexa: Choose home, screen, files, an HTTP(S) URL, or terminal with an existing VEXA tab.\n' },
    { args: ['open', '/nonexistent/file'], status: 1, stderr: 'vexa: /nonexistent/file: No such file or directory\n' },
    { args: ['send'], status: 2 },
    { args: ['notify', '--to'], status: 2 },
    { args: ['frobnicate'], status: 2 },
  ];
  for (const { args, status, stdout, stderr, stderrStart } of cases) {
    const ran = await runTool(args, app.toolEnvironment);
    assert.equal(ran.status, status, `${args.join(' ')}: ${ran.stderr}`);
    if (stdout !== undefined) assert.equal(ran.stdout, stdout, args.join(' '));
    if (stderr !== undefined) assert.equal(ran.stderr, stderr, args.join(' '));
    if (stderrStart !== undefined) assert.ok(ran.stderr.startsWith(stderrStart), `${args.join(' ')}: ${ran.stderr}`);
  }
});
