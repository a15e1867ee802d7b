// The directory settings on the test display: the row, the list's states, the confirmation, a removal,
// the error line, the window closing when the cloud route goes off and the list rebuilt after an account
// change. Clicks go through xdotool onto the named widgets; each state leaves a PNG in
// build/test-artifacts.
#include <gtest/gtest.h>

#include <glib.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task_outcome.h"
#include "base/user_defaults.h"
#include "directory/cloud_personal_device_directory.h"
#include "directory/views/cloud_device_directory_settings.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/webdav_cloud_database.h"
#include "session/testing/test_support.h"
#include "settings/connection_routes.h"
#include "ui/style_sheet.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"

namespace vexa::directory::views {
namespace {

using namespace std::chrono_literals;
using session::SessionModel;

// A roster in memory; reads and removals can be held until the test lets them go, or fail.
class FakeDirectory final : public PersonalDeviceDirectoryManaging {
public:
    // What a read returns and a removal edits; tests change it between loads.
    std::vector<PersonalDevice> roster;
    // Thrown by reads and removals while set; null lets them succeed.
    std::exception_ptr failure;
    // Looked at when a call starts to wait. Turning it off does not free calls already held;
    // release() does that.
    bool hold = false;
    std::deque<Resolver<void>> held;
    // Counts each read as it starts, so held and failing ones are included.
    int reads = 0;
    // The ids asked for, noted before the wait, whether or not the removal then succeeds.
    std::vector<std::string> removals;

