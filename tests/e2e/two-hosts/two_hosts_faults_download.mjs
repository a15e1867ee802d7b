// A fault step of the end-to-end scenario (TwoHosts.EverythingUnderFaults): A cut off (all its traffic
// dropped) for 5 s while B saves a copy of a 200 MB file from A's shared folder, driven through both windows
// as in the files step (two_hosts_everything_files.mjs). The download either goes on to the save panel, and
// the saved file's digest is A's, or B's browser reports it failed: then no save panel opens, nothing is
// written under the name chosen, and B holds no partial copy of it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { windows } from '../../../tools/vexa/testing/panel.mjs';
import { BIG, digest, fileSteps, randomFile } from './two_hosts_everything_files.mjs';

// The folders of B's transfer copies that hold a file: a download lands in one before the save panel.
function heldCopies(cache) {
  const found = [];
  const walk = (folder) => {
    for (const entry of fs.existsSync(folder) ? fs.readdirSync(folder, { withFileTypes: true }) : []) {
      const at = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(at);
      else if (path.basename(path.dirname(path.dirname(at))) === 'copies') found.push(at);
    }
  };
  walk(cache);
  return found;
}

export function downloadPartitionStep(paired) {
  const { lab, labScript, apps, step, shots } = paired;
  const files = fileSteps(paired);

  function partition(state) {
    const done = spawnSync(labScript, ['partition', lab, 'a', state], { encoding: 'utf8' });
    assert.equal(done.status, 0, `the partition of A ${state}: ${done.stdout}${done.stderr}`);
  }

  step('download-partition: A cut off for 5 s while B saves a copy of a 200 MB file; the copy is whole or none is made',
    'download-partition', async () => {
      const { b } = apps;
      const shared = path.join(lab, 'a', 'home', 'Shared');
      const big = path.join(shared, 'big.bin');
      randomFile(big, BIG);
      await files.share(shared);
      await files.openBrowser();
      await files.lists('big.bin');

      const saved = path.join(lab, 'b', 'home', 'saved-after-cut.bin');
      const before = files.labels(b);
      const panel = await files.saveCopy('big.bin', saved);
      await files.until('B downloading', b, () => files.labels(b).includes('Downloading big.bin'), 20);
      partition('on');
      try {
        await delay(5000);
        shots('download-partition-cut');
        // Cut off, the download cannot have ended by now unless it ended before the cut.
        assert.ok(files.labels(b).includes('Downloading big.bin'), 'the download was no longer running when A was cut off');
      } finally {
        partition('off');
      }

      // Either the save panel comes (the download went on), or the download ends without one: failed, the
      // browser saying why in a text of its own.
      let idle = 0;
      const outcome = await files.until('the download ending', b, async () => {
        if (windows(b.pid).some((w) => w.window !== b.main && w.name !== 'VEXA')) return 'saving';
        idle = files.labels(b).includes('Downloading big.bin') ? 0 : idle + 1;
        await delay(800);
        return idle >= 4 ? 'failed' : null;
      }, 150);
      if (outcome === 'saving') {
        await panel(10);
        await files.until('the copy saved on B', b, () => fs.existsSync(saved), 60);
        assert.equal(digest(saved), digest(big), 'the copy saved after the partition differs from A\'s file');
        await files.until('B\'s transfer copy released', b, () => heldCopies(path.join(lab, 'b', 'cache')).length === 0, 20);
        console.log('the download went on after the partition');
      } else {
        shots('download-partition-failed-shown');
        const said = files.labels(b).filter((text) => !before.includes(text));
        console.log(`B's browser after the failed download: ${JSON.stringify(said)}`);
        assert.ok(said.length > 0, 'the download ended with neither a save panel nor a message');
        assert.equal(fs.existsSync(saved), false, 'a failed download left a file under the chosen name');
        await files.until('B\'s partial copy removed', b, () => heldCopies(path.join(lab, 'b', 'cache')).length === 0, 20);
        console.log('the download failed cleanly after the partition');
      }
    });
}
