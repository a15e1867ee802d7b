// The agent settings views in a window of the test display, driven through their widgets; PNGs in
// build/test-artifacts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <gio/gio.h>

#include "agent/views/mcp_device_controls.h"
#include "agent/views/mcp_settings_view.h"
#include "base/strings.h"
#include "ui/style_sheet.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"
#include "ui/widgets.h"

namespace vexa::agent::views {
namespace {

using ui::testing::findMapped;
using ui::testing::findNamed;

// Gives each test its own settings object, which the test and the view under test share, so a
// change can be made on one side and checked on the other.
struct SettingsViewsTest : ui::testing::WindowTest {
    // Null stands for "not on show" as well as for "missing" or "of another type". The tests rely
    // on this for widgets that exist but are hidden, such as the error label.
    template <typename W>
    W* named(const std::string& name) {
        return dynamic_cast<W*>(findMapped(window_.get(), name));
    }
    // Joins the texts of the labels on show below a widget, so a title and its value can be
    // checked in one comparison, as in "title | 1". A widget that is not found gives an empty
    // string.
    std::string labelText(const std::string& name) {
        auto* widget = findMapped(window_.get(), name);
        std::string text;
        if (!widget) return text;
        // The row's labels, in order.
        std::function<void(Gtk::Widget&)> collect = [&](Gtk::Widget& w) {
            // A label in a hidden part is not mapped and so does not count.
            if (auto* label = dynamic_cast<Gtk::Label*>(&w); label && label->get_mapped()) {
                if (!text.empty()) text += " | ";
                text += label->get_text();
            }
            for (auto* child = w.get_first_child(); child; child = child->get_next_sibling()) collect(*child);
        };
        collect(*widget);
        return text;
    }
    // Kept in memory, so the tests neither read nor change the settings of the user who runs them.
    std::shared_ptr<MCPSettings> settings = std::make_shared<MCPSettings>(UserDefaults::inMemory());
    const std::filesystem::path tool = "/opt/vexa/libexec/vexa/vexa";
};

// Goes through both directions: flipping a switch must reach the settings, and an edit of the
// settings must reach the switch. It then follows the session list through adding, revoking and
// leaving.
TEST_F(SettingsViewsTest, ThePaneFollowsTheSettingsAndWritesThem) {
    ui::installStyles();  // as the application does at its start
    auto& pane = show(std::make_unique<MCPSettingsView>(settings, tool), 560);
    snapshot("agent-settings-off.png");
    ui::testing::expectTextStyles(&pane, {{localized("mcp.device.location"), "vexa-callout"},
                                          {registrationCommand(MCPRegistrationClient::codex, tool), "vexa-callout"}});
    auto* enable = named<Gtk::Switch>("mcp.enable");
    ASSERT_NE(enable, nullptr);
    EXPECT_FALSE(enable->get_active());
    // Outside refresh() a set_active() is handled like a user's click, so this must write the
    // setting at once.
    enable->set_active(true);
    EXPECT_TRUE(settings->config().enabled);
    named<Gtk::Switch>("mcp.common.localRead")->set_active(true);
    EXPECT_TRUE(settings->config().common.contains(MCPCommonAccess::localRead));
    named<Gtk::Switch>("mcp.common.browser")->set_active(true);
    EXPECT_TRUE(settings->config().allowViewerBrowser);

    // Edits made elsewhere show at once.
    settings->setCommonAccess(MCPCommonAccess::power, true);
    settings->setEnabled(false);
    // There is no settle() before these checks, because the change signal runs refresh() within
    // the setter itself.
    EXPECT_TRUE(named<Gtk::Switch>("mcp.common.power")->get_active());
    EXPECT_FALSE(enable->get_active());
    settings->setEnabled(true);

    // Two sessions of one process count as one process; a revoked one stays until its session leaves.
    const Uuid first = Uuid::random();
    const Uuid second = Uuid::random();
    settings->addSession(first, "codex", 4242);
    settings->addSession(second, "claude", 4242);
    // The rows have just been rebuilt; the main loop turns so that they are laid out and on show
    // before they are looked up.
    settle();
    EXPECT_EQ(labelText("mcp.approved.process.count"),
              localized("mcp.sessions.processes") + " | 1");
    snapshot("agent-settings-on.png");
    auto* revoke = named<Gtk::Button>("mcp.session.revoke." + first.string());
    ASSERT_NE(revoke, nullptr);
    std::vector<MCPSettings::Change> changes;
    // Listening starts only now, so the two sessions added above are not recorded and the click
    // alone must account for the single change.
    auto subscription = settings->changes().connect([&](const MCPSettings::Change& c) { changes.push_back(c); });
    press(*revoke);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, MCPSettings::Change::Kind::revokeSession);
    EXPECT_NE(named<Gtk::Button>("mcp.session.revoke." + first.string()), nullptr) << "listed until it leaves";
    snapshot("agent-settings-revoked.png");
    // Plays the part of the session leaving, which is what takes its row away; the click did not.
    settings->removeSession(first);
    settle();
    EXPECT_EQ(named<Gtk::Button>("mcp.session.revoke." + first.string()), nullptr);
    // A session without a process id: the count is of sessions.
    settings->addSession(Uuid::random(), "anonymous", std::nullopt);
    settle();
    // Left are the second session with its process id and the anonymous one without. One missing
    // id is enough to drop the process count, so the view shows 2 sessions under the other label.
    EXPECT_EQ(labelText("mcp.approved.process.count"), localized("mcp.sessions.approved") + " | 2");
}

// Walks the folder card through its states: no folder, a failed choice, a chosen folder, and
// removal.
TEST_F(SettingsViewsTest, TheUploadFolderIsChosenReadOnlyOrItsFailureShown) {
    auto& view = show(std::make_unique<MCPSettingsView>(settings, tool), 560);
    EXPECT_EQ(std::string(named<Gtk::Button>("mcp.exportfolder.choose")->get_label()), localized("mcp.choosefolder"));
    EXPECT_EQ(named<Gtk::Button>("mcp.exportfolder.remove"), nullptr);

    view.chooseFolder("/nonexistent/folder");
    ASSERT_TRUE(view.error());
    EXPECT_EQ(*view.error(), localized("files.folder.open.failed")) << "the catalogue's text, not its key";
    // The failed choice must not have touched the settings.
    EXPECT_FALSE(settings->config().exportFolder);
    auto* error = named<Gtk::Label>("mcp.exportfolder.error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error->get_text()), *view.error());
    snapshot("agent-settings-folder-error.png");

    // The process id in the name keeps test runs at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("vexa-export-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    view.chooseFolder(folder.string());
    EXPECT_FALSE(view.error());
    ASSERT_TRUE(settings->config().exportFolder);
    EXPECT_EQ(settings->config().exportFolder->access, files::FileTransferAccess::readOnly);
    EXPECT_EQ(std::string(named<Gtk::Button>("mcp.exportfolder.choose")->get_label()), localized("mcp.exportfolder.change"));
    // The label is still in the card but hidden once there is no error, so the lookup finds
    // nothing.
    EXPECT_FALSE(named<Gtk::Label>("mcp.exportfolder.error"));
    // This button exists only while a folder is set, so it can be pressed only after the
    // successful choice.
    press(*named<Gtk::Button>("mcp.exportfolder.remove"));
    EXPECT_FALSE(settings->config().exportFolder);
    std::filesystem::remove_all(folder);
}

// A home folder reached through a link still shows a folder inside it from "~".
TEST_F(SettingsViewsTest, TheUploadFolderIsShownFromTheHomeFolderAlsoThroughALink) {
    // Under the base lie the folder "real" with "Exports" in it, and "link" pointing to "real".
    // HOME is set to the link before the view is made.
    const auto base = std::filesystem::temp_directory_path() / ("vexa-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base / "real" / "Exports");
    std::filesystem::create_directory_symlink(base / "real", base / "link");
    const char* saved = std::getenv("HOME");
    // Copied because setenv() may invalidate the pointer from getenv(). The pointer itself is
    // later used only to tell an unset HOME from an empty one.
    const std::string previous = saved ? saved : "";
    ::setenv("HOME", (base / "link").c_str(), 1);

    auto& view = show(std::make_unique<MCPSettingsView>(settings, tool), 560);
    // The home resolves to base/real. "link/Exports" resolves to base/real/Exports and shows as
    // "~/Exports"; the link itself is the home and shows as "~". The base is the home's parent,
    // not inside it, so it is shown in full, in canonical form because the temporary folder may
    // itself be reached through a link.
    struct Case {
        std::filesystem::path chosen;
        std::string shown;
    } cases[] = {{base / "link" / "Exports", "~/Exports"}, {base / "link", "~"}, {base, std::filesystem::canonical(base).string()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen.string());
        view.chooseFolder(c.chosen.string());
        ASSERT_FALSE(view.error());
        auto* path = named<Gtk::Label>("mcp.exportfolder.path");
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(std::string(path->get_text()), c.shown);
    }

    // The environment belongs to the whole process, so later tests would otherwise see this home.
    if (saved) ::setenv("HOME", previous.c_str(), 1);
    else ::unsetenv("HOME");
    std::filesystem::remove_all(base);
}

TEST_F(SettingsViewsTest, TheCopyButtonCopiesExactlyTheCommand) {
    show(std::make_unique<MCPSettingsView>(settings, tool), 560);
    // The second name contains a space because widget names are made from the client's raw value
    // by lowercasing alone.
    for (const auto& [client, name] : {std::pair{MCPRegistrationClient::codex, "codex"},
                                       std::pair{MCPRegistrationClient::claude, "claude code"}}) {
        SCOPED_TRACE(name);
        const std::string command = registrationCommand(client, tool);
        EXPECT_EQ(std::string(named<Gtk::Label>(std::string("mcp.registration.") + name)->get_text()), command);
        auto* copy = named<ui::CopyButton>(std::string("mcp.registration.copy.") + name);
        ASSERT_NE(copy, nullptr);
        press(*copy);
        settle(std::chrono::milliseconds(300));
        // Read back by another program, as a paste elsewhere would; the loop turns meanwhile, since this
        // process answers the request for the clipboard.
        GSubprocess* xclip = g_subprocess_new(
            GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), nullptr, "xclip",
            "-selection", "clipboard", "-o", nullptr);
        ASSERT_NE(xclip, nullptr);
        // Stays empty until the read has finished, which tells "no answer yet" from "an empty
        // clipboard".
        std::optional<std::string> pasted;
        // The callback is a plain C function and cannot capture, so it gets the address of the
        // local result. The wait below keeps that variable in scope while the callback is pending.
        g_subprocess_communicate_utf8_async(
            xclip, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                char* out = nullptr;
                if (g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr, nullptr))
                    *static_cast<std::optional<std::string>*>(data) = out ? out : "";
                g_free(out);
            },
            &pasted);
        // Waits at most ten seconds; if nothing arrives, the result stays empty and cannot equal
        // the command.
        MainLoop::runUntil([&] { return pasted.has_value(); }, std::chrono::seconds(10));
        g_subprocess_wait(xclip, nullptr, nullptr);
        g_object_unref(xclip);
        // An exact match also shows that no line break or hyphen from the wrapped label got into
        // the copy.
        EXPECT_EQ(pasted, command);
    }
}

