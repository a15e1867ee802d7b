// Two real applications in the two-hosts lab, "a" the host on an X display of its own and "b" its viewer on
// this one, paired and connected through their windows as the walk does (two_hosts_run_test.sh walk), then
// used for one feature after another, each a step of its own:
//   - pairing: A's Add Device code copied, pasted into B's Pair a computer, the same comparison code
//     confirmed on both sheets; B opens A's page and connects; A lets B type into its terminals.
//   - the screen: A lets B view its screen (A's person logged in at its console); B opens it from A's page
//     and A's display, its background a colour of its own, shows in B's view. A lets B control it: B's
//     click in its view lands on an X client on A's display where the view shows it; a click while A has
//     taken control back never lands. A switches the screen off and B's view ends.
//   - the agent: on B, the npm MCP client through `vexa mcp` (B's person having switched on the agent and
//     its terminal tools for A) lists A, is allowed on B's panel, opens a shell on A and reads what it
//     printed; a session refused on B's panel gets nothing. A then switches B's terminal off on its
//     permissions page: B's agent is refused; switched back to Type, it opens a shell again.
//   - the web: a web server on A's loopback only (two_hosts_web_server.py: files, and a WebSocket echo on the
//     same port). A enables B's browser on its permissions page; B opens the browser from A's page, types
//     the server's address, and the served page shows in B's window, its WebSocket message echoed back.
//     A switches the browser off and B's browser tab of A closes at once.
// VEXA_EVERYTHING_STEPS=screen,agent,... runs the pairing and those steps alone.
// A failing step names itself; each step leaves PNGs of both windows in build/test-artifacts/
// (everything-<step>-a.png, -b.png), and a failure prints both applications' logs and the lab's.
// Root only (exit 77 otherwise); needs xdotool, xclip, xmodmap, secret-tool and ImageMagick.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { answer, panels, windows } from '../../../tools/vexa/testing/panel.mjs';
import { call, patient, startAgent as startAgentOf, textOf } from './two_hosts_agent_client.mjs';
import { clickRecorder, DEVICE_A, scenario } from './two_hosts_scenario.mjs';
import { SCREEN, SCREEN_CONTROL, SCREEN_VIEW, screenOfA } from './two_hosts_screen_of_a.mjs';

const paired = scenario('everything', { consoleSession: true, ownDisplayForA: true });
const { labScript, build, lab, apps, Application, until, press, geometry, inHost, grab, colourCount, shot, shots, step } = paired;
const tool = path.join(build, 'libexec', 'vexa', 'vexa');
const settingsTool = path.join(build, 'tests', 'two_hosts_agent_settings');
// B's agent, allowed on B's panel, and the shell it opened on A.
let agent;
let shell;
paired.beforeStop(() => agent?.close().catch(() => {}));

// A's screen, its display's background a colour found nowhere in either window.
const screen = screenOfA(paired);

