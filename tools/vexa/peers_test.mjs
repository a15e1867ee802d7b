// The device tools of a real app without paired computers, through `vexa mcp` and the npm MCP client:
// a call outside the schema shows no panel; one naming an unknown device is asked like any other (before
// that, the session learns nothing of the device) and, allowed, told the device is unknown; the peer
// list is empty.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { startApp, tool } from './testing/app.mjs';
import { answer, hasXdotool, panels, waitForPanels } from './testing/panel.mjs';

const configuration = { enabled: true, allowViewerBrowser: false, allowViewerFile: false,
  common: ['peers', 'notify'], devices: {}, enabledDevices: [] };
const patient = { timeout: 200_000 };
const needsXdotool = { skip: !hasXdotool() && 'needs xdotool' };

let app;
before(async () => {
  if (hasXdotool()) app = await startApp({ data: { 'mcp.configuration': JSON.stringify(configuration) } });
});
after(async () => { await app?.stop(); });

const textOf = (result) => result.content.map((item) => item.text).join('');

test('an unknown device is told only to an allowed session; list_peers is one text item "[]"', needsXdotool, async () => {
  const client = new Client({ name: 'peers-agent', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: tool, args: ['mcp'], env: app.toolEnvironment }));
  try {
    // Arguments outside the schema are the session's to refuse, before the service sees the call.
    await assert.rejects(
      client.callTool({ name: 'screen_click',
        arguments: { peer_id: 'NO-SUCH-PEER', screen_id: crypto.randomUUID(), x: 1.5, y: 0.5 } }, undefined, patient),
      { code: -32602, message: /Arguments do not match the tool schema/ });
    assert.deepEqual(panels(app.pid), [], 'a click outside the picture showed no panel');

    const naming = client.callTool(
      { name: 'send_notification', arguments: { peer_id: 'NO-SUCH-PEER', message: 'built' } }, undefined, patient);
    const [panel] = await waitForPanels(app.pid, 1);
    await answer(app.pid, panel, true);
    const refused = await naming;
    assert.equal(refused.isError, true);
    assert.equal(textOf(refused), 'Unknown device.');

    const result = await client.callTool({ name: 'list_peers', arguments: {} }, undefined, patient);
    assert.equal(result.isError, undefined, textOf(result));
    assert.deepEqual(result.content, [{ type: 'text', text: '[]' }]);
    assert.deepEqual(panels(app.pid), [], 'the allowed session was not asked again');
  } finally {
    await client.close();
  }
});
