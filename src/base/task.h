#pragma once
// Cancellable coroutines on the main thread.
//
//   static Task<void> work(std::weak_ptr<Owner> weak) { co_await sleepFor(clock, 300ms); ... }
//   handle_ = spawn(work(weak_from_this()));   // starts at once, runs until its first suspension
//   handle_.cancel();                          // wakes a suspended sleep or callback with CancellationError
//
// A task awaited by another shares its cancellation. Tasks resume only on the main thread.
//
// g++ 12 destroys some temporaries inside a co_await expression twice (a braced aggregate passed as an
// argument, for one): build such arguments as named locals first, and keep co_await out of && and ||.
// It also copies rather than moves a named local in `co_return local;` and, at -O2, can hand back a
// value whose buffer still points into the coroutine frame: write `co_return std::move(local);`.
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/main_loop.h"

namespace vexa {

class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

class CancelState {
public:
    bool isCancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    void cancel();
    // Runs `handler` when cancelled (at once when already cancelled); returns an id for `remove`.
    std::uint64_t onCancel(std::function<void()> handler);
    void remove(std::uint64_t id);

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::uint64_t nextId_ = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers_;
};

template <typename T>
class Task;

namespace detail {

struct PromiseBase {
    std::shared_ptr<CancelState> cancel = std::make_shared<CancelState>();
    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    std::function<void(PromiseBase&)> detachedDone;

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            PromiseBase& p = h.promise();
            if (p.continuation) return p.continuation;
            if (p.detachedDone) {
                auto done = std::move(p.detachedDone);
                done(p);  // destroys the frame; touch nothing of it afterwards
            }
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object();
    template <typename U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object();
    void return_void() noexcept {}
};

void reportDetachedError(std::exception_ptr error);

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    Handle release() { return std::exchange(handle_, nullptr); }
    bool valid() const { return static_cast<bool>(handle_); }

    struct Awaiter {
        Handle child;
        bool await_ready() const noexcept { return !child || child.done(); }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            child.promise().continuation = parent;
            child.promise().cancel = parent.promise().cancel;
            return child;
        }
        T await_resume() {
            auto& p = child.promise();
            if (p.error) std::rethrow_exception(p.error);
            if constexpr (!std::is_void_v<T>) return std::move(*p.value);
        }
    };
    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

private:
    Handle handle_;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// The owner's grip on a started task. Dropping a handle does not cancel; `ScopedTask` does.
class TaskHandle {
public:
    struct State {
        std::shared_ptr<CancelState> cancel;
        bool done = false;
    };
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void cancel() const {
        if (state_) state_->cancel->cancel();
    }
    bool isCancelled() const { return state_ && state_->cancel->isCancelled(); }
    bool isDone() const { return !state_ || state_->done; }
    bool isRunning() const { return state_ && !state_->done; }
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    std::shared_ptr<State> state_;
};

class ScopedTask {
public:
    ScopedTask() = default;
    ScopedTask(TaskHandle handle) : handle_(std::move(handle)) {}  // NOLINT: implicit on purpose
    ScopedTask(ScopedTask&&) = default;
    ScopedTask& operator=(ScopedTask&& other) noexcept {
        if (this != &other) {
            handle_.cancel();
            handle_ = std::move(other.handle_);
        }
        return *this;
    }
    ~ScopedTask() { handle_.cancel(); }
    void cancel() { handle_.cancel(); }
    const TaskHandle& handle() const { return handle_; }
    bool isRunning() const { return handle_.isRunning(); }

private:
    TaskHandle handle_;
};

// Starts the task now (on the main thread); it runs until its first suspension before this returns.
// Errors other than cancellation that escape a spawned task are reported on standard error.
template <typename T>
TaskHandle spawn(Task<T> task) {
    MainLoop::expectMainThread("spawn");
    auto h = task.release();
    auto state = std::make_shared<TaskHandle::State>();
    state->cancel = h.promise().cancel;
    h.promise().detachedDone = [state](detail::PromiseBase& p) {
        state->done = true;
        if (p.error) detail::reportDetachedError(p.error);
        std::coroutine_handle<detail::Promise<T>>::from_promise(static_cast<detail::Promise<T>&>(p)).destroy();
    };
    h.resume();
    return TaskHandle(state);
}

// --- awaitables ---------------------------------------------------------------------------------------

namespace detail {
// Reads the awaiting task's cancellation without suspending it.
struct CancellationProbe {
    std::shared_ptr<CancelState> state;
    bool await_ready() const noexcept { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        state = h.promise().cancel;
        return false;
    }
};
}  // namespace detail

// `co_await checkCancellation();` throws CancellationError when the task was cancelled.
struct CheckCancellation : detail::CancellationProbe {
    void await_resume() const {
        if (state && state->isCancelled()) throw CancellationError();
    }
};
inline CheckCancellation checkCancellation() { return {}; }

// `if (co_await isCancelled()) ...`
struct IsCancelled : detail::CancellationProbe {
    bool await_resume() const { return state && state->isCancelled(); }
};
inline IsCancelled isCancelled() { return {}; }

// `auto c = co_await currentCancellation();` for bridging to other cancellation mechanisms.
struct CurrentCancellation : detail::CancellationProbe {
    std::shared_ptr<CancelState> await_resume() const { return state; }
};
inline CurrentCancellation currentCancellation() { return {}; }

// Settles a suspended task once, from any thread; the task resumes on the main thread.
template <typename T>
class Resolver {
public:
    struct Shared {
        std::mutex mutex;
        bool settled = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
        std::shared_ptr<CancelState> cancel;
        std::uint64_t cancelId = 0;
        std::function<void()> onCancel;
    };
    explicit Resolver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    template <typename U>
    bool resolve(U&& value) const {
        return settle([&](Shared& s) { s.value.emplace(std::forward<U>(value)); });
    }
    bool reject(std::exception_ptr error) const {
        return settle([&](Shared& s) { s.error = error; });
    }
    template <typename E>
    bool fail(E error) const {
        return reject(std::make_exception_ptr(std::move(error)));
    }
    bool isSettled() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->settled;
    }
    // Called (on the cancelling thread) when the task is cancelled before this settles; the task then
    // resumes with CancellationError whatever the handler does.
    void setOnCancel(std::function<void()> handler) const {
        std::lock_guard lock(shared_->mutex);
        shared_->onCancel = std::move(handler);
    }

