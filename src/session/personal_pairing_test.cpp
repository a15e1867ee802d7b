// The personal pairing exchange on the test clock: the comparison code, the checks of every exchange that
// is shown, the guards of begin and approve, the inbox step, and two Macs pairing through one store.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <glib.h>

#include <filesystem>

#include "base/strings.h"
#include "directory/cloud_personal_device_directory.h"
#include "directory/personal_device.h"
#include "notifications/terminal_person.h"
#include "platform/cloud/cloud_database.h"
#include "session/personal_pairing.h"
#include "session/testing/test_support.h"
#include "settings/connection_routes.h"

namespace vexa::session::testing {
namespace {

using namespace std::chrono_literals;
using directory::PersonalDeviceDirectoryError;
using directory::PersonalDeviceDirectoryFailure;
using directory::PersonalDeviceExchange;

// One inbox per Mac in memory, following the stored states: offered, answered, completed (gone).
class MemoryDirectoryStore final : public directory::PersonalDeviceDirectoryStore {
public:
    explicit MemoryDirectoryStore(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

    Task<std::vector<PersonalDevice>> devices() override {
        calls.push_back("devices");
        co_return roster;
    }
    // Replaces the entry with the same id and appends the new one, so an id stays unique and the
    // latest publisher comes last. The optional private key is accepted but not used.
    Task<std::vector<PersonalDevice>> publish(PersonalDevice device,
                                              std::optional<platform::crypto::Ed25519PrivateKey>) override {
        calls.push_back("publish");
        std::erase_if(roster, [&](const PersonalDevice& d) { return d.id == device.id; });
        roster.push_back(device);
        co_return roster;
    }
    // Each target has one inbox slot, keyed by its fingerprint. Another source's exchange blocks
    // it while unexpired. The same source, or anyone once the expiry is reached, overwrites the
    // slot. An offer made at t expires at t+300 s, so a second source gets busy at t+299 s and
    // succeeds at t+300 s.
    Task<PersonalDeviceExchange> createExchange(Uuid id, std::string source, std::string target,
                                                std::string sourceCode) override {
        calls.push_back("createExchange");
        if (auto it = inboxes.find(target);
            it != inboxes.end() && it->second.expiresAt > clock_->now() && it->second.source != source)
            throw PersonalDeviceDirectoryError(PersonalDeviceDirectoryFailure::busy);
        // The initialisers are positional: the two codes come before the expiry, then both
        // approvals, the offered versions and last the agreed version. The target code and the
        // agreed version stay empty until respond fills them in.
        PersonalDeviceExchange e{id,          source,       target,
                                 sourceCode,  std::nullopt, clock_->now() + 300s,
                                 false,       false,        directory::ProtocolVersionList{1},
                                 std::nullopt};
        inboxes[target] = e;
        co_return e;
    }
    // The call is logged with the device id appended, so a count of the bare method name finds
    // nothing. An exchange whose expiry equals now is already over and is removed here, which
    // matches the strict comparison in createExchange.
    Task<std::optional<PersonalDeviceExchange>> pendingExchange(std::string deviceID) override {
        calls.push_back("pendingExchange " + deviceID);
        auto it = inboxes.find(deviceID);
        if (it == inboxes.end()) co_return std::nullopt;
        if (it->second.expiresAt <= clock_->now()) {
            inboxes.erase(it);
            co_return std::nullopt;
        }
        co_return it->second;
    }
    // held returns a reference into the map, so these writes change the stored exchange and the
    // source sees them at its next pendingExchange. Version 1 is what createExchange offered.
    Task<PersonalDeviceExchange> respond(PersonalDeviceExchange exchange, std::string targetCode) override {
        calls.push_back("respond");
        auto& stored = held(exchange);
        stored.targetCode = targetCode;
        stored.protocolVersion = 1;
        co_return stored;
    }
    // A deviceID that is not the source's counts as the target's approval; it is not compared with
    // the target. The second approval ends the exchange, so the first approver later finds an
    // empty inbox and not a record with both flags set.
    Task<PersonalDeviceExchange> approve(PersonalDeviceExchange exchange, std::string deviceID) override {
        calls.push_back("approve");
        auto& stored = held(exchange);
        (deviceID == stored.source ? stored.sourceApproved : stored.targetApproved) = true;
        // The copy has to come before the erase: stored refers to the map entry, which the next
        // line may destroy. The caller still receives both approvals this way.
        PersonalDeviceExchange result = stored;
        if (stored.sourceApproved && stored.targetApproved) inboxes.erase(exchange.target);
        co_return result;
    }
    // The id is compared too, so a late cancel cannot remove a newer exchange in the same slot. A
    // missing or replaced exchange is not an error here, unlike in respond and approve.
    Task<void> cancel(PersonalDeviceExchange exchange, std::string) override {
        calls.push_back("cancel");
        if (auto it = inboxes.find(exchange.target); it != inboxes.end() && it->second.id == exchange.id)
            inboxes.erase(it);
        co_return;
    }
    Task<bool> retireLegacyShares() override { co_return true; }

    // Compares whole entries of the call log, so a call logged with an argument must be counted
    // with that argument.
    int count(const std::string& call) const {
        int n = 0;
        for (const auto& c : calls)
            if (c == call) ++n;
        return n;
    }

    // The account's device list in publishing order. Tests also assign it directly to decide which
    // sources a roster read can find.
    std::vector<PersonalDevice> roster;
    // Keyed by the target's fingerprint, so there is at most one exchange per target, whatever its
    // source.
    std::map<std::string, PersonalDeviceExchange> inboxes;
    // Entries are added as the first step of a call's body, before its checks, so a refused call
    // is counted as well. Tests clear the log before the step they measure.
    std::vector<std::string> calls;

private:
    // Finds the stored exchange behind a caller's copy. It must still have the same id; an ended
    // or overwritten one gives replaced. The reference stays valid until that entry is erased,
    // also when other inboxes are added.
    PersonalDeviceExchange& held(const PersonalDeviceExchange& exchange) {
        auto it = inboxes.find(exchange.target);
        if (it == inboxes.end() || it->second.id != exchange.id)
            throw PersonalDeviceDirectoryError(PersonalDeviceDirectoryFailure::replaced);
        return it->second;
    }
    std::shared_ptr<Clock> clock_;
};

// Counts how often the model announces an incoming pairing. The tests expect one call for a newly
// shown exchange at the target, none when it is read again, and none at the source.
struct CountingHooks final : SessionHooks {
    int incoming = 0;
    void incomingPersonalPairing() override { ++incoming; }
};

// The id is the identity's fingerprint, the same text an exchange carries as source or target.
// That equality is what lets a device list supply the peer's name.
PersonalDevice entryOf(const pairing::PairingIdentity& identity, std::string name,
                       PersonalDevice::Kind kind = PersonalDevice::Kind::mac) {
    PersonalDevice d;
    d.id = identity.fingerprint();
    d.name = std::move(name);
    d.kind = kind;
    return d;
}

// Returns the reason of the directory error thrown by run. Exceptions of other types pass through
// and fail the test by themselves, which is why the version check further down uses EXPECT_THROW
// instead.
PersonalDeviceDirectoryFailure failureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const PersonalDeviceDirectoryError& e) {
        return e.which();
    }
    // ADD_FAILURE does not leave the function, so a value must still be returned. The busy below
    // is just a filler; the test has already failed at this point.
    ADD_FAILURE() << "no directory error";
    return PersonalDeviceDirectoryFailure::busy;
}

// Two Macs, a and b, with their own identity, preferences and hooks but one shared store. Nothing
// passes between the models except through that store, so a test moves an exchange along by
// running each side's inbox step in turn.
class PersonalPairingTest : public SessionTest {
protected:
    struct Device {
        std::shared_ptr<pairing::PairingIdentity> identity;
        std::shared_ptr<CountingHooks> hooks = std::make_shared<CountingHooks>();
        std::shared_ptr<UserDefaults> preferences = UserDefaults::inMemory();
        std::shared_ptr<SessionModel> model;
    };
    Device makeDevice(Role role = Role::mac) {
        Device d;
        d.identity = identityOn(clock);
        platform::cloud::settings::folderAccount.set(*d.preferences, "alice");  // a configured database
        auto c = configuration(d.identity, role);
        c.hooks = d.hooks;
        c.cloudPreferences = d.preferences;
        // The init-capture copies the shared pointer, so the factory keeps the store alive and
        // hands out the same instance on each call.
        c.personalDirectory = [s = store] { return s; };
        d.model = SessionModel::create(std::move(c));
        d.model->refreshIdentity();
        // Places the store directly in the discovery state, so pairing can begin without a
        // discovery pass. The "no store" case below clears this same field.
        d.model->personalDirectory().discoveryForTesting().store = store;
        return d;
    }
    void SetUp() override {
        SessionTest::SetUp();
        a = makeDevice();
        b = makeDevice();
        // The shared roster holds both Macs, while the lists set below hold the other Mac alone. A
        // test can therefore empty a model's list and still let a roster read find the peer.
        store->roster = {entryOf(*a.identity, "Attic"), entryOf(*b.identity, "Studio")};
        a.model->personalDirectory().setDevices({entryOf(*b.identity, "Studio")});
        b.model->personalDirectory().setDevices({entryOf(*a.identity, "Attic")});
    }
    void TearDown() override {
        a.model.reset();
        b.model.reset();
        SessionTest::TearDown();
    }
    // Runs one inbox step of the device to its end on the main loop and rethrows its error, so an
    // unexpected failure fails the test. A test that expects an error starts checkInbox itself and
    // inspects done->error.
    void inbox(Device& d) {
        auto done = start(PersonalDirectory::checkInbox(d.model));
        MainLoop::drain();
        ASSERT_TRUE(done->done);
        if (done->error) std::rethrow_exception(done->error);
    }
    static std::optional<std::string> status(const Device& d) { return d.model->personalDirectory().status().get(); }
    // An exchange from `from` to `to` as the store would hand it out, answered when `answered`.
    PersonalDeviceExchange exchangeFrom(const Device& from, const Device& to, bool answered) {
        // Built without touching the store or either model, so a test can alter it freely or place
        // it in an inbox by hand. The field order is that of createExchange.
        PersonalDeviceExchange e{Uuid::random(),
                                 from.identity->fingerprint(),
                                 to.identity->fingerprint(),
                                 from.identity->publicKeyText(),
                                 std::nullopt,
                                 clock->now() + 300s,
                                 false,
                                 false,
                                 directory::ProtocolVersionList{1},
                                 std::nullopt};
        // Answering sets the same two fields as respond in the store: the target's key text and
        // version 1.
        if (answered) {
            e.targetCode = to.identity->publicKeyText();
            e.protocolVersion = 1;
        }
        return e;
    }

