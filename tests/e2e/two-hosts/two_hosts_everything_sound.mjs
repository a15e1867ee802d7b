// The sound step of TwoHosts.Everything: each host gets a sound server of its own (scripts/two-hosts sound,
// one null output each). A lets viewers forward their microphones (its settings' Screen page) and B its
// screen; B opens it from A's page.
//   - B listens: a 440 Hz tone played on A's output is heard on B's (recorded from B's output's monitor,
//     its frequency found by two_hosts_tone.py).
//     A's permissions page says it sends its sound.
//   - B sends its microphone (an 880 Hz tone as B's default input): "VEXA Microphone" appears among A's
//     inputs, a recording of it on A holds that tone, and A's page says it plays it. A stops it there: the
//     input goes from A and B's bar stops saying it sends.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { SCREEN_VIEW, screenOfA } from './two_hosts_screen_of_a.mjs';

const tonePy = path.join(path.dirname(fileURLToPath(import.meta.url)), 'two_hosts_tone.py');

// B's view of A's screen: its bar's microphone and speaker toggles.
const MICROPHONE = 'Send microphone';
const SPEAKER = 'Listen to the other computer';
// A's settings: on its Screen page, the switch that lets viewers forward their microphones.
const RECEIVE_MICROPHONE = 'Accept a viewer\'s microphone';
// The warning colour of the notes of what flows besides the picture: on A's permissions page under B's
// screen level (its sound sent, then B's microphone played), and on B's bar, which takes the dark look (its
// microphone sent).
const WARNING = [143, 95, 8];
const BAR_WARNING = [242, 185, 75];
const A_SOUND_NOTE = [437, 395, 640, 415];
const A_MICROPHONE_NOTE = [437, 415, 640, 445];
const B_MICROPHONE_NOTE = [10, 110, 420, 135];
// A's button under its microphone note that ends it.
const A_MICROPHONE_STOP = 'Stop microphone';

export function soundSteps(paired) {
  const { labScript, lab, apps, until, inHost, shot, shots, step } = paired;
  const screen = screenOfA(paired);

  const pactl = (host, ...args) => {
    const done = inHost(lab, host, 'pactl', ...args);
    assert.equal(done.status, 0, `pactl ${args.join(' ')} on ${host}: ${done.stderr}`);
    return done.stdout.trim();
  };

  // Two seconds of `source` on `host`, 16 kHz mono, and the tone found in it: { hertz, share, rms }.
  function toneOf(host, source) {
    const file = path.join(lab, host, `recording-${source}.raw`);
    inHost(lab, host, 'sh', '-c', 'timeout -s INT 2 parec --device="$1" --raw --format=s16le --rate=16000 --channels=1 ' +
      '--latency-msec=20 >"$0"', file, source);
    const found = spawnSync('/usr/bin/python3', [tonePy, file], { encoding: 'utf8' });
    if (found.status !== 0) return { hertz: 0, share: 0, rms: 0 };
    const [hertz, share, rms] = found.stdout.trim().split(' ').map(Number);
    return { hertz, share, rms };
  }

  // Waits until `source` on `host` carries a tone of `hertz`; the last recording's tone in the error.
  async function hears(what, host, source, hertz) {
    let last;
    await until(what, () => {
      last = toneOf(host, source);
      return Math.abs(last.hertz - hertz) <= 3 && last.share > 0.5;
    }, 45).catch((error) => {
      throw new Error(`${error.message}; the last recording held ${JSON.stringify(last)}`);
    });
  }

  // Presses B's bar toggle `name` until it shows on; a press is given time to show before the next.
  async function switchOn(what, name) {
    const on = () => apps.b.accessible('pressed', 'push button', name).ok;
    await until(what, async () => {
      if (!on()) apps.b.pressControl('push button', name);
      return until('', on, 5).catch(() => false);
    }, 30);
  }

  // The name of A's input described "VEXA Microphone", if it has one.
  function forwardedMicrophone() {
    const listed = inHost(lab, 'a', 'pactl', 'list', 'sources').stdout ?? '';
    for (const block of listed.split(/\n(?=Source #)/)) {
      if (/^\s*Description: VEXA Microphone$/m.test(block)) return /^\s*Name: (\S+)$/m.exec(block)?.[1];
    }
    return undefined;
  }

  step('sound: a tone on A\'s output is heard on B\'s; B\'s microphone appears as "VEXA Microphone" on A and carries B\'s tone',
    'sound', () => screen.painted(async () => {
      const { a, b } = apps;
      for (const host of ['a', 'b']) {
        const started = spawnSync(labScript, ['sound', lab, host], { encoding: 'utf8' });
        assert.equal(started.status, 0, `the sound server of ${host}: ${started.stdout}${started.stderr}`);
      }
      const modules = [];
      try {
        // A's person lets viewers forward their microphones.
        await a.pressNamed('push button', 'Settings');
        await a.pressNamed('push button', 'Screen');
        const on = () => a.accessible('checked', 'check box', RECEIVE_MICROPHONE).ok;
        await until('A\'s Screen settings', () => a.accessible('find', 'check box', RECEIVE_MICROPHONE).ok, 15);
        assert.ok(!on(), 'A accepts a viewer\'s microphone before its person switched it on');
        a.pressControl('check box', RECEIVE_MICROPHONE);
        await until('A accepting a viewer\'s microphone', on, 15);
        shot('everything-sound-a-settings', a.main);
        await a.home();

        // An earlier step may have left B on another page or tab.
        await screen.view('sound', SCREEN_VIEW);

        assert.ok(!a.shows(WARNING, A_SOUND_NOTE), 'A says it sends its sound before B listens');
        modules.push(['a', pactl('a', 'load-module', 'module-sine', 'frequency=440')]);
        await switchOn('B\'s speaker on', SPEAKER);
        await hears('A\'s tone on B\'s output', 'b', 'null.monitor', 440);
        await until('A saying it sends its sound', () => a.shows(WARNING, A_SOUND_NOTE), 15);
        shots('sound-heard');

        modules.push(['b', pactl('b', 'load-module', 'module-sine-source', 'source_name=vexa_lab_tone', 'frequency=880')]);
        pactl('b', 'set-default-source', 'vexa_lab_tone');
        await switchOn('B\'s microphone on', MICROPHONE);
        const microphone = await until('"VEXA Microphone" among A\'s inputs', forwardedMicrophone, 45);
        await hears('B\'s tone from A\'s "VEXA Microphone"', 'a', microphone, 880);
        await until('A saying it plays B\'s microphone', () => a.shows(WARNING, A_MICROPHONE_NOTE), 15);
        assert.ok(b.shows(BAR_WARNING, B_MICROPHONE_NOTE), 'B does not say it sends its microphone');
        shots('sound-microphone');

        // A's person ends it: the input goes from A, and B's bar no longer says it sends.
        await until('"VEXA Microphone" gone from A once A stopped it', async () => {
          if (a.shows(WARNING, A_MICROPHONE_NOTE)) a.pressControl('push button', A_MICROPHONE_STOP);
          await delay(1000);
          return !forwardedMicrophone();
        }, 30);
        await until('B\'s bar following A\'s stop', () => !b.shows(BAR_WARNING, B_MICROPHONE_NOTE), 15);
        shots('sound-microphone-stopped');
        await screen.off();
      } finally {
        for (const [host, index] of modules) inHost(lab, host, 'pactl', 'unload-module', index);
      }
    }));
}
