// The lists of joined and hosted guest sessions, and the method texts.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/testing/build_tree.h"
#include "guest/mac_guest_reception.h"
#include "guest/outgoing_guests.h"
#include "session/session_types.h"
#include "settings/connection_routes.h"
#include "transport/testing/scripted_link.h"

namespace vexa::guest {
namespace {

using namespace std::chrono_literals;
using Phase = GuestConnectionModel::Phase;
using transport::testing::ScriptedLink;
using Reply = transport::TransportPage::Reply;

// Gives both lists the same preferences and clock, so one route switch reaches joined and hosted
// sessions alike. Each test gets a fresh set of both.
class GuestLists : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The last argument replaces a value already in the environment, so the tests read the
        // source tree's data whatever the shell has set.
        setenv("VEXA_SHARE_DIR", (::vexa::testing::sourceDir() + "/src/transport/testdata").c_str(), 1);
        // The test thread becomes the main loop's thread, and queued work then runs when a test
        // calls drain.
        MainLoop::adoptCurrentThread();
    }
    std::shared_ptr<transport::Transport> makeTransport() {
        auto page = std::make_shared<ScriptedLink>();
        // The scripted page has one prepared answer, for "close", so that a model can shut its
        // transport down.
        page->answers["close"] = {Reply::ofValue("")};
        auto t = transport::Transport::create(page, clock);
        page->finishLoading();
        // The fixture keeps each page until the test is over.
        pages.push_back(page);
        return t;
    }
    // The routes are read when this is called, so a test must switch them before asking for
    // settings.
    OutgoingGuests::StartSettings settings(std::optional<std::string> stun = std::nullopt) {
        OutgoingGuests::StartSettings s;
        s.guestRoute = settings::isEnabled(settings::ConnectionRoute::guest, *preferences);
        s.pushRoute = settings::isEnabled(settings::ConnectionRoute::apns, *preferences);
        s.stunURL = [stun] { return stun; };
        s.preferences = preferences;
        s.makeTransport = [this] { return makeTransport(); };
        return s;
    }
    // The clock and the transport maker are replaced before any entry is added, so that entries
    // are made with the test's own.
    std::shared_ptr<MacGuestReception> reception() {
        auto r = std::make_shared<MacGuestReception>(preferences);
        r->modelEnvironment.clock = clock;
        r->modelEnvironment.makeTransport = [this] { return makeTransport(); };
        return r;
    }
    void setRoute(settings::ConnectionRoute route, bool on) {
        settings::setEnabled(route, on, *preferences);
        // Draining lets the lists react to the switch before the test looks at them.
        MainLoop::drain();
    }
    // Moves a model into a phase as its exchange would.
    static void reach(const std::shared_ptr<GuestConnectionModel>& model, Phase phase) {
        model->phase.set(phase);
        MainLoop::drain();
    }

    const MacGuestReception::Setup noSTUN{false, ""};
    std::shared_ptr<UserDefaults> preferences = UserDefaults::inMemory();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::vector<std::shared_ptr<ScriptedLink>> pages;
};

