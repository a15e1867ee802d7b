// A's application killed while B views A's screen:
//   - killed-host: A lets B view its screen and B opens it from its page of A; A's application is then
//     killed outright (SIGKILL). B's screen tab of A closes once B finds its link to A gone, and B's page
//     of A no longer offers A's screen: it says the connection failed and offers Connect, or, while B
//     shows a shell of A, tries again by itself. A's application is started again and B connects (by
//     itself or by Connect); its page of A offers A's screen again (A's grant outlives its application),
//     and the screen opened from it shows A's display.
import assert from 'node:assert/strict';
import { setTimeout as delay } from 'node:timers/promises';

import { CONNECTED_DOT, SIDEBAR } from './two_hosts_scenario.mjs';
import { CONNECTED_PAGE, SCREEN_VIEW, screenOfA } from './two_hosts_screen_of_a.mjs';

export function killedHostSteps(paired) {
  const { apps, Application, until, shots, step } = paired;
  const screen = screenOfA(paired);

  step('killed-host: A\'s application killed while B views its screen; B\'s page of A offers to connect again, and once A is back its screen shows on B again',
    'killed-host', () => screen.painted(async () => {
      await screen.view('before', SCREEN_VIEW);
      shots('killed-host-viewing');

      const killed = apps.a;
      process.kill(killed.pid, 'SIGKILL');
      await killed.exited;
      // B learns of it only when A stops answering on the link (a killed process says no goodbye).
      const started = Date.now();
      await until('B\'s screen tab of A closed', () => screen.patternOnB() === 0, 90);
      console.log(`B's screen tab of A closed ${(Date.now() - started) / 1000} s after A was killed`);
      // B's page of A says A is not connected: with Connect after "The connection failed.", or, when B
      // shows a shell of A in a tab, trying again by itself.
      await screen.showPageOfA();
      await delay(1000);
      assert.ok(!apps.b.shows(...CONNECTED_PAGE), 'B\'s page of A shows A connected while A is gone');
      assert.ok(!apps.b.shows(CONNECTED_DOT, SIDEBAR), 'B\'s sidebar shows A connected while A is gone');
      assert.ok(!screen.tile(), 'B\'s page of A offers A\'s screen while A is gone');
      shots('killed-host-gone');

      apps.a = await Application.start('a');
      await screen.connect('B connected to A again', 150);
      // A's window on its home page, as after the pairing, B's row there showing it connected.
      await until('A\'s home page', async () => {
        await apps.a.home();
        return until('', () => apps.a.shows(CONNECTED_DOT, SIDEBAR), 3).catch(() => false);
      }, 30);
      // A's grant for B outlived its application: nothing pressed on A this time.
      await screen.view('after');
    }));
}
