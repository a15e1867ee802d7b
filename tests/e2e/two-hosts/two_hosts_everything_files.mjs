// The files step of the end-to-end scenario (TwoHosts.Everything), driven through both windows, B's
// file browser read through its accessibility tree:
//   - A shares a folder with B: Read & Write on B's row of its permissions page, the folder chosen in the
//     chooser that opens. B opens Files from its page of A and its browser lists A's folder.
//   - B saves a copy of a 200 MB file of A's folder (the row's Save a copy, the save panel) and uploads one
//     of its own (Upload, the open panel); each arrives whole, its digest the same on both ends.
//   - B uploads a file whose name holds a control character: A refuses it, B's browser says so, and A's
//     folder holds nothing of it.
//   - A sets the share to Read: B's browser says "Read only" and offers no upload.
// The helpers (sharing, opening the browser, saving and uploading through the panels) serve the fault
// steps too (two_hosts_faults_download.mjs).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { windows } from '../../../tools/vexa/testing/panel.mjs';
import { onDisplay } from './two_hosts_scenario.mjs';
import { screenOfA } from './two_hosts_screen_of_a.mjs';

// A's permissions page, B's row: the Files level's picker.
export const FILES = 'Files';
export const BIG = 200 * 1024 * 1024;

export function digest(file) {
  const found = spawnSync('sha256sum', [file], { encoding: 'utf8' });
  return found.status === 0 ? found.stdout.split(' ')[0] : null;
}

// A file of `bytes` random bytes.
export function randomFile(file, bytes) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const made = spawnSync('head', ['-c', String(bytes), '/dev/urandom'], { maxBuffer: bytes + 1 });
  assert.equal(made.status, 0);
  fs.writeFileSync(file, made.stdout);
}

export function fileSteps(paired) {
  const { apps, until, press, xdotool, xdotoolOn } = paired;
  const { showPageOfA } = screenOfA(paired);

  // A window of `app` other than its main one (a chooser, an alert).
  function dialogOf(app, what, seconds = 30) {
    return until(`${what} on ${app.host}`, () => app.handle(windows(app.pid, app.display)
      .find((w) => w.window !== onDisplay(app.main).window && w.name !== 'VEXA')?.window), seconds);
  }

  // Keys and text typed into a window, which takes the keyboard first; on the window's own display.
  function typeInto(window, ...actions) {
    xdotool('windowfocus', '--sync', window);
    const { display } = onDisplay(window);
    for (const [kind, value] of actions) {
      if (kind === 'key') xdotoolOn(display, 'key', '--clearmodifiers', value);
      else xdotoolOn(display, 'type', '--delay', '15', value);
    }
  }

  // A path put whole into an entry of `app`'s file panel `panel` through the accessibility tree: the
  // location entry ctrl+l shows, or a save panel's "Name:" entry. Typed key by key into a busy panel, the keys
  // came in late: a second after the last one the entry still held a path cut short, and the panel's button
  // pressed then took that.
  async function enterPath(app, panel, file, what, entry = 'GtkFileChooserEntry') {
    if (entry === 'GtkFileChooserEntry') typeInto(panel, ['key', 'ctrl+l']);
    await watching(`the path in ${what}`, app, () => app.accessible('set-text', 'text', entry, file).ok, 20);
  }

  // What `app`'s tree shows, for a failure's message. An application that is not on its accessibility bus,
  // or does not answer there, shows nothing: said so, not taken for an empty window.
  function treeText(app) {
    if (!app.accessible('dump').ok) return '(not read: the application is not on its bus or did not answer)';
    return app.tree().map(({ role, name }) => `${role} ${JSON.stringify(name)}`).join('\n');
  }

  // `seen` gives what the wait saw on the way, for the failure's message.
  async function watching(what, app, check, seconds, seen = () => '') {
    try {
      return await until(what, check, seconds);
    } catch (error) {
      console.log(`${app.host}'s accessibility tree:\n${treeText(app)}`);
      if (seen()) console.log(`${what}, on the way:\n${seen()}`);
      throw error;
    }
  }

  // Waits for a panel to close, pressing its button `accept` (named as the tree names it) while it stays.
  // Each round is kept: a panel that answered (gone from the tree) while its window stayed on the display
  // is told from an application that took long to answer the press (its main loop held up).
  function closing(app, panel, what, accept) {
    const rounds = [];
    const started = Date.now();
    const seconds = (since) => `${((Date.now() - since) / 1000).toFixed(1)} s`;
    return watching(`${what} closing`, app, async () => {
      await delay(1000);
      if (!windows(app.pid, app.display).some((w) => w.window === onDisplay(panel).window)) return true;
      paired.shot(`files-panel-${what.replace(/\W+/g, '-')}-${app.host}`, panel);
      const pressing = Date.now();
      const pressed = app.pressControl('push button', accept);
      rounds.push(`at ${seconds(started)}: the window shown; "${accept}" ${pressed ? 'pressed' : 'not pressed'}, ` +
        `answered in ${seconds(pressing)}`);
      return false;
    }, 20, () => rounds.join('\n'));
  }

  const labels = (app) => app.tree().filter(({ role }) => role === 'label').map(({ name }) => name);

  // A shares `folder` with B at Read & Write: the level picked on B's row, the folder chosen in the chooser
  // that opens when nothing is shared yet (with a folder shared already, the level is all that changes).
  async function share(folder) {
    const { a } = apps;
    // The folder menu on B's row names the folder shared, from A's home.
    const named = `~/${path.relative(path.join(paired.lab, 'a', 'home'), folder)}`;
    const sharing = a.tree().some(({ role, name }) => role === 'push button' && name === named);
    a.pick(FILES, 'Read & Write');
    if (sharing) return;
    const chooser = await dialogOf(a, 'the folder chooser');
    await enterPath(a, chooser, folder, 'the folder chooser');
    await closing(a, chooser, 'the folder chooser', 'Share');
  }

  // B's page of A, then its Files tile: B's browser of A's shares, opened on the one shared folder.
  async function openBrowser() {
    const { b } = apps;
    await watching('Files on B\'s page of A', b, async () => {
      await showPageOfA();
      await delay(1000);
      return b.pressControl('push button', 'Files');
    }, 60);
  }

  // B's browser listing `name`.
  function lists(name) {
    return watching(`B's browser listing ${name}`, apps.b, () => labels(apps.b).includes(name), 60);
  }

  // B asks for a copy of A's `name`; gives what waits for the save panel (`seconds` at most) and saves at
  // `destination` through it.
  async function saveCopy(name, destination) {
    const { b } = apps;
    await watching(`Save a copy of ${name}`, b, () => b.pressControl('push button', 'Save a copy', name), 20);
    return async (seconds) => {
      const panel = await dialogOf(b, 'the save panel', seconds);
      await enterPath(b, panel, destination, 'the save panel', 'Name:');
      await closing(b, panel, 'the save panel', '_Save Save');
    };
  }

  // B uploads `file` into the folder its browser shows, the path typed into the open panel (or pasted, for
  // a name that cannot be typed).
  async function upload(file, { paste = false } = {}) {
    const { b } = apps;
    await watching('B\'s Upload', b, () => b.pressControl('push button', 'Upload'), 20);
    const panel = await dialogOf(b, 'the open panel');
    await delay(500);
    if (paste) {
      // xclip stays behind to serve the selection: its output must not hold this process's pipes.
      const copied = spawnSync('xclip', ['-selection', 'clipboard'], { input: file, stdio: ['pipe', 'ignore', 'ignore'] });
      assert.equal(copied.status, 0);
      typeInto(panel, ['key', 'ctrl+l'], ['key', 'ctrl+a'], ['key', 'ctrl+v'], ['key', 'Return']);
    } else {
      await enterPath(b, panel, file, 'the open panel');
    }
    await closing(b, panel, 'the open panel', '_Open Open');
  }

  return { dialogOf, typeInto, treeText, labels, share, openBrowser, lists, saveCopy, upload, until: watching };
}