// The table shows that qr and code need both routes, while manual needs the guest route alone.
TEST_F(GuestLists, BothListsRefuseAMethodWhoseRouteIsOff) {
    struct Case {
        const char* name;
        bool guestRoute, pushRoute;
        GuestExchangeMethod method;
        bool accepted;
    };
    const Case cases[] = {
        {"all on, qr", true, true, GuestExchangeMethod::qr, true},
        {"push off, qr", true, false, GuestExchangeMethod::qr, false},
        {"push off, code", true, false, GuestExchangeMethod::code, false},
        {"push off, manual", true, false, GuestExchangeMethod::manual, true},
        {"guest off, manual", false, true, GuestExchangeMethod::manual, false},
        {"guest off, code", false, true, GuestExchangeMethod::code, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Preferences outlive a case, so both routes are written each time and nothing carries
        // over from the row before.
        setRoute(settings::ConnectionRoute::guest, c.guestRoute);
        setRoute(settings::ConnectionRoute::apns, c.pushRoute);
        OutgoingGuests guests;
        auto hosted = reception();
        if (c.accepted) {
            EXPECT_NO_THROW(guests.start(c.method, settings()));
            EXPECT_NO_THROW(hosted->addEntry(c.method, noSTUN));
        } else {
            EXPECT_THROW(guests.start(c.method, settings()), GuestExchangeDisabled);
            EXPECT_THROW(hosted->addEntry(c.method, noSTUN), GuestExchangeDisabled);
            // The refusal comes before a number is taken: the next one is still 1 in both lists.
            EXPECT_EQ(guests.nextNumber(), 1);
            EXPECT_EQ(hosted->nextID(), 1);
        }
    }
}

TEST_F(GuestLists, TheSTUNAddressIsTrimmedAndCheckedForNewSessionsThatUseIt) {
    struct Case {
        const char* name;
        GuestExchangeMethod method;
        std::optional<std::string> address;  // none: STUN off
        std::optional<std::string> carried;
        bool refused;
    };
    // After trimming, an address needs the lower-case prefix, at least one character behind it and
    // no blank inside. So " \nstun:a \n" becomes "stun:a", while "stun:" alone is refused. Unicode
    // blanks count as blanks, both around and inside. Manual sessions take no address, so even
    // "bad" passes there.
    const Case cases[] = {
        {"one letter with blanks around", GuestExchangeMethod::qr, " \nstun:a \n", "stun:a", false},
        {"a host and port", GuestExchangeMethod::code, "stun:stun.example.org:3478", "stun:stun.example.org:3478", false},
        {"the prefix alone", GuestExchangeMethod::qr, "stun:", std::nullopt, true},
        {"the prefix in capitals", GuestExchangeMethod::qr, "STUN:a", std::nullopt, true},
        {"another scheme", GuestExchangeMethod::qr, "turn:a", std::nullopt, true},
        {"a blank inside", GuestExchangeMethod::qr, "stun:a b", std::nullopt, true},
        {"a no-break space inside", GuestExchangeMethod::qr, "stun:a\u00a0b", std::nullopt, true},
        {"a line separator inside", GuestExchangeMethod::code, "stun:a\u2028b", std::nullopt, true},
        {"ideographic spaces around", GuestExchangeMethod::qr, "\u3000stun:a\u00a0", "stun:a", false},
        {"one letter that takes two bytes", GuestExchangeMethod::qr, "stun:\u00e9", "stun:\u00e9", false},
        {"STUN off", GuestExchangeMethod::qr, std::nullopt, std::nullopt, false},
        {"manual never carries one", GuestExchangeMethod::manual, "stun:a", std::nullopt, false},
        {"manual ignores a bad one", GuestExchangeMethod::manual, "bad", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingGuests guests;
        auto hosted = reception();
        // With STUN off the address field holds "bad", which shows that a setting switched off is
        // not checked either.
        const MacGuestReception::Setup setup{c.address.has_value(), c.address.value_or("bad")};
        if (c.refused) {
            EXPECT_THROW(guests.start(c.method, settings(c.address)), session::SettingsError);
            EXPECT_THROW(hosted->addEntry(c.method, setup), session::SettingsError);
            // A refused address uses up no number and leaves no entry behind.
            EXPECT_EQ(guests.nextNumber(), 1);
            EXPECT_TRUE(hosted->entries().empty());
            continue;
        }
        EXPECT_EQ(guests.start(c.method, settings(c.address)).stunURL, c.carried);
        EXPECT_EQ(hosted->addEntry(c.method, setup).stunURL, c.carried);
    }
}

// A method has at most one session waiting at a time: asking again returns that one until it
// connects. Numbers only go up, whatever is removed.
TEST_F(GuestLists, ASessionUnderWayIsReusedAndNumbersNeverRepeat) {
    OutgoingGuests guests;
    const auto first = guests.start(GuestExchangeMethod::code, settings("stun:a"));
    EXPECT_EQ(first.number, 1);
    EXPECT_EQ(first.displayName(), localizedFormat("guest.number", {"1"}));
    // Re-used while idle, even though the STUN setting went bad meanwhile.
    EXPECT_EQ(guests.start(GuestExchangeMethod::code, settings("bad")).id, first.id);
    reach(first.model, Phase::viewerOffer);
    // An offer on its way still counts as waiting, so the same session comes back.
    EXPECT_EQ(guests.start(GuestExchangeMethod::code, settings("stun:a")).id, first.id);
    // Another method does not share the waiting session; it opens its own and takes number 2.
    const auto manual = guests.start(GuestExchangeMethod::manual, settings());
    EXPECT_EQ(manual.number, 2);
    // Once connected, the first session is no longer offered for reuse, so the next request for a
    // code makes number 3.
    reach(first.model, Phase::connected);
    const auto third = guests.start(GuestExchangeMethod::code, settings("stun:a"));
    EXPECT_EQ(third.number, 3);

    // Removing sessions does not give their numbers back.
    guests.removeFinished();
    EXPECT_EQ(guests.sessions.get().size(), 1u) << "the connected one stays";
    EXPECT_EQ(guests.start(GuestExchangeMethod::manual, settings()).number, 4);

    auto hosted = reception();
    const auto entry = hosted->addEntry(GuestExchangeMethod::qr, noSTUN);
    EXPECT_EQ(entry.id, 1);
    // Equal exchange identifiers prove that the entry is the same one and not a second with the
    // same number.
    EXPECT_EQ(hosted->addEntry(GuestExchangeMethod::qr, noSTUN).exchangeID, entry.exchangeID);
    EXPECT_EQ(hosted->pendingEntry(GuestExchangeMethod::qr)->id, 1);
    EXPECT_FALSE(hosted->pendingEntry(GuestExchangeMethod::code));
    reach(entry.model, Phase::connected);
    EXPECT_FALSE(hosted->pendingEntry(GuestExchangeMethod::qr));
    const auto second = hosted->addEntry(GuestExchangeMethod::qr, noSTUN);
    EXPECT_EQ(second.id, 2);
    // Entry 2 is taken out by hand, and the next entry still gets 3.
    hosted->remove(2);
    EXPECT_EQ(hosted->addEntry(GuestExchangeMethod::qr, noSTUN).id, 3);
    ASSERT_EQ(hosted->connectedEntries().size(), 1u);
    EXPECT_EQ(hosted->connectedEntries()[0].id, 1);
    // Entry 3 is idle and is dropped, which leaves the connected entry 1.
    hosted->removeFinished();
    EXPECT_EQ(hosted->entries().size(), 1u);
}

TEST_F(GuestLists, AnEndedConnectionLeavesItsListAndANamedPeerIsAnnounced) {
    OutgoingGuests guests;
    int joinedChanges = 0;
    // The watch is in place before the session starts, and the count is expected to be 1 after the
    // naming. Starting a session therefore does not announce a change here.
    auto joinedWatch = guests.sessionChanged().connect([&] { ++joinedChanges; });
    const auto joined = guests.start(GuestExchangeMethod::manual, settings());
    auto hosted = reception();
    int hostedChanges = 0;
    auto hostedWatch = hosted->objectWillChange().connect([&] { ++hostedChanges; });
    const auto entry = hosted->addEntry(GuestExchangeMethod::manual, noSTUN);
    // Adding the entry may announce a change of its own; the count starts again so that only the
    // new name is measured.
    hostedChanges = 0;

    joined.model->peerDisplayName.set("Studio");
    entry.model->peerDisplayName.set("Desk");
    MainLoop::drain();
    EXPECT_EQ(joinedChanges, 1);
    EXPECT_EQ(hostedChanges, 1);
    EXPECT_EQ(guests.sessions.get().front().displayName(), "Studio");
    EXPECT_EQ(hosted->entries().front().displayName(), "Desk");

    // Nobody calls remove: reaching the ended phase is enough to take a session out of its list.
    reach(joined.model, Phase::ended);
    reach(entry.model, Phase::ended);
    EXPECT_TRUE(guests.sessions.get().empty());
    EXPECT_TRUE(hosted->entries().empty());
    // Their subscriptions went with them.
    joinedChanges = hostedChanges = 0;
    // The local copies keep both models alive after they left the lists, so their names can still
    // change. Counts that stay at zero show that the lists no longer listen.
    joined.model->peerDisplayName.set("Later");
    entry.model->peerDisplayName.set("Later");
    MainLoop::drain();
    EXPECT_EQ(joinedChanges, 0);
    EXPECT_EQ(hostedChanges, 0);
}

// Each list holds one session that needs the push route and one manual session, so the two
// switches can be told apart.
TEST_F(GuestLists, SwitchingARouteOffEmptiesTheListsOfTheSessionsItCarried) {
    OutgoingGuests guests;
    const auto qr = guests.start(GuestExchangeMethod::qr, settings());
    const auto manual = guests.start(GuestExchangeMethod::manual, settings());
    auto hosted = reception();
    hosted->addEntry(GuestExchangeMethod::code, noSTUN);
    hosted->addEntry(GuestExchangeMethod::manual, noSTUN);
    // Ending needs a session under way: an idle model has nothing to end.
    const std::pair<std::shared_ptr<GuestConnectionModel>, bool> models[] = {
        {qr.model, false}, {manual.model, true}, {hosted->entries()[0].model, false}, {hosted->entries()[1].model, true}};
    for (const auto& [m, isManual] : models) {
        // The expiry lies 300 seconds ahead of the test clock, so these sessions end by the route
        // switch and not by running out of time.
        m->beginSession(false, clock->now() + 300s, isManual);
        m->phase.set(Phase::viewerOffer);
    }
    // Without the push route the qr and code sessions end, and each list goes from two to one, the
    // manual one.
    setRoute(settings::ConnectionRoute::apns, false);
    MainLoop::drain();
    ASSERT_EQ(guests.sessions.get().size(), 1u);
    EXPECT_EQ(guests.sessions.get()[0].id, manual.id);
    ASSERT_EQ(hosted->entries().size(), 1u);
    EXPECT_EQ(hosted->entries()[0].method, GuestExchangeMethod::manual);
    // Manual sessions depend on the guest route, so switching it off empties what was left.
    setRoute(settings::ConnectionRoute::guest, false);
    MainLoop::drain();
    EXPECT_TRUE(guests.sessions.get().empty());
    EXPECT_TRUE(hosted->entries().empty());
}

TEST_F(GuestLists, MethodsReadOnlyTheirExactNames) {
    EXPECT_EQ(methodNamed("qr"), GuestExchangeMethod::qr);
    EXPECT_EQ(methodNamed("code"), GuestExchangeMethod::code);
    EXPECT_EQ(methodNamed("manual"), GuestExchangeMethod::manual);
    // Names are matched letter for letter: capitals, an empty text and a trailing blank all give
    // no method.
    for (const auto* other : {"QR", "Code", "MANUAL", "", "manual "}) EXPECT_FALSE(methodNamed(other)) << other;
    EXPECT_EQ(title(GuestExchangeMethod::qr), "QR");
    // The texts are compared with the localized entries and not with fixed words, so the checks
    // hold in whatever language the tests run.
    EXPECT_EQ(inviteActionTitle(GuestExchangeMethod::manual), localized("exchange.manual.receive"));
    EXPECT_EQ(startActionTitle(GuestExchangeMethod::code), localized("invitation.code.connect"));
    EXPECT_EQ(continueActionTitle(GuestExchangeMethod::qr), localized("guest.connection.continue"));
}

}  // namespace
}  // namespace vexa::guest
