// The host's registered screen: the grant that follows the display chosen for the peer, its
// announcements, and the viewer's requests measured against it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "notifications/terminal_person.h"
#include "screen/peer_screen_hosting.h"
#include "screen/testing/peer_screen_access.h"
#include "session/testing/test_support.h"

namespace vexa::session::testing {
namespace {

using namespace std::chrono_literals;
using screen::HostedScreen;
using screen::HostedScreenRequest;
using screen::PeerScreenHostingAccess;
using screen::PeerScreenViewer;
using ScreenHosting = screen::PeerScreenHosting;

// What the session shares of a screen with its peer, on both sides: the host's grant and the viewer's.
struct SharedScreen {
    // The members are references into the two features, so a SharedScreen reads and writes live
    // state and must not be used after the host is gone.
    std::optional<Uuid>& localScreenGrant;
    Published<std::optional<std::uint32_t>>& registeredScreenDisplayID;
    Published<std::optional<std::string>>& registeredScreenError;
    Published<std::optional<Uuid>>& remoteScreenGrant;
    Published<std::optional<PeerToolReturnPermission>>& authorizedScreenReturn;
};

// A hosted screen that records what the hosting asks of it and ends as a real one does.
struct StandInHostedScreen final : HostedScreen {
    HostedScreenRequest request;
    std::vector<bool> control;
    std::vector<std::uint32_t> captures;
    // Set by a test before end() to make the end count as a capture failure; left empty, the end
    // is an ordinary one.
    std::optional<std::string> failure;
    int stops = 0;
    bool ended = false;

    // Ends synchronously, so the hosting's screenFinished runs inside its own call to stop(). The
    // count goes up even when the screen had already ended.
    void stop() override {
        ++stops;
        end();
    }
    void observeQualitySettings() override {}
    void setControlRequested(bool requested) override { control.push_back(requested); }
    void startCapture(std::uint32_t display) override { captures.push_back(display); }
    std::optional<std::string> captureFailure() const override { return failure; }
    void end() {
        // The end is reported once: after a test calls end(), a later stop() does not call onEnd
        // again. Setting ended back to false lets a test replay a late end.
        if (std::exchange(ended, true)) return;
        if (request.onEnd) request.onEnd();
    }
};

class ScreenHostingTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        pair(*hostIdentity, *viewerIdentity);
        auto c = configuration(hostIdentity);
        // As the application composes them: the viewer's side first.
        c.features.push_back(PeerScreenViewer::factory());
        // The session resolves the chosen UUID through this function when it builds the receiver
        // permissions, so it has to read the same `online` map that the tests edit.
        c.onlineDisplay = displays().onlineDisplay;
        c.features.push_back(ScreenHosting::factory(
            [this](FeatureHost&, HostedScreenRequest request) -> std::shared_ptr<HostedScreen> {
                auto made = std::make_shared<StandInHostedScreen>();
                made->request = std::move(request);
                // The fixture keeps its own reference, so a test can still inspect a screen after
                // the hosting has let go of it.
                screens.push_back(made);
                return made;
            },
            displays()));
        host = SessionModel::create(c);
        host->identity = hostIdentity;
        exchangeState(*host).peerFingerprint.set(viewer());
        host->setAnsweredPeerForTesting(viewer());
        enter(*host, Phase::connecting);
        page().emit(connected("host"));
        // Lets the connection's forced first announcement go out, so a test starts with one
        // recorded withdrawal, "".
        MainLoop::drain();
    }
    void TearDown() override {
        // The host holds callbacks that capture this fixture, so it is released before the base
        // tears down.
        host.reset();
        SessionTest::TearDown();
    }

