#pragma once
// The transport's calls into its link. Every call goes through one envelope that waits for the engine
// to load, tags the call with the current generation and ends it with CancellationError when a new
// generation opens or the client goes away. A reply of an older generation is dropped.
//
// Main thread only; owned by a shared_ptr, and its tasks hold it weakly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/task.h"
#include "platform/webrtc/connection_requests.h"
#include "transport/peer_link.h"

namespace vexa::transport {

class LinkClient : public std::enable_shared_from_this<LinkClient> {
public:
    static constexpr std::chrono::seconds startLimit{8};

    static std::shared_ptr<LinkClient> create(std::shared_ptr<PeerLink> link, std::shared_ptr<Clock> clock);
    ~LinkClient();
    LinkClient(const LinkClient&) = delete;
    LinkClient& operator=(const LinkClient&) = delete;

    // The connection's events and the link's questions; without an answer to them every question finds
    // the connection changed.
    void attach(PeerLink::Events events);
    // Starts loading the engine again; calls wait until it has loaded.
    void load();

    bool ready() const { return ready_; }
    const std::optional<std::string>& loadError() const { return loadError_; }
    std::int64_t generation() const { return generation_; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }

    // Opens a new generation: every call waiting for the engine or for its reply fails at once.
    void beginGeneration();

    // A typed call for the current connection (PeerLink::request): the link's typed answer. Throws
    // TransportError with the link's localized error, or when the engine did not load within
    // `startLimit`; CancellationError when the generation changed meanwhile.
    Task<platform::webrtc::Answer> request(platform::webrtc::Request request,
                                           std::optional<std::string> screenScope = std::nullopt);
    // Bytes for the current connection (PeerLink::send), in the same envelope as `request`.
    Task<platform::webrtc::Answer> send(platform::webrtc::Payload payload,
                                        std::optional<std::string> screenScope = std::nullopt);
    // The answer of a call that answers a text; TransportError for any other.
    static std::string textOf(const platform::webrtc::Answer& answer);
    static platform::webrtc::SendResult sendResultOf(const platform::webrtc::Answer& answer);

    // The link's error text "key (detail)" as the user reads it: the key localized, the detail kept.
    static std::string localizedModuleError(const std::string& text);

private:
    LinkClient(std::shared_ptr<PeerLink> link, std::shared_ptr<Clock> clock);
    // Hands the link one request of the generation `token`; the completion answers it.
    using Call = std::function<void(PeerLink&, std::int64_t token, platform::webrtc::Answered)>;
    static Task<platform::webrtc::Answer> run(std::weak_ptr<LinkClient> weak, Call call);
    // Until the engine loaded or failed to, the generation changed, or `deadline` passed.
    static Task<void> waitForLoad(std::weak_ptr<LinkClient> weak, Duration deadline);
    void loadChanged();
    void failPendingCalls();

    std::shared_ptr<PeerLink> link_;
    std::shared_ptr<Clock> clock_;
    bool ready_ = false;
    std::optional<std::string> loadError_;
    std::int64_t generation_ = 0;
    std::int64_t loads_ = 0;  // the load whose outcome counts: an older one's is dropped
    std::map<std::uint64_t, Resolver<platform::webrtc::Result>> pendingCalls_;
    std::map<std::uint64_t, Resolver<void>> loadWaiters_;
    std::uint64_t nextCallID_ = 0;
};

}  // namespace vexa::transport
