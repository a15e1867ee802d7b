// Two real applications in the two-hosts lab, "a" the host and "b" its viewer, both on this X display,
// paired and connected through their windows, then put through what goes wrong on a real network, each a
// step of its own:
//   - pairing as in TwoHosts.Everything: B connected to A and allowed to type into its terminals; B opens
//     A's shell in its window and what it types there runs on A.
//   - a stranger: namespace "x" throws random datagrams and junk connections at every port A listens on
//     from outside; A's application lives on and what B types into A's shell still runs there.
//   - a partition: A's traffic dropped for 5 s while B types into A's shell; the line typed meanwhile runs
//     once or not at all, and B's shell on A works again afterwards.
// A failing step names itself; each step leaves PNGs of both windows in build/test-artifacts/
// (faults-<step>-a.png, -b.png), and a failure prints both applications' logs and the lab's.
// Root only (exit 77 otherwise); needs xdotool, xclip, xmodmap, secret-tool and ImageMagick.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { scenario } from './two_hosts_scenario.mjs';

const paired = scenario('faults', { consoleSession: true });
const strangerPy = path.join(path.dirname(fileURLToPath(import.meta.url)), 'two_hosts_stranger.py');
const { labScript, lab, apps, until, xdotool, clickIn, inHost, shots, step, holds } = paired;

// A's shell in B's window: B's page of A opens it from its tile; what B types there runs on A. A click
// inside the terminal gives it the keyboard: the terminal is a web view, whose inside has no object of
// the window's accessibility tree to press.
const TERMINAL_AREA = [400, 450];
let typed = 0;

// Types into B's terminal of A a command that writes a file in A's home, until the file holds what it
// wrote. Each try takes B's window and its terminal first: keys sent to a window without the focus are
// dropped, and a line left half typed by an earlier try goes first.
async function typeOnA(what, seconds = 60) {
  const { b } = apps;
  const name = `from-b-${++typed}`;
  const file = path.join(lab, 'a', 'home', name);
  await until(`${what}: B's command run on A`, async () => {
    xdotool('windowfocus', '--sync', b.main);
    clickIn(b.main, ...TERMINAL_AREA);
    xdotool('key', '--window', b.main, 'ctrl+u');
    xdotool('type', '--window', b.main, '--delay', '20', `echo ${what}-$((6*7)) > ~/${name}`);
    xdotool('key', '--window', b.main, 'Return');
    for (let n = 0; n < 20; ++n) {
      if (fs.existsSync(file) && fs.readFileSync(file, 'utf8') === `${what}-42\n`) return true;
      await delay(100);
    }
    return false;
  }, seconds);
}

step('terminal: B opens A\'s shell from its page of A, and what B types runs on A', 'terminal', async () => {
  const { b } = apps;
  await b.pressNamed('push button', 'Terminal');
  // The terminal page: the terminal's dark background where the home page was, over all of the
  // rectangle (the tile's dark preview on the home page covers a corner of it).
  await until('B\'s terminal page', () => b.filled([16, 20, 22], [300, 400, 700, 600]), 30);
  await typeOnA('terminal');
});

// A host's address in the lab, from the lab's own list.
function address(host) {
  const line = fs.readFileSync(path.join(lab, 'lab.env'), 'utf8').match(new RegExp(`^VEXA_LAB_${host.toUpperCase()}=(.*)$`, 'm'));
  assert.ok(line, `no address of ${host} in the lab`);
  return line[1];
}

// A's ports open to the network, as `ss` inside A lists them ("tcp ... 0.0.0.0:8080 ...").
function listening() {
  const listed = inHost(lab, 'a', 'ss', '-lntupH');
  assert.equal(listed.status, 0, `ss in A: ${listed.stderr}`);
  return listed.stdout;
}

step('stranger: junk from "x" at each of A\'s ports; A lives on and what B types into A\'s shell still runs there',
  'stranger',
  async () => {
    const { a } = apps;
    const ports = listening();
    console.log(`A listens on:\n${ports}`);
    // The stranger runs twice: once as it finds A, once more while A answers B in between.
    for (const round of [1, 2]) {
      const thrown = spawnSync(labScript, ['exec', lab, 'x', '/usr/bin/python3', strangerPy, address('a')],
        { input: ports, encoding: 'utf8', timeout: 300_000 });
      assert.equal(thrown.status, 0, `the stranger, round ${round}: ${thrown.stdout}${thrown.stderr}`);
      console.log(`the stranger, round ${round}:\n${thrown.stdout}`);
      assert.match(thrown.stdout, /^(tcp|udp) \d+/m, 'the stranger found none of A\'s ports');
      assert.equal(a.process.exitCode, null, 'A\'s application ended under the stranger\'s junk');
      await typeOnA(`after-junk-${round}`);
    }
    // The stranger has gone: A keeps none of its connections open (a closed one may linger in TIME-WAIT).
    const stranger = address('x');
    let held = '';
    await until('A letting go of the stranger\'s connections', () => {
      held = inHost(lab, 'a', 'ss', '-tnH', 'dst', stranger).stdout.split('\n')
        .filter((line) => line.trim() && !line.startsWith('TIME-WAIT')).join('\n');
      return held === '';
    }, 30).catch((error) => {
      throw new Error(`${error.message}; A still holds:\n${held}`);
    });
  });

function partition(host, state) {
  const done = spawnSync(labScript, ['partition', lab, host, state], { encoding: 'utf8' });
  assert.equal(done.status, 0, `the partition of ${host} ${state}: ${done.stdout}${done.stderr}`);
}

step('partition: A cut off for 5 s while B types into its shell; the line typed meanwhile runs once at most, and B\'s shell on A works after',
  'partition', async () => {
    const { b } = apps;
    const file = path.join(lab, 'a', 'home', 'during-partition');
    partition('a', 'on');
    try {
      // Typed into B's terminal of A while no packet reaches A: B may hold it or drop it, never repeat it.
      xdotool('windowfocus', '--sync', b.main);
      clickIn(b.main, ...TERMINAL_AREA);
      xdotool('key', '--window', b.main, 'ctrl+u');
      xdotool('type', '--window', b.main, '--delay', '20', 'echo cut-$((6*7)) >> ~/during-partition');
      xdotool('key', '--window', b.main, 'Return');
      await delay(5000);
      shots('partition-cut');
    } finally {
      partition('a', 'off');
    }
    await typeOnA('after-partition', 150);
    const seen = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    assert.ok(seen === '' || seen === 'cut-42\n', `the line typed during the partition ran as ${JSON.stringify(seen)}`);
    console.log(`the line typed during the partition ${seen ? 'ran once' : 'was dropped'}`);
  });
import { killedHostSteps } from './two_hosts_faults_killed_host.mjs';
killedHostSteps(paired);
import { downloadPartitionStep } from './two_hosts_faults_download.mjs';
downloadPartitionStep(paired);