    // `beforeResume` runs once this settled and before the task's resumption is posted: what it posts runs
    // before the task goes on.
    bool settle(const std::function<void(Shared&)>& fill, const std::function<void()>& beforeResume = {}) const {
        std::coroutine_handle<> waiter;
        std::shared_ptr<CancelState> cancel;
        std::uint64_t cancelId = 0;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->settled) return false;
            shared_->settled = true;
            fill(*shared_);
            waiter = shared_->waiter;
            cancel = shared_->cancel;
            cancelId = shared_->cancelId;
            shared_->onCancel = nullptr;
        }
        if (cancel) cancel->remove(cancelId);
        if (beforeResume) beforeResume();
        if (waiter) MainLoop::post([waiter] {
            MainLoop::expectMainThread("a suspended task's resumption");
            waiter.resume();
        });
        return true;
    }

private:
    std::shared_ptr<Shared> shared_;
};

template <>
class Resolver<void> : public Resolver<std::monostate> {
public:
    using Resolver<std::monostate>::Resolver;
    bool resolve() const { return Resolver<std::monostate>::resolve(std::monostate{}); }
};

// `co_await suspendWith<T>([](Resolver<T> r) { start work that later calls r.resolve(value); });`
template <typename T>
struct SuspendWith {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::function<void(Resolver<T>)> start;
    std::shared_ptr<typename Resolver<Stored>::Shared> shared = std::make_shared<typename Resolver<Stored>::Shared>();

    bool await_ready() const noexcept { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) {
        auto cancel = h.promise().cancel;
        {
            std::lock_guard lock(shared->mutex);
            shared->waiter = h;
            shared->cancel = cancel;
        }
        Resolver<T> resolver(shared);
        std::weak_ptr<typename Resolver<Stored>::Shared> weak = shared;
        const auto id = cancel->onCancel([weak] {
            auto s = weak.lock();
            if (!s) return;
            std::function<void()> handler;
            {
                std::lock_guard lock(s->mutex);
                if (s->settled) return;
                handler = s->onCancel;
            }
            // Settled before the handler runs: the work it stops may still hand back a result on another
            // thread, which would otherwise resume the task with a value after its owner let it go. The task
            // resumes after the handler, so what the handler posts (a timer's removal) runs while what it
            // refers to, which the task may own, is still there.
            Resolver<Stored>(s).settle([](auto& settled) { settled.error = std::make_exception_ptr(CancellationError()); },
                                       handler);
        });
        {
            std::lock_guard lock(shared->mutex);
            shared->cancelId = id;
        }
        if (!cancel->isCancelled()) start(resolver);
    }
    T await_resume() {
        if (shared->error) std::rethrow_exception(shared->error);
        if constexpr (!std::is_void_v<T>) return std::move(*shared->value);
    }
};

template <typename T>
SuspendWith<T> suspendWith(std::function<void(Resolver<T>)> start) {
    return SuspendWith<T>{std::move(start)};
}

// Sleeps on the given clock; cancellation wakes it with CancellationError.
SuspendWith<void> sleepFor(Clock& clock, Duration duration);
SuspendWith<void> sleepFor(Duration duration);
// Lets other main-loop work run before continuing.
SuspendWith<void> yieldToMainLoop();

}  // namespace vexa
