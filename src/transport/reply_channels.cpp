// The page's two questions during ICE: "scopedICE" (its local description made fit for the direct
// route) and "gatewayMapping" (the router port mapping of the connection's UDP port). Every question
// gets exactly one answer; a refused one gets the error text "transport.connection.changed".
//
// Answers are texts: the scoped description itself, and for the mapping the JSON form of its value
// (false, "" or {"endpoints": [...], "differentPorts": bool}).
#include <nlohmann/json.hpp>

#include "base/debug_log.h"
#include "diagnostics/candidate_inspection.h"
#include "lan/hotspot_ice_addresses.h"
#include "transport/selected_ice_host_lookup.h"
#include "transport/transport.h"

namespace vexa::transport {

namespace {

using Reply = platform::webrtc::TransportPage::Reply;
using platform::webrtc::PageBody;
constexpr const char* kChanged = "transport.connection.changed";

std::optional<std::int64_t> integerField(const PageBody& body, const std::string& key) {
    auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    if (auto* v = std::get_if<std::int64_t>(&it->second)) return *v;
    return std::nullopt;
}

std::optional<std::string> textField(const PageBody& body, const std::string& key) {
    auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    if (auto* v = std::get_if<std::string>(&it->second)) return *v;
    return std::nullopt;
}

bool booleanField(const PageBody& body, const std::string& key) {
    auto it = body.find(key);
    if (it == body.end()) return false;
    if (auto* v = std::get_if<bool>(&it->second)) return *v;
    return false;
}

Task<void> replyScopedICE(std::weak_ptr<Transport> weak, std::string description, std::int64_t token, PageBody body,
                          platform::webrtc::TransportPage::Completion done) {
    std::optional<std::string> answer;
    Task<std::optional<std::string>> asking =
        Transport::answerScopedICE(weak, std::move(description), token, std::move(body));
    try {
        answer = co_await std::move(asking);
    } catch (...) {
        answer.reset();
    }
    done(answer ? Reply::ofValue(*answer) : Reply::ofError(kChanged));
}

Task<void> replyGatewayMapping(std::weak_ptr<Transport> weak, std::int64_t token, PageBody body,
                               platform::webrtc::TransportPage::Completion done) {
    std::string answer = "false";
    Task<std::string> asking = Transport::answerGatewayMapping(weak, token, std::move(body));
    try {
        answer = co_await std::move(asking);
    } catch (...) {
        answer = "false";
    }
    done(Reply::ofValue(answer));
}

}  // namespace

void Transport::answerQuestion(std::weak_ptr<Transport> weak, const std::string& handler, const PageBody& body,
                               platform::webrtc::TransportPage::Completion done) {
    if (!weak.lock()) return done(Reply::ofError(kChanged));
    const auto token = integerField(body, "token");
    if (!token) return done(Reply::ofError(kChanged));
    if (handler == "gatewayMapping") {
        spawn(replyGatewayMapping(weak, *token, body, std::move(done)));
        return;
    }
    auto description = textField(body, "sdp");
    if (!description) return done(Reply::ofError(kChanged));
    spawn(replyScopedICE(weak, std::move(*description), *token, body, std::move(done)));
}

Task<std::optional<std::string>> Transport::answerScopedICE(std::weak_ptr<Transport> weak, std::string description,
                                                            std::int64_t token, PageBody body) {
    std::optional<std::string> scoped;
    std::optional<std::uint16_t> port;
    std::string local, peer;
    Task<std::string> scoping;
    const bool complete = booleanField(body, "complete");
    auto self = weak.lock();
    if (!self || self->generation() != token || !self->hotspotAddresses_) co_return std::nullopt;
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
        throw;
    } catch (...) {
        scoped.reset();  // a description the scoping cannot take is no result
    }
    self = weak.lock();
    if (!self || self->generation() != token) co_return std::nullopt;
    if (scoped) co_return scoped;
    if (!complete) co_return std::string();
    self.reset();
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
        co_return std::nullopt;
    }
}

Task<std::string> Transport::answerGatewayMapping(std::weak_ptr<Transport> weak, std::int64_t token, PageBody body) {
    bool opened = false;
    Task<bool> opening;
    auto self = weak.lock();
    if (!self || self->generation() != token || !self->allowsGatewayMapping_) co_return "false";
    const auto op = textField(body, "op");
    if (!op) co_return "false";
    auto& session = *self->gatewayMapping_;
    if (*op == "prepare") {
        const auto description = textField(body, "sdp");
        if (!description) co_return nlohmann::json("").dump();
        const auto endpoints = session.prepare(*description);
        const auto first = session.firstPreparedAddress();
        const bool different = first && session.differingPortsAddress() == first;
        if (different) DebugLogStore::log("gateway.mapping.stun-ports-differ");
        co_return nlohmann::json{{"endpoints", endpoints}, {"differentPorts", different}}.dump();
    }
    if (*op == "open") {
        const auto count = integerField(body, "count");
        if (!count || *count < 1 || *count > 3) co_return "false";
        std::weak_ptr<GatewayMappingSession> mapping = self->gatewayMapping_;
        self.reset();
        opening = GatewayMappingSession::open(mapping, static_cast<int>(*count));
        opened = co_await std::move(opening);
        co_return opened ? "true" : "false";
    }
    if (*op == "iceConnected") {
        session.markICEConnected();
        co_return "false";
    }
    if (*op == "stop") session.stop();
    co_return "false";
}

}  // namespace vexa::transport
