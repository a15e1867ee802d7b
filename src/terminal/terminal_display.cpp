/*
 * Keeps the queue between a terminal's output and the page that draws it. Output, grid changes and
 * snapshot requests are appended in order and the surface is pumped after each; the surface takes
 * them with takeNext and reports written bytes through outputConsumed, which drives the pressure
 * signal. A render error empties the queue and blocks new updates until reset. Image upload and
 * paste run beside this, tied to a generation that cancelImagePaste renews, and a paste checks its
 * conditions again after waiting for the page.
 */
#include "terminal/terminal_display.h"

#include <algorithm>

#include "base/strings.h"
#include "protocol/text_rules.h"
#include "terminal/terminal_surface.h"

namespace vexa::terminal {

std::shared_ptr<TerminalDisplay> TerminalDisplay::create(bool isHost, std::shared_ptr<TerminalProfileStore> profiles) {
    // The constructor is private, so std::make_shared cannot reach it. Ownership has to be shared
    // because surface() calls shared_from_this.
    return std::shared_ptr<TerminalDisplay>(new TerminalDisplay(isHost, std::move(profiles)));
}

TerminalDisplay::TerminalDisplay(bool isHost, std::shared_ptr<TerminalProfileStore> profiles)
    : isHost_(isHost), profiles_(profiles ? std::move(profiles) : TerminalProfileStore::inMemory()) {}

TerminalDisplay::~TerminalDisplay() {
    // sharedSurface hands out shared pointers, so the surface can outlive the display and is told
    // here that its owner is going.
    if (surface_) surface_->invalidate();
}

TerminalSurface& TerminalDisplay::surface() {
    if (!surface_) surface_ = TerminalSurface::create(shared_from_this());
    return *surface_;
}

void TerminalDisplay::pumpSurface() {
    surface();
    surface_->pump();
}

void TerminalDisplay::receiveOutput(const Bytes& bytes) { receiveOutput(bytes.data(), bytes.size()); }

void TerminalDisplay::receiveOutput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || renderError_.get()) return;
    // A chunk that would pass the cap is refused whole and fails the display: with 1048000 bytes
    // queued, 576 more fit exactly and 577 do not.
    if (queuedBytes_ + size > kQueuedBytesCap) {
        fail(localized("terminal.output.backpressure"));
        return;
    }
    queuedBytes_ += size;
    std::size_t offset = 0;
    while (offset < size) {
        // Consecutive output merges into pieces of at most 32768 bytes, never across other updates.
        if (!pending_.empty() && pending_.back().kind == Update::Kind::output &&
            pending_.back().bytes.size() < kPieceBytes) {
            Bytes& last = pending_.back().bytes;
            // Tops up the last piece first: if it holds 30000 bytes and 10000 arrive, 2768 fill it
            // to 32768 and the other 7232 start a new piece.
            const std::size_t take = std::min(kPieceBytes - last.size(), size - offset);
            last.insert(last.end(), data + offset, data + offset + take);
            offset += take;
            continue;
        }
        const std::size_t take = std::min(kPieceBytes, size - offset);
        Update piece;
        piece.kind = Update::Kind::output;
        piece.bytes.assign(data + offset, data + offset + take);
        pending_.push_back(std::move(piece));
        offset += take;
    }
    updateOutputPressure();
    pumpSurface();
}

void TerminalDisplay::enqueue(std::optional<int> columns, std::optional<int> rows, bool sharedViewport) {
    if (renderError_.get()) return;
    // A grid with nothing queued behind it is replaced by the newer one. Removing it before the
    // count lets a full queue that ends in a grid still accept the replacement.
    if (!pending_.empty() && pending_.back().kind == Update::Kind::grid) pending_.pop_back();
    if (pending_.size() >= kQueuedUpdatesCap) {
        fail(localized("terminal.output.backpressure"));
        return;
    }
    Update grid;
    grid.kind = Update::Kind::grid;
    grid.columns = columns;
    grid.rows = rows;
    grid.sharedViewport = sharedViewport;
    pending_.push_back(std::move(grid));
    pumpSurface();
}

void TerminalDisplay::requestSnapshot(std::function<void(const SnapshotOutcome&)> completion) {
    // A full queue only refuses the request, while enqueue at the same cap fails the whole
    // display. The completion then runs before this method returns.
    if (renderError_.get() || pending_.size() >= kQueuedUpdatesCap) {
        completion(std::make_exception_ptr(TerminalSnapshotError()));
        return;
    }
    Update request;
    request.kind = Update::Kind::snapshot;
    request.completion = std::move(completion);
    pending_.push_back(std::move(request));
    pumpSurface();
}