    // Created with the fixture object, before SetUp runs, and shared by the devices made later.
    // Its expiries follow the same test clock as theirs.
    std::shared_ptr<MemoryDirectoryStore> store = std::make_shared<MemoryDirectoryStore>(clock);
    Device a, b;
};

TEST(PersonalComparisonCode, IsFixedForItsInputsAndFollowsEveryByteOfThem) {
    const Uuid id = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    const std::string code = personalComparisonCode(id, "GTK1.source", "GTK1.target");
    // The expected text is a literal on purpose. Two models of one build would agree with each
    // other even after a change to the hashed input or the grouping; the literal would not. Its
    // length is 6 * 4 digits + 5 blanks = 29.
    EXPECT_EQ(code, "B71D DE1C B98B 2D5F F20D 7EC6");
    EXPECT_EQ(code.size(), 29u);
    // The key texts count exactly as stored, untrimmed.
    EXPECT_EQ(personalComparisonCode(id, "GTK1.source ", "GTK1.target"), "7217 6F62 AED3 5025 9F97 A75A");
    EXPECT_NE(personalComparisonCode(id, "GTK1.target", "GTK1.source"), code) << "the order of the keys counts";
    // The id is part of the hashed text, so a new exchange between the same two keys shows another
    // code.
    EXPECT_NE(personalComparisonCode(Uuid::random(), "GTK1.source", "GTK1.target"), code);
}

// Each row begins with a valid answered exchange from a to b and changes one thing, so an error
// can be traced to that change. The checks run at b, the target.
TEST_F(PersonalPairingTest, AnExchangeIsShownOnlyWhenItsChecksPass) {
    const auto own = b.identity->fingerprint();
    struct Case {
        const char* what;
        std::function<void(PersonalDeviceExchange&)> change;
        std::optional<PersonalDeviceDirectoryFailure> failure;
    };
    // A third identity with a well-formed key text that belongs to neither fingerprint in the
    // exchange. It separates a badly written key from a good key of the wrong device.
    auto other = identityOn(clock);
    // The lambdas capture own and other by reference, so both must outlive this table. The last
    // row pads the source's key text with 'A' up to 128 characters; a text of n characters gets
    // 128 - n more, which requires n to be at most 128.
    const std::vector<Case> cases = {
        {"a valid answered exchange", [](PersonalDeviceExchange&) {}, std::nullopt},
        {"an expiry of now counts as expired", [this](PersonalDeviceExchange& e) { e.expiresAt = clock->now(); },
         PersonalDeviceDirectoryFailure::expired},
        {"the peer is this device", [&](PersonalDeviceExchange& e) { e.source = own; },
         PersonalDeviceDirectoryFailure::invalidExchange},
        {"this device's code is another key", [&](PersonalDeviceExchange& e) { e.targetCode = other->publicKeyText(); },
         PersonalDeviceDirectoryFailure::invalidExchange},
        {"a source code with a trailing line break", [](PersonalDeviceExchange& e) { e.sourceCode += "\n"; },
         PersonalDeviceDirectoryFailure::invalidExchange},
        {"a source code with its prefix in lower case",
         [](PersonalDeviceExchange& e) { e.sourceCode.replace(0, 4, "gtk1"); },
         PersonalDeviceDirectoryFailure::invalidExchange},
        {"a source code of another fingerprint",
         [&](PersonalDeviceExchange& e) { e.sourceCode = other->publicKeyText(); },
         PersonalDeviceDirectoryFailure::invalidExchange},
        {"a source code of 128 characters",
         [](PersonalDeviceExchange& e) { e.sourceCode += std::string(128 - e.sourceCode.size(), 'A'); },
         PersonalDeviceDirectoryFailure::invalidExchange},
    };
    for (const auto& c : cases) {
        // A fresh exchange for each row keeps one row's change from reaching the next.
        auto e = exchangeFrom(a, b, true);
        c.change(e);
        if (c.failure) {
            // makePrompt and presentExchange are both tried: the first must name the reason, the
            // second must refuse as well.
            EXPECT_EQ(failureOf([&] { b.model->personalDirectory().makePrompt(e); }), *c.failure) << c.what;
            EXPECT_ANY_THROW(b.model->personalDirectory().presentExchange(e))
                << c.what;  // never shown, nothing changes
        } else {
            const auto prompt = b.model->personalDirectory().makePrompt(e);
            EXPECT_TRUE(prompt.isIncoming) << c.what;
            EXPECT_EQ(prompt.peerName, "Attic") << c.what;
            EXPECT_EQ(prompt.comparisonCode, personalComparisonCode(e.id, e.sourceCode, *e.targetCode)) << c.what;
        }
        // Holds for the valid row too, because makePrompt builds a prompt and does not show it.
        EXPECT_FALSE(b.model->personalDirectory().pairing().get()) << c.what;
    }
    // A claimed version the source never offered fails with the version's own error.
    auto e = exchangeFrom(a, b, true);
    // The source offered the list {1}, so 2 is well-formed but was never on offer.
    e.protocolVersion = 2;
    EXPECT_THROW(b.model->personalDirectory().makePrompt(e), protocol::VEXAProtocolVersion::Failure);
    // Names missing from the list fall back; without a target code there is no comparison code yet.
    b.model->personalDirectory().setDevices({});
    a.model->personalDirectory().setDevices({});
    const auto incoming = b.model->personalDirectory().makePrompt(exchangeFrom(a, b, true));
    EXPECT_EQ(incoming.peerName, localized("connection.initiating.device"));
    const auto outgoing = a.model->personalDirectory().makePrompt(exchangeFrom(a, b, false));
    EXPECT_FALSE(outgoing.isIncoming);
    EXPECT_TRUE(outgoing.comparisonCode.empty());
    // The fallback name depends on the direction: an incoming prompt uses the localized text
    // checked above, an outgoing one the fixed word "Mac".
    EXPECT_EQ(outgoing.peerName, "Mac");
    // The target's own prompt needs its own key in the exchange.
    EXPECT_EQ(failureOf([&] { b.model->personalDirectory().makePrompt(exchangeFrom(a, b, false)); }),
              PersonalDeviceDirectoryFailure::invalidExchange);
}

TEST_F(PersonalPairingTest, BeginIsIgnoredUnlessAListedMacCanBePairedNow) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        PersonalDevice device;
    };
    const auto studio = entryOf(*b.identity, "Studio");
    // Each row breaks one condition on an otherwise pairable Mac. The first passes a phone entry
    // although the list holds a Mac; the third passes a Mac entry although the list holds a phone,
    // so both the argument and the list are checked.
    const std::vector<Case> cases = {
        {"a phone entry", [] {}, entryOf(*b.identity, "Studio", PersonalDevice::Kind::phone)},
        {"a Mac not in the list", [this] { a.model->personalDirectory().setDevices({}); }, studio},
        {"listed as a phone",
         [this] {
             a.model->personalDirectory().setDevices({entryOf(*b.identity, "Studio", PersonalDevice::Kind::phone)});
         },
         studio},
        {"a prompt is shown",
         [this] {
             PersonalDirectoryAccess::setPairing(a.model->personalDirectory(),
                                                 PersonalPairingPrompt{"Desk", "", false, true});
         },
         studio},
        {"a connection in progress", [this] { enter(*a.model, Phase::connecting); }, studio},
        {"a cloud exchange under way", [this] { a.model->cloudExchange().setBusyForTesting(true); }, studio},
        {"the cloud route off",
         [this] { settings::setEnabled(settings::ConnectionRoute::icloud, false, *a.preferences); }, studio},
        {"no store", [this] { a.model->personalDirectory().discoveryForTesting().store = nullptr; }, studio},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new model per row drops the phase, busy flag, prompt or route setting left by the row
        // before. The arrange functions reach a through this, so they act on the new device.
        a = makeDevice();
        a.model->personalDirectory().setDevices({studio});
        store->calls.clear();
        c.arrange();
        a.model->personalDirectory().beginPairing(c.device);
        // Draining first lets queued work run; without it a count of zero could just mean that the
        // action had not started yet.
        MainLoop::drain();
        EXPECT_EQ(store->count("createExchange"), 0);
        EXPECT_FALSE(a.model->personalDirectory().busy().get());
    }
    // While one action runs a second begin is ignored.
    a = makeDevice();
    a.model->personalDirectory().setDevices({studio});
    store->calls.clear();
    a.model->personalDirectory().beginPairing(studio);
    EXPECT_TRUE(a.model->personalDirectory().busy().get()) << "busy from the start of the action";
    // The second call comes before the loop has run, while the first is still pending. The store
    // would accept a repeated offer from the same source, so a missing guard would show up as a
    // count of 2 below.
    a.model->personalDirectory().beginPairing(studio);
    MainLoop::drain();
    EXPECT_EQ(store->count("createExchange"), 1);
    EXPECT_FALSE(a.model->personalDirectory().busy().get());
    const auto prompt = a.model->personalDirectory().pairing().get();
    ASSERT_TRUE(prompt);
    EXPECT_FALSE(prompt->isIncoming);
    EXPECT_TRUE(prompt->comparisonCode.empty()) << "the target has not answered";
    EXPECT_EQ(prompt->peerName, "Studio");
}

