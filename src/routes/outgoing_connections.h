#pragma once
// This Mac's outgoing links to paired peers. Creating links, choosing routes and falling back come
// with the outgoing-connection work; the fields others use already exist.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/signal.h"
#include "base/task.h"

namespace vexa::session {
class SessionModel;
}
namespace vexa::notifications {
struct TerminalNotice;
}

namespace vexa::routes {

class OutgoingConnections {
public:
    struct Link {
        std::string id;
        std::string fallbackName;
        std::shared_ptr<session::SessionModel> model;
        bool operator==(const Link&) const = default;
    };

    explicit OutgoingConnections(std::shared_ptr<session::SessionModel> setup) : setup_(std::move(setup)) {}

    // This Mac's own session model.
    const std::shared_ptr<session::SessionModel>& setup() const { return setup_; }
    Published<std::vector<Link>> links;
    std::optional<Link> link(const std::string& peerID) const;

    // A remote notification of kind "answer": the answer ("s") to the offer ("session") goes to the link
    // that awaits it by push. True when a link took it.
    Task<bool> handlePushNotification(nlohmann::json payload);

    // Called with the link that raised a live terminal alert.
    std::function<void(const Link&, const notifications::TerminalNotice&)> onLiveTerminalAlert;

private:
    std::shared_ptr<session::SessionModel> setup_;
};

}  // namespace vexa::routes
