/*
 * Builds the settings form for the cloud database and runs its connection check. Stored settings
 * are the source of truth: refresh copies them into the fields, save writes typed text back, and
 * the stored backend decides which group of rows is visible and which fields are saved. Connecting
 * saves first, then starts a coroutine that works on its own copies of the inputs and returns to
 * the view only at the end, if the view still exists. One check runs at a time.
 */
#include "directory/views/cloud_database_settings.h"

#include "base/strings.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/webdav_cloud_database.h"
#include "ui/form_layout.h"
#include "ui/widgets.h"

namespace vexa::directory::views {

namespace cloudsettings = platform::cloud::settings;
using platform::cloud::CloudError;
using platform::cloud::CloudErrorCode;
using platform::cloud::RecordID;

namespace {

constexpr const char* kWebDAV = "webdav";
// A record no program writes: reading it proves the account without touching any data.
constexpr const char* kProbeRecord = "vexa-settings-check";

// Any stored value other than exactly "webdav" is treated as the folder backend.
bool isWebDAV(const UserDefaults& defaults) { return cloudsettings::backend.get(defaults) == kWebDAV; }

// The row and its label are managed, so the container the row is appended to takes care of them;
// the entry stays a member of the view.
Gtk::Box& entryRow(Gtk::Entry& entry, const std::string& identifier, const std::string& title) {
    entry.set_name(identifier);
    entry.set_hexpand(true);
    entry.set_input_hints(Gtk::InputHints::NO_SPELLCHECK);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    auto* label = Gtk::make_managed<Gtk::Label>(title);
    label->set_xalign(0);
    row->append(*label);
    row->append(entry);
    ui::labelledBy(entry, *label);
    return *row;
}

// An equal value is not written again, so connecting without edits sets none of these keys.
void writeIfChanged(UserDefaults& defaults, const SettingKey<std::string_view>& key, const std::string& value) {
    if (key.get(defaults) != value) key.set(defaults, value);
}

}  // namespace

CloudDatabaseSettings::CloudDatabaseSettings(std::shared_ptr<UserDefaults> defaults, std::string container)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 10), defaults_(std::move(defaults)), container_(std::move(container)) {
    set_name("settings.cloud");
    auto* heading = Gtk::make_managed<Gtk::Label>(localized("cloud.database.title"));
    heading->set_xalign(0);
    heading->add_css_class("heading");
    append(*heading);
    append(ui::note(localized("cloud.database.hint")));

    // The order matters: index 0 is the folder and 1 is WebDAV, in the handler below and in
    // refresh.
    const std::vector<Glib::ustring> backends{localized("cloud.database.folder"), localized("cloud.database.webdav")};
    backend_.set_model(Gtk::StringList::create(backends));
    const std::string backendTitle = localized("cloud.database.backend");
    append(*ui::labelledRow(backendTitle, {}, backend_).row);
    backend_.set_name("settings.cloud.backend");
    backend_.property_selected().signal_changed().connect([this] {
        // refresh also sets the selection, which can raise this signal; without the guard that
        // would save and write the backend again.
        if (refreshing_) return;
        // Must run before the backend changes, because save picks its fields by the stored
        // backend. Going from WebDAV to folder, it still sees "webdav" and so keeps the address
        // and user just typed.
        save();
        cloudsettings::backend.set(*defaults_, backend_.get_selected() == 1 ? kWebDAV : "folder");
        refresh();
    });

    folderPath_.set_placeholder_text(localized("cloud.database.folder.default"));
    folderRows_.append(entryRow(folderPath_, "settings.cloud.folderPath", localized("cloud.database.folder.path")));
    folderRows_.append(entryRow(folderAccount_, "settings.cloud.folderAccount", localized("cloud.database.account")));
    append(folderRows_);
    url_.set_placeholder_text("https://");
    url_.set_input_purpose(Gtk::InputPurpose::URL);
    webdavRows_.append(entryRow(url_, "settings.cloud.webdavURL", localized("cloud.database.url")));
    webdavRows_.append(entryRow(user_, "settings.cloud.webdavUser", localized("cloud.database.user")));
    password_.set_name("settings.cloud.webdavPassword");
    password_.set_show_peek_icon(true);
    password_.set_hexpand(true);
    auto* passwordRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    auto* passwordTitle = Gtk::make_managed<Gtk::Label>(localized("cloud.database.password"));
    passwordTitle->set_xalign(0);
    passwordRow->append(*passwordTitle);
    passwordRow->append(password_);
    passwordRow->append(ui::note(localized("cloud.database.password.hint")));
    ui::labelledBy(password_, *passwordTitle);
    webdavRows_.append(*passwordRow);
    append(webdavRows_);

    for (auto* entry : {&folderPath_, &folderAccount_, &url_, &user_})
        entry->signal_activate().connect([this] { connect(); });
    // Connected through the C signal; the plus turns the lambda into a plain function pointer, so
    // the view travels as user data instead of a capture.
    g_signal_connect(password_.gobj(), "activate", G_CALLBACK(+[](GtkPasswordEntry*, gpointer self) {
                         static_cast<CloudDatabaseSettings*>(self)->connect();
                     }),
                     this);

    auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    connect_.set_label(localized("cloud.database.connect"));
    ui::identify(connect_, "settings.cloud.connect", localized("cloud.database.connect"));
    ui::stylePrimary(connect_);
    connect_.signal_clicked().connect([this] { connect(); });
    actions->append(connect_);
    actions->append(spinner_);
    append(*actions);
    status_.set_name("settings.cloud.status");
    status_.set_xalign(0);
    status_.set_wrap(true);
    status_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    status_.set_selectable(true);
    status_.set_visible(false);
    append(status_);

    changes_ = platform::cloud::observeCloudAccountChanges(defaults_, [this] { refresh(); });
    // First fill: shown_ is still empty, so each stored value counts as changed and reaches its
    // field.
    refresh();
}

