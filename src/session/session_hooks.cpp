/*
 * Gives the terminal alert hook a default that completes without effect.
 */
#include "session/session_hooks.h"

namespace vexa::session {

Task<void> SessionHooks::localTerminalAlert(const notifications::TerminalNotice& notice) {
    (void)notice;
    co_return;
}

}  // namespace vexa::session
