/*
 * Builds the panel of terminal, screen, file and browser services that one device, known by its
 * fingerprint, may use, in one of three layouts. Data runs in a circle: refresh() reads the
 * permissions from the model and sets the widgets, a user's change is written to the model with
 * updateTerminalPeople(), and the model's changed signal schedules another refresh(). The
 * refreshing_ flag keeps values set by refresh() from being written back. A layout must be
 * arranged before the first refresh(), because that creates the widgets refresh() uses. Callbacks
 * that write hold the model weakly.
 */
#include "settings/views/receiver_services.h"

#include <algorithm>

#include "base/strings.h"
#include "platform/displays/displays.h"
#include "screen/peer_screen_hosting.h"
#include "screen/screen_session.h"
#include "session/own_device.h"
#include "session/session_state.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"
#include "ui/width_clamp.h"

namespace vexa::settings::views {

namespace {

// Off and values outside the enum share the final return. The same text serves as tooltip and as
// accessible description in refresh().
const char* terminalHint(MacServiceLevel level) {
    switch (level) {
        case MacServiceLevel::view:
            return "terminal.level.view.hint";
        case MacServiceLevel::interact:
            return "terminal.level.input.hint";
        case MacServiceLevel::off:
            break;
    }
    return "terminal.level.off.hint";
}

// The terminal flag decides first: with terminal off and input on the level is still off. With
// terminal on, input chooses between interact and view.
MacServiceLevel terminalLevelOf(const notifications::ReceiverPermissions& p) {
    if (!p.terminal) return MacServiceLevel::off;
    return p.input ? MacServiceLevel::interact : MacServiceLevel::view;
}

void installCardStyle() {
    ui::addStyles(
        // A card keeps its own colours inside a selected row.
        ".vexa-service-card { background-color: @vexa_surface; color: @vexa_primary_text; border: 1px solid "
        "@vexa_hairline; border-radius: 12px; padding: 12px; }\n"
        ".vexa-service-card-header { font-weight: 600; }\n");
}

// Lays its child out no wider than `limit` when the child can be that narrow (wrapping labels can).
class WidthLimit : public Gtk::Widget {
public:
    // The child is attached directly, without a layout manager, so the measure and allocate
    // functions below must handle it. Start alignment keeps the parent from stretching this widget
    // past its natural width, which is where the limit takes effect.
    WidthLimit(Gtk::Widget& child, int limit) : limit_(limit) {
        child.set_parent(*this);
        set_halign(Gtk::Align::START);
        signal_destroy().connect([this] { release(); });
    }
    // Covers deletion without an earlier destroy signal. When both happen, the second call finds
    // no children left.
    ~WidthLimit() override { release(); }

private:
    // Destroyed with its parent, the object may be gone before the wrapper: its child leaves on destroy.
    void release() {
        // A GTK widget must not be finalized while it still has children, so they are unparented
        // as long as the underlying object exists.
        if (!gobj() || !GTK_IS_WIDGET(gobj())) return;
        while (auto* child = get_first_child()) child->unparent();
    }

protected:
    // Makes GTK settle the width first and then ask for the height at that width, which wrapping
    // text needs.
    Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }
    void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                       int& natural_baseline) const override {
        // Without a child the size is zero; a baseline of -1 tells GTK there is none.
        minimum = natural = 0;
        minimum_baseline = natural_baseline = -1;
        auto* child = const_cast<WidthLimit*>(this)->get_first_child();
        if (!child) return;
        if (orientation == Gtk::Orientation::HORIZONTAL) {
            int a = -1, b = -1;
            child->measure(orientation, for_size, minimum, natural, a, b);
            // Only the natural width is limited, never below the minimum, as GTK requires. With a
            // limit of 204, a child of minimum 90 and natural 300 gets 204, while one of minimum
            // 250 gets 250.
            natural = std::max(minimum, std::min(natural, limit_));
        } else {
            const int width = for_size < 0 ? -1 : for_size;
            int a = -1, b = -1;
            // The child's baselines go into a and b and are dropped, so this widget reports none
            // of its own.
            child->measure(orientation, width, minimum, natural, a, b);
        }
    }
    void size_allocate_vfunc(int width, int height, int baseline) override {
        // The child fills whatever was allocated; the limit is not applied again here.
        if (auto* child = get_first_child()) child->size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
    }

private:
    int limit_;
};

Gtk::Label* caption(const std::string& key) {
    auto* label = Gtk::make_managed<Gtk::Label>(localized(key));
    label->add_css_class("vexa-caption");
    label->add_css_class("vexa-secondary-text");
    label->set_xalign(0);
    return label;
}

