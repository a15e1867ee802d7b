// The agent's screen tools on a connected peer: a snapshot of its registered screen, and one click, key
// or text under the snapshot it quotes.
#include "agent/mcp_failure.h"
#include "agent/mcp_service.h"
#include "agent/peer_screen.h"
#include "base/serial_queue.h"
#include "transport/transport.h"

namespace vexa::agent {

using Json = nlohmann::json;

namespace {

// Limits only the wait for a first picture. That wait starts once open() has finished, so the time
// the peer takes to answer the request is not counted in it.
constexpr int waitSeconds = 12;
// The age is compared with >=, so a snapshot of exactly 90 seconds is already refused.
constexpr Duration snapshotLifetime = std::chrono::seconds(90);
constexpr const char* freshSnapshot = "Request a fresh snapshot and check the remote screen input permission.";

// Null has two meanings here: the session has no screen object, or it has one that shows nothing
// now. captureScreen looks at session.screen itself to tell them apart, since only the second can
// be helped by open().
std::shared_ptr<ShownScreen> shownScreen(const PeerConnection& session) {
    return session.screen ? session.screen->shown() : nullptr;
}

// Built on first use and then shared by every capture in the process.
SerialQueue& snapshotQueue() {
    static SerialQueue queue(std::string(SerialQueue::namePrefix) + "agent-snapshot");
    return queue;
}

}  // namespace

// Between suspensions the coroutine keeps only weak references to the service and the screen, and
// looks both up again after each wait. Keep it so when adding a co_await, because the main loop
// may close either one meanwhile.
Task<Json> MacMCPService::captureScreen(std::weak_ptr<MacMCPService> weak, ConnectionCheck check) {
    auto clock = requireService(weak)->clock_;
    std::weak_ptr<ShownScreen> weakScreen;
    {
        check.verify();
        auto screen = shownScreen(check.session);
        if (!screen) {
            if (!check.session.screen) throw MCPFailure("No current display.");
            Task<void> opening = check.session.screen->open();
            co_await std::move(opening);
            // The connection may have changed while the peer was answering, so it is checked again
            // before its screen is used.
            check.verify();
            screen = shownScreen(check.session);
            if (!screen) throw MCPFailure("No current display.");
        }
        weakScreen = screen;
    }
    std::function<void()> verify = [check] { check.verify(); };
    // A screen that has gone away counts as not pictured, the same as one still without a picture.
    std::function<bool()> pictured = [weakScreen] {
        auto screen = weakScreen.lock();
        return screen && screen->receivedImage() != nullptr;
    };
    {
        Task<void> waiting = waitForPeer(clock, waitSeconds, verify, pictured);
        co_await std::move(waiting);
    }
    Snapshot snapshot;
    screen::GuestVideoSession::Picture picture;
    {
        auto screen = weakScreen.lock();
        // The wait let other work run, so everything is checked afresh. Comparing the pointers
        // catches a screen that was replaced by a new object in the meantime.
        if (!screen || !screen->receivedImage() || !screen->screenID() || shownScreen(check.session) != screen ||
            screen->isRemoteDisplayAsleep())
            throw MCPFailure("No current display.");
        picture = screen->receivedImage();
        // The caller gets only the random token; the screen's own id stays here for
        // sendScreenInput to compare. Width and height are those of the full picture, not of the
        // encoded JPEG, and the time is taken before encoding, which therefore counts towards the
        // 90 seconds.
        snapshot = {Uuid::random(), *screen->screenID(), picture->width, picture->height,
                    clock->continuousNow()};
    }
    // Scaled and coded off the main thread; the picture is shared, never written.
    auto encoding = snapshotQueue().run([picture] { return encodeDisplayImage(*picture); });
    const Bytes jpeg = co_await std::move(encoding);
    // Stored only after encoding has succeeded, so a failed encoding leaves the earlier entry in
    // place. There is one entry for a peer: a new snapshot ends the use of the previous token.
    requireService(weak)->snapshots_[check.peer] = snapshot;
    Json content = Json::array();
    content.push_back({{"type", "image"}, {"data", base64Encode(jpeg)}, {"mimeType", "image/jpeg"}});
    // Taking element 0 unwraps the helper's array, so the result stays a flat list with the image
    // first and the text second.
    content.push_back(mcpJSONContent({{"coordinates", "normalized, top-left origin"},
                                      {"screen_id", snapshot.token.string()}})[0]);
    co_return std::move(content);
}

// Nothing suspends before the send, so the snapshot, screen, grant and picture are all compared in
// one unbroken step. The snapshot is not removed afterwards: its token serves for further input
// until it ages out, is replaced or stops matching.
Task<Json> MacMCPService::sendScreenInput(std::weak_ptr<MacMCPService> weak, MCPTool tool, Json arguments,
                                          ConnectionCheck check) {
    using Frame = protocol::GuestInputFrame;
    std::optional<Snapshot> snapshot;
    {
        auto self = requireService(weak);
        if (const auto found = self->snapshots_.find(check.peer); found != self->snapshots_.end())
            snapshot = found->second;
        if (!snapshot) throw MCPFailure(freshSnapshot);
        if (identifierArgument("screen_id", arguments) != snapshot->token) throw MCPFailure(freshSnapshot);
        if (self->clock_->continuousNow() - snapshot->taken >= snapshotLifetime) throw MCPFailure(freshSnapshot);
    }
    auto screen = shownScreen(check.session);
    if (!screen || screen->screenID() != std::optional(snapshot->screen)) throw MCPFailure(freshSnapshot);
    const auto grant = screen->activeControlGrant();
    if (!grant) throw MCPFailure(freshSnapshot);
    const auto picture = screen->receivedImage();
    // Only the size is compared, so changed content still passes. Going from 3200x1800 to
    // 1920x1080 does not, as the same normalized point could then lie on something else.
    if (!picture || picture->width != snapshot->width || picture->height != snapshot->height)
        throw MCPFailure(freshSnapshot);

    Frame frame;
    if (tool == MCPTool::text) {
        frame = Frame::typed(stringArgument("text", arguments));
    } else if (tool == MCPTool::key) {
        const auto key = protocol::keyFromWireName(stringArgument("key", arguments));
        if (!key) throw MCPFailure("Invalid screen input.");
        std::vector<std::string> names;
        if (const auto given = arguments.find("modifiers"); given != arguments.end() && given->is_array()) {
            const bool texts = std::ranges::all_of(*given, [](const Json& item) { return item.is_string(); });
            if (texts)
                for (const auto& item : *given) names.push_back(item.get<std::string>());
        }
        auto modifiers = parseModifiers(names);
        // Unknown names are dropped by the parser, so a shorter result reveals them: "shift" with
        // "Shift" gives one modifier for two names and is refused.
        if (modifiers.size() != names.size()) throw MCPFailure("Invalid modifiers.");
        frame = Frame::pressed(*key, std::move(modifiers));
    } else {
        const auto x = arguments.find("x");
        const auto y = arguments.find("y");
        if (x == arguments.end() || y == arguments.end() || !x->is_number() || !y->is_number())
            throw MCPFailure("Invalid screen input.");
        frame = Frame::pointer(Frame::Kind::click, x->get<double>(), y->get<double>());
    }
    auto transport = screen->connection();
    // The screen is let go before the wait below, so a send in progress does not keep a closed
    // screen alive from here.
    screen.reset();
    if (!transport) throw MCPFailure(freshSnapshot);
    Task<protocol::GuestInputDelivery> sending = transport->guest().sendGuestInput(std::move(frame), *grant, snapshot->screen);
    transport.reset();
    const auto delivery = co_await std::move(sending);
    if (delivery != protocol::GuestInputDelivery::sent) throw MCPFailure("Input was not sent. Check the display again.");
    co_return mcpJSONContent({{"state", "sent"}});
}

}  // namespace vexa::agent
