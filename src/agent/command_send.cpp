// "vexa send": one file of this computer to a paired device, either back to the device that controls
// this computer (its user picks the place) or into a writable folder the device shares over this
// computer's outgoing link, connecting first when there is none.
#include <glib.h>
#include <strings.h>

#include <algorithm>

#include "agent/command_line.h"
#include "agent/mcp_failure.h"
#include "agent/sanitized_text.h"
#include "base/strings.h"
#include "files/session/file_connection.h"
#include "session/link_status.h"

namespace vexa::agent {

namespace {

// Upper limit, in seconds, given to the wait for the remote end to announce its file grant once a
// link is up.
constexpr int folderWaitSeconds = 12;
constexpr const char* connectionChanged = "The connection changed.";

std::string revoked() { return localized("command.revoked"); }

// A negative size is formatted as 0, because the cast to an unsigned type would otherwise turn -1
// into an enormous number. GLib allocates the text, so it is copied before being freed.
std::string byteCount(std::int64_t size) {
    char* text = g_format_size(guint64(std::max<std::int64_t>(size, 0)));
    std::string formatted = text ? text : std::to_string(size);
    g_free(text);
    return formatted;
}

// The device is still paired under the registration it was chosen with (two absent ones are equal).
void verifySendRegistration(const std::weak_ptr<MacMCPService>& weak, const MCPPeer& peer) {
    auto service = requireService(weak);
    // Wrapping a value that is already an optional copies it instead of nesting it, which is what
    // lets two absent registrations compare equal.
    if (service->registrationOf(peer.id) != std::optional(peer.registration)) throw MCPFailure(revoked());
}

enum class Way { incoming, outgoing };

// The session that carries the send is still the device's, on the same connection.
void verifySendConnection(const std::weak_ptr<MacMCPService>& weak, const MCPPeer& peer,
                          const std::weak_ptr<session::LinkStatus>& session, const std::optional<Date>& connectedAt,
                          Way way) {
    // The registration goes first, so a device that is no longer paired is reported as revoked and
    // not as a changed connection.
    verifySendRegistration(weak, peer);
    auto service = requireService(weak);
    auto held = session.lock();
    const auto current = way == Way::incoming ? service->resolveIncoming(peer.id) : service->resolveOutgoing(peer.id);
    // The same link object can be connected again, so the pointer alone proves too little. A link
    // connected at 10:00 that dropped and came back at 10:05 still matches by pointer but fails on
    // the time.
    if (!held || current.link != held || held->connectedAt() != connectedAt) throw MCPFailure(connectionChanged);
}

// The file channel of a session that is still there, held weakly beside it.
files::FileConnection& filesOf(const std::shared_ptr<session::LinkStatus>& session,
                               const std::shared_ptr<files::FileConnection>& files) {
    if (!session || !files) throw MCPFailure(connectionChanged);
    return *files;
}

// The destination is shown as passed in, so callers sanitize the file and folder names they put
// into it; the path is sanitized here.
CommandApprovalRequest sendQuestion(const std::string& destination, const CheckedFile& file) {
    return {localized("command.sendonce"),
            {{localized("command.field.destination"), destination},
             {localized("command.field.file"), sanitizedJoined(file.path)},
             {localized("command.field.size"), byteCount(file.size)},
             MacMCPService::cliApprovalRequest("vexa send")},
            ""};
}

}  // namespace

// Parameters are taken by value because the coroutine outlives the call. Strong references to the
// service and sessions are confined to short scopes or cleared before each wait, so a pending
// question does not keep them alive. The result is the destination text the user approved.
Task<std::string> sendFile(std::weak_ptr<MacMCPService> weak, std::shared_ptr<PassedFile> file,
                           std::optional<std::string> target, std::optional<std::string> folder,
                           CommandOrigin origin) {
    SendDevice device;
    CheckedFile checked;
    std::string label;
    {
        auto service = requireService(weak);
        device = sendDestination(target, sendDevices(*service, false));
        checked = regularFile(file->fd());
        label = destinationLabel(device.peer);
    }
    verifySendRegistration(weak, device.peer);
    const MCPPeer peer = device.peer;

    // An existing outgoing link takes precedence: a device that is linked both ways gets the file
    // through a shared folder, not as a return.
    if (!device.outgoing && device.viewer && device.returnsSupported) {
        if (folder)
            throw MCPFailure(
                "Omit --folder for a return transfer. Choose the save location on the controlling computer.");
        const std::weak_ptr<session::LinkStatus> viewer = device.viewer.link;
        const std::weak_ptr<files::FileConnection> viewerFiles = device.viewer.files;
        // Read before the question is asked, so that a reconnect while the user is deciding shows
        // up as a different time.
        const std::optional<Date> connectedAt = device.viewer.link->connectedAt();
        std::string destination = label + " / " + sanitizedJoined(checked.name);
        // Drops the strong references once the weak copies and the connection time have been
        // taken; the approval may wait long.
        device.viewer = {};
        Task<void> approving = approveCommand(weak, sendQuestion(destination, checked), origin);
        co_await std::move(approving);
        std::weak_ptr<files::MacFileReturns> returns;
        {
            auto held = viewer.lock();
            if (!held) throw MCPFailure(connectionChanged);
            returns = filesOf(held, viewerFiles.lock()).weakFileReturns();
        }
        // The closure travels with the offer and captures the service and session weakly, so it
        // does not prolong either.
        std::function<void()> check = [weak, peer, viewer, connectedAt] {
            verifySendConnection(weak, peer, viewer, connectedAt, Way::incoming);
        };
        Task<void> offering = files::MacFileReturns::offer(returns, file->fd(), checked.name, checked.size, std::move(check));
        co_await std::move(offering);
        co_return std::move(destination);
    }
    if (!device.outgoing && !device.canConnect)
        throw MCPFailure("File return requires an updated controlling computer.");
    device.viewer = {};

    auto resolved = requireService(weak)->resolveOutgoing(peer.id);
    std::weak_ptr<session::LinkStatus> link = resolved.link;
    std::weak_ptr<files::FileConnection> linkFiles = resolved.files;
    // Cleared before the expiry test below, since a strong reference left here would make a link
    // that nobody else holds look alive.
    resolved = {};
    // Connecting needs its own approval, so a send without a link asks twice: first to connect,
    // then to send the file.
    if (link.expired()) {
        CommandApprovalRequest question{localized("command.connect"),
                                        {{localized("command.field.destination"), label},
                                         MacMCPService::cliApprovalRequest("vexa send")},
                                        ""};
        Task<void> approving = approveCommand(weak, std::move(question), origin);
        co_await std::move(approving);
        // Covers the registration alone, as there is no connection yet whose identity could be
        // compared.
        MacMCPService::AccessCheck registered = [weak, peer] { verifySendRegistration(weak, peer); };
        Task<nlohmann::json> connecting = MacMCPService::connectPeer(weak, peer, std::move(registered));
        co_await std::move(connecting);
        resolved = requireService(weak)->resolveOutgoing(peer.id);
        link = resolved.link;
        linkFiles = resolved.files;
        resolved = {};
        if (link.expired()) throw MCPFailure("The target computer is disconnected.");
    }
    std::optional<Date> connectedAt;
    std::weak_ptr<files::FileViewer> viewerEnd;
    {
        auto held = link.lock();
        if (!held) throw MCPFailure(connectionChanged);
        connectedAt = held->connectedAt();
        viewerEnd = filesOf(held, linkFiles.lock()).weakViewer();
    }
    std::function<void()> check = [weak, peer, link, connectedAt] {
        verifySendConnection(weak, peer, link, connectedAt, Way::outgoing);
    };
    // A viewer that has gone away counts as not announced, so its loss cannot pass for a grant.
    std::function<bool()> announced = [viewerEnd] {
        auto held = viewerEnd.lock();
        return held && held->grant.get().has_value();
    };
    // The check is copied, not moved, because it runs again after the approval.
    Task<void> waiting = waitForPeer(requireService(weak)->clock(), folderWaitSeconds, check, std::move(announced));
    co_await std::move(waiting);

    files::SharedFileRoot root;
    {
        auto held = viewerEnd.lock();
        if (!held) throw MCPFailure(connectionChanged);
        if (held->access.get() != files::FileTransferAccess::readWrite)
            throw MCPFailure("The remote computer must share a writable folder.");
        std::vector<files::SharedFileRoot> candidates;
        for (const auto& shared : held->sharedFolders.get()) {
            // An ID matches regardless of letter case, a name only exactly.
            const bool byID = folder && ::strcasecmp(shared.grant.string().c_str(), folder->c_str()) == 0;
            if (!folder || byID || shared.name == *folder) candidates.push_back(shared);
        }
        // Without --folder a lone shared folder is taken. With two shared, the list holds 2 and
        // the send stops; two folders both named "Docs" also give 2, so the ID must be used. No
        // match gives 0 and the same message.
        if (candidates.size() != 1) throw MCPFailure("Choose one shared folder with --folder NAME_OR_ID.");
        root = candidates.front();
    }
    std::string destination = label + " / " + sanitizedJoined(root.name) + " / " + sanitizedJoined(checked.name);
    Task<void> approving = approveCommand(weak, sendQuestion(destination, checked), origin);
    co_await std::move(approving);
    // The link may have changed while the question was open, so the approval counts only if the
    // connection is still the one it was asked for.
    check();
    {
        auto held = viewerEnd.lock();
        // The folder can be withdrawn while the link stays up, which the connection check does not
        // notice.
        if (!held || !held->root(root.grant)) throw MCPFailure("The shared folder changed.");
    }
    // A single path component places the file directly in the chosen folder; the grant, not the
    // folder's name, identifies that folder.
    std::vector<std::string> path{checked.name};
    Task<void> uploading = files::FileViewer::upload(viewerEnd, file->fd(), std::move(path), root.grant);
    co_await std::move(uploading);
    co_return std::move(destination);
}

}  // namespace vexa::agent
