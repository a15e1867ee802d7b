#pragma once
// The transport's calls into the page. Every call goes through one envelope that waits for the
// page to load, tags the call with the current generation and ends it with CancellationError when a new
// generation opens, the page dies or the client goes away. A reply of an older generation is dropped.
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
#include "platform/webrtc/transport_page.h"

namespace vexa::transport {

class PageClient : public std::enable_shared_from_this<PageClient> {
public:
    static constexpr std::chrono::milliseconds startPoll{40};
    static constexpr std::chrono::seconds startLimit{8};

    // What the client passes on of the page's host calls; it keeps its load state itself.
    struct Handlers {
        std::function<void()> terminated;
        // The connection's events and the page's questions, typed; without an answer to them every
        // question finds the connection changed.
        platform::webrtc::TransportPage::Host::Typed typed;
    };

    static std::shared_ptr<PageClient> create(std::shared_ptr<platform::webrtc::TransportPage> page,
                                              std::shared_ptr<Clock> clock);
    ~PageClient();
    PageClient(const PageClient&) = delete;
    PageClient& operator=(const PageClient&) = delete;

    void attach(Handlers handlers);
    // Starts loading the page again; calls wait until it has loaded.
    void load();

    bool ready() const { return ready_; }
    const std::optional<std::string>& loadError() const { return loadError_; }
    std::int64_t generation() const { return generation_; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }

    // Opens a new generation: every call waiting for the page or for its reply fails at once.
    void beginGeneration();

    // A typed call for the current connection (TransportPage::request): the page's typed answer. Throws
    // TransportError with the page's localized error, or when the page did not load within `startLimit`;
    // CancellationError when the generation changed meanwhile.
    Task<platform::webrtc::Answer> request(platform::webrtc::Request request,
                                           std::optional<std::string> screenScope = std::nullopt);
    // Bytes for the current connection (TransportPage::send), in the same envelope as `request`.
    Task<platform::webrtc::Answer> send(platform::webrtc::Payload payload,
                                        std::optional<std::string> screenScope = std::nullopt);
    // The answer of a call that answers a text; TransportError for any other.
    static std::string textOf(const platform::webrtc::Answer& answer);
    static platform::webrtc::SendResult sendResultOf(const platform::webrtc::Answer& answer);

    // The page's error text "key (detail)" as the user reads it: the key localized, the detail kept.
    static std::string localizedModuleError(const std::string& text);

private:
    PageClient(std::shared_ptr<platform::webrtc::TransportPage> page, std::shared_ptr<Clock> clock);
    // Hands the page one request of the generation `token`; the completion answers it.
    using Request = std::function<void(platform::webrtc::TransportPage&, std::int64_t token,
                                       platform::webrtc::TransportPage::Answered)>;
    static Task<platform::webrtc::Answer> run(std::weak_ptr<PageClient> weak, Request request);
    void failPendingCalls();

    std::shared_ptr<platform::webrtc::TransportPage> page_;
    std::shared_ptr<Clock> clock_;
    bool ready_ = false;
    std::optional<std::string> loadError_;
    std::int64_t generation_ = 0;
    std::map<std::uint64_t, Resolver<platform::webrtc::Result>> pendingCalls_;
    std::uint64_t nextCallID_ = 0;
};

}  // namespace vexa::transport
