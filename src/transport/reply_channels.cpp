// The link's questions during ICE: its local description made fit for the direct route, and the router
// port mapping of the connection's UDP port. Every question gets exactly one answer; a scoping that
// cannot be done is refused with "transport.connection.changed", and the mapping answers false without one.
#include "base/debug_log.h"
#include "diagnostics/candidate_inspection.h"
#include "lan/hotspot_ice_addresses.h"
#include "transport/selected_ice_host_lookup.h"
#include "transport/transport.h"

namespace vexa::transport {

namespace {

using Answering = std::function<void(QuestionAnswer)>;
constexpr const char* kChanged = "transport.connection.changed";

// Turns the outcome of answerScopedICE into the single answer: a text, even an empty one, goes
// back as it is, while no result or an exception becomes the refusal.
Task<void> replyScopedICE(std::weak_ptr<Transport> weak, questions::ScopedICE question, Answering done) {
    std::optional<std::string> answer;
    Task<std::optional<std::string>> asking = Transport::answerScopedICE(weak, std::move(question));
    try {
        answer = co_await std::move(asking);
    } catch (...) {
        answer.reset();
    }
    if (answer) done(std::move(*answer));
    else done(platform::webrtc::Refusal{kChanged});
}

Task<void> replyGatewayMapping(std::weak_ptr<Transport> weak, Question question, Answering done) {
    // False is both the starting value and the answer after an exception, so a failed mapping
    // reads as no mapping.
    QuestionAnswer answer = false;
    Task<QuestionAnswer> asking = Transport::answerGatewayMapping(weak, std::move(question));
    try {
        answer = co_await std::move(asking);
    } catch (...) {
        answer = false;
    }
    // Called outside the try block, so an exception thrown by the callback cannot lead to a second
    // answer.
    done(std::move(answer));
}

}  // namespace

void Transport::answerQuestion(std::weak_ptr<Transport> weak, Question question, Answering done) {
    // With the transport already gone, either kind of question is refused at once and no task is
    // started.
    if (!weak.lock()) return done(platform::webrtc::Refusal{kChanged});
    if (auto* scoped = std::get_if<questions::ScopedICE>(&question)) {
        spawn(replyScopedICE(weak, std::move(*scoped), std::move(done)));
        return;
    }
    spawn(replyGatewayMapping(weak, std::move(question), std::move(done)));
}

// Returns the rewritten description, an empty text to keep the gathered one, or nothing for a
// refusal. The transport is held only between waits, and its generation is compared again after
// each wait, since a new connection may have begun meanwhile.
Task<std::optional<std::string>> Transport::answerScopedICE(std::weak_ptr<Transport> weak,
                                                            questions::ScopedICE question) {
    std::optional<std::string> scoped;
    std::optional<std::uint16_t> port;
    std::string local, peer;
    Task<std::string> scoping;
    const auto token = question.token;
    const bool complete = question.complete;
    const std::string description = std::move(question.sdp);
    auto self = weak.lock();
    if (!self || self->generation() != token || !self->hotspotAddresses_) co_return std::nullopt;
    // Copied out, because the transport may be gone or hold other addresses by the time the
    // scoping ends.
    local = self->hotspotAddresses_->first;
    peer = self->hotspotAddresses_->second;
    self.reset();
    {
        const lan::HotspotICEAddresses addresses{local, peer};
        lan::HotspotICEAddresses::Resolver resolver = [local](std::string name) {
            return SelectedICEHostLookup::confirm(std::move(name), local);
        };
        lan::HotspotICEAddresses::NameCheck nameOf = [](std::string_view host) { return mdnsCandidateName(host); };
        scoping = addresses.resolveAndRewrite(description, true, resolver, nameOf);
    }
    try {
        scoped = co_await std::move(scoping);
    } catch (const CancellationError&) {
        // Passed on so that a cancelled scoping does not go on to the port inspection below;
        // replyScopedICE turns it into the refusal.
        throw;
    } catch (...) {
        scoped.reset();  // a description the scoping cannot take is no result
    }
    self = weak.lock();
    if (!self || self->generation() != token) co_return std::nullopt;
    if (scoped) co_return scoped;
    // While gathering goes on, a failed scoping just keeps the gathered description. Only a
    // complete one is worth inspecting for its port.
    if (!complete) co_return std::string();
    self.reset();
    // Second attempt: find a port for the local address in the candidates, then rewrite the
    // description with it. Without a port the gathered description stays.
    port = co_await diagnostics::inspectSDPCandidates(description, local, false);
    self = weak.lock();
    if (!self || self->generation() != token) co_return std::nullopt;
    if (!port) {
        DebugLogStore::log("direct.ice.port.unmatched");
        co_return std::string();
    }
    DebugLogStore::log("direct.ice.port.proved");
    try {
        const auto lines = lan::HotspotICEAddresses::checkedLines(description);
        co_return lan::HotspotICEAddresses::rewrite(lines, local, {}, *port);
    } catch (...) {
        // The port was found but the description could not be rewritten, so this ends in a refusal
        // and not in the empty text.
        co_return std::nullopt;
    }
}

Task<QuestionAnswer> Transport::answerGatewayMapping(std::weak_ptr<Transport> weak, Question question) {
    bool opened = false;
    Task<bool> opening;
    // Each question type has a token, so one visitor reads it before the kind is known.
    const auto token = std::visit([](const auto& q) { return q.token; }, question);
    auto self = weak.lock();
    if (!self || self->generation() != token || !self->allowsGatewayMapping_) co_return false;
    auto& session = *self->gatewayMapping_;
    if (const auto* prepare = std::get_if<questions::PrepareMapping>(&question)) {
        MappingPlan plan;
        plan.endpoints = session.prepare(prepare->sdp);
        const auto first = session.firstPreparedAddress();
        // Needs a first address: without that test, two absent addresses could compare equal and
        // report differing ports.
        plan.differentPorts = first && session.differingPortsAddress() == first;
        if (plan.differentPorts) DebugLogStore::log("gateway.mapping.stun-ports-differ");
        co_return std::move(plan);
    }
    if (const auto* open = std::get_if<questions::OpenMapping>(&question)) {
        const auto count = open->count;
        // Checked before the cast to int: 1, 2 and 3 go on, while 0 or 4 answers false and opens
        // nothing.
        if (count < 1 || count > 3) co_return false;
        std::weak_ptr<GatewayMappingSession> mapping = self->gatewayMapping_;
        // Lets go of the transport before the wait, so that an opening in progress does not keep
        // it alive; the session is passed on weakly too.
        self.reset();
        opening = GatewayMappingSession::open(mapping, static_cast<int>(count));
        opened = co_await std::move(opening);
        co_return opened;
    }
    if (std::holds_alternative<questions::MappingConnected>(question)) session.markICEConnected();
    if (std::holds_alternative<questions::StopMapping>(question)) session.stop();
    // The connected and stop questions end here as well; their false says nothing about success.
    co_return false;
}

}  // namespace vexa::transport
