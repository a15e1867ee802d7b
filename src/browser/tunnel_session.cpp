#include "browser/tunnel_session.h"

#include <utility>

#include "base/notification_center.h"
#include "browser/url_error.h"

namespace vexa::browser {

// The stream table comes with `create`, once the tunnel can be held weakly.
namespace {
std::optional<BrowserTunnelFrame> readFrame(std::string text) { return BrowserTunnelFrame::decodeText(text); }
// Acknowledgements, finishes, resets and opens, and chunks as this side writes them: each costs less to
// read than two thread hops, and a stream keeps only six frames unacknowledged.
constexpr std::size_t smallFrameText = 512;
std::optional<BrowserTunnelFrame> readQuickly(std::string_view text) {
    if (text.size() <= smallFrameText) return BrowserTunnelFrame::decodeText(text);
    return BrowserTunnelFrame::decodeDataText(text);
}
}  // namespace

SerialQueue& tunnelFrameQueue() {
    // Never destroyed: work may still be queued while the process exits.
    static auto* queue = new SerialQueue("dev.quenmor.vexa.browser.frames");
    return *queue;
}

// The reader is this object's: it hands nothing over once this is gone.
BrowserTunnelSession::BrowserTunnelSession(std::shared_ptr<BrowserTunnelConnection> connection, Dial dial)
    : connection_(std::move(connection)),
      dial_(std::move(dial)),
      reader_(tunnelFrameQueue(), &readFrame, [this](BrowserTunnelFrame frame) { handle(frame); }, &readQuickly) {}

BrowserTunnelSession::~BrowserTunnelSession() {
    if (table_) table_->end();
}

std::shared_ptr<BrowserTunnelSession> BrowserTunnelSession::create(std::shared_ptr<BrowserTunnelConnection> connection,
                                                                   Dial dial, std::shared_ptr<Clock> clock) {
    auto tunnel = std::make_shared<BrowserTunnelSession>(std::move(connection), std::move(dial));
    std::weak_ptr<BrowserTunnelSession> weak = tunnel;
    tunnel->table_ = BrowserStreamTable::create(
        [weak](BrowserTunnelFrame frame) { return sendOrFail(weak, std::move(frame)); }, std::move(clock));
    return tunnel;
}

Task<void> BrowserTunnelSession::sendOrFail(std::weak_ptr<BrowserTunnelSession> weak, BrowserTunnelFrame frame) {
    std::shared_ptr<BrowserTunnelConnection> connection;
    {
        auto self = weak.lock();
        if (!self || !self->connection_->exists()) throw URLError(URLErrorCode::networkConnectionLost);
        connection = self->connection_;
    }
    co_await connection->sendFrame(std::move(frame));
}

bool BrowserTunnelSession::isViewer() const {
    const auto& c = *connection_;
    if (!c.exists() || !c.isConnected() || c.isGuestTerminal() || !c.isConnectingToPeer()) return false;
    const auto registration = c.peerRegistration();
    if (!registration) return false;
    return !channelID() || viewerRegistration_ == registration;
}

std::optional<BrowserTabStore> BrowserTunnelSession::tabStore() const {
    if (!isViewer() || !viewerRegistration_) return std::nullopt;
    auto defaults = connection_->defaults();
    if (!defaults || connection_->peerRegistration() != viewerRegistration_) return std::nullopt;
    return BrowserTabStore{*viewerRegistration_, std::move(defaults)};
}

std::optional<std::string> BrowserTunnelSession::peerName() const {
    if (!connection_->exists()) return std::nullopt;
    return connection_->peerName();
}

std::shared_ptr<BrowserBookmarks> BrowserTunnelSession::bookmarks() const {
    auto list = connection_->exists() ? connection_->bookmarks() : nullptr;
    return list ? list : BrowserBookmarks::unbound();
}

void BrowserTunnelSession::start() {
    if (channelID()) return;
    if (isViewer()) {
        viewerRegistration_ = connection_->peerRegistration();
        table_->begin();
        return;
    }
    if (!connection_->exists()) return;
    const auto peer = connection_->authenticatedPeer();
    if (!peer) return;
    table_->begin();
    std::weak_ptr<BrowserTunnelSession> weak = weak_from_this();
    // Permissions are kept beside the identity's settings, and announced on that store's centre.
    if (auto store = connection_->defaults())
        permissionObserver_ = store->notifications().observe(browserPermissionChanged, nullptr,
                                                             [weak, peer = *peer](const Notification& notification) {
                                                                 if (auto self = weak.lock())
                                                                     self->permissionDidChange(peer, notification);
                                                             });
    announcePermission();
}

void BrowserTunnelSession::permissionDidChange(const std::string& peer, const Notification& notification) {
    if (const auto* device = std::any_cast<std::string>(&notification.userInfo); device && *device != peer) return;
    announcePermission();
}

void BrowserTunnelSession::announcePermission() {
    if (!channelID() || !connection_->exists() || connection_->isConnectingToPeer()) return;
    const auto peer = connection_->authenticatedPeer();
    const bool mayBrowse = peer && connection_->browserLevel(*peer);
    std::vector<Bytes> roots;
    if (mayBrowse) {
        roots = connection_->distributedRoots();
        if (grant_ && roots == lastOfferedRoots_) return;
    }
    lastOfferedRoots_ = roots;
    if (!mayBrowse || !grant_) table_->closeAll();
    if (!mayBrowse) grant_.reset();
    else if (!grant_) grant_ = Uuid::random();
    spawn(sendAnnouncement(weak_from_this(), *channelID(), grant_, std::move(roots)));
}

Task<void> BrowserTunnelSession::sendAnnouncement(std::weak_ptr<BrowserTunnelSession> weak, Uuid channel,
                                                  std::optional<Uuid> grant, std::vector<Bytes> roots) {
    // On a turn of its own, so that a newer announcement made meanwhile supersedes this one.
    co_await yieldToMainLoop();
    std::shared_ptr<BrowserTunnelConnection> connection;
    {
        auto self = weak.lock();
        if (!self || self->channelID() != channel || self->grant_ != grant || self->lastOfferedRoots_ != roots)
            co_return;
        connection = self->connection_;
    }
    BrowserTunnelFrame::Permission permission;
    permission.grant = grant;
    permission.secureLoopback = true;
    if (!roots.empty()) permission.authorities = std::move(roots);
    BrowserTunnelFrame frame{std::move(permission)};
    bool failed = false;
    try {
        co_await connection->sendFrame(std::move(frame));
    } catch (...) {
        failed = true;
    }
    if (!failed) co_return;
    if (auto self = weak.lock(); self && self->channelID() == channel) self->reset();
}

void BrowserTunnelSession::reset() {
    reader_.reset();
    viewerRegistration_.reset();
    grant_.reset();
    supportsSecureLoopback_ = false;
    allowed.set(false);
    toolAvailable.setIfChanged(false);
    offeredAuthorities.set({});
    lastOfferedRoots_.clear();
    permissionObserver_.cancel();
    table_->end();
}

void BrowserTunnelSession::handle(const BrowserTunnelFrame& frame) {
    if (!channelID()) return;
    std::visit(
        [&](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, BrowserTunnelFrame::Permission>) {
                if (isViewer()) receivePermission(f);
            } else if constexpr (std::is_same_v<F, BrowserTunnelFrame::Open>) {
                if (!isViewer()) admit(f.id, f.grant, f.host, f.port, false);
            } else if constexpr (std::is_same_v<F, BrowserTunnelFrame::OpenSecureLoopback>) {
                if (!isViewer()) admit(f.id, f.grant, f.host, f.port, true);
            } else {
                // The role is read only for an `opened`, and reading it loads the pairing registry: a
                // chunk or an acknowledgement should not pay for that.
                const bool opened = std::is_same_v<F, BrowserTunnelFrame::Opened>;
                table_->handleStreamFrame(frame, opened && isViewer());
            }
        },
        frame.value);
}

