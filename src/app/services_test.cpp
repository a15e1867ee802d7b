/*
 * Checks which services get a lid lease factory, and that two applications in one process do not
 * affect each other. The second test builds both applications the same way, changes only the first
 * and then holds each against its own table of expected values. A service that was shared by
 * mistake would show up as a change in the second.
 */
#include "app/services.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app_delegate.h"
#include "base/main_loop.h"
#include "browser/tunnel_session.h"
#include "files/session/presentation_request.h"
#include "pairing/testing/test_support.h"
#include "screen/microphone/testing/scripted_microphone_output.h"
#include "settings/connection_routes.h"
#include "settings/settings_keys.h"
#include "session/testing/sharing_of.h"

namespace vexa::app {
namespace {

using settings::ConnectionRoute;

// Runs each case on a fresh in-memory store, with the environment variable set or removed just
// before the services are made.
TEST(ServicesTest, OnlyTheApplicationsOwnServicesLeaseFromTheLidDaemonOutsideUnitTestHosts) {
    struct Case {
        const char* name;
        const char* variable;  // none: unset
        bool application;
        bool made;
    };
    // The "0" row shows that the value counts and not merely its presence: of the values tried,
    // only "1" turns leases off. Services from make have none even with the variable unset.
    const Case cases[] = {
        {"application's services", nullptr, true, true},
        {"unit-test host", "1", true, false},
        {"other value", "0", true, true},
        {"services of another store", nullptr, false, false},
    };
    MainLoop::adoptCurrentThread();
    const char* saved = std::getenv("VEXA_UNIT_TEST_HOST");
    // Copied into a string because setenv and unsetenv may invalidate the pointer getenv returned.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.variable) setenv("VEXA_UNIT_TEST_HOST", c.variable, 1);
        else unsetenv("VEXA_UNIT_TEST_HOST");
        auto store = UserDefaults::inMemory();
        const auto services = c.application ? Services::application(store) : Services::make(store);
        EXPECT_EQ(services.lidLeases.has_value(), c.made);
    }
    // Puts the variable back as it was, set or unset, for whatever runs later in this process.
    if (previous) setenv("VEXA_UNIT_TEST_HOST", previous->c_str(), 1);
    else unsetenv("VEXA_UNIT_TEST_HOST");
}

// Wraps an identity that is already made as a task, the form the identity loader returns. The
// pointer is taken by value so that the coroutine frame owns it; a reference could dangle if the
// task started late.
Task<std::shared_ptr<pairing::PairingIdentity>> given(std::shared_ptr<pairing::PairingIdentity> identity) {
    co_return identity;
}

// Two applications in one process, each on services of its own settings store: what one stores and
// switches, and the events of its own (permission changes, presentation requests), never reach the other.
TEST(ServicesTest, TwoApplicationsInOneProcessKeepToTheirOwnServices) {
    MainLoop::adoptCurrentThread();
    // Subscriptions come last, so they are destroyed first: no observer is left that could write
    // to a list already gone.
    struct App {
        std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
        std::shared_ptr<VEXAAppDelegate> delegate;
        std::shared_ptr<session::SessionModel> model;
        std::vector<std::string> heard;  // changes and events announced to this application's observers
        std::vector<Subscription> listening;
    };
    App first, second;
    // Set before the services are made, because the gateway reads its settings from the store
    // once, at that point.
    first.defaults->set("push.gateway.production", "https://gateway.first.invalid");
    auto time = std::make_shared<pairing::testing::TestTime>();
    for (App* app : {&first, &second}) {
        AppEnvironment environment;
        // The loop gives both applications the same set-up, apart from the topic name. The time
        // source is the one object they share on purpose.
        environment.services = Services::make(app->defaults);
        // Picked when the lambda is created, so it does not depend on the loop variable later.
        environment.push.macPushTopic = [topic = app == &first ? "topic.first" : "topic.second"] { return topic; };
        // Each identity gets its own in-memory trust store as well as its application's settings.
        auto identity = pairing::testing::makeIdentity(time, std::make_shared<pairing::ProtectedTrustStore::Memory>(),
                                                       app->defaults);
        environment.identityLoader = [identity] { return given(identity); };
        app->delegate =
            std::make_shared<VEXAAppDelegate>(nullptr, "VEXA.MainWindow", app->defaults, nullptr, environment);
        app->model = app->delegate->model();
        // Four kinds of announcement are observed on each application's own settings store. They
        // are recorded by name in order of arrival, so a stray one from the other application
        // would be seen.
        for (const char* name :
             {settings::kConnectionRoutesChanged, settings::notifications::screenSharingPreferencesDidChange,
              browser::browserPermissionChanged, files::kPeerPresentationRequested})
            app->listening.push_back(app->delegate->services().defaults->notifications().observe(
                name, nullptr, [app](const Notification& n) { app->heard.push_back(n.name); }));
    }

    // From here to the presentation request only the first application is touched. The order of
    // these calls fixes the order of names expected in firstHeard.
    settings::setEnabled(ConnectionRoute::apns, false, *first.defaults);
    // A copy of the profile is changed and handed back, so the stored one changes through
    // updateProfile and nowhere else.
    auto larger = first.delegate->services().terminalProfiles->profile().get();
    larger.fontSize = 21;
    first.delegate->services().terminalProfiles->updateProfile(larger);
    first.delegate->services().browserPreferences->setUserAgent(browser::BrowserUserAgent::safari);
    // The monitor is passed along so that its live rules can be checked below, not just the stored
    // setting.
    settings::setEnabled(ConnectionRoute::lan, true, *first.defaults, first.delegate->services().lanMonitor.get());
    settings::setDisplayAwakeEnabled(true, *first.defaults);
    // Nothing by this name was added, yet the removal is still expected to announce a permission
    // change.
    first.delegate->services().browserAuthorities->remove("NO-SUCH-AUTHORITY");
    auto presentation = std::make_shared<files::PeerPresentationRequest>();
    presentation->model = first.model;
    presentation->content = {files::PeerPresentation::Browser{"https://example.com/"}};
    files::postPeerPresentationRequest(presentation);
    // The one microphone supervisor of the first application leaves the second's free.
    auto microphone = screen::ScreenMicrophoneHost::create(first.delegate->services().microphoneHost, nullptr, nullptr,
                                                           std::make_shared<screen::testing::ScriptedMicrophoneOutput>());
    // Without a running microphone the busy check below would have nothing to tell the two
    // applications apart.
    ASSERT_TRUE(microphone);
    // A device token reaches each delegate; the first one's push route is off.
    for (App* app : {&first, &second}) app->delegate->handlePushDeviceToken({0xAB, 0x01});

    // One row per application; pushTopic is none where no registration is expected.
    struct Expectation {
        App* app;
        const char* gateway;
        bool pushRoute;
        bool lanRule;
        std::optional<std::string> pushTopic;
        std::int64_t fontSize;
        browser::BrowserUserAgent agent;
        std::vector<std::string> heard;
        bool microphoneBusy;
    };
    // Routes appear twice: once for switching the push route off and once for switching the local
    // network route on. Display-awake, the authority removal and the presentation request follow.
    // The font and user agent changes add none of the observed names.
    const std::vector<std::string> firstHeard = {settings::kConnectionRoutesChanged, settings::kConnectionRoutesChanged,
                                                 settings::notifications::screenSharingPreferencesDidChange,
                                                 browser::browserPermissionChanged, files::kPeerPresentationRequested};
    // The second row holds what an untouched store gives: push route on, local network rule off,
    // font size 13 and the system user agent.
    for (const auto& e : {Expectation{&first, "https://gateway.first.invalid", false, true, std::nullopt, 21,
                                      browser::BrowserUserAgent::safari, firstHeard, true},
                          Expectation{&second, "", true, false, "topic.second", 13, browser::BrowserUserAgent::system,
                                      {}, false}}) {
        SCOPED_TRACE(e.gateway);
        const auto& services = e.app->delegate->services();
        // Compares pointers, so an equal copy of the store would not pass; the model must also
        // hold this very store.
        EXPECT_EQ(services.defaults, e.app->defaults);
        EXPECT_EQ(e.app->model->cloudPreferences(), e.app->defaults);
        EXPECT_EQ(services.gateway->settings().production, e.gateway);
        EXPECT_EQ(e.app->model->gateway(), services.gateway);
        EXPECT_EQ(settings::isEnabled(ConnectionRoute::apns, *e.app->model->cloudPreferences()), e.pushRoute);
        EXPECT_EQ(services.lanMonitor->rules->isEnabled, e.lanRule);
        EXPECT_EQ(e.app->delegate->terminalWorkspace()->shellSettings().trusted, services.trustedTerminals);
        // The terminals of each show its own profile: its shells, and its peers' terminals.
        EXPECT_EQ(services.terminalProfiles->defaults(), e.app->defaults);
        EXPECT_EQ(services.terminalProfiles->profile().get().fontSize, e.fontSize);
        EXPECT_EQ(e.app->delegate->terminalWorkspace()->shellSettings().profiles, services.terminalProfiles);
        EXPECT_EQ(e.app->model->terminalProfiles(), services.terminalProfiles);
        EXPECT_EQ(session::testing::sharingOf(*e.app->model).primaryTerminal()->display()->profiles(), services.terminalProfiles);
        // Its web tabs follow its own user agent, stored in its own settings.
        EXPECT_EQ(services.browserPreferences->userAgent().get(), e.agent);
        // A new preferences object on the same store must read the same agent, which proves the
        // choice was stored and not just held in memory.
        EXPECT_EQ(browser::BrowserPreferences(e.app->defaults).userAgent().get(), e.agent);
        // Both delegates were handed the same token. The first keeps no registration because its
        // push route is off, and the second registers under its own topic.
        const auto& registration = e.app->delegate->pushRegistration();
        EXPECT_EQ(registration ? std::optional(registration->topic) : std::nullopt, e.pushTopic);
        // Its observers hear its own settings' changes only.
        EXPECT_EQ(e.app->heard, e.heard);
        // A slot with a current supervisor is busy. The first one's is still running here, and the
        // second's slot must be empty.
        EXPECT_EQ(services.microphoneHost->current() != nullptr, e.microphoneBusy);
    }
    // Stopped only after the loop, whose busy check needs it running.
    microphone->stop();
    // The loop compared each service with its own application; these lines rule out that both hold
    // the same object.
    EXPECT_NE(first.delegate->services().trustedTerminals, second.delegate->services().trustedTerminals);
    EXPECT_NE(first.delegate->services().lanMonitor, second.delegate->services().lanMonitor);
    EXPECT_NE(first.delegate->services().terminalProfiles, second.delegate->services().terminalProfiles);
    EXPECT_NE(first.delegate->services().commandApprovals, second.delegate->services().commandApprovals);
}

}  // namespace
}  // namespace vexa::app
