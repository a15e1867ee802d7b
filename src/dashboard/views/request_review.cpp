/*
 * Turns the state of one incoming request into a small value and draws the page from it.
 * requestReview finds the session that holds the request and condenses it into a RequestReview.
 * observe subscribes to the model and its incoming sessions, and their changes lead back to
 * refresh, which rebuilds the request part only when the value differs from the one last drawn.
 * The title and the permissions button are built once and stay.
 */
#include "dashboard/views/request_review.h"

#include "base/strings.h"
#include "base/task.h"
#include "dashboard/connection_metrics.h"
#include "dashboard/mac_connection_notice.h"
#include "dashboard/views/details_view.h"
#include "session/own_device.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::dashboard::views {

// Looks for the request in an incoming session first and in the model itself otherwise. Without a
// model, or when the held exchange is for another signal, it returns the default value, whose
// shown is false.
RequestReview requestReview(const std::shared_ptr<session::OwnDevice>& model, const std::string& signal) {
    RequestReview review;
    if (!model) return review;
    std::shared_ptr<session::LinkStatus> session = model->incomingSessionAnswering(signal);
    if (!session) session = model;
    // The checks run left to right: the exchange must exist before its digest is read, and the
    // length limit comes before hashing. A signal of 4096 bytes is still hashed, one of 4097 is
    // turned away unhashed.
    const auto& exchange = session->incomingPushOffer();
    if (!exchange || signal.size() > 4096 || exchange->signalDigest != session::computeSignalDigest(signal))
        return review;
    review.shown = true;
    review.name = MacConnectionNotice::senderName(*model, exchange->peerFingerprint);
    review.answers = session->isAnsweringPushOffer(signal);
    // A connected phase wins over the answer, so an accepted request reads as establishing only
    // until its session connects. With neither, the status keeps its default, preparing.
    if (session->linkPhase().get() == session::Phase::connected) review.status = RequestReview::Status::connected;
    else if (std::holds_alternative<signaling::IncomingPushExchange::Accepted>(exchange->answer))
        review.status = RequestReview::Status::establishing;
    return review;
}

MacConnectionRequestReview::MacConnectionRequestReview(std::shared_ptr<session::OwnDevice> model, std::string signal,
                                                       std::function<void()> openPermissions)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 16),
      model_(std::move(model)),
      signal_(std::move(signal)),
      openPermissions_(std::move(openPermissions)) {
    set_name("mac.detail.request");
    set_margin(24);
    set_valign(Gtk::Align::START);
    auto* title = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    title->append(*Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(ui::iconForSymbol("arrow.down.left"))));
    auto* text = Gtk::make_managed<Gtk::Label>(localized("connection.request.title"));
    text->add_css_class("vexa-headline");
    title->append(*text);
    append(*title);
    append(request_);
    append(*Gtk::make_managed<Gtk::Separator>());
    auto* permissions = Gtk::make_managed<Gtk::Button>(localized("permissions.open"));
    permissions->set_name("push.review.permissions");
    permissions->set_halign(Gtk::Align::START);
    ui::styleToolbar(*permissions);
    permissions->signal_clicked().connect([this] {
        if (openPermissions_) openPermissions_();
    });
    append(*permissions);
    // Subscribing comes before the first drawing. With a null model observe does nothing, and
    // refresh shows the inactive text.
    observe();
    refresh();
}

void MacConnectionRequestReview::observe() {
    if (!model_) return;
    // A change reported by the model may mean a different set of sessions, so the subscriptions
    // are made anew before the page is redrawn.
    auto rebuild = [this] {
        observe();
        refresh();
    };
    auto changed = [rebuild](const auto&) { rebuild(); };
    // Emptying the list first keeps repeated calls from piling up several subscriptions to the
    // same session.
    observations_.clear();
    observations_.push_back(model_->observePhase(changed));
    observations_.push_back(model_->observeIncomingPushOffer(changed));
    observations_.push_back(model_->observeIncomingSessions(rebuild));
    for (const auto& session : model_->incomingSessions()) {
        if (!session) continue;
        // A session's own change does not alter which sessions there are, so a redraw is enough
        // here.
        observations_.push_back(session->observePhase([this](const auto&) { refresh(); }));
        observations_.push_back(session->observeIncomingPushOffer([this](const auto&) { refresh(); }));
    }
}

