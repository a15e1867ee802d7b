// Steps of TwoHosts.Everything that need A on an X display of its own (the scenario's ownDisplayForA):
//   - screen keys: A lets B control its screen; a shortcut (ctrl+a) and letters typed into B's view, and the
//     text "é€😀" sent from the text row of B's control bar (characters no key types cross as text), reach an
//     X client recording key presses on A's display as those keys and characters; once A took control back,
//     nothing B types arrives.
//   - clipboard: while B controls A's screen with its clipboard switch on, a text and a PNG copied on A paste
//     on B byte for byte, and B's on A; with B's switch off, or with A's Screen row of B back at View (no
//     control, so no clipboard), nothing crosses either way; switched on again (with Control again), copies
//     cross again.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import readline from 'node:readline';
import { setTimeout as delay } from 'node:timers/promises';

import { displayEnv } from './two_hosts_scenario.mjs';
import { SCREEN_CONTROL, SCREEN_VIEW, screenOfA } from './two_hosts_screen_of_a.mjs';

// B's screen page: its control bar's text-entry button and clipboard switch.
const TEXT_ENTRY = 'Type text to send';
const CLIPBOARD_SWITCH = 'Share the clipboard';
// An X client on A's display, below A's window.
const RECORDER = [1200, 700, 300, 200];

// An X client on `display` that records the keys pressed in it (xev, in a UTF-8 locale so that it spells
// what each press types): each press's key name, modifier state and text.
function keyRecorder(display, [x, y, width, height]) {
  const presses = [];
  const tester = spawn('xev', ['-geometry', `${width}x${height}+${x}+${y}`, '-event', 'keyboard'],
    { stdio: ['ignore', 'pipe', 'ignore'], env: { ...displayEnv(display), LC_ALL: 'C.UTF-8' } });
  // "KeyPress event ..." heads a press; its key on a later line, then what it types.
  let press = null;
  readline.createInterface({ input: tester.stdout }).on('line', (line) => {
    if (/^Key(Press|Release) event/.test(line)) press = line.startsWith('KeyPress') ? {} : null;
    if (!press) return;
    const key = /state 0x([0-9a-f]+), keycode \d+ \(keysym 0x[0-9a-f]+, ([^)]+)\)/.exec(line);
    if (key) Object.assign(press, { state: parseInt(key[1], 16), key: key[2] });
    const typed = /XmbLookupString gives \d+ bytes: (?:\([0-9a-f ]*\) "(.*)")?/.exec(line);
    if (typed) {
      presses.push({ ...press, text: typed[1] ?? '' });
      press = null;
    }
  });
  return { tester, presses };
}

const digest = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// Gives the keyboard of `app`'s display keys for these keysyms, on keycodes that have none, as a layout
// with those characters has them; gives what takes them back. xdotool types a character its keymap lacks
// by mapping a spare key for the press and unmapping it right after: an application that reads the press
// later finds the next character's symbol there, or none, and types another character or nothing.
function keysOnKeyboard(app, keysyms) {
  const xmodmap = (...args) => spawnSync('xmodmap', args, { env: app.env, encoding: 'utf8' });
  const free = xmodmap('-pke').stdout.split('\n').map((line) => /^keycode\s+(\d+) =\s*$/.exec(line)?.[1])
    .filter(Boolean).map(Number).filter((code) => code > 8).slice(0, keysyms.length);
  assert.equal(free.length, keysyms.length, `keycodes without a symbol on ${app.host}'s display`);
  const mapped = xmodmap(...free.flatMap((code, i) => ['-e', `keycode ${code} = ${keysyms[i]}`]));
  assert.equal(mapped.status, 0, `${keysyms.join(' ')} on ${app.host}'s keyboard: ${mapped.stderr}`);
  return () => xmodmap(...free.flatMap((code) => ['-e', `keycode ${code} =`]));
}

