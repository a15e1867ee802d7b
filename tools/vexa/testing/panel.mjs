// The app's windows on the test display (its command approval panel among them), found and answered
// through xdotool (real pointer clicks through XTEST, as a person's would be).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

export const panelWidth = 490;

export function hasXdotool() {
  try {
    execFileSync('xdotool', ['version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

function xdotool(...args) {
  return xdotoolOn(undefined, ...args);
}

// xdotool on the X display `display` (this one when undefined).
function xdotoolOn(display, ...args) {
  try {
    return execFileSync('xdotool', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'],
      env: display ? { ...process.env, DISPLAY: display } : process.env }).trim();
  } catch {
    return '';
  }
}

// The shown windows of the process `pid`, each with its name and place on the screen; on the X display
// `display` when given, else on this one.
export function windows(pid, display) {
  const found = [];
  for (const window of xdotoolOn(display, 'search', '--onlyvisible', '--pid', String(pid)).split('\n')) {
    if (!window) continue;
    const shape = Object.fromEntries(xdotoolOn(display, 'getwindowgeometry', '--shell', window).split('\n')
      .map((line) => line.split('=')).filter((pair) => pair.length === 2).map(([k, v]) => [k, Number(v)]));
    found.push({ ...shape, window, name: xdotoolOn(display, 'getwindowname', window) });
  }
  return found;
}

// The shown panels of the process `pid`: windows of that process as wide as the panel.
export function panels(pid) {
  return windows(pid).filter((shown) => shown.WIDTH === panelWidth);
}

// Checks the display until `count` panels show; the display has no signal to wait on from here.
export async function waitForPanels(pid, count) {
  for (;;) {
    const shown = panels(pid);
    if (shown.length === count) return shown;
    await delay(100);
  }
}

// Clicks at (x, y) of the screen until `done()` holds. A window just mapped by a slow build may not take
// the first click yet; and a new window in the last one's place has the pointer over its button already,
// while GTK takes a click only after the pointer moved over it (`--sync` to where the pointer is would
// wait about 15 s for a motion that never comes), so the pointer always arrives from beside the button.
export async function clickUntil(x, y, done, what = 'the window never took the click') {
  for (let tries = 0; tries < 50; ++tries) {
    xdotool('mousemove', '--sync', String(x - 8), String(y));
    xdotool('mousemove', '--sync', String(x), String(y));
    xdotool('click', '1');
    for (let waited = 0; waited < 10; ++waited) {
      if (await done()) return;
      await delay(100);
    }
  }
  throw new Error(what);
}

// One click at (x, y) of the screen, the pointer arriving from beside.
export async function click(x, y) {
  await clickUntil(x, y, () => true);
}

// Clicks Allow (the last button, bottom right) or Cancel (left of it) of the panel of process `pid`.
export async function answer(pid, panel, allow) {
  const x = panel.X + panel.WIDTH - 20 - (allow ? 30 : 110);
  const y = panel.Y + panel.HEIGHT - 20 - 15;
  await clickUntil(x, y, () => !panels(pid).some((shown) => shown.window === panel.window),
    'the panel never took the click');
}

// Moves a window so that windows of two apps on one display do not cover each other.
export function moveWindow(window, x, y) {
  xdotool('windowmove', window, String(x), String(y));
}

export function resizeWindow(window, width, height) {
  xdotool('windowsize', window, String(width), String(height));
}

// A PNG of the screen (or of one window) in build/test-artifacts/, for a person to look at.
export function screenshot(binaryDir, name, window = 'root') {
  const folder = path.join(binaryDir, 'test-artifacts');
  fs.mkdirSync(folder, { recursive: true });
  const file = path.join(folder, `${name}.png`);
  execFileSync('import', ['-window', window, `png:${file}`]);
  return file;
}