step('screen: B opens A\'s screen from A\'s page; A\'s display reaches B\'s view; switched off on A it ends on B',
  'screen', () => screen.painted(async () => {
    const { a, b } = apps;
    assert.equal(screen.patternOnB(), 0, 'B\'s window shows the pattern before any screen');
    // The tile's glyph, green on its dark preview, right of the terminal's.
    assert.ok(!screen.tile(), 'B\'s page of A offers A\'s screen before A allowed it');
    await until('A\'s screen offered on B\'s page of A', () => {
      a.pick(SCREEN, SCREEN_VIEW);
      return screen.tile();
    }, 30);
    screen.pressTile();
    // A's display, shrunk into B's view: both windows, and the pattern around them.
    await until('A\'s display in B\'s view', () => screen.patternOnB() > 20000, 60);
    shots('screen-shown');
    // An X client on A's display, below both windows, that prints where it is clicked. A lets B control
    // its screen; B's clicks in its view land there, at the place of A's display they show.
    const { tester, clicks } = clickRecorder(['-geometry', '300x200+1200+700'], a.display);
    try {
      await until('the X client on A', () => spawnSync('xwininfo', ['-name', 'Event Tester'], { env: a.env }).status === 0,
        30);
      // A's display fills B's view: the pattern reaches each of the view's edges.
      const inView = screen.inView();
      const near = (target) => clicks.some(([x, y]) => Math.abs(x - target[0]) <= 6 && Math.abs(y - target[1]) <= 6);
      // Clicks at `target` of A's display through B's view, while `grant` is pressed on A, until one lands.
      const clickThrough = (what, grant, target) => until(what, async () => {
        a.pick(SCREEN, grant);
        press(b.main, ...inView(target));
        await delay(500);
        return near(target);
      }, 45);
      await clickThrough('B\'s click on A\'s X client', SCREEN_CONTROL, [1350, 800]);
      shots('screen-control');

      // A takes control back: once its switch shows View, B's click is dropped. A then gives control again,
      // and B's next click lands with nothing of the dropped one before it.
      await screen.level(SCREEN_VIEW, 'A\'s switch at View');
      press(b.main, ...inView([1250, 750]));
      await clickThrough('B\'s click once A gave control again', SCREEN_CONTROL, [1400, 850]);
      assert.ok(!near([1250, 750]), `B's click while A held control reached A: ${JSON.stringify(clicks)}`);
    } finally {
      tester.kill();
    }
    await screen.off();
  }));

// An agent of B.
const startAgent = (name) => startAgentOf({ labScript, lab, host: 'b', tool }, name);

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
      `${paired.fa}=terminalView,terminalInput`);
    assert.equal(written.status, 0, `B's agent settings: ${written.stdout}${written.stderr}`);
    apps.b = await Application.start('b');

    const refused = await startAgent('lab-agent-refused');
    try {
      const result = await firstCall(refused, false, 'list_peers');
      assert.equal(result.isError, true, `a session refused on B's panel went through: ${textOf(result)}`);
      assert.doesNotMatch(textOf(result), new RegExp(paired.fa), 'a refused session learns nothing of A');
    } finally {
      await refused.close();
    }

    agent = await startAgent('lab-agent');
    {
      const allowed = await firstCall(agent, true, 'list_peers');
      assert.notEqual(allowed.isError, true, `list_peers: ${textOf(allowed)}`);
      const [peer] = JSON.parse(textOf(allowed));
      assert.equal(peer.peer_id, paired.fa);
      for (const name of ['connect_peer', 'create_terminal', 'write_terminal', 'read_terminal'])
        assert.ok(peer.enabled_tools.includes(name), `${name} in ${peer.enabled_tools}`);
      // B's application was ended without a word to A, whose link to the old B stands until its silence
      // limit: until then A refuses B's new one as a duplicate.
      let said = '';
      await until('B\'s agent connected to A', async () => {
        const result = await agent.callTool({ name: 'connect_peer', arguments: { peer_id: paired.fa } }, undefined, patient);
        said = textOf(result);
        return !result.isError && JSON.parse(said).state === 'connected';
      }, 120).catch((error) => {
        throw new Error(`${error.message}; the last connect said ${said}`);
      });

      const { tab_id: tab } = await call(agent, 'create_terminal', { peer_id: paired.fa });
      assert.deepEqual(await call(agent, 'write_terminal', { peer_id: paired.fa, tab_id: tab,
        text: 'echo $((6*7)); hostname', submit: true }), { state: 'queued' });
      await showing(tab, '42 on A\'s shell', /^42\s*\n\s*vexa-lab-a\b/m);
      shell = tab;
    }
  });

// Waits for `pattern` on the screen of A's shell `tab`, read by B's agent; the screen last read in the error.
async function showing(tab, what, pattern) {
  let shown = '';
  await until(what, async () => {
    shown = textOf(await agent.callTool({ name: 'read_terminal', arguments: { peer_id: paired.fa, tab_id: tab } },
      undefined, patient));
    return pattern.test(shown);
  }, 60).catch((error) => {
    throw new Error(`${error.message}; the shell showed ${JSON.stringify(shown.slice(-2000))}`);
  });
}

// A's permissions page, B's row: the terminal's picker.
const TERMINAL = 'Terminal';

