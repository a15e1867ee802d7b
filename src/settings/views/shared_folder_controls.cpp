/*
 * Shows one peer's shared folders and turns picker and menu input into stored grants. Input ends
 * in a call to the file-sharing operations followed by refresh(), which reads the grants back, so
 * the widgets follow the store and not the click. Adding or replacing folders takes a detour:
 * chooseFolders() opens the chooser, and applyChosenFolders() carries on when it answers. grants_
 * is the list the menu positions refer to, and choosingFolder_ blocks further edits while a
 * chooser is open. Callbacks that may outlive the widget hold a weak reference to alive_ and check
 * it first.
 */
#include "settings/views/shared_folder_controls.h"

#include "base/error.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "files/session/file_sharing_policy.h"
#include "session/device_trust.h"
#include "session/session_state.h"
#include "settings/views/receiver_rules.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::settings::views {

using files::FileTransferAccess;
using files::MacSharedFolderGrant;

namespace {

// The order matches the picker's titles and the row numbers refresh() selects: 0 is off, 1 is
// read, 2 is read and write. Reordering one without the others would store a different level from
// the one shown.
const FileTransferAccess accesses[] = {FileTransferAccess::off, FileTransferAccess::readOnly,
                                       FileTransferAccess::readWrite};

// Gives a localisation key, not text. Off falls out of the switch to the general hint, as does a
// value outside the enum.
const char* accessHint(FileTransferAccess access) {
    switch (access) {
        case FileTransferAccess::readOnly:
            return "files.level.read.hint";
        case FileTransferAccess::readWrite:
            return "files.level.read.write.hint";
        case FileTransferAccess::off:
            break;
    }
    return "files.transfer.access.hint";
}

// A KeyedError carries a message that can be localised; other exceptions fall back to their plain
// what() text.
std::string describe(const std::exception& error) {
    if (const auto* keyed = dynamic_cast<const KeyedError*>(&error)) return keyed->localizedDescription();
    return error.what();
}

}  // namespace

MacSharedFolderControls::Chooser MacSharedFolderControls::systemChooser() {
    return [](Gtk::Widget& owner, bool multiple, const std::string& message, Chosen done) {
        // The root is null while the owner sits in no window, and the cast then yields null too,
        // so the chooser opens without a parent.
        auto* parent = dynamic_cast<Gtk::Window*>(owner.get_root());
        auto chooser = Gtk::FileChooserNative::create(message, Gtk::FileChooser::Action::SELECT_FOLDER,
                                                      localized("files.folder.share"), localized("action.cancel"));
        if (parent) chooser->set_transient_for(*parent);
        chooser->set_modal(false);
        chooser->set_select_multiple(multiple);
        // The chooser keeps itself alive until it answers.
        auto held = std::make_shared<Glib::RefPtr<Gtk::FileChooserNative>>(chooser);
        chooser->signal_response().connect([held, done](int response) {
            auto chooser = *held;
            // Stays empty unless the user accepts. Accepting without a usable path gives an empty
            // list instead, which applyChosenFolders() treats like a cancel.
            std::optional<std::vector<std::string>> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                chosen.emplace();
                // Read through the C list: its items need no C++ wrapper of their own.
                GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(chooser->gobj()));
                for (guint i = 0; files && i < g_list_model_get_n_items(files); ++i) {
                    auto* file = G_FILE(g_list_model_get_item(files, i));
                    // g_file_get_path returns null for a location with no local path, so such a
                    // choice is skipped. The string and the list item are both owned here and have
                    // to be released.
                    if (char* path = g_file_get_path(file)) {
                        chosen->push_back(path);
                        g_free(path);
                    }
                    g_object_unref(file);
                }
                if (files) g_object_unref(files);
            }
            // The signal handler owns the chooser through held, and the chooser owns the handler.
            // Emptying held breaks that cycle, while the local copy taken above keeps the chooser
            // alive until this handler returns.
            held->reset();
            done(std::move(chosen));
        });
        chooser->show();
    };
}

