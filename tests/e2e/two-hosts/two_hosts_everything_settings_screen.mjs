// A switches B's screen off on its permissions page while B views it, and on again:
//   - settings-screen: B views A's screen (opened from its page of A). A sets B's Screen to Off: B's view
//     of A ends at once, B's page of A no longer offers A's screen, and a click where its tile was opens
//     nothing. A sets View again: B's page of A offers the screen again and it shows A's display.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { setTimeout as delay } from 'node:timers/promises';

// A's display: its background a colour found nowhere in either window.
const PATTERN = [200, 40, 160];
// A's permissions page, B's row: the screen's levels Off and View.
const SCREEN_OFF = [442, 377];
const SCREEN_VIEW = [509, 377];
// B's page of A: the screen tile and its glyph, dark on the tile's light fill.
const SCREEN_TILE = [631, 415];
const SCREEN_GLYPH = [600, 350, 680, 410];
const GLYPH = [46, 52, 54];
// B's page of A while connected: its red Disconnect button.
const DISCONNECT = [[222, 27, 36], [440, 230, 540, 265]];
const WHOLE = [0, 0, 790, 640];

export function settingsScreenSteps(paired) {
  const { apps, until, press, clickIn, colourCount, grab, shots, step } = paired;
  const shown = () => colourCount(apps.b.main, WHOLE, PATTERN) > 20000;
  const tile = () => apps.b.shows(GLYPH, SCREEN_GLYPH);

  // B's page of A, from B's home (an earlier step may have left B on another page).
  function openPageOfA() {
    return until('A\'s page on B', async () => {
      clickIn(apps.b.main, 97, 20);
      await delay(500);
      clickIn(apps.b.main, 91, 329);
      return until('', () => apps.b.shows(...DISCONNECT), 5).catch(() => false);
    }, 40);
  }

  // A sets B's screen to View; B opens it from its page of A until A's display shows in B's window.
  async function view(what) {
    await openPageOfA();
    await until(`${what}: A's screen offered on B's page of A`, () => {
      press(apps.a.main, ...SCREEN_VIEW);
      return tile();
    }, 30);
    await until(`${what}: A's display in B's view`, async () => {
      press(apps.b.main, ...SCREEN_TILE);
      return until('', shown, 10).catch(() => false);
    }, 60);
  }

  step('settings-screen: A switches B\'s screen off while B views it: B\'s view ends at once and B cannot open it again; on again it works',
    'settings-screen', async () => {
      assert.equal(spawnSync('xsetroot', ['-solid', `rgb:${PATTERN.map((v) => v.toString(16)).join('/')}`]).status, 0);
      try {
        await view('before');
        // Off pressed until A's switch shows it; from then on B's view is waited for, not pressed for.
        const segment = () => JSON.stringify(grab(apps.a.main)?.at(SCREEN_OFF[0], SCREEN_OFF[1] - 8));
        const viewing = segment();
        await until('A\'s switch at Off', () => {
          press(apps.a.main, ...SCREEN_OFF);
          return segment() !== viewing;
        }, 30);
        await until('B\'s view of A ended', () => colourCount(apps.b.main, WHOLE, PATTERN) === 0, 10);
        shots('settings-screen-off');
        await openPageOfA();
        assert.ok(!tile(), 'B\'s page of A offers A\'s screen after A switched it off');
        // The next try, where the tile was: nothing of A's screen opens.
        press(apps.b.main, ...SCREEN_TILE);
        await delay(3000);
        assert.equal(colourCount(apps.b.main, WHOLE, PATTERN), 0, 'B opened A\'s screen after A switched it off');
        shots('settings-screen-refused');

        await view('on again');
      } finally {
        // As the screen step leaves it: off, on a black display.
        await until('A\'s screen off again', () => {
          press(apps.a.main, ...SCREEN_OFF);
          return colourCount(apps.b.main, WHOLE, PATTERN) === 0;
        }, 30).catch(() => {});
        spawnSync('xsetroot', ['-solid', 'black']);
      }
    });
}