CloudDatabaseSettings::~CloudDatabaseSettings() {
    // A check still running holds only a weak pointer to this flag, so from here on it can no
    // longer lock it and leaves the view alone.
    alive_.reset();
    changes_.cancel();
}

void CloudDatabaseSettings::refresh() {
    // The earlier value is put back at the end instead of false, so a nested refresh does not lift
    // the guard of the outer one.
    const bool was = refreshing_;
    refreshing_ = true;
    const bool webdav = isWebDAV(*defaults_);
    backend_.set_selected(webdav ? 1 : 0);
    folderRows_.set_visible(!webdav);
    webdavRows_.set_visible(webdav);
    // A field being edited keeps what the user typed, and so does one whose stored value did not change.
    auto show = [this](Gtk::Entry& entry, const std::string& value) {
        const bool editing = (entry.get_state_flags() & Gtk::StateFlags::FOCUS_WITHIN) == Gtk::StateFlags::FOCUS_WITHIN;
        const auto last = shown_.find(&entry);
        const bool storedChanged = last == shown_.end() || last->second != value;
        // Noted even when the field is left alone. Example: "a" is stored and "b" typed but
        // unsaved; a refresh for another setting finds "a" again and keeps "b". If "c" is stored
        // meanwhile, the field changes to "c" unless it has the focus.
        shown_[&entry] = value;
        if (!editing && storedChanged && std::string(entry.get_text()) != value) entry.set_text(value);
    };
    show(folderPath_, cloudsettings::folderPath.get(*defaults_));
    show(folderAccount_, cloudsettings::folderAccount.get(*defaults_));
    show(url_, cloudsettings::webdavURL.get(*defaults_));
    show(user_, cloudsettings::webdavUser.get(*defaults_));
    refreshing_ = was;
}

// Writes only the fields of the stored backend; text in the hidden group stays unsaved. The
// password is not handled here.
void CloudDatabaseSettings::save() {
    if (isWebDAV(*defaults_)) {
        writeIfChanged(*defaults_, cloudsettings::webdavURL, url_.get_text());
        writeIfChanged(*defaults_, cloudsettings::webdavUser, user_.get_text());
    } else {
        writeIfChanged(*defaults_, cloudsettings::folderPath, folderPath_.get_text());
        writeIfChanged(*defaults_, cloudsettings::folderAccount, folderAccount_.get_text());
    }
}

void CloudDatabaseSettings::connect() {
    // Enter in a field also leads here, so disabling the button alone would not stop a second
    // check.
    if (checking_) return;
    save();
    std::optional<std::string> password;
    // An empty field gives no value rather than an empty password, so the check leaves the stored
    // one as it is.
    if (isWebDAV(*defaults_) && !password_.get_text().empty()) password = std::string(password_.get_text());
    // Cleared as soon as it is taken, whatever the check's result; from here the typed text is
    // only in the task's argument.
    password_.set_text("");
    checking_ = true;
    connect_.set_sensitive(false);
    spinner_.start();
    status_.set_visible(false);
    task_ = spawn(check(alive_, this, defaults_, container_, std::move(password)));
}

// Static, with everything it needs passed by value, so the coroutine can outlive the view across
// its suspensions. The view pointer must not be used before the flag is tested at the end.
Task<void> CloudDatabaseSettings::check(std::weak_ptr<bool> alive, CloudDatabaseSettings* view,
                                        std::shared_ptr<UserDefaults> defaults, std::string container,
                                        std::optional<std::string> password) {
    bool ok = false;
    std::string text;
    try {
        if (!platform::cloud::isCloudDatabaseConfigured(*defaults)) {
            text = localized("cloud.database.incomplete");
        } else {
            // Stored before the database is opened, since the backend reads the password from the
            // Secret Service. If storing fails, the error is shown and no database is opened.
            if (password) {
                auto storing = platform::cloud::storeWebDavPassword(cloudsettings::webdavURL.get(*defaults),
                                                                    cloudsettings::webdavUser.get(*defaults), *password);
                co_await std::move(storing);
            }
            auto database = platform::cloud::openCloudDatabase(container, defaults);
            const std::string account = co_await database->userRecordID();
            // The account name alone does not settle it, so a read follows. A missing record is
            // the expected answer and counts as success; any other error goes on to the outer
            // handlers and becomes the status text.
            try {
                RecordID probe{kProbeRecord};
                auto reading = database->fetchRecord(std::move(probe));
                (void)co_await std::move(reading);
            } catch (const CloudError& e) {
                if (e.errorCode() != CloudErrorCode::unknownItem) throw;
            }
            ok = true;
            text = localizedFormat("cloud.database.connected", {account});
        }
    } catch (const CancellationError&) {
        // Passed on instead of turned into text, so a cancelled check shows no result.
        throw;
    } catch (const CloudError& e) {
        text = e.localizedDescription();
    } catch (const std::exception& e) {
        text = e.what();
    }
    // Nothing suspends between this test and the call, so on the main thread the view cannot go
    // away in between.
    if (alive.lock()) view->showResult(ok, text);
}

void CloudDatabaseSettings::showResult(bool ok, const std::string& text) {
    checking_ = false;
    connect_.set_sensitive(true);
    spinner_.stop();
    status_.set_text(text);
    // Both classes are set each time, in opposite ways, so the red of a failed check does not stay
    // after a later success.
    ui::setClass(status_, "vexa-danger-text", !ok);
    ui::setClass(status_, "dim-label", ok);
    status_.set_visible(true);
}

}  // namespace vexa::directory::views
