/*
 * Builds a settings row that opens a modal window, and in that window a list of the devices on the
 * roster. Data flows one way: a coroutine reads the roster or removes an entry, writes the result
 * into a shared state object, and a callback on that state redraws the widgets. The coroutine
 * holds the state weakly, so the list may go while a request still runs. An account change
 * replaces the whole list, and switching the cloud route off closes the window. Widgets that close
 * on their own signal are destroyed on a later main loop turn.
 */
#include "directory/views/cloud_device_directory_settings.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>

#include "base/main_loop.h"
#include "base/strings.h"
#include "directory/cloud_personal_device_directory.h"
#include "platform/cloud/cloud_database.h"
#include "protocol/connection_keys.h"
#include "settings/connection_routes.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::directory::views {

using session::OwnDevice;
using ui::iconForSymbol;
using ui::identify;

namespace {

// Reads the preference afresh on each call; a caller that has to notice a change keeps the last
// value itself, as followRoute does with routeOn_.
bool cloudRouteOn(const OwnDevice& model) {
    return settings::isEnabled(settings::ConnectionRoute::icloud, *model.cloudPreferences());
}

// The locale's collator at secondary strength (case ignored) with digit runs compared by value; none
// when ICU has no collator to give.
const icu::Collator* standardCollator() {
    // Made once, on the first call, and a failure is kept as well: after a null result every later
    // comparison takes the plain string order.
    static const std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The C locale maps to ICU's POSIX variant, which orders by code point: take its language instead.
        icu::Locale locale = icu::Locale::getDefault();
        // For example en_US_POSIX becomes en_US; a locale with another variant stays as it is.
        if (std::string_view(locale.getVariant()) == "POSIX")
            locale = icu::Locale(locale.getLanguage(), locale.getCountry());
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !made) return std::unique_ptr<icu::Collator>();
        // Secondary strength still tells accents apart: "Desk" equals "desk", but "Eze" comes
        // before "Ézé".
        made->setStrength(icu::Collator::SECONDARY);
        // Puts "Mac 2" before "Mac 10", since 2 < 10; character by character the '1' would put
        // "Mac 10" first.
        made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
        return made;
    }();
    return collator.get();
}

// Returns -1, 0 or 1. Zero means equal to the collator, not the same bytes ("Desk" and "desk"), so
// a sort needs a second key. Without a collator, or when ICU reports an error, the strings are
// compared by their bytes.
int compareNames(const std::string& a, const std::string& b) {
    if (const auto* collator = standardCollator()) {
        UErrorCode status = U_ZERO_ERROR;
        const auto order = collator->compareUTF8(a, b, status);
        if (U_SUCCESS(status)) return order == UCOL_LESS ? -1 : order == UCOL_GREATER ? 1 : 0;
    }
    return a < b ? -1 : a > b ? 1 : 0;
}

std::string describe(std::exception_ptr error) { return session::describeError(std::move(error)).text; }

// An exception_ptr does not show its type, so it is thrown again and caught by type. It must not
// be null: rethrowing a null pointer is undefined behaviour. loadRoster asks only after a failure.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// std::sort does not keep the order of equal elements, so the id decides between equal names and
// the result does not depend on the input order. "Desk" C, "Desk" A, "desk" B comes out as A, B,
// C.
void sortRoster(std::vector<PersonalDevice>& devices) {
    std::sort(devices.begin(), devices.end(), [](const PersonalDevice& a, const PersonalDevice& b) {
        const int order = compareNames(a.name, b.name);
        return order != 0 ? order < 0 : a.id < b.id;
    });
}

// --- the list ---------------------------------------------------------------------------------------------