step('settings: A switches B\'s terminal off: B\'s agent is refused at once and on the next try; on again it works',
  'terminal-off', async () => {
    const { a } = apps;
    let said = '';
    await until('B\'s agent refused A\'s shell', async () => {
      a.pick(TERMINAL, 'Off');
      // A read, which changes nothing on A while the switch has not yet taken.
      const result = await agent.callTool({ name: 'read_terminal', arguments: { peer_id: paired.fa, tab_id: shell } },
        undefined, patient);
      said = textOf(result);
      return result.isError;
    }, 30).catch((error) => {
      throw new Error(`${error.message}; the last read said ${said.slice(-500)}`);
    });
    for (const [name, args] of [['create_terminal', {}], ['read_terminal', { tab_id: shell }],
      ['write_terminal', { tab_id: shell, text: 'echo refused > ~/not-typed', submit: true }]]) {
      const result = await agent.callTool({ name, arguments: { peer_id: paired.fa, ...args } }, undefined, patient);
      assert.equal(result.isError, true, `${name} after A switched B's terminal off: ${textOf(result)}`);
    }
    shots('terminal-off-refused');

    const tab = await until('a shell on A again', async () => {
      a.pick(TERMINAL, 'Type');
      const result = await agent.callTool({ name: 'create_terminal', arguments: { peer_id: paired.fa } }, undefined, patient);
      return !result.isError && JSON.parse(textOf(result)).tab_id;
    }, 30);
    assert.deepEqual(await call(agent, 'write_terminal', { peer_id: paired.fa, tab_id: tab, text: 'echo again-$((6*7))',
      submit: true }), { state: 'queued' });
    await showing(tab, 'the echo on A\'s new shell', /^again-42\b/m);
    // A refused write that had reached A's old shell would have run by now.
    assert.equal(fs.existsSync(path.join(lab, 'a', 'home', 'not-typed')), false, 'a refused write reached A\'s shell');
  });

// B's page of A, its window made taller for the step: the browser's tile below the terminal's while A's
// screen is off, its glyph where the terminal's tile, grown with A's shells listed in it, puts it.
const BROWSER_GLYPH = [440, 600, 560, 720];
const TALL = 1000;
const WEB_PORT = 8765;
// The served page: a band of its own colour, and below it a band that takes another once its WebSocket
// message came back from A's server.
const PAGE = [240, 120, 20];
const ECHOED = [20, 90, 230];
const hex = (rgb) => `#${rgb.map((v) => v.toString(16).padStart(2, '0')).join('')}`;

// Picks the browser level on A's permissions page, B's row: Enabled, else Off.
function browserLevel(enabled) {
  apps.a.pick('Browser', enabled ? 'Enabled' : 'Off');
}

// B's page of A, from B's home (B's application may have started again since the pairing, on another page):
// A's row in its sidebar. The page shows A's terminal tile, its glyph green on its dark preview.
function openPageOfA() {
  return until('A\'s page on B', async () => {
    await apps.b.pageOf(DEVICE_A);
    // Its Disconnect button, red.
    return until('', () => apps.b.shows([196, 48, 31], [440, 230, 540, 265]), 5).catch(() => false);
  }, 40);
}

// Keys typed into B's main window.
function keys(...names) {
  paired.xdotool('windowactivate', '--sync', apps.b.main);
  paired.xdotool('key', '--clearmodifiers', ...names);
}

