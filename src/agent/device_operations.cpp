// The agent tools on one paired device: the dispatch after the gate, connecting, and the tools on files
// and presentations.
#include <algorithm>

#include "agent/mcp_failure.h"
#include "agent/mcp_service.h"
#include "base/strings.h"
#include "browser/distributed_authorities.h"
#include "files/host/shared_folder_worker.h"
#include "files/session/file_connection.h"
#include "routes/outgoing_connections.h"
#include "routes/paired_macs.h"
#include "session/link_status.h"
#include "session/own_device.h"

namespace vexa::agent {

using Json = nlohmann::json;

namespace {

// Bounds the wait in connectPeer, counted on the service's clock from just before its loop. The
// loop looks every 50 ms, so at most about 900 passes fit.
constexpr int connectSeconds = 45;
constexpr const char* viewerNeeded = "This action needs a connected incoming VEXA viewer with presentation support.";
constexpr const char* unableToConnect = "Unable to start an outgoing connection to this device.";

// The reference points into the session. Both file tools take a weak handle from it before they
// clear their PeerConnection to wait, and must not use the reference after that.
files::FileConnection& filesOf(const PeerConnection& session) {
    if (!session.files) throw MCPFailure("Unsupported operation.");
    return *session.files;
}

}  // namespace

// Runs its step on every way out of a call.
OnExit::~OnExit() {
    // An empty step is allowed. The step runs inside a destructor, possibly while an exception
    // unwinds, so it must not throw itself.
    if (run) run();
}

// The service comes in weakly and is locked only for short stretches. A strong reference in a
// suspended coroutine would keep the service alive for as long as the peer takes to answer.
Task<Json> MacMCPService::deviceOperation(std::weak_ptr<MacMCPService> weak, MCPTool tool, Json arguments, MCPPeer peer,
                                          AccessCheck check) {
    check();
    // Connecting is split off before the outgoing session is looked up, because it is the one tool
    // here that has to work while there is none.
    if (tool == MCPTool::connect) {
        Task<Json> connecting = connectPeer(weak, std::move(peer), std::move(check));
        Json content = co_await std::move(connecting);
        co_return std::move(content);
    }
    auto self = requireService(weak);
    if (isPresentation(tool)) {
        // Presentations run the other way from the remaining tools: they go to a peer that views
        // this computer, so the incoming connection is resolved and an outgoing one does not help.
        auto viewer = self->resolveIncoming(peer.id);
        const auto& files = viewer.files;
        if (!files || !files->host().canRequestPresentation()) throw MCPFailure(viewerNeeded);
        self.reset();
        Task<Json> presenting = presentationTool(weak, tool, std::move(arguments), std::move(peer), std::move(viewer));
        Json content = co_await std::move(presenting);
        co_return std::move(content);
    }
    auto session = self->resolveOutgoing(peer.id);
    if (!session) throw MCPFailure("Connect to the target computer first.");
    // Built while the session is still held. It records when the link connected, which tells a
    // later connection on the same link object from the one this call began with.
    ConnectionCheck connection{check, weak, peer.id, session, session.link->connectedAt()};
    self.reset();
    switch (tool) {
        case MCPTool::list:
        case MCPTool::upload: {
            Task<Json> transferring = fileTool(weak, tool, std::move(arguments), std::move(session));
            Json content = co_await std::move(transferring);
            co_return std::move(content);
        }
        case MCPTool::screen: {
            // This frame gives up its own session before it waits. What the tool needs of the
            // connection travels in the check.
            session = {};
            Task<Json> capturing = captureScreen(weak, std::move(connection));
            Json content = co_await std::move(capturing);
            co_return std::move(content);
        }
        case MCPTool::click:
        case MCPTool::key:
        case MCPTool::text: {
            session = {};
            Task<Json> sending = sendScreenInput(weak, tool, std::move(arguments), std::move(connection));
            Json content = co_await std::move(sending);
            co_return std::move(content);
        }
        case MCPTool::terminals:
        case MCPTool::newTerminal:
        case MCPTool::read:
        case MCPTool::input: {
            session = {};
            Task<Json> shell = shellTool(weak, tool, std::move(arguments), std::move(connection));
            Json content = co_await std::move(shell);
            co_return std::move(content);
        }
        default:
            break;
    }
    throw MCPFailure("Unsupported operation.");
}

// Takes the peer's active link and polls it until it is this computer's outgoing connection, has
// ended or the time is up. The mark in pendingConnection_ admits one such call per peer at a time.
Task<Json> MacMCPService::connectPeer(std::weak_ptr<MacMCPService> weak, MCPPeer peer, AccessCheck check) {
    std::shared_ptr<session::LinkStatus> watched;
    {
        auto self = requireService(weak);
        if (self->resolveOutgoing(peer.id)) co_return mcpJSONContent({{"state", "connected"}});
        // Without connections the list is empty, so the search below throws before connections_ is
        // dereferenced for the own device.
        const auto macs = self->connections_ ? routes::pairedMacs(*self->connections_)
                                             : std::vector<routes::OutgoingConnections::Target>{};
        if (std::ranges::none_of(macs, [&](const auto& mac) { return mac.id == peer.id; }))
            throw MCPFailure(unableToConnect);
        const auto* own = self->connections_->ownDevice();
        if (own && routes::hasOnlyIncomingPushRoute(*own, peer.id)) throw MCPFailure(unableToConnect);
        // The last refusal, so a refused call leaves no mark. A second call for the same peer
        // throws here, before its OnExit exists, and so cannot erase the mark of the first.
        if (!self->pendingConnection_.insert(peer.id).second) throw MCPFailure(unableToConnect);
    }
    const OnExit pending{[weak, id = peer.id] {
        if (auto self = weak.lock()) self->pendingConnection_.erase(id);
    }};
    check();
    {
        auto self = requireService(weak);
        watched = self->peers_ ? self->peers_->activeLink(peer.id) : nullptr;
        if (!watched) throw MCPFailure("No connection route.");
    }
    // Only a weak reference lasts from pass to pass. The polling does not keep the link alive, and
    // a link that has gone ends the call.
    std::weak_ptr<session::LinkStatus> model = watched;
    watched.reset();
    auto clock = requireService(weak)->clock_;
    const Duration deadline = clock->continuousNow() + std::chrono::seconds(connectSeconds);
    while (true) {
        // Repeated on each pass, so access withdrawn during the wait ends the call at the next
        // look instead of at the deadline.
        check();
        auto current = model.lock();
        if (!current) throw MCPFailure("Connection ended.");
        // A link that ended before is started again by a scheduled start, which resets it first: it has
        // failed only once no start is waiting.
        if (current->linkPhase().get() == session::Phase::ended && !requireService(weak)->connections_->hasScheduledStart(peer.id))
            throw MCPFailure(current->exchangeError().value_or("Connection ended."));
        // Compares the link itself: another link to the same peer is not the one this call waits
        // for.
        if (requireService(weak)->resolveOutgoing(peer.id).link == current) co_return mcpJSONContent({{"state", "connected"}});
        current.reset();
        // Tested after the look. With a deadline at 145 s, a pass at 144.99 s sleeps once more,
        // and the pass at 145.04 s still accepts a link that has come up.
        if (clock->continuousNow() >= deadline) break;
        co_await sleepFor(*clock, std::chrono::milliseconds(50));
    }
    throw MCPFailure("Timed out waiting for the peer.");
}

Task<Json> MacMCPService::fileTool(std::weak_ptr<MacMCPService> weak, MCPTool tool, Json arguments,
                                   PeerConnection session) {
    auto& files = filesOf(session);
    auto viewer = files.weakViewer();
    if (tool == MCPTool::list) {
        // Without a folder the answer is the list of roots the viewer already holds. Nothing is
        // awaited and a given path is ignored.
        if (!arguments.contains("folder_id")) {
            Json roots = Json::array();
            for (const auto& root : files.viewer().sharedFolders.get())
                roots.push_back({{"folder_id", root.grant.string()}, {"name", root.name}});
            co_return mcpJSONContent(roots);
        }
        const auto folder = identifierArgument("folder_id", arguments);
        // On this non-const object, operator[] adds a null for an absent path, which then reads as
        // empty. The true below admits the empty path, meaning the folder itself.
        const auto path = arguments["path"].is_string() ? arguments["path"].get<std::string>() : std::string();
        auto components = relativePathComponents(path, true);
        session = {};
        Task<std::vector<files::FileTransferEntry>> listing =
            files::FileViewer::list(viewer, std::move(components), folder);
        const auto entries = co_await std::move(listing);
        Json listed = Json::array();
        for (const auto& entry : entries)
            listed.push_back({{"name", entry.name}, {"directory", entry.isDirectory}, {"size", entry.size}});
        co_return mcpJSONContent(listed);
    }

    std::optional<files::MacSharedFolderGrant> exportFolder = requireService(weak)->settings_.config().exportFolder;
    if (!exportFolder) throw MCPFailure("Choose a local export folder in VEXA MCP settings.");
    const auto source = relativePathComponents(stringArgument("source", arguments), false);
    // Inside the export folder only, component by component, following no links.
    const files::SharedFd file = files::MacSharedFolderWorker::openPath(*exportFolder, source);
    const auto destination = relativePathComponents(stringArgument("path", arguments), false);
    const auto folder = identifierArgument("folder_id", arguments);
    session = {};
    // Only the raw descriptor is handed over, so file has to stay in this frame until the upload
    // has finished.
    Task<void> uploading = files::FileViewer::upload(viewer, file->fd, destination, folder);
    co_await std::move(uploading);
    co_return mcpJSONContent({{"state", "saved"}});
}

Task<Json> MacMCPService::presentationTool(std::weak_ptr<MacMCPService> weak, MCPTool tool, Json arguments,
                                           MCPPeer peer, PeerConnection viewer) {
    auto& files = filesOf(viewer);
    // Answered from the host's own record of requests, with nothing sent to the viewer.
    if (tool == MCPTool::status) {
        const auto request = identifierArgument("request_id", arguments);
        const auto state = files.host().presentationState(request);
        if (!state) throw MCPFailure("Unknown or expired request.");
        co_return mcpJSONContent({{"state", std::string(files::stateName(*state))}});
    }
    files::PeerPresentation presentation;
    if (tool == MCPTool::presentURL) {
        presentation.value = files::PeerPresentation::Browser{stringArgument("url", arguments)};
        const auto* own = requireService(weak)->connections_->ownDevice();
        // A level that was never set counts as refused, just like false.
        const bool allowed = own && browser::browserLevel(*own, peer.id) == std::optional(true);
        if (!presentation.browserURL() || !allowed)
            throw MCPFailure("Enable browser access for this device and supply an HTTP(S) URL.");
    } else {
        presentation = files.host().hostLocation(stringArgument("path", arguments));
    }
    const auto id = Uuid::random();
    auto host = files.weakHost();
    viewer = {};
    Task<Uuid> sending = files::FileHost::sendFrame(host, std::move(presentation), id);
    const Uuid sent = co_await std::move(sending);
    // "requested" says only that the frame was sent. The agent learns the outcome by passing this
    // id to the status tool.
    co_return mcpJSONContent({{"request_id", sent.string()}, {"state", "requested"}});
}

}  // namespace vexa::agent