CloudDeviceDirectoryList::CloudDeviceDirectoryList(std::shared_ptr<OwnDevice> model,
                                                   std::shared_ptr<PersonalDeviceDirectoryManaging> directory)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8), model_(std::move(model)), directory_(std::move(directory)) {
    set_name("cloud.directory.list");
    ui::installStyles();
    status_.set_name("cloud.directory.status");
    status_.set_wrap(true);
    status_.set_xalign(0);
    status_.set_visible(false);
    append(status_);

    rows_.set_name("cloud.directory.rows");
    rows_.set_selection_mode(Gtk::SelectionMode::NONE);
    rows_.add_css_class("vexa-device-table");
    scroller_.set_child(rows_);
    scroller_.set_vexpand(true);
    // No sideways scrolling; the fingerprint labels wrap instead.
    scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    overlay_.set_child(scroller_);
    identify(spinner_, "cloud.directory.loading");
    spinner_.set_halign(Gtk::Align::CENTER);
    spinner_.set_valign(Gtk::Align::CENTER);
    spinner_.set_size_request(32, 32);
    // The spinner lies over the scroller and not beside it, so showing or hiding it moves no rows.
    overlay_.add_overlay(spinner_);
    overlay_.set_vexpand(true);
    append(overlay_);

    refresh_.set_icon_name(iconForSymbol("arrow.clockwise"));
    identify(refresh_, "cloud.directory.refresh", localized("device.refresh"));
    refresh_.set_tooltip_text(localized("device.refresh"));
    refresh_.signal_clicked().connect([this] { spawn(loadRoster(state_, directory_, model_, std::nullopt)); });

    // Set before the first load is spawned, as loadRoster reports both its start and its end
    // through this callback. It captures a bare pointer, which is why the destructor clears it.
    state_->changed = [this] { refresh(); };
    // A model change can bring another own fingerprint and so move the caption to another row.
    // Cancelling the subscription does not take back a call already posted, so the posted call
    // checks a token that dies with the list.
    modelChanges_ = model_->changed().connect([alive = std::weak_ptr<bool>(alive_), this] {
        MainLoop::post([alive, this] {
            if (alive.lock()) refresh();
        });
    });
    // Draws the idle state first. With the cloud route off the load below returns without touching
    // the state, and this is what stays on screen.
    refresh();
    appearance_ = spawn(loadRoster(state_, directory_, model_, std::nullopt));
}

// Cuts the ways back into this object: the model's signal, the state's callback and the open
// dialog. A removal still under way holds its own reference to the directory and can finish.
CloudDeviceDirectoryList::~CloudDeviceDirectoryList() {
    modelChanges_.cancel();
    state_->changed = nullptr;
    if (confirmation_) confirmation_->hide();
}

// The pointer belongs to a row and lasts until the next rebuildRows, so callers look it up again
// rather than keep it.
Gtk::Button* CloudDeviceDirectoryList::removeButton(const std::string& id) {
    for (auto& [device, button] : removeButtons_)
        if (device == id) return button;
    return nullptr;
}

// Static, with its parameters by value, so that the coroutine frame owns what it needs after a
// suspension and no list has to exist. It claims `busy`, awaits the directory with no strong
// reference to state or model, then locks the state again to store the result.
Task<void> CloudDeviceDirectoryList::loadRoster(std::weak_ptr<State> weak,
                                                std::shared_ptr<PersonalDeviceDirectoryManaging> directory,
                                                std::weak_ptr<OwnDevice> weakModel, std::optional<std::string> id) {
    {
        // The inner scope drops both strong references before the first await; otherwise a slow
        // request would keep the state and the model alive.
        auto state = weak.lock();
        auto model = weakModel.lock();
        // Nothing suspends between this test and setting `busy`, so two calls on the main thread
        // cannot both get through.
        if (!state || !model || state->busy) co_return;
        if (!cloudRouteOn(*model)) co_return;
        state->busy = true;
        state->errorMessage.reset();
        if (state->changed) state->changed();
    }
    std::vector<PersonalDevice> roster;
    std::exception_ptr failure;
    try {
        if (id) {
            // The directory answers a removal with the roster that is left, so no second read is
            // needed. If it throws, the roster is not marked stale.
            roster = co_await directory->removeDevice(*id);
            // Discovery reads the roster at its next pass, which starts now; also after the list went.
            if (auto model = weakModel.lock()) model->personalDirectory().markRosterStale();
        } else {
            roster = co_await directory->devices();
        }
    } catch (...) {
        // A catch block may not contain co_await, so the exception is kept and sorted out after
        // the next await.
        failure = std::current_exception();
    }
    // Cancellation shows in two ways: as the task's own flag and as a CancellationError from the
    // directory. Either one keeps the error line away. The flag is asked for before the state is
    // locked, so no strong reference spans this await.
    const bool cancelled = co_await isCancelled();
    auto state = weak.lock();
    if (!state) co_return;
    if (!failure) {
        // The state holds devices in sorted order; rebuildRows takes them as they come.
        sortRoster(roster);
        state->devices = std::move(roster);
        state->loaded = true;
    } else if (!cancelled && !isCancellation(failure)) {
        // A real failure drops rows shown earlier too. A cancelled load takes neither branch, so
        // the earlier devices and `loaded` stay.
        state->devices.clear();
        state->loaded = false;
        state->errorMessage = describe(failure);
    }
    // Reached after success, failure and cancellation alike; were it skipped, the buttons would
    // stay disabled and later loads would return at once.
    state->busy = false;
    if (state->changed) state->changed();
}

