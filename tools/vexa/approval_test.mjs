// Agent sessions asking the person at this computer: `vexa mcp` with the npm MCP client against the real
// app, its approval panel answered with real clicks on the test display.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { binaryDir, startApp, tool } from './testing/app.mjs';
import { answer, hasXdotool, panels, screenshot, waitForPanels } from './testing/panel.mjs';

const configuration = { enabled: true, allowViewerBrowser: false, allowViewerFile: false, common: ['power'],
  devices: {}, enabledDevices: [] };
// The panel waits up to 90 s for its answer: longer than the client's own default of 60 s.
const patient = { timeout: 200_000 };
const denied = 'The agent session was declined on this computer.';

let app;
before(async () => {
  if (hasXdotool()) app = await startApp({ data: { 'mcp.configuration': JSON.stringify(configuration) } });
});
after(async () => { await app?.stop(); });

// One agent session through `vexa mcp`, closed after `body`.
async function asAgent(name, body) {
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: tool, args: ['mcp'], env: app.toolEnvironment }));
  try {
    await body(client);
  } finally {
    await client.close();
  }
}
const textOf = (result) => result.content.map((item) => item.text).join('');
const sleepPrevention = { name: 'get_sleep_prevention', arguments: {} };

const needsXdotool = { skip: !hasXdotool() && 'needs xdotool' };

test('the settings decide the tools listed', needsXdotool, () => asAgent('lister', async (client) => {
  const names = (await client.listTools()).tools.map((entry) => entry.name);
  assert.deepEqual(names, ['get_sleep_prevention', 'set_sleep_prevention']);
}));

test('two calls of a fresh session wait on one panel; Allow runs both and no later call asks', needsXdotool,
  () => asAgent('allowed-agent', async (client) => {
    const calls = [client.callTool(sleepPrevention, undefined, patient), client.callTool(sleepPrevention, undefined, patient)];
    const [panel] = await waitForPanels(app.pid, 1);
    // Drawn once mapped: the shot waits a moment for the first frame.
    await new Promise((resolve) => setTimeout(resolve, 500));
    screenshot(binaryDir, 'agent-approval-panel');
    await answer(app.pid, panel, true);
    const results = await Promise.all(calls);
    for (const result of results) {
      assert.equal(result.isError, undefined, textOf(result));
      assert.deepEqual(Object.keys(JSON.parse(textOf(result))), ['enabled', 'has_lid', 'keep_awake_with_lid_closed', 'mode']);
    }
    assert.equal(textOf(results[0]), textOf(results[1]));
    const later = await client.callTool(sleepPrevention, undefined, patient);
    assert.equal(textOf(later), textOf(results[0]));
    assert.deepEqual(panels(app.pid), []);
  }));

test('Cancel declines the session: that call and every later one fail without a panel', needsXdotool,
  () => asAgent('declined-agent', async (client) => {
    const call = client.callTool(sleepPrevention, undefined, patient);
    const [panel] = await waitForPanels(app.pid, 1);
    await answer(app.pid, panel, false);
    const result = await call;
    assert.equal(result.isError, true);
    assert.equal(textOf(result), denied);
    const later = await client.callTool(sleepPrevention, undefined, patient);
    assert.equal(textOf(later), denied);
    assert.deepEqual(panels(app.pid), []);
  }));

test('aborting the only call waiting takes the panel away and leaves the session unapproved', needsXdotool,
  () => asAgent('impatient-agent', async (client) => {
    const abort = new AbortController();
    const call = client.callTool(sleepPrevention, undefined, { ...patient, signal: abort.signal });
    await waitForPanels(app.pid, 1);
    abort.abort('changed its mind');
    await assert.rejects(call);
    await waitForPanels(app.pid, 0);
    // Still unapproved: the next call asks again.
    const next = client.callTool(sleepPrevention, undefined, patient);
    const [panel] = await waitForPanels(app.pid, 1);
    await answer(app.pid, panel, false);
    assert.equal(textOf(await next), denied);
  }));