// Follows one exchange through its whole life. The order matters: a offers, b answers, a reads the
// answer, b approves, a approves, b notices the end.
TEST_F(PersonalPairingTest, TwoMacsPairThroughTheInboxAndShowTheSameCode) {
    a.model->personalDirectory().beginPairing(entryOf(*b.identity, "Studio"));
    MainLoop::drain();
    ASSERT_TRUE(a.model->personalDirectory().pairing().get());

    inbox(b);  // the target answers and shows the code
    const auto atB = b.model->personalDirectory().pairing().get();
    ASSERT_TRUE(atB);
    EXPECT_TRUE(atB->isIncoming);
    EXPECT_EQ(atB->peerName, "Attic");
    EXPECT_EQ(atB->comparisonCode.size(), 29u);
    EXPECT_EQ(b.hooks->incoming, 1);
    // The inbox still holds the exchange and b already shows it. Neither the announcement nor the
    // answer may be repeated, so both counts stay at 1.
    inbox(b);  // the same exchange again: the prompt stays, no second call
    EXPECT_EQ(b.hooks->incoming, 1);
    EXPECT_EQ(store->count("respond"), 1);

    inbox(a);  // the source reads the target's inbox and sees the answer
    const auto atA = a.model->personalDirectory().pairing().get();
    ASSERT_TRUE(atA);
    // Each side computes its code from the exchange it read. Equality shows that both used the
    // same id and the same two key texts in the same order.
    EXPECT_EQ(atA->comparisonCode, atB->comparisonCode);
    EXPECT_EQ(a.hooks->incoming, 0);

    // The exchange id becomes the revision that each device saves with the other's fingerprint. It
    // is taken here, while a still holds the exchange.
    const Uuid id = a.model->personalDirectory().discoveryForTesting().exchange->id;
    b.model->personalDirectory().approvePairing();
    MainLoop::drain();
    EXPECT_TRUE(b.model->personalDirectory().pairing().get()->approved);
    // The first approver saves the peer's key at its own approval, before the other side has
    // approved. Its prompt stays open, marked as approved.
    EXPECT_TRUE(b.identity->matchesPairingRevision(id, a.identity->fingerprint()));
    EXPECT_FALSE(b.model->personalDirectory().discoveryForTesting().published) << "the next pass publishes again";
    b.model->personalDirectory().approvePairing();  // after this device approved: ignored
    MainLoop::drain();
    EXPECT_EQ(store->count("approve"), 1);

    // The second approval returns with both flags set, so a closes its prompt at once and reports
    // completion; it needs no further inbox step.
    a.model->personalDirectory().approvePairing();
    MainLoop::drain();
    EXPECT_FALSE(a.model->personalDirectory().pairing().get());
    EXPECT_EQ(status(a), localized("pairing.device.completed"));
    EXPECT_TRUE(a.identity->matchesPairingRevision(id, b.identity->fingerprint()));

    inbox(b);  // the first approver finds the inbox ended
    EXPECT_FALSE(b.model->personalDirectory().pairing().get());
    // An empty inbox after this device's approval means the key was saved. Without that approval
    // the same finding is reported as pairing.ended, as the cancelling test shows.
    EXPECT_EQ(status(b), localized("pairing.device.key.saved"));
    EXPECT_FALSE(b.model->personalDirectory().discoveryForTesting().exchange);
}