// Derives the widgets from the state alone, so it can be called at any time and repeatedly. An
// error wins over the empty text, and before the first result neither is shown.
void CloudDeviceDirectoryList::refresh() {
    const auto& s = *state_;
    if (s.errorMessage) {
        status_.set_text(*s.errorMessage);
        status_.remove_css_class("dim-label");
        status_.add_css_class("error");
        status_.set_visible(true);
    } else if (s.loaded && s.devices.empty()) {
        status_.set_text(localized("cloud.directory.empty"));
        // The one label serves both texts, so each branch takes off the other's style class.
        status_.remove_css_class("error");
        status_.add_css_class("dim-label");
        status_.set_visible(true);
    } else {
        status_.set_text("");
        status_.set_visible(false);
    }
    // True only with no rows to keep: a refresh over three devices shows no spinner, one after a
    // failure does, because the failure emptied the list.
    const bool first = s.busy && s.devices.empty();
    spinner_.set_visible(first);
    spinner_.set_spinning(first);
    refresh_.set_sensitive(!s.busy);
    const std::string own = model_->fingerprint().get();
    // A change of `busy` alone leaves the rows in place, and with them any text selected in a
    // fingerprint.
    if (shownDevices_ != s.devices || shownOwnFingerprint_ != own) rebuildRows();
    // Comes after the rebuild, because newly made buttons start out enabled.
    for (auto& [device, button] : removeButtons_) button->set_sensitive(!s.busy);
}

void CloudDeviceDirectoryList::rebuildRows() {
    // Records what is about to be shown; refresh compares against these two copies to decide on
    // the next rebuild.
    shownDevices_ = state_->devices;
    shownOwnFingerprint_ = model_->fingerprint().get();
    while (auto* row = rows_.get_row_at_index(0)) rows_.remove(*row);
    // The managed buttons went with their rows, so the old pointers must not be used again.
    removeButtons_.clear();
    for (const auto& device : shownDevices_) {
        const std::string grouped = protocol::groupedFingerprint(device.id);
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
        row->set_name("cloud.directory.row." + device.id);
        row->set_margin(8);
        auto* text = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
        text->set_valign(Gtk::Align::CENTER);
        text->set_hexpand(true);
        auto* name = Gtk::make_managed<Gtk::Label>(device.name);
        name->set_xalign(0);
        name->add_css_class("vexa-headline");
        name->set_name("cloud.directory.name");
        text->append(*name);
        if (device.id == shownOwnFingerprint_) {
            auto* caption = Gtk::make_managed<Gtk::Label>(localized("device.this.mac"));
            caption->set_xalign(0);
            caption->add_css_class("vexa-caption");
            caption->add_css_class("dim-label");
            caption->set_name("cloud.directory.thisDevice");
            text->append(*caption);
        }
        auto* fingerprint = Gtk::make_managed<Gtk::Label>(grouped);
        fingerprint->set_xalign(0);
        fingerprint->set_wrap(true);
        fingerprint->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
        fingerprint->set_selectable(true);
        fingerprint->add_css_class("monospace");
        fingerprint->add_css_class("vexa-callout");
        fingerprint->add_css_class("dim-label");
        fingerprint->set_name("cloud.directory.fingerprint");
        text->append(*fingerprint);
        row->append(*text);

        auto* remove = Gtk::make_managed<Gtk::Button>();
        remove->set_icon_name(iconForSymbol("trash"));
        remove->add_css_class("flat");
        remove->add_css_class("destructive-action");
        remove->set_size_request(44, 44);
        remove->set_valign(Gtk::Align::CENTER);
        identify(*remove, "cloud.directory.remove." + device.id, localized("cloud.directory.remove"));
        remove->set_tooltip_text(localized("cloud.directory.remove"));
        ui::accessibleValue(*remove, device.name + ", " + grouped);
        // The handler has its own copy of the device, since the next rebuild replaces
        // shownDevices_.
        remove->signal_clicked().connect([this, device] {
            state_->selected = device;
            confirmRemoval(device);
        });
        row->append(*remove);
        removeButtons_.emplace_back(device.id, remove);
        // GTK wraps the box in a list box row, so get_row_at_index returns the wrapper while the
        // widget name sits on the box inside.
        rows_.append(*row);
    }
}