    ScreenHosting::Displays displays() {
        ScreenHosting::Displays d;
        d.onlineDisplay = [this](const std::string& uuid) -> std::optional<std::uint32_t> {
            const auto found = online.find(uuid);
            return found == online.end() ? std::nullopt : std::optional(found->second);
        };
        d.watch = [this](std::function<void()> changed) -> std::shared_ptr<void> {
            displayChanged = std::move(changed);
            auto token = std::make_shared<int>(0);
            // The fixture keeps a weak reference while the hosting owns the token, so
            // watch.expired() tells whether the hosting has dropped its display watch.
            watch = token;
            return token;
        };
        return d;
    }
    std::string viewer() const { return viewerIdentity->fingerprint(); }
    ScriptedTransport& page() const { return transportOf(*host); }
    // Built anew on each call; the hosting's private members come through the access helper.
    SharedScreen screen() const {
        auto& hosting = *this->hosting();
        auto& viewer = *host->feature<PeerScreenViewer>();
        return {PeerScreenHostingAccess::localScreenGrant(hosting),
                PeerScreenHostingAccess::registeredScreenDisplayID(hosting),
                PeerScreenHostingAccess::registeredScreenError(hosting), viewer.remoteScreenGrant(),
                viewer.authorizedScreenReturn()};
    }
    std::shared_ptr<ScreenHosting> hosting() const { return host->feature<ScreenHosting>(); }

    void choose(std::optional<std::string> display, bool control = false) {
        ASSERT_TRUE(host->updateTerminalPeople(viewer(), notifications::deviceChanges::screenDisplay(display)));
        // The control switch is set in a second update, and not at all when the choice is removed.
        // The first update alone already leads to a grant, so the second also shows that an
        // unchanged display keeps it.
        if (display) {
            ASSERT_TRUE(host->updateTerminalPeople(viewer(), notifications::deviceChanges::screenControl(control)));
        }
        MainLoop::drain();
    }
    void displaysChanged() {
        // displayChanged still holds the old callback after the watch is dropped, so without this
        // check a test could signal a change nobody watches for.
        ASSERT_FALSE(watch.expired()) << "the displays are not watched";
        displayChanged();
        MainLoop::drain();
    }
    void advance(Duration by) {
        clock->advance(by);
        // The drain runs whatever the clock woke. Time moves in one jump, so advance(3s) is not
        // the same as three steps of one second.
        MainLoop::drain();
    }
    // The grants announced so far, "" for a withdrawal.
    std::vector<std::string> announced() const { return optionsOf("setRegisteredScreenGrant", "grant"); }
    std::vector<std::string> optionsOf(const std::string& method, const std::string& key) const {
        std::vector<std::string> values;
        for (std::size_t i = 0; i < page().moduleCalls.size(); ++i)
            if (page().moduleCalls[i] == method) values.push_back(page().moduleOptions[i].at(key));
        return values;
    }
    // Gives "" without a grant, the same text announced() has for a withdrawal, so the two can be
    // compared directly.
    std::string grant() const { return screen().localScreenGrant ? screen().localScreenGrant->string() : ""; }
    void request(const Uuid& id, const std::optional<Uuid>& under) {
        // Calls the hosting directly rather than through a transport event. Without a grant to
        // name, a random one stands in, which matches no current grant.
        hosting()->registeredScreenRequested(id, under.value_or(Uuid::random()), {});
        MainLoop::drain();
    }

    std::shared_ptr<pairing::PairingIdentity> hostIdentity = identityOn(clock);
    std::shared_ptr<pairing::PairingIdentity> viewerIdentity = identityOn(clock);
    std::shared_ptr<SessionModel> host;
    // The numbers are what a grant and a capture should carry: choosing DISPLAY-A must lead to 7
    // and DISPLAY-B to 9. Erasing an entry takes that display offline.
    std::map<std::string, std::uint32_t> online{{"DISPLAY-A", 7}, {"DISPLAY-B", 9}};
    std::function<void()> displayChanged;
    std::weak_ptr<void> watch;
    std::vector<std::shared_ptr<StandInHostedScreen>> screens;
};

// Views redraw on the session's change signal, so the granted display and the error must emit it.
TEST_F(ScreenHostingTest, TheGrantedDisplayAndTheErrorAnnounceTheSession) {
    int changes = 0;
    auto counting = host->objectWillChange().connect([&] { ++changes; });
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"registeredScreenDisplayID", [&] { screen().registeredScreenDisplayID.set(7u); }},
        {"registeredScreenError", [&] { screen().registeredScreenError.set("failed"); }},
    };
    for (const auto& [name, write] : writes) {
        changes = 0;
        write();
        // One write, one signal: zero would leave views stale, and more would mean that a field
        // was subscribed twice.
        EXPECT_EQ(changes, 1) << name;
    }
}