using Model = MacReceiverServices::Model;

// Assigns a display to the device or, with none given, clears the assignment. The parameters are
// taken by value because the coroutine must own them, and the model is weak so that a waiting task
// does not keep it alive.
Task<void> writeDisplay(std::weak_ptr<session::OwnDevice> weak, std::string fingerprint,
                        std::optional<std::uint32_t> display, ReceiverScreenControls::System system,
                        std::function<std::optional<std::string>(std::uint32_t)> uuidOf) {
    auto model = weak.lock();
    if (!model) co_return;
    if (!display) {
        model->updateTerminalPeople(fingerprint, notifications::deviceChanges::screenDisplay(std::nullopt));
        co_return;
    }
    // Only a display that can be shared now is assigned; anything else leaves the record as it was.
    const auto shareable = system.displays ? system.displays() : platform::capture::shareableDisplays();
    if (std::none_of(shareable.begin(), shareable.end(), [&](const auto& d) { return d.id == *display; })) co_return;
    // The record takes a UUID and not the numeric id; snapshot() turns it back into an id. A
    // display without a UUID is not assigned.
    const auto uuid = uuidOf(*display);
    if (!uuid) co_return;
    model->updateTerminalPeople(fingerprint, notifications::deviceChanges::screenDisplay(*uuid));
}

// Like writeDisplay(), it finishes without writing when the model is gone.
Task<void> writeControl(std::weak_ptr<session::OwnDevice> weak, std::string fingerprint, bool allowed) {
    if (auto model = weak.lock())
        model->updateTerminalPeople(fingerprint, notifications::deviceChanges::screenControl(allowed));
    co_return;
}

}  // namespace

// Fills the parts left empty, builds the chosen layout, starts watching the model and then draws
// once. The parts have to be complete before the layout is built, because the service functions
// copy them.
MacReceiverServices::MacReceiverServices(Model model, std::string fingerprint, Options options, Parts parts)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      model_(std::move(model)),
      fingerprint_(std::move(fingerprint)),
      options_(options),
      parts_(std::move(parts)) {
    ui::installStyles();
    installCardStyle();
    set_name("receive.services");
    // Callers can supply their own lookups between display ids and UUIDs; the platform's are used
    // only where none is given.
    if (!parts_.displayUUID)
        parts_.displayUUID = [](std::uint32_t id) -> std::optional<std::string> {
            const auto uuid = platform::displays::displayUUID(id);
            return uuid ? std::optional<std::string>(uuid->string()) : std::nullopt;
        };
    if (!parts_.displayID) parts_.displayID = [](const std::string& text) { return platform::displays::onlineDisplayID(text); };
    if (!parts_.screen.displays) parts_.screen.displays = [] { return platform::capture::shareableDisplays(); };
    // Without a model this stays empty, and ReceiverScreenControls then falls back to a store in
    // memory.
    if (!parts_.screen.defaults && model_) parts_.screen.defaults = model_->cloudPreferences();

    switch (options_.layout) {
        case Layout::columns:
            arrangeColumns();
            break;
        case Layout::popover:
            arrangePopover();
            break;
        case Layout::detail:
            arrangeDetail();
            break;
    }
    if (model_) {
        // Coalesced: one evaluation per turn of the main loop, after the model has settled.
        observations_.push_back(model_->changed().connect([this, alive = std::weak_ptr<bool>(alive_)] {
            // An idle callback can outlive the panel. It checks that alive has not expired before
            // touching this, so nothing else may hold a lasting strong reference to alive_.
            Glib::signal_idle().connect_once([this, alive] {
                if (!alive.expired()) refresh();
            });
        }));
    }
    // Fills the widgets at once instead of waiting for the model's first change.
    refresh();
}

MacReceiverServices::~MacReceiverServices() { *alive_ = false; }

// Reads what the device may do now. Without a model it returns default permissions, so the widgets
// still have something to show.
notifications::ReceiverPermissions MacReceiverServices::snapshot() const {
    if (!model_) return {};
    auto permissions = model_->receiverPermissions(fingerprint_);
    // The permissions may lack a display id although the device record names a display by UUID.
    // That UUID is looked up here, so the screen controls receive an id they can match against
    // their display list.
    if (permissions.screen && !permissions.displayID) {
        for (const auto& person : model_->peopleState().terminalPeople.get())
            for (const auto& device : person.devices)
                if (device.id == fingerprint_ && device.screenDisplayUUID)
                    permissions.displayID = parts_.displayID(*device.screenDisplayUUID);
    }
    return permissions;
}

