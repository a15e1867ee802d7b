/*
 * Samples the broadcast Wi-Fi and wired interfaces in a coroutine and publishes the allowed
 * interfaces, names and gateways it finds. A change of the rules or of a watched fact goes through
 * `restartSampling`, which raises the generation, ends the running sample, empties the published
 * lists and, with the rules on, refreshes again. A separate loop refreshes on the roaming
 * interval. Callers of `refresh` share one `SampleRun`, and a sample publishes only while its
 * generation is current, so readings taken under old rules are dropped.
 */
#include "lan/lan_connection_monitor.h"

#include <algorithm>

#include "base/lock_or_cancel.h"
#include "base/main_loop.h"
#include "base/unicode.h"

namespace vexa::lan {

using platform::net::InterfaceKind;

// One sample in flight; every caller of `refresh` waits for its end, applied or dropped.
struct LANConnectionMonitor::SampleRun {
    TaskHandle task;
    bool ended = false;
    std::vector<std::coroutine_handle<>> waiters;
    // Waiters are moved out and resumed from the main loop, not inline, so none of them runs in
    // the middle of the caller, for instance before `restartSampling` has emptied the lists. The
    // flag turns a second call into a no-op.
    void end() {
        if (ended) return;
        ended = true;
        for (auto h : std::exchange(waiters, {})) MainLoop::post([h] { h.resume(); });
    }
};

namespace {

// Awaits the end of a run. `keep` shares ownership of the run, so the two raw pointers into it
// stay valid while the caller is suspended, even if the monitor lets go of the run.
struct SampleEnded {
    std::shared_ptr<void> keep;
    bool* ended;
    std::vector<std::coroutine_handle<>>* waiters;
    bool await_ready() const noexcept { return *ended; }
    void await_suspend(std::coroutine_handle<> h) { waiters->push_back(h); }
    void await_resume() const noexcept {}
};

bool lessByText(const LANGateway& a, const LANGateway& b) {
    if (a.ip != b.ip) return a.ip < b.ip;
    return a.mac < b.mac;
}

}  // namespace

std::shared_ptr<LANConnectionMonitor> LANConnectionMonitor::system(std::shared_ptr<UserDefaults> defaults,
                                                                   std::shared_ptr<Clock> clock) {
    return make(platform::net::NetworkFacts::system(), std::move(defaults), std::move(clock));
}

std::shared_ptr<LANConnectionMonitor> LANConnectionMonitor::make(std::shared_ptr<platform::net::NetworkFacts> facts,
                                                                 std::shared_ptr<UserDefaults> defaults,
                                                                 std::shared_ptr<Clock> clock) {
    std::shared_ptr<LANConnectionMonitor> monitor(
        new LANConnectionMonitor(std::move(facts), std::move(defaults), std::move(clock)));
    // Cannot move into the constructor: `weak_from_this` yields an empty pointer until a
    // shared_ptr owns the object.
    monitor->begin();
    return monitor;
}

// `rules` is declared before `defaults_`, so it is loaded while the `defaults` argument still
// holds its pointer; members initialise in order of declaration.
LANConnectionMonitor::LANConnectionMonitor(std::shared_ptr<platform::net::NetworkFacts> facts,
                                           std::shared_ptr<UserDefaults> defaults, std::shared_ptr<Clock> clock)
    : rules(LANConnectionRules::load(*defaults)),
      facts_(std::move(facts)),
      defaults_(std::move(defaults)),
      clock_(std::move(clock)) {}

LANConnectionMonitor::~LANConnectionMonitor() {
    if (sampling_) {
        sampling_->task.cancel();
        // Without this, callers suspended in `refresh` would never resume. `isAllowed` then finds
        // its weak pointer expired and answers false.
        sampling_->end();
    }
}

void LANConnectionMonitor::begin() {
    // Taken before connecting, so the first change signal is compared with real facts and not with
    // an empty snapshot.
    lanState_ = readStoreSnapshot();
    std::weak_ptr<LANConnectionMonitor> weak = weak_from_this();
    factsObservation_ = facts_->changed.connect([weak] {
        if (auto self = weak.lock()) self->storeChanged();
    });
    updateObservation();
    restartSampling();
}

LANStoreSnapshot LANConnectionMonitor::readStoreSnapshot() const {
    LANStoreSnapshot snapshot;
    for (const auto& f : facts_->interfaces()) {
        if (!f.broadcast || f.interface.kind == InterfaceKind::other) continue;
        snapshot.values[f.interface.name] = {f.addresses, f.up, f.ipv4Routers, f.ssid, f.bssid};
    }
    return snapshot;
}

void LANConnectionMonitor::storeChanged() {
    auto snapshot = readStoreSnapshot();
    // The signal may concern facts that are not watched. Entries are keyed by interface name, so a
    // different order of interfaces does not count as a change either.
    if (snapshot == lanState_) return;
    lanState_ = std::move(snapshot);
    restartSampling();
}

void LANConnectionMonitor::setRules(LANConnectionRules value) {
    // Copied before the assignment, because `updateRules` needs the old value to tell whether
    // anything changed.
    const auto previous = rules.get();
    rules.set(std::move(value));
    updateRules(previous);
}

void LANConnectionMonitor::updateRules(const LANConnectionRules& previous) {
    if (rules.get() == previous) return;
    restartSampling();
    rules->save(*defaults_);
    updateObservation();
}

void LANConnectionMonitor::restartSampling() {
    // Raised even when the rules are off, so an `isAllowed` call that is still waiting sees that
    // its answer is outdated.
    ++generation_;
    // Detached before it is ended, so the next `refresh` starts a new run instead of joining the
    // cancelled one.
    if (auto run = std::exchange(sampling_, nullptr)) {
        run->task.cancel();
        run->end();
    }
    restart_.cancel();
    // Lists that are already empty are not set again, which spares observers a repeated empty
    // value. This comes before the check of the rules, so switching them off also clears the
    // lists.
    if (!allowedInterfaces->empty()) allowedInterfaces.set({});
    if (!currentSSIDs->empty()) currentSSIDs.set({});
    if (!currentGateways->empty()) currentGateways.set({});
    if (!rules->isEnabled) return;
    std::weak_ptr<LANConnectionMonitor> weak = weak_from_this();
    // The weak pointer is a parameter, not a capture: parameters are copied into the coroutine's
    // frame, while captures would die with the lambda when this method returns. The strong
    // reference is dropped before the wait so that a sample in flight does not keep the monitor
    // alive.
    auto body = [](std::weak_ptr<LANConnectionMonitor> weak) -> Task<void> {
        auto self = lockOrCancel(weak);
        Task<void> refreshing = self->refresh();
        self.reset();
        co_await std::move(refreshing);
    };
    restart_ = spawn(body(weak));
}

void LANConnectionMonitor::updateObservation() {
    // The old loop is stopped first, so at most one runs, and each change of rules starts its
    // interval afresh.
    roaming_.cancel();
    // Without a location permission on this system, Wi-Fi names always count as authorised.
    if (rules->isEnabled) roaming_ = spawn(roam(weak_from_this(), clock_));
}

// Sleeps before its first refresh, since `restartSampling` already takes care of the immediate
// one. The clock is passed separately so that sleeping needs no reference to the monitor.
Task<void> LANConnectionMonitor::roam(std::weak_ptr<LANConnectionMonitor> weak, std::shared_ptr<Clock> clock) {
    for (;;) {
        auto sleeping = sleepFor(*clock, roamingInterval);
        co_await sleeping;
        auto self = lockOrCancel(weak);
        Task<void> refreshing = self->refresh();
        self.reset();
        co_await std::move(refreshing);
        if (co_await isCancelled()) co_return;
    }
}

Task<void> LANConnectionMonitor::refresh() {
    if (!rules->isEnabled) co_return;
    auto run = sampling_;
    if (!run) {
        run = std::make_shared<SampleRun>();
        sampling_ = run;
        run->task = spawn(sample(weak_from_this(), generation_, run));
    }
    SampleEnded ended{run, &run->ended, &run->waiters};
    // No member is touched after this suspension, because the monitor may be gone by the time the
    // caller resumes.
    co_await ended;
}

Task<bool> LANConnectionMonitor::isAllowed(NetworkInterface interface) {
    // Noted before waiting. If the generation moves meanwhile, the answer is false even when the
    // new rules would allow the interface too.
    const auto noted = generation_;
    std::weak_ptr<LANConnectionMonitor> weak = weak_from_this();
    Task<void> refreshing = refresh();
    co_await std::move(refreshing);
    auto self = weak.lock();
    if (!self || self->generation_ != noted || !self->rules->isEnabled) co_return false;
    if (co_await isCancelled()) co_return false;
    for (const auto& allowed : self->allowedInterfaces.get())
        if (allowed.index == interface.index && allowed.name == interface.name) co_return true;
    co_return false;
}

std::vector<LANConnectionMonitor::Membership> LANConnectionMonitor::readMemberships() const {
    std::vector<Membership> out;
    const auto& r = rules.get();
    if (!r.isEnabled) return out;
    for (const auto& f : facts_->interfaces()) {
        const bool hasRouters = r.gatewayAccessGranted && !f.ipv4Routers.empty();
        const bool isWifi = f.interface.kind == InterfaceKind::wifi;
        // Without usable routers only Wi-Fi remains of interest, since a wired link has no name to
        // match.
        if (!hasRouters && !isWifi) continue;
        if (!f.broadcast || f.interface.kind == InterfaceKind::other) continue;
        Membership m{f.interface, std::nullopt, {}};
        if (isWifi && f.ssid) {
            std::string name(f.ssid->begin(), f.ssid->end());
            // A name that is not valid UTF-8 is left out, but the interface stays and can still
            // match by gateway.
            if (isValidUtf8(name)) m.ssid = std::move(name);
        }
        if (hasRouters) {
            // The set merges routers that parse to the same literal, so each is looked up once per
            // interface.
            std::set<std::string> routers;
            for (const auto& router : f.ipv4Routers)
                if (auto parsed = platform::net::LANInterfaceAddresses::parseAddress(router))
                    routers.insert(parsed->literal);
            for (const auto& n : facts_->neighbours(routers, f.interface.index))
                if (auto gateway = LANGateway::normalized(n.ip, n.mac)) m.routers.push_back(*gateway);
        }
        out.push_back(std::move(m));
    }
    std::sort(out.begin(), out.end(),
              [](const Membership& a, const Membership& b) { return a.interface.name < b.interface.name; });
    return out;
}

Task<void> LANConnectionMonitor::sample(std::weak_ptr<LANConnectionMonitor> weak, std::uint64_t generation,
                                        std::shared_ptr<SampleRun> run) {
    // Lets other callers of refresh join this sample before it reads.
    auto yielding = yieldToMainLoop();
    co_await yielding;
    auto self = weak.lock();
    if (!self) co_return;
    const auto memberships = self->readMemberships();
    const bool cancelled = co_await isCancelled();
    // Checked after the last suspension. The run need not be ended here: `restartSampling`, which
    // raises the generation, has already ended it along with cancelling its task.
    if (self->generation_ != generation || cancelled) co_return;

    std::vector<std::string> names;
    for (const auto& m : memberships)
        if (m.ssid && !containsMatching(*m.ssid, names)) names.push_back(*m.ssid);

    std::vector<LANGateway> gateways;
    for (const auto& m : memberships)
        for (const auto& g : m.routers)
            if (std::find(gateways.begin(), gateways.end(), g) == gateways.end()) gateways.push_back(g);
    std::sort(gateways.begin(), gateways.end(), lessByText);

    const auto& r = self->rules.get();
    std::vector<NetworkInterface> allowed;
    for (const auto& m : memberships) {
        if (!r.isEnabled) break;
        // A name or a gateway is enough on its own. `legacyGatewayIPs` is not consulted, so a bare
        // address without a MAC allows nothing.
        const bool byName = m.interface.kind == InterfaceKind::wifi && m.ssid && containsMatching(*m.ssid, r.ssids);
        bool byGateway = false;
        if (r.gatewayAccessGranted)
            for (const auto& g : m.routers)
                if (std::find(r.gateways.begin(), r.gateways.end(), g) != r.gateways.end()) byGateway = true;
        if (byName || byGateway) allowed.push_back(m.interface);
    }

    // Names and gateways are published before the allowed interfaces, so an observer of the latter
    // already sees the names and gateways of the same sample. Unchanged values are not set again.
    if (self->currentGateways.get() != gateways) self->currentGateways.set(gateways);
    bool sameNames = self->currentSSIDs->size() == names.size();
    for (std::size_t i = 0; sameNames && i < names.size(); ++i)
        sameNames = utf8Equal(self->currentSSIDs.get()[i], names[i]);
    if (!sameNames) self->currentSSIDs.set(names);
    if (self->allowedInterfaces.get() != allowed) self->allowedInterfaces.set(allowed);
    // Cleared before the waiters are released, so a waiter that refreshes again gets a new sample.
    // The comparison keeps a newer run from being cleared by an older one.
    if (self->sampling_ == run) self->sampling_.reset();
    run->end();
}

}  // namespace vexa::lan
