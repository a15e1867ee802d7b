#pragma once
// The link over one of the WebRTC engines: one typed engine connection at a time, with the rules that
// hold for it. The calls of a connection `token` are refused once another one replaced it; a call for a
// screen session must name the registered one the connection carries, and its screen-scoped events name
// that session; a file batch that finds the channel full waits for room; while a description is made the
// owner is asked to plan the router port mapping and to scope the description of a direct route.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <glib.h>

#include "base/main_loop.h"
#include "platform/webrtc/connection_engine.h"
#include "platform/webrtc/engine_choice.h"
#include "transport/peer_link.h"

namespace vexa::transport {

class EngineLink final : public PeerLink, public std::enable_shared_from_this<EngineLink> {
public:
    using Request = platform::webrtc::Request;
    using Payload = platform::webrtc::Payload;
    using Answered = platform::webrtc::Answered;

    static std::shared_ptr<EngineLink> create(std::shared_ptr<platform::webrtc::ConnectionEngine> engine);
    ~EngineLink() override;
    EngineLink(const EngineLink&) = delete;
    EngineLink& operator=(const EngineLink&) = delete;

    void attach(Events events) override { events_ = std::move(events); }
    void load(std::function<void(std::optional<std::string> error)> done) override;

    // Why a call on the connection `token` is refused before it runs: the engine is not loaded, or the
    // call names a screen session that is not the registered one; with `needsConnection` also when no
    // connection of `token` runs.
    std::optional<std::string> refusal(std::int64_t token, const std::optional<std::string>& screenScope,
                                       bool needsConnection) const;
    void request(std::int64_t token, const Request& request, const std::optional<std::string>& screenScope,
                 Answered done) override;
    void send(std::int64_t token, Payload payload, const std::optional<std::string>& screenScope,
              Answered done) override;

private:
    explicit EngineLink(std::shared_ptr<platform::webrtc::ConnectionEngine> engine) : engine_(std::move(engine)) {}

    // The current connection when it is the one of `token` and still runs.
    std::shared_ptr<platform::webrtc::EngineConnection> connectionOf(std::int64_t token) const;
    platform::webrtc::ConnectionEvents eventsOf(std::int64_t token);

    void describe(std::int64_t token, const platform::webrtc::requests::Describe& d, Answered done);
    void close(std::int64_t token, Answered done);
    // The completion of a description: with a router mapping the description is prepared first, and on a
    // direct route the owner may scope it.
    Answered described(std::int64_t token, const platform::webrtc::requests::Describe& d, Answered done);
    void prepareMapping(std::int64_t token, const std::string& description, std::function<void(std::string)> handOut);
    void ask(Question question, std::function<void(QuestionAnswer)> answered);
    void tell(Question question);

    // The registered screen session this connection carries (upper-case UUID text).
    bool isRegisteredScreen(const std::string& screen) const;
    // What a request's answer makes of the registered screen.
    Answered tracked(const Request& request, Answered done);

    // Batches the file channel had no room for, first come first: they go out as the channel reports
    // room, each waiting until the configuration's `fileRoomWait` has passed, and one that comes while
    // others wait goes behind them, so the channel takes them in order.
    struct WaitingFileBatch {
        std::int64_t token;
        Answered done;
        std::vector<std::string> texts;
        gint64 until;
    };
    void sendWaitingFiles();

    const std::shared_ptr<platform::webrtc::ConnectionEngine> engine_;
    Events events_;
    bool loaded_ = false;
    std::shared_ptr<platform::webrtc::EngineConnection> connection_;
    std::optional<std::int64_t> mappingToken_;  // the connection that maps its port at the router
    std::optional<std::string> registeredScreen_;
    std::deque<WaitingFileBatch> waitingFileBatches_;
    MainTimer fileRoomTimer_;                         // the first waiting batch's deadline
    std::weak_ptr<platform::webrtc::EngineConnection> fileRoomWatched_;  // the connection that reports room to us
};

// A link over the engine given, or over the one VEXA_WEBRTC_ENGINE names (engine_choice.h).
std::shared_ptr<EngineLink> createEngineLink(platform::webrtc::Engine engine,
                                             platform::webrtc::EngineConfiguration configuration = {});
std::shared_ptr<EngineLink> createEngineLink(platform::webrtc::EngineConfiguration configuration = {});

}  // namespace vexa::transport