step('web: a web server on A\'s loopback opens in B\'s browser through the tunnel, its WebSocket echoes; with A\'s browser off B\'s tab of it closes',
  'web', async () => {
    const { a, b } = apps;
    const site = path.join(lab, 'a', 'site');
    fs.mkdirSync(site, { recursive: true });
    fs.writeFileSync(path.join(site, 'index.html'), `<!doctype html><html><head><title>vexa-lab-page</title></head>
<body style="margin:0;font:32px sans-serif">
<div style="background:${hex(PAGE)};height:160px">Served on A's loopback</div>
<div id="echo" style="background:#fff;height:160px">waiting</div>
<script>
const socket = new WebSocket('ws://' + location.host + '/echo');
socket.onopen = () => socket.send('vexa-echo-' + 6 * 7);
socket.onmessage = (event) => {
  if (event.data !== 'vexa-echo-42') return;
  document.getElementById('echo').style.background = '${hex(ECHOED)}';
  document.title = 'vexa-lab-echoed';
};
</script></body></html>
`);
    const serverPid = path.join(lab, 'a', 'web.pid');
    const server = spawn(labScript, ['exec', lab, 'a', 'sh', '-c', 'echo $$ >"$0"; cd "$1" && exec "$2" "$3" "$4"',
      serverPid, site, '/usr/bin/python3', path.join(path.dirname(new URL(import.meta.url).pathname),
        'two_hosts_web_server.py'), String(WEB_PORT)], { stdio: 'ignore' });
    try {
      await until('A\'s web server', () => inHost(lab, 'a', '/usr/bin/python3', '-c',
        `import urllib.request; urllib.request.urlopen('http://127.0.0.1:${WEB_PORT}/').read()`).status === 0, 30);
      const whole = [0, 0, 790, 640];
      assert.equal(colourCount(b.main, whole, PAGE) + colourCount(b.main, whole, ECHOED), 0,
        'B\'s window shows the page\'s colours before any page');
      paired.xdotool('windowsize', b.main, '790', String(TALL));
      await until('B\'s window made taller', () => paired.geometry(b.main).HEIGHT === TALL, 15);
      await openPageOfA();
      const tile = () => b.shows([114, 236, 122], BROWSER_GLYPH);
      assert.ok(!tile(), 'B\'s page of A offers A\'s browser before A allowed it');
      await until('A\'s browser offered on B\'s page of A', () => {
        browserLevel(true);
        return until('', tile, 3).catch(() => false);
      }, 40);
      shots('web-offered');
      // The middle of the glyph's pixels.
      const glyph = grab(b.main);
      const found = [];
      for (let y = BROWSER_GLYPH[1]; y < BROWSER_GLYPH[3]; ++y)
        for (let x = BROWSER_GLYPH[0]; x < BROWSER_GLYPH[2]; ++x)
          if (glyph.at(x, y).every((v, i) => Math.abs(v - [114, 236, 122][i]) <= 24)) found.push([x, y]);
      press(b.main, ...[0, 1].map((i) => Math.round(found.reduce((sum, at) => sum + at[i], 0) / found.length)));
      await until('A\'s page in B\'s browser', async () => {
        keys('ctrl+shift+l');
        await delay(300);
        paired.xdotool('type', '--delay', '30', `localhost:${WEB_PORT}`);
        keys('Return');
        return until('', () => colourCount(b.main, whole, PAGE) > 5000, 10).catch(() => false);
      }, 60);
      shots('web-page');
      await until('the WebSocket\'s echo on A\'s page', () => colourCount(b.main, whole, ECHOED) > 5000, 30);
      shots('web-echoed');

      // A switches B's browser off: B's browser tab closes at once, A's page gone with it.
      browserLevel(false);
      await until('B\'s browser tab of A closed', () => colourCount(b.main, whole, PAGE) +
        colourCount(b.main, whole, ECHOED) === 0, 30);
      shots('web-off');
      await openPageOfA();
      assert.ok(!tile(), 'B\'s page of A offers A\'s browser after A switched it off');
    } finally {
      paired.xdotool('windowsize', b.main, '790', '640');
      try { process.kill(Number(fs.readFileSync(serverPid, 'utf8')), 'SIGTERM'); } catch { /* not started */ }
      server.kill();
    }
  });

import { settingsScreenSteps } from './two_hosts_everything_settings_screen.mjs';
settingsScreenSteps(paired);
import { keysAndClipboard } from './two_hosts_everything_keys_clipboard.mjs';
keysAndClipboard(paired);
import { soundSteps } from './two_hosts_everything_sound.mjs';
soundSteps(paired);
import { filesStep } from './two_hosts_everything_files.mjs';
filesStep(paired);
