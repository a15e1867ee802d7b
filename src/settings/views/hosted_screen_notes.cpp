#include "settings/views/hosted_screen_notes.h"

#include "base/strings.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::settings::views {

namespace {

constexpr int columnWidth = 146;

void caption(Gtk::Label& label, const char* colour) {
    label.set_wrap(true);
    label.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    label.set_xalign(0);
    label.set_max_width_chars(1);  // wrap to the column, never widen it
    label.set_hexpand(true);
    label.add_css_class("vexa-caption");
    if (colour) label.add_css_class(colour);
}

void column(Gtk::Widget& widget) {
    widget.set_size_request(columnWidth, -1);
    widget.set_halign(Gtk::Align::START);
}

Gtk::Image* symbol(const char* name, const char* colour) {
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(ui::iconForSymbol(name));
    image->set_valign(Gtk::Align::START);
    image->add_css_class(colour);
    return image;
}

}  // namespace

ScreenAudioNote::ScreenAudioNote(bool showsHint) : Gtk::Box(Gtk::Orientation::VERTICAL, 0), showsHint_(showsHint) {
    column(*this);
    sendingText_.set_text(localized("screen.audio.sending"));
    caption(sendingText_, "vexa-warning-text");
    sending_.append(*symbol("speaker.wave.2.fill", "vexa-warning-text"));
    sending_.append(sendingText_);
    hint_.set_text(localized("screen.sharing.audio.hint"));
    caption(hint_, "vexa-secondary-text");
    append(sending_);
    append(hint_);
    setSending(false);
}

void ScreenAudioNote::setSending(bool sending) {
    sending_.set_visible(sending);
    hint_.set_visible(!sending && showsHint_);
}

HostedScreenAudioNote::HostedScreenAudioNote(std::shared_ptr<screen::ScreenAudio> screen, bool showsHint)
    : ScreenAudioNote(showsHint), screen_(std::move(screen)) {
    sending_ = screen_->isSendingScreenAudio.observeInitial([this](const bool& sending) { setSending(sending); });
}

HostedScreenMicrophoneControls::HostedScreenMicrophoneControls(std::shared_ptr<screen::ScreenMicrophoneSession> microphone)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 6), microphone_(std::move(microphone)) {
    column(block_);
    column(message_);
    caption(labelText_, "vexa-warning-text");
    label_.append(*symbol("mic.fill", "vexa-warning-text"));
    label_.append(labelText_);
    hint_.set_text(localized("screen.microphone.receiving.hint"));
    caption(hint_, "vexa-secondary-text");
    stop_.set_label(localized("screen.microphone.stop"));
    stop_.add_css_class("flat");
    stop_.add_css_class("vexa-caption");
    stop_.set_halign(Gtk::Align::START);
    ui::identify(stop_, "host.screen.microphone.stop", localized("screen.microphone.stop"));
    stop_.signal_clicked().connect([this] { microphone_->stop(); });
    block_.append(label_);
    block_.append(hint_);
    block_.append(stop_);
    caption(message_, "vexa-danger-text");
    append(block_);
    append(message_);
    state_ = microphone_->state.observe([this](const auto&) { update(); });
    messageChanges_ = microphone_->message.observe([this](const auto&) { update(); });
    update();
}

void HostedScreenMicrophoneControls::update() {
    using State = screen::ScreenMicrophoneSession::State;
    const auto state = microphone_->state.get();
    block_.set_visible(state != State::off);
    labelText_.set_text(localized(state == State::active ? "screen.microphone.receiving" : "screen.microphone.preparing"));
    hint_.set_visible(state == State::active);
    const auto& message = microphone_->message.get();
    message_.set_visible(message.has_value());
    message_.set_text(message.value_or(""));
}

}  // namespace vexa::settings::views