TEST_F(ScreenHostingTest, TheConnectionAnnouncesNoGrantOnceAndTheChoiceGrantsKeepsOrRenews) {
    // This one comes from SetUp: peerConnected passes force, so the absence of a grant is
    // announced although none existed before.
    EXPECT_EQ(announced(), std::vector<std::string>{""});
    hosting()->permissionsChanged();
    MainLoop::drain();
    EXPECT_EQ(announced(), std::vector<std::string>{""}) << "nothing chosen, nothing watched: nothing new";

    choose("DISPLAY-A");
    ASSERT_TRUE(screen().localScreenGrant);
    EXPECT_EQ(screen().registeredScreenDisplayID.get(), 7u);
    const auto first = grant();
    EXPECT_EQ(announced(), (std::vector<std::string>{"", first}));

    // Turning control on raises a permission change, but 7 is already granted and the call is
    // unforced, so grantDisplay returns before making a new id.
    choose("DISPLAY-A", true);
    EXPECT_EQ(grant(), first) << "the same display keeps its grant";

    const auto id = Uuid::random();
    request(id, screen().localScreenGrant);
    ASSERT_EQ(screens.size(), 1u);
    choose("DISPLAY-B");
    EXPECT_NE(grant(), first);
    EXPECT_EQ(screen().registeredScreenDisplayID.get(), 9u);
    // Three entries: the connection's withdrawal, the grant for A, the grant for B. Moving from A
    // to B sends no withdrawal in between.
    EXPECT_EQ(announced(), (std::vector<std::string>{"", first, grant()}));
    EXPECT_EQ(screens[0]->stops, 1) << "a new grant stops the running screen";
    EXPECT_FALSE(hosting()->hostedScreen.get());
    // The end caused by the new grant still closes the viewer's session on the transport, under
    // the id it had requested.
    EXPECT_EQ(optionsOf("closeRegisteredScreen", "id"), std::vector<std::string>{id.string()});
}

TEST_F(ScreenHostingTest, AnOfflineDisplayIsCheckedEachSecondAndOnDisplayChangesAndGrantedAnewWhenBack) {
    online.erase("DISPLAY-A");
    choose("DISPLAY-A");
    EXPECT_FALSE(screen().localScreenGrant);
    // Choosing an offline display adds nothing to the first withdrawal, because no display was
    // granted and nothing is forced.
    EXPECT_EQ(announced(), std::vector<std::string>{""});
    advance(1s);
    advance(1s);
    EXPECT_EQ(announced(), std::vector<std::string>{""});

    online["DISPLAY-A"] = 7;
    // No display change is signalled here, so the grant can come only from the one-second retry.
    advance(1s);
    const auto back = grant();
    EXPECT_FALSE(back.empty());
    EXPECT_EQ(announced(), (std::vector<std::string>{"", back}));
    // If the retry still ran it would call grantDisplay for 7 again; the unchanged id shows that
    // no new grant was made.
    advance(3s);
    EXPECT_EQ(grant(), back) << "the retry stopped once the display was back";

    // Turned off: the watch withdraws the grant and ends the screen; back on, a fresh grant.
    request(Uuid::random(), screen().localScreenGrant);
    ASSERT_EQ(screens.size(), 1u);
    online.erase("DISPLAY-A");
    // Time stands still in this half, so the withdrawal and the later grant come from the watch
    // and not from the retry.
    displaysChanged();
    EXPECT_FALSE(screen().localScreenGrant);
    EXPECT_FALSE(screen().registeredScreenDisplayID.get());
    EXPECT_EQ(screens[0]->stops, 1);
    EXPECT_EQ(announced(), (std::vector<std::string>{"", back, ""}));
    online["DISPLAY-A"] = 7;
    displaysChanged();
    EXPECT_FALSE(grant().empty());
    // The same display gets a different id after its return, so a request still naming the old
    // grant would be refused.
    EXPECT_NE(grant(), back);
    EXPECT_EQ(announced(), (std::vector<std::string>{"", back, "", grant()}));
}