Task<Bytes> TerminalDisplay::snapshot(std::shared_ptr<TerminalDisplay> display) {
    auto clock = display->clock_;
    const auto deadline = clock->continuousNow() + std::chrono::seconds(8);
    // The completion may run after this coroutine has thrown at its deadline, so both share
    // ownership of the slot.
    auto outcome = std::make_shared<std::optional<SnapshotOutcome>>();
    display->requestSnapshot([outcome](const SnapshotOutcome& o) { *outcome = o; });
    // Drops this coroutine's own reference, so that waiting for an answer does not keep the
    // display alive.
    display.reset();
    while (!outcome->has_value()) {
        co_await sleepFor(*clock, std::chrono::milliseconds(20));
        // Tested after each sleep and before the outcome is looked at again, so an answer that
        // arrives during the last sleep still ends as a timeout.
        if (clock->continuousNow() >= deadline) throw TerminalSnapshotError();
    }
    if (auto* error = std::get_if<std::exception_ptr>(&**outcome)) std::rethrow_exception(*error);
    co_return std::get<Bytes>(**outcome);
}

void TerminalDisplay::updateOutputPressure() {
    // Pressure goes on at 262144 bytes and off again at 131072. Between the two the state stays as
    // it was, so small changes around one threshold do not flip it.
    const bool next = backpressured_ ? queuedBytes_ > kPressureOff : queuedBytes_ > kPressureOn;
    if (next == backpressured_) return;
    backpressured_ = next;
    if (onOutputPressureChange) onOutputPressureChange(next);
}

void TerminalDisplay::outputConsumed(std::size_t count) {
    // A count above what is queued can come from a write that began before the queue was cleared.
    // Subtracting it would wrap the unsigned total.
    if (renderError_.get() || count > queuedBytes_) return;
    queuedBytes_ -= count;
    if (onOutputConsumed) onOutputConsumed(count);
    updateOutputPressure();
}

void TerminalDisplay::fail(const std::string& message) {
    if (renderError_.get()) return;
    // Set before the queue is cleared, so a snapshot completion that asks again at once is refused
    // instead of queued.
    renderError_.set(message);
    clearPending();
    if (onFailure) onFailure();
}

void TerminalDisplay::clearPending() {
    // Completions may call back into the display, so the queue is moved out and emptied before the
    // first of them runs.
    auto dropped = std::move(pending_);
    pending_.clear();
    queuedBytes_ = 0;
    updateOutputPressure();
    for (auto& update : dropped) {
        if (update.kind == Update::Kind::snapshot && update.completion) {
            update.completion(std::make_exception_ptr(TerminalSnapshotError()));
        }
    }
}

std::optional<TerminalDisplay::Update> TerminalDisplay::takeNext() {
    if (pending_.empty()) return std::nullopt;
    Update next = std::move(pending_.front());
    pending_.pop_front();
    return next;
}

void TerminalDisplay::reset() {
    cancelImagePaste();
    hasTextSelection_ = false;
    // The member is emptied before the surface is invalidated, so code that looks at the display
    // meanwhile finds no surface.
    if (auto surface = std::move(surface_)) {
        surface_.reset();
        surface->invalidate();
    }
    clearPending();
    renderError_.set(std::nullopt);
    columns_ = 80;
    rows_ = 24;
    measuredStableGrid_.reset();
    measuredCellSize_.reset();
    // A paste that was started with the earlier revision no longer matches and returns false.
    revision_.set(Uuid::random());
}

bool TerminalDisplay::isInteractive() const {
    return !renderError_.get() && surface_ && surface_->isValid() && surface_->isReady() && surface_->isEnabled() &&
           surface_->webView().isInWindow();
}

Task<bool> TerminalDisplay::find(std::weak_ptr<TerminalDisplay> weak, std::string query, bool previous,
                                 bool incremental) {
    std::weak_ptr<TerminalSurface> surface;
    if (auto display = weak.lock(); display && display->surface_) surface = display->surface_;
    auto s = surface.lock();
    if (!s) co_return false;
    std::string body = "return peerTerminal.findText(query, previous, incremental)";
    platform::webview::Json arguments = {{"query", query}, {"previous", previous}, {"incremental", incremental}};
    auto result = co_await s->call(std::move(body), std::move(arguments));
    co_return result.ok&& result.value.is_boolean() && result.value.get<bool>();
}

void TerminalDisplay::clearFind() {
    if (!surface_) return;
    std::weak_ptr<TerminalSurface> weak = surface_;
    surface_->webView().evaluate("peerTerminal.findText('', false, false)",
                                 [weak](const platform::webview::ScriptResult&) {
                                     // Not from a field the person is typing in.
                                     auto s = weak.lock();
                                     if (s && s->webView().isWindowVisible() && !s->webView().windowFocusIsInText())
                                         s->focusSoon();
                                 });
}

