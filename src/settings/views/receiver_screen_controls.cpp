/*
 * Builds the screen-sharing block from GTK widgets and redraws it from two sources: the inputs
 * last given to update() and the ReceiverScreenState that holds the display list, the selection
 * and the permission issue. A user's choice goes to that state together with inputs_, and the
 * state's changed signal leads back into render(). Monitor, screen saver and window events also
 * feed the state instead of touching widgets. Since render() moves the drop-down's selection
 * itself, rendering_ and shownEntry_ tell its own changes from the user's.
 */
#include "settings/views/receiver_screen_controls.h"

#include "base/strings.h"
#include "screen/screen_session.h"
#include "settings/settings_keys.h"
#include "ui/style_sheet.h"
#include "ui/widgets.h"

namespace vexa::settings::views {

namespace {

// Off leaves the switch by break, so the last return also covers a value outside the enum. With no
// default case, the compiler can warn when a level is added but not handled here.
const char* levelHint(MacServiceLevel level) {
    switch (level) {
        case MacServiceLevel::view:
            return "screen.level.view.hint";
        case MacServiceLevel::interact:
            return "screen.level.control.hint";
        case MacServiceLevel::off:
            break;
    }
    return "screen.level.off.hint";
}

// Used in the ShowItems call both as the bus name and as the interface name.
constexpr const char* fileManager = "org.freedesktop.FileManager1";

// Asks the bus daemon whether a file manager owns the name right now. The call blocks for at most
// 500 ms, and no bus, an error or a timeout all count as no.
bool fileManagerOnBus(const Glib::RefPtr<Gio::DBus::Connection>& bus) {
    if (!bus) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus->gobj(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", fileManager), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    // g_variant_get writes a gboolean, which is int-sized, so a C++ bool must not be passed here.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// Reveals the running program in the desktop's file manager.
void showApplicationInFiles(const Glib::RefPtr<Gio::DBus::Connection>& bus) {
    if (!bus) return;
    // ShowItems takes URIs, so the path is converted first; the conversion needs an absolute path
    // and throws on failure.
    const auto uri = Glib::filename_to_uri((executableDirectory() / "vexa").string());
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    // The "as" in the format string consumes the builder, so it needs no clearing afterwards.
    // Without a callback the call returns at once and no reply is awaited.
    g_dbus_connection_call(bus->gobj(), fileManager, "/org/freedesktop/FileManager1", fileManager, "ShowItems",
                           g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
}

}  // namespace

// Order matters here: the defaults are filled in and state_ exists before any callback that uses
// them is connected, and the widgets are in place before the first render().
ReceiverScreenControls::ReceiverScreenControls(Options options, System system)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 5), options_(options), system_(std::move(system)) {
    ui::installStyles();
    if (!system_.displays) system_.displays = [] { return platform::capture::shareableDisplays(); };
    if (!system_.defaults) system_.defaults = UserDefaults::inMemory();
    state_ = ReceiverScreenState::create(system_.permissions);
    set_halign(Gtk::Align::START);

    // The callback reads inputs_ when a level is chosen, so it uses the owner's latest actions and
    // not those present at construction.
    picker_ = Gtk::make_managed<MacServicePicker>(localized("screen.sharing.title"), localized("control.title"),
                                                  [this](MacServiceLevel level) { state_->changeLevel(inputs_, level); });
    picker_->set_name("receive.screen");
    picker_->set_halign(Gtk::Align::START);
    append(*picker_);
    append(noteRow_);

    displayNames_ = Gtk::StringList::create({});
    displayPicker_.set_model(displayNames_);
    displayPicker_.set_name("receive.screen.display");
    displayPicker_.add_css_class("vexa-small-control");
    displayPicker_.set_size_request(pickerWidth, -1);
    displayPicker_.set_halign(Gtk::Align::START);
    ui::accessibleLabel(displayPicker_, localized("screen.display.select"));
    // This also fires when render() sets the selection; displayPicked() sorts those calls out.
    displayPicker_.property_selected().signal_changed().connect([this] { displayPicked(); });
    displayRow_.append(displayPicker_);
    append(displayRow_);

    audioRow_.set_halign(Gtk::Align::START);
    append(audioRow_);
    microphoneRow_.set_halign(Gtk::Align::START);
    append(microphoneRow_);
    placeHostedNotes();

    issueLabel_.set_wrap(true);
    issueLabel_.set_xalign(0);
    // One character as the widest natural width keeps a long message from stretching the block;
    // the size request below then gives the real width at which it wraps.
    issueLabel_.set_max_width_chars(1);
    issueLabel_.set_size_request(pickerWidth, -1);
    issueLabel_.add_css_class("vexa-caption");
    issueLabel_.add_css_class("vexa-danger-text");
    issueLabel_.set_name("receive.screen.permission");
    issueRow_.append(issueLabel_);
    issueRow_.append(issueLinks_);
    append(issueRow_);

    stateChanged_ = state_->changed().connect([this] { render(); });
    // Audio sharing switched in the screen settings shows or hides the audio note at once.
    if (system_.defaults)
        shareAudioChanged_ = system_.defaults->changed().connect([this](const std::string& key) {
            if (key == std::string_view(settings::keys::shareAudio.key)) render();
        });
    // The state's signal is already connected, so a change found by the first refresh is drawn;
    // the explicit render() afterwards fills the widgets even if nothing was signalled.
    watchSystem();
    refreshDisplays();
    render();
}

// Does nothing without a window. GObject sets window_ to null by itself when the window goes away,
// and its handler goes with it, so the old handler id is simply left until the next window
// overwrites it.
void ReceiverScreenControls::unwatchWindow() {
    if (!window_) return;
    g_signal_handler_disconnect(window_, windowActive_);
    g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    window_ = nullptr;
    windowActive_ = 0;
}

// The monitor list, the window and the bus connection can all outlive this view and hold a raw
// pointer to it, so each handler is removed by hand.
ReceiverScreenControls::~ReceiverScreenControls() {
    for (auto& c : connections_) c.disconnect();
    unwatchWindow();
    if (monitorsChanged_) {
        if (auto* display = gdk_display_get_default())
            g_signal_handler_disconnect(gdk_display_get_monitors(display), monitorsChanged_);
    }
    if (screenSaverWatch_ && sessionBus_) g_dbus_connection_signal_unsubscribe(sessionBus_->gobj(), screenSaverWatch_);
}

void ReceiverScreenControls::watchSystem() {
    if (auto* display = gdk_display_get_default()) {
        monitorsChanged_ = g_signal_connect_swapped(
            gdk_display_get_monitors(display), "items-changed",
            G_CALLBACK(+[](ReceiverScreenControls* self) { self->refreshDisplays(); }), this);
    }
    // Without a session bus the block still works: the screen saver is not watched, and
    // fileManagerOnBus() answers no, so the reveal button stays away.
    try {
        sessionBus_ = Gio::DBus::Connection::get_sync(Gio::DBus::BusType::SESSION);
    } catch (const Glib::Error&) {
        sessionBus_.reset();
    }
    // Sender and object path are left null in the subscription, so the signal is accepted from
    // whichever name and path emits it.
    if (sessionBus_) {
        // The screens woke: the screen saver went off.
        screenSaverWatch_ = g_dbus_connection_signal_subscribe(
            sessionBus_->gobj(), nullptr, "org.freedesktop.ScreenSaver", "ActiveChanged", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer self) {
                // Starts as TRUE so that a signal with another payload type is taken as "still
                // active" and causes no refresh.
                gboolean active = TRUE;
                if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &active);
                if (!active) static_cast<ReceiverScreenControls*>(self)->refreshDisplays();
            },
            this, nullptr);
    }
    // The user may have granted a permission elsewhere and come back.
    // Through GTK's own calls: a window made without gtkmm would get a wrapper that nothing deletes.
    connections_.push_back(signal_realize().connect([this] {
        GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(gobj()));
        // Realize can run again for the same window, which must not add a second handler. In
        // another window the old watch is dropped first.
        if (!root || !GTK_IS_WINDOW(root) || GTK_WINDOW(root) == window_) return;
        unwatchWindow();
        window_ = GTK_WINDOW(root);
        g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
        windowActive_ = g_signal_connect_swapped(window_, "notify::is-active",
                                                 G_CALLBACK(+[](ReceiverScreenControls* self) {
                                                     // The notification comes on losing activity as well
                                                     // as on gaining it; only gaining it triggers the
                                                     // check.
                                                     if (self->window_ && gtk_window_is_active(self->window_))
                                                         self->state_->recheckPermissionIssue();
                                                 }),
                                                 this);
    }));
}

