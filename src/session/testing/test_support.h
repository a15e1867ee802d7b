#pragma once
#include "base/task_outcome.h"
// Fixtures of the session tests: a transport whose page the test plays (each description, answer and
// close waits until the test settles it, unless told to answer at once), identities on the test clock,
// and two paired devices.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "pairing/pairing_identity.h"
#include "platform/crypto/crypto.h"
#include "platform/keychain/keychain.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"
#include "session/testing/sharing_of.h"
#include "signaling/gateway.h"
#include "signaling/grants.h"
#include "transport/page/transport_page.h"

namespace vexa::session {

// The push exchange's own state, for the tests that set up or look into what it keeps.
struct PushExchangeAccess {
    static PushExchange::State& state(PushExchange& push) { return push.state_; }
};

// The same for the registration exchange and the personal directory.
struct RegistrationExchangeAccess {
    static RegistrationExchange::State& state(RegistrationExchange& registration) { return registration.state_; }
};
// The model's exchange and incoming-session parts.
struct SessionModelAccess {
    static ExchangeState& exchange(SessionModel& model) { return model.exchange; }
    static IncomingState& incoming(SessionModel& model) { return model.incoming; }
};
struct PersonalDirectoryAccess {
    static PersonalDirectory::State& state(PersonalDirectory& directory) { return directory.state_; }
    static void setPairing(PersonalDirectory& directory, std::optional<PersonalPairingPrompt> prompt) {
        directory.setPairing(std::move(prompt));
    }
    static void setBusy(PersonalDirectory& directory, bool busy) { directory.setBusy(busy); }
};

}  // namespace vexa::session

namespace vexa::session::testing {

// What a transport's terminal channel tells its observers: opened, closed, or one frame it took.
struct TerminalChannelEvent {
    enum class Kind { opened, closed, frame };
    Kind kind;
    std::optional<TerminalFrame> frame;
};

class ScriptedTransport final : public SessionTransport {
public:
    using Options = std::map<std::string, std::string>;
    struct DescriptionCall {
        std::optional<std::string> offer;
        std::optional<std::string> stunURL;
        std::optional<HotspotICEAddresses> addresses;
        std::optional<Resolver<std::string>> reply;
    };

    // When set, descriptions and accepted answers complete at once (with this text for descriptions).
    std::optional<std::string> autoDescription;
    bool autoAccept = true;
    bool holdClose = false;
    bool interrupted = false;
    std::set<std::string> failingModules;

    std::vector<DescriptionCall> descriptions;
    std::vector<std::string> accepted;
    std::deque<Resolver<void>> pendingAccepts;
    std::deque<Resolver<void>> pendingCloses;
    // Module calls wait until the test answers them (`pendingModules`): every call while `holdModules`,
    // else those named in `heldModules`.
    bool holdModules = false;
    std::set<std::string> heldModules;
    std::deque<Resolver<std::string>> pendingModules;
    std::vector<Options> moduleOptions;
    int closes = 0;
    int displayNameShares = 0;
    std::vector<std::string> moduleCalls;
    std::vector<TerminalFrame> terminalFrames;
    std::vector<std::pair<std::string, std::optional<std::string>>> logs;
    std::vector<std::string>* trace = nullptr;  // when set, every call is noted here too
    std::weak_ptr<transport::TransportObserver> observer;
    // The peer connection it stands for; none: a stand-in without one.
    std::shared_ptr<transport::Transport> engine;

    void setObserver(std::weak_ptr<transport::TransportObserver> o) override { observer = std::move(o); }
    std::shared_ptr<transport::Transport> connection() const override { return engine; }
    bool connectionWasInterrupted() const override { return interrupted; }

