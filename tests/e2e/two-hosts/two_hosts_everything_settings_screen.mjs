// A switches B's screen off on its permissions page while B views it, and on again:
//   - settings-screen: B views A's screen (opened from its page of A). A sets B's Screen to Off: B's view
//     of A ends at once, B's page of A no longer offers A's screen, and a click where its tile was opens
//     nothing. A sets View again: B's page of A offers the screen again and it shows A's display.
import assert from 'node:assert/strict';
import { setTimeout as delay } from 'node:timers/promises';

import { CONNECTED_PAGE, SCREEN_OFF, SCREEN_VIEW, screenOfA } from './two_hosts_screen_of_a.mjs';

export function settingsScreenSteps(paired) {
  const { until, shots, step } = paired;
  const screen = screenOfA(paired);

  step('settings-screen: A switches B\'s screen off while B views it: B\'s view ends at once and B cannot open it again; on again it works',
    'settings-screen', () => screen.painted(async () => {
      try {
        await screen.view('before', SCREEN_VIEW);
        // Off pressed until A's switch shows it; from then on B's view is waited for, not pressed for.
        await screen.level(SCREEN_OFF, 'A\'s switch at Off');
        await until('B\'s view of A ended', () => screen.patternOnB() === 0, 10);
        shots('settings-screen-off');
        await screen.openPageOfA(CONNECTED_PAGE, 'A\'s page on B');
        assert.ok(!screen.tile(), 'B\'s page of A offers A\'s screen after A switched it off');
        // The next try, where the tile was: nothing of A's screen opens.
        screen.clickWhereTheTileWas();
        await delay(3000);
        assert.equal(screen.patternOnB(), 0, 'B opened A\'s screen after A switched it off');
        shots('settings-screen-refused');

        await screen.view('on again', SCREEN_VIEW);
        shots('settings-screen-again');
      } finally {
        // Off again, as the screen step leaves it.
        await screen.off('A\'s screen off again').catch(() => {});
      }
    }));
}
