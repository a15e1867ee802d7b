#pragma once
// What the viewer's screen page reads of one screen connection and asks of it, so that the page works on
// a guest connection, a registered peer's screen or a scripted stand-in alike. Main thread only.
#include <gtkmm.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/signal.h"
#include "protocol/guest_input_frame.h"
#include "screen/screen_viewport.h"

namespace vexa::screen {
class ScreenSession;
}
namespace vexa::platform::video {
struct VideoImage;
}

namespace vexa::screen::views {

class ScreenStreamModel {
public:
    using Frame = protocol::GuestInputFrame;
    virtual ~ScreenStreamModel() = default;

    Published<Glib::RefPtr<Gdk::Texture>> image;
    Published<bool> isRemoteDisplayAsleep{false};
    // The host's cursor as a unit point of the picture, for the page to draw; none while the picture
    // carries the cursor itself or the cursor is off the shared display.
    Published<std::optional<ViewPoint>> remoteCursor;
    Published<bool> canSendRemoteControl{false};
    Published<bool> connected{false};
    Published<bool> ended{false};
    Published<std::optional<std::string>> errorMessage;
    Published<std::optional<std::string>> peerDisplayName;
    // A new value rebuilds the control surface.
    Published<int> inputTargetRevision{0};
    Published<std::set<int>> directSwipeFingerCounts;
    // The viewer's microphone: on while requested or forwarded; sending once the host plays it; the
    // message of the last end (a refusal or a fault), cleared when it is switched again.
    Published<bool> microphoneOn{false};
    Published<bool> microphoneSending{false};
    Published<std::optional<std::string>> microphoneMessage;
    Published<bool> screenAudioEnabled{false};
    // Why screen audio stopped, shown below the bar; cleared when it is switched on again.
    Published<std::optional<std::string>> screenAudioMessage;
    // Clipboard sync is on; the last clipboard problem, shown below the bar.
    Published<bool> clipboardEnabled{false};
    Published<std::optional<std::string>> clipboardMessage;
    // Announced whenever the grant the viewer may send under may have changed.
    Signal<> controlChanged;

    virtual std::optional<Uuid> activeControlGrant() const = 0;
    virtual bool canShowRemoteScreen() const = 0;
    virtual void sendInput(const Frame& frame) = 0;
    virtual void sendInputUnderGrant(const Frame& frame, const Uuid& grant) = 0;
    virtual void setScreenViewVisible(bool visible, const Uuid& view) = 0;
    virtual void setScreenAudioEnabled(bool enabled) = 0;
    virtual void setMicrophoneEnabled(bool enabled) = 0;
    virtual void stopMicrophone() = 0;
    // The grant the viewer controls under carries the clipboard.
    virtual bool hasClipboardGrant() const = 0;
    virtual void setClipboardEnabled(bool enabled) = 0;
    // Whether the session is worth keeping while no view shows it, for clipboard sync alone.
    virtual bool keepAliveForClipboard() { return false; }
    // Asks the host for a key frame; a failure is dropped.
    virtual void requestKeyFrame() = 0;
    // Ends the screen session.
    virtual void stop() = 0;

    // The page of a screen session, a guest connection's or a paired computer's (one per session, shared
    // by its views).
    static std::shared_ptr<ScreenStreamModel> of(const std::shared_ptr<screen::ScreenSession>& session);
};

// A texture over a received picture's pixels, which it keeps alive; none for an empty or short picture.
Glib::RefPtr<Gdk::Texture> pictureTexture(const std::shared_ptr<const platform::video::VideoImage>& picture);

}  // namespace vexa::screen::views