void CloudDeviceDirectoryList::confirmRemoval(const PersonalDevice& device) {
    auto* window = dynamic_cast<Gtk::Window*>(get_root());
    if (window)
        confirmation_ =
            std::make_unique<Gtk::MessageDialog>(*window, localized("cloud.directory.remove.confirm"), false,
                                                 Gtk::MessageType::WARNING, Gtk::ButtonsType::NONE, true);
    else
        confirmation_ = std::make_unique<Gtk::MessageDialog>(localized("cloud.directory.remove.confirm"), false,
                                                             Gtk::MessageType::WARNING, Gtk::ButtonsType::NONE, true);
    confirmation_->set_name("cloud.directory.remove.confirmation");
    confirmation_->set_secondary_text(device.name + "\n\n" + protocol::groupedFingerprint(device.id) + "\n\n" +
                                      localized("cloud.directory.remove.hint"));
    auto* cancel = confirmation_->add_button(localized("action.cancel"), Gtk::ResponseType::CANCEL);
    identify(*cancel, "cloud.directory.remove.cancel", localized("action.cancel"));
    auto* remove = confirmation_->add_button(localized("cloud.directory.remove"), Gtk::ResponseType::ACCEPT);
    remove->add_css_class("destructive-action");
    identify(*remove, "cloud.directory.remove.confirm", localized("cloud.directory.remove"));
    // Keeps a copy of the id, as the device reference does not outlive this call. Any response
    // other than ACCEPT, closing the dialog included, counts as a cancel.
    confirmation_->signal_response().connect([this, id = device.id](int response) {
        // Moving the pointer out makes confirmation() null at once, while the dialog itself lives
        // on through its own signal.
        auto dialog = std::shared_ptr<Gtk::MessageDialog>(std::move(confirmation_));
        dialog->hide();
        state_->selected.reset();
        // Not tied to the list: a removal that ends after the window closed still reaches discovery.
        if (response == Gtk::ResponseType::ACCEPT) spawn(loadRoster(state_, directory_, model_, id));
        // The dialog goes once its signal has returned.
        MainLoop::post([dialog] {});
    });
    confirmation_->present();
}

// --- the sheet --------------------------------------------------------------------------------------------

