// Two apps on one display, each with its own settings, data and keyring, through the real push gateway
// and broker, each used by its own agent through `vexa mcp` and the npm MCP client. The agents pair the
// two computers and run guest exchanges between them, by hand and by typed code; the people at both confirm
// every comparison, with real clicks or through the accessibility tree.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';
import { execFileSync } from 'node:child_process';
import os from 'node:os';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { accessible, binaryDir, placeOf, startApp, tool } from './testing/app.mjs';
import { answer, click, hasXdotool, moveWindow, resizeWindow, screenshot, waitForPanels, windows }
  from './testing/panel.mjs';
import { startPushServices } from './testing/push.mjs';

const configuration = { enabled: true, allowViewerBrowser: false, allowViewerFile: false,
  common: ['peers', 'pairingQR', 'pairingCode', 'joinPairing', 'guestGet', 'guestInput'], devices: {},
  enabledDevices: [] };
const patient = { timeout: 200_000 };
const needsXdotool = { skip: !hasXdotool() && 'needs xdotool' };
const textOf = (result) => result.content.map((item) => item.text ?? '').join('');

let push;
const apps = {};
const agents = {};
before(async () => {
  if (!hasXdotool()) return;
  push = await startPushServices();
  for (const name of ['a', 'b']) {
    apps[name] = await startApp({ push, ownKeychain: true, accessible: true,
      data: { 'mcp.configuration': JSON.stringify(configuration) } });
    const client = new Client({ name: `agent-${name}`, version: '1.0.0' });
    await client.connect(new StdioClientTransport({ command: tool, args: ['mcp'], env: apps[name].toolEnvironment }));
    agents[name] = client;
    // Each session's first call waits for the person at its computer.
    const first = client.callTool({ name: 'list_peers', arguments: {} }, undefined, patient);
    const [panel] = await waitForPanels(apps[name].pid, 1);
    await answer(apps[name].pid, panel, true);
    assert.deepEqual(JSON.parse(textOf(await first)), []);
  }
});
after(async () => {
  for (const client of Object.values(agents)) await client.close();
  for (const app of Object.values(apps)) await app.stop();
  await push?.stop();
});

async function call(name, tool, args = {}, options = {}) {
  const result = await agents[name].callTool({ name: tool, arguments: args }, undefined, { ...patient, ...options });
  return { failed: result.isError === true, text: textOf(result), content: result.content };
}

// The app's sheet: its shown window that is neither the main window nor a panel.
function sheetOf(name) {
  return windows(apps[name].pid).find((shown) => shown.name !== 'VEXA' && shown.WIDTH !== 490);
}
async function waitFor(what, check, seconds = 60) {
  for (const start = Date.now(); ;) {
    const value = await check();
    if (value) return value;
    if (Date.now() - start > seconds * 1000) {
      screenshot(binaryDir, 'two-apps-failure');
      throw new Error(`${what}\n--- a:\n${apps.a.log().slice(-2000)}\n--- b:\n${apps.b.log().slice(-2000)}`);
    }
    await delay(100);
  }
}

