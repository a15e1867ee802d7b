/*
 * Adapts session objects to the small interfaces that the settings panels take. One adapter is an
 * object that forwards to a session's terminal sharing and keeps that session alive; the other is
 * a set of three lambdas that read, write and follow a peer's browser level and hold the trust
 * only weakly. Where the target is absent, the first gives a null object, while the second reads
 * false, ignores writes and returns an empty subscription.
 */
#include "app/views/settings_links.h"

#include "base/notification_center.h"
#include "browser/distributed_authorities.h"
#include "browser/tunnel_session.h"
#include "pairing/pairing_identity.h"
#include "session/device_trust.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"

namespace vexa::app::views {

namespace {

class SessionTerminalConsent : public settings::views::GuestTerminalConsent {
public:
    SessionTerminalConsent(std::shared_ptr<session::SessionModel> session, session::TerminalSharing& sharing)
        : session_(std::move(session)), sharing_(sharing) {}

    session::LinkStatus& link() const override { return *session_; }
    Published<bool>& terminalAllowed() override { return sharing().remoteTerminalAllowed(); }
    Published<bool>& terminalChannelReady() override { return sharing().terminalChannelReady(); }
    Published<bool>& hostAllowsTerminal() override { return sharing().allowRemoteTerminal(); }
    bool consent() const override { return sharing().guestTerminalConsent(); }
    bool inputConsent() const override { return sharing().guestTerminalInputConsent(); }
    void setConsent(bool terminal, bool input) override { sharing().setGuestTerminalConsent(terminal, input); }

private:
    // Const, yet it gives a mutable reference, since constness does not reach through a reference
    // member; the const getters and the setter can share it.
    session::TerminalSharing& sharing() const { return sharing_; }

    // It holds the session, which owns the sharing.
    std::shared_ptr<session::SessionModel> session_;
    session::TerminalSharing& sharing_;
};

}  // namespace

settings::views::GuestTerminalConsentSource guestTerminalConsent() {
    return [](const std::shared_ptr<session::SessionModel>& session) -> std::shared_ptr<settings::views::GuestTerminalConsent> {
        // A null session is tested before it is dereferenced; it and a session without sharing
        // both yield null.
        auto* sharing = session ? session::TerminalSharing::of(*session) : nullptr;
        if (!sharing) return nullptr;
        return std::make_shared<SessionTerminalConsent>(session, *sharing);
    };
}

settings::views::MacBrowserPermissionControl::Level browserPermissionLevel(std::shared_ptr<session::DeviceTrust> trust,
                                                                           std::string peer) {
    std::weak_ptr<session::DeviceTrust> weak = trust;
    return {[weak, peer] {
                auto m = weak.lock();
                return m ? browser::browserLevel(*m, peer) : std::optional<bool>(false);
            },
            [weak, peer](bool enabled) {
                if (auto m = weak.lock()) browser::setBrowserLevel(*m, enabled, peer);
            },
            // On the centre of the store that holds the people records, where a change is announced.
            [weak](std::function<void()> changed) {
                auto m = weak.lock();
                const auto identity = m ? m->peopleIdentity() : nullptr;
                // One missing link, be it the trust, its identity or the identity's defaults, is
                // enough to return here, and changed is then never called.
                if (!identity || !identity->defaults()) return Subscription();
                return identity->defaults()->notifications().observe(
                    browser::browserPermissionChanged, nullptr,
                    [changed = std::move(changed)](const Notification&) { changed(); });
            }};
}

}  // namespace vexa::app::views