void TerminalDisplay::notifyResize() {
    if (onRemoteResize) {
        // Until a stable grid has been measured, the current size stands in for it. When both
        // callbacks are set, only onRemoteResize is called.
        auto stable = measuredStableGrid_.value_or(std::pair{columns_, rows_});
        onRemoteResize(columns_, rows_, stable.first, stable.second);
    } else if (onResize) {
        onResize(columns_, rows_);
    }
}

void TerminalDisplay::setGrid(int columns, int rows, std::optional<std::pair<int, int>> stable,
                              std::optional<std::pair<double, double>> cell) {
    columns_ = columns;
    rows_ = rows;
    measuredStableGrid_ = stable;
    measuredCellSize_ = cell;
}

static Task<void> runUpload(std::weak_ptr<TerminalDisplay> weak, std::function<Task<void>()> operation,
                            Uuid generation) {
    try {
        if (!(co_await isCancelled())) co_await operation();
    } catch (...) {}
    auto display = weak.lock();
    // An upload that was cancelled may end while a later one runs. Its generation no longer
    // matches then, and it leaves the later one's flag alone.
    if (display && display->imagePastePresentation() == generation) {
        display->uploadingTerminalImage().set(false);
    }
}

void TerminalDisplay::uploadImage(std::function<Task<void>()> operation) {
    const auto generation = imagePastePresentation_;
    // Set before the spawn, because the task can run at once and its closing false must come last.
    uploading_.set(true);
    imageUpload_ = spawn(runUpload(weak_from_this(), std::move(operation), generation));
}

void TerminalDisplay::cancelImagePaste() {
    imagePastePresentation_ = Uuid::random();
    imageUpload_.cancel();
    imageUpload_ = TaskHandle();
    if (uploading_.get()) uploading_.set(false);
    if (imagePasteError_.get()) imagePasteError_.set(std::nullopt);
    std::weak_ptr<TerminalDisplay> weak = weak_from_this();
    MainLoop::post([weak] {
        if (auto d = weak.lock()) d->changed_.emit();
    });
}

std::optional<std::string> imagePathPasteText(const std::string& path) {
    // Control and format characters (and line or paragraph separators) never reach a shell.
    if (path.empty() || path.front() != '/' || protocol::containsControlOrSeparator(path) ||
        protocol::stringContainsScalar(path, protocol::isFormatScalar))
        return std::nullopt;
    const bool safe = std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
               c == '.' || c == ',' || c == '-';
    });
    if (safe) return path;
    std::string quoted = "'";
    for (char c : path) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and the quoting reopened: /tmp/it's.png becomes '/tmp/it'\''s.png'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

Task<bool> TerminalDisplay::pasteImagePath(std::weak_ptr<TerminalDisplay> weak, std::string path, Uuid revision,
                                           std::function<bool()> check) {
    auto display = weak.lock();
    if (!display) co_return false;
    // Taken before the first wait, so a cancelImagePaste or reset during a later wait is noticed
    // by comparison.
    const auto generation = display->imagePastePresentation_;
    auto conditions = [&](const std::shared_ptr<TerminalDisplay>& d) {
        return d->revision_.get() == revision && d->isInteractive() && (!check || check());
    };
    if (!conditions(display)) co_return false;
    if (const bool cancelled = co_await isCancelled(); cancelled) co_return false;
    auto text = imagePathPasteText(path);
    if (!text || !display->surface_) co_return false;
    std::weak_ptr<TerminalSurface> surface = display->surface_;
    display.reset();
    auto s = surface.lock();
    if (!s) co_return false;
    std::string body = "return peerTerminal.imagePasteBracketed()";
    auto noArguments = platform::webview::Json::object();
    auto answer = co_await s->call(std::move(body), std::move(noArguments));
    if (!answer.ok || !answer.value.is_boolean()) co_return false;
    display = weak.lock();
    // While the page answered, the display may have gone, been reset, lost its window or had the
    // paste cancelled, so everything is checked again, including the caller's check.
    if (!display || display->imagePastePresentation_ != generation || !conditions(display)) co_return false;
    if (const bool cancelled = co_await isCancelled(); cancelled || !display->onInput) co_return false;
    Bytes input;
    const std::string start = "\x1b[200~";
    const std::string end = "\x1b[201~";
    // With bracketed paste on, the text goes between ESC[200~ and ESC[201~. The path cannot hold
    // an ESC of its own, since imagePathPasteText refuses control characters.
    if (answer.value.get<bool>()) input.assign(start.begin(), start.end());
    input.insert(input.end(), text->begin(), text->end());
    if (answer.value.get<bool>()) input.insert(input.end(), end.begin(), end.end());
    display->onInput(input);
    co_return true;
}

}  // namespace vexa::terminal