test('the agents pair the two computers; each then lists the other', needsXdotool, async () => {
  const offered = await call('a', 'get_invitation_code');
  assert.equal(offered.failed, false, offered.text);
  const invitation = JSON.parse(offered.text);
  assert.deepEqual(Object.keys(invitation), ['code', 'expires_at']);
  assert.match(invitation.expires_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  // The code on offer is given again; the other method is refused while it is.
  assert.deepEqual(JSON.parse((await call('a', 'get_invitation_code')).text), invitation);
  assert.deepEqual(await call('a', 'get_pairing_qr'),
    { failed: true, text: 'Another pairing method is in use or push registration is unavailable.',
      content: [{ type: 'text', text: 'Another pairing method is in use or push registration is unavailable.' }] });

  // An agent that gives up while the people compare abandons its computer's side of the pairing, and A's
  // comparison ends with it. The code was spent on that attempt: A's agent is given a new one.
  const abort = new AbortController();
  const abandoned = call('b', 'enter_invitation_code', { code: invitation.code }, { signal: abort.signal });
  await waitFor("B's comparison sheet", () => sheetOf('b'));
  await waitFor("A's comparison sheet", () => sheetOf('a'));
  abort.abort('changed its mind');
  await assert.rejects(abandoned);
  await waitFor('both sheets close with the abandoned pairing', () => !sheetOf('a') && !sheetOf('b'));
  const renewed = await waitFor('a new code on A', async () => {
    const again = await call('a', 'get_invitation_code');
    return !again.failed && JSON.parse(again.text);
  });
  assert.notEqual(renewed.code, invitation.code);

  const joined = call('b', 'enter_invitation_code', { code: ` ${renewed.code}\n` });
  // Both show the comparison; B's sheet goes beside A's.
  const sheetA = await waitFor("A's comparison sheet", () => sheetOf('a'));
  let sheetB = await waitFor("B's comparison sheet", () => sheetOf('b'));
  moveWindow(sheetB.window, 800, 0);
  sheetB = await waitFor("B's sheet moved", () => sheetOf('b')?.X === 800 && sheetOf('b'));
  await delay(500);
  screenshot(binaryDir, 'two-apps-pairing-comparison');
  // A real click on "Codes Match, Pair" in each sheet, once: a confirmed sheet shows its cancel there.
  for (const [name, sheet] of [['a', sheetA], ['b', sheetB]]) {
    const place = await waitFor(`${name}'s "Codes Match, Pair"`, () => placeOf(apps[name], 'push button', 'Codes Match, Pair'));
    await click(sheet.X + place.x + Math.round(place.width / 2), sheet.Y + place.y + Math.round(place.height / 2));
  }
  const result = await joined;
  assert.equal(result.failed, false, result.text);
  assert.deepEqual(JSON.parse(result.text), { state: 'paired' });
  await waitFor('both sheets close on the pairing', () => !sheetOf('a') && !sheetOf('b'));

  const listed = {};
  for (const name of ['a', 'b']) {
    listed[name] = await waitFor(`${name} lists its peer`, async () => {
      const peers = JSON.parse((await call(name, 'list_peers')).text);
      return peers.length === 1 && peers;
    });
  }
  // B joined A: B reaches A as a paired computer, A keeps B as a device it added.
  assert.equal(listed.b[0].paired_mac, true);
  assert.equal(listed.a[0].paired_mac, false);
  assert.notEqual(listed.a[0].peer_id, listed.b[0].peer_id);
  for (const name of ['a', 'b']) assert.match(listed[name][0].peer_id, /^[0-9A-F]{32}$/);
});

test('a manual guest exchange carried by the two agents ends connected', needsXdotool, async () => {
  // B joins: its agent makes the offer, and B shows the session.
  const offer = await call('b', 'get_guest_exchange', { kind: 'offer' });
  assert.equal(offer.failed, false, offer.text);
  const viewer = JSON.parse(offer.text);
  assert.deepEqual(Object.keys(viewer), ['code', 'expires_at', 'session_id']);
  // A hosts: its agent enters the offer, which waits for the person at A.
  const entered = await call('a', 'enter_guest_exchange', { kind: 'offer', value: viewer.code });
  assert.equal(entered.failed, false, entered.text);
  const host = JSON.parse(entered.text);
  assert.equal(host.state, 'awaiting_approval');
  const answerOf = { kind: 'answer', session_id: host.session_id };
  assert.deepEqual(await call('a', 'get_guest_exchange', answerOf), { failed: true,
    text: 'The manual guest code is not ready. Complete any comparison in VEXA.',
    content: [{ type: 'text', text: 'The manual guest code is not ready. Complete any comparison in VEXA.' }] });

  // A's home page shows the comparison, Allow pressed through A's accessibility tree.
  const { window: mainA } = windows(apps.a.pid).find((shown) => shown.name === 'VEXA');
  resizeWindow(mainA, 1200, 900);
  moveWindow(mainA, 400, 0);
  await waitFor("A's window in place",
    () => windows(apps.a.pid).find((shown) => shown.window === mainA && shown.X === 400 && shown.HEIGHT === 900));
  await waitFor("A's comparison", () => accessible(apps.a, 'find', 'push button', 'The codes match: Allow'));
  screenshot(binaryDir, 'two-apps-guest-host-approval');
  assert.equal(accessible(apps.a, 'find', 'label', 'Connected'), false);
  await waitFor("A's Allow", () => accessible(apps.a, 'press', 'push button', 'The codes match: Allow'));
  let answer;
  await waitFor("A's answer", async () => {
    const fetched = await call('a', 'get_guest_exchange', answerOf);
    answer = !fetched.failed && JSON.parse(fetched.text);
    return answer;
  });
  assert.deepEqual(Object.keys(answer), ['code', 'expires_at', 'session_id']);
  // B takes the answer and shows its own comparison; A's window and B's main window make room for it.
  moveWindow(mainA, 700, 0);
  moveWindow(windows(apps.b.pid).find((shown) => shown.name === 'VEXA').window, 0, 650);
  const answered = { kind: 'answer', session_id: viewer.session_id, value: answer.code };
  const taken = await call('b', 'enter_guest_exchange', answered);
  assert.equal(taken.failed, false, taken.text);
  assert.deepEqual(JSON.parse(taken.text), { session_id: viewer.session_id, state: 'awaiting_approval' });
  const sheetB = await waitFor("B's joining sheet", () => sheetOf('b'));
  await delay(1000);
  screenshot(binaryDir, 'two-apps-guest-viewer-approval');
  // "The codes match: Connect"; connected, B's sheet closes and the guest's page is where B's home goes (B
  // stays on its terminal page until the person goes home); its tools wait while A allows neither its
  // terminal nor its screen.
  assert.ok(sheetB);
  await waitFor("B's Connect", () => accessible(apps.b, 'press', 'push button', 'The codes match: Connect'));
  await waitFor("B's sheet closed", () => !sheetOf('b'));
  await waitFor("B's Home", () => accessible(apps.b, 'press', 'push button', 'Home'));
  await waitFor("B's tools on the guest's page",
    () => accessible(apps.b, 'find', 'label', 'Waiting for the other computer to allow something.'));
  // ... and A, handed over from its invitation, shows its guest's own page with the guest's services.
  await waitFor("A shows its guest's services", () => accessible(apps.a, 'find', 'panel', 'Screen'));
  await delay(500);
  screenshot(binaryDir, 'two-apps-guest-connected');
  // The answer was taken once: the session no longer waits for one.
  const again = await call('b', 'enter_guest_exchange', answered);
  assert.deepEqual([again.failed, again.text], [true, 'Unknown or expired outgoing offer.']);
});

test('a guest invitation by typed code, through the push gateway, ends connected', needsXdotool, async () => {
  const offered = await call('a', 'get_guest_exchange', { kind: 'code' });
  assert.equal(offered.failed, false, offered.text);
  const invitation = JSON.parse(offered.text);
  assert.deepEqual(Object.keys(invitation), ['code', 'expires_at', 'session_id']);
  // B's agent enters the code; its call answers once the person at A allowed the comparison, and the
  // person at B then allows it on B's sheet (pressed through the accessibility tree).
  const entering = call('b', 'enter_guest_exchange', { kind: 'code', value: ` ${invitation.code}\n` });
  await waitFor("A's Allow", () => accessible(apps.a, 'press', 'push button', 'The codes match: Allow'));
  const entered = await entering;
  assert.equal(entered.failed, false, entered.text);
  const viewer = JSON.parse(entered.text);
  assert.notEqual(viewer.session_id, invitation.session_id);
  assert.equal(viewer.state, 'viewerApproval');
  await waitFor("B's comparison", () => accessible(apps.b, 'find', 'push button', 'The codes match: Connect'));
  screenshot(binaryDir, 'two-apps-guest-code-viewer-approval');
  // The person at B reads the codes before pressing Connect: by then A's checks, begun with its answer,
  // have run out unanswered, and A waits for B's.
  await delay(12000);
  await waitFor("B's Connect", () => accessible(apps.b, 'press', 'push button', 'The codes match: Connect'));
  // Connected, the sheet closes and B's home shows the guest's page.
  await waitFor("B's sheet closed", () => !sheetOf('b'));
  await waitFor("B's Home", () => accessible(apps.b, 'press', 'push button', 'Home'));
  await waitFor("B's guest page",
    () => accessible(apps.b, 'find', 'label', 'Waiting for the other computer to allow something.'));
  screenshot(binaryDir, 'two-apps-guest-code-connected');
});

test("B's page of A holds the agent controls, which say when the service is off", needsXdotool, async () => {
  const mainB = windows(apps.b.pid).find((shown) => shown.name === 'VEXA');
  moveWindow(mainB.window, 0, 0);
  const openPageOfA = async () => {
    // A's row in B's sidebar, under the paired computers.
    // A's row is named after this machine, where both apps run.
    for (const control of ['Home', os.hostname()])
      await waitFor(`B's "${control}"`, () => accessible(apps.b, 'press', 'push button', control));
    await waitFor("B's page of A", () => accessible(apps.b, 'find', 'push button', 'Agent permissions'));
  };
  const serviceOff = 'The agent service is off: these switches take effect once it is on.';
  await openPageOfA();
  assert.equal(accessible(apps.b, 'find', 'label', serviceOff), false);

  // The service switched off in B's settings.
  const objectPath = `/${apps.b.id.replaceAll('.', '/')}`;
  execFileSync('gdbus', ['call', '--session', '--dest', apps.b.id, '--object-path', objectPath,
    '--method', 'org.gtk.Actions.Activate', 'settings', '[]', '{}'],
  { stdio: 'ignore', env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: apps.b.bus } });
  await waitFor("B's agent settings", () => accessible(apps.b, 'press', 'push button', 'Agent Tools'));
  await waitFor("B's service off", () => accessible(apps.b, 'press', 'check box', 'Let coding agents use VEXA'));
  await openPageOfA();
  await waitFor('the page says the service is off', () => accessible(apps.b, 'find', 'label', serviceOff));
  await delay(500);
  screenshot(binaryDir, 'two-apps-device-controls-service-off', mainB.window);
});
