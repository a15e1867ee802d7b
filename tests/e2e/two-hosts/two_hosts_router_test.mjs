// Two real applications in the two-hosts lab with "a" behind a home router (scripts/two-hosts up <lab>
// router: a masquerade, and miniupnpd offering UPnP, NAT-PMP and PCP), both on this X display, paired and
// connected through their windows as in TwoHosts.Everything, then:
//   - nat: A's NAT diagnosis, opened from its connection settings with the router check on, gives the code
//     of the lab's router (its Copy button puts it on the clipboard): one external port for every
//     destination, replies only from where A sent to, and all three mapping protocols answering.
//   - mapping: A's connection to B holds a port mapping on the router (miniupnpd's rules); B cut off, the
//     connection ends and A gives the mapping back (miniupnpd logs its removal on request, not its expiry);
//     B back, B connects to A again through the router, which maps anew. A has only its LAN address behind
//     the router, so every connection of B's reaches A through it.
// A failing step names itself; each step leaves PNGs of both windows in build/test-artifacts/
// (router-<step>-a.png, -b.png), and a failure prints both applications' logs and the lab's.
// Root only (exit 77 otherwise); needs xdotool, xclip, xmodmap, secret-tool, ImageMagick, nft, miniupnpd, coturn
// and dnsmasq.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { CONNECTED_DOT, PAGE_CONNECT, scenario, SIDEBAR } from './two_hosts_scenario.mjs';
import { DISCONNECTED_PAGE } from './two_hosts_screen_of_a.mjs';

const paired = scenario('router', { router: true });
const { labScript, lab, apps, until, xdotool, inHost, grab, shot, step, clipboard } = paired;

const A_ON_ITS_LAN = '192.168.79.2';
// The palette's positive colour: the diagnosis button's label and the result code.
const POSITIVE = [13, 113, 55];

// The smallest rectangle inside `rect` of the window holding pixels near the colour, or null.
function boundsIn(window, [left, top, right, bottom], want, tolerance = 16) {
  const picture = grab(window);
  if (!picture) return null;
  const found = [Infinity, Infinity, -1, -1];
  for (let y = top; y < Math.min(bottom, picture.height); ++y)
    for (let x = left; x < Math.min(right, picture.width); ++x)
      if (picture.at(x, y).every((v, i) => Math.abs(v - want[i]) <= tolerance)) {
        found[0] = Math.min(found[0], x); found[1] = Math.min(found[1], y);
        found[2] = Math.max(found[2], x + 1); found[3] = Math.max(found[3], y + 1);
      }
  return found[2] < 0 ? null : found;
}

// The router's port mappings toward A, one miniupnpd rule a line.
function mappings() {
  const listed = spawnSync(labScript, ['mappings', lab], { encoding: 'utf8' });
  assert.equal(listed.status, 0, `the router's mappings: ${listed.stderr}`);
  return listed.stdout.split('\n').filter((line) => line.includes(A_ON_ITS_LAN));
}

step('nat: A\'s NAT diagnosis with the router check names the router\'s mapping and filtering', 'nat', async () => {
  const { a } = apps;
  const opened = inHost(lab, 'a', 'gdbus', 'call', '--session', '--dest', 'dev.quenmor.vexa', '--object-path',
    '/dev/quenmor/vexa', '--method', 'org.gtk.Actions.Activate', 'settings', '[]', '{}');
  assert.equal(opened.status, 0, `A's settings: ${opened.stderr}`);
  // Settings open on the terminal's page while a terminal is shown; the diagnosis row is on the Connections
  // page, below the routes (pressed by name, wherever the page scrolled).
  await a.pressNamed('push button', 'Connections', 30);
  await a.pressNamed('push button', 'NAT Diagnosis', 30);
  const sheet = await until('the sheet "NAT Diagnosis" of a', () => a.window('NAT Diagnosis'), 30);
  xdotool('windowmove', sheet, '0', '0');
  await a.pressNamed('check box', 'Check the router');
  await a.pressNamed('push button', 'Start Test');
  // The report: the code in the positive colour where the intro's heading was.
  await until('the diagnosis\'s result code', () => boundsIn(sheet, [70, 230, 300, 270], POSITIVE), 45);
  shot('router-nat-sheet', sheet);
  const before = clipboard();
  const code = await until('the code on the clipboard', async () => {
    a.pressControl('push button', 'Copy');
    await delay(300);
    const now = clipboard();
    return now !== before && now.startsWith('V1-') && now;
  }, 15);
  // Endpoint-independent mapping, address-and-port-dependent filtering (the masquerade), IPv4 only,
  // and the router answering UPnP, PCP and NAT-PMP with the address STUN saw.
  assert.equal(code, 'V1-EIM-APDF-4-UPN');
  // The sheet's own Close, the one beside its report (the main window has a Close of its own).
  await until('the diagnosis sheet closing', () => {
    a.pressControl('push button', 'Close', 'Result code');
    return until('', () => !a.window('NAT Diagnosis'), 3).catch(() => false);
  }, 15);
  // Back to A's home, whose sidebar shows B's connection.
  await a.home();
  await until('A\'s home showing B connected', () => a.shows(CONNECTED_DOT, SIDEBAR), 15);
});

step('mapping: A\'s connection maps a port on its router, the mapping goes with the connection, and B connects again',
  'mapping', async () => {
    const { a, b } = apps;
    await until('the two connected', () => a.shows(CONNECTED_DOT, SIDEBAR) && b.shows(CONNECTED_DOT, SIDEBAR), 30);
    const held = await until('a port mapping toward A on its router', () => {
      const now = mappings();
      return now.length > 0 && now;
    }, 60);
    console.log(`the router maps: ${held.join(' | ')}`);
    const external = /dport (\d+) dnat/.exec(held[0])?.[1];
    assert.ok(external, `no external port in the router's rule ${held[0]}`);

    // B cut off: A's connection ends, and its mapping with it.
    spawnSync(labScript, ['partition', lab, 'b', 'on']);
    try {
      await until('A showing B disconnected', () => !a.shows(CONNECTED_DOT, SIDEBAR), 90);
      await until('the mapping removed once the connection ended', () => mappings().length === 0, 30);
      // Given back by A (a request of lifetime 0), not left to run out on the router.
      const routerLog = fs.readFileSync(path.join(lab, 'r', 'logs', 'miniupnpd.log'), 'utf8');
      assert.match(routerLog, new RegExp(`UDP port ${external} mapping removed`));
      shot('router-mapping-cut-a', a.main);
    } finally {
      spawnSync(labScript, ['partition', lab, 'b', 'off']);
    }

    // B connects again from its page of A: through the router, which maps A's new connection.
    await until('the two connected again', async () => {
      if (b.shows(...DISCONNECTED_PAGE)) b.pressControl('push button', PAGE_CONNECT);
      await delay(2000);
      return a.shows(CONNECTED_DOT, SIDEBAR) && b.shows(CONNECTED_DOT, SIDEBAR);
    }, 90);
    await until('a port mapping toward A again', () => mappings().length > 0, 60);
  });