    Task<std::vector<PersonalDevice>> devices() override {
        ++reads;
        // The wait comes before failure and roster are looked at, so a test can set either while
        // the read is held.
        co_await wait();
        if (failure) std::rethrow_exception(failure);
        co_return roster;
    }
    // Like the real directory it answers with the roster that is left, which the list shows
    // without another read.
    Task<std::vector<PersonalDevice>> removeDevice(std::string id) override {
        removals.push_back(id);
        co_await wait();
        if (failure) std::rethrow_exception(failure);
        std::erase_if(roster, [&](const PersonalDevice& d) { return d.id == id; });
        co_return roster;
    }
    // Lets the held calls go, oldest first, then runs the main loop so that the resumed coroutines
    // get on. It leaves `hold` as it was, so the next load is held again.
    void release() {
        while (!held.empty()) {
            auto r = held.front();
            // Taken off the queue before it is resolved, so that no resolver is used twice if
            // resolving it adds another.
            held.pop_front();
            r.resolve();
        }
        MainLoop::drain();
    }

private:
    // Finishes without suspending while `hold` is off; otherwise it parks a resolver in `held`
    // until release().
    Task<void> wait() {
        if (!hold) co_return;
        auto keep = [this](Resolver<void> r) { held.push_back(r); };
        co_await suspendWith<void>(std::move(keep));
    }
};

// An unset variable reads as empty; building a std::string from the null pointer would be
// undefined behaviour.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// 32 characters, the length the tests also assert for the model's own fingerprint.
std::string fingerprintOf(char c) { return std::string(32, c); }

PersonalDevice mac(const std::string& name, char id) {
    return PersonalDevice{fingerprintOf(id), name, PersonalDevice::Kind::mac};
}

using ui::testing::findNamed;

// The names from top to bottom as the labels show them, so it checks the widgets and not the
// state. A row without a name label is left out.
std::vector<std::string> shownNames(Gtk::ListBox& rows) {
    std::vector<std::string> names;
    // get_row_at_index returns null past the last row, which ends the loop.
    for (int i = 0; auto* row = rows.get_row_at_index(i); ++i)
        if (auto* label = dynamic_cast<Gtk::Label*>(findNamed(row, "cloud.directory.name")))
            names.push_back(label->get_text());
    return names;
}

// Holds a model on in-memory preferences and a series of fake directories. A test fills
// directory(), calls showSettings() and then openSheet(), in that order, as the first list loads
// as soon as the window is made.
class DirectorySettingsTest : public ui::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        SessionModel::Configuration c;
        c.role = session::Role::mac;
        c.clock = clock;
        // The same object that setCloudRoute writes to, so a change there reaches the row through
        // the model.
        c.cloudPreferences = preferences;
        c.identityProvider = [this] { return session::testing::identityOn(clock); };
        model = SessionModel::create(std::move(c));
        // Done before any list exists, since the rows compare device ids with the model's own
        // fingerprint.
        model->refreshIdentity();
        // There is one from the start, so directories.back() is valid in each test.
        directories.push_back(std::make_shared<FakeDirectory>());
    }
    void TearDown() override {
        // Finishes reads a test left held while the model and the widgets still exist. `hold` goes
        // off first, so a load that starts during the release is not held in turn.
        for (auto& d : directories) {
            d->hold = false;
            d->release();
        }
        // A borrowed pointer to a widget that was handed to show(), so it is cleared before the
        // base class takes the window down.
        settings = nullptr;
        WindowTest::TearDown();
    }
    // The settings row in a window, with a list made on the newest fake directory each time.
    CloudDeviceDirectorySettings& showSettings() {
        DirectorySettingsEnvironment environment;
        // Runs each time a list is built and takes the newest directory at that moment. A test
        // that adds one before an account change gives it to the rebuilt list.
        environment.makeDirectory = [this] {
            made.push_back(directories.back());
            return std::static_pointer_cast<PersonalDeviceDirectoryManaging>(directories.back());
        };
        // A store apart from the model's preferences, so account changes and route changes can be
        // set off independently.
        environment.accountSettings = accountSettings;
        auto row = std::make_unique<CloudDeviceDirectorySettings>(model, environment);
        settings = &show(std::move(row), 360);
        return *settings;
    }
    FakeDirectory& directory() { return *directories.back(); }
    // Null before showSettings() and again once the window has closed.
    CloudDeviceDirectorySheet* sheet() { return settings ? settings->sheet() : nullptr; }
    // Settles first so that the picture shows the finished layout; false if no window is open.
    bool sheetPng(const std::string& name) {
        settle();
        return sheet() && ui::testing::saveWindowPng(*sheet(), ui::testing::artifacts() / name);
    }
    // Raises the widget's window and clicks the middle of the widget, as a user would.
    bool click(Gtk::Button& button) {
        // A row built by the last refresh may not be laid out yet: its place is known only once it is.
        MainLoop::runUntil([&] { return button.get_mapped() && button.get_width() > 0; }, 5s);
        settle();
        // The result matters also when it is false: the route-off test expects that a disabled
        // button cannot be clicked.
        return ui::testing::clickButtonWithPointer(button);
    }
    // For buttons without an accessor, such as those of the dialog. A missing name is reported
    // here, and the false result lets the caller's ASSERT stop the test.
    bool clickNamed(Gtk::Widget& root, const std::string& name) {
        auto* button = dynamic_cast<Gtk::Button*>(findNamed(&root, name));
        if (!button) {
            ADD_FAILURE() << "no button " << name;
            return false;
        }
        return click(*button);
    }
    // Needs showSettings() first. A failed ASSERT in a helper leaves only the helper, so the test
    // itself would go on.
    void openSheet() {
        ASSERT_TRUE(click(settings->button()));
        ASSERT_TRUE(MainLoop::runUntil([&] { return sheet() && sheet()->get_mapped(); }, 3s));
        settle();
    }
    // Draining lets a close that the change has posted run before the test looks at the window.
    void setCloudRoute(bool on) {
        settings::setEnabled(settings::ConnectionRoute::icloud, on, *preferences);
        MainLoop::drain();
        settle();
    }

    std::shared_ptr<UserDefaults> preferences = UserDefaults::inMemory();
    std::shared_ptr<UserDefaults> accountSettings = UserDefaults::inMemory();
    std::shared_ptr<SessionModel> model;
    // The newest is at the back, and directory() refers to that one.
    std::vector<std::shared_ptr<FakeDirectory>> directories;
    // One entry for each list built, so its size tells how often the window asked for a directory.
    std::vector<std::shared_ptr<FakeDirectory>> made;
    CloudDeviceDirectorySettings* settings = nullptr;
};