void BrowserTunnelSession::receivePermission(const BrowserTunnelFrame::Permission& permission) {
    if (permission.grant != grant_) table_->closeAll();
    grant_ = permission.grant;
    supportsSecureLoopback_ = grant_ && permission.secureLoopback.value_or(false);
    offeredAuthorities.set(grant_ ? BrowserAuthority::decodeList(permission.authorities.value_or(std::vector<Bytes>{}))
                                  : std::vector<BrowserAuthority>{});
    allowed.set(grant_.has_value());
    toolAvailable.setIfChanged(allowed.get());
}

void BrowserTunnelSession::admit(const Uuid& id, const Uuid& grant, const std::string& host, std::uint16_t port,
                                 bool secure) {
    if (!connection_->exists()) return;
    const auto peer = connection_->authenticatedPeer();
    if (!peer) return;
    // An open under another grant (or none) is not answered: the viewer's open runs into its time-out.
    if (!grant_ || *grant_ != grant) return;
    if (!connection_->browserLevel(*peer)) return;
    std::weak_ptr<BrowserTunnelSession> weak = weak_from_this();
    auto stillAdmitted = [weak, grant, peer = *peer] {
        auto self = weak.lock();
        if (!self || self->grant_ != grant || !self->connection_->exists()) return false;
        return self->connection_->authenticatedPeer() == peer && self->connection_->browserLevel(peer);
    };
    table_->admit(id, host, port, secure, dial_, std::move(stillAdmitted));
}

Task<std::shared_ptr<BrowserTunnelStream>> BrowserTunnelSession::open(std::weak_ptr<BrowserTunnelSession> weak,
                                                                      std::string host, std::uint16_t port,
                                                                      bool secure) {
    std::weak_ptr<BrowserStreamTable> table;
    Uuid grant;
    {
        auto self = weak.lock();
        if (!self || !self->isViewer()) throw URLError(URLErrorCode::cannotConnectToHost);
        if (!self->channelID() || !self->grant_ || !self->connection_->exists())
            throw URLError(URLErrorCode::cannotConnectToHost);
        if (self->table_->count() >= BrowserStreamTable::maximumStreams)
            throw URLError(URLErrorCode::cannotConnectToHost);
        if (!BrowserTunnelFrame::isValidTarget(host, port)) throw URLError(URLErrorCode::badURL);
        if (secure && !self->supportsSecureLoopback_) throw URLError(URLErrorCode::unsupportedURL);
        table = self->table_;
        grant = *self->grant_;
    }
    auto opening = BrowserStreamTable::open(table, grant, std::move(host), port, secure);
    co_return co_await std::move(opening);
}

}  // namespace vexa::browser