// Finds the session in which this device sees the screen, and as a side effect moves the watch to
// the hosting object now in use. refresh() calls it each time, so the watch follows a change of
// session.
std::shared_ptr<screen::ScreenSession> MacReceiverServices::hostedScreen() {
    const auto session = servingSession();
    auto hosting = session && parts_.hosting ? parts_.hosting(*session) : nullptr;
    // The watched object is held weakly and compared by identity, so the same hosting is not
    // subscribed to again on every refresh.
    if (hosting != watchedHosting_.lock()) {
        watchedHosting_ = hosting;
        // The refresh is put off to an idle callback: hostedScreen() itself runs inside refresh(),
        // where a direct call would be dropped by refreshing_.
        hostedWatch_ = hosting ? hosting->hostedScreen.observe([this, alive = std::weak_ptr<bool>(alive_)](const auto&) {
            Glib::signal_idle().connect_once([this, alive] {
                if (!alive.expired()) refresh();
            });
        })
                               : Subscription{};
    }
    const auto& hosted = hosting ? hosting->hostedScreen.get() : nullptr;
    // Null when no session serves the device, when it has no hosting, or when nothing is hosted;
    // the screen controls then show no microphone controls.
    return hosted ? hosted->session() : nullptr;
}

// A session that came in from the device takes precedence. The model itself serves only when the
// device is its authenticated peer; otherwise there is none.
MacReceiverServices::Session MacReceiverServices::servingSession() const {
    if (!model_) return nullptr;
    if (auto incoming = model_->incomingSession(fingerprint_)) return incoming;
    if (model_->authenticatedPeer() == fingerprint_) return model_;
    return nullptr;
}

// Packs the permissions and the two write actions for ReceiverScreenControls. The actions capture
// copies and a weak model, not this, as the controls store them and may run them later.
ScreenInputs MacReceiverServices::screenInputs(const notifications::ReceiverPermissions& permissions) const {
    ScreenInputs inputs;
    inputs.enabled = permissions.screen;
    inputs.displayID = permissions.displayID;
    inputs.allowsControl = permissions.screenControl;
    // Never preparing here, so the controls are busy only while their own state is changing.
    inputs.preparing = false;
    // Keeps the display picker usable while the screen is shared.
    inputs.allowsDisplayChangeWhileSharing = true;
    std::weak_ptr<session::OwnDevice> weak = model_;
    inputs.setDisplay = [weak, fingerprint = fingerprint_, system = parts_.screen,
                         uuidOf = parts_.displayUUID](std::optional<std::uint32_t> display) {
        return writeDisplay(weak, fingerprint, display, system, uuidOf);
    };
    inputs.setControl = [weak, fingerprint = fingerprint_](bool allowed) {
        return writeControl(weak, fingerprint, allowed);
    };
    return inputs;
}

