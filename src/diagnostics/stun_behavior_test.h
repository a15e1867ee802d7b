#pragma once
// How the NAT maps and filters UDP, by the mapping and filtering tests of RFC 5780 against a STUN server
// and its alternate address. The requests themselves are the NAT probe's (its sockets, route checks,
// pacing and retransmissions), given as functions; this decides which destinations are asked in which
// order, which replies count and what they mean. Blocking; runs on the probe's thread.

#include <functional>
#include <optional>
#include <string>

#include "diagnostics/nat_diagnosis.h"
#include "diagnostics/stun_binding.h"

namespace vexa::diagnostics {

struct STUNBehaviorTest {
    struct Reply {
        enum class Kind { binding, timeout, invalid };
        Kind kind = Kind::invalid;
        std::optional<STUNBinding> binding;  // set for `binding` only

        static Reply of(STUNBinding binding) { return {Kind::binding, std::move(binding)}; }
        static Reply timedOut() { return {Kind::timeout, std::nullopt}; }
        static Reply failed() { return {Kind::invalid, std::nullopt}; }
        bool isBinding() const { return kind == Kind::binding; }
    };

    struct Requests {
        // Before each mapping request: not cancelled, within the deadline, and the route toward the
        // destination still leaves from the run's source address.
        std::function<bool(const STUNEndpoint& destination)> guard;
        // One mapping request on the first socket; the answer must come from `responder`.
        std::function<Reply(const STUNEndpoint& destination, const STUNEndpoint& responder, STUNBinding::Change)>
            exchange;
        // One filtering request on the second socket, with its own checks of cancel, deadline and route.
        std::function<Reply(const STUNEndpoint& destination, const STUNEndpoint& responder, STUNBinding::Change)>
            transact;
        // Another default server for a tested server that names no usable alternate.
        std::function<std::optional<STUNEndpoint>(const std::string& host)> alternateServer;
        std::function<void(NATDiagnosis::Stage)> progress;
    };

    struct Result {
        std::string external;  // the first binding's mapped address
        NATDiagnosis::Mapping mapping = NATDiagnosis::Mapping::unknown;
        NATDiagnosis::Filtering filtering = NATDiagnosis::Filtering::unknown;
        bool operator==(const Result&) const = default;
    };

    // None when not even the first binding succeeded.
    static std::optional<Result> run(const STUNEndpoint& server, const std::string& host, const Requests& requests);

    static constexpr std::uint16_t alternatePort = 3479;
};

}  // namespace vexa::diagnostics