    Task<std::string> createSessionDescription(std::optional<std::string> offer, std::optional<std::string> stunURL,
                                               std::optional<HotspotICEAddresses> addresses) override {
        note(offer ? "transport.answer" : "transport.offer");
        descriptions.push_back({std::move(offer), std::move(stunURL), std::move(addresses), std::nullopt});
        auto wait = suspendWith<std::string>([this, index = descriptions.size() - 1](Resolver<std::string> r) {
            descriptions[index].reply = r;
            if (autoDescription) r.resolve(*autoDescription);
        });
        return awaiting(std::move(wait));
    }
    Task<void> acceptAnswer(std::string answer) override {
        note("transport.accept");
        accepted.push_back(std::move(answer));
        return awaiting(suspendWith<void>([this](Resolver<void> r) {
            if (autoAccept) r.resolve();
            else pendingAccepts.push_back(r);
        }));
    }
    Task<void> close() override {
        note("transport.close");
        ++closes;
        auto finish = [this](Resolver<void> r) {
            if (holdClose) pendingCloses.push_back(r);
            else r.resolve();
        };
        co_await suspendWith<void>(std::move(finish));
        note("transport.closed");
    }
    int terminalReopens = 0;
    Task<bool> reopenTerminalChannel() override {
        ++terminalReopens;
        co_return false;
    }
    Task<void> enableFiles() override { return discarded(module("enableFiles")); }
    Task<void> enableBrowser() override { return discarded(module("enableBrowser")); }
    Task<void> openRegisteredScreen(transport::RegisteredScreenRequest request) override {
        auto [method, options] = transport::TransportPage::namedCall(request.pageRequest());
        return discarded(module(std::move(method), std::move(options)));
    }
    // The registered screen's calls as their named page calls; the screen ids set, in order.
    std::vector<std::optional<Uuid>> registeredScreenIDs;
    void setRegisteredScreenID(std::optional<Uuid> id) override { registeredScreenIDs.push_back(id); }
    Task<void> setRegisteredScreenGrant(std::optional<Uuid> grant) override {
        const platform::webrtc::requests::SetRegisteredScreenGrant request{grant ? grant->string() : ""};
        return named(request);
    }
    Task<void> acceptRegisteredScreen(Uuid id, Uuid grant) override {
        const platform::webrtc::requests::AcceptRegisteredScreen request{id.string(), grant.string(), "high"};
        return named(request);
    }
    Task<void> closeRegisteredScreen(Uuid id) override {
        const platform::webrtc::requests::CloseRegisteredScreen request{id.string()};
        return named(request);
    }
    Task<void> named(const platform::webrtc::Request& request) {
        auto [method, options] = transport::TransportPage::namedCall(request);
        return discarded(module(std::move(method), std::move(options)));
    }
    static Task<void> discarded(Task<std::string> call) { co_await std::move(call); }
    // Each call as the page's named call it stands for: recorded, held or failed as the test asks.
    Task<std::string> module(std::string method, Options options = {}) {
        note("module." + method);
        moduleCalls.push_back(method);
        moduleOptions.push_back(std::move(options));
        std::string answer;
        if (holdModules || heldModules.contains(method)) {
            auto hold = [this](Resolver<std::string> r) { pendingModules.push_back(r); };
            answer = co_await suspendWith<std::string>(std::move(hold));
        }
        if (failingModules.contains(method)) throw std::runtime_error("transport.module.failed");
        co_return answer;
    }
    Task<bool> sendTerminal(TerminalFrame frame) override {
        terminalFrames.push_back(std::move(frame));
        co_return true;
    }
    void log(const std::string& event, std::optional<std::string> detail) override {
        note("log " + event);
        logs.push_back({event, std::move(detail)});
    }
    void startSharingDisplayName() override { ++displayNameShares; }

    // What a page that goes away does with the calls it never answered: they fail as cancelled. A task
    // left waiting on one would otherwise keep this transport (and itself) alive for good.
    void abandonPending() {
        const auto cancelled = std::make_exception_ptr(CancellationError());
        for (auto& call : descriptions)
            if (call.reply) call.reply->reject(cancelled);
        for (auto& r : pendingAccepts) r.reject(cancelled);
        for (auto& r : pendingCloses) r.reject(cancelled);
        for (auto& r : pendingModules) r.reject(cancelled);
        pendingModules.clear();
        pendingAccepts.clear();
        pendingCloses.clear();
    }