TEST(DirectoryOrder, NamesByCollationThenIds) {
    struct Case {
        const char* what;
        std::vector<PersonalDevice> given;
        std::vector<std::string> ids;
    };
    // The ids are the order wanted after the sort. In the third case the collator finds all three
    // names equal, so C, A, B becomes A, B, C by id alone. In the last, the accent counts for less
    // than the letter: "Ézé" follows "Eze" but precedes "F", where byte order would put it last.
    const std::vector<Case> cases = {
        {"digit runs by value", {mac("Mac 10", 'A'), mac("Mac 2", 'B')}, {fingerprintOf('B'), fingerprintOf('A')}},
        {"case ignored",
         {mac("studio", 'A'), mac("Attic", 'B'), mac("Kitchen", 'C')},
         {fingerprintOf('B'), fingerprintOf('C'), fingerprintOf('A')}},
        {"equal names by id",
         {mac("Desk", 'C'), mac("Desk", 'A'), mac("desk", 'B')},
         {fingerprintOf('A'), fingerprintOf('B'), fingerprintOf('C')}},
        {"accents after the plain letter",
         {mac("Ézé", 'A'), mac("Eze", 'B'), mac("F", 'C')},
         {fingerprintOf('B'), fingerprintOf('A'), fingerprintOf('C')}},
    };
    for (const auto& c : cases) {
        // A copy, because the sort works in place and the cases are const.
        auto devices = c.given;
        sortRoster(devices);
        std::vector<std::string> ids;
        for (const auto& d : devices) ids.push_back(d.id);
        EXPECT_EQ(ids, c.ids) << c.what;
    }
}

TEST_F(DirectorySettingsTest, TheButtonFollowsTheCloudRoute) {
    // Off before the row is made, so this checks the value the constructor reads; the later switch
    // checks the subscription.
    setCloudRoute(false);
    auto& row = showSettings();
    EXPECT_EQ(std::string(row.button().get_name()), "settings.cloudDirectory");
    EXPECT_FALSE(row.button().get_sensitive()) << "the route is off";
    EXPECT_FALSE(click(row.button()));
    EXPECT_FALSE(row.showingDirectory());
    EXPECT_TRUE(snapshot("directory-settings-route-off.png"));
    setCloudRoute(true);
    EXPECT_TRUE(row.button().get_sensitive());
    EXPECT_FALSE(row.showingDirectory()) << "switching the route on opens nothing";
    EXPECT_TRUE(snapshot("directory-settings-row.png"));
}

TEST_F(DirectorySettingsTest, FirstLoadThenRowsInOrderWithThisDevicesCaption) {
    ui::installStyles();  // as the application does at its start
    // Set before the window opens, so that the first load stays pending and its look can be
    // checked.
    directory().hold = true;
    const std::string own = model->ownFingerprint.get();
    ASSERT_EQ(own.size(), 32u);
    // Given as "Mac 10", "Mac 2", "Phone"; the number order puts "Mac 2", this device, on top.
    directory().roster = {mac("Mac 10", 'A'), PersonalDevice{own, "Mac 2", PersonalDevice::Kind::mac},
                          PersonalDevice{fingerprintOf('C'), "Phone", PersonalDevice::Kind::phone}};
    showSettings();
    openSheet();
    auto& list = sheet()->list();
    EXPECT_EQ(std::string(sheet()->get_title()), localized("cloud.directory.title"));
    EXPECT_TRUE(sheet()->get_modal());
    EXPECT_EQ(sheet()->get_transient_for(), window_.get());
    // The read has started and is parked in the fake, so the state is busy with no devices yet:
    // the one case that shows the spinner.
    EXPECT_TRUE(list.state().busy);
    EXPECT_TRUE(list.spinner().get_visible()) << "first load: the indicator, no rows, no status";
    EXPECT_FALSE(list.statusLine().get_visible());
    EXPECT_FALSE(list.refreshButton().get_sensitive());
    EXPECT_TRUE(sheetPng("directory-sheet-first-load.png"));

    // `hold` stays on after this, so the refresh further down is held as well.
    directory().release();
    settle();
    EXPECT_FALSE(list.state().busy);
    EXPECT_TRUE(list.state().loaded);
    EXPECT_FALSE(list.spinner().get_visible());
    EXPECT_EQ(shownNames(list.rows()), (std::vector<std::string>{"Mac 2", "Mac 10", "Phone"}));
    // Only this device's row carries the caption; every row shows its grouped fingerprint.
    auto* ownRow = findNamed(&list.rows(), "cloud.directory.row." + own);
    ASSERT_NE(ownRow, nullptr);
    auto* caption = dynamic_cast<Gtk::Label*>(findNamed(ownRow, "cloud.directory.thisDevice"));
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(std::string(caption->get_text()), localized("device.this.mac"));
    auto* otherRow = findNamed(&list.rows(), "cloud.directory.row." + fingerprintOf('A'));
    ASSERT_NE(otherRow, nullptr);
    EXPECT_EQ(findNamed(otherRow, "cloud.directory.thisDevice"), nullptr);
    auto* grouped = dynamic_cast<Gtk::Label*>(findNamed(otherRow, "cloud.directory.fingerprint"));
    ASSERT_NE(grouped, nullptr);
    // 32 characters in groups of four make eight groups.
    EXPECT_EQ(std::string(grouped->get_text()), "AAAA AAAA AAAA AAAA AAAA AAAA AAAA AAAA");
    EXPECT_TRUE(grouped->get_selectable());
    ui::testing::expectTextStyles(&list.rows(), {{"Mac 10", "vexa-headline"},
                                                 {localized("device.this.mac"), "vexa-caption"},
                                                 {"AAAA AAAA AAAA AAAA AAAA AAAA AAAA AAAA", "vexa-callout"}});
    EXPECT_TRUE(sheetPng("directory-sheet-rows.png"));

    // Refreshing keeps the old rows and shows no indicator; the buttons wait.
    ASSERT_TRUE(click(list.refreshButton()));
    EXPECT_TRUE(list.state().busy);
    EXPECT_FALSE(list.spinner().get_visible());
    // The three old rows are still there because the devices in the state have not changed.
    EXPECT_EQ(shownNames(list.rows()).size(), 3u);
    ASSERT_NE(list.removeButton(fingerprintOf('A')), nullptr);
    EXPECT_FALSE(list.removeButton(fingerprintOf('A'))->get_sensitive());
    // Emitted directly, as the pointer cannot click a disabled button; the handler runs and
    // loadRoster turns it away because the state is busy.
    g_signal_emit_by_name(list.refreshButton().gobj(), "clicked");  // a second read while one runs returns at once
    settle();
    // The first load and one refresh; the extra signal added none.
    EXPECT_EQ(directory().reads, 2);
    directory().release();
    settle();
    // The rows were not rebuilt, as the roster came back the same, but refresh() enables their
    // buttons again.
    EXPECT_TRUE(list.removeButton(fingerprintOf('A'))->get_sensitive());
}

