#pragma once
// The desktop portal's screen cast and remote desktop (org.freedesktop.portal.Desktop), which any current
// Wayland desktop offers to applications outside its own shell. Starting a session shows the desktop's own
// dialog, which is the person's consent; the portal then hands back a restore token, kept in the keychain,
// so that the next session starts without asking until the person revokes it (or the desktop forgets it).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "platform/capture/mutter_desktop.h"
#include "platform/keychain/keychain.h"

namespace vexa::platform::capture {

// The portal is on the bus. `busAddress` empty: the session bus.
bool desktopPortalExists(const std::string& busAddress = {});

// Where the restore tokens are kept: one item per use (capture, input) under one service.
inline constexpr const char* portalTokenService = "dev.quenmor.vexa.desktop-portal";

// Gives up an opening while it waits for the person's answer: the dialog is withdrawn and the session
// opened so far is closed. Any thread.
class OpeningCancel {
public:
    void cancel();
    bool isCancelled() const;
    // Waits until `answered` holds (read under the lock), a cancel, or `timeout`; true when answered.
    bool waitFor(std::chrono::steady_clock::duration timeout, const std::function<bool()>& answered);
    // Changes what `answered` reads, under the lock, and wakes the waiter.
    void settle(const std::function<void()>& change);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
};

struct PortalRequest {
    std::string busAddress;  // empty: the session bus
    bool input = false;      // a remote-desktop session (pointer and keyboard) rather than a screen cast alone
    bool multipleMonitors = false;
    CursorMode cursor = CursorMode::metadata;
    std::shared_ptr<keychain::Keychain> keychain;  // none: no token kept, the dialog every time
    std::string tokenAccount;                      // the keychain account of this use's token
    std::shared_ptr<OpeningCancel> cancel;         // none: the opening waits for the answer whatever comes
};

// Why a portal session did not start.
enum class PortalFailure { none, refused, failed };

class PortalDesktopSession : public DesktopSession {
public:
    // Creates, selects and starts a session; the portal's dialog, when it shows one, is answered (or the
    // opening cancelled) before this returns, so never call it on the main thread. None with the portal's
    // answer in `error` and the kind of failure in `failure`; a session it began is closed then.
    static std::shared_ptr<PortalDesktopSession> open(const PortalRequest& request, std::string& error,
                                                      PortalFailure& failure);
    ~PortalDesktopSession() override;

    void stop() override;
    bool isClosed() const override;
    void onClosed(std::function<void()> closed) override;
    std::vector<Stream> streams() const override;
    int openPipeWireRemote(std::string& error) override;

    bool pointerMotionAbsolute(const Stream& stream, double x, double y) override;
    bool pointerButton(std::int32_t evdevButton, bool down) override;
    bool pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) override;
    bool keyboardKeycode(std::uint32_t evdev, bool down) override;
    bool keyboardKeysym(std::uint32_t keysym, bool down) override;

private:
    struct State;
    explicit PortalDesktopSession(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

// What a recorder or the input asks of the desktop.
struct DesktopSessionRequest {
    std::string busAddress;                 // empty: the session bus
    bool input = false;                     // pointer and keyboard too
    std::vector<WaylandMonitor> monitors;   // to record
    CursorMode cursor = CursorMode::metadata;
    std::shared_ptr<keychain::Keychain> keychain;  // for the portal's token; none: the system's
    std::shared_ptr<OpeningCancel> cancel;         // ends a wait for the portal's dialog
};

// The portal's session when the desktop has the portal (its dialog is the consent), else one of the
// compositor's own services. None with the desktop's answer in `answer`. Blocks while the dialog is up:
// off the main thread only, or through `openOffMainLoop`.
std::shared_ptr<DesktopSession> openDesktopSession(const DesktopSessionRequest& request, std::string& answer);

// Main thread: runs `open` on the desktop-consent queue, since the desktop's dialog waits for the person
// (one dialog at a time), and resumes with its result on the main loop. Cancelling the task cancels
// `cancel` (which `open` hands to its request); whatever `open` still returns then is dropped on the
// queue, which closes it.
template <typename T>
Task<T> openOffMainLoop(std::shared_ptr<OpeningCancel> cancel, std::function<T()> open);

struct OpenedDesktopSession {
    std::shared_ptr<DesktopSession> session;  // none: the desktop's answer says why
    std::string answer;
};
// `openDesktopSession` through `openOffMainLoop`; the request's own cancel is replaced.
Task<OpenedDesktopSession> openDesktopSessionOffMainLoop(DesktopSessionRequest request);

// Forgets the consent a token stands for: the next session asks again.
void forgetPortalConsent(keychain::Keychain& keychain, const std::string& tokenAccount);

// At exit: cancels every opening still waiting for the person, and waits up to `grace` for them to have
// withdrawn their dialogs and closed their sessions.
void withdrawPendingOpenings(std::chrono::milliseconds grace = std::chrono::seconds(2));

namespace detail {
// Queues `work`, known to `withdrawPendingOpenings` by `cancel` until it ends.
void runOpening(std::shared_ptr<OpeningCancel> cancel, std::function<void()> work);
}  // namespace detail

template <typename T>
Task<T> openOffMainLoop(std::shared_ptr<OpeningCancel> cancel, std::function<T()> open) {
    auto opening = suspendWith<T>([cancel, open = std::move(open)](Resolver<T> resolver) {
        resolver.setOnCancel([cancel] { cancel->cancel(); });
        detail::runOpening(cancel, [resolver, open] {
            // Settled already (cancelled): the result ends here, on this thread.
            auto result = open();
            resolver.resolve(std::move(result));
        });
    });
    auto result = co_await opening;
    co_return std::move(result);
}

}  // namespace vexa::platform::capture