CloudDeviceDirectorySheet::CloudDeviceDirectorySheet(std::shared_ptr<OwnDevice> model,
                                                     DirectorySettingsEnvironment environment)
    : model_(std::move(model)), environment_(std::move(environment)) {
    set_name("cloud.directory.sheet");
    set_title(localized("cloud.directory.title"));
    set_modal(true);
    set_size_request(460, 320);
    set_default_size(520, 420);
    done_.set_label(localized("action.done"));
    identify(done_, "cloud.directory.done", localized("action.done"));
    done_.add_css_class("suggested-action");
    // Only hides the window; the settings row listens for the hide and destroys it.
    done_.signal_clicked().connect([this] { hide(); });
    header_.pack_end(done_);
    set_titlebar(header_);
    content_.set_margin(16);
    set_child(content_);
    // Settled before buildList and the observer below, which both use it.
    if (!environment_.accountSettings) environment_.accountSettings = model_->cloudPreferences();
    buildList();
    accountChanges_ = platform::cloud::observeCloudAccountChanges(environment_.accountSettings, [this] {
        ++accountRevision_;
        // The new list has a state of its own, so a read begun for the old account cannot write
        // into it.
        buildList();
    });
}

CloudDeviceDirectorySheet::~CloudDeviceDirectorySheet() { accountChanges_.cancel(); }

void CloudDeviceDirectorySheet::buildList() {
    if (list_) {
        // The refresh button is a member of the list but sits in this header, so both are taken
        // out of their parents before the list is destroyed.
        header_.remove(list_->refreshButton());
        content_.remove(*list_);
    }
    list_.reset();
    // Asked for on each build, so a list made after an account change gets a directory made after
    // it too.
    auto directory = environment_.makeDirectory
                         ? environment_.makeDirectory()
                         : std::make_shared<CloudPersonalDeviceDirectory>(environment_.accountSettings);
    list_ = std::make_unique<CloudDeviceDirectoryList>(model_, std::move(directory));
    header_.pack_start(list_->refreshButton());
    content_.append(*list_);
}

// --- the settings row -------------------------------------------------------------------------------------

CloudDeviceDirectorySettings::CloudDeviceDirectorySettings(std::shared_ptr<OwnDevice> model,
                                                           DirectorySettingsEnvironment environment)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), model_(std::move(model)), environment_(std::move(environment)) {
    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(iconForSymbol("icloud"));
    content->append(*icon);
    content->append(*Gtk::make_managed<Gtk::Label>(localized("cloud.directory.title")));
    button_.set_child(*content);
    identify(button_, "settings.cloudDirectory", localized("cloud.directory.title"));
    button_.signal_clicked().connect([this] { setShowingDirectory(true); });
    append(button_);
    routeOn_ = cloudRouteOn(*model_);
    button_.set_sensitive(routeOn_);
    // The argument is ignored: any change leads to followRoute, which acts only if the route's
    // value differs.
    routeChanges_ = model_->cloudPreferences()->changed().connect([this](const std::string&) { followRoute(); });
}

CloudDeviceDirectorySettings::~CloudDeviceDirectorySettings() { routeChanges_.cancel(); }

// Repeating a call changes nothing. Closing hides the window, whose hide signal posts another
// close; by then sheet_ is empty and that call does nothing.
void CloudDeviceDirectorySettings::setShowingDirectory(bool showing) {
    if (!showing) {
        if (sheet_) {
            sheet_->hide();
            // The window goes on the next turn, after whatever signal closed it has returned.
            MainLoop::post([sheet = std::shared_ptr<CloudDeviceDirectorySheet>(std::move(sheet_))] {});
        }
        return;
    }
    if (sheet_) return;
    sheet_ = std::make_unique<CloudDeviceDirectorySheet>(model_, environment_);
    if (auto* window = dynamic_cast<Gtk::Window*>(get_root())) sheet_->set_transient_for(*window);
    // Catches every way of hiding the window, the Done button included. The token stops the posted
    // call if the row has gone by then.
    sheet_->signal_hide().connect([this, alive = std::weak_ptr<bool>(alive_)] {
        MainLoop::post([this, alive] {
            if (alive.lock()) setShowingDirectory(false);
        });
    });
    sheet_->present();
}

void CloudDeviceDirectorySettings::followRoute() {
    const bool on = cloudRouteOn(*model_);
    // Other preferences share the signal, so an unchanged route ends here.
    if (on == routeOn_) return;
    routeOn_ = on;
    button_.set_sensitive(on);
    if (!on) setShowingDirectory(false);
}

}  // namespace vexa::directory::views