    void emit(TransportEvent event) {
        if (auto o = observer.lock()) o->transportEvent(event);
    }
    void emit(const TerminalChannelEvent& event) {
        channels().each<transport::TerminalChannelObserver>([&](transport::TerminalChannelObserver& o) {
            switch (event.kind) {
                case TerminalChannelEvent::Kind::opened:
                    return o.terminalChannelOpened();
                case TerminalChannelEvent::Kind::closed:
                    return o.terminalChannelClosed();
                case TerminalChannelEvent::Kind::frame:
                    return o.terminalFrameReceived(*event.frame);
            }
        });
    }
    void emitPeerDisplayName(const std::string& name) {
        if (auto o = observer.lock()) o->peerDisplayNameReceived(name);
    }
    // Settles the latest description call.
    void describe(std::string text) {
        descriptions.back().reply->resolve(std::move(text));
        MainLoop::drain();
    }
    void failDescription(std::exception_ptr error) {
        descriptions.back().reply->reject(error);
        MainLoop::drain();
    }
    bool loggedEvent(const std::string& prefix) const {
        for (const auto& [event, detail] : logs)
            if (event.starts_with(prefix)) return true;
        return false;
    }

private:
    template <typename T>
    static Task<T> awaiting(SuspendWith<T> wait) {
        co_return co_await std::move(wait);
    }
    void note(const std::string& line) {
        if (trace) trace->push_back(line);
    }
};

// Transport events as the bridge reports them.
inline PushExchange::State& pushState(SessionModel& model) { return PushExchangeAccess::state(model.pushExchange()); }
inline RegistrationExchange::State& registrationState(SessionModel& model) {
    return RegistrationExchangeAccess::state(model.registrationExchange());
}
inline ExchangeState& exchangeState(SessionModel& model) { return SessionModelAccess::exchange(model); }
inline IncomingState& incomingState(SessionModel& model) { return SessionModelAccess::incoming(model); }
inline PersonalDirectory::State& personalState(SessionModel& model) {
    return PersonalDirectoryAccess::state(model.personalDirectory());
}

inline TransportEvent connected(std::string route) { return {TransportEvent::Kind::connected, std::move(route)}; }
inline TransportEvent message(std::string text) { return {TransportEvent::Kind::message, std::move(text)}; }
inline TransportEvent failed(std::string text) { return {TransportEvent::Kind::failed, std::move(text)}; }
// A frame as a peer writes it; only a text the terminal protocol takes gets past a transport.
inline TerminalChannelEvent terminalFrameText(std::string_view text) {
    auto frame = TerminalFrame::decode(text);
    if (!frame) throw std::invalid_argument("not a terminal frame: " + std::string(text));
    return {TerminalChannelEvent::Kind::frame, std::move(*frame)};
}
inline TerminalChannelEvent terminalFrame(const TerminalFrame& frame) { return terminalFrameText(frame.encode()); }
inline TerminalChannelEvent terminalFrame(const wire::Json& json) { return terminalFrameText(wire::dump(json)); }
inline TerminalChannelEvent terminalOpened() { return {TerminalChannelEvent::Kind::opened, std::nullopt}; }
inline TerminalChannelEvent terminalClosed() { return {TerminalChannelEvent::Kind::closed, std::nullopt}; }
// A sent frame as its peer reads it.
inline wire::Json jsonOf(const TerminalFrame& frame) { return *wire::parse(frame.encode()); }
inline TransportEvent event(TransportEvent::Kind kind) { return {kind, {}}; }

inline Bytes freshKeys() {
    Bytes keys = platform::crypto::Ed25519PrivateKey::generate().raw();
    const Bytes agreement = platform::crypto::X25519PrivateKey::generate().raw();
    keys.insert(keys.end(), agreement.begin(), agreement.end());
    return keys;
}

// An identity whose clock is the test clock, on its own in-memory trust store unless one is given.
inline std::shared_ptr<pairing::PairingIdentity> identityOn(
    std::shared_ptr<Clock> clock, pairing::ProtocolVersionList versions = {1}, Bytes keys = freshKeys(),
    pairing::ProtectedTrustStore::Backing backing = std::make_shared<pairing::ProtectedTrustStore::Memory>()) {
    return std::make_shared<pairing::PairingIdentity>(
        keys, UserDefaults::inMemory(), [clock] { return clock->now(); }, std::move(versions),
        "dev.quenmor.vexa.test.deviceIdentity.v1", ".trust.", std::move(backing));
}

// The value or error of a task the test starts itself.
template <typename T>
using Outcome = TaskOutcome<T>;
template <typename T>
std::shared_ptr<Outcome<T>> start(Task<T> task) {
    return startTask(std::move(task));
}
inline std::shared_ptr<Outcome<bool>> start(Task<void> task) {
    return start([](Task<void> t) -> Task<bool> {
        co_await std::move(t);
        co_return true;
    }(std::move(task)));
}

// Push routes in memory.
class MemoryRouteStore final : public signaling::PushRouteStorage {
public:
    std::optional<signaling::APNSRoute> route(const std::string& peer, signaling::RouteDirection direction) override {
        auto it = routes.find({peer, direction});
        return it == routes.end() ? std::nullopt : std::optional(it->second);
    }
    void save(const signaling::APNSRoute& route) override { (void)route; }
    void removeRoute(const std::string& peer, signaling::RouteDirection direction) override {
        routes.erase({peer, direction});
    }
    void removeRoutes(const std::string& peer) override {
        removeRoute(peer, signaling::RouteDirection::incoming);
        removeRoute(peer, signaling::RouteDirection::outgoing);
    }
    void put(const std::string& peer, signaling::RouteDirection direction, std::optional<bool> bilateral = std::nullopt,
             std::optional<std::string> localRegistration = std::nullopt) {
        signaling::APNSRoute r;
        r.peerFingerprint = peer;
        r.bilateral = bilateral;
        r.localRegistration = std::move(localRegistration);
        routes[{peer, direction}] = r;
    }
    std::map<std::pair<std::string, signaling::RouteDirection>, signaling::APNSRoute> routes;
};

inline void pair(pairing::PairingIdentity& a, pairing::PairingIdentity& b) {
    a.registerPeer(b.publicKeyText());
    b.registerPeer(a.publicKeyText());
}

// A terminal-alert grant, with a preview key, that the phone signed for the host.
inline protocol::AlertGrantEnvelope terminalAlertGrant(const pairing::PairingIdentity& phone,
                                                       const pairing::PairingIdentity& host, bool actions) {
    namespace Gateway = signaling::APNSGateway;
    signaling::Grant g;
    g.owner = Gateway::base64URL(phone.signing().publicKey().raw());
    g.sender = Gateway::base64URL(host.signing().publicKey().raw());
    g.token = "00ab" + std::string(60, 'c');
    g.topic = "dev.quenmor.vexa-ios";
    g.environment = "sandbox";
    g.purpose = "terminal-alert";
    g.subscription = Uuid::random().string();
    g.previewKey = Gateway::base64URL(platform::crypto::X25519PrivateKey::generate().publicKey().raw());
    g.notificationActions = actions;
    const auto envelope = Gateway::signedEnvelope(g.toJson(), signaling::SigningPurpose::pushGrant, phone);
    return {envelope.body, envelope.signature};
}

// Whether the debug log has a line, written after `after`, that ends with `message` or has it as a word.
inline bool logged(std::uint64_t after, const std::string& message) {
    for (const auto& e : DebugLogStore::shared().entries())
        if (e.id > after && (e.line.ends_with(" " + message) || e.line.find(" " + message + " ") != std::string::npos))
            return true;
    return false;
}
inline int loggedCount(std::uint64_t after, const std::string& message) {
    int n = 0;
    for (const auto& e : DebugLogStore::shared().entries())
        if (e.id > after && e.line.ends_with(" " + message)) ++n;
    return n;
}
inline std::uint64_t logMark() {
    const auto entries = DebugLogStore::shared().entries();
    return entries.empty() ? 0 : entries.back().id;
}

// A cloud signal store in memory that records what it is asked.
class MemorySignalStore final : public CloudSignalStore {
public:
    Task<void> checkAvailability() override { co_return; }
    Task<void> verifyAccount() override { co_return; }
    Task<std::optional<CloudSignal>> signal(std::string pair) override {
        auto it = records.find(pair);
        co_return it == records.end() ? std::nullopt : std::optional<CloudSignal>(it->second);
    }
    Task<void> storeOffer(CloudSignal signal, std::string pair) override {
        records[pair] = signal;
        co_return;
    }
    Task<void> storeAnswer(std::string answer, Uuid id, std::string pair) override {
        auto it = records.find(pair);
        if (it != records.end() && it->second.id == id) it->second.answer = answer;
        co_return;
    }
    Task<void> clearSignal(Uuid id, std::string pair) override {
        cleared.push_back({pair, id});
        auto it = records.find(pair);
        if (it != records.end() && it->second.id == id) records.erase(it);
        co_return;
    }
    std::optional<std::string> privateAccount() const override { return "tester"; }