TEST_F(DirectorySettingsTest, AnEmptyRosterShowsTheEmptyLine) {
    showSettings();
    openSheet();
    auto& list = sheet()->list();
    // Nothing is held, so the read has finished by the time openSheet() has settled. Loaded with
    // no devices is what brings up the empty text.
    EXPECT_TRUE(list.state().loaded);
    EXPECT_TRUE(list.statusLine().get_visible());
    EXPECT_EQ(std::string(list.statusLine().get_text()), localized("cloud.directory.empty"));
    EXPECT_EQ(list.rows().get_row_at_index(0), nullptr);
    EXPECT_TRUE(sheetPng("directory-sheet-empty.png"));
    // Done closes the window; nothing else runs.
    ASSERT_TRUE(click(sheet()->doneButton()));
    // The button only hides the window; it is let go on a later turn, hence the wait.
    EXPECT_TRUE(MainLoop::runUntil([&] { return !settings->showingDirectory(); }, 3s));
    EXPECT_EQ(directory().reads, 1);
}

TEST_F(DirectorySettingsTest, RemovingAfterTheConfirmationReadsTheRosterAgainAtOnce) {
    const std::string own = model->ownFingerprint.get();
    // Two entries, one of them this device, so that the cancelled and the confirmed removal have
    // different targets.
    directory().roster = {mac("Attic", 'A'), PersonalDevice{own, "Studio", PersonalDevice::Kind::mac}};
    showSettings();
    openSheet();
    auto& list = sheet()->list();
    ASSERT_EQ(shownNames(list.rows()).size(), 2u);

    // Cancel: nothing removed.
    ASSERT_NE(list.removeButton(fingerprintOf('A')), nullptr);
    ASSERT_TRUE(click(*list.removeButton(fingerprintOf('A'))));
    ASSERT_TRUE(MainLoop::runUntil([&] { return list.confirmation() && list.confirmation()->get_mapped(); }, 3s));
    // The state names the device the dialog asks about for as long as the dialog is open.
    EXPECT_EQ(list.state().selected, directory().roster[0]);
    EXPECT_TRUE(ui::testing::saveWindowPng(*list.confirmation(),
                                           ui::testing::artifacts() / "directory-remove-confirmation.png"));
    ASSERT_TRUE(clickNamed(*list.confirmation(), "cloud.directory.remove.cancel"));
    settle();
    // The response handler moves the dialog out of the list, so the accessor is null whichever
    // button was pressed.
    EXPECT_EQ(list.confirmation(), nullptr);
    EXPECT_FALSE(list.state().selected);
    EXPECT_TRUE(directory().removals.empty());

    // This device's own entry can be removed like any other.
    model->personalDirectory().discoveryForTesting().lastRosterRead = clock->continuousNow();
    ASSERT_TRUE(click(*list.removeButton(own)));
    ASSERT_TRUE(MainLoop::runUntil([&] { return list.confirmation() && list.confirmation()->get_mapped(); }, 3s));
    ASSERT_TRUE(clickNamed(*list.confirmation(), "cloud.directory.remove.confirm"));
    settle();
    // Exactly one id: the cancelled dialog for the other device asked the directory for nothing.
    EXPECT_EQ(directory().removals, std::vector<std::string>{own});
    // These are the entries the removal itself returned.
    EXPECT_EQ(shownNames(list.rows()), std::vector<std::string>{"Attic"});
    // The time set before the click has been cleared, which only the successful removal can have
    // done.
    EXPECT_FALSE(model->personalDirectory().discoveryForTesting().lastRosterRead)
        << "discovery reads the roster at its next pass";
    EXPECT_TRUE(sheetPng("directory-sheet-after-removal.png"));
}