TEST_F(ScreenHostingTest, RemovingTheChoiceWithdrawsTheGrantDropsTheWatchAndClearsTheError) {
    choose("DISPLAY-A");
    ASSERT_FALSE(watch.expired());
    // Written by hand so that the removal has an error to clear.
    screen().registeredScreenError.set("shown before");
    choose(std::nullopt);
    EXPECT_FALSE(screen().localScreenGrant);
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(screen().registeredScreenError.get());
    EXPECT_EQ(announced().back(), "");

    // Removing a choice whose display was offline still tells the viewer there is nothing.
    online.clear();
    choose("DISPLAY-A");
    // Taken after the offline choice, which announced nothing but did start the watch. That watch
    // is what turns the removal into a forced announcement, hence one more entry.
    const auto before = announced().size();
    choose(std::nullopt);
    EXPECT_EQ(announced().size(), before + 1);
    EXPECT_EQ(announced().back(), "");
    advance(2s);
    // Two seconds would cover two checks, so an unchanged count shows that the removal ended the
    // retry along with the watch.
    EXPECT_EQ(announced().size(), before + 1) << "no retry once nothing is chosen";
}

TEST_F(ScreenHostingTest, OnlyARequestUnderTheCurrentGrantWithNoScreenRunningMakesAScreen) {
    // The first two rows fail on the grant. The third names the current grant with a display
    // granted, so the running screen is its one ground for refusal.
    struct Case {
        const char* name;
        bool granted;
        bool staleGrant;
        bool running;
    };
    const Case cases[] = {
        {"before any display was granted", false, false, false},
        {"a stale grant", true, true, false},
        {"while a screen runs", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Returns to no grant and no running screen, so a case does not inherit what the one
        // before it left.
        choose(std::nullopt);
        screens.clear();
        if (c.granted) choose("DISPLAY-A");
        if (c.running) request(Uuid::random(), screen().localScreenGrant);
        // Counts the screen that the running case has just made: 1 there and 0 in the other two.
        // The refused request must leave the number as it is.
        const auto made = screens.size();
        const auto id = Uuid::random();
        request(id, c.staleGrant ? std::optional(Uuid::random()) : screen().localScreenGrant);
        EXPECT_EQ(screens.size(), made);
        // A refusal is visible to the viewer as a close of the very id it asked for.
        EXPECT_EQ(optionsOf("closeRegisteredScreen", "id").back(), id.string());
        if (c.running) {
            EXPECT_EQ(screens.back()->stops, 0) << "the running screen stays";
        }
    }
}

TEST_F(ScreenHostingTest, AnAcceptedRequestCapturesTheGrantedDisplayOnceThePageTookIt) {
    choose("DISPLAY-A", true);
    // Keeps the acceptance pending, which opens the gap between making the screen and capturing,
    // so that both sides of it can be checked.
    page().heldModules.insert("acceptRegisteredScreen");
    const auto id = Uuid::random();
    request(id, screen().localScreenGrant);
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0]->request.id, id);
    // Control is handed over once, when the screen is made, and so before the acceptance is
    // answered.
    EXPECT_EQ(screens[0]->control, std::vector<bool>{true});
    EXPECT_EQ(page().registeredScreenIDs.back(), id);
    EXPECT_EQ(optionsOf("acceptRegisteredScreen", "id"), std::vector<std::string>{id.string()});
    EXPECT_EQ(optionsOf("acceptRegisteredScreen", "grant"), std::vector<std::string>{grant()});
    EXPECT_EQ(optionsOf("acceptRegisteredScreen", "quality"), std::vector<std::string>{"high"});
    EXPECT_TRUE(screens[0]->captures.empty()) << "nothing is captured before the page accepted";
    ASSERT_EQ(page().pendingModules.size(), 1u);
    // Answers the held call; the drain below resumes accept, which compares screen and grant again
    // and then starts the capture of display 7.
    page().pendingModules.front().resolve(std::string());
    page().pendingModules.clear();
    MainLoop::drain();
    EXPECT_EQ(screens[0]->captures, std::vector<std::uint32_t>{7});

    // The permission's control switch reaches the running screen.
    choose("DISPLAY-A", false);
    EXPECT_EQ(screens[0]->control.back(), false);

    // The viewer's close ends it: the screen id is dropped and the grant stands.
    const auto granted = grant();
    // The random id differs from screenID_, so this close must leave the screen alone.
    hosting()->registeredScreenClosed(Uuid::random());
    EXPECT_EQ(screens[0]->stops, 0) << "another screen's close";
    hosting()->registeredScreenClosed(id);
    MainLoop::drain();
    EXPECT_EQ(screens[0]->stops, 1);
    // An empty id is the last one registered, so the transport no longer serves this screen, while
    // the grant allows another request.
    EXPECT_EQ(page().registeredScreenIDs.back(), std::nullopt);
    EXPECT_EQ(grant(), granted);
}