void MacConnectionRequestReview::refresh() {
    const auto review = requestReview(model_, signal_);
    // An unchanged review keeps the existing widgets, so the spinner and the details button are
    // not replaced on every report. built_ is needed for the first call: a request that is not
    // shown equals the initial review_, and without the flag the page would stay empty.
    if (built_ && review == review_) return;
    built_ = true;
    review_ = review;
    while (auto* child = request_.get_first_child()) request_.remove(*child);
    auto inactive = [this] {
        auto* label = Gtk::make_managed<Gtk::Label>(localized("notification.connection.inactive"));
        label->set_name("push.review.inactive");
        label->set_xalign(0);
        label->add_css_class("vexa-secondary-text");
        request_.append(*label);
    };
    if (!review.shown) {
        inactive();
        return;
    }
    auto* name = Gtk::make_managed<Gtk::Label>(review.name);
    name->set_name("push.review.name");
    name->set_xalign(0);
    name->add_css_class("vexa-title-2");
    name->add_css_class("vexa-semibold");
    request_.append(*name);
    // The exchange is known but no longer answers this request, so the name stays above the
    // inactive text and there is no status or decline button. From here on model_ is not null,
    // since a shown review requires it.
    if (!review.answers) {
        inactive();
        return;
    }
    auto* status = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    status->set_name("push.review.status");
    if (review.status == RequestReview::Status::connected) {
        status->append(*Gtk::make_managed<Gtk::Label>(localized("connection.incoming.mac.title")));
        // The live figures of the session the request became, held weakly: the sheet may outlive it.
        std::shared_ptr<session::LinkStatus> session = model_->incomingSessionAnswering(signal_);
        // Makes the same choice as requestReview: the model stands in when no incoming session
        // answers the signal.
        std::weak_ptr<session::LinkStatus> weak = session ? session : model_;
        // The name is copied into the closure because the local review is gone by the time the
        // button is used. If the session has ended by then, the builder returns no widget.
        auto* details = Gtk::make_managed<ui::ConnectionDetailsButton>(
            localized("connection.info"), [weak, name = review.name](std::function<void()> dismiss) {
                auto s = weak.lock();
                if (!s) return std::unique_ptr<Gtk::Widget>();
                return std::unique_ptr<Gtk::Widget>(std::make_unique<ConnectionDetailsView>(
                    ConnectionDetailsView::forRegisteredSession(*s, name, ConnectionMetrics::forSession(*s)),
                    std::move(dismiss)));
            });
        status->append(*details);
    } else {
        auto* spinner = Gtk::make_managed<Gtk::Spinner>();
        spinner->start();
        status->append(*spinner);
        status->append(*Gtk::make_managed<Gtk::Label>(localized(review.status == RequestReview::Status::establishing
                                                                    ? "connection.progress.establishing"
                                                                    : "connection.response.preparing")));
    }
    request_.append(*status);
    // The label depends on the status, but declining and disconnecting go through the same call
    // with the same signal. The click itself changes nothing on the page, which redraws when the
    // model or a session reports the result.
    auto* decline = Gtk::make_managed<Gtk::Button>(
        localized(review.status == RequestReview::Status::connected ? "connection.disconnect" : "action.decline"));
    decline->set_name("push.review.reject");
    ui::styleToolbar(*decline, true);
    decline->set_halign(Gtk::Align::START);
    decline->signal_clicked().connect([this] {
        spawn(model_->respondToPushOffer(signal_));
    });
    request_.append(*decline);
}

}  // namespace vexa::dashboard::views