    std::map<std::string, CloudSignal> records;
    std::vector<std::pair<std::string, Uuid>> cleared;
};

// A feature on one channel that counts what the model asks of it.
struct CountingFeature final : ConnectionFeature {
    explicit CountingFeature(std::string label) : label(std::move(label)) {}
    std::string label;
    int resets = 0;
    int announcements = 0;
    Published<bool> toolAvailable{false};
    std::vector<std::string> channelLabels() const override { return {label}; }
    void reset() override { ++resets; }
    void permissionsChanged() override { ++announcements; }
    Published<bool>* viewerTool() override { return &toolAvailable; }
};

// Hooks that the test answers, each a function it sets when it cares.
struct TestHooks final : SessionHooks {
    bool liveAlerts = false;
    std::function<void()> interrupted;
    std::function<void()> channelClosed;
    std::function<void()> guestTerminalsEnded;
    std::vector<ViewerTool> deniedTools;
    bool showsLiveTerminalAlerts() const override { return liveAlerts; }
    void viewerToolDenied(ViewerTool tool) override { deniedTools.push_back(tool); }
    void connectionInterrupted() override {
        if (interrupted) interrupted();
    }
    void terminalChannelClosed() override {
        if (channelClosed) channelClosed();
    }
    void endGuestTerminals() override {
        if (guestTerminalsEnded) guestTerminalsEnded();
    }
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        MainLoop::drain();
        mark = logMark();
    }
    void TearDown() override { MainLoop::drain(); }
    // Runs after the fixtures' own members (their models) are gone. Then nothing but this fixture may
    // hold a transport: a task still waiting on one would keep it, and itself, alive after the test.
    ~SessionTest() override {
        for (const auto& t : transports) t->abandonPending();
        MainLoop::drain();
        std::vector<std::weak_ptr<ScriptedTransport>> left(transports.begin(), transports.end());
        transports.clear();
        for (const auto& t : left) EXPECT_TRUE(t.expired()) << "a task of the test still holds its transport";
    }