TEST_F(DirectorySettingsTest, AFailureClearsTheRowsUntilARefreshSucceeds) {
    directory().roster = {mac("Attic", 'A')};
    showSettings();
    openSheet();
    auto& list = sheet()->list();
    ASSERT_EQ(shownNames(list.rows()).size(), 1u);
    // Set after a good first load, so there is a row for the failure to clear.
    directory().failure = std::make_exception_ptr(KeyedError("cloud.devices.read.failed"));
    ASSERT_TRUE(click(list.refreshButton()));
    settle();
    EXPECT_TRUE(list.statusLine().get_visible());
    EXPECT_EQ(std::string(list.statusLine().get_text()), localized("cloud.devices.read.failed"));
    EXPECT_TRUE(list.statusLine().has_css_class("error"));
    EXPECT_TRUE(list.state().devices.empty());
    EXPECT_FALSE(list.state().loaded);
    EXPECT_EQ(list.rows().get_row_at_index(0), nullptr);
    EXPECT_TRUE(sheetPng("directory-sheet-error.png"));

    // A failed removal also empties the list and leaves the poll as it was.
    directory().failure = nullptr;
    ASSERT_TRUE(click(list.refreshButton()));
    EXPECT_FALSE(list.statusLine().get_visible()) << "a successful read clears the error";
    // The row is built anew from the roster, which the fake still holds; the failure emptied the
    // list's state and not the directory.
    ASSERT_EQ(shownNames(list.rows()).size(), 1u);
    directory().failure = std::make_exception_ptr(KeyedError("cloud.connection.failed"));
    // Kept so that the time can be compared after the removal; a successful one would have cleared
    // it.
    const auto readAt = clock->continuousNow();
    model->personalDirectory().discoveryForTesting().lastRosterRead = readAt;
    ASSERT_TRUE(click(*list.removeButton(fingerprintOf('A'))));
    ASSERT_TRUE(MainLoop::runUntil([&] { return list.confirmation() && list.confirmation()->get_mapped(); }, 3s));
    ASSERT_TRUE(clickNamed(*list.confirmation(), "cloud.directory.remove.confirm"));
    settle();
    // The removal throws before the line that marks the roster stale, so the recorded time
    // survives.
    EXPECT_EQ(model->personalDirectory().discoveryForTesting().lastRosterRead, readAt)
        << "a failed removal leaves the poll alone";
    EXPECT_EQ(std::string(list.statusLine().get_text()), localized("cloud.connection.failed"));
    EXPECT_EQ(list.rows().get_row_at_index(0), nullptr);
}

