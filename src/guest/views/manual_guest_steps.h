#pragma once
// The two sides of the exchange whose codes the users carry themselves. The viewer's steps start the
// offer when shown on an idle model and copy it; the host's take the pasted offer and copy the answer.
// Both show the comparison with its decision and follow the model's phase. Main thread only.
#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "guest/guest_connection_model.h"
#include "guest/views/guest_view_refresh.h"

namespace vexa::guest::views {

class ManualGuestViewerSteps : public Gtk::Box {
public:
    ManualGuestViewerSteps(std::shared_ptr<GuestConnectionModel> model, std::optional<std::string> stunURL,
                           std::shared_ptr<Clock> clock = Clock::system());
    ~ManualGuestViewerSteps() override;
    bool copied() const { return copied_; }
    // The pasted or typed answer, trimmed; blank text is ignored.
    void acceptAnswer(const std::string& text);

private:
    void rebuild();
    static Task<void> startUp(std::weak_ptr<GuestConnectionModel> model, std::optional<std::string> stunURL,
                              ManualGuestViewerSteps* self, std::weak_ptr<bool> alive);

    std::shared_ptr<GuestConnectionModel> model_;
    std::optional<std::string> stunURL_;
    std::shared_ptr<Clock> clock_;
    bool copied_ = false;
    std::string pastedAnswer_;
    Gtk::Box content_{Gtk::Orientation::VERTICAL, 16};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    ModelRefresh refresh_;
    ScopedTask startUp_;
};

class ManualGuestHostSteps : public Gtk::Box {
public:
    ManualGuestHostSteps(std::shared_ptr<GuestConnectionModel> model, std::optional<std::string> stunURL,
                         std::shared_ptr<Clock> clock = Clock::system());
    ~ManualGuestHostSteps() override;
    bool copiedAnswer() const { return copiedAnswer_; }
    // The paste panel's action: answers the offer and copies the answer once it exists.
    void acceptOffer(const std::string& text);

private:
    void rebuild();
    static Task<void> answer(std::weak_ptr<GuestConnectionModel> model, std::string text,
                             std::optional<std::string> stunURL, ManualGuestHostSteps* self, std::weak_ptr<bool> alive);

    std::shared_ptr<GuestConnectionModel> model_;
    std::optional<std::string> stunURL_;
    std::shared_ptr<Clock> clock_;
    bool copiedAnswer_ = false;
    Gtk::Box content_{Gtk::Orientation::VERTICAL, 14};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    ModelRefresh refresh_;
};

// The peer's name, else the catalogue's text for `fallbackKey`.
std::string peerName(const GuestConnectionModel& model, const std::string& fallbackKey);

}  // namespace vexa::guest::views