MacSharedFolderControls::MacSharedFolderControls(std::shared_ptr<session::DeviceTrust> model, std::string peer,
                                                 Chooser chooser)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 5), model_(std::move(model)), peer_(std::move(peer)),
      chooser_(std::move(chooser)) {
    ui::installStyles();
    set_halign(Gtk::Align::START);
    set_size_request(pickerWidth, -1);
    // The parent box owns the managed picker, so picker_ is a plain pointer that is valid as long
    // as the picker stays in this box.
    picker_ = Gtk::make_managed<MacPermissionPicker>(
        localized("files.sharing.title"),
        std::vector<std::string>{localized("setting.off"), localized("files.access.read"),
                                 localized("files.access.read.write")},
        [this](int index) {
            // The index is checked before it is used on the three-entry array, so a value such as
            // -1 for no selection changes nothing.
            if (index >= 0 && index < 3) changeAccess(accesses[index]);
        });
    picker_->set_name("receive.files.permission");
    picker_->set_halign(Gtk::Align::START);
    append(*picker_);

    auto* folder = Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create("folder-symbolic"));
    ui::hideFromAccessibility(*folder);
    unselected_row_.append(*folder);
    unselected_.set_text(localized("files.folder.unselected"));
    unselected_.add_css_class("vexa-caption");
    unselected_.set_xalign(0);
    unselected_row_.add_css_class("vexa-secondary-text");
    unselected_row_.add_css_class("vexa-caption");
    unselected_row_.append(unselected_);
    append(unselected_row_);

    auto* label = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
    auto* icon = Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create("folder-symbolic"));
    label->append(*icon);
    menuTitle_.set_single_line_mode(true);
    menuTitle_.set_ellipsize(Pango::EllipsizeMode::MIDDLE);
    menuTitle_.set_max_width_chars(18);
    label->append(menuTitle_);
    auto* chevron = Gtk::make_managed<Gtk::Image>(Gio::ThemedIcon::create("pan-down-symbolic"));
    chevron->set_pixel_size(10);
    label->append(*chevron);
    label->add_css_class("vexa-caption");
    label->add_css_class("vexa-accent-text");
    menu_.set_child(*label);
    menu_.set_has_frame(false);
    menu_.set_always_show_arrow(false);
    menu_.set_name("receive.files.folder");
    menu_.set_halign(Gtk::Align::START);
    append(menu_);

    actions_ = Gio::SimpleActionGroup::create();
    actions_->add_action("add", [this] { addFolders(); });
    actions_->add_action_with_parameter("change", Glib::VARIANT_TYPE_INT32, [this](const Glib::VariantBase& v) {
        replaceFolder(std::size_t(Glib::VariantBase::cast_dynamic<Glib::Variant<int>>(v).get()));
    });
    actions_->add_action_with_parameter("remove", Glib::VARIANT_TYPE_INT32, [this](const Glib::VariantBase& v) {
        removeFolder(std::size_t(Glib::VariantBase::cast_dynamic<Glib::Variant<int>>(v).get()));
    });
    // The group name is the prefix buildMenu() uses: "folders.change" reaches the "change" action
    // above, with the folder's position as an int32 target. The names and the target type have to
    // agree, or GTK disables the menu item.
    insert_action_group("folders", actions_);

    // Without a model there is nothing to observe, and the refresh() below shows the state with no
    // folders.
    if (model_) {
        observations_.push_back(model_->cloudPreferences()->notifications().observe(
            files::fileTransferPermissionChanged, nullptr, [this](const Notification&) { refresh(); }));
        observations_.push_back(model_->peopleState().terminalPeople.observe([this](const auto&) { refresh(); }));
    }
    refresh();
}

MacSharedFolderControls::~MacSharedFolderControls() { *alive_ = false; }

std::vector<MacSharedFolderGrant> MacSharedFolderControls::storedGrants() const {
    if (!model_) return {};
    return files::FileSharingPolicy::people()->sharedFolderGrants(*model_, peer_);
}

// The first grant speaks for the whole list, which relies on all grants of a peer sharing one
// level. An empty list reads as off.
FileTransferAccess MacSharedFolderControls::currentAccess(const std::vector<MacSharedFolderGrant>& grants) {
    return grants.empty() ? FileTransferAccess::off : grants.front().access;
}

