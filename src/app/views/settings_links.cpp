#include "app/views/settings_links.h"

#include "session/session_model.h"
#include "session/terminal_sharing.h"

namespace vexa::app::views {

namespace {

class SessionTerminalConsent : public settings::views::GuestTerminalConsent {
public:
    explicit SessionTerminalConsent(std::shared_ptr<session::SessionModel> session) : session_(std::move(session)) {}

    session::LinkStatus& link() const override { return *session_; }
    Published<bool>& terminalAllowed() override { return sharing().remoteTerminalAllowed(); }
    Published<bool>& terminalChannelReady() override { return sharing().terminalChannelReady(); }
    Published<bool>& hostAllowsTerminal() override { return sharing().allowRemoteTerminal(); }
    bool consent() const override { return sharing().guestTerminalConsent(); }
    bool inputConsent() const override { return sharing().guestTerminalInputConsent(); }
    void setConsent(bool terminal, bool input) override { sharing().setGuestTerminalConsent(terminal, input); }

private:
    session::TerminalSharing& sharing() const { return session_->terminalSharing(); }

    std::shared_ptr<session::SessionModel> session_;
};

}  // namespace

settings::views::GuestTerminalConsentSource guestTerminalConsent() {
    return [](const std::shared_ptr<session::SessionModel>& session) -> std::shared_ptr<settings::views::GuestTerminalConsent> {
        if (!session) return nullptr;
        return std::make_shared<SessionTerminalConsent>(session);
    };
}

}  // namespace vexa::app::views