void ReceiverScreenControls::refreshDisplays() { state_->refreshDisplays(system_.displays()); }

void ReceiverScreenControls::update(ScreenInputs inputs, std::shared_ptr<screen::ScreenSession> hostedScreen) {
    // The first update never counts as a change, because the constructor has just read the list.
    // Later, going from display 5 to 7, or from none to 5, reads it again.
    const bool displayChanged = updated_ && inputs.displayID != lastDisplayID_;
    updated_ = true;
    lastDisplayID_ = inputs.displayID;
    // Stored before the refresh below, since a change signalled by the state renders from inputs_
    // straight away.
    inputs_ = std::move(inputs);
    // The notes are rebuilt only for a different session, so repeated updates with the same one
    // keep their widgets.
    if (hostedScreen != hostedScreen_) {
        hostedScreen_ = std::move(hostedScreen);
        placeHostedNotes();
    }
    if (displayChanged) refreshDisplays();
    render();
}

// The notes follow the hosted screen's audio and microphone themselves; without one, the audio row is
// the bare hint.
void ReceiverScreenControls::placeHostedNotes() {
    while (auto* child = audioRow_.get_first_child()) audioRow_.remove(*child);
    while (auto* child = microphoneRow_.get_first_child()) microphoneRow_.remove(*child);
    // The rows owned these managed widgets, so the pointers must not be used once the children are
    // removed.
    audioNote_ = nullptr;
    microphoneControls_ = nullptr;
    if (hostedScreen_) {
        // Shares the model's ownership: the note keeps its connection's audio alive.
        std::shared_ptr<screen::ScreenAudio> audio(hostedScreen_, &hostedScreen_->screenAudio());
        audioNote_ = Gtk::make_managed<HostedScreenAudioNote>(std::move(audio), options_.showsLevelNote);
        microphoneControls_ = Gtk::make_managed<HostedScreenMicrophoneControls>(hostedScreen_->microphone);
        microphoneRow_.append(*microphoneControls_);
    } else {
        audioNote_ = Gtk::make_managed<ScreenAudioNote>(true);
    }
    audioRow_.append(*audioNote_);
    microphoneRow_.set_visible(hostedScreen_ != nullptr);
}