TEST_F(PersonalPairingTest, ApproveIsIgnoredWithoutACodeToCompare) {
    a.model->personalDirectory().beginPairing(entryOf(*b.identity, "Studio"));
    MainLoop::drain();
    // a has offered but b has not answered, so the prompt's code is empty and there is nothing to
    // compare.
    a.model->personalDirectory().approvePairing();  // no comparison code yet
    MainLoop::drain();
    EXPECT_EQ(store->count("approve"), 0);
    // A prompt with a code over an exchange without a target code.
    PersonalDirectoryAccess::setPairing(a.model->personalDirectory(),
                                        PersonalPairingPrompt{"Studio", "0000 0000 0000 0000 0000 0000", false, false});
    // The prompt now has a code, but the exchange behind it still has no target code. A code on
    // the prompt alone must not be enough to approve.
    a.model->personalDirectory().approvePairing();
    MainLoop::drain();
    EXPECT_EQ(store->count("approve"), 0);
}

TEST_F(PersonalPairingTest, CancellingEndsTheExchangeOnBothSides) {
    a.model->personalDirectory().beginPairing(entryOf(*b.identity, "Studio"));
    MainLoop::drain();
    inbox(b);
    // The side that cancels closes its prompt and removes the stored exchange. The other side is
    // not told; it learns of the end at its next inbox step, hence the two different status texts.
    b.model->personalDirectory().cancelPairing();
    MainLoop::drain();
    EXPECT_FALSE(b.model->personalDirectory().pairing().get());
    EXPECT_EQ(status(b), localized("pairing.confirmation.ended"));
    inbox(a);
    EXPECT_FALSE(a.model->personalDirectory().pairing().get());
    EXPECT_EQ(status(a), localized("pairing.ended"));
}

