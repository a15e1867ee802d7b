/*
 * Runs one shell tab. Host output goes to remote viewers and then to the display, and input from
 * either side goes through write to the host. start opens the shell, and close is the common end
 * for shell exits and failures. A viewer joins through addRemoteAttachment and waits until a
 * bootstrap has given it a screen snapshot and the updates that came meanwhile. The shell has one
 * grid, which follows the local display unless a viewer has locked it. Callbacks may change the
 * session, so entries are looked up again or moved out before the call.
 */
#include "terminal/local_terminal_session.h"

#include <glib.h>

#include <cmath>

#include "base/error.h"
#include "base/strings.h"
#include "protocol/text_rules.h"
#include "terminal/terminal_surface.h"

namespace vexa::terminal {

namespace {
int nextTabNumber() {
    static int counter = 0;
    return ++counter;
}
double nowSince1970() { return secondsSince1970(std::chrono::system_clock::now()); }
}  // namespace

// Control characters are removed before the cut, so they use up none of the 96 bytes. A name that
// is empty, or made of control characters alone, gets the localised default title.
std::string LocalTerminalSession::tabTitle(const std::string& name) {
    auto cleaned = protocol::prefixWithinBytes(protocol::stripControlCharacters(name), 96);
    if (cleaned.empty()) return localized("terminal.title");
    return cleaned;
}

// Refuses an unfit title where tabTitle would shorten it. The length is taken before trimming, so
// 510 letters with three blanks around them, 513 units, are refused.
std::optional<std::string> LocalTerminalSession::cleanTitle(const std::optional<std::string>& text) {
    if (!text || protocol::utf16Length(*text) > 512 || protocol::containsControlOrSeparator(*text)) return std::nullopt;
    auto trimmed = protocol::trimWhitespaceAndNewlines(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string abbreviatedPath(const std::string& path) {
    const std::string home = g_get_home_dir();
    if (home.empty()) return path;
    if (path == home) return "~";
    // The character after the home directory must be a slash: with the home /home/u, /home/u/src
    // becomes ~/src, but /home/u2 stays whole. The size test comes first so that path[home.size()]
    // exists.
    if (path.size() > home.size() && path.compare(0, home.size(), home) == 0 && path[home.size()] == '/') {
        return "~" + path.substr(home.size());
    }
    return path;
}

std::shared_ptr<LocalTerminalSession> LocalTerminalSession::create(std::filesystem::path directory,
                                                                   std::shared_ptr<TrustedTerminalList> trusted,
                                                                   std::shared_ptr<TerminalProfileStore> profiles) {
    std::shared_ptr<LocalTerminalSession> session(
        new LocalTerminalSession(std::move(directory), std::move(trusted), std::move(profiles)));
    // Not part of the constructor, because weak_from_this gives an empty pointer until a
    // shared_ptr owns the object, and callbacks holding it would do nothing.
    session->install();
    return session;
}

LocalTerminalSession::LocalTerminalSession(std::filesystem::path directory,
                                           std::shared_ptr<TrustedTerminalList> trusted,
                                           std::shared_ptr<TerminalProfileStore> profiles)
    : number_(nextTabNumber()),
      directory_(std::move(directory)),
      display_(TerminalDisplay::create(true, std::move(profiles))),
      trusted_(std::move(trusted)) {
    title_.set(tabTitle(ShellHost::shellName()));
    shellTitle_ = title_.get();
}

LocalTerminalSession::~LocalTerminalSession() {
    host_->onOutput = nullptr;
    host_->onTitle = nullptr;
    host_->onExit = nullptr;
    host_->stop();
    if (trusted_) trusted_->remove(id_);
    if (bootstrapTimeout_) bootstrapTimeout_();
}

void LocalTerminalSession::install() {
    std::weak_ptr<LocalTerminalSession> weak = weak_from_this();
    host_->onOutput = [weak](const Bytes& bytes) {
        if (auto self = weak.lock()) self->handleOutput(bytes);
    };
    host_->onTitle = [weak](const std::string& name) {
        auto self = weak.lock();
        if (self && self->state_->kind == protocol::TerminalState::Kind::active) self->setShellTitle(name);
    };
    host_->onExit = [weak](const ShellHost::ExitCause& cause) {
        if (auto self = weak.lock()) self->close(cause.key, cause.kind == ShellHost::ExitCause::Kind::shellExit);
    };
    display_->onInput = [weak](const Bytes& bytes) {
        if (auto self = weak.lock()) self->write(bytes);
    };
    display_->onProgramReport = [weak](const std::optional<std::string>& report) {
        if (auto self = weak.lock()) self->handleProgramReport(report);
    };
    display_->onWindowTitle = [weak](const std::string& text) {
        auto self = weak.lock();
        if (!self || self->state_->kind != protocol::TerminalState::Kind::active) return;
        self->windowTitle_ = cleanTitle(text);
        self->updateSidebarTitle();
    };
    display_->onResize = [weak](int columns, int rows) {
        if (auto self = weak.lock()) self->resizeLocal(columns, rows);
    };
    display_->onOutputPressureChange = [weak](bool) {
        if (auto self = weak.lock()) self->updateOutputPause();
    };
    display_->onFailure = [weak] {
        if (auto self = weak.lock()) self->close("terminal.display.failed", false);
    };

    directoryPublished_.set(currentDirectoryText());
    detailsPublished_.set(
        protocol::TerminalTabDetails::cleaned(sidebarTitle_.get(), abbreviatedPath(directoryPublished_.get())));
    // Shell activity starts a 500 ms timer if none is running, and the directory is read when it
    // ends. Output at 0, 100 and 400 ms thus leads to one reading at 500 ms, after the last of it.
    directoryObservation_ = shellActivity_.connect([weak] {
        auto self = weak.lock();
        if (!self || self->directoryThrottle_.isRunning()) return;
        self->directoryThrottle_.start(std::chrono::milliseconds(500), false, [weak] {
            if (auto s = weak.lock()) s->refreshDirectory();
        });
    });
    sidebarObservation_ = sidebarTitle_.observe([weak](const std::optional<std::string>&) {
        if (auto self = weak.lock()) self->refreshDetails();
    });
}

std::string LocalTerminalSession::currentDirectoryText() const {
    if (auto cwd = host_->currentDirectory()) return *cwd;
    return directory_.string();
}

void LocalTerminalSession::refreshDirectory() {
    directoryPublished_.setIfChanged(currentDirectoryText());
    refreshDetails();
}

void LocalTerminalSession::refreshDetails() {
    if (detailThrottle_.isRunning()) return;
    std::weak_ptr<LocalTerminalSession> weak = weak_from_this();
    // The title and directory are read when the 200 ms are over, not when they start, so changes
    // made meanwhile are in the published details and need no timer of their own.
    detailThrottle_.start(std::chrono::milliseconds(200), false, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->detailsPublished_.setIfChanged(protocol::TerminalTabDetails::cleaned(
            self->sidebarTitle_.get(), abbreviatedPath(self->directoryPublished_.get())));
    });
}

void LocalTerminalSession::setNotificationsEnabled(bool enabled) {
    notificationsEnabled_.set(enabled);
    if (!notificationsEnabled_.get() && onNotificationsDisabled) onNotificationsDisabled();
}

void LocalTerminalSession::failWith(const std::exception& error) {
    if (auto* shell = dynamic_cast<const ShellHostError*>(&error)) {
        close(shell->key(), false);
    } else if (auto* keyed = dynamic_cast<const KeyedError*>(&error)) {
        close(keyed->localizedDescription(), false);
    } else {
        close(error.what(), false);
    }
}

// Without sixel there is no pixel size. Before the display has measured a cell, 8 by 16 is
// assumed: 80 columns and 24 rows give 640 by 384. Fractions are rounded up after multiplying,
// over the whole grid and not per cell.
std::optional<std::pair<double, double>> LocalTerminalSession::pixelSize(int columns, int rows) const {
    if (!host_->sixelEnabled()) return std::nullopt;
    auto cell = display_->measuredCellSize().value_or(std::pair{8.0, 16.0});
    return std::pair{std::ceil(cell.first * columns), std::ceil(rows * cell.second)};
}

// Traces of an earlier run are cleared first, as a closed session can be started again. The shell
// name goes through setShellTitle and is then stored as shellTitle_, the title that later tells
// that the shell itself is in front again.
void LocalTerminalSession::start(const std::optional<Environment>& environment) {
    if (state_->kind == protocol::TerminalState::Kind::active) return;
    reports_.records.clear();
    setProgramStatus(std::nullopt);
    windowTitle_.reset();
    updateSidebarTitle();
    setShellTitle(ShellHost::shellName(environment));
    shellTitle_ = title_.get();
    display_->reset();
    try {
        auto defaults = defaults_ ? defaults_ : UserDefaults::inMemory();
        host_->start(directory_, environment, display_->profiles()->inlineImagesEnabled().get(), *defaults,
                     trusted_ ? std::optional<Uuid>(id_) : std::nullopt);
        auto pixels = pixelSize(localGrid_.columns, localGrid_.rows);
        if (!host_->isReady() || host_->terminalOpen()) throw ShellHostError(ShellHostFailure::shellStartFailed);
        host_->send(ShellHost::FrameType::open,
                    ShellHost::dimensionPayload(localGrid_.columns, localGrid_.rows, pixels));
        host_->setTerminalOpen(true);
        terminalGrid_ = localGrid_;
        terminalPixels_ = pixels;
    } catch (const std::exception& error) {
        failWith(error);
        return;
    }
    setState(protocol::TerminalState::active());
    if (trusted_ && host_->hasProcess()) trusted_->registerTab(id_, host_->processID(), weak_from_this());
}

void LocalTerminalSession::setShellTitle(const std::string& name) {
    auto next = tabTitle(name);
    if (next == title_.get()) return;
    title_.set(next);
    // The shell's own name has come back, so the program that ran before is over: its window title
    // goes, and keepFinished is applied to the reports before the status is worked out again.
    if (next == shellTitle_) {
        windowTitle_.reset();
        reports_.keepFinished();
        updateProgramStatus(false);
    }
    if (onTitleChange) onTitleChange();
}

void LocalTerminalSession::handleOutput(const Bytes& bytes) {
    // Viewers first: handing output to the page takes a while, and a viewer's echo should not wait for it.
    forwardUpdate(RemoteUpdate::output(bytes), bytes.size());
    display_->receiveOutput(bytes);
    shellActivity_.emit();
}

void LocalTerminalSession::write(const Bytes& bytes) {
    if (state_->kind != protocol::TerminalState::Kind::active) return;
    // Typing after a finished or failed program takes its mark away. Input that starts with ESC
    // does not count, such as an arrow key sent as ESC [ A; typing "l" does.
    if ((programStatus_.get() == TerminalProgramStatus::done || programStatus_.get() == TerminalProgramStatus::error) &&
        !bytes.empty() && bytes.front() != 0x1B) {
        reports_.removeFinished();
        updateProgramStatus(false);
    }
    try {
        // Data outside 1 to kMaximumPayload bytes is not skipped or split: the error goes to
        // failWith, which closes the tab.
        if (!host_->terminalOpen() || bytes.empty() || bytes.size() > ShellHost::kMaximumPayload) {
            throw ShellHostError(ShellHostFailure::inputUnavailable);
        }
        host_->send(ShellHost::FrameType::input, bytes);
    } catch (const std::exception& error) {
        failWith(error);
    }
}

void LocalTerminalSession::writeFromOutside(const Bytes& bytes) {
    // Stopped here because write treats empty input as a failure and would close the tab, and
    // because nothing was received that could make it untrusted.
    if (bytes.empty()) return;
    // Marked before the bytes go out (and even when they cannot): a command they start must already
    // find the tab untrusted.
    receivedOutsideInput_ = true;
    write(bytes);
}

void LocalTerminalSession::resizeLocal(int columns, int rows) {
    if (columns < 1 || columns > 500 || rows < 1 || rows > 300) return;
    localGrid_ = {columns, rows};
    // While a viewer holds the grid, the local size is just remembered. Locked at 100 by 30, a
    // window of 120 by 40 is stored in localGrid_, the shell stays at 100 by 30, and the release
    // brings 120 by 40 back. applyGrid still runs, as the cell size in pixels may have changed.
    Grid target = remoteGridLocked_ ? terminalGrid_ : localGrid_;
    const bool unchanged = remoteGridLocked_ || target == terminalGrid_;
    if (!applyGrid(target.columns, target.rows) || unchanged) return;
    // The snapshot being taken shows the old size: take it again.
    if (bootstrap_) bootstrap_->invalidated = true;
    forwardUpdate(RemoteUpdate::gridUpdate(target), 0);
}

// True means the grid is in force, even if nothing had to be sent. False means the session is not
// active, or that sending failed and failWith has already closed it, so callers stop at once.
bool LocalTerminalSession::applyGrid(int columns, int rows) {
    if (state_->kind != protocol::TerminalState::Kind::active) return false;
    auto pixels = pixelSize(columns, rows);
    if (Grid{columns, rows} == terminalGrid_ && pixels == terminalPixels_) return true;
    try {
        if (!host_->terminalOpen()) throw ShellHostError(ShellHostFailure::closedState);
        host_->send(ShellHost::FrameType::resize, ShellHost::dimensionPayload(columns, rows, pixels));
        terminalGrid_ = {columns, rows};
        terminalPixels_ = pixels;
        return true;
    } catch (const std::exception& error) {
        failWith(error);
        return false;
    }
}

void LocalTerminalSession::handleProgramReport(const std::optional<std::string>& report) {
    if (state_->kind != protocol::TerminalState::Kind::active) return;
    const auto before = reports_.agentName(title_.get());
    std::optional<TerminalProgramStatus> event;
    if (report) {
        event = reports_.parse(*report);
    } else {
        reports_.keepFinished();
        windowTitle_.reset();
    }
    const auto after = reports_.agentName(title_.get());
    // A change of agent name needs onTitleChange even when the status is the same, so it is passed
    // on as force. The event follows after the status has been brought up to date.
    updateProgramStatus(before != after);
    if (event && onProgramEvent) onProgramEvent(*event);
}

void LocalTerminalSession::updateSidebarTitle() {
    auto candidate = cleanTitle(reports_.currentValue(TerminalProgramReports::Field::title));
    if (!candidate) candidate = windowTitle_;
    if (candidate != sidebarTitle_.get()) sidebarTitle_.set(candidate);
}

// The start time is set when the status changes and stays while the same status is reported again.
// markCompletionViewed compares it, so a view of an earlier completion does not mark a later one.
void LocalTerminalSession::setProgramStatus(std::optional<TerminalProgramStatus> status) {
    if (status != programStatus_.get()) {
        using S = TerminalProgramStatus;
        if (status && *status != S::idle && *status != S::error) {
            statusStartedAt_ = nowSince1970();
        } else {
            statusStartedAt_.reset();
        }
        completionViewed_ = false;
    }
    programStatus_.set(status);
}

void LocalTerminalSession::updateProgramStatus(bool force) {
    updateSidebarTitle();
    std::optional<TerminalProgramStatus> next;
    if (auto record = reports_.current()) next = record->status;
    if (next == programStatus_.get() && !force) return;
    setProgramStatus(next);
    if (onTitleChange) onTitleChange();
}

void LocalTerminalSession::markCompletionViewed(double startedAt) {
    if (programStatus_.get() != TerminalProgramStatus::done || statusStartedAt_ != startedAt || completionViewed_)
        return;
    changed_.emit();
    completionViewed_ = true;
}

void LocalTerminalSession::setState(protocol::TerminalState state) {
    if (state == state_.get()) return;
    state_.set(state);
    const bool running = state.kind == protocol::TerminalState::Kind::active;
    if (display_->isHostRunning() != running) {
        display_->setHostRunning(running);
        if (auto* surface = display_->storedSurface()) surface->updateActivity();
    }
    if (onStateChange) onStateChange(state);
}

void LocalTerminalSession::updateOutputPause() {
    bool paused = display_->isOutputBackpressured();
    // The tail is kept in memory until the snapshot arrives, so a long one also holds the shell
    // back; without this, forwardUpdate would sooner reach its limit and drop the waiting viewers.
    // An invalidated bootstrap collects nothing and does not count.
    if (bootstrap_ && !bootstrap_->invalidated &&
        (bootstrap_->bytes > kBootstrapPauseBytes || bootstrap_->tail.size() >= kBootstrapPauseUpdates))
        paused = true;
    // Only a viewer that may type holds the shell back; a view-only one is left to its send queue.
    for (const auto& [_, attachment] : remoteAttachments_)
        if (attachment.outputPaused && attachment.writable) paused = true;
    host_->setOutputPaused(paused);
}

void LocalTerminalSession::close(const std::string& messageKey, bool exitedByItself) {
    setNotificationsEnabled(false);
    if (trusted_) trusted_->remove(id_);
    host_->stop();
    // Moved out before the state change is announced, so callbacks find no viewers here and cannot
    // disturb the loop that tells them of the end.
    auto taken = std::exchange(remoteAttachments_, {});
    cancelBootstrap();
    resizeOwner_.reset();
    const bool wasLocked = remoteGridLocked_;
    remoteGridLocked_ = false;
    reports_.keepFinished();
    {
        std::optional<TerminalProgramStatus> status;
        if (auto record = reports_.current()) status = record->status;
        setProgramStatus(status);
    }
    setState(protocol::TerminalState::closed(messageKey));
    if (wasLocked) releaseHostGrid();
    for (auto& [_, attachment] : taken)
        if (attachment.receive) attachment.receive(RemoteUpdate::failed(messageKey));
    // The callbacks above may have started the shell again, so the state is looked at once more
    // before the exit is reported.
    if (exitedByItself && state_->kind == protocol::TerminalState::Kind::closed && onShellExit) onShellExit();
}

// --- remote attachments ---------------------------------------------------------------------------------

namespace {
bool gridInRange(int columns, int rows) { return columns >= 1 && columns <= 500 && rows >= 1 && rows <= 300; }
}  // namespace

std::vector<Uuid> LocalTerminalSession::attachmentIDs() const {
    std::vector<Uuid> ids;
    for (const auto& [id, _] : remoteAttachments_) ids.push_back(id);
    return ids;
}

LocalTerminalSession::RemoteAttachment* LocalTerminalSession::remoteAttachment(const Uuid& attachment) {
    auto it = remoteAttachments_.find(attachment);
    return it == remoteAttachments_.end() ? nullptr : &it->second;
}

// Shared also means locked with no owner: a single viewer left after the owner went still sees a
// size that it does not control.
bool LocalTerminalSession::isGridShared() const {
    return remoteAttachments_.size() > 1 || (remoteGridLocked_ && !resizeOwner_);
}

// The argument tells whether the newcomer can share. One that cannot may join just an empty
// session, and once it is there, nobody else is let in.
bool LocalTerminalSession::attachmentsSupportSharedSize(bool requireAll) const {
    if (remoteAttachments_.empty()) return true;
    if (!requireAll) return false;
    for (const auto& [_, attachment] : remoteAttachments_)
        if (!attachment.supportsSharedSize) return false;
    return true;
}

bool LocalTerminalSession::anyAttachmentWaiting() const {
    for (const auto& [_, attachment] : remoteAttachments_)
        if (!attachment.ready) return true;
    return false;
}

void LocalTerminalSession::reportHostGrid() {
    if (!gridInRange(terminalGrid_.columns, terminalGrid_.rows)) return;
    display_->enqueue(terminalGrid_.columns, terminalGrid_.rows, isGridShared());
}

void LocalTerminalSession::releaseHostGrid() { display_->enqueue(std::nullopt, std::nullopt, false); }

void LocalTerminalSession::deliver(const Uuid& attachment, const RemoteUpdate& update) {
    auto* entry = remoteAttachment(attachment);
    if (!entry || !entry->receive) return;
    auto receive = entry->receive;  // the callback may detach the attachment
    receive(update);
}

void LocalTerminalSession::updateRemoteOwnership() {
    for (const auto& id : attachmentIDs()) {
        auto* attachment = remoteAttachment(id);
        if (!attachment) continue;
        const Ownership ownership{resizeOwner_ == id, isGridShared()};
        if (attachment->reportedOwnership == ownership) continue;
        // Noted before the delivery, so a callback that leads back here does not get the same
        // ownership again.
        attachment->reportedOwnership = ownership;
        deliver(id, RemoteUpdate::ownershipUpdate(ownership));
    }
}

bool LocalTerminalSession::addRemoteAttachment(const Uuid& attachment, bool supportsSharedSize, bool writable,
                                               Grid grid, std::function<void(const RemoteUpdate&)> receive) {
    if (state_->kind != protocol::TerminalState::Kind::active || !gridInRange(grid.columns, grid.rows) ||
        remoteAttachments_.contains(attachment) || !attachmentsSupportSharedSize(supportsSharedSize))
        return false;
    RemoteAttachment entry;
    entry.supportsSharedSize = supportsSharedSize;
    entry.receive = std::move(receive);
    entry.writable = writable;
    entry.preferredGrid = grid;
    remoteAttachments_[attachment] = std::move(entry);
    // A locked grid is left alone, and the newcomer learns who owns it. A viewer that may not type
    // does not take the size either; a writable one takes it when the grid is free.
    if (remoteGridLocked_) {
        reportHostGrid();
        updateRemoteOwnership();
    } else if (!writable) {
        updateRemoteOwnership();
    } else {
        takeSizeControl(attachment, grid.columns, grid.rows);
    }
    startBootstrap();
    // The calls above can close the session or run callbacks that detach the viewer, so its
    // presence is checked again for the result.
    return remoteAttachments_.contains(attachment);
}

void LocalTerminalSession::takeSizeControl(const Uuid& attachment, int columns, int rows) {
    const bool same = Grid{columns, rows} == terminalGrid_;
    if (!applyGrid(columns, rows)) return;
    resizeOwner_ = attachment;
    remoteGridLocked_ = true;
    reportHostGrid();
    updateRemoteOwnership();
    if (!same) forwardUpdate(RemoteUpdate::gridUpdate({columns, rows}), 0);
}

void LocalTerminalSession::remoteTakeSizeControl(const Uuid& attachment, int columns, int rows) {
    if (!gridInRange(columns, rows)) return;
    auto* entry = remoteAttachment(attachment);
    if (!entry || !entry->ready || !entry->writable || !entry->supportsSharedSize) return;
    entry->preferredGrid = {columns, rows};
    takeSizeControl(attachment, columns, rows);
}

void LocalTerminalSession::remoteResize(const Uuid& attachment, int columns, int rows) {
    if (!gridInRange(columns, rows)) return;
    auto* entry = remoteAttachment(attachment);
    if (!entry || !entry->ready || !entry->writable) return;
    entry->preferredGrid = {columns, rows};
    if (resizeOwner_ != attachment) return;  // others only record their wish
    if (Grid{columns, rows} == terminalGrid_) return;
    if (!applyGrid(columns, rows)) return;
    if (remoteGridLocked_) reportHostGrid();
    forwardUpdate(RemoteUpdate::gridUpdate({columns, rows}), 0);
}

void LocalTerminalSession::remoteInput(const Bytes& bytes, const Uuid& attachment) {
    auto* entry = remoteAttachment(attachment);
    if (!entry || !entry->ready || !entry->writable) return;
    writeFromOutside(bytes);
}

void LocalTerminalSession::setRemoteWritable(bool writable, const Uuid& attachment) {
    auto* entry = remoteAttachment(attachment);
    if (!entry || entry->writable == writable) return;
    entry->writable = writable;
    if (!writable) {
        if (resizeOwner_ == attachment) {
            // The size stays locked without an owner while other viewers remain. If this was the
            // only one, the local display gets it back.
            resizeOwner_.reset();
            if (remoteAttachments_.size() == 1 && remoteGridLocked_) {
                // Unlocked before resizeLocal, which would otherwise keep terminalGrid_ instead of
                // going back to the local size.
                remoteGridLocked_ = false;
                releaseHostGrid();
                resizeLocal(localGrid_.columns, localGrid_.rows);
            }
        }
    } else if (!(entry->supportsSharedSize && remoteGridLocked_)) {
        const Grid preferred = entry->preferredGrid;
        takeSizeControl(attachment, preferred.columns, preferred.rows);
        updateOutputPause();
        return;
    }
    if (remoteGridLocked_) reportHostGrid();
    updateRemoteOwnership();
    updateOutputPause();
}

void LocalTerminalSession::setRemoteOutputPaused(bool paused, const Uuid& attachment) {
    auto* entry = remoteAttachment(attachment);
    if (!entry || entry->outputPaused == paused) return;
    entry->outputPaused = paused;
    updateOutputPause();
}

void LocalTerminalSession::removeRemoteAttachment(const Uuid& attachment) {
    if (!remoteAttachments_.erase(attachment)) return;
    if (resizeOwner_ == attachment) resizeOwner_.reset();
    settleRemoteGrid();
}

// Brings grid, ownership and output pause in line with the viewers that are left. When the last
// one goes the local size returns; when the owner alone goes the grid stays as it was until
// another viewer takes control.
void LocalTerminalSession::settleRemoteGrid() {
    if (!anyAttachmentWaiting()) cancelBootstrap();
    if (!remoteAttachments_.empty()) {
        if (remoteGridLocked_) reportHostGrid();
        updateRemoteOwnership();
    } else if (remoteGridLocked_) {
        remoteGridLocked_ = false;
        releaseHostGrid();
        resizeLocal(localGrid_.columns, localGrid_.rows);
    }
    updateOutputPause();
}

void LocalTerminalSession::forwardUpdate(const RemoteUpdate& update, std::size_t byteCount) {
    if (bootstrap_ && !bootstrap_->invalidated) {
        // Too much has come in since the snapshot was asked for, so the waiting viewers are
        // dropped with a failure. Viewers that are ready still get the update below.
        if (bootstrap_->bytes + byteCount > kBootstrapBytes || bootstrap_->tail.size() > kBootstrapUpdates - 1) {
            failBootstrap("screen.display.updating");
        } else {
            bootstrap_->bytes += byteCount;
            bootstrap_->tail.push_back(update);
        }
    }
    for (const auto& id : attachmentIDs()) {
        auto* entry = remoteAttachment(id);
        // Waiting viewers are passed over: the update is in the tail they will be sent, or, after
        // an invalidation, the next snapshot is to show it.
        if (!entry || !entry->ready) continue;
        deliver(id, update);
    }
    updateOutputPause();
}

void LocalTerminalSession::startBootstrap() {
    // One bootstrap serves all waiting viewers. Someone who joins while it runs is not given a
    // second one but is picked up by finishBootstrap.
    if (bootstrap_ || !anyAttachmentWaiting()) return;
    bootstrap_ = Bootstrap{.grid = terminalGrid_};
    const Uuid id = bootstrap_->id;
    std::weak_ptr<LocalTerminalSession> weak = weak_from_this();
    bootstrapTimeout_ = clock_->schedule(kBootstrapTimeout, [weak, id] {
        auto self = weak.lock();
        if (!self || !self->bootstrap_ || self->bootstrap_->id != id) return;
        self->bootstrapTimeout_ = nullptr;
        self->failBootstrap("screen.capture.retry");
    });
    display_->requestSnapshot([weak, id](const TerminalDisplay::SnapshotOutcome& outcome) {
        if (auto self = weak.lock()) self->finishBootstrap(id, outcome);
    });
}

void LocalTerminalSession::finishBootstrap(const Uuid& id, const TerminalDisplay::SnapshotOutcome& outcome) {
    // A snapshot may arrive after its bootstrap was cancelled or replaced; the id keeps it from
    // being given to viewers of a later one.
    if (!bootstrap_ || bootstrap_->id != id) return;
    // Looked at before the outcome, so a snapshot that failed after a resize is also asked for
    // again instead of costing the viewers their place.
    if (bootstrap_->invalidated) {
        cancelBootstrap();
        startBootstrap();
        return;
    }
    const auto* screen = std::get_if<Bytes>(&outcome);
    if (!screen) {
        failBootstrap("screen.capture.retry");
        updateOutputPause();
        return;
    }
    std::vector<Uuid> waiting;
    for (const auto& [attachment, entry] : remoteAttachments_)
        if (!entry.ready) waiting.push_back(attachment);
    const Bootstrap finished = *bootstrap_;
    cancelBootstrap();
    for (const auto& attachment : waiting) {
        if (!remoteAttachments_.contains(attachment)) continue;
        // The grid goes first so the viewer has the right size when the screen bytes come, and the
        // tail last because it was collected after the request. Any of these calls may detach the
        // viewer, hence the repeated lookups.
        deliver(attachment, RemoteUpdate::gridUpdate(finished.grid));
        if (!remoteAttachments_.contains(attachment)) continue;
        deliver(attachment, RemoteUpdate::opened(*screen));
        for (const auto& update : finished.tail) {
            if (!remoteAttachments_.contains(attachment)) break;
            deliver(attachment, update);
        }
        if (auto* entry = remoteAttachment(attachment)) entry->ready = true;
    }
    updateOutputPause();
}

// Viewers that are ready stay attached. The others are removed and grid and ownership are settled
// before they are told, so a callback finds the session in its final shape and may attach anew.
void LocalTerminalSession::failBootstrap(const std::string& key) {
    cancelBootstrap();
    std::vector<std::pair<Uuid, RemoteAttachment>> removed;
    for (auto it = remoteAttachments_.begin(); it != remoteAttachments_.end();) {
        if (it->second.ready) {
            ++it;
            continue;
        }
        if (resizeOwner_ == it->first) resizeOwner_.reset();
        removed.emplace_back(it->first, std::move(it->second));
        it = remoteAttachments_.erase(it);
    }
    settleRemoteGrid();
    for (auto& [_, attachment] : removed)
        if (attachment.receive) attachment.receive(RemoteUpdate::failed(key));
}

void LocalTerminalSession::cancelBootstrap() {
    if (auto cancel = std::exchange(bootstrapTimeout_, nullptr)) cancel();
    bootstrap_.reset();
}

}  // namespace vexa::terminal