TEST_F(ScreenHostingTest, AFailedAcceptanceStopsTheScreenAndTheGrantStands) {
    choose("DISPLAY-A");
    const auto granted = grant();
    page().failingModules.insert("acceptRegisteredScreen");
    const auto id = Uuid::random();
    request(id, screen().localScreenGrant);
    ASSERT_EQ(screens.size(), 1u);
    // One stop, not two: accept stops the screen, and the end it reports has cleared hostedScreen
    // by the time stopScreen looks again.
    EXPECT_EQ(screens[0]->stops, 1);
    EXPECT_TRUE(screens[0]->captures.empty());
    EXPECT_FALSE(hosting()->hostedScreen.get());
    EXPECT_EQ(grant(), granted);
    // A failed acceptance is logged but not published; the error field is kept for failed
    // announcements and captures.
    EXPECT_FALSE(screen().registeredScreenError.get());
    EXPECT_EQ(optionsOf("closeRegisteredScreen", "id"), std::vector<std::string>{id.string()});
}

TEST_F(ScreenHostingTest, ACaptureFailureWithdrawsTheGrantUnlessTheDisplayMovedOn) {
    struct Case {
        const char* name;
        bool displayGone;  // before the display watch told
    };
    for (const auto& c : {Case{"the display stands", false}, Case{"the display went away", true}}) {
        SCOPED_TRACE(c.name);
        online["DISPLAY-A"] = 7;
        choose(std::nullopt);
        screens.clear();
        choose("DISPLAY-A");
        request(Uuid::random(), screen().localScreenGrant);
        ASSERT_EQ(screens.size(), 1u);
        // The change is deliberately not signalled, so the hosting still has 7 granted when the
        // capture fails and learns of the loss while handling that failure.
        if (c.displayGone) online.erase("DISPLAY-A");
        screens[0]->failure = "the capture ended";
        // Ends the screen from its own side without stop(), as a capture that broke off would.
        screens[0]->end();
        MainLoop::drain();
        EXPECT_FALSE(screen().localScreenGrant);
        EXPECT_EQ(announced().back(), "");
        if (!c.displayGone) {
            // The withdrawal clears the error before the failure is stored, so seeing the text
            // here also checks that order.
            EXPECT_EQ(screen().registeredScreenError.get(), "the capture ended");
            continue;
        }
        // Followed as a display change: no error, and granted again once the display is back.
        EXPECT_FALSE(screen().registeredScreenError.get());
        online["DISPLAY-A"] = 7;
        // Following the choice with its display offline started the retry, so one second is enough
        // for a new grant.
        advance(1s);
        EXPECT_FALSE(grant().empty());
    }
}

TEST_F(ScreenHostingTest, OnlyTheLatestGrantOfTheCurrentConnectionIsAnnounced) {
    const auto before = announced().size();
    // Two changes in one turn: only the second goes out.
    hosting()->grantDisplay(7, false);
    hosting()->grantDisplay(9, false);
    MainLoop::drain();
    // Both announcements wait for the next turn. By then the grant for 9 is stored, so the one
    // made for 7 no longer matches and sends nothing.
    ASSERT_EQ(announced().size(), before + 1);
    EXPECT_EQ(announced().back(), grant());

    // A grant whose connection changed before its turn sends nothing.
    hosting()->grantDisplay(7, false);
    // The grant itself is still current; the changed generation alone has to hold the announcement
    // back.
    host->generation = Uuid::random();
    MainLoop::drain();
    EXPECT_EQ(announced().size(), before + 1);
}