// Brings the widgets in line with state_, inputs_ and the audio preference. It may run at any time
// and must leave the same result when nothing has changed.
void ReceiverScreenControls::render() {
    rendering_ = true;
    const auto& state = *state_;
    const auto level = screenLevel(inputs_.enabled, inputs_.allowsControl);
    const auto current = currentDisplay(inputs_, state.displays(), state.selection());
    const bool busy = state.changing() || inputs_.preparing;

    picker_->setLevel(level);
    // While sharing is on, the level can be changed even if no display is found, so it can still
    // be turned off. Turning it on needs a current display.
    picker_->set_sensitive(!busy && (inputs_.enabled || current));
    picker_->set_tooltip_text(localized(levelHint(level)));
    gtk_accessible_update_property(GTK_ACCESSIBLE(picker_->gobj()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   localized(levelHint(level)).c_str(), -1);

    // The note of the level shown before leaves the row first: each refresh would add one more.
    if (note_) noteRow_.remove(*note_);
    note_.reset();
    if (options_.showsLevelNote) {
        note_ = std::make_unique<MacPermissionNote>(levelHint(level), level == MacServiceLevel::interact);
        noteRow_.append(*note_);
    }
    noteRow_.set_visible(options_.showsLevelNote);

    // With one display the picker stays hidden, unless sharing is on and its display is missing;
    // then it shows the waiting entry and that one display.
    const bool showsPicker =
        options_.showsDisplayPicker && (state.displays().size() > 1 || (inputs_.enabled && !current));
    displayRow_.set_visible(showsPicker);
    entries_.clear();
    std::vector<Glib::ustring> names;
    // entries_ and names must grow in step, as an index in the drop-down is looked up in entries_.
    // The placeholder takes index 0 and has no id.
    if (!current) {
        entries_.push_back(std::nullopt);
        names.push_back(localized(inputs_.enabled ? "screen.display.waiting" : "screen.host.disconnected"));
    }
    for (const auto& d : state.displays()) {
        entries_.push_back(d.id);
        names.push_back(displayLabel(d, state.displays()));
    }
    std::vector<Glib::ustring> shown;
    for (guint i = 0; i < displayNames_->get_n_items(); ++i) shown.push_back(displayNames_->get_string(i));
    // Replacing the items can move the drop-down's selection, so the list is left alone when its
    // texts are the same.
    if (shown != names) displayNames_->splice(0, displayNames_->get_n_items(), names);
    // With displays 5 and 7 and 7 current, entries_ is {5, 7} and the result is 1. With none
    // current it is {none, 5, 7} and the placeholder at 0 matches.
    guint selected = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i] == (current ? std::optional<std::uint32_t>(current->id) : std::nullopt)) selected = guint(i);
    shownEntry_ = selected;
    if (displayPicker_.get_selected() != selected) displayPicker_.set_selected(selected);
    displayPicker_.set_sensitive(!busy && (!inputs_.enabled || inputs_.allowsDisplayChangeWhileSharing));

    const bool sharesAudio = settings::keys::shareAudio.get(*system_.defaults);
    // Without a hosted screen the row holds only the bare hint, which appears just where level
    // notes are wanted.
    audioRow_.set_visible(inputs_.enabled && sharesAudio && (hostedScreen_ || options_.showsLevelNote));

    issueRow_.set_visible(state.permissionIssue().has_value());
    while (auto* child = issueLinks_.get_first_child()) issueLinks_.remove(*child);
    if (const auto issue = state.permissionIssue()) {
        issueLabel_.set_text(localized(issueMessageKey(*issue)));
        if (const auto url = settingsURL(*issue)) {
            auto* open = Gtk::make_managed<Gtk::LinkButton>(*url, localized("settings.system.open"));
            // Connected ahead of GTK's default handler, and returning true stops that handler, so
            // the page is opened once, through openSettingsPage().
            open->signal_activate_link().connect(
                [page = *url] {
                    openSettingsPage(page);
                    return true;
                },
                false);
            open->add_css_class("vexa-caption");
            issueLinks_.append(*open);
        }
        // The issue is tested first so that the blocking bus query is made only when the button
        // could appear.
        if (*issue == ReceiverPermissionIssue::screenRecording && fileManagerOnBus(sessionBus_)) {
            auto* reveal = Gtk::make_managed<Gtk::Button>(localized("app.show.in.finder"));
            reveal->set_has_frame(false);
            reveal->add_css_class("vexa-caption");
            reveal->add_css_class("vexa-accent-text");
            // The button keeps its own reference to the bus and does not depend on this view.
            reveal->signal_clicked().connect([bus = sessionBus_] { showApplicationInFiles(bus); });
            issueLinks_.append(*reveal);
        }
    }
    rendering_ = false;
}

void ReceiverScreenControls::displayPicked() {
    if (rendering_) return;
    // The picker tells of a selection made while rendering after the render is over: what is shown
    // already is no choice.
    const auto index = displayPicker_.get_selected();
    // An empty selection is reported as the largest guint, so the range check catches it too. The
    // placeholder exists only while it is the shown entry, so what passes here is a real display.
    if (index >= entries_.size() || index == shownEntry_) return;
    state_->selectDisplay(inputs_, entries_[index]);
}

}  // namespace vexa::settings::views
