// "vexa browser" and "vexa open": a page or a file of this computer shown by the device that controls it,
// through a presentation request on that viewer's connection.
#include <glib.h>

#include <algorithm>

#include "agent/command_line.h"
#include "agent/mcp_failure.h"
#include "agent/sanitized_text.h"
#include "base/strings.h"
#include "browser/distributed_authorities.h"
#include "browser/loopback_origin.h"
#include "files/session/file_connection.h"
#include "files/session/file_frames.h"
#include "session/device_trust.h"
#include "session/feature_host.h"
#include "session/link_status.h"

namespace vexa::agent {

using files::FileTransferError;
using files::FileTransferFailure;
using files::PeerPresentationState;

namespace {

constexpr const char* noPresentations = "This viewer does not support presentation requests.";
constexpr const char* browserRefused = "Enable browser access for this device and supply an HTTP(S) URL.";

// The device and viewer session a request was made for, as they were when it was chosen.
struct OpenTarget {
    // Kept by value, so the id and the registration compared later are those of the moment of
    // choice, whatever happens to the pairing since.
    MCPPeer peer;
    // The links are weak: a request waiting for the person or the viewer must not keep a closed
    // session alive.
    std::weak_ptr<session::LinkStatus> viewer;
    std::weak_ptr<files::FileConnection> files;
    std::weak_ptr<session::FeatureHost> host;
    std::weak_ptr<session::DeviceTrust> trust;
    // Tells a reconnect on the same link object from the connection that was chosen: the object is
    // equal, the time is not.
    std::optional<Date> connectedAt;
};

std::string revoked() { return localized("command.revoked"); }

// The reference points into the object the caller holds, so the caller's shared pointer has to
// outlive its use. A null pointer becomes the failure a client sees.
files::FileConnection& filesOf(const std::shared_ptr<files::FileConnection>& files) {
    if (!files) throw MCPFailure(noPresentations);
    return *files;
}

// The file channel of the viewer session that is still the device's, on the same connection, with the
// same pairing; "command.revoked" otherwise.
std::shared_ptr<files::FileConnection> verifyOpenTarget(const std::weak_ptr<MacMCPService>& weak,
                                                        const OpenTarget& target) {
    auto service = requireService(weak);
    auto viewer = target.viewer.lock();
    // All three are compared because each can change alone: another link for the device, the same
    // link connected anew, or the same id under a new registration.
    if (!viewer || service->resolveIncoming(target.peer.id).link != viewer ||
        viewer->connectedAt() != target.connectedAt ||
        service->registrationOf(target.peer.id) != std::optional(target.peer.registration))
        throw MCPFailure(revoked());
    // May be null when the file channel is gone. Callers that need it go through filesOf; the
    // polling loop drops the result and relies on the throw alone.
    return target.files.lock();
}

bool browserAllowed(const session::DeviceTrust& viewer, const std::string& peer) {
    // Both a missing level and an explicit false refuse; only a stored true allows.
    return browser::browserLevel(viewer, peer) == std::optional(true);
}

std::string byteCount(std::int64_t size) {
    // The size is raised to at least 0 before the unsigned cast, since -1 would otherwise read as
    // about 18 exabytes. GLib allocates the text, so it is copied and then released with g_free.
    // Units are decimal: 67108864 bytes give 67.1 MB.
    char* text = g_format_size(guint64(std::max<std::int64_t>(size, 0)));
    std::string formatted = text ? text : std::to_string(size);
    g_free(text);
    return formatted;
}

// Sends cancelPresentation for the request while the viewer is still the one it was sent to; a failed
// send is dropped.
Task<void> withdrawPresentation(std::weak_ptr<MacMCPService> weak, Uuid request, OpenTarget target) {
    // Only this weak pointer leaves the block, so neither the service nor the viewer is held while
    // the frame is sent. A changed connection ends the task quietly, because it runs detached and
    // has no caller to tell.
    std::weak_ptr<session::FeatureHost> model;
    {
        auto service = weak.lock();
        auto viewer = target.viewer.lock();
        if (!service || !viewer || viewer->connectedAt() != target.connectedAt ||
            service->resolveIncoming(target.peer.id).link != viewer)
            co_return;
        model = target.host;
    }
    std::vector<files::FileTransferFrame> frame{files::FileTransferFrame{files::frames::CancelPresentation{request}}};
    Task<void> sending = files::sendQuietly(model, std::move(frame));
    co_await std::move(sending);
}

// Sends the presentation and polls its state until the viewer opened it.
Task<void> presentAndWait(std::weak_ptr<MacMCPService> weak, files::PeerPresentation presentation,
                          std::shared_ptr<files::MacOfferedFile> offered, OpenTarget target) {
    // A request cancelled while the question was open stops here, before a frame goes out.
    co_await checkCancellation();
    std::weak_ptr<files::FileHost> host;
    std::shared_ptr<Clock> clock;
    {
        auto viewer = verifyOpenTarget(weak, target);
        host = filesOf(viewer).weakHost();
        clock = requireService(weak)->clock();
    }
    // A file is presented under the id of the offer already held in the return slot, so both name
    // the same file. A page has no offer and gets a fresh id.
    const Uuid id = offered ? offered->id : Uuid::random();
    const Duration sentAt = clock->continuousNow();
    // Gives none once the file host is gone or does not know the request; the loop treats that as
    // unavailable instead of waiting on.
    auto stateOf = [&]() -> std::optional<PeerPresentationState> {
        auto held = host.lock();
        return held ? held->presentationState(id) : std::nullopt;
    };

    // Holds whatever ended the wait, be it a decline, a timeout, a cancellation or a failed send,
    // so the withdrawal is decided in one place and the same exception goes on to the caller.
    std::exception_ptr failure;
    try {
        Task<Uuid> sending = files::FileHost::sendFrame(host, std::move(presentation), id);
        co_await std::move(sending);
        for (;;) {
            co_await checkCancellation();
            // Checked before the state is read, so an opened report does not count once the
            // connection it was asked on has ended.
            verifyOpenTarget(weak, target);
            const auto state = stateOf();
            if (!state) throw FileTransferError(FileTransferFailure::unavailable);
            if (*state == PeerPresentationState::opened) co_return;
            if (*state == PeerPresentationState::declined) throw MCPFailure(localized("command.declined"));
            if (*state == PeerPresentationState::unavailable) throw FileTransferError(FileTransferFailure::unavailable);
            // A file's wait runs from its last transfer activity: a long preview download keeps it alive.
            const Duration base = offered ? offered->lastActivity : sentAt;
            // A page fails at the first poll 120 s or more after sentAt, which is read before
            // sending. A file whose last transfer activity was 90 s in has until 210 s.
            if (clock->continuousNow() - base >= presentationLimit) throw FileTransferError(FileTransferFailure::timeout);
            co_await sleepFor(*clock, presentationPoll);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A request the viewer may still show is taken back before the failure is told.
    // A task of its own, so that a cancelled request still withdraws; it hands the frame to the transport
    // before its first suspension, ahead of the reply.
    if (stateOf() == std::optional(PeerPresentationState::requested)) spawn(withdrawPresentation(weak, id, target));
    std::rethrow_exception(failure);
}

}  // namespace

Task<std::string> openOnDevice(std::weak_ptr<MacMCPService> weak, OpenContent content, std::optional<std::string> target,
                               CommandOrigin origin) {
    // These outlive the block below, while the service and session pointers taken in it are
    // dropped before the question. The person may take long to answer, and the session may end
    // meanwhile.
    OpenTarget chosen;
    std::string label;
    CommandApprovalRequest question;
    std::optional<files::PeerPresentation> presentation;
    std::optional<CheckedFile> checked;
    {
        auto service = requireService(weak);
        std::vector<SendDevice> candidates;
        // Only devices viewing this computer can show something, so --to is matched among them
        // alone. A device with just an outgoing link is answered with the table of the others.
        for (auto& device : sendDevices(*service, false))
            if (device.viewer) candidates.push_back(std::move(device));
        SendDevice device;
        if (target) {
            device = chooseDevice(*target, candidates);
        } else if (candidates.empty()) {
            throw MCPFailure("No controlling device is connected.");
        } else if (candidates.size() > 1) {
            throw MCPFailure("Multiple controlling devices are connected. Specify one with --to.\n" +
                             deviceTable(candidates));
        } else {
            device = candidates.front();
        }
        const auto& files = device.viewer.files;
        if (!files || !files->host().canRequestPresentation()) throw MCPFailure(noPresentations);
        chosen = {device.peer,          device.viewer.link,  device.viewer.files,
                  device.viewer.host,   device.viewer.trust, device.viewer.link->connectedAt()};
        label = destinationLabel(device.peer);

        if (const auto* address = std::get_if<std::string>(&content)) {
            presentation = files::PeerPresentation{files::PeerPresentation::Browser{*address}};
            const auto viewer = device.viewer.trust.lock();
            // An address that is no usable web URL and missing browser access give the same text,
            // and both end the request before the person is asked.
            if (!presentation->browserURL() || !viewer || !browserAllowed(*viewer, device.peer.id))
                throw MCPFailure(browserRefused);
            // Hides the parameter of the same name within this branch only; the approval after the
            // block still receives the requester's CommandOrigin. Loopback addresses alone yield a
            // value here, so https pages of other hosts need no extra support from the viewer.
            const auto origin = browser::BrowserLoopbackOrigin::fromURL(*address);
            if (origin && origin->secure && !files->host().viewerSupportsSecureLocalhost())
                throw MCPFailure("Update VEXA on the controlling device to open an HTTPS localhost URL.");
            question.title = localized("command.open.browser");
            question.rows = {{localized("command.field.destination"), label},
                             {localized("command.field.url"), sanitizedJoined(*address)},
                             MacMCPService::cliApprovalRequest("vexa browser")};
        } else {
            if (!files->host().supportsOfferedPreviews())
                throw MCPFailure("Update VEXA on the controlling device to preview a file from the CLI.");
            // The check works on the open descriptor the tool passed. Its result is kept, as the
            // name and size are needed again after the question.
            checked = regularFile(std::get<std::shared_ptr<PassedFile>>(content)->fd());
            // The limit itself is allowed: 67108864 bytes pass and one more is refused.
            if (checked->size > files::maximumPresentedFileSize)
                throw FileTransferError(FileTransferFailure::previewTooLarge);
            question.title = localized("command.sendonce");
            // The person is shown the full path, whereas the viewer later gets only the name and
            // the size.
            question.rows = {{localized("command.field.destination"), label},
                             {localized("command.field.file"), sanitizedJoined(checked->path)},
                             {localized("command.field.size"), byteCount(checked->size)},
                             MacMCPService::cliApprovalRequest("vexa open")};
        }
    }
    Task<void> approving = approveCommand(weak, std::move(question), std::move(origin));
    co_await std::move(approving);

    if (!checked) {
        {
            // Browser access can be taken away while the question is open, so it is read again
            // after the yes. presentAndWait checks the connection but not this permission.
            auto viewer = chosen.trust.lock();
            if (!viewer || !browserAllowed(*viewer, chosen.peer.id)) throw MCPFailure(revoked());
        }
        Task<void> presenting = presentAndWait(weak, std::move(*presentation), nullptr, chosen);
        co_await std::move(presenting);
        co_return "Opened on " + label;
    }

    co_await checkCancellation();
    std::shared_ptr<files::MacFileReturns> returns;
    std::shared_ptr<files::MacOfferedFile> offered;
    {
        // The connection may have changed during the question, so it is verified again before the
        // return slot is taken.
        auto viewer = verifyOpenTarget(weak, chosen);
        returns = filesOf(viewer).weakFileReturns().lock();
        if (!returns) throw FileTransferError(FileTransferFailure::unavailable);
        const int fd = std::get<std::shared_ptr<PassedFile>>(content)->fd();
        // The offer is given the descriptor's number. The PassedFile stays in this coroutine's
        // content parameter, which keeps the descriptor open until the wait is over.
        offered = std::make_shared<files::MacOfferedFile>(Uuid::random(), checked->name, checked->size, fd,
                                                          requireService(weak)->clock()->continuousNow());
        // When the slot cannot be had, the request ends as busy and the viewer is sent nothing.
        if (!returns->holdForPreview(offered)) throw FileTransferError(FileTransferFailure::busy);
    }
    std::weak_ptr<files::MacFileReturns> weakReturns = returns;
    // Dropped before the wait for the same reason as above; the cleanup reaches the slot through
    // the weak pointer.
    returns.reset();
    // The slot is emptied however the request ends, unless a later offer took it.
    const OnExit release{[weakReturns, offered] {
        if (auto held = weakReturns.lock()) held->release(offered);
    }};
    files::PeerPresentation shown{files::PeerPresentation::OfferedFile{checked->name, checked->size}};
    Task<void> presenting = presentAndWait(weak, std::move(shown), offered, chosen);
    co_await std::move(presenting);
    // The wait ends at the first opened state, which the viewer may report before it has pulled
    // all bytes. Such a report is a failure, not a success.
    if (!offered->finished) throw FileTransferError(FileTransferFailure::invalidResponse);
    co_return "Opened on " + label;
}

}  // namespace vexa::agent