export function filesStep(paired) {
  const { lab, apps, press, step, shots } = paired;
  const files = fileSteps(paired);

  step('files: A shares a folder; B lists it, saves a copy of a 200 MB file and uploads one, digests equal; a name with a control character and a read-only share are refused',
    'files', async () => {
      const { a, b } = apps;
      const shared = path.join(lab, 'a', 'home', 'Shared');
      const big = path.join(shared, 'big.bin');
      randomFile(big, BIG);
      fs.writeFileSync(path.join(shared, 'note.txt'), 'a note on A\n');
      await files.share(shared);
      await files.openBrowser();
      await files.lists('big.bin');
      await files.lists('note.txt');
      shots('files-listed');

      // A copy of A's file saved on B.
      const saved = path.join(lab, 'b', 'home', 'saved.bin');
      const panel = await files.saveCopy('big.bin', saved);
      await panel(60);
      await files.until('the copy saved on B', b, () => fs.existsSync(saved), 60);
      assert.equal(digest(saved), digest(big), 'the copy B saved differs from A\'s file');

      // B's own file uploaded into A's folder: it appears there only whole.
      const mine = path.join(lab, 'b', 'home', 'mine.bin');
      randomFile(mine, BIG);
      await files.upload(mine);
      const arrived = path.join(shared, 'mine.bin');
      await files.until('B\'s file on A', b, () => fs.existsSync(arrived), 90);
      assert.equal(digest(arrived), digest(mine), 'the file B uploaded differs on A');
      await files.lists('mine.bin');
      shots('files-uploaded');

      // A name with a control character: A refuses to make it; B's browser gives the refusal.
      const odd = path.join(lab, 'b', 'home', 'odd\u0001name.txt');
      fs.writeFileSync(odd, 'odd\n');
      await files.upload(odd, { paste: true });
      await files.until('B\'s browser giving the refusal', b, () => files.labels(b).some((text) => /name\.txt — /.test(text)), 60);
      assert.deepEqual(fs.readdirSync(shared).filter((n) => n.includes('name.txt') || n.startsWith('.vexa-upload-')), [],
        'the refused upload left something in A\'s folder');
      shots('files-refused');
      await files.until('the refusal dismissed', b, () => b.pressControl('push button', 'Close'), 10);

      // A makes the share read-only: B's browser says so and offers no upload.
      a.pick(FILES, 'Read');
      await files.until('B\'s browser read-only', b, () => {
        const tree = b.tree();
        return tree.some(({ role, name }) => role === 'label' && name === 'Read only') &&
          !tree.some(({ role, name }) => role === 'push button' && name === 'Upload') && files.labels(b).includes('big.bin');
      }, 30);
      shots('files-read-only');
    });
}
