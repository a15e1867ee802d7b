#pragma once
// Under a peer's screen controls on the host: whether this computer's sound goes with the shared screen,
// and whether the viewer's microphone is being played here, with a button to stop it. Each block is
// 146 wide, in the caption size, and wraps its text.
#include <gtkmm.h>

#include <memory>

#include "base/signal.h"
#include "screen/screen_audio.h"
#include "screen/screen_microphone.h"

namespace vexa::settings::views {

class ScreenAudioNote : public Gtk::Box {
public:
    explicit ScreenAudioNote(bool showsHint);
    void setSending(bool sending);

private:
    bool showsHint_;
    Gtk::Box sending_{Gtk::Orientation::HORIZONTAL, 4};
    Gtk::Label sendingText_;
    Gtk::Label hint_;
};

class HostedScreenAudioNote : public ScreenAudioNote {
public:
    HostedScreenAudioNote(std::shared_ptr<screen::ScreenAudio> screen, bool showsHint);

private:
    std::shared_ptr<screen::ScreenAudio> screen_;
    Subscription sending_;
};

class HostedScreenMicrophoneControls : public Gtk::Box {
public:
    explicit HostedScreenMicrophoneControls(std::shared_ptr<screen::ScreenMicrophoneSession> microphone);
    Gtk::Button& stopButton() { return stop_; }
    Gtk::Label& message() { return message_; }

private:
    void update();
    std::shared_ptr<screen::ScreenMicrophoneSession> microphone_;
    Gtk::Box block_{Gtk::Orientation::VERTICAL, 4};
    Gtk::Box label_{Gtk::Orientation::HORIZONTAL, 4};
    Gtk::Label labelText_;
    Gtk::Label hint_;
    Gtk::Button stop_;
    Gtk::Label message_;
    Subscription state_;
    Subscription messageChanges_;
};

}  // namespace vexa::settings::views