// Follows the device's card from the service being off to the permissions window, then checks how
// permissions pull each other on and off.
TEST_F(SettingsViewsTest, TheDeviceControlsAndItsPermissions) {
    ui::installStyles();  // as the application does at its start
    const MCPPeer peer{"AB12CD34EF56", Uuid::random(), "Studio"};
    auto& controls = show(std::make_unique<MCPDeviceControls>(peer, settings), 480);
    auto* heading = named<Gtk::Label>("mcp.destination.settings");
    ASSERT_NE(heading, nullptr);
    // The role is read through GTK's C interface, to make sure assistive technology meets a
    // heading and not just large text.
    EXPECT_EQ(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(heading->gobj())), GTK_ACCESSIBLE_ROLE_HEADING);
    auto* note = named<Gtk::Label>("mcp.device.globaloff");
    ASSERT_NE(note, nullptr) << "shown while the service is off";
    snapshot("agent-device-controls-off.png");
    ui::testing::expectTextStyles(&controls, {{localized("mcp.destination.settings"), "vexa-headline"},
                                              {localized("mcp.device.globaloff"), "vexa-callout"}});
    settings->setEnabled(true);
    settle();
    EXPECT_EQ(named<Gtk::Label>("mcp.device.globaloff"), nullptr);

    named<Gtk::Switch>("peer.mcp.enabled")->set_active(true);
    // Devices are kept in the settings under the text form of their registration id.
    EXPECT_TRUE(settings->config().enabledDevices.contains(peer.registration.string()));

    // The dashboard's toolbar button: 28 high inside its one-point outline.
    auto* permissions = named<Gtk::Button>("peer.mcp.permissions");
    ASSERT_NE(permissions, nullptr);
    int minimum = 0, natural = 0, baseline = 0, naturalBaseline = 0;
    permissions->measure(Gtk::Orientation::VERTICAL, -1, minimum, natural, baseline, naturalBaseline);
    // 28 plus one point of outline above and one below makes 30.
    EXPECT_EQ(natural, 30);
    press(*permissions);
    settle();
    // The permissions are in a window of their own, outside window_, so named() cannot reach them.
    // The test goes through the window's toggle() and searches the window directly.
    auto* sheet = controls.permissions();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->get_visible());
    EXPECT_TRUE(sheet->get_modal());
    EXPECT_TRUE(ui::testing::showsInTextStyle(sheet, "Studio", "vexa-title-3"));
    const std::string device = peer.registration.string();
    sheet->toggle(MCPAccess::keyboard).set_active(true);
    EXPECT_TRUE(sheet->toggle(MCPAccess::screenView).get_active()) << "typing needs the screen";
    sheet->toggle(MCPAccess::pointer).set_active(true);
    // Only keyboard and pointer were switched on by hand; the screen view came along with the
    // keyboard and must be in the settings too, not just on its switch.
    EXPECT_EQ(settings->access(device), (std::set{MCPAccess::screenView, MCPAccess::pointer, MCPAccess::keyboard}));
    settle();
    std::string why;
    EXPECT_TRUE(ui::testing::savePng(*sheet, ui::testing::artifacts() / "agent-device-permissions.png", why)) << why;
    // The dependency also works the other way: taking the screen away must switch off pointer and
    // keyboard, which leaves the device with no permissions.
    sheet->toggle(MCPAccess::screenView).set_active(false);
    EXPECT_FALSE(sheet->toggle(MCPAccess::pointer).get_active());
    EXPECT_FALSE(sheet->toggle(MCPAccess::keyboard).get_active());
    settle();
    EXPECT_TRUE(ui::testing::savePng(*sheet, ui::testing::artifacts() / "agent-device-permissions-screen-off.png", why))
        << why;
    EXPECT_TRUE(settings->access(device).empty());
    press(*dynamic_cast<Gtk::Button*>(findNamed(sheet, "mcp.device.permissions.done")));
    // The window is only hidden, so the pointer to it can still be used here.
    EXPECT_FALSE(sheet->get_visible());
}

TEST(ApprovedTime, HourMinuteAndSecondInTheLocale) {
    const Date time = Date(std::chrono::seconds(1'800'000'000));  // 2027-01-15 08:00:00 UTC
    // Both locales are passed explicitly, so the default locale of the machine does not affect the
    // result.
    const std::string us = approvedTimeText(time, "en_US");
    const std::string de = approvedTimeText(time, "de_DE");
    EXPECT_NE(us.find("AM"), std::string::npos) << us;
    // Two colons mean three fields, so the seconds are there: "8:00:00 AM" when the zone is UTC.
    EXPECT_EQ(std::ranges::count(us, ':'), 2) << us;
    // German uses the 24-hour clock, so no day marker may appear.
    EXPECT_EQ(de.find("AM"), std::string::npos) << de;
    EXPECT_EQ(std::ranges::count(de, ':'), 2) << de;
}

}  // namespace
}  // namespace vexa::agent::views
