#pragma once
// The page of one incoming connection request that a notice opened: who asks, how far the answer is, and
// a button that declines it (or ends the connection it became), then the way to the permissions. It
// follows the session that holds the request and redraws as its exchange and phase change.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"

namespace vexa::session {
class OwnDevice;
}

namespace vexa::dashboard::views {

// What the page shows of the request, from the session that holds it.
struct RequestReview {
    bool shown = false;  // the session's exchange is this request's
    std::string name;
    bool answers = false;  // the exchange still answers this request
    enum class Status { connected, establishing, preparing };
    Status status = Status::preparing;
    bool operator==(const RequestReview&) const = default;
};
RequestReview requestReview(const std::shared_ptr<session::OwnDevice>& model, const std::string& signal);

class MacConnectionRequestReview : public Gtk::Box {
public:
    MacConnectionRequestReview(std::shared_ptr<session::OwnDevice> model, std::string signal,
                               std::function<void()> openPermissions);
    void refresh();
    const RequestReview& review() const { return review_; }

private:
    void observe();

    std::shared_ptr<session::OwnDevice> model_;
    std::string signal_;
    std::function<void()> openPermissions_;
    RequestReview review_;
    bool built_ = false;
    Gtk::Box request_{Gtk::Orientation::VERTICAL, 12};
    std::vector<Subscription> observations_;
};

}  // namespace vexa::dashboard::views
