// The viewer's attachment to one host tab.
#include "session/remote_terminal_attachment.h"

#include "base/debug_log.h"
#include "base/stage_trace.h"
#include "base/strings.h"
#include "session/terminal_sharing.h"

namespace vexa::session {

namespace frames = protocol::frames;

namespace {
// Both bounds are inclusive: 500 by 300 passes, 501 by 300 and 0 by 24 do not. Local sizes and
// those the host sends are checked alike before they reach the display.
bool inLimits(int columns, int rows) { return columns >= 1 && columns <= 500 && rows >= 1 && rows <= 300; }
}  // namespace

std::shared_ptr<RemoteTerminalAttachment> RemoteTerminalAttachment::create(
    std::weak_ptr<FeatureHost> session, Send send, std::shared_ptr<Clock> clock,
    std::shared_ptr<terminal::TerminalProfileStore> profiles) {
    // The constructor is private, which rules out make_shared. A shared_ptr must own the object,
    // since the timers and the output callback take weak_from_this().
    return std::shared_ptr<RemoteTerminalAttachment>(
        new RemoteTerminalAttachment(std::move(session), std::move(send), std::move(clock), std::move(profiles)));
}

RemoteTerminalAttachment::RemoteTerminalAttachment(std::weak_ptr<FeatureHost> session, Send send,
                                                   std::shared_ptr<Clock> clock,
                                                   std::shared_ptr<terminal::TerminalProfileStore> profiles)
    : display_(terminal::TerminalDisplay::create(false, std::move(profiles))),
      session_(std::move(session)),
      send_(std::move(send)),
      clock_(clock ? std::move(clock) : Clock::system()) {
    // These observers capture a plain this. Their subscriptions sit in announcements_, the last
    // member declared, so they are destroyed before changes_ and the properties they watch.
    announcements_.push_back(tabID.observe([this](const auto&) { changes_.emit(); }));
    announcements_.push_back(state.observe([this](const auto&) { changes_.emit(); }));
    announcements_.push_back(appearance.observe([this](const auto&) { changes_.emit(); }));
    announcements_.push_back(sizeControl.observe([this](const auto&) { changes_.emit(); }));
}

// Sends no Close: an owner who wants the host told must call detach(true) first.
RemoteTerminalAttachment::~RemoteTerminalAttachment() {
    cancelOpenTimeout();
    cancelPendingResize();
}

// An expired session, or one without sharing, counts as not allowed. The right is read anew at
// each use, so withdrawing it while a resize waits still stops that resize.
bool RemoteTerminalAttachment::inputAllowed() const {
    auto session = session_.lock();
    auto* sharing = session ? TerminalSharing::of(*session) : nullptr;
    return sharing && sharing->remoteTerminalInputAllowed().get();
}

void RemoteTerminalAttachment::cancelOpenTimeout() {
    // Emptied before the call, so a second cancel, or one made from within the call, does nothing.
    if (auto cancel = std::exchange(cancelOpen_, nullptr)) cancel();
}

void RemoteTerminalAttachment::cancelPendingResize() {
    if (auto cancel = std::exchange(cancelResize_, nullptr)) cancel();
}

void RemoteTerminalAttachment::open(const Uuid& tab) {
    // After a time-out or an end id_ is empty, so the same tab can be opened again.
    if (tabID.get() == tab && id_) return;
    // The Close for a former attachment has to go out here, while its id is still known.
    detach(true);
    display_->reset();
    // A new id for each opening, even of the same tab, lets handle() refuse late frames meant for
    // an earlier one.
    const Uuid request = Uuid::random();
    tabID.set(tab);
    id_ = request;
    state.set(protocol::TerminalState{protocol::TerminalState::Kind::opening, {}});
    if (inLimits(grid.columns, grid.rows)) display_->enqueue(grid.columns, grid.rows, false);
    send_(frames::OpenTab{request, tab, grid.columns, grid.rows, true, true});
    std::weak_ptr<RemoteTerminalAttachment> weak = weak_from_this();
    cancelOpen_ = clock_->schedule(openTimeout, [weak, request] {
        auto self = weak.lock();
        if (!self || self->id_ != request || self->state.get().kind != protocol::TerminalState::Kind::opening) return;
        // Forgotten first, so that detach() does not cancel the timer that is now running.
        self->cancelOpen_ = nullptr;
        self->detach(true);
        // detach() leaves state as it was, so the reason is set after it. A late Opened is
        // refused, as id_ is empty by now.
        self->state.set(protocol::TerminalState::closed(localized("terminal.mac.response.timeout")));
    });
}

// Drops what was agreed under the current id but keeps tabID, state, both local grids and the
// display's contents for the caller to settle. A second call sends no Close, as the id is gone.
void RemoteTerminalAttachment::detach(bool sendClose) {
    cancelOpenTimeout();
    if (id_ && sendClose) send_(frames::Close{*id_});
    id_.reset();
    if (appearance.get()) appearance.set(std::nullopt);
    usesOutputFlow_ = false;
    display_->onOutputConsumed = nullptr;
    if (sizeControl.get()) sizeControl.set(std::nullopt);
    acknowledgedGrid_.reset();
    cancelPendingResize();
    lastSharedViewport_.reset();
}

bool RemoteTerminalAttachment::handle(const protocol::TerminalFrame& frame) {
    if (!id_) return false;
    const Uuid current = *id_;
    const auto kind = state.get().kind;
    using Kind = protocol::TerminalState::Kind;
    if (auto f = frame.as<frames::Opened>()) {
        if (f->id != current || kind != Kind::opening) return false;
        DebugLogStore::log("viewer.terminal.opened");
        cancelOpenTimeout();
        state.set(protocol::TerminalState::active());
        return true;
    }
    if (auto f = frame.as<frames::Appearance>()) {
        if (f->id != current) return false;
        auto session = session_.lock();
        auto* sharing = session ? TerminalSharing::of(*session) : nullptr;
        if (!sharing || !sharing->remoteTerminalAllowed().get()) return false;
        if (appearance.get() != f->profile) appearance.set(f->profile);
        return true;
    }
    if (auto f = frame.as<frames::OutputFlow>()) {
        // Taken once, and only before Opened.
        if (f->id != current || kind != Kind::opening || usesOutputFlow_) return false;
        usesOutputFlow_ = true;
        std::weak_ptr<RemoteTerminalAttachment> weak = weak_from_this();
        display_->onOutputConsumed = [weak, current](std::size_t count) {
            auto self = weak.lock();
            // The captured id keeps output of an earlier attachment from being acknowledged under
            // a newer one.
            if (!self || self->id_ != current || !self->usesOutputFlow_ || count == 0) return;
            self->send_(frames::OutputConsumed{current, std::int64_t(count)});
        };
        return true;
    }
    if (auto f = frame.as<frames::Output>()) {
        if (f->id != current || kind != Kind::active) return false;
        stagetrace::mark("viewer.output");
        if (onOutput) onOutput(f->bytes);
        display_->receiveOutput(f->bytes);
        return true;
    }
    if (auto f = frame.as<frames::Grid>()) {
        if (f->id != current) return false;
        // Kept as the host sent it, even out of range; applyAcknowledgedGrid() then leaves the
        // display alone.
        acknowledgedGrid_ = GridSize{int(f->columns), int(f->rows)};
        applyAcknowledgedGrid();
        return true;
    }
    if (auto f = frame.as<frames::SizeControl>()) {
        if (f->id != current) return false;
        const SizeControl next{f->canResize, f->shared};
        // A repeated message must not cancel a waiting resize or move the baseline.
        if (sizeControl.get() == next) return true;
        sizeControl.set(next);
        cancelPendingResize();
        lastSharedViewport_.reset();
        if (next.canResize && next.shared) {
            // The present size becomes the baseline, so gaining a shared size asks for nothing by
            // itself. If no size is known yet, the next resize() sets the baseline.
            if (auto measured = display_->measuredStableGrid())
                lastSharedViewport_ = GridSize{measured->first, measured->second};
            else lastSharedViewport_ = stableGrid;
        }
        // The flag passed along with the grid depends on sizeControl, so the known grid is applied
        // again.
        applyAcknowledgedGrid();
        return true;
    }
    if (auto f = frame.as<frames::Ended>()) {
        if (f->id != current) return false;
        detach(false);
        state.set(protocol::TerminalState::closed(localized(f->reason)));
        return true;
    }
    return false;
}

void RemoteTerminalAttachment::applyAcknowledgedGrid() {
    if (!acknowledgedGrid_ || !inLimits(acknowledgedGrid_->columns, acknowledgedGrid_->rows)) return;
    const auto& control = sizeControl.get();
    // The flag is true when the size is not this viewer's alone: shared, or without the right to
    // resize. With no word from the host it is false.
    display_->enqueue(acknowledgedGrid_->columns, acknowledgedGrid_->rows,
                      control && (control->shared || !control->canResize));
}

void RemoteTerminalAttachment::resize(int columns, int rows, std::optional<int> stableColumns,
                                      std::optional<int> stableRows) {
    if (!inLimits(columns, rows)) return;
    // A missing stable side takes the visible one: 100 by 20 with stable rows of 30 gives a stable
    // size of 100 by 30.
    const GridSize stable{stableColumns.value_or(columns), stableRows.value_or(rows)};
    if (!inLimits(stable.columns, stable.rows)) return;
    const bool stableChanged = stableGrid && *stableGrid != stable;
    // Stored before the checks below, so a size given before opening goes out in the next OpenTab.
    grid = {columns, rows};
    stableGrid = stable;
    if (state.get().kind != protocol::TerminalState::Kind::active || !inputAllowed() || !id_) return;
    const auto& control = sizeControl.get();
    if (!control || (control->canResize && !control->shared)) {
        send_(frames::Resize{*id_, columns, rows});
    } else if (control->canResize && control->shared) {
        // While the size is shared, a change of the visible grid alone asks for nothing once there
        // is a baseline.
        if (stableChanged || !lastSharedViewport_) scheduleSharedResize(stable);
    }
}

void RemoteTerminalAttachment::scheduleSharedResize(GridSize size) {
    // Also covers a return to the baseline: with 100 by 30 as baseline, a waiting 120 by 40 is
    // dropped when 100 by 30 comes back.
    cancelPendingResize();
    if (!lastSharedViewport_) {
        lastSharedViewport_ = size;
        return;
    }
    if (*lastSharedViewport_ == size) return;
    std::weak_ptr<RemoteTerminalAttachment> weak = weak_from_this();
    const auto request = id_;
    cancelResize_ = clock_->schedule(sharedResizeDelay, [weak, request, size] {
        auto self = weak.lock();
        if (!self || self->id_ != request || !request) return;
        self->cancelResize_ = nullptr;
        const auto& control = self->sizeControl.get();
        if (!self->inputAllowed() || !control || !control->canResize || !control->shared) return;
        // While input is barred resize() still stores a new stable size but leaves the timer
        // running, so the waiting size may be out of date.
        if (self->stableGrid != size) return;
        self->lastSharedViewport_ = size;
        self->send_(frames::Resize{*request, size.columns, size.rows});
    });
}

// False for the sole owner of the size, who has nothing to take, and until the host has sent a
// SizeControl.
bool RemoteTerminalAttachment::canTakeSizeControl() const {
    const auto& control = sizeControl.get();
    return state.get().kind == protocol::TerminalState::Kind::active && inputAllowed() && control &&
           (control->shared || !control->canResize);
}

void RemoteTerminalAttachment::takeSizeControl() {
    if (!canTakeSizeControl() || !id_) return;
    // The measured size is preferred, then the last stable one, then the visible grid. sizeControl
    // itself changes only when the host answers.
    GridSize take = grid;
    if (auto measured = display_->measuredStableGrid()) take = {measured->first, measured->second};
    else if (stableGrid) take = *stableGrid;
    send_(frames::TakeSizeControl{*id_, take.columns, take.rows});
}

}  // namespace vexa::session
