#pragma once
// The model of one terminal page: queues output, grid changes and snapshot requests for the page,
// counts the bytes not yet written and signals back-pressure with hysteresis, and relays the page's
// input, titles, program reports and sizes to its owner.
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/task.h"
#include "terminal/terminal_appearance.h"

namespace vexa::terminal {

class TerminalSurface;

enum class TerminalSnapshotFailure { syncFailed };

class TerminalSnapshotError : public CaseError<TerminalSnapshotFailure> {
public:
    TerminalSnapshotError() : CaseError(TerminalSnapshotFailure::syncFailed, "terminal.sync.failed") {}
};

class TerminalDisplay : public std::enable_shared_from_this<TerminalDisplay> {
public:
    static constexpr std::size_t kPieceBytes = 32768;
    static constexpr std::size_t kQueuedBytesCap = 1048576;
    static constexpr std::size_t kQueuedUpdatesCap = 4096;
    static constexpr std::size_t kPressureOn = 262143;   // on above this
    static constexpr std::size_t kPressureOff = 131072;  // off at or below this

    using SnapshotOutcome = std::variant<Bytes, std::exception_ptr>;
    struct Update {
        enum class Kind { output, grid, snapshot };
        Kind kind = Kind::output;
        Bytes bytes;
        std::optional<int> columns, rows;
        bool sharedViewport = false;
        std::function<void(const SnapshotOutcome&)> completion;
    };

    // `profiles`: the appearance its page takes; none: a store of its own, in memory.
    static std::shared_ptr<TerminalDisplay> create(bool isHost,
                                                   std::shared_ptr<TerminalProfileStore> profiles = nullptr);
    ~TerminalDisplay();

    bool isHost() const { return isHost_; }
    const std::shared_ptr<TerminalProfileStore>& profiles() const { return profiles_; }
    Published<Uuid>& revision() { return revision_; }
    Published<std::optional<std::string>>& renderError() { return renderError_; }
    Published<std::optional<std::string>>& imagePasteError() { return imagePasteError_; }
    Published<bool>& uploadingTerminalImage() { return uploading_; }
    const Uuid& imagePastePresentation() const { return imagePastePresentation_; }
    // Announces a change that views depending on the paste generation refresh on.
    ChangeSignal& changed() { return changed_; }

    int columns() const { return columns_; }
    int rows() const { return rows_; }
    const std::optional<std::pair<int, int>>& measuredStableGrid() const { return measuredStableGrid_; }
    const std::optional<std::pair<double, double>>& measuredCellSize() const { return measuredCellSize_; }
    const std::deque<Update>& pending() const { return pending_; }
    std::size_t queuedBytes() const { return queuedBytes_; }
    bool isOutputBackpressured() const { return backpressured_; }
    bool isHostRunning() const { return hostRunning_; }
    void setHostRunning(bool running) { hostRunning_ = running; }
    bool hasTextSelection() const { return hasTextSelection_; }

    std::function<void(bool)> onOutputPressureChange;
    std::function<void(std::size_t)> onOutputConsumed;
    std::function<void(const Bytes&)> onInput;
    std::function<void(const std::optional<std::string>&)> onProgramReport;
    std::function<void(const std::string&)> onWindowTitle;
    std::function<void(int, int)> onResize;
    std::function<void(int, int, int, int)> onRemoteResize;
    std::function<void()> onFailure;

    void receiveOutput(const Bytes& bytes);
    void receiveOutput(const std::uint8_t* data, std::size_t size);
    void enqueue(std::optional<int> columns, std::optional<int> rows, bool sharedViewport);
    void requestSnapshot(std::function<void(const SnapshotOutcome&)> completion);
    // Throws TerminalSnapshotError after 8 s without an answer, or at once on a failed display.
    static Task<Bytes> snapshot(std::shared_ptr<TerminalDisplay> display);
    void reset();
    bool isInteractive() const;
    static Task<bool> find(std::weak_ptr<TerminalDisplay> display, std::string query, bool previous, bool incremental);
    void clearFind();

    void uploadImage(std::function<Task<void>()> operation);
    void cancelImagePaste();
    static Task<bool> pasteImagePath(std::weak_ptr<TerminalDisplay> display, std::string path, Uuid revision,
                                     std::function<bool()> check);

    // The surface, made on first need.
    TerminalSurface& surface();
    TerminalSurface* storedSurface() const { return surface_.get(); }
    const std::shared_ptr<TerminalSurface>& sharedSurface() const { return surface_; }

    // Called by the surface.
    void outputConsumed(std::size_t count);
    void fail(const std::string& message);
    void notifyResize();
    std::optional<Update> takeNext();
    void setGrid(int columns, int rows, std::optional<std::pair<int, int>> stable,
                 std::optional<std::pair<double, double>> cell);
    void setHasTextSelection(bool selected) { hasTextSelection_ = selected; }

    void setClock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }

private:
    TerminalDisplay(bool isHost, std::shared_ptr<TerminalProfileStore> profiles);
    void updateOutputPressure();
    void clearPending();
    void pumpSurface();

    bool isHost_;
    std::shared_ptr<TerminalProfileStore> profiles_;
    Published<Uuid> revision_{Uuid::random()};
    Published<std::optional<std::string>> renderError_;
    Published<std::optional<std::string>> imagePasteError_;
    Published<bool> uploading_{false};
    Uuid imagePastePresentation_ = Uuid::random();
    TaskHandle imageUpload_;
    ChangeSignal changed_;
    int columns_ = 80;
    int rows_ = 24;
    std::optional<std::pair<int, int>> measuredStableGrid_;
    std::optional<std::pair<double, double>> measuredCellSize_;
    std::deque<Update> pending_;
    std::size_t queuedBytes_ = 0;
    std::shared_ptr<TerminalSurface> surface_;
    bool backpressured_ = false;
    bool hostRunning_ = false;
    bool hasTextSelection_ = false;
    std::shared_ptr<Clock> clock_ = Clock::system();
};

// The text typed for a pasted image's path: the path itself, or single-quoted when it holds other than
// safe characters; nothing for a relative path or one with control characters.
std::optional<std::string> imagePathPasteText(const std::string& path);

}  // namespace vexa::terminal
