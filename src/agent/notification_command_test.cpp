// The notification command of the command-line tool: a paired device's switch with the approval it needs
// and the delivery it reports, and the switch of the tab the command runs in.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/command_line.h"
#include "agent/mcp_service.h"
#include "agent/notification_command.h"
#include "app/links/agent_links.h"
#include "base/strings.h"
#include "base/testing/build_tree.h"
#include "routes/outgoing_connections.h"
#include "session/testing/test_support.h"
#include "settings/connection_routes.h"
#include "terminal/local_terminal_session.h"
#include "terminal/testing/terminal_doubles.h"
#include "workspace/trusted_terminals.h"

namespace vexa::agent {
namespace {

using Device = notifications::TerminalPerson::Device;
using Arguments = std::map<std::string, std::string>;

class NotificationCommandTest : public session::testing::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        terminal::testing::useTerminalDoubles(::vexa::testing::binaryDir());
        // GLib allocates the returned path; home keeps its own copy, so the original is released
        // with g_free.
        char* dir = g_dir_make_tmp("notification-command-XXXXXX", nullptr);
        home = dir;
        g_free(dir);
        host = session::testing::identityOn(clock);
        // Iterates over the addresses of the members, so each new identity lands in the fixture
        // itself.
        for (auto* device : {&studio, &pocket, &deskA, &deskB, &namedLikePocket}) {
            *device = session::testing::identityOn(clock);
            session::testing::pair(*host, **device);
        }
        name(*studio, "Studio");
        name(*pocket, "Pocket");
        name(*deskA, "Desk");
        // Differs from the previous name only in case, which makes every spelling of it ambiguous
        // as a recipient.
        name(*deskB, "desk");
        // Carries Pocket's full id as its name, so looking up that id shows whether ids win over
        // names.
        name(*namedLikePocket, pocket->fingerprint());
        settings::setEnabled(settings::ConnectionRoute::apns, true, *preferences);

        model = session::SessionModel::create(configuration(host));
        model->identity = host;
        // The studio Mac watches this Mac's live alerts; the phone is reached by push.
        model->peerFingerprint().set(studio->fingerprint());
        model->setAnsweredPeerForTesting(studio->fingerprint());
        enter(*model, session::Phase::connected);
        session::testing::sharingOf(*model).terminalChannelReady().set(true);
        session::testing::sharingOf(*model).setLiveAlertsAcceptedForTesting(true, false);
        // namedLikePocket is left out on purpose: it stays paired but unlisted, the case that ends
        // in "Device not found in Access Permissions."
        ASSERT_TRUE(model->updateTerminalPeopleForListedDevices(
            {studio->fingerprint(), pocket->fingerprint(), deskA->fingerprint(), deskB->fingerprint()}));
        // Issued by Pocket for this host and stored on Pocket's entry below, so its delivery reads
        // "push" while it has no live connection.
        const auto grant = session::testing::terminalAlertGrant(*pocket, *host, true);
        change(studio->fingerprint(), [](Device& d) { d.terminalEnabled = true; });
        change(pocket->fingerprint(), [&](Device& d) { d.terminalAlertGrant = grant; });

        connections = routes::OutgoingConnections::create(model);
        operations = std::make_shared<MCPCommonOperations>(model, nullptr, nullptr, nullptr, nullptr);
        // The lambda gets pointers to the fixture's members, not copies, so a test can change the
        // answer after the service has been built.
        auto asked = &prompts;
        auto answer = &approve;
        auto broken = &promptFails;
        service = std::make_shared<MacMCPService>(
            mcpSettings, operations, connections, app::links::agentPeers(connections),
            [asked, answer, broken](CommandApprovalRequest request) -> Task<bool> {
                // Recorded before the failure or the answer, so a prompt that throws is still
                // counted. The lambda is a coroutine and reads its captures from the closure,
                // which therefore has to exist while the body runs.
                asked->push_back(request);
                if (*broken) throw std::runtime_error("the panel is gone");
                co_return *answer;
            },
            *terminals);
    }
    // Takes things down from the top: the service before what it was given, then the tabs. The
    // main loop is drained while the terminal doubles are still installed, so that work left by
    // closing the tabs does not run without them.
    void TearDown() override {
        service.reset();
        connections.reset();
        operations.reset();
        model.reset();
        for (auto& tab : tabs) tab->close("terminal.closed.message", false);
        tabs.clear();
        MainLoop::drain();
        terminal::testing::stopUsingTerminalDoubles();
        std::filesystem::remove_all(home);
        SessionTest::TearDown();
    }

