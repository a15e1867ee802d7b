/*
 * Draws the dark bar of controls over a remote screen and turns clicks and typed text into input
 * frames or settings. The part in `top_` is thrown away and built anew by `rebuild()` as three
 * arrangements holding separate copies of the same controls, while the status lines and the text
 * row are permanent children that `refreshStatus()` shows, hides and fills. Handlers change the
 * model or the defaults, and the observers connected in the constructor bring the result back to
 * the bar. A change that alters the controls goes to `rebuild()`, which ends in `refreshStatus()`;
 * a change that alters just a message goes straight to `refreshStatus()`. Command buttons remember
 * the grant they were built under and send nothing once it is no longer the active one.
 */
#include "screen/views/screen_control_bar.h"

#include "base/strings.h"
#include "screen/screen_commands.h"
#include "screen/views/screen_quality_picker.h"
#include "screen/views/toolbar_glyphs.h"
#include "screen/screen_quality_preferences.h"
#include "settings/settings_keys.h"
#include "ui/first_that_fits.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::screen::views {

namespace {

using Frame = protocol::GuestInputFrame;
using Action = protocol::ScreenSystemAction;

// The palette's dark look, whatever the desktop's: the surface, its text, muted text and the positive,
// warning and accent colours.
constexpr const char* barCSS = R"(
.screen-bar { background-color: #141817; color: #EEF2F0; padding: 10px; }
.screen-bar label { color: #EEF2F0; }
.screen-bar button { color: #EEF2F0; background: #1C2120; background-image: none; border-color: rgba(255,255,255,0.16);
                     box-shadow: none; }
.screen-bar button:checked { background: rgba(114,236,122,0.24); }
.screen-bar button:disabled { color: #8A948F; background: #141817; }
.screen-bar .caption { font-size: smaller; }
.screen-bar label.dim, .screen-bar .dim { color: #A2ABA7; }
.screen-bar .positive { color: #72EC7A; }
.screen-bar .vexa-warning-text, .screen-bar button.warning image { color: #F2B94B; }
.screen-bar button.bar-link, .screen-bar button.bar-link label { background: none; border-color: transparent; color: #72EC7A;
                                                                  padding: 0 2px; min-height: 0; }
.screen-bar .small-controls button, .screen-bar .small-controls menubutton > button { min-height: 18px; min-width: 18px;
                                                                                     padding: 1px 3px; }
.screen-bar linkbutton, .screen-bar button.link, .screen-bar button.link label { color: #72EC7A; }
)";

// The desktop's icon for a symbol the shared table lacks.
std::string iconFor(std::string_view symbol, const char* fallback) {
    // The table is asked first, so the fallback name is used just for symbols it has no entry for.
    return ui::hasIconForSymbol(symbol) ? ui::iconForSymbol(symbol) : fallback;
}

}  // namespace

// `model` and `defaults` are dereferenced without a check and must not be null. Either callback
// may be empty: without `onReturn` no back button is built, and without `openCaptureAccess` a
// click on the access link does nothing. The parameters are moved from in the initialiser list, so
// the body has to use the members.
ScreenControlBar::ScreenControlBar(std::shared_ptr<ScreenStreamModel> model, std::shared_ptr<UserDefaults> defaults,
                                   std::function<void()> onReturn, std::function<void()> openCaptureAccess)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8),
      model_(std::move(model)),
      defaults_(std::move(defaults)),
      onReturn_(std::move(onReturn)),
      openCaptureAccess_(std::move(openCaptureAccess)) {
    ui::addStyles(barCSS);
    add_css_class("screen-bar");
    set_hexpand(true);
    ui::identify(*this, "screen.controls");
    top_.add_css_class("vexa-callout");
    // `top_` stays for the life of the bar and is appended first, so each arrangement that
    // `rebuild()` puts into it lands above the status lines.
    append(top_);

    clipboardNote_.add_css_class("vexa-caption");
    clipboardNote_.add_css_class("dim");
    clipboardNote_.set_wrap(true);
    clipboardNote_.set_halign(Gtk::Align::START);
    ui::identify(clipboardNote_, "screen.clipboard.message");
    append(clipboardNote_);
    // This text never changes, so `refreshStatus()` switches just its visibility, whereas the
    // clipboard, microphone and audio lines get new text there too.
    directNote_.set_text(localized("screen.trackpad.direct.unavailable.mac"));
    directNote_.add_css_class("vexa-caption");
    directNote_.set_halign(Gtk::Align::START);
    append(directNote_);
    accessLink_.set_label(localized("screen.capture.access"));
    ui::identify(accessLink_, "screen.capture.access", accessLink_.get_label());
    accessLink_.set_halign(Gtk::Align::START);
    accessLink_.add_css_class("vexa-caption");
    // The hold is asked again each time the pointer comes back over the picture; the link shows where the
    // desktop keeps the permission that lets it be granted.
    accessLink_.signal_activate_link().connect(
        [this] {
            // Returning true marks the activation as handled. Connected to run before the default
            // handler, it keeps the link button from trying to open a URI of its own, even when
            // there is no callback.
            if (openCaptureAccess_) openCaptureAccess_();
            return true;
        },
        false);
    append(accessLink_);
    // One fixed icon is enough because the row is visible just while the microphone is on; the
    // toggle in `mediaGroup()` is the one that switches between two icons.
    microphoneSymbol_.set_from_icon_name(iconFor("mic.fill", "audio-input-microphone-symbolic"));
    microphoneSymbol_.add_css_class("vexa-warning-text");
    microphoneRow_.add_css_class("vexa-callout");
    microphoneStatus_.add_css_class("vexa-warning-text");
    microphoneStop_.set_label(localized("screen.microphone.stop"));
    microphoneStop_.add_css_class("bar-link");
    ui::identify(microphoneStop_, "screen.microphone.live.stop", localized("screen.microphone.stop"));
    // The handler changes the model and leaves the row alone; the row disappears when the
    // `microphoneOn` observer rebuilds the bar.
    microphoneStop_.signal_clicked().connect([this] { model_->stopMicrophone(); });
    microphoneRow_.append(microphoneSymbol_);
    microphoneRow_.append(microphoneStatus_);
    microphoneRow_.append(microphoneStop_);
    // Leading, like the bar's other status lines; its items centred on one another.
    microphoneRow_.set_halign(Gtk::Align::START);
    append(microphoneRow_);
    microphoneMessage_.set_wrap(true);
    microphoneMessage_.add_css_class("vexa-callout");
    microphoneMessage_.add_css_class("vexa-secondary-text");
    microphoneMessage_.set_halign(Gtk::Align::START);
    // The horizontal alignment above places the label in the bar; this one keeps the text at the
    // leading edge inside the label when it wraps over several lines.
    microphoneMessage_.set_xalign(0);
    ui::identify(microphoneMessage_, "screen.microphone.message");
    append(microphoneMessage_);
    audioNote_.add_css_class("dim");
    audioNote_.add_css_class("vexa-callout");
    audioNote_.set_wrap(true);
    audioNote_.set_halign(Gtk::Align::START);
    ui::identify(audioNote_, "screen.audio.message");
    append(audioNote_);

    field_.set_placeholder_text(localized("control.text.to.send"));
    field_.set_hexpand(true);
    ui::identify(field_, "control.text.field", localized("control.text.to.send"));
    field_.signal_changed().connect([this] { refreshTextRow(); });
    // Enter arrives here even while the send button is insensitive, which is why `sendText()`
    // checks the draft again itself.
    field_.signal_activate().connect([this] { sendText(); });
    send_.set_label(localized("action.send"));
    ui::identify(send_, "action.send", send_.get_label());
    ui::stylePrimary(send_);
    send_.signal_clicked().connect([this] { sendText(); });
    textLine_.append(field_);
    textLine_.append(send_);
    textRow_.append(textLine_);
    // The number here is just display text. Whether a draft may be sent is decided by `isValid()`
    // on the frame made from it, so a different limit there needs this argument changed as well.
    byteNote_.set_text(formatText(localized("control.text.byte.limit"), {"256"}));
    byteNote_.add_css_class("vexa-caption");
    byteNote_.add_css_class("dim");
    byteNote_.set_halign(Gtk::Align::START);
    textRow_.append(byteNote_);
    append(textRow_);

    // The draft is dropped on the step from having control to not having it, and not on each
    // change without control. With `hadControl_` true and control now false, the entry is closed
    // and emptied; a second notification finds false and false and just rebuilds. The reset comes
    // before the rebuild so that the text button is built with the title for a closed entry.
    const auto changed = [this] {
        const bool control = hasControl();
        if (hadControl_ && !control) resetTextEntry();
        hadControl_ = control;
        rebuild();
    };
    subscriptions_.push_back(model_->controlChanged.connect(changed));
    subscriptions_.push_back(model_->peerDisplayName.observe([this](const auto&) { rebuild(); }));
    subscriptions_.push_back(model_->canSendRemoteControl.observe([this](bool) { rebuild(); }));
    subscriptions_.push_back(model_->microphoneOn.observe([this](bool) { rebuild(); }));
    // Sending or preparing alters the wording of the status row and none of the controls, so this
    // observer avoids a rebuild, which would replace the buttons and any menu open on them.
    subscriptions_.push_back(model_->microphoneSending.observe([this](bool) { refreshStatus(); }));
    subscriptions_.push_back(model_->microphoneMessage.observe([this](const auto&) { refreshStatus(); }));
    subscriptions_.push_back(model_->screenAudioEnabled.observe([this](bool) { rebuild(); }));
    subscriptions_.push_back(model_->clipboardEnabled.observe([this](bool) { rebuild(); }));
    subscriptions_.push_back(model_->clipboardMessage.observe([this](const auto&) { refreshStatus(); }));
    subscriptions_.push_back(model_->screenAudioMessage.observe([this](const auto&) { refreshStatus(); }));
    subscriptions_.push_back(defaults_->changed().connect([this](const std::string& key) {
        // The quality choice is shown by its own options: a rebuild would close their popover.
        if (key == settings::keys::sendShortcuts.key || key == settings::keys::threeFingerSwipesEnabled.key) rebuild();
    }));
    // Recorded before the first build, so that the first loss of control is recognised even if
    // control was already held when the bar was created.
    hadControl_ = hasControl();
    rebuild();
    signal_unmap().connect([this] {
        if (field_.has_focus()) unset_focus_child();
    });
}

ScreenControlBar::~ScreenControlBar() {
    // The arrangement is owned by `fits_` and not by `top_`, so it is taken out of its parent
    // while both still exist.
    if (fits_) top_.remove(*fits_);
}

// -1 stands for no arrangement built yet.
int ScreenControlBar::arrangement() const { return fits_ ? fits_->shown() : -1; }

void ScreenControlBar::setCaptureStatus(ScreenCaptureStatus status) {
    // The status decides just whether the access link is visible, so the lines are refreshed and
    // the controls, with any open menu, stay as they are.
    captureStatus_ = status;
    refreshStatus();
}

void ScreenControlBar::setDirectSwipesUnavailable(bool unavailable) {
    directSwipesUnavailable_ = unavailable;
    refreshStatus();
}

// Has to be called for each popover that is built, in every arrangement, since `menuShown` is how
// listeners learn that a menu is open (true) or closed again (false). A popover left out would
// open without anyone being told.
void ScreenControlBar::watch(Gtk::Popover& popover) {
    popover.signal_show().connect([this] { menuShown.emit(true); });
    popover.signal_closed().connect([this] { menuShown.emit(false); });
}

// Returns the button it was given, now with a drawn child. Centring keeps the button at its own
// height instead of stretching it to the tallest item in the row.
Gtk::Button& ScreenControlBar::glyphButton(Gtk::Button& button, int width, int height,
                                           std::function<void(cairo_t*)> draw) {
    button.set_child(*Gtk::make_managed<GlyphView>(width, height, std::move(draw)));
    button.set_valign(Gtk::Align::CENTER);
    return button;
}

// Makes a new block on each call, because a widget can have just one parent and each of the three
// arrangements needs its own title. The name and the control state are read once here; the
// observers on `peerDisplayName` and `canSendRemoteControl` rebuild the bar when they change.
Gtk::Widget& ScreenControlBar::titleBlock() {
    auto& box = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    if (onReturn_) {
        auto& back = *Gtk::make_managed<Gtk::Button>();
        back.set_icon_name(ui::iconForSymbol("chevron.backward"));
        ui::identify(back, "screen.back", localized("terminal.connection.back"));
        back.signal_clicked().connect([this] {
            if (onReturn_) onReturn_();
        });
        // Escape leaves from anywhere in the window, unless the focused widget (the surface sending keys
        // to the host) took it first.
        auto shortcuts = Gtk::ShortcutController::create();
        // The managed scope hands the shortcut to the nearest ancestor that manages shortcuts,
        // such as the window, so the button need not have the focus.
        shortcuts->set_scope(Gtk::ShortcutScope::MANAGED);
        // The action activates the button the controller is attached to, so Escape and a click end
        // in the same clicked handler.
        shortcuts->add_shortcut(Gtk::Shortcut::create(Gtk::KeyvalTrigger::create(GDK_KEY_Escape),
                                                      Gtk::ActivateAction::get()));
        back.add_controller(shortcuts);
        box.append(back);
    }
    auto& title =
        *Gtk::make_managed<Gtk::Label>(model_->peerDisplayName.get().value_or(localized("screen.sharing.title")));
    title.add_css_class("vexa-headline");
    // A long peer name is cut with an ellipsis, so the title can shrink instead of forcing its
    // full width on the row.
    title.set_ellipsize(Pango::EllipsizeMode::END);
    title.set_single_line_mode(true);
    ui::identify(title, "screen.title", title.get_text());
    box.append(title);
    // The indicator follows `canSendRemoteControl`, while the command buttons in `controlGroup()`
    // appear according to `activeControlGrant()`. The two are read separately, so a change to one
    // condition does not carry over to the other.
    const bool control = model_->canSendRemoteControl.get();
    auto& indicator = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 5);
    auto& dot = *Gtk::make_managed<Gtk::Label>("●");
    dot.add_css_class("caption");
    dot.add_css_class(control ? "positive" : "dim");
    auto& state = *Gtk::make_managed<Gtk::Label>(localized(control ? "control.allow" : "control.view.only"));
    state.add_css_class("vexa-caption");
    state.add_css_class("vexa-medium");
    state.add_css_class("dim");
    indicator.append(dot);
    indicator.append(state);
    ui::identify(indicator, "screen.control.state", state.get_text());
    box.append(indicator);
    return box;
}

// The picker's popover is watched like the shortcut menu, so opening it is reported through
// `menuShown` too.
Gtk::Widget& ScreenControlBar::qualityPicker() {
    auto& picker =
        *Gtk::make_managed<ScreenQualityPicker>(defaults_, ScreenQualityPicker::Direction::receive, true, model_);
    watch(*picker.popover());
    return picker;
}

// With an active grant the group starts with the desktop commands, the shortcut menu, the two
// setting toggles and the text button. Without one it holds just the quality picker and the
// clipboard toggle.
Gtk::Widget& ScreenControlBar::controlGroup() {
    auto& box = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    if (const auto grant = model_->activeControlGrant()) {
        // Copied so that each handler keeps the grant its button was built for. If the bar was
        // built under grant A and B is active by the time of the click, `sendIfGrantCurrent()`
        // compares A with B and sends nothing.
        const Uuid g = *grant;
        for (auto action : {Action::missionControl, Action::previousDesktop, Action::nextDesktop}) {
            auto& button = *Gtk::make_managed<Gtk::Button>();
            glyphButton(button, 22, 17, [action](cairo_t* cr) { drawDesktopActionGlyph(cr, action); });
            const auto title = localized(std::string(protocol::titleKey(action)));
            button.set_tooltip_text(title);
            ui::identify(button, "screen.controls.command." + std::string(protocol::wireName(action)), title);
            button.signal_clicked().connect([this, action, g] { sendIfGrantCurrent(Frame::system(action), g); });
            box.append(button);
        }
        auto& menu = *Gtk::make_managed<Gtk::MenuButton>();
        menu.set_label("⌘+");
        menu.set_tooltip_text(localized("screen.shortcut.send.from.menu"));
        ui::identify(menu, "screen.controls.shortcuts", localized("screen.shortcut.send.from.menu"));
        auto& popover = *Gtk::make_managed<Gtk::Popover>();
        ui::identify(popover, "screen.controls.shortcuts.menu");
        auto& entries = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
        bool first = true;
        for (const auto* list : {&ScreenCommand::system(), &ScreenCommand::editing(), &ScreenCommand::application()}) {
            // A separator goes before each list but the first, so the three lists get two
            // separators and none at the top or bottom.
            if (!first) entries.append(*Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL));
            first = false;
            for (const auto& command : *list) {
                auto& entry = *Gtk::make_managed<Gtk::Button>(command.menuLabel());
                entry.add_css_class("flat");
                ui::identify(entry, "screen.command." + command.id, command.menuLabel());
                // The frame is copied into the handler, which outlives the loop variable. `entry`
                // may be held by reference because the handler belongs to that same widget.
                entry.signal_clicked().connect([this, frame = command.frame, g, &entry] {
                    // A plain button in a popover does not close it the way a menu item would, so
                    // the handler looks up the enclosing popover and closes it before the frame is
                    // sent.
                    if (auto* open = entry.get_ancestor(GTK_TYPE_POPOVER))
                        gtk_popover_popdown(GTK_POPOVER(open->gobj()));
                    sendIfGrantCurrent(frame, g);
                });
                entries.append(entry);
            }
        }
        popover.set_child(entries);
        menu.set_popover(popover);
        watch(popover);
        box.append(menu);

        // A setting that was never stored counts as off.
        const bool capture = defaults_->boolean(settings::keys::sendShortcuts.key).value_or(false);
        auto& captureToggle = *Gtk::make_managed<Gtk::ToggleButton>();
        // The drawing function holds the state by value, so the glyph shows what was true at build
        // time. It changes when the defaults report this key as changed and the bar is rebuilt.
        captureToggle.set_child(*Gtk::make_managed<GlyphView>(
            40, 18, [capture](cairo_t* cr) { drawToolbarGlyph(cr, ToolbarSymbol::shortcuts, capture); }));
        // Set before the toggled handler is connected. With the setting on, this switches a new
        // button from false to true and emits the signal; a handler already connected would write
        // the setting back in the middle of the build. The other toggles in the bar keep the same
        // order.
        captureToggle.set_active(capture);
        captureToggle.set_tooltip_text(localized(capture ? "screen.capture.disable" : "screen.capture.enable"));
        ui::identify(captureToggle, "screen.controls.capture", localized("screen.capture.title"));
        // What the toggle does, read after its name.
        gtk_accessible_update_property(GTK_ACCESSIBLE(captureToggle.gobj()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                       localized("screen.capture.description").c_str(), -1);
        // Just the stored setting is written. The copies of this toggle in the other arrangements
        // catch up through the rebuild that the constructor connects to this key.
        captureToggle.signal_toggled().connect(
            [this, &captureToggle] { defaults_->set(settings::keys::sendShortcuts.key, captureToggle.get_active()); });
        box.append(captureToggle);

        const bool swipes = defaults_->boolean(settings::keys::threeFingerSwipesEnabled.key).value_or(false);
        auto& swipeToggle = *Gtk::make_managed<Gtk::ToggleButton>();
        swipeToggle.set_child(*Gtk::make_managed<GlyphView>(
            22, 18, [swipes](cairo_t* cr) { drawToolbarGlyph(cr, ToolbarSymbol::threeFingerSwipe, swipes); }));
        swipeToggle.set_active(swipes);
        swipeToggle.set_tooltip_text(localized("screen.trackpad.three.finger.swipes"));
        ui::identify(swipeToggle, "screen.controls.threeFingerSwipes",
                     localized("screen.trackpad.three.finger.swipes"));
        swipeToggle.signal_toggled().connect([this, &swipeToggle] {
            defaults_->set(settings::keys::threeFingerSwipesEnabled.key, swipeToggle.get_active());
        });
        box.append(swipeToggle);

        auto& text = *Gtk::make_managed<Gtk::Button>();
        glyphButton(text, 26, 13, [](cairo_t* cr) { drawTextEntryGlyph(cr); });
        // The title depends on `entering_`, which is why `toggleTextEntry()` has to rebuild the
        // bar and not just show or hide the text row.
        const auto textTitle = localized(entering_ ? "control.text.close" : "control.text.enter");
        text.set_tooltip_text(textTitle);
        ui::identify(text, "guest.control.text", textTitle);
        text.signal_clicked().connect([this] { toggleTextEntry(); });
        box.append(text);
    }
    box.append(qualityPicker());
    // Clipboard synchronisation needs a grant that carries the clipboard; it can always be switched off.
    const bool sharing = model_->clipboardEnabled.get();
    const bool grant = model_->hasClipboardGrant();
    auto& clipboard = *Gtk::make_managed<Gtk::ToggleButton>();
    clipboard.set_child(*Gtk::make_managed<GlyphView>(
        30, 18, [sharing](cairo_t* cr) { drawToolbarGlyph(cr, ToolbarSymbol::clipboardSync, sharing); }));
    clipboard.set_active(sharing);
    clipboard.set_sensitive(sharing || grant);
    // The hint follows the grant alone: while synchronisation is on without a grant, the toggle
    // can be used to switch it off, and the tooltip already says that control is required to have
    // it.
    clipboard.set_tooltip_text(localized(grant ? "screen.clipboard.hint" : "screen.clipboard.requires.control"));
    ui::identify(clipboard, "screen.clipboard.toggle", localized("screen.clipboard.sync"));
    clipboard.signal_toggled().connect([this, &clipboard] { model_->setClipboardEnabled(clipboard.get_active()); });
    box.append(clipboard);
    return box;
}

// Both toggles are built with or without a control grant; what limits them is whether the remote
// screen can be shown.
Gtk::Widget& ScreenControlBar::mediaGroup() {
    auto& box = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    const bool mic = model_->microphoneOn.get();
    auto& microphone = *Gtk::make_managed<Gtk::ToggleButton>();
    microphone.set_icon_name(mic ? iconFor("mic.fill", "audio-input-microphone-symbolic")
                                 : iconFor("mic.slash", "microphone-disabled-symbolic"));
    microphone.set_active(mic);
    microphone.add_css_class("warning");
    // Being on is enough to keep the toggle usable, so a running microphone can be switched off
    // even when the remote screen cannot be shown. Switching it on requires that it can.
    microphone.set_sensitive(mic || model_->canShowRemoteScreen());
    microphone.set_tooltip_text(localized(mic ? "screen.microphone.stop" : "screen.microphone.send"));
    ui::identify(microphone, "screen.microphone.toggle", localized("screen.microphone.send"));
    microphone.signal_toggled().connect([this, &microphone] { model_->setMicrophoneEnabled(microphone.get_active()); });
    box.append(microphone);
    const bool audio = model_->screenAudioEnabled.get();
    auto& speaker = *Gtk::make_managed<Gtk::ToggleButton>();
    speaker.set_icon_name(audio ? iconFor("speaker.wave.2.fill", "audio-volume-high-symbolic")
                                : iconFor("speaker.slash", "audio-volume-muted-symbolic"));
    speaker.set_active(audio);
    // Unlike the microphone toggle, this one follows `canShowRemoteScreen()` alone, whether the
    // audio is on or off.
    speaker.set_sensitive(model_->canShowRemoteScreen());
    speaker.set_tooltip_text(localized("screen.audio.listen"));
    ui::identify(speaker, "screen.audio.toggle", localized("screen.audio.listen"));
    speaker.signal_toggled().connect([this, &speaker] { model_->setScreenAudioEnabled(speaker.get_active()); });
    box.append(speaker);
    return box;
}

// Replaces every control above the status lines, so no reference to a widget inside an arrangement
// may be kept across a call. The text field lies outside `top_`, which is why a draft survives.
// The status lines are refreshed at the end, so callers need not do it themselves.
void ScreenControlBar::rebuild() {
    builtGrant_ = model_->activeControlGrant();
    // Owned here: the arrangements leave with it, before the bar itself goes.
    if (fits_) top_.remove(*fits_);
    fits_ = std::make_unique<ui::FirstThatFits>();
    ui::identify(*fits_, "screen.controls.arrangement");

    auto& wide = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    ui::identify(wide, "screen.controls.wide");
    wide.append(titleBlock());
    auto& spacer = *Gtk::make_managed<Gtk::Box>();
    // The empty box takes all spare width, which pushes the controls and media to the far end of
    // the row.
    spacer.set_hexpand(true);
    wide.append(spacer);
    wide.append(controlGroup());
    wide.append(mediaGroup());

    // Narrow: the title and the media on one row, the controls below; at the small size when even that
    // row of controls does not fit.
    auto narrow = [this](bool small) -> Gtk::Widget& {
        // Each call builds a complete set of widgets; the two results differ just in their
        // identifier and in the class that shrinks the controls.
        auto& box = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
        ui::identify(box, small ? "screen.controls.narrow.small" : "screen.controls.narrow");
        auto& row = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
        row.append(titleBlock());
        auto& rowSpacer = *Gtk::make_managed<Gtk::Box>();
        rowSpacer.set_hexpand(true);
        row.append(rowSpacer);
        row.append(mediaGroup());
        box.append(row);
        auto& controls = controlGroup();
        // Keeps the group at its natural width at the leading edge instead of stretching it across
        // the bar.
        controls.set_halign(Gtk::Align::START);
        // The class is what the `.small-controls` rules in `barCSS` act on: a minimum of 18 by 18
        // pixels and padding of 1 and 3 pixels. It is put on the controls and not on the row
        // above, so title and media keep their size.
        if (small) controls.add_css_class("small-controls");
        box.append(controls);
        return box;
    };

    // Added from the widest to the most compact, which is the order of preference; a new
    // arrangement has to be inserted at its place by width.
    fits_->add(wide);
    fits_->add(narrow(false));
    fits_->add(narrow(true));
    top_.append(*fits_);
    refreshStatus();
}

// Works out every line from the current state and remembers nothing between calls, so any observer
// may call it, in any order and as often as needed. Lines without a message are hidden and
// emptied.
void ScreenControlBar::refreshStatus() {
    const bool control = hasControl();
    const auto& clipboard = model_->clipboardMessage.get();
    clipboardNote_.set_visible(clipboard.has_value());
    clipboardNote_.set_text(clipboard.value_or(""));
    directNote_.set_visible(control && directSwipesUnavailable_);
    const bool capture = defaults_->boolean(settings::keys::sendShortcuts.key).value_or(false);
    // All three conditions must hold. With control and the setting on, a status of `appEventsOnly`
    // shows the link, and any other status hides it; with the setting off it stays hidden whatever
    // the status.
    accessLink_.set_visible(control && capture && captureStatus_ == ScreenCaptureStatus::appEventsOnly);
    const bool microphone = model_->microphoneOn.get();
    microphoneRow_.set_visible(microphone);
    microphoneStatus_.set_text(
        localized(model_->microphoneSending.get() ? "screen.microphone.sending" : "screen.microphone.preparing"));
    const auto& message = model_->microphoneMessage.get();
    // The message gives way to the live row: while the microphone is on, the row above tells its
    // state, so the two are never visible together.
    microphoneMessage_.set_visible(!microphone && message.has_value());
    microphoneMessage_.set_text(message.value_or(""));
    const auto& audio = model_->screenAudioMessage.get();
    audioNote_.set_visible(audio.has_value());
    audioNote_.set_text(audio.value_or(""));
    refreshTextRow();
}

// The row needs both an opened entry and control, so it vanishes when control is lost even before
// `entering_` is cleared. The draft is checked by building the same frame that `sendText()` would
// send, which keeps the button and the actual sending in agreement.
void ScreenControlBar::refreshTextRow() {
    const bool shown = entering_ && hasControl();
    textRow_.set_visible(shown);
    const std::string draft = field_.get_text();
    const bool valid = Frame::typed(draft).isValid();
    send_.set_sensitive(valid);
    // An empty field shows no note, whatever its validity, so the limit is not mentioned before
    // anything was typed.
    byteNote_.set_visible(!draft.empty() && !valid);
}

// The rebuild comes before the focus: it gives the button its new title and, through
// `refreshStatus()`, makes the text row visible, and a hidden field could not take the focus.
void ScreenControlBar::toggleTextEntry() {
    entering_ = !entering_;
    rebuild();
    if (entering_ && hasControl()) field_.grab_focus();
    else if (field_.has_focus()) unset_focus_child();
}

// Does not rebuild the bar; the caller in the constructor does that right after.
void ScreenControlBar::resetTextEntry() {
    entering_ = false;
    field_.set_text("");
    // Called explicitly because a field that was already empty need not report a change, and the
    // row must be hidden in that case too.
    refreshTextRow();
}

// Reached from the button and from Enter, so control and validity are both tested here. A draft
// that fails either test stays in the field. After sending, the field is emptied and keeps the
// focus for the next text.
void ScreenControlBar::sendText() {
    if (!hasControl()) return;
    const auto frame = Frame::typed(field_.get_text());
    if (!frame.isValid()) return;
    model_->sendInput(frame);
    field_.set_text("");
    field_.grab_focus();
}

// With no active grant the comparison is false as well, so nothing is sent. Buttons and menu
// entries go through here instead of calling `sendInput()` because a grant can end or be replaced
// between the build and the click.
void ScreenControlBar::sendIfGrantCurrent(const protocol::GuestInputFrame& frame, const Uuid& grant) {
    if (model_->activeControlGrant() == grant) model_->sendInput(frame);
}

}  // namespace vexa::screen::views
