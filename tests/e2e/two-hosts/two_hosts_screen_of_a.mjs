// B's use of A's screen through both windows, for the steps that open it: A's display painted a colour of
// its own, B's page of A with its Screen tile, and A's display in B's view.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

import { CONNECT_BAR, DEVICE_A, PAGE_CONNECT } from './two_hosts_scenario.mjs';

// A's display: its background a colour found nowhere in either window.
export const PATTERN = [200, 40, 160];
// A's permissions page, B's row: the screen's picker and its levels, by the names its tree gives them.
export const SCREEN = 'Screen';
export const SCREEN_OFF = 'Off';
export const SCREEN_VIEW = 'View';
export const SCREEN_CONTROL = 'Control';
// B's page of A: the screen tile (named as the picker), where it is laid out, and its glyph green on the
// tile's dark preview.
const SCREEN_TILE = [631, 415];
const SCREEN_GLYPH = [[114, 236, 122], [600, 350, 680, 410]];
// B's page of A: while connected its red Disconnect button; while not, its green Connect bar across the page.
export const CONNECTED_PAGE = [[196, 48, 31], [440, 230, 540, 265]];
export const DISCONNECTED_PAGE = CONNECT_BAR;
const WHOLE = [0, 0, 790, 640];

export function screenOfA({ apps, until, press, colourCount, bounds }) {
  // How much of A's display B's window shows.
  const patternOnB = () => colourCount(apps.b.main, WHOLE, PATTERN);
  const tile = () => apps.b.shows(...SCREEN_GLYPH);

  // B's page of A, from B's home (an earlier step may have left B on another page): A's row in its sidebar.
  function showPageOfA() {
    return apps.b.pageOf(DEVICE_A);
  }

  // B's page of A until it `looks` so.
  function openPageOfA(looks, what) {
    return until(what, async () => {
      await showPageOfA();
      return until('', () => apps.b.shows(...looks), 5).catch(() => false);
    }, 60);
  }

  // From B's page of A, until A's display shows in B's view; with `grant` (a level, e.g. SCREEN_VIEW), A
  // sets B's screen to it first.
  async function open(what, grant) {
    await until(`${what}: A's screen offered on B's page of A`, () => {
      if (grant) apps.a.pick(SCREEN, grant);
      return tile();
    }, 30);
    await until(`${what}: A's display in B's view`, async () => {
      apps.b.pressControl('push button', SCREEN);
      return until('', () => patternOnB() > 20000, 10).catch(() => false);
    }, 60);
  }

  // Where a place of A's display (1600 by 1000) shows in B's view, which A's display fills.
  function inView() {
    const view = bounds(apps.b.main, PATTERN);
    return ([x, y]) => [Math.round(view[0] + x * (view[2] - view[0]) / 1600),
      Math.round(view[1] + y * (view[3] - view[1]) / 1000)];
  }

  return {
    patternOnB,
    inView,
    tile,
    showPageOfA,
    openPageOfA,
    open,
    pressTile: () => apps.b.pressControl('push button', SCREEN),
    // A click where the tile is laid out while it is offered: with A's screen off, nothing there opens it.
    clickWhereTheTileWas: () => press(apps.b.main, ...SCREEN_TILE),

    // B opens A's screen from its page of A, connected (see open).
    async view(what, grant) {
      await openPageOfA(CONNECTED_PAGE, `${what}: B's page of A, connected`);
      await open(what, grant);
    },

    // B's page of A until it shows A connected, pressing Connect whenever it offers it.
    connect(what, seconds = 60) {
      return until(what, async () => {
        await showPageOfA();
        if (apps.b.shows(...DISCONNECTED_PAGE)) apps.b.pressControl('push button', PAGE_CONNECT);
        return until('', () => apps.b.shows(...CONNECTED_PAGE), 10).catch(() => false);
      }, seconds);
    },

    // A's Screen picker on B's row pressed at `level` until it shows that level picked.
    async level(level, what) {
      await until(what, () => {
        if (apps.a.picked(SCREEN, level)) return true;
        apps.a.pick(SCREEN, level);
        return false;
      }, 30);
    },

    // A switches B's screen off until B's view of A is gone.
    off(what = 'B\'s view of A ended') {
      return until(what, () => {
        apps.a.pick(SCREEN, SCREEN_OFF);
        return patternOnB() === 0;
      }, 30);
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