TEST_F(DirectorySettingsTest, TheWindowClosesWhenTheCloudRouteGoesOff) {
    showSettings();
    openSheet();
    EXPECT_TRUE(sheetPng("directory-sheet-before-route-off.png"));
    setCloudRoute(false);
    // The close comes from the preference signal, with no click: the row sees the route go off and
    // lets the window go.
    EXPECT_TRUE(MainLoop::runUntil([&] { return !settings->showingDirectory(); }, 3s));
    EXPECT_FALSE(settings->button().get_sensitive());
    EXPECT_TRUE(snapshot("directory-settings-closed-route-off.png"));
}

TEST_F(DirectorySettingsTest, AnAccountChangeRebuildsTheList) {
    directory().roster = {mac("Attic", 'A')};
    showSettings();
    openSheet();
    ASSERT_EQ(shownNames(sheet()->list().rows()).size(), 1u);
    EXPECT_EQ(sheet()->accountRevision(), 0);

    // Added before the account changes, as the factory takes the newest directory while the list
    // is rebuilt. From here on directory() means this one.
    directories.push_back(std::make_shared<FakeDirectory>());
    directory().roster = {mac("Cellar", 'B'), mac("Bakery", 'C')};
    // Holds the new list's first load, so that the gap between the two accounts can be looked at.
    directory().hold = true;
    // Writing the setting is what tells the window; the test does not call the rebuild itself.
    platform::cloud::settings::folderAccount.set(*accountSettings, "bob");
    MainLoop::drain();
    settle();
    // Fetched only now, since the rebuild destroyed the earlier list and a reference to it would
    // dangle.
    auto& list = sheet()->list();
    EXPECT_EQ(sheet()->accountRevision(), 1);
    EXPECT_EQ(made.size(), 2u) << "a new directory for the new account";
    EXPECT_TRUE(list.state().busy);
    EXPECT_EQ(list.rows().get_row_at_index(0), nullptr) << "the rows of the old account are gone";
    EXPECT_TRUE(list.spinner().get_visible());
    EXPECT_TRUE(sheetPng("directory-sheet-account-change-loading.png"));
    directory().release();
    settle();
    // Given as "Cellar", "Bakery"; shown in sorted order.
    EXPECT_EQ(shownNames(list.rows()), (std::vector<std::string>{"Bakery", "Cellar"}));
    EXPECT_TRUE(sheetPng("directory-sheet-account-change-rebuilt.png"));
}

TEST_F(DirectorySettingsTest, ClosingDuringTheFirstLoadLeavesNoError) {
    directory().hold = true;
    showSettings();
    openSheet();
    // Closes the window while its read is still parked in the fake.
    settings->setShowingDirectory(false);
    // Lets the posted destruction run, so the list is really gone before the read resumes.
    settle();
    // The coroutine now resumes, finds that its state no longer exists and ends without reporting
    // anything.
    directory().release();
    settle();
    // The second opening makes a new list on the same directory, and its load has to run through
    // this time.
    directory().hold = false;
    openSheet();
    EXPECT_FALSE(sheet()->list().state().errorMessage);
    EXPECT_TRUE(sheet()->list().state().loaded);
}

