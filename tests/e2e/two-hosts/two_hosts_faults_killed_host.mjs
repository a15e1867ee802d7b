// A's application killed while B views A's screen:
//   - killed-host: A lets B view its screen and B opens it from its page of A; A's application is then
//     killed outright (SIGKILL). B's screen tab of A closes once B finds its link to A gone, and B's page
//     of A says the connection failed and offers to connect again, without A's screen. A's application is
//     started again; B connects from its page of A, which offers A's screen again (A's grant outlives its
//     application), and the screen opened from it shows A's display.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { setTimeout as delay } from 'node:timers/promises';

// A's display: its background a colour found nowhere in either window.
const PATTERN = [200, 40, 160];
// A's permissions page, B's row: the screen's View level.
const SCREEN_VIEW = [509, 377];
// B's page of A: the screen tile and its glyph, dark on the tile's light fill.
const SCREEN_TILE = [631, 415];
const SCREEN_GLYPH = [600, 350, 680, 410];
const GLYPH = [46, 52, 54];
// B's page of A: while connected its red Disconnect button; while not, its dark Connect bar across the page.
const DISCONNECT = [[222, 27, 36], [440, 230, 540, 265]];
const CONNECT = [[14, 20, 17], [380, 195, 610, 225]];
const CONNECT_AT = [495, 210];
const CONNECTED_DOT = [52, 199, 89];
const SIDEBAR = [0, 60, 270, 640];
const WHOLE = [0, 0, 790, 640];

export function killedHostSteps(paired) {
  const { apps, Application, until, press, clickIn, colourCount, shots, step } = paired;

  // B's page of A, from B's home: A's row in its sidebar, until `looks` holds.
  function openPageOfA(looks, what) {
    return until(what, async () => {
      clickIn(apps.b.main, 97, 20);
      await delay(500);
      clickIn(apps.b.main, 91, 329);
      return until('', () => apps.b.shows(...looks), 5).catch(() => false);
    }, 60);
  }
  const tile = () => apps.b.shows(GLYPH, SCREEN_GLYPH);

  // B opens A's screen from its page of A, until A's display shows in B's window; with `grant`, A first
  // lets B view it.
  async function viewScreenOfA(what, grant) {
    await openPageOfA(DISCONNECT, `${what}: B's page of A, connected`);
    await until(`${what}: A's screen offered on B's page of A`, () => {
      if (grant) press(apps.a.main, ...SCREEN_VIEW);
      return tile();
    }, 30);
    await until(`${what}: A's display in B's view`, async () => {
      press(apps.b.main, ...SCREEN_TILE);
      return until('', () => colourCount(apps.b.main, WHOLE, PATTERN) > 20000, 10).catch(() => false);
    }, 60);
  }

  step('killed-host: A\'s application killed while B views its screen; B\'s page of A offers to connect again, and once A is back its screen shows on B again',
    'killed-host', async () => {
      assert.equal(spawnSync('xsetroot', ['-solid', `rgb:${PATTERN.map((v) => v.toString(16)).join('/')}`]).status, 0);
      try {
        await viewScreenOfA('before', true);
        shots('killed-host-viewing');

        const killed = apps.a;
        process.kill(killed.pid, 'SIGKILL');
        await killed.exited;
        // B learns of it only when A stops answering on the link (a killed process says no goodbye).
        const started = Date.now();
        await until('B\'s screen tab of A closed', () => colourCount(apps.b.main, WHOLE, PATTERN) === 0, 90);
        console.log(`B's screen tab of A closed ${(Date.now() - started) / 1000} s after A was killed`);
        await openPageOfA(CONNECT, 'B\'s page of A offering to connect');
        assert.ok(!tile(), 'B\'s page of A offers A\'s screen while A is gone');
        assert.ok(!apps.b.shows(CONNECTED_DOT, SIDEBAR), 'B\'s sidebar shows A connected while A is gone');
        shots('killed-host-gone');

        apps.a = await Application.start('a');
        // A's window on its home page, as after the pairing.
        clickIn(apps.a.main, 97, 20);
        await until('B connected to A again', () => {
          press(apps.b.main, ...CONNECT_AT);
          return until('', () => apps.b.shows(...DISCONNECT), 10).catch(() => false);
        }, 120);
        // A's grant for B outlived its application: nothing pressed on A this time.
        await viewScreenOfA('after', false);
      } finally {
        spawnSync('xsetroot', ['-solid', 'black']);
      }
    });
}