    // Writes the name straight into the preferences under the device's fingerprint; SetUp does so
    // before it creates the model.
    void name(const pairing::PairingIdentity& device, const std::string& text) {
        preferences->set(session::SessionModel::keyPrefix(session::Role::mac) + ".deviceName." + device.fingerprint(), text);
    }
    // ASSERT_TRUE leaves only this helper when it fails, so the calling test continues with the
    // failure recorded.
    void change(const std::string& device, const std::function<void(Device&)>& step) {
        ASSERT_TRUE(model->updateTerminalPeople(device, step));
    }
    // Starts a tab with a fixed shell, path and prompt and with in-memory defaults, so neither the
    // user's environment nor saved settings affect it.
    std::shared_ptr<terminal::LocalTerminalSession> startTab() {
        auto tab = terminal::LocalTerminalSession::create(home, terminals);
        tab->setDefaults(UserDefaults::inMemory());
        tab->setClock(clock);
        tab->start(terminal::Environment{
            {"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"SHELL", "/bin/sh"}, {"PS1", "$ "}});
        EXPECT_EQ(tab->state()->kind, protocol::TerminalState::Kind::active);
        // The list owns the session. The registry's entries are weak, so a test that dropped its
        // own pointer would otherwise lose the tab.
        tabs.push_back(tab);
        return tab;
    }
    // The reply, or the failure's text prefixed with "error: ".
    std::string run(Arguments arguments, std::optional<Uuid> clientTab) {
        // The tab id converts to a CommandOrigin here, which is how a test chooses where the
        // command appears to come from.
        auto outcome = session::testing::start(handleNotificationCommand(std::move(arguments), clientTab, service));
        // A command that never finishes yields a text that matches no expected reply, so the test
        // fails instead of hanging.
        if (!outcome->waitFor()) return "did not finish";
        if (outcome->error) try {
                std::rethrow_exception(outcome->error);
            } catch (const std::exception& e) {
                return std::string("error: ") + e.what();
            }
        return *outcome->value;
    }
    // Builds the expected label by the rule of deviceLabel; the test names have no characters that
    // need escaping, so that step is left out.
    static std::string label(const std::string& shown, const pairing::PairingIdentity& device) {
        const auto id = device.fingerprint();
        return shown + " \u00B7 " + id.substr(id.size() - 8);
    }

    std::filesystem::path home;
    std::shared_ptr<pairing::PairingIdentity> host, studio, pocket, deskA, deskB, namedLikePocket;
    std::shared_ptr<session::SessionModel> model;
    std::shared_ptr<routes::OutgoingConnections> connections;
    std::shared_ptr<MCPCommonOperations> operations;
    MCPSettings mcpSettings{UserDefaults::inMemory(), clock};
    std::shared_ptr<workspace::TrustedTerminals> terminals = std::make_shared<workspace::TrustedTerminals>();
    std::shared_ptr<MacMCPService> service;
    std::vector<std::shared_ptr<terminal::LocalTerminalSession>> tabs;
    std::vector<CommandApprovalRequest> prompts;
    // Read when the prompt runs, so set it before calling run().
    bool approve = true;
    bool promptFails = false;
};

// Walks one table through reporting, changing and refusing a device's switch. Every row checks the
// reply, whether a prompt appeared and the value stored afterwards.
TEST_F(NotificationCommandTest, ADevicesSwitchIsReportedAndChangedWithApprovalOutsideATrustedTab) {
    // Only the id is kept; the fixture's list keeps the tab itself running.
    const auto trustedTab = startTab()->id();
    const std::string recipient =
        "error: Choose one notification recipient by exact name or full peer ID from 'vexa list'.";
    const std::string studioOn = label("Studio", *studio) + "  notifications: on  delivery: live";
    const std::string studioOff = label("Studio", *studio) + "  notifications: off  delivery: off";
    const std::string pocketOn = label("Pocket", *pocket) +
                                 "  notifications: on  delivery: push  preview-key: registered"
                                 "  destinations: supported";
    // studioWasOn is written before each row, so the rows do not depend on one another. Where
    // approve is false and no title is expected, a prompt shown by mistake would be declined and
    // change the reply. That is how "off from a trusted tab" proves nobody was asked.
    const struct {
        const char* name;
        Arguments arguments;
        bool fromTrustedTab;
        bool studioWasOn;
        bool approve;
        bool promptFails;
        std::string reply;
        std::optional<std::string> promptTitle;  // none: no prompt
        bool studioIsOn;
    } cases[] = {
        {"status of a live Mac", {{"action", "status"}, {"target", studio->fingerprint()}}, false, true, false, false,
         studioOn, {}, true},
        {"status of a phone", {{"action", "status"}, {"target", "Pocket"}}, false, true, false, false, pocketOn, {},
         true},
        {"on when already on", {{"action", "on"}, {"target", "Studio"}}, false, true, false, false, studioOn, {}, true},
        {"on from outside a trusted tab, approved", {{"action", "on"}, {"target", "Studio"}}, false, false, true,
         false, studioOn, "command.notification.enable", true},
        {"on from outside a trusted tab, declined", {{"action", "on"}, {"target", "Studio"}}, false, false, false,
         false, "error: " + localized("command.declined"), "command.notification.enable", false},
        {"the prompt fails", {{"action", "off"}, {"target", "Studio"}}, false, true, true, true,
         "error: the panel is gone", "command.notification.disable", true},
        {"off from a trusted tab", {{"action", "off"}, {"target", "Studio"}}, true, true, false, false, studioOff, {},
         false},
        {"a name in other case", {{"action", "status"}, {"target", "sTUDIO"}}, false, true, false, false, studioOn, {},
         true},
        {"a full id wins over a name", {{"action", "status"}, {"target", pocket->fingerprint()}}, false, true, false,
         false, pocketOn, {}, true},
        {"a name two devices share", {{"action", "status"}, {"target", "DESK"}}, false, true, false, false, recipient,
         {}, true},
        {"an empty target", {{"action", "status"}, {"target", ""}}, false, true, false, false, recipient, {}, true},
        {"a device that is not listed", {{"action", "status"}, {"target", namedLikePocket->fingerprint()}}, false,
         true, false, false, "error: Device not found in Access Permissions.", {}, true},
        {"a device and a tab", {{"action", "on"}, {"target", "Studio"}, {"tab", trustedTab.string()}}, true, false,
         false, false, "error: Specify either a device or the current tab.", {}, false},
        {"an action in capitals", {{"action", "ON"}, {"target", "Studio"}}, false, false, false, false,
         "error: Choose on, off or status.", {}, false},
        {"no action", {{"target", "Studio"}}, false, false, false, false, "error: Choose on, off or status.", {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool wasOn = c.studioWasOn;
        // Copied into wasOn first, and applied to the model directly, so setting up a row raises
        // no prompt.
        change(studio->fingerprint(), [&](Device& d) { d.terminalNotificationsEnabled = wasOn; });
        prompts.clear();
        approve = c.approve;
        promptFails = c.promptFails;
        // A random id is a well-formed client tab that matches no running one, which stands for a
        // command from outside a trusted tab.
        EXPECT_EQ(run(c.arguments, c.fromTrustedTab ? std::optional(trustedTab) : std::optional(Uuid::random())),
                  c.reply);
        // Must be an ASSERT, because prompts[0] is read next and would not exist in an empty
        // vector.
        ASSERT_EQ(prompts.size(), c.promptTitle ? 1u : 0u);
        if (c.promptTitle) {
            EXPECT_EQ(prompts[0].title, localized(*c.promptTitle));
            ASSERT_EQ(prompts[0].rows.size(), 2u);
            EXPECT_EQ(prompts[0].rows[0].label, localized("command.field.destination"));
            EXPECT_EQ(prompts[0].rows[0].value, label("Studio", *studio));
            // The command as the requester row names it for a device's switch.
            const auto requester = MacMCPService::cliApprovalRequest("vexa notification device");
            EXPECT_EQ(prompts[0].rows[1].label, requester.label);
            EXPECT_EQ(prompts[0].rows[1].value, requester.value);
            EXPECT_NE(requester.value.find("vexa notification device"), std::string::npos);
        }
        // Asks the model and not the reply, so a declined or failed prompt is shown to have left
        // the switch as it was.
        EXPECT_EQ(notifications::deliveryStatus(*model, studio->fingerprint()).enabled, c.studioIsOn);
    }
}

// The tab's switch follows only a command whose named tab and client tab are both this one; every
// other combination gets the same refusal.
TEST_F(NotificationCommandTest, TheOwnTabIsSwitchedOnlyFromItself) {
    auto tab = startTab();
    auto other = startTab();
    int disabled = 0;
    // Counts how often switching off reaches the tab, which the reply text cannot show.
    tab->onNotificationsDisabled = [&] { ++disabled; };
    const std::string id = tab->id().string();
    const std::string prefix = "Tab " + std::to_string(tab->number()) + "  notifications: ";
    const std::string untrusted = "error: Run this command from its original, approved VEXA terminal tab.";
    // The rows share one tab and run in order: "status" reports on because the row before switched
    // it on. The first row relies on the tab starting off, and still expects one call because
    // switching off again is passed on.
    const struct {
        const char* name;
        Arguments arguments;
        std::optional<Uuid> clientTab;
        std::string reply;
        int disabledCalls;
    } cases[] = {
        {"off while already off", {{"action", "off"}, {"tab", id}}, tab->id(), prefix + "off", 1},
        {"on", {{"action", "on"}, {"tab", id}}, tab->id(), prefix + "on", 0},
        {"status", {{"action", "status"}, {"tab", id}}, tab->id(), prefix + "on", 0},
        {"off", {{"action", "off"}, {"tab", id}}, tab->id(), prefix + "off", 1},
        {"not a tab id", {{"action", "on"}, {"tab", "tab-1"}}, tab->id(), untrusted, 0},
        {"another tab than the client's", {{"action", "on"}, {"tab", other->id().string()}}, tab->id(), untrusted, 0},
        {"no client tab", {{"action", "on"}, {"tab", id}}, std::nullopt, untrusted, 0},
        {"no tab named", {{"action", "on"}}, tab->id(), untrusted, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each row, so disabledCalls counts that row alone.
        disabled = 0;
        EXPECT_EQ(run(c.arguments, c.clientTab), c.reply);
        EXPECT_EQ(disabled, c.disabledCalls);
    }
    // Nothing was typed into the tab by a viewer or an agent, so even the rows that change the
    // switch are not asked about.
    EXPECT_TRUE(prompts.empty());

    // A tab whose shell has ended is no longer trusted.
    tab->close("terminal.closed.message", false);
    // Lets the work queued by closing run before the tab is asked for again.
    MainLoop::drain();
    // The same id and client tab that succeeded above are now refused, so trust depends on the
    // running shell and not on the id alone.
    EXPECT_EQ(run({{"action", "status"}, {"tab", id}}, tab->id()), untrusted);
}

// A notification typed in a tab names that tab only with --tab; without it the tab still vouches for the
// command, so nothing is asked, and outside a tab the person is.
TEST_F(NotificationCommandTest, ANotifyFromATabNeedsNoTabOfItsOwn) {
    // One running tab serves as the origin of the first two rows; the last row has no origin at
    // all.
    auto tab = startTab();
    const std::string id = tab->id().string();
    // The first two rows differ only in whether the tab is named, and neither may prompt. Only the
    // missing client tab in the third leads to a question.
    const struct {
        const char* name;
        Arguments arguments;
        std::optional<Uuid> clientTab;
        bool asked;
    } cases[] = {
        {"in a trusted tab, no --tab", {{"message", "Build finished"}}, tab->id(), false},
        {"in a trusted tab, --tab", {{"message", "Build finished"}, {"tab", id}}, tab->id(), false},
        {"outside any tab", {{"message", "Build finished"}}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.clear();
        // Started directly, because run() is tied to the on, off and status command.
        auto outcome = session::testing::start(notifyCommand(c.arguments, c.clientTab, service));
        ASSERT_TRUE(outcome->waitFor());
        std::string reply;
        if (outcome->error) try {
                std::rethrow_exception(outcome->error);
            } catch (const std::exception& e) {
                reply = std::string("error: ") + e.what();
            }
        else reply = *outcome->value;
        // What the sender then makes of it depends on the devices; the tab check alone is asserted here.
        EXPECT_NE(reply, "error: Run this command from its original, approved VEXA terminal tab.");
        // Counted even if the command then failed, since the prompt comes before the outcome for
        // the devices matters to this test.
        EXPECT_EQ(prompts.size(), c.asked ? 1u : 0u);
    }
    // The question from outside: the devices it goes to, the message, what opening it shows, the asker.
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].title, localized("command.notify"));
    // With neither a target nor a destination in the arguments, the question shows the defaults:
    // every receiving device, and Home as what opens.
    const std::vector<CommandApprovalRequest::Row> rows = {
        {localized("command.field.destination"), "Every device that receives notifications"},
        {localized("command.field.message"), "Build finished"},
        {localized("command.field.open"), "Open Home"},
        MacMCPService::cliApprovalRequest("vexa notify")};
    // Compares the whole list, so an additional, missing or reordered row fails as well as a wrong
    // text.
    EXPECT_EQ(prompts[0].rows, rows);
}

}  // namespace
}  // namespace vexa::agent
