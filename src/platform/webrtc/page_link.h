#pragma once
// One connection at a time over an engine, with the rules that hold for it: the calls of a connection
// `token` are refused once another one replaced it; a call for a screen session must name the registered
// one the connection carries, and its screen-scoped events name that session; a file batch that finds the
// channel full waits for room; the router port mapping and the scoping of a direct route's description
// are asked of the host while a description is made.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <glib.h>

#include "base/main_loop.h"
#include "platform/webrtc/connection_engine.h"
#include "platform/webrtc/transport_page.h"

namespace vexa::platform::webrtc {

class PageLink : public std::enable_shared_from_this<PageLink> {
public:
    using Events = TransportPage::Host::Typed;

    static std::shared_ptr<PageLink> create(std::shared_ptr<ConnectionEngine> engine);
    ~PageLink();
    PageLink(const PageLink&) = delete;
    PageLink& operator=(const PageLink&) = delete;

    void attach(Events events) { events_ = std::move(events); }
    // Readies the engine; `done` follows on a later turn with the load error or nothing.
    void load(std::function<void(std::optional<std::string> error)> done);

    // Why a call on the connection `token` is refused before it runs: the engine is not loaded, or the
    // call names a screen session that is not the registered one; with `needsConnection` also when no
    // connection of `token` runs.
    std::optional<std::string> refusal(std::int64_t token, const std::optional<std::string>& screenScope,
                                       bool needsConnection) const;
    // A request on the connection `token`: `requests::Describe` makes a new connection of that token,
    // `requests::Close` ends the one there is. `done` runs once, perhaps within the call.
    void request(std::int64_t token, const Request& request, const std::optional<std::string>& screenScope,
                 Answered done);
    void send(std::int64_t token, Payload payload, const std::optional<std::string>& screenScope, Answered done);

private:
    explicit PageLink(std::shared_ptr<ConnectionEngine> engine) : engine_(std::move(engine)) {}

    // The current connection when it is the one of `token` and still runs.
    std::shared_ptr<EngineConnection> connectionOf(std::int64_t token) const;
    ConnectionEvents eventsOf(std::int64_t token);

    void describe(std::int64_t token, const requests::Describe& d, Answered done);
    void close(std::int64_t token, Answered done);
    // The completion of a description: with a router mapping the description is prepared first, and on a
    // direct route the host may scope it.
    Answered described(std::int64_t token, const requests::Describe& d, Answered done);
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

    const std::shared_ptr<ConnectionEngine> engine_;
    Events events_;
    bool loaded_ = false;
    std::shared_ptr<EngineConnection> connection_;
    std::optional<std::int64_t> mappingToken_;  // the connection that maps its port at the router
    std::optional<std::string> registeredScreen_;
    std::deque<WaitingFileBatch> waitingFileBatches_;
    MainTimer fileRoomTimer_;                         // the first waiting batch's deadline
    std::weak_ptr<EngineConnection> fileRoomWatched_;  // the connection that reports room to us
};

}  // namespace vexa::platform::webrtc