TEST_F(PersonalPairingTest, TheInboxStepIgnoresDismissedExchangesAndRefusesUnknownSources) {
    auto e = exchangeFrom(a, b, false);
    // Placed straight into b's inbox, without a's model taking part, so b's handling is tested by
    // itself.
    store->inboxes[b.identity->fingerprint()] = e;
    b.model->personalDirectory().discoveryForTesting().dismissedExchangeID = e.id;
    inbox(b);
    EXPECT_FALSE(b.model->personalDirectory().pairing().get());
    EXPECT_EQ(store->count("respond"), 0);

    // A source missing from the list: the roster is read once more; still missing fails the step.
    b.model->personalDirectory().discoveryForTesting().dismissedExchangeID.reset();
    b.model->personalDirectory().setDevices({});
    store->roster = {entryOf(*b.identity, "Studio")};
    store->calls.clear();
    // Started directly because inbox() would rethrow the error that this part expects.
    auto done = start(PersonalDirectory::checkInbox(b.model));
    MainLoop::drain();
    ASSERT_TRUE(done->done);
    EXPECT_EQ(failureOf([&] { std::rethrow_exception(done->error); }), PersonalDeviceDirectoryFailure::invalidDevice);
    // Exactly one read: a missing source causes a roster read, and a second miss is final for this
    // step.
    EXPECT_EQ(store->count("devices"), 1);
    EXPECT_FALSE(b.model->personalDirectory().pairing().get());

    // Found after the read: answered and shown.
    store->roster = {entryOf(*a.identity, "Attic"), entryOf(*b.identity, "Studio")};
    inbox(b);
    ASSERT_TRUE(b.model->personalDirectory().pairing().get());
    EXPECT_EQ(b.model->personalDirectory().pairing().get()->peerName, "Attic");

    // A phone model answers nothing in its own inbox.
    auto phone = makeDevice(Role::phone);
    // The offer is addressed to the phone and unexpired, so it is the phone role that keeps it
    // from being answered.
    store->inboxes[phone.identity->fingerprint()] = exchangeFrom(a, phone, false);
    store->calls.clear();
    inbox(phone);
    EXPECT_EQ(store->count("respond"), 0);
    EXPECT_FALSE(phone.model->personalDirectory().pairing().get());
}

