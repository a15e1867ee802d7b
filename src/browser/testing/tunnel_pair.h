#pragma once
// Two browser tunnels joined back to back: a viewer and a host, each over a connection whose facts the
// test steers. Frames a side sends are logged and delivered to the other on a later main-loop turn.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/testing/outcome.h"
#include "browser/tunnel_session.h"
#include "browser/url_error.h"

namespace vexa::browser::testing {

using Frame = BrowserTunnelFrame;

// The facts of one side's connection, steered by the test; its sent frames are logged and handed on.
class FakeConnection : public BrowserTunnelConnection {
public:
    bool alive = true;
    bool connected = true;
    bool guest = false;
    bool connectingOut = false;
    std::optional<Uuid> registration;
    std::optional<std::string> peer;
    bool level = true;
    std::vector<Bytes> roots;
    bool failSends = false;
    std::vector<Frame> sent;
    std::function<void(const Frame&)> deliver;

    bool exists() const override { return alive; }
    bool isConnected() const override { return alive && connected; }
    bool isGuestTerminal() const override { return guest; }
    bool isConnectingToPeer() const override { return connectingOut; }
    std::optional<Uuid> peerRegistration() const override {
        ++registrationReads;
        return registration;
    }
    // A real connection loads the pairing registry for each read of the registration.
    mutable int registrationReads = 0;
    std::optional<std::string> authenticatedPeer() const override { return peer; }
    bool browserLevel(const std::string& device) const override { return peer == device && level; }
    std::vector<Bytes> distributedRoots() const override { return roots; }
    std::shared_ptr<UserDefaults> settings = UserDefaults::inMemory();
    std::optional<std::string> name;
    std::optional<std::string> peerName() const override { return name; }
    std::shared_ptr<UserDefaults> defaults() const override { return alive ? settings : nullptr; }
    // The peer's bookmark list; none: a list that stores nothing.
    std::function<std::shared_ptr<BrowserBookmarks>()> bookmarkList;
    std::shared_ptr<BrowserBookmarks> bookmarks() const override { return bookmarkList ? bookmarkList() : nullptr; }
    Task<void> sendFrame(Frame frame) override {
        if (failSends) throw URLError(URLErrorCode::networkConnectionLost);
        sent.push_back(frame);
        if (deliver) {
            auto to = deliver;
            MainLoop::post([to, frame] { to(frame); });
        }
        co_return;
    }

    template <class F>
    std::vector<F> framesOf() const {
        std::vector<F> out;
        for (const auto& f : sent)
            if (auto* x = std::get_if<F>(&f.value)) out.push_back(*x);
        return out;
    }
};

inline const std::string peerFingerprint = "PEER-FINGERPRINT";

struct Pair {
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<FakeConnection> viewerSide = std::make_shared<FakeConnection>();
    std::shared_ptr<FakeConnection> hostSide = std::make_shared<FakeConnection>();
    std::shared_ptr<BrowserTunnelSession> viewer;
    std::shared_ptr<BrowserTunnelSession> host;
    std::vector<std::string> dialled;
    bool answerOpens = true;

    // `hostDial` none: dials that succeed without a socket, logged in `dialled`.
    explicit Pair(BrowserTunnelSession::Dial hostDial = {}) {
        viewerSide->connectingOut = true;
        viewerSide->registration = Uuid::random();
        hostSide->peer = peerFingerprint;
        auto dial = [this](std::string h, std::uint16_t p, std::shared_ptr<BrowserTunnelStream>, bool s) -> Task<void> {
            dialled.push_back(h + ":" + std::to_string(p) + (s ? " tls" : ""));
            co_return;
        };
        viewer = BrowserTunnelSession::create(viewerSide, dial, clock);
        host = BrowserTunnelSession::create(hostSide, hostDial ? hostDial : dial, clock);
        std::weak_ptr<BrowserTunnelSession> v = viewer, h = host;
        viewerSide->deliver = [this, h](const Frame& f) {
            if (auto t = h.lock(); t && answerOpens) t->handle(f);
        };
        hostSide->deliver = [v](const Frame& f) {
            if (auto t = v.lock()) t->handle(f);
        };
    }

    void ready() {
        viewer->start();
        host->start();
        MainLoop::drain();
    }

    std::shared_ptr<testing::Outcome<std::shared_ptr<BrowserTunnelStream>>> open(
        std::string name = "localhost", std::uint16_t port = 3000, bool secure = false,
        std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
        auto [out, handle] = testing::start(BrowserTunnelSession::open(viewer, std::move(name), port, secure));
        handles.push_back(handle);
        MainLoop::runUntil([&] { return out->done; }, wait);
        return out;
    }
    // A stream opened under the grant, as both ends see it; either is null when the open failed.
    std::pair<std::shared_ptr<BrowserTunnelStream>, std::shared_ptr<BrowserTunnelStream>> openBothEnds() {
        auto out = open();
        if (!out->value) return {};
        auto viewerEnd = *out->value;
        return {viewerEnd, host->stream(viewerEnd->id())};
    }
    std::vector<TaskHandle> handles;
};

}  // namespace vexa::browser::testing