    SessionModel::Configuration configuration(std::shared_ptr<pairing::PairingIdentity> identity,
                                              Role role = Role::mac) {
        SessionModel::Configuration c;
        c.role = role;
        if (identity) c.identityProvider = [identity] { return identity; };
        else
            c.identityProvider = []() -> std::shared_ptr<pairing::PairingIdentity> {
                throw pairing::PairingError::keychain(pairing::keychainStatus::notAvailable);
            };
        c.cloudPreferences = preferences;
        c.pushRouteStore = routes;
        c.gateway = pushGateway;
        c.clock = clock;
        c.makeTransport = [this] {
            auto t = std::make_shared<ScriptedTransport>();
            t->trace = &trace;
            transports.push_back(t);
            return t;
        };
        c.features = {TerminalSharing::factory(), counting("file", fileChannels), counting("browser", browserChannels)};
        c.hooks = hooks;
        return c;
    }
    static FeatureFactory counting(std::string label, std::vector<std::shared_ptr<CountingFeature>>& made) {
        return [label, &made](FeatureHost&) {
            auto feature = std::make_shared<CountingFeature>(label);
            made.push_back(feature);
            return feature;
        };
    }
    std::shared_ptr<SessionModel> makeModel(std::shared_ptr<pairing::PairingIdentity> identity, Role role = Role::mac) {
        return SessionModel::create(configuration(std::move(identity), role));
    }
    static ScriptedTransport& transportOf(const SessionModel& m) {
        return static_cast<ScriptedTransport&>(*m.transport());
    }
    // The state in which a transport event or a teardown finds a model that is mid-exchange.
    static void enter(SessionModel& m, Phase phase) { m.setPhase(phase); }
    // A cloud exchange under way on the model, or its end, without running one.
    static void markCloudBusy(SessionModel& m, bool busy) { m.cloudExchange().setBusyForTesting(busy); }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<UserDefaults> preferences = UserDefaults::inMemory();
    std::shared_ptr<MemoryRouteStore> routes = std::make_shared<MemoryRouteStore>();
    // The gateway of every model made here: no address until a test names one, as none is built in.
    std::shared_ptr<signaling::PushGateway> pushGateway = std::make_shared<signaling::PushGateway>();
    std::vector<std::shared_ptr<ScriptedTransport>> transports;
    std::vector<std::shared_ptr<CountingFeature>> fileChannels;
    std::vector<std::shared_ptr<CountingFeature>> browserChannels;
    std::shared_ptr<TestHooks> hooks = std::make_shared<TestHooks>();
    std::vector<std::string> trace;
    std::uint64_t mark = 0;
};

}  // namespace vexa::session::testing