TEST_F(PersonalPairingTest, UnpairingDropsTheExchangeThatConcernsTheDevice) {
    a.model->personalDirectory().beginPairing(entryOf(*b.identity, "Studio"));
    MainLoop::drain();
    inbox(b);
    // Read before the revocation, which drops the exchange from the discovery state.
    const Uuid id = b.model->personalDirectory().discoveryForTesting().exchange->id;
    b.model->personalDirectory().revoke(entryOf(*a.identity, "x").id);
    MainLoop::drain();
    EXPECT_FALSE(b.model->personalDirectory().pairing().get());
    // Remembering the id as dismissed keeps a later inbox step from showing this exchange again
    // should it still be found in the store.
    EXPECT_EQ(b.model->personalDirectory().discoveryForTesting().dismissedExchangeID, id);
    EXPECT_EQ(store->count("cancel"), 1);
    EXPECT_FALSE(b.model->personalDirectory().busy().get());
    // Another device's unpairing leaves a shown exchange alone.
    inbox(a);
    ASSERT_FALSE(a.model->personalDirectory().pairing().get()) << "the cancelled exchange is over";
}

// The real directory on a folder database: what the inbox step does with an inbox record that cannot be
// shown, and two Macs pairing through the stored records.
class PersonalPairingCloudTest : public SessionTest {
protected:
    // The folder and account are set before the database is opened from them, and the database
    // before makeMac, which copies its pointer. The random folder and container names keep runs
    // apart.
    void SetUp() override {
        SessionTest::SetUp();
        folder = std::filesystem::path(g_get_user_runtime_dir()) / ("personal-pairing-" + Uuid::random().string());
        std::filesystem::create_directories(folder);
        platform::cloud::settings::folderPath.set(*cloudSettings, folder.string());
        platform::cloud::settings::folderAccount.set(*cloudSettings, "alice");
        database = platform::cloud::openCloudDatabase(container, cloudSettings, clock);
        mac = makeMac();
        other = makeMac();
        // The order decides the lists: mac publishes before other has an entry, so mac's list
        // cannot contain "Attic" yet, while other publishes second and can find mac. mac learns
        // the name later, when its inbox step reads the roster for an unknown source.
        publish(mac, "Studio");
        publish(other, "Attic");
    }
    void TearDown() override {
        // The models go before the folder they work on. The error_code overload below keeps a
        // failed removal from throwing out of the teardown.
        mac.model.reset();
        other.model.reset();
        SessionTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    struct Mac {
        std::shared_ptr<pairing::PairingIdentity> identity;
        std::shared_ptr<CountingHooks> hooks = std::make_shared<CountingHooks>();
        std::shared_ptr<SessionModel> model;
    };
    Mac makeMac() {
        Mac m;
        m.identity = identityOn(clock);
        auto c = configuration(m.identity);
        c.hooks = m.hooks;
        c.cloudPreferences = UserDefaults::inMemory();
        platform::cloud::settings::folderAccount.set(*c.cloudPreferences, "alice");
        m.model = SessionModel::create(std::move(c));
        m.model->refreshIdentity();
        // A local copy is captured, so the directory's environment keeps the database alive
        // without referring to the fixture.
        auto db = database;
        m.model->personalDirectory().discoveryForTesting().store =
            std::make_shared<directory::CloudPersonalDeviceDirectory>(
                directory::CloudPersonalDeviceDirectory::Environment{[db] { return db; }, clock});
        return m;
    }
    void publish(const Mac& m, const std::string& name) {
        PersonalDevice entry{m.identity->fingerprint(),         name,        PersonalDevice::Kind::mac, std::nullopt,
                             directory::ProtocolVersionList{1}, std::nullopt};
        auto roster = vexa::runToCompletion(
            m.model->personalDirectory().discoveryForTesting().store->publish(entry, std::nullopt));
        // A Mac's own list leaves out its own entry, as in the in-memory fixture.
        std::erase_if(roster, [&](const PersonalDevice& d) { return d.id == m.identity->fingerprint(); });
        m.model->personalDirectory().setDevices(roster);
    }
    // Writes a target's inbox record directly, so a test can store content that a source's model
    // would not produce. The record id follows from the target alone, even when type is a foreign
    // one, so the inbox step still meets the record.
    void saveInbox(const std::string& target, std::optional<Bytes> payload,
                   const std::string& type = directory::records::kInboxType) {
        platform::cloud::CloudRecord record(type, directory::records::inboxID(target));
        try {
            // Taking over the change tag of the stored record marks this save as an update of it.
            // The first save finds no record, and the resulting CloudError is ignored so that the
            // save creates one.
            record.setChangeTag(vexa::runToCompletion(database->fetchRecord(record.recordID())).changeTag());
        } catch (const platform::cloud::CloudError&) {}
        if (payload) record.set(directory::records::kPayload, *payload);
        std::vector<platform::cloud::CloudRecord> batch{std::move(record)};
        auto results = vexa::runToCompletion(database->saveRecords(std::move(batch)));
        // The result holds either the saved record or an error. The batch has one record, so the
        // first entry is its result.
        ASSERT_TRUE(std::holds_alternative<platform::cloud::CloudRecord>(results.begin()->second));
    }
    // The inbox step to its end; the error's text, none when it went through.
    std::optional<std::string> inboxStep(Mac& m) {
        auto done = start(PersonalDirectory::checkInbox(m.model));
        // Waits instead of draining once, since work on the folder database may not be finished
        // when the loop runs empty. EXPECT is used because ASSERT cannot leave a function that
        // returns a value.
        EXPECT_TRUE(done->waitFor(10s));
        if (!done->error) return std::nullopt;
        return describeError(done->error).text;
    }
    // A valid unanswered offer: the target code is left unset, so the target still has to answer.
    // ahead moves the expiry to either side of the accepted limit.
    directory::Inbox offeredBy(const Mac& source, const Mac& target, Duration ahead = 300s) {
        directory::Inbox inbox;
        inbox.id = Uuid::random();
        inbox.source = source.identity->fingerprint();
        inbox.target = target.identity->fingerprint();
        inbox.expiresAt = clock->now() + std::chrono::duration_cast<Date::duration>(ahead);
        inbox.sourceCode = source.identity->publicKeyText();
        inbox.supportedProtocolVersions = directory::ProtocolVersionList{1};
        return inbox;
    }

    std::filesystem::path folder;
    std::shared_ptr<UserDefaults> cloudSettings = UserDefaults::inMemory();
    std::string container = "iCloud.test." + Uuid::random().string();
    std::shared_ptr<platform::cloud::CloudDatabase> database;
    Mac mac, other;
};

TEST_F(PersonalPairingCloudTest, AnInboxThatCannotBeShownFailsTheStepAndShowsNothing) {
    const std::string target = mac.identity->fingerprint();
    auto foreign = offeredBy(other, mac);
    foreign.sourceCode = identityOn(clock)->publicKeyText();
    // One byte over the limit: '{', 4,095 blanks and '}' make 4,097 bytes. The outer form is still
    // that of a JSON object.
    Bytes big(4097, ' ');
    big.front() = '{';
    big.back() = '}';
    struct Row {
        const char* what;
        std::optional<Bytes> payload;
        std::string type;
    };
    const std::vector<Row> rows = {
        {"over 4,096 bytes", big, directory::records::kInboxType},
        {"not JSON", bytesOf("{\"id\": "), directory::records::kInboxType},
        {"another record type", directory::encodeInbox(offeredBy(other, mac)), "VexaSignal"},
        {"another fingerprint's key text", directory::encodeInbox(foreign), directory::records::kInboxType},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row overwrites the same record, so the rows run against one inbox and one model. A
        // prompt or exchange left behind by a row would fail the checks of that row.
        saveInbox(target, row.payload, row.type);
        EXPECT_EQ(inboxStep(mac), localized("cloud.pairing.details.invalid"));
        EXPECT_FALSE(mac.model->personalDirectory().pairing().get());
        EXPECT_FALSE(mac.model->personalDirectory().discoveryForTesting().exchange);
        EXPECT_EQ(mac.hooks->incoming, 0);
    }
    // An expiry more than 360 s ahead is passed over: no error, nothing shown.
    saveInbox(target, directory::encodeInbox(offeredBy(other, mac, 361s)));
    EXPECT_EQ(inboxStep(mac), std::nullopt);
    EXPECT_FALSE(mac.model->personalDirectory().pairing().get());
    // 360 s ahead is an exchange like any other: answered and shown.
    saveInbox(target, directory::encodeInbox(offeredBy(other, mac, 360s)));
    EXPECT_EQ(inboxStep(mac), std::nullopt);
    ASSERT_TRUE(mac.model->personalDirectory().pairing().get());
    EXPECT_EQ(mac.model->personalDirectory().pairing().get()->peerName, "Attic");
}

TEST_F(PersonalPairingCloudTest, TwoMacsPairThroughTheStoredInbox) {
    // Accepted because other's list already contains mac from the publishing step in SetUp. The id
    // has to match that entry.
    other.model->personalDirectory().beginPairing(
        PersonalDevice{mac.identity->fingerprint(), "Studio", PersonalDevice::Kind::mac});
    ASSERT_TRUE(MainLoop::runUntil([&] { return other.model->personalDirectory().pairing().get().has_value(); }, 10s));
    // mac must run first: its step stores the answer that other's step then reads. In the opposite
    // order other would still have no code to show.
    EXPECT_EQ(inboxStep(mac), std::nullopt);
    EXPECT_EQ(inboxStep(other), std::nullopt);
    const auto shownAtMac = mac.model->personalDirectory().pairing().get();
    const auto shownAtOther = other.model->personalDirectory().pairing().get();
    ASSERT_TRUE(shownAtMac && shownAtOther);
    EXPECT_EQ(shownAtMac->comparisonCode.size(), 29u);
    EXPECT_EQ(shownAtMac->comparisonCode, shownAtOther->comparisonCode);
    const Uuid id = mac.model->personalDirectory().discoveryForTesting().exchange->id;

    mac.model->personalDirectory().approvePairing();
    // Waits until the first approval has been stored, so that the second one finds it and
    // completes the pairing.
    ASSERT_TRUE(MainLoop::runUntil([&] { return !mac.model->personalDirectory().busy().get(); }, 10s));
    other.model->personalDirectory().approvePairing();
    ASSERT_TRUE(MainLoop::runUntil([&] { return !other.model->personalDirectory().busy().get(); }, 10s));
    EXPECT_EQ(other.model->personalDirectory().status().get(), localized("pairing.device.completed"));
    // mac approved first, so it learns that the exchange has ended from this step, and its status
    // changes here.
    EXPECT_EQ(inboxStep(mac), std::nullopt);
    EXPECT_EQ(mac.model->personalDirectory().status().get(), localized("pairing.device.key.saved"));
    EXPECT_TRUE(mac.identity->matchesPairingRevision(id, other.identity->fingerprint()));
    EXPECT_TRUE(other.identity->matchesPairingRevision(id, mac.identity->fingerprint()));
}

TEST_F(PersonalPairingCloudTest, UnpairingWithRevocationPublishesTheRevocationAtTheNextPass) {
    other.model->personalDirectory().beginPairing(
        PersonalDevice{mac.identity->fingerprint(), "Studio", PersonalDevice::Kind::mac});
    ASSERT_TRUE(MainLoop::runUntil([&] { return other.model->personalDirectory().pairing().get().has_value(); }, 10s));
    EXPECT_EQ(inboxStep(mac), std::nullopt);
    EXPECT_EQ(inboxStep(other), std::nullopt);
    mac.model->personalDirectory().approvePairing();
    ASSERT_TRUE(MainLoop::runUntil([&] { return !mac.model->personalDirectory().busy().get(); }, 10s));
    other.model->personalDirectory().approvePairing();
    ASSERT_TRUE(MainLoop::runUntil([&] { return !other.model->personalDirectory().busy().get(); }, 10s));
    // The pairing must have registered the peer at mac; otherwise the unpairing below would have
    // nothing to remove.
    ASSERT_TRUE(mac.model->registeredFingerprints().contains(other.identity->fingerprint()));

    struct Row {
        const char* what;
        bool revoke;
        bool published;
    };
    // Unpairing alone leaves the published state as it is. With revocation both fields are
    // cleared, so the next discovery pass publishes again.
    for (const Row row : {Row{"without revocation", false, true}, Row{"with revocation", true, false}}) {
        SCOPED_TRACE(row.what);
        // A reference to the live state, so the checks after the unpairing see what it changed.
        auto& discovery = mac.model->personalDirectory().discoveryForTesting();
        // Both fields are filled before each row, so an empty one afterwards must have been
        // cleared by the unpairing.
        discovery.published = true;
        discovery.lastRosterRead = clock->continuousNow();
        // The first row removes the peer that the real pairing registered. The second row needs
        // one again and adds it with a new random revision.
        if (!mac.model->registeredFingerprints().contains(other.identity->fingerprint()))
            mac.model->addPairedPeer(other.identity->publicKeyText(), Uuid::random());
        auto done = start(SessionModel::unpairDevice(mac.model, other.identity->fingerprint(), row.revoke));
        ASSERT_TRUE(done->waitFor(10s));
        // The outer optional shows that the task delivered a value; the empty inner one shows that
        // this value carries no text.
        EXPECT_EQ(done->value, std::optional<std::optional<std::string>>(std::optional<std::string>()));
        EXPECT_EQ(discovery.published, row.published);
        EXPECT_EQ(discovery.lastRosterRead.has_value(), row.published);
    }
}

}  // namespace
}  // namespace vexa::session::testing
