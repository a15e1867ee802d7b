#pragma once
// Observable values for the main thread: a `Signal` notifies its handlers, a `Subscription` disconnects
// when destroyed, and `Published<T>` is a value with a change signal that views observe. Debug builds
// check that each emission and assignment happens on the main thread, but for those made with `AnyThread`.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/main_loop.h"

namespace vexa {

// Marks a signal or value that is emitted or set on other threads too; its handlers then run there.
struct AnyThread {};

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        if (auto c = std::exchange(cancel_, nullptr)) c();
    }
    bool isActive() const { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

template <typename... Args>
class Signal {
public:
    using Handler = std::function<void(const Args&...)>;

    Signal() : slots_(std::make_shared<Slots>()) {}
    explicit Signal(AnyThread) : Signal() {
#ifndef NDEBUG
        anyThread_ = true;
#endif
    }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    [[nodiscard]] Subscription connect(Handler handler) {
        const std::uint64_t id = ++slots_->nextId;
        slots_->entries.push_back({id, std::make_shared<Handler>(std::move(handler))});
        std::weak_ptr<Slots> weak = slots_;
        return Subscription([weak, id] {
            auto slots = weak.lock();
            if (!slots) return;
            // The handler dies only after the erase: its captures may own the signal's owner, whose
            // destruction cancels further subscriptions of this same list.
            std::shared_ptr<Handler> removed;
            auto& entries = slots->entries;
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                if (it->id != id) continue;
                removed = std::move(it->handler);
                entries.erase(it);
                break;
            }
        });
    }

    // Handlers connected or disconnected while emitting take effect from the next emission;
    // a handler disconnected during emission is not called afterwards.
    void emit(const Args&... args) const {
#ifndef NDEBUG
        if (!anyThread_) MainLoop::expectMainThread(__PRETTY_FUNCTION__);
#endif
        auto slots = slots_;
        std::vector<std::pair<std::uint64_t, std::weak_ptr<Handler>>> snapshot;
        snapshot.reserve(slots->entries.size());
        for (auto& e : slots->entries) snapshot.emplace_back(e.id, e.handler);
        for (auto& [id, weakHandler] : snapshot) {
            auto handler = weakHandler.lock();
            if (!handler) continue;
            (*handler)(args...);
        }
    }

    bool hasHandlers() const { return !slots_->entries.empty(); }
#ifndef NDEBUG
    bool anyThread() const { return anyThread_; }
#endif

private:
    struct Entry {
        std::uint64_t id;
        std::shared_ptr<Handler> handler;
    };
    struct Slots {
        std::uint64_t nextId = 0;
        std::vector<Entry> entries;
    };
    std::shared_ptr<Slots> slots_;
#ifndef NDEBUG
    bool anyThread_ = false;
#endif
};

template <typename T>
class Published {
public:
    Published() = default;
    explicit Published(T value) : value_(std::move(value)) {}
    Published(AnyThread any, T value) : value_(std::move(value)), changed_(any) {}

    const T& get() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    // Every assignment announces itself, as observers of a published property expect.
    void set(T value) {
        expectMainThread(__PRETTY_FUNCTION__);
        value_ = std::move(value);
        changed_.emit(value_);
    }
    // Announces only a different value.
    void setIfChanged(T value) {
        if (value_ == value) return;
        set(std::move(value));
    }
    // In-place edit, then one announcement.
    template <typename F>
    void modify(F&& edit) {
        expectMainThread(__PRETTY_FUNCTION__);
        edit(value_);
        changed_.emit(value_);
    }

    [[nodiscard]] Subscription observe(std::function<void(const T&)> handler) {
        return changed_.connect(std::move(handler));
    }
    // Calls the handler with the current value now, then on every change.
    [[nodiscard]] Subscription observeInitial(std::function<void(const T&)> handler) {
        handler(value_);
        return changed_.connect(std::move(handler));
    }

private:
    void expectMainThread([[maybe_unused]] const char* what) const {
#ifndef NDEBUG
        if (!changed_.anyThread()) MainLoop::expectMainThread(what);
#endif
    }

    T value_{};
    Signal<T> changed_;
};

// An observable object's "something changed" announcement.
using ChangeSignal = Signal<>;

}  // namespace vexa
