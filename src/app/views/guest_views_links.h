#pragma once
// The guest views' interfaces over the session: what the composer hands the views it builds.
#include <memory>

#include "guest/views/viewer_terminal.h"

namespace vexa::session {
class SessionModel;
}

namespace vexa::app::views {

// The host's terminal of a guest terminal session, read through the session's terminal sharing; none for
// none.
std::shared_ptr<guest::views::ViewerTerminal> guestViewerTerminal(
    const std::shared_ptr<session::SessionModel>& terminal);

}  // namespace vexa::app::views