// Sets all widgets from one snapshot of the permissions. A call that arrives during a refresh is
// dropped, not queued.
void MacReceiverServices::refresh() {
    if (refreshing_) return;
    refreshing_ = true;
    const auto permissions = snapshot();
    const auto level = terminalLevelOf(permissions);
    terminalPicker_->setLevel(level);
    terminalPicker_->set_tooltip_text(localized(terminalHint(level)));
    gtk_accessible_update_property(GTK_ACCESSIBLE(terminalPicker_->gobj()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   localized(terminalHint(level)).c_str(), -1);
    // Setting the switch fires its change handler, which returns early because refreshing_ is set.
    if (imagePaste_.get_active() != permissions.imagePaste) imagePaste_.set_active(permissions.imagePaste);
    // Below interact the switch keeps showing the stored value but cannot change it.
    imagePaste_.set_sensitive(permissions.terminal && permissions.input);
    // The controls compare the session with the one they have, so passing the same one again does
    // not rebuild their notes.
    screen_->update(screenInputs(permissions), hostedScreen());
    refreshing_ = false;
}

// Builds the level picker and the image paste switch. Neither has a value yet; the refresh at the
// end of the constructor sets them.
Gtk::Widget& MacReceiverServices::terminalService() {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 5);
    box->set_halign(Gtk::Align::START);
    std::weak_ptr<session::OwnDevice> weak = model_;
    terminalPicker_ = Gtk::make_managed<MacServicePicker>(
        localized("terminal.title"), localized("terminal.input.title"), [weak, fp = fingerprint_](MacServiceLevel level) {
            // The reverse of terminalLevelOf(): off writes false and false, view writes true and
            // false, interact writes true and true.
            if (auto model = weak.lock())
                model->updateTerminalPeople(fp, notifications::deviceChanges::terminalAccess(
                                                    level != MacServiceLevel::off, level == MacServiceLevel::interact));
        });
    terminalPicker_->set_name("receive.terminal");
    terminalPicker_->set_halign(Gtk::Align::START);
    box->append(*terminalPicker_);

    auto* paste = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    imagePaste_.set_name("receive.terminal.imagePaste");
    imagePaste_.add_css_class("vexa-mini-switch");
    imagePaste_.set_valign(Gtk::Align::CENTER);
    imagePaste_.set_tooltip_text(localized("terminal.image.paste.allow.hint"));
    ui::accessibleLabel(imagePaste_, localized("terminal.image.paste.allow"));
    gtk_accessible_update_property(GTK_ACCESSIBLE(imagePaste_.gobj()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   localized("terminal.image.paste.allow.hint").c_str(), -1);
    // Capturing this is fine for a member switch, but the model is still taken weakly. Only a
    // change made by the user gets past the refreshing_ check.
    imagePaste_.property_active().signal_changed().connect([this, weak] {
        if (refreshing_) return;
        if (auto model = weak.lock())
            model->updateTerminalPeople(fingerprint_, notifications::deviceChanges::imagePaste(imagePaste_.get_active()));
    });
    paste->append(imagePaste_);
    auto* label = Gtk::make_managed<Gtk::Label>(localized("terminal.image.paste.allow"));
    label->add_css_class("caption");
    label->set_xalign(0);
    label->set_wrap(true);
    paste->append(*label);
    paste->set_halign(Gtk::Align::START);
    // The length of the text must not set the row's width: the natural width stays small, and
    // expanding gives the label the space beside the switch to wrap in.
    label->set_max_width_chars(1);
    label->set_hexpand(true);
    // The row is limited to 204 in the detail layout and to the column width in the other two.
    box->append(*Gtk::make_managed<WidthLimit>(*paste, options_.layout == Layout::detail ? 204 : int(options_.columnWidth)));
    return *box;
}

// With level notes off, the screen controls show their audio row only while a screen is hosted,
// not as a bare hint.
Gtk::Widget& MacReceiverServices::screenService() {
    ReceiverScreenControls::Options options;
    options.showsDisplayPicker = options_.showsDisplayPicker;
    options.showsLevelNote = false;
    screen_ = Gtk::make_managed<ReceiverScreenControls>(options, parts_.screen);
    return *screen_;
}

// Returns the folder controls alone unless the gatekeeper is wanted, a factory for it exists and
// the device has a registration id. Only the detail layout asks for it.
Gtk::Widget& MacReceiverServices::filesService(bool withGatekeeper) {
    folders_ = Gtk::make_managed<MacSharedFolderControls>(model_, fingerprint_, parts_.chooser);
    if (!withGatekeeper || !parts_.gatekeeper || !model_ || !model_->sessionIdentity()) return *folders_;
    std::optional<Uuid> registration;
    // A failed lookup is treated like a device without a registration, so the folder controls
    // still appear.
    try {
        registration = model_->sessionIdentity()->registrationID(fingerprint_);
    } catch (const std::exception&) {
        registration.reset();
    }
    if (!registration) return *folders_;
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    box->append(*folders_);
    gatekeeper_ = parts_.gatekeeper(model_->cloudPreferences(), *registration);
    // The factory may return nothing; the box then holds just the folders.
    if (gatekeeper_) {
        gatekeeper_->set_halign(Gtk::Align::START);
        // Its title wraps within the card's column.
        for (auto* w = gatekeeper_->get_first_child(); w; w = w->get_next_sibling())
            for (auto* l = w->get_first_child(); l; l = l->get_next_sibling())
                if (auto* label = dynamic_cast<Gtk::Label*>(l)) {
                    label->set_wrap(true);
                    label->set_max_width_chars(1);
                    label->set_hexpand(true);
                    label->set_xalign(0);
                }
        box->append(*Gtk::make_managed<WidthLimit>(*gatekeeper_, 204));
    }
    return *box;
}

// Always returns a widget: an empty box stands in when there is no browser control, so the layouts
// can place four services without a check.
Gtk::Widget& MacReceiverServices::browserService() {
    browser_ = parts_.browserControl ? parts_.browserControl(model_, fingerprint_) : nullptr;
    if (browser_) return *browser_;
    browser_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    return *browser_;
}

void MacReceiverServices::arrangeColumns() {
    // At least one column, since the count is used below as a divisor.
    const int count = std::max(1, options_.columnCount);
    const int width = int(options_.columnWidth);
    auto* grid = Gtk::make_managed<Gtk::Grid>();
    grid->set_name("receive.services.columns");
    grid->set_column_spacing(0);
    grid->set_row_spacing(10);
    grid->set_halign(Gtk::Align::START);
    grid->set_size_request(count * width, -1);
    const char* keys[] = {"terminal.title", "screen.sharing.title", "files.sharing.title", "browser.title"};
    // Titles and services are paired by index, so both arrays need the same order. Creating the
    // services here also sets terminalPicker_ and screen_ for refresh().
    Gtk::Widget* services[] = {&terminalService(), &screenService(), &filesService(false), &browserService()};
    for (int i = 0; i < 4; ++i) {
        auto* item = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
        item->set_size_request(width, -1);
        item->set_halign(Gtk::Align::START);
        item->set_valign(Gtk::Align::START);
        if (options_.showsColumnLabels) item->append(*caption(keys[i]));
        item->append(*services[i]);
        // A service wider than its column (a long folder name) is cut, so the columns stay under the titles.
        auto* column = Gtk::make_managed<ui::WidthClamp>(*item, width);
        column->set_hexpand(false);
        // Fills row by row: with two columns, service 3 goes to column 1 of row 1, and with four
        // it goes to column 3 of row 0.
        grid->attach(*column, i % count, i / count);
        columns_.push_back(column);
    }
    append(*grid);
}

void MacReceiverServices::arrangePopover() {
    auto* stack = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    stack->set_halign(Gtk::Align::CENTER);
    if (parts_.notifications) {
        auto session = servingSession();
        // The factory gets the session that serves the device or, when there is none, the model
        // itself. It may return nothing, and the stack then starts with the services.
        notifications_ = parts_.notifications(model_, session ? session : model_, fingerprint_);
        if (notifications_) {
            notifications_->set_halign(Gtk::Align::START);
            stack->append(*notifications_);
        }
    }
    const char* keys[] = {"terminal.title", "screen.sharing.title", "files.sharing.title", "browser.title"};
    Gtk::Widget* services[] = {&terminalService(), &screenService(), &filesService(false), &browserService()};
    for (int i = 0; i < 4; ++i) {
        stack->append(*Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL));
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
        auto* label = caption(keys[i]);
        // The same minimum width for each title lines the services up in one column; longer titles
        // wrap.
        label->set_size_request(96, -1);
        label->set_valign(Gtk::Align::START);
        label->set_wrap(true);
        row->append(*label);
        row->append(*services[i]);
        stack->append(*row);
    }
    append(*stack);
}

