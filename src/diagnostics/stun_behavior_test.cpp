/*
 * Works out how a NAT maps and filters by comparing the endpoints that STUN servers report for
 * requests to different addresses and ports. All traffic goes through the caller's callbacks, so
 * the logic holds no socket. Mapping requests come first and are repeated to show that the
 * mappings are stable; the filtering requests follow only when those answers agree fully. Small
 * pure functions then turn the collected answers into the two verdicts, and doubtful evidence
 * gives unknown.
 */
#include "diagnostics/stun_behavior_test.h"

namespace vexa::diagnostics {

namespace {

using Mapping = NATDiagnosis::Mapping;
using Filtering = NATDiagnosis::Filtering;
using Change = STUNBinding::Change;
using Reply = STUNBehaviorTest::Reply;

struct Mappings {
    // What S and the alternate address reported on S's port, and what they reported when asked
    // again at the end.
    STUNEndpoint first, second, repeatFirst, repeatSecond;
    std::optional<STUNEndpoint> otherAlternate, otherPrimary;  // S2:3479 and S:3479, when answered
};

// With S and S2 on both ports, 40001 throughout is independent. Ports 40001 for S and 40002 for
// S2, whichever port was asked, give address; four different ports give addressPort. A partial
// match such as 40001, 40002, 40003, 40001 is unknown.
Mapping classify(const Mappings& m, bool otherPath) {
    // A mapping that changed between two identical requests makes the other comparisons
    // meaningless.
    if (m.repeatFirst != m.first || m.repeatSecond != m.second) return Mapping::unknown;
    if (m.second.ip != m.first.ip) return Mapping::differentIPs;
    // With only two destinations, different ports prove dependence but not its kind, and equal
    // ports are not taken as proof of independence.
    if (!otherPath || !m.otherAlternate || !m.otherPrimary)
        return m.second.port != m.first.port ? Mapping::dependent : Mapping::unknown;
    if (m.otherPrimary->ip != m.first.ip || m.otherAlternate->ip != m.first.ip) return Mapping::differentIPs;
    const auto p1 = m.first.port, p2 = m.second.port, p3 = m.otherAlternate->port, p4 = m.otherPrimary->port;
    if (p4 == p1 && p3 == p2) return p2 == p1 ? Mapping::independent : Mapping::address;
    const bool allDiffer = p1 != p2 && p1 != p3 && p1 != p4 && p2 != p3 && p2 != p4 && p3 != p4;
    return allDiffer ? Mapping::addressPort : Mapping::unknown;
}

enum class Heard { received, timeout, invalid };

// A change request counts when its answer came from where it was asked to come from, for our mapping.
Heard heard(const Reply& reply, const STUNEndpoint& origin, const STUNEndpoint& mapped) {
    if (reply.kind == Reply::Kind::timeout) return Heard::timeout;
    if (reply.isBinding() && reply.binding->origin == origin && reply.binding->mapped == mapped) return Heard::received;
    return Heard::invalid;
}

// An answer from the changed address but none from the changed port contradicts itself, so it
// counts as unknown. Silence is evidence only as a timeout; an invalid reply proves nothing.
Filtering filteringOf(Heard changedAddress, Heard changedPort) {
    if (changedAddress == Heard::received) return changedPort == Heard::received ? Filtering::independent : Filtering::unknown;
    if (changedAddress == Heard::invalid) return Filtering::unknown;
    switch (changedPort) {
        case Heard::received: return Filtering::address;
        case Heard::timeout: return Filtering::addressPort;
        case Heard::invalid: break;
    }
    return Filtering::unknown;
}

}  // namespace

// Gives no result only when the first request fails. Later failures still return the external
// address, with whatever could not be decided left unknown.
std::optional<STUNBehaviorTest::Result> STUNBehaviorTest::run(const STUNEndpoint& server, const std::string& host,
                                                              const Requests& requests) {
    const auto& S = server;
    auto mappingRequest = [&](const STUNEndpoint& destination) -> std::optional<STUNBinding> {
        // The guard is asked before each mapping request, so a run that stops partway sends no
        // more of them.
        if (!requests.guard(destination)) return std::nullopt;
        auto reply = requests.exchange(destination, destination, Change::none);
        if (!reply.isBinding()) return std::nullopt;
        return reply.binding;
    };

    const auto r1 = mappingRequest(S);
    if (!r1) return std::nullopt;
    const std::string m1 = r1->mapped.ip;
    requests.progress(NATDiagnosis::Stage::mapping);
    const Result giveUp{m1, Mapping::unknown, Filtering::unknown};

    STUNEndpoint alternate;
    const auto other = STUNBinding::alternateServer(S.ip, S.port, *r1);
    const bool otherPath = other.has_value();
    if (other) {
        alternate = {other->ip, S.port};
    } else if (auto fallback = requests.alternateServer(host)) {
        alternate = *fallback;
    } else {
        return giveUp;
    }
    if (alternate.ip == S.ip) return giveUp;
    const auto r2 = mappingRequest(alternate);
    if (!r2) return giveUp;

    Mappings mappings{r1->mapped, r2->mapped, {}, {}, {}, {}};
    std::optional<STUNBinding> r3, r4;
    const STUNEndpoint alternateOther{alternate.ip, alternatePort}, primaryOther{S.ip, alternatePort};
    // A failure here does not end the run; classify then falls back to comparing two destinations.
    if (otherPath) {
        r3 = mappingRequest(alternateOther);
        r4 = mappingRequest(primaryOther);
        if (r3) mappings.otherAlternate = r3->mapped;
        if (r4) mappings.otherPrimary = r4->mapped;
    }
    // The repeats come after all other mapping requests, so they cover the whole sequence.
    const auto r5 = mappingRequest(S);
    if (!r5) return giveUp;
    const auto r6 = mappingRequest(alternate);
    if (!r6) return giveUp;
    mappings.repeatFirst = r5->mapped;
    mappings.repeatSecond = r6->mapped;
    const auto mapping = classify(mappings, otherPath);
    const Result unfiltered{m1, mapping, Filtering::unknown};

    // Filtering is tested only when each server answered from the expected endpoint and both
    // mappings held. Otherwise silence could come from the server and not from the NAT.
    if (!otherPath || !r3 || !r4 || r4->origin != primaryOther || r3->origin != alternateOther ||
        STUNBinding::alternateServer(S.ip, S.port, *r5) != alternateOther || r5->mapped != r1->mapped ||
        r6->mapped != r2->mapped)
        return unfiltered;

    requests.progress(NATDiagnosis::Stage::filtering);
    // A fresh mapping on the second socket, so that nothing sent before opened the NAT's filter.
    const auto plain = [&] { return requests.transact(S, S, Change::none); };
    const auto rb = plain();
    // Only the address is compared with the first answer, since the second socket may well be
    // mapped to another port.
    if (!rb.isBinding() || STUNBinding::alternateServer(S.ip, S.port, *rb.binding) != alternateOther ||
        rb.binding->mapped.ip != m1)
        return unfiltered;
    const auto mb = rb.binding->mapped;
    // Both change requests go to S, so the alternate endpoints are never contacted from this
    // socket and their answers test the filter.
    const auto ci = heard(requests.transact(S, alternateOther, Change::addressAndPort), alternateOther, mb);
    const auto cp = heard(requests.transact(S, primaryOther, Change::port), primaryOther, mb);
    // Asked last to show that the mapping survived; if it had moved, the silence before it would
    // say nothing about filtering.
    const auto rd = plain();
    if (!rd.isBinding() || STUNBinding::alternateServer(S.ip, S.port, *rd.binding) != alternateOther ||
        rd.binding->mapped != mb)
        return unfiltered;
    return Result{m1, mapping, filteringOf(ci, cp)};
}

}  // namespace vexa::diagnostics
