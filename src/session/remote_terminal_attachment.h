#pragma once
// A viewer's end of one shared terminal: binds one viewer display to one tab of the host's catalogue and
// speaks the attachment part of the terminal channel for it (open, close, grid agreement, output and
// its acknowledgements). Main thread only.
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/signal.h"
#include "protocol/terminal_frame.h"
#include "terminal/terminal_display.h"

namespace vexa::session {

class FeatureHost;

class RemoteTerminalAttachment : public std::enable_shared_from_this<RemoteTerminalAttachment> {
public:
    struct SizeControl {
        bool canResize = false;
        bool shared = false;
        bool operator==(const SizeControl&) const = default;
    };
    struct GridSize {
        int columns = 80;
        int rows = 24;
        bool operator==(const GridSize&) const = default;
    };
    using Send = std::function<void(protocol::TerminalFrame)>;

    static constexpr Duration openTimeout = std::chrono::seconds(12);
    static constexpr Duration sharedResizeDelay = std::chrono::milliseconds(400);

    // `profiles`: the appearance its display shows; none: a store of its own, in memory.
    static std::shared_ptr<RemoteTerminalAttachment> create(
        std::weak_ptr<FeatureHost> session, Send send, std::shared_ptr<Clock> clock = Clock::system(),
        std::shared_ptr<terminal::TerminalProfileStore> profiles = nullptr);
    ~RemoteTerminalAttachment();
    RemoteTerminalAttachment(const RemoteTerminalAttachment&) = delete;
    RemoteTerminalAttachment& operator=(const RemoteTerminalAttachment&) = delete;

    const std::shared_ptr<terminal::TerminalDisplay>& display() const { return display_; }
    Published<std::optional<Uuid>> tabID;
    Published<protocol::TerminalState> state;
    Published<std::optional<protocol::TerminalAppearance>> appearance;
    Published<std::optional<SizeControl>> sizeControl;
    // Announced after any published property changed.
    ChangeSignal& objectWillChange() { return changes_; }

    const std::optional<Uuid>& id() const { return id_; }
    bool usesOutputFlow() const { return usesOutputFlow_; }
    GridSize grid;
    std::optional<GridSize> stableGrid;
    const std::optional<GridSize>& acknowledgedGrid() const { return acknowledgedGrid_; }
    const std::optional<GridSize>& lastSharedViewport() const { return lastSharedViewport_; }
    bool isResizePending() const { return static_cast<bool>(cancelResize_); }

    // Told of each piece of output taken for the display, before the display has it.
    std::function<void(const Bytes&)> onOutput;

    void open(const Uuid& tab);
    void detach(bool sendClose);
    // True when the frame was this attachment's to take.
    bool handle(const protocol::TerminalFrame& frame);
    void resize(int columns, int rows, std::optional<int> stableColumns = std::nullopt,
                std::optional<int> stableRows = std::nullopt);
    bool canTakeSizeControl() const;
    void takeSizeControl();

private:
    RemoteTerminalAttachment(std::weak_ptr<FeatureHost> session, Send send, std::shared_ptr<Clock> clock,
                             std::shared_ptr<terminal::TerminalProfileStore> profiles);
    void applyAcknowledgedGrid();
    void scheduleSharedResize(GridSize size);
    void cancelOpenTimeout();
    void cancelPendingResize();
    bool inputAllowed() const;

    std::shared_ptr<terminal::TerminalDisplay> display_;
    std::optional<Uuid> id_;
    bool usesOutputFlow_ = false;
    std::optional<GridSize> acknowledgedGrid_;
    std::optional<GridSize> lastSharedViewport_;
    std::function<void()> cancelResize_;
    std::function<void()> cancelOpen_;
    std::weak_ptr<FeatureHost> session_;
    Send send_;
    std::shared_ptr<Clock> clock_;
    ChangeSignal changes_;
    std::vector<Subscription> announcements_;
};

}  // namespace vexa::session