// Lays the services out as equal cards that flow with the width, from one card per line up to all
// four in a row.
void MacReceiverServices::arrangeDetail() {
    auto* flow = Gtk::make_managed<Gtk::FlowBox>();
    flow->set_name("receive.services.detail");
    flow->set_selection_mode(Gtk::SelectionMode::NONE);
    flow->set_column_spacing(12);
    flow->set_row_spacing(12);
    flow->set_homogeneous(true);
    flow->set_min_children_per_line(1);
    flow->set_max_children_per_line(4);
    flow->set_valign(Gtk::Align::START);
    struct Card {
        const char* key;
        const char* symbol;
        Gtk::Widget* content;
    };
    // The card contents are created while this array is filled, before any card exists; each is
    // then placed in its card by the loop.
    const Card cards[] = {{"terminal.title", "utilities-terminal-symbolic", &terminalService()},
                          {"screen.sharing.title", "video-display-symbolic", &screenService()},
                          {"files.sharing.title", "folder-symbolic", &filesService(true)},
                          {"browser.title", "web-browser-symbolic", &browserService()}};
    for (const auto& card : cards) {
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
        box->add_css_class("vexa-service-card");
        box->set_size_request(220, 68);
        box->set_valign(Gtk::Align::FILL);
        auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
        header->append(*Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create(card.symbol)));
        // The card's title is a heading for assistive technologies.
        auto* title = Glib::wrap(GTK_LABEL(g_object_new(GTK_TYPE_LABEL, "label", localized(card.key).c_str(),
                                                         "accessible-role", GTK_ACCESSIBLE_ROLE_HEADING, nullptr)));
        // The label is made with g_object_new because GTK wants the accessible role set at
        // creation. A wrapper obtained that way is not managed by itself, so this hands its
        // lifetime to the header it is appended to.
        Gtk::manage(title);
        title->set_name("receive.services.card.title");
        title->add_css_class("vexa-service-card-header");
        title->add_css_class("vexa-subheadline");
        title->add_css_class("vexa-primary-text");
        title->set_xalign(0);
        header->append(*title);
        gtk_accessible_update_property(GTK_ACCESSIBLE(header->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       localized(card.key).c_str(), -1);
        box->append(*header);
        box->append(*card.content);
        flow->append(*box);
    }
    append(*flow);
}

}  // namespace vexa::settings::views
