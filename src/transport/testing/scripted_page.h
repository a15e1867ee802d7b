#pragma once
// A transport page that answers from a script: each method's replies are given at once, in order, and
// a method without replies stays pending until the test completes the recorded call.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "platform/webrtc/transport_page.h"
#include "transport/transport.h"

namespace vexa::transport::testing {

struct Call {
    std::string method;
    std::int64_t token;
    Transport::Options options;
    std::optional<std::string> scope;
    platform::webrtc::TransportPage::Completion done;
};

class ScriptedPage : public platform::webrtc::TransportPage {
public:
    Host host;
    std::vector<Call> calls;
    // The last reply of a method repeats.
    std::map<std::string, std::deque<Reply>> answers;
    int loads = 0;

    void attach(Host h) override { host = std::move(h); }
    void load() override { ++loads; }
    void call(const std::string& method, std::int64_t token, const Options& options,
              const std::optional<std::string>& scope, Completion done) override {
        calls.push_back({method, token, options, scope, done});
        auto it = answers.find(method);
        if (it == answers.end() || it->second.empty()) return;
        auto reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();  // the last answer repeats
        MainLoop::post([done, reply] { done(reply); });
    }
    void finishLoading() { host.loaded(); }
    // The connection's typed events, as an engine's page raises them for a host that hears them typed.
    void emit(std::int64_t token, platform::webrtc::PeerMessage message,
              std::optional<std::string> screen = std::nullopt) {
        host.typed->message(token, std::move(message), screen);
    }
    void emit(std::int64_t token, platform::webrtc::ConnectionState state, const std::string& detail = {},
              bool networkInterrupted = false) {
        host.typed->stateChanged(token, state, detail, networkInterrupted);
    }
    void emitChannel(std::int64_t token, const std::string& label, bool usable) {
        host.typed->channelChanged(token, label, usable);
    }
    void emitFrame(std::int64_t token, const std::string& label, std::string bytes) {
        host.typed->received(token, label, std::move(bytes));
    }
    void emitVideo(std::int64_t token, std::string packet, bool keyFrame, const std::string& screen = {}) {
        host.typed->videoPacket(token, std::move(packet), keyFrame, screen);
    }
    std::size_t count(const std::string& method) const {
        return std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.method == method; });
    }
};

}  // namespace vexa::transport::testing
