/*
 * Drives the settings view in a real window, as a user would: fill in fields, press connect, read
 * the status line. Each test starts from empty in-memory settings, and then compares what the view
 * shows with what was stored. The folder test works in a temporary directory; the WebDAV test
 * needs a server named by environment variables and the keyring, and is skipped when no server
 * address is set.
 */
#include "directory/views/cloud_database_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/strings.h"
#include "base/task_outcome.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/webdav_cloud_database.h"
#include "ui/testing/window_fixture.h"

namespace vexa::directory::views {
namespace {

namespace cloudsettings = platform::cloud::settings;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The test server under another name: its own entry in the keyring, so a wrong password stored here
// never reaches the other tests that use the server.
std::string serverURL() {
    std::string url = env("VEXA_TEST_WEBDAV_URL");
    // Replaces just the host, 9 characters long; scheme, port and path stay the same. An address
    // without that host is returned unchanged.
    if (auto at = url.find("127.0.0.1"); at != std::string::npos) url.replace(at, 9, "localhost");
    return url;
}

class CloudDatabaseSettingsTest : public ui::testing::WindowTest {
protected:
    void TearDown() override {
        // The fixture's window takes over the view, so this pointer is only borrowed and is
        // dropped before the base class tears down.
        view = nullptr;
        WindowTest::TearDown();
    }
    CloudDatabaseSettings& showView() {
        view = &show(std::make_unique<CloudDatabaseSettings>(defaults, "iCloud.dev.quenmor.vexa.settings-test"), 480);
        return *view;
    }
    // Presses the button and runs the main loop until the check ends or 20 seconds pass; the
    // expectation after the wait reports a timeout. Returns the status text, for success and
    // failure alike.
    std::string connectAndWait() {
        press(view->connectButton());
        MainLoop::runUntil([&] { return !view->checking(); }, std::chrono::seconds(20));
        EXPECT_FALSE(view->checking());
        // The status line was hidden when the check began, so the window gets a moment to map it
        // again.
        settle(std::chrono::milliseconds(50));
        EXPECT_TRUE(view->statusLine().get_mapped());
        return view->statusLine().get_text();
    }
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    CloudDatabaseSettings* view = nullptr;
};

TEST_F(CloudDatabaseSettingsTest, AFolderAccountIsSavedAndChecked) {
    auto& settings = showView();
    EXPECT_EQ(settings.backendPicker().get_selected(), 0u);
    EXPECT_TRUE(settings.folderAccount().get_mapped());
    EXPECT_FALSE(settings.webdavURL().get_mapped());
    // Nothing has been entered yet, so the check stops at the configuration test, before a
    // database is opened.
    EXPECT_EQ(connectAndWait(), localized("cloud.database.incomplete"));
    // The process id keeps test runs at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("vexa-cloud-settings-" + std::to_string(getpid()));
    settings.folderPath().set_text(folder.string());
    settings.folderAccount().set_text("alice");
    // A folder that is not there is the database's error, shown as it gave it.
    EXPECT_NE(connectAndWait().find(folder.string()), std::string::npos);
    EXPECT_TRUE(settings.statusLine().has_css_class("vexa-danger-text"));
    std::filesystem::create_directories(folder);
    EXPECT_EQ(connectAndWait(), localizedFormat("cloud.database.connected", {"alice"}));
    EXPECT_FALSE(settings.statusLine().has_css_class("vexa-danger-text"));
    EXPECT_EQ(cloudsettings::folderAccount.get(*defaults), "alice");
    EXPECT_EQ(cloudsettings::folderPath.get(*defaults), folder.string());
    EXPECT_TRUE(platform::cloud::isCloudDatabaseConfigured(*defaults));
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

TEST_F(CloudDatabaseSettingsTest, AWebDAVAccountConnectsWithThePasswordFromTheKeyringAndAWrongOneShowsTheServersError) {
    if (env("VEXA_TEST_WEBDAV_URL").empty()) GTEST_SKIP() << "no WebDAV test server (run through scripts/test-env)";
    const std::string url = serverURL(), user = env("VEXA_TEST_WEBDAV_USER");
    auto& settings = showView();
    // Selecting the entry runs the view's own handler, which stores the backend and swaps the
    // visible rows; the expectations below check both.
    settings.backendPicker().set_selected(1);
    settle(std::chrono::milliseconds(50));
    EXPECT_EQ(cloudsettings::backend.get(*defaults), "webdav");
    EXPECT_TRUE(settings.webdavURL().get_mapped());
    EXPECT_FALSE(settings.folderAccount().get_mapped());
    settings.webdavURL().set_text(url);
    settings.webdavUser().set_text(user);
    settings.webdavPassword().set_text(env("VEXA_TEST_WEBDAV_PASSWORD"));
    const std::string connected = connectAndWait();
    EXPECT_NE(connected.find(user + "@localhost"), std::string::npos) << connected;
    EXPECT_EQ(cloudsettings::webdavURL.get(*defaults), url);
    EXPECT_EQ(cloudsettings::webdavUser.get(*defaults), user);
    EXPECT_TRUE(settings.webdavPassword().get_text().empty());  // never kept in the view or the settings
    EXPECT_EQ(runToCompletion(platform::cloud::lookupWebDavPassword(url, user)), env("VEXA_TEST_WEBDAV_PASSWORD"));
    // Searches a dump of all the settings, so the password would be found under any key.
    EXPECT_EQ(defaults->dictionary().dump().find(env("VEXA_TEST_WEBDAV_PASSWORD")), std::string::npos);

    // With the field left empty the stored password is used again.
    EXPECT_EQ(connectAndWait(), connected);

    settings.webdavPassword().set_text("not-the-password");
    // The typed password is stored before it is tried, so the wrong one has replaced the good one
    // in the keyring by the time the server answers 401.
    const std::string refused = connectAndWait();
    EXPECT_NE(refused.find("401"), std::string::npos) << refused;
    EXPECT_TRUE(settings.statusLine().has_css_class("vexa-danger-text"));
    EXPECT_TRUE(snapshot("cloud-database-refused.png"));
    // The in-memory settings end with the test but the keyring entry does not, so the wrong
    // password is removed here.
    runToCompletion(platform::cloud::clearWebDavPassword(url, user));
}

}  // namespace
}  // namespace vexa::directory::views