export function keysAndClipboard(paired) {
  const { apps, until, press, xdotool, shots, step } = paired;
  const screen = screenOfA(paired);
  // B's text row is found in its tree.

  // The owners of what this file put on a clipboard (xclip serves it until another copy replaces it).
  const owners = [];
  paired.beforeStop(() => { for (const owner of owners) owner.kill(); });

  // Copies `bytes` of the type `type` on the app's display, as a person's program does.
  function copy(app, type, bytes) {
    const owner = spawn('xclip', ['-quiet', '-i', '-selection', 'clipboard', '-t', type],
      { stdio: ['pipe', 'ignore', 'ignore'], env: app.env });
    owners.push(owner);
    owner.stdin.end(bytes);
  }

  // What a paste of the type `type` gives on the app's display.
  function pasted(app, type) {
    const out = spawnSync('xclip', ['-o', '-selection', 'clipboard', '-t', type],
      { env: app.env, timeout: 10_000, maxBuffer: 1 << 26 });
    return out.status === 0 ? out.stdout : Buffer.alloc(0);
  }

  // A lets B control its screen and B opens it from A's page: A's display, its background the pattern,
  // fills B's view. Gives where a place of A's display shows in B's view.
  async function controlledScreen() {
    await screen.connect('A\'s page on B, connected');
    await screen.open('B controlling A\'s screen', SCREEN_CONTROL);
    return screen.inView();
  }

  step('screen keys: B\'s shortcut and keys typed into its view, and "é€😀" sent from its text row, reach an X client on A; with control taken back nothing does',
    'screen-keys', () => screen.painted(async () => {
      const { a, b } = apps;
      const inView = await controlledScreen();
      const { tester, presses } = keyRecorder(a.display, RECORDER);
      // B's keys for the text, kept until B has read their presses.
      let unmap = () => {};
      try {
        const recorder = await until('the key recorder on A', () => a.xdotool('search', '--name', 'Event Tester')
          .split('\n')[0], 30);
        // A's keyboard focus on the recorder; B's on its view, taken by a click on the recorder's place.
        a.xdotool('windowfocus', '--sync', recorder);
        const onRecorder = inView([RECORDER[0] + 150, RECORDER[1] + 100]);
        const typedOnA = () => presses.map((p) => p.text).join('').replace(/\p{Cc}/gu, '');
        const controlA = (p) => p.key === 'a' && (p.state & 4) !== 0;
        // A click reaches A only once its control grant has; the keys after it go the same way.
        await until('B\'s ctrl+a on A', async () => {
          xdotool('windowfocus', '--sync', b.main);
          press(b.main, ...onRecorder);
          await delay(300);
          xdotool('key', '--clearmodifiers', 'ctrl+a');
          return until('', () => presses.some(controlA), 5).catch(() => false);
        }, 60);
        // Shifted keys carry their shift across.
        xdotool('type', '--delay', '80', 'Vexa 42!');
        await until('B\'s keys typed on A', () => typedOnA() === 'Vexa 42!', 15)
          .catch((error) => { throw new Error(`${error.message}: presses ${JSON.stringify(presses)}`); });
        // Characters that are no keys of A's layout cross as text, from the text row of B's control bar,
        // typed there with keys of B's.
        unmap = keysOnKeyboard(b, ['eacute', 'EuroSign', 'U1F600']);
        await b.pressNamed('push button', TEXT_ENTRY);
        // Shown, the row's field has the keyboard focus; keys before then reach A as keys.
        await until('B\'s text row', () => b.tree().some((node) => node.name === 'Text to send'), 15);
        xdotool('type', '--delay', '80', 'é€😀');
        xdotool('key', 'Return');
        await until('B\'s text typed on A', () => typedOnA() === 'Vexa 42!é€😀', 15)
          .catch((error) => { throw new Error(`${error.message}: presses ${JSON.stringify(presses)}`); });
        shots('screen-keys-typed');

        // A takes control back; B's keys then stay on B.
        await screen.level(SCREEN_VIEW, 'A\'s switch at View');
        const seen = presses.length;
        xdotool('windowfocus', '--sync', b.main);
        press(b.main, ...onRecorder);
        xdotool('key', '--clearmodifiers', 'ctrl+a');
        xdotool('type', '--delay', '80', 'vexa');
        // Keys that crossed would have shown well within this.
        await delay(3000);
        assert.deepEqual(presses.slice(seen), [], 'B\'s keys reached A after A took control back');
      } finally {
        unmap();
        tester.kill();
      }
      await screen.off();
    }));

  // B's clipboard switch pressed until it shows `on` (it takes a press only once B holds a control grant
  // that carries the clipboard).
  async function clipboardSwitch(what, on) {
    const shows = () => apps.b.accessible('pressed', 'push button', CLIPBOARD_SWITCH).ok === on;
    await until(what, async () => {
      if (!shows()) apps.b.pressControl('push button', CLIPBOARD_SWITCH);
      return until('', shows, 2).catch(() => false);
    }, 30);
  }

  // `bytes` of the type `type` copied on `from` paste on `to`, byte for byte.
  async function crosses(from, to, type, bytes, what) {
    copy(from, type, bytes);
    let got = Buffer.alloc(0);
    await until(what, () => (got = pasted(to, type)).equals(bytes), 30).catch((error) => {
      throw new Error(`${error.message}: ${got.length} bytes pasted (${digest(got)}), ${bytes.length} copied (${
        digest(bytes)})`);
    });
  }

  // `bytes` copied on `from` do not reach `to`'s clipboard. A copy that crossed would have within this wait.
  async function staysOn(from, to, type, bytes, what) {
    copy(from, type, bytes);
    await delay(3000);
    assert.ok(pasted(from, type).equals(bytes), `${what}: the copy is not on its own clipboard`);
    assert.ok(!pasted(to, type).equals(bytes), `${what}: it crossed`);
  }

  step('clipboard: a text and a PNG copied on A paste on B and back, byte for byte; without control nothing crosses',
    'clipboard', () => screen.painted(async () => {
      const { a, b } = apps;
      const image = (from, to) => {
        const made = spawnSync('convert', ['-size', '96x64', `gradient:${from}-${to}`, 'png:-'], { maxBuffer: 1 << 24 });
        assert.equal(made.status, 0, `a PNG: ${made.stderr}`);
        return made.stdout;
      };
      const text = (what) => Buffer.from(`${what} ${Date.now()} é€😀\n\ttabbed`);
      await controlledScreen();
      await clipboardSwitch('B\'s clipboard switch on', true);
      shots('clipboard-on');
      await crosses(a, b, 'UTF8_STRING', text('from A'), 'A\'s text pasted on B');
      await crosses(a, b, 'image/png', image('#c02060', '#20a0c0'), 'A\'s PNG pasted on B');
      // A picture of noise, far larger than one frame of the clipboard channel.
      const noise = spawnSync('convert', ['-size', '600x400', 'xc:', '+noise', 'Random', 'png:-'], { maxBuffer: 1 << 24 });
      assert.equal(noise.status, 0, `a PNG of noise: ${noise.stderr}`);
      await crosses(a, b, 'image/png', noise.stdout, 'A\'s PNG of noise pasted on B');
      await crosses(b, a, 'UTF8_STRING', text('from B'), 'B\'s text pasted on A');
      await crosses(b, a, 'image/png', image('#208040', '#e0c020'), 'B\'s PNG pasted on A');

      // B's person switches the clipboard off: nothing crosses either way; on again, it does.
      await clipboardSwitch('B\'s clipboard switch off', false);
      await staysOn(a, b, 'UTF8_STRING', text('A with B\'s switch off'), 'A\'s text with B\'s switch off');
      await staysOn(b, a, 'UTF8_STRING', text('B with its switch off'), 'B\'s text with its switch off');
      await clipboardSwitch('B\'s clipboard switch on again', true);
      await crosses(a, b, 'UTF8_STRING', text('from A, switched on again'), 'A\'s text pasted on B once switched on again');

      // A's Screen row of B back at View: B controls nothing, and the clipboard goes with the control.
      await screen.level(SCREEN_VIEW, 'A\'s switch at View');
      await staysOn(a, b, 'UTF8_STRING', text('A without control'), 'A\'s text with B viewing only');
      await staysOn(b, a, 'image/png', image('#4040c0', '#c0c040'), 'B\'s PNG with B viewing only');
      shots('clipboard-off');

      // Control again, and B's switch on again (it went off with the grant): copies cross again.
      await screen.level(SCREEN_CONTROL, 'A\'s switch at Control');
      await clipboardSwitch('B\'s clipboard switch on with control again', true);
      await crosses(a, b, 'UTF8_STRING', text('from A again'), 'A\'s text pasted on B again');
      await crosses(b, a, 'image/png', image('#a0a0a0', '#202020'), 'B\'s PNG pasted on A again');
      await screen.off();
    }));
}
