#pragma once
// The invitation exchange's invites and code channels, made by this device's own model: its identity,
// its push gateway and its key-exchange services.
#include <memory>

#include "guest/guest_connection_model.h"

namespace vexa::session {
class OwnDevice;
}

namespace vexa::guest {

// The guest invite for the host's code, as a QR payload or a typed code.
// APNSGatewayError (unpaired without the session's identity keys, and the invite's own failures).
GuestConnectionModel::MakeInvite sessionInviteMaker(std::weak_ptr<session::OwnDevice> setup,
                                                    keyexchange::KeyRegistrationMethod method);
// Reads a guest invite against the session's gateway settings.
GuestConnectionModel::ParseInvite sessionInviteReader(std::weak_ptr<session::OwnDevice> setup);
// The host's end for the viewer's notice, and the viewer's end for an invite.
GuestConnectionModel::OpenHostChannel sessionHostChannel(std::weak_ptr<session::OwnDevice> setup,
                                                         std::optional<std::string> stunURL);
GuestConnectionModel::OpenViewerChannel sessionViewerChannel(std::weak_ptr<session::OwnDevice> setup,
                                                             std::optional<std::string> stunURL);

}  // namespace vexa::guest
