#pragma once
// A link that answers from a script, in the words of the page's named calls (transport/page): each
// method's replies are given at once, in order, and a method without replies stays pending until the
// test completes the recorded call. Its events are the test's to raise.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "transport/page/transport_page.h"
#include "transport/peer_link.h"

namespace vexa::transport::testing {

using Reply = TransportPage::Reply;
using Options = TransportPage::Options;

// A request or bytes as the named call they stand for.
struct Call {
    std::string method;
    std::int64_t token;
    Options options;
    std::optional<std::string> scope;
    TransportPage::Completion done;
};

class ScriptedLink : public PeerLink {
public:
    Events events;
    std::vector<Call> calls;
    // The last reply of a method repeats.
    std::map<std::string, std::deque<Reply>> answers;
    int loads = 0;

    void attach(Events e) override { events = std::move(e); }
    void load(std::function<void(std::optional<std::string>)> done) override {
        ++loads;
        loading_ = std::move(done);
    }
    void request(std::int64_t token, const platform::webrtc::Request& request,
                 const std::optional<std::string>& scope, platform::webrtc::Answered done) override {
        auto [method, options] = TransportPage::namedCall(request);
        record(std::move(method), token, std::move(options), scope, std::move(done));
    }
    void send(std::int64_t token, platform::webrtc::Payload payload, const std::optional<std::string>& scope,
              platform::webrtc::Answered done) override {
        auto [method, options] = TransportPage::namedCall(payload);
        record(std::move(method), token, std::move(options), scope, std::move(done));
    }
    // The engine's load ends, well or with the error text.
    void finishLoading() {
        if (loading_) loading_(std::nullopt);
    }
    void failLoading(std::string error) {
        if (loading_) loading_(std::move(error));
    }
    // The connection's typed events, as the engine link raises them.
    void emit(std::int64_t token, platform::webrtc::PeerMessage message,
              std::optional<std::string> screen = std::nullopt) {
        events.message(token, std::move(message), screen);
    }
    void emit(std::int64_t token, platform::webrtc::ConnectionState state, const std::string& detail = {},
              bool networkInterrupted = false) {
        events.stateChanged(token, state, detail, networkInterrupted);
    }
    void emitChannel(std::int64_t token, const std::string& label, bool usable) {
        events.channelChanged(token, label, usable);
    }
    void emitFrame(std::int64_t token, const std::string& label, std::string bytes) {
        events.received(token, label, std::move(bytes));
    }
    void emitVideo(std::int64_t token, std::string packet, bool keyFrame, const std::string& screen = {}) {
        events.videoPacket(token, std::move(packet), keyFrame, screen);
    }
    std::size_t count(const std::string& method) const {
        return std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.method == method; });
    }

private:
    void record(std::string method, std::int64_t token, Options options, const std::optional<std::string>& scope,
                platform::webrtc::Answered answered) {
        TransportPage::Completion done = [method, answered = std::move(answered)](Reply r) {
            answered(TransportPage::resultOf(method, std::move(r)));
        };
        calls.push_back({method, token, std::move(options), scope, done});
        auto it = answers.find(method);
        if (it == answers.end() || it->second.empty()) return;
        auto reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();  // the last answer repeats
        MainLoop::post([done, reply] { done(reply); });
    }

    std::function<void(std::optional<std::string>)> loading_;
};

}  // namespace vexa::transport::testing