// The list on the real directory: a folder database whose account changes under the open window, and
// the WebDAV test server's failing collection.
class RealDirectorySettingsTest : public DirectorySettingsTest {
protected:
    // The widgets go first and the folder after them. The error_code overload does not throw, and
    // a folder that was never created, as in the server test, is no error.
    void TearDown() override {
        DirectorySettingsTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    CloudDeviceDirectorySettings& showRealSettings() {
        DirectorySettingsEnvironment environment;
        environment.makeDirectory = [this]() -> std::shared_ptr<PersonalDeviceDirectoryManaging> {
            ++madeReal;
            // The inner function gets copies of the settings pointer and the container name rather
            // than `this`, so the directory does not depend on the fixture. The account is read
            // from those settings when the database is opened.
            auto settings = accountSettings;
            auto id = container;
            return std::make_shared<CloudPersonalDeviceDirectory>(CloudPersonalDeviceDirectory::Environment{
                [settings, id] { return platform::cloud::openCloudDatabase(id, settings); }, Clock::system()});
        };
        environment.accountSettings = accountSettings;
        settings = &show(std::make_unique<CloudDeviceDirectorySettings>(model, environment), 360);
        return *settings;
    }
    // Writes through a directory of its own, apart from the one the window uses, into whichever
    // account is set at the time. Each publish is finished before the next begins.
    void publish(const std::vector<PersonalDevice>& devices) {
        auto settingsNow = accountSettings;
        auto id = container;
        auto store = std::make_shared<CloudPersonalDeviceDirectory>(CloudPersonalDeviceDirectory::Environment{
            [settingsNow, id] { return platform::cloud::openCloudDatabase(id, settingsNow); }, Clock::system()});
        for (const auto& device : devices) runToCompletion(store->publish(device, std::nullopt));
    }
    // A random part in the folder and in the container name keeps test runs from reading each
    // other's rosters.
    std::filesystem::path folder =
        std::filesystem::path(g_get_user_runtime_dir()) / ("directory-views-" + Uuid::random().string());
    std::string container = "iCloud.test." + Uuid::random().string();
    // How many directories the windows have asked for; those made by publish() are not counted.
    int madeReal = 0;
};

TEST_F(RealDirectorySettingsTest, TheRosterOfEachAccountOnAFolder) {
    std::filesystem::create_directories(folder);
    platform::cloud::settings::folderPath.set(*accountSettings, folder.string());
    // The account is set before each publish. "alice" comes last and is therefore the account the
    // window opens on.
    platform::cloud::settings::folderAccount.set(*accountSettings, "bob");
    publish({mac("Cellar", 'C')});
    platform::cloud::settings::folderAccount.set(*accountSettings, "alice");
    publish({mac("Mac 10", 'A'), mac("Mac 2", 'B')});
    showRealSettings();
    openSheet();
    // The real directory may need longer than settling takes, so the test waits for the state to
    // say loaded.
    ASSERT_TRUE(MainLoop::runUntil([&] { return sheet()->list().state().loaded; }, 10s));
    EXPECT_EQ(shownNames(sheet()->list().rows()), (std::vector<std::string>{"Mac 2", "Mac 10"}));

    platform::cloud::settings::folderAccount.set(*accountSettings, "bob");
    MainLoop::drain();
    // sheet()->list() is looked up again on each check. After the drain it is the rebuilt list,
    // whose `loaded` starts out false, so the old list cannot satisfy this wait.
    ASSERT_TRUE(MainLoop::runUntil([&] { return sheet()->list().state().loaded; }, 10s));
    // One for each account: the first opening and the rebuild.
    EXPECT_EQ(madeReal, 2);
    EXPECT_EQ(shownNames(sheet()->list().rows()), std::vector<std::string>{"Cellar"});
    EXPECT_TRUE(sheetPng("directory-sheet-real-account-change.png"));
}

TEST_F(RealDirectorySettingsTest, TheErrorLineOfTheServersFailingCollection) {
    const auto root = env("VEXA_TEST_WEBDAV_ROOT");
    // Without the server's address in the environment the test is skipped and not failed.
    if (root.empty()) GTEST_SKIP() << "no WebDAV test server (run through scripts/test-env)";
    const auto url = root + "/broken/";
    // The password is stored before the settings point to the server, so it is there when the
    // window opens the database.
    runToCompletion(
        platform::cloud::storeWebDavPassword(url, env("VEXA_TEST_WEBDAV_USER"), env("VEXA_TEST_WEBDAV_PASSWORD")));
    platform::cloud::settings::backend.set(*accountSettings, "webdav");
    platform::cloud::settings::webdavURL.set(*accountSettings, url);
    platform::cloud::settings::webdavUser.set(*accountSettings, env("VEXA_TEST_WEBDAV_USER"));
    showRealSettings();
    openSheet();
    auto& list = sheet()->list();
    // Waits for the end of the load and not for `loaded`, which stays false after a failure.
    ASSERT_TRUE(MainLoop::runUntil([&] { return !list.state().busy; }, 60s));
    ASSERT_TRUE(list.state().errorMessage);
    // Only asks for some text, as the wording depends on how the server's answer is described.
    EXPECT_FALSE(list.state().errorMessage->empty());
    EXPECT_TRUE(list.statusLine().get_visible());
    EXPECT_TRUE(list.statusLine().has_css_class("error"));
    // A failed first load leaves no rows, just the error line.
    EXPECT_EQ(list.rows().get_row_at_index(0), nullptr);
    EXPECT_TRUE(sheetPng("directory-sheet-server-error.png"));
}

}  // namespace
}  // namespace vexa::directory::views