// Rereads the store and redraws from it. refreshing_ turns a nested call, for instance from an
// observer, into a no-op.
void MacSharedFolderControls::refresh() {
    if (refreshing_) return;
    refreshing_ = true;
    grants_ = storedGrants();
    const auto access = currentAccess(grants_);
    picker_->setSelection(access == FileTransferAccess::readOnly ? 1 : access == FileTransferAccess::readWrite ? 2 : 0);
    picker_->set_tooltip_text(localized(accessHint(access)));
    gtk_accessible_update_property(GTK_ACCESSIBLE(picker_->gobj()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   localized(accessHint(access)).c_str(), -1);
    // The note and the menu exclude each other. With no grants the menu is hidden and its old
    // model is left in place; the position checks in replaceFolder() and removeFolder() ignore
    // entries that no longer exist.
    unselected_row_.set_visible(grants_.empty());
    menu_.set_visible(!grants_.empty());
    if (!grants_.empty()) {
        // One folder is named by its shortened path, with the full path in the tooltip and the
        // accessible label. Two or more share a general title.
        const std::string title =
            grants_.size() == 1 ? shortenedPath(displayPath(grants_.front()), 2) : localized("files.folder.shared");
        const std::string full = grants_.size() == 1 ? displayPath(grants_.front()) : localized("files.folder.shared");
        menuTitle_.set_text(title);
        menu_.set_tooltip_text(full);
        ui::accessibleLabel(menu_, full);
        buildMenu();
    }
    // Derived from the flag and not simply set to true, so a store change that arrives while a
    // chooser is open does not unlock the block.
    set_sensitive(!choosingFolder_);
    refreshing_ = false;
}

void MacSharedFolderControls::buildMenu() {
    auto menu = Gio::Menu::create();
    auto top = Gio::Menu::create();
    top->append(localized("files.folder.add"), "folders.add");
    menu->append_section(top);
    auto list = Gio::Menu::create();
    // Each submenu carries its folder's position in grants_ as the target: with folders A and B,
    // "remove" under B sends 1. The menu therefore has to be rebuilt whenever grants_ changes,
    // which refresh() does for a list that is not empty.
    for (std::size_t i = 0; i < grants_.size(); ++i) {
        auto entries = Gio::Menu::create();
        auto change = Gio::MenuItem::create(localized("files.folder.change"), "");
        change->set_action_and_target("folders.change", Glib::Variant<int>::create(int(i)));
        entries->append_item(change);
        auto remove = Gio::MenuItem::create(localized("files.folder.remove"), "");
        remove->set_action_and_target("folders.remove", Glib::Variant<int>::create(int(i)));
        entries->append_item(remove);
        list->append_submenu(displayPath(grants_[i]), entries);
    }
    menu->append_section(list);
    menu_.set_menu_model(menu);
}

void MacSharedFolderControls::changeAccess(FileTransferAccess access) {
    if (choosingFolder_ || !model_) return;
    // Reads the store and not grants_, so the choice between opening a chooser and changing the
    // level rests on what is stored now.
    const auto grants = storedGrants();
    if (access != FileTransferAccess::off && grants.empty()) {
        // Nothing is stored until folders are chosen; a cancelled chooser leaves the picker on off.
        chooseFolders(access, {}, Mode::add, 0);
        return;
    }
    // Off removes every folder, another level changes all of them at once; nothing here can fail.
    files::setFileAccess(*model_, access, peer_);
    refresh();
}

void MacSharedFolderControls::addFolders() { chooseFolders(currentAccess(grants_), grants_, Mode::add, 0); }

// A negative menu target becomes a huge std::size_t in the conversion, so this one comparison
// rejects it as well as a position past the end.
void MacSharedFolderControls::replaceFolder(std::size_t position) {
    if (position < grants_.size()) chooseFolders(currentAccess(grants_), grants_, Mode::replace, position);
}

void MacSharedFolderControls::removeFolder(std::size_t position) {
    if (choosingFolder_ || !model_ || position >= grants_.size()) return;
    // Local copies, since refresh() replaces grants_. The untouched snapshot goes along with the
    // shortened list, so the store can compare it with what it holds.
    const auto snapshot = grants_;
    auto rest = snapshot;
    rest.erase(rest.begin() + std::ptrdiff_t(position));
    try {
        files::setSharedFolderGrants(*model_, rest, peer_, snapshot);
    } catch (const std::exception& e) {
        fail(describe(e));
    }
    refresh();
}

// Opens the chooser and returns; the result arrives later in applyChosenFolders(). Access,
// snapshot, mode and position travel in the callback by value, because refresh() may replace
// grants_ in the meantime.
void MacSharedFolderControls::chooseFolders(FileTransferAccess access, std::vector<MacSharedFolderGrant> snapshot,
                                            Mode mode, std::size_t position) {
    if (choosingFolder_ || !chooser_) return;
    // Set before the chooser is called, since a supplied Chooser may answer at once. Setting it
    // afterwards would overwrite the reset in applyChosenFolders() and leave the block locked.
    choosingFolder_ = true;
    set_sensitive(false);
    const auto message = localized(access == FileTransferAccess::readWrite ? "files.folder.choose.read.write"
                                                                          : "files.folder.choose.read.only");
    chooser_(*this, mode == Mode::add, message,
             [this, alive = std::weak_ptr<bool>(alive_), access, snapshot, mode, position](auto chosen) {
                 // alive_ goes away with the widget, so an answer that comes after its destruction
                 // stops here before this is used.
                 if (alive.expired()) return;
                 applyChosenFolders(std::move(chosen), access, snapshot, mode, position);
             });
}

void MacSharedFolderControls::applyChosenFolders(std::optional<std::vector<std::string>> chosen,
                                                 FileTransferAccess access,
                                                 const std::vector<MacSharedFolderGrant>& snapshot, Mode mode,
                                                 std::size_t position) {
    // Cleared first on every path, because refresh() sets the sensitivity from this flag.
    choosingFolder_ = false;
    set_sensitive(true);
    if (!chosen || chosen->empty() || !model_) {
        // Puts the picker back on the stored level after a cancel, as the user may have clicked
        // another one to get here.
        refresh();
        return;
    }
    // All grants are made before anything is stored. If the second of three paths throws, the
    // first is dropped as well and the store is not touched.
    std::vector<MacSharedFolderGrant> made;
    try {
        for (const auto& path : *chosen) made.push_back(MacSharedFolderGrant::make(path, access));
    } catch (const std::exception& e) {
        fail(describe(e));
        refresh();
        return;
    }
    auto next = snapshot;
    // With a snapshot of A and B and a chosen C, adding gives A, B, C, and replacing position 1
    // gives A, C. Replacing uses the first chosen path; front() is valid because an empty choice
    // returned earlier.
    if (mode == Mode::add) {
        next.insert(next.end(), made.begin(), made.end());
    } else if (position < next.size()) {
        next[position] = made.front();
    }
    try {
        files::setSharedFolderGrants(*model_, next, peer_, snapshot);
    } catch (const std::exception& e) {
        fail(describe(e));
    }
    refresh();
}

// Records the message and shows it in an alert. Assigning alert_ destroys an alert that is still
// there, so at most one exists.
void MacSharedFolderControls::fail(const std::string& message) {
    error_ = message;
    auto* parent = dynamic_cast<Gtk::Window*>(get_root());
    alert_ = std::make_unique<Gtk::MessageDialog>(localized("files.folder.set.failed"), false, Gtk::MessageType::WARNING,
                                                  Gtk::ButtonsType::OK, true);
    alert_->set_name("receive.files.alert");
    alert_->set_secondary_text(message);
    if (parent) alert_->set_transient_for(*parent);
    // Every way of closing the alert clears the error.
    alert_->signal_response().connect([this](int) {
        // Dismissing destroys the dialog, which must not happen inside the dialog's own response
        // signal. The idle callback waits until that has finished and checks that the widget still
        // exists.
        Glib::signal_idle().connect_once([this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired()) dismissAlert();
        });
    });
    alert_->show();
}

// Can be called with no alert present; it then just clears the error.
void MacSharedFolderControls::dismissAlert() {
    error_.reset();
    if (alert_) alert_->hide();
    alert_.reset();
}

}  // namespace vexa::settings::views
