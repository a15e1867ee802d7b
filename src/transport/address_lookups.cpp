/*
 * Answers repeated address questions from short-lived results. Interface and route samples are
 * taken on the spot and kept with their time, while a host name lookup runs as a spawned task
 * around a shared record. resolveSelectedHost starts or joins that record, lookUp fills it and
 * wakes those waiting, and awaitLookup is the caller's side. There are no locks, so the shared
 * state relies on everything running on the main thread.
 */
#include "transport/address_lookups.h"

#include <algorithm>

#include "transport/selected_ice_host_lookup.h"

namespace vexa::transport {

namespace {

using L = platform::net::LANInterfaceAddresses;

constexpr auto interfaceSampleLifetime = std::chrono::seconds(3);
constexpr auto routeSampleLifetime = std::chrono::seconds(3);
constexpr auto hostLookupReuse = std::chrono::seconds(5);

Task<std::optional<std::string>> none() { co_return std::nullopt; }

}  // namespace

// Shared by the member, the running task and the waiting callers, so replacing or resetting the
// member does not free a record still in use. Callers join `waiters` only while `done` is false.
struct AddressLookups::HostLookup {
    std::string host;
    Duration started{};
    TaskHandle task;
    bool done = false;
    std::optional<std::string> value;
    std::vector<Resolver<std::optional<std::string>>> waiters;
};

AddressLookups::AddressLookups(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

AddressLookups::~AddressLookups() {
    if (hostLookup_) hostLookup_->task.cancel();
}

void AddressLookups::reset() {
    interfaceSample_.reset();
    routeSample_.reset();
    if (hostLookup_) hostLookup_->task.cancel();
    hostLookup_.reset();
}

L::Snapshot AddressLookups::interfaceSnapshot() {
    const auto now = clock_->continuousNow();
    if (interfaceSample_ && now - interfaceSample_->first < interfaceSampleLifetime) return interfaceSample_->second;
    interfaceSample_ = std::make_pair(now, L::current());
    return interfaceSample_->second;
}

std::optional<std::string> AddressLookups::routeSource(const std::string& host, std::uint16_t port) {
    const auto now = clock_->continuousNow();
    // One route is remembered, so calls that alternate between two hosts sample each time. An
    // empty result is kept for the three seconds like any other.
    if (routeSample_ && routeSample_->host == host && routeSample_->port == port &&
        now - routeSample_->time < routeSampleLifetime)
        return routeSample_->result;
    routeSample_ = RouteSample{now, host, port, L::sourceAddress(host, port)};
    return routeSample_->result;
}

Task<std::optional<std::string>> AddressLookups::resolveSelectedHost(std::string selection) {
    const auto name = mdnsCandidateName(selection);
    if (!name) return none();
    const auto now = clock_->continuousNow();
    auto lookup = hostLookup_;
    // Age counts from the start of the lookup, not from its answer: one still running after five
    // seconds is cancelled and replaced, as is one for another name.
    if (!lookup || lookup->host != *name || now - lookup->started >= hostLookupReuse) {
        if (lookup) lookup->task.cancel();
        lookup = std::make_shared<HostLookup>();
        lookup->host = *name;
        lookup->started = now;
        hostLookup_ = lookup;
        lookup->task = spawn(lookUp(lookup));
    }
    return awaitLookup(std::move(lookup));
}

Task<void> AddressLookups::lookUp(std::shared_ptr<HostLookup> lookup) {
    auto task = SelectedICEHostLookup::resolve(lookup->host);
    auto value = co_await std::move(task);
    // The answer is stored before anyone is woken, so a caller arriving meanwhile reads it instead
    // of joining the list. The exchange empties the list first, which keeps the loop off a vector
    // that could change under it.
    lookup->done = true;
    lookup->value = value;
    for (auto& waiter : std::exchange(lookup->waiters, {})) waiter.resolve(value);
}

Task<std::optional<std::string>> AddressLookups::awaitLookup(std::shared_ptr<HostLookup> lookup) {
    if (lookup->done) co_return lookup->value;
    auto wait = [lookup](Resolver<std::optional<std::string>> r) { lookup->waiters.push_back(r); };
    auto answered = suspendWith<std::optional<std::string>>(std::move(wait));
    co_return co_await std::move(answered);
}

void AddressLookups::describeLocalSide(ConnectionStatistics& sample, const std::optional<HotspotAddresses>& hotspot) {
    using Candidate = ConnectionStatistics::Candidate;
    const auto snapshot = interfaceSnapshot();
    sample.updateSubnetRoute(snapshot.assignedLAN, snapshot.subnets);
    // A literal address already names the local side, so nothing is estimated; the subnet route
    // above is updated either way.
    if (sample.localCandidate && sample.localCandidate->address && isAddressLiteral(*sample.localCandidate->address))
        return;
    sample.localInterfaceAddresses = hotspot ? std::vector<std::string>{hotspot->first} : snapshot.onDevice;
    const auto& remote = sample.remoteCandidate;
    // bothDirectUDP stays first: the dereferences after it rely on both candidates being there.
    if (sample.bothDirectUDP() && sample.localCandidate->candidateType == "host" &&
        !sample.peerObservedLocalCandidate && remote->address && isAddressLiteral(*remote->address) && remote->port) {
        const auto normal = Candidate{remote->address, {}, {}, {}, {}}.parsedAddress();
        // On a hotspot the route is sampled only if the remote address, in its parsed form, is the
        // hotspot peer's.
        if (!hotspot || (normal && *normal == hotspot->second)) {
            sample.estimatedLocalSource = routeSource(normal.value_or(*remote->address), *remote->port);
        }
    }
}

std::vector<std::string> AddressLookups::addressesToShare(const std::optional<HotspotAddresses>& hotspot,
                                                          const std::optional<std::string>& selected) {
    if (hotspot) return {hotspot->first};
    const auto snapshot = interfaceSnapshot();
    auto addresses = snapshot.shareableLAN;
    if (selected && snapshot.assignedLAN.contains(*selected) &&
        std::find(addresses.begin(), addresses.end(), *selected) == addresses.end()) {
        // The chosen address leads and at most seven others follow: X with a list of nine, A to I,
        // gives X and A to G. A selected address already in the list leaves the list and its order
        // as they are.
        addresses = {*selected};
        for (std::size_t i = 0; i < std::min<std::size_t>(7, snapshot.shareableLAN.size()); ++i)
            addresses.push_back(snapshot.shareableLAN[i]);
    }
    return addresses;
}

}  // namespace vexa::transport