TEST_F(ScreenHostingTest, AFailedAnnouncementWithdrawsTheGrantAndShowsWhy) {
    page().failingModules.insert("setRegisteredScreenGrant");
    // Two calls fail within this one: the grant's announcement, which withdraws the grant, and
    // then the announcement of that withdrawal.
    choose("DISPLAY-A");
    EXPECT_FALSE(screen().localScreenGrant);
    EXPECT_FALSE(screen().registeredScreenDisplayID.get());
    EXPECT_TRUE(screen().registeredScreenError.get());
    // The withdrawal failed too: its failure is shown, nothing more is tried.
    const auto tries = announced().size();
    MainLoop::drain();
    // A failed withdrawal stores its error without spawning another call, so a further drain finds
    // nothing to run.
    EXPECT_EQ(announced().size(), tries);
}

// Without an authenticated peer there is nobody to withdraw the grant from: the session's whole registered
// screen state goes, the failure is shown and nothing more is sent.
TEST_F(ScreenHostingTest, AFailedAnnouncementWithoutAPeerClearsTheWholeScreenState) {
    choose("DISPLAY-A");
    ASSERT_FALSE(watch.expired());
    page().failingModules.insert("setRegisteredScreenGrant");
    // Viewer-side state is filled in as well, because clearGrant is expected to empty both
    // features and not just the hosting.
    screen().remoteScreenGrant.set(Uuid::random());
    screen().authorizedScreenReturn.set(PeerToolReturnPermission{clock->now()});
    const auto before = announced().size();
    // The peer goes between the grant and its announcement, which then fails.
    hosting()->grantDisplay(9, true);
    host->setAnsweredPeerForTesting(std::nullopt);
    MainLoop::drain();
    // The single new entry is the grant for 9 itself. It is still sent because announce checks the
    // generation and the grant, not the peer.
    EXPECT_EQ(announced().size(), before + 1) << "no withdrawal is announced";
    EXPECT_FALSE(screen().localScreenGrant);
    EXPECT_FALSE(screen().registeredScreenDisplayID.get());
    EXPECT_FALSE(screen().remoteScreenGrant.get());
    EXPECT_FALSE(screen().authorizedScreenReturn.get());
    EXPECT_TRUE(watch.expired()) << "the display watch is dropped";
    EXPECT_TRUE(screen().registeredScreenError.get());
}

TEST_F(ScreenHostingTest, TheEndOfAScreenThatIsNoLongerTheSessionsIsIgnored) {
    choose("DISPLAY-A");
    request(Uuid::random(), screen().localScreenGrant);
    choose("DISPLAY-B");
    request(Uuid::random(), screen().localScreenGrant);
    ASSERT_EQ(screens.size(), 2u);
    // Lets the first screen report its end a second time; stopping it for the change to DISPLAY-B
    // had already used up its one report.
    screens[0]->ended = false;
    // If this end were taken for the current screen's, the failure would withdraw the grant for
    // DISPLAY-B and show "old".
    screens[0]->failure = "old";
    screens[0]->end();
    MainLoop::drain();
    EXPECT_EQ(hosting()->hostedScreen.get(), screens[1]);
    EXPECT_FALSE(screen().registeredScreenError.get());
}

TEST_F(ScreenHostingTest, TheConnectionsEndStopsTheScreenAndTheWatch) {
    choose("DISPLAY-A");
    request(Uuid::random(), screen().localScreenGrant);
    ASSERT_EQ(screens.size(), 1u);
    // Taken with the screen running, so a close or a withdrawal sent while the shared screen is
    // dropped would raise the count.
    const auto calls = page().moduleCalls.size();
    host->dropSharedScreen();
    MainLoop::drain();
    EXPECT_EQ(screens[0]->stops, 1);
    EXPECT_FALSE(screen().localScreenGrant);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(page().moduleCalls.size(), calls) << "nothing is said on a connection that is going";
}

}  // namespace
}  // namespace vexa::session::testing
