// B's use of A's screen through both windows, for the steps that open it: A's display painted a colour of
// its own, B's page of A with its Screen tile, and A's display in B's view.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { setTimeout as delay } from 'node:timers/promises';

// A's display: its background a colour found nowhere in either window.
export const PATTERN = [200, 40, 160];
// A's permissions page, B's row: the screen's levels.
export const SCREEN_OFF = [442, 377];
export const SCREEN_VIEW = [509, 377];
// B's page of A: the screen tile, and its glyph dark on the tile's light fill.
const SCREEN_TILE = [631, 415];
const SCREEN_GLYPH = [[46, 52, 54], [600, 350, 680, 410]];
// B's page of A: while connected its red Disconnect button; while not, its dark Connect bar across the page.
export const CONNECTED_PAGE = [[222, 27, 36], [440, 230, 540, 265]];
export const DISCONNECTED_PAGE = [[14, 20, 17], [380, 195, 610, 225]];
export const CONNECT_BUTTON = [495, 210];
const WHOLE = [0, 0, 790, 640];

export function screenOfA({ apps, until, press, clickIn, colourCount }) {
  // How much of A's display B's window shows.
  const patternOnB = () => colourCount(apps.b.main, WHOLE, PATTERN);
  const tile = () => apps.b.shows(...SCREEN_GLYPH);

  // B's page of A, from B's home (an earlier step may have left B on another page): A's row in its sidebar.
  async function showPageOfA() {
    clickIn(apps.b.main, 97, 20);
    await delay(500);
    clickIn(apps.b.main, 91, 329);
  }

  // B's page of A until it `looks` so.
  function openPageOfA(looks, what) {
    return until(what, async () => {
      await showPageOfA();
      return until('', () => apps.b.shows(...looks), 5).catch(() => false);
    }, 60);
  }

  return {
    patternOnB,
    tile,
    showPageOfA,
    openPageOfA,
    pressTile: () => press(apps.b.main, ...SCREEN_TILE),

    // B opens A's screen from its page of A until A's display shows in B's view; with `grant`, A sets B's
    // screen to View first.
    async view(what, grant) {
      await openPageOfA(CONNECTED_PAGE, `${what}: B's page of A, connected`);
      await until(`${what}: A's screen offered on B's page of A`, () => {
        if (grant) press(apps.a.main, ...SCREEN_VIEW);
        return tile();
      }, 30);
      await until(`${what}: A's display in B's view`, async () => {
        press(apps.b.main, ...SCREEN_TILE);
        return until('', () => patternOnB() > 20000, 10).catch(() => false);
      }, 60);
    },

    // Runs `body` with A's display (its own, or the one both share) painted in the pattern, and black again after.
    async painted(body) {
      assert.equal(spawnSync('xsetroot', ['-solid', `rgb:${PATTERN.map((v) => v.toString(16)).join('/')}`],
        { env: apps.a.env }).status, 0);
      try {
        await body();
      } finally {
        spawnSync('xsetroot', ['-solid', 'black'], { env: apps.a.env });
      }
    },
  };
}
