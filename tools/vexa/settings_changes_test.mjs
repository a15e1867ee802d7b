// An agent session of the real app while the person changes the agent settings in the app's own settings
// window, reached through its accessibility tree: a permission switched on announces a changed tool list,
// a revoked session is refused from then on without an announcement, and the service switched off
// announces a list that is empty. The upload folder is chosen there in the real folder chooser.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

import { accessible, binaryDir, startApp, tool } from './testing/app.mjs';
import { answer, hasXdotool, screenshot, waitForPanels, windows } from './testing/panel.mjs';

const configuration = { enabled: true, allowViewerBrowser: false, allowViewerFile: false, common: ['power'],
  devices: {}, enabledDevices: [] };
const patient = { timeout: 200_000 };
const needsXdotool = { skip: !hasXdotool() && 'needs xdotool' };
const textOf = (result) => result.content.map((item) => item.text).join('');

let app;
before(async () => {
  if (hasXdotool()) app = await startApp({ accessible: true, data: { 'mcp.configuration': JSON.stringify(configuration) } });
});
after(async () => { await app?.stop(); });

async function until(what, check, seconds = 30) {
  for (const start = Date.now(); !(await check());) {
    assert.ok(Date.now() - start < seconds * 1000, what);
    await delay(100);
  }
}
// A shown control of the settings window, pressed the way assistive technology presses it.
async function press(role, name) {
  await until(`no ${role} "${name}" to press`, () => accessible(app, 'press', role, name));
}

function openAgentSettings() {
  const objectPath = `/${app.id.replaceAll('.', '/')}`;
  execFileSync('gdbus', ['call', '--session', '--dest', app.id, '--object-path', objectPath,
    '--method', 'org.gtk.Actions.Activate', 'settings', '[]', '{}'], { stdio: 'ignore' });
  return press('push button', 'Agent Tools');
}

test('the settings window changes what a running session may do', needsXdotool, async () => {
  const client = new Client({ name: 'watched-agent', version: '1.0.0' });
  let announced = 0;
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => { ++announced; });
  await client.connect(new StdioClientTransport({ command: tool, args: ['mcp'], env: app.toolEnvironment }));
  const names = async () => (await client.listTools()).tools.map((entry) => entry.name);
  const sleepPrevention = () => client.callTool({ name: 'get_sleep_prevention', arguments: {} }, undefined, patient);
  try {
    assert.deepEqual(await names(), ['get_sleep_prevention', 'set_sleep_prevention']);
    const first = sleepPrevention();
    const [panel] = await waitForPanels(app.pid, 1);
    await answer(app.pid, panel, true);
    assert.equal((await first).isError, undefined);

    await openAgentSettings();

    await press('check box', 'List paired devices');
    await until('no list_changed after a permission was switched on', () => announced === 1);
    assert.deepEqual(await names(), ['list_peers', 'get_sleep_prevention', 'set_sleep_prevention']);

    // The session's row, revoked: refused from now on, with no announcement.
    await press('push button', 'Revoke');
    await until('the revoked session still runs tools', async () => (await sleepPrevention()).isError === true);
    assert.equal(textOf(await sleepPrevention()), 'The agent session was revoked on this computer.');
    await delay(500);
    assert.equal(announced, 1, 'a revoke announced a changed list');

    await press('check box', 'Let coding agents use VEXA');
    await until('no list_changed after the service was switched off', () => announced === 2);
    assert.deepEqual(await names(), []);
  } finally {
    await client.close();
  }
});

test('the upload folder is chosen in the real folder chooser, its path typed', needsXdotool, async () => {
  const folder = path.join(app.runtime, 'uploads');
  fs.mkdirSync(folder, { recursive: true });
  await openAgentSettings();
  await press('push button', 'Choose Folder…');
  let chooser;
  await until('no folder chooser', () => (chooser = windows(app.pid).find((shown) => shown.name !== 'VEXA')));
  execFileSync('xdotool', ['windowfocus', '--sync', chooser.window]);
  execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+l']);
  execFileSync('xdotool', ['type', '--delay', '20', `${folder}/`]);
  await delay(300);
  screenshot(binaryDir, 'agent-settings-folder-chooser');
  execFileSync('xdotool', ['key', 'Return']);
  await until('the chosen folder is not shown', () => accessible(app, 'find', 'label', folder));
  assert.ok(accessible(app, 'find', 'push button', 'Change…'));
  assert.ok(accessible(app, 'find', 'push button', 'Remove'));
  // The folder's row is at the foot of the page: scrolled to for the picture.
  const main = windows(app.pid).find((shown) => shown.name === 'VEXA');
  execFileSync('xdotool', ['mousemove', String(main.X + main.WIDTH / 2), String(main.Y + main.HEIGHT / 2),
    'click', '--repeat', '30', '--delay', '20', '5']);
  await delay(500);
  screenshot(binaryDir, 'agent-settings-folder-chosen');
});
