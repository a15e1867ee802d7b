#pragma once
// An owner held weakly across suspensions. A coroutine must not keep its owner alive while it waits, so
// it keeps a WeakOwner and locks it again after every `co_await`. Given a generation reader, the lock
// also fails once the owner's generation moved on from the one seen at the start: the step that began
// under an older exchange gives up silently.
//
//   WeakOwner<Model, Uuid> owner(self, [](const Model& m) { return m.generation; });
//   self.reset();
//   co_await work();
//   if (!owner.relock(self)) co_return;
#include <functional>
#include <memory>
#include <optional>

namespace vexa {

template <class T, class Generation = int>
class WeakOwner {
public:
    using Reader = std::function<Generation(const T&)>;

    WeakOwner(std::weak_ptr<T> owner) : owner_(std::move(owner)) {}
    WeakOwner(const std::shared_ptr<T>& owner) : owner_(owner) {}
    // Remembers `owner`'s generation now; `lock` gives the owner back only while it still has it.
    WeakOwner(const std::shared_ptr<T>& owner, Reader read)
        : owner_(owner), read_(std::move(read)), started_(owner ? std::optional(read_(*owner)) : std::nullopt) {}

    // The owner while it lives (and is still in the generation seen at the start), otherwise none.
    std::shared_ptr<T> lock() const {
        auto owner = owner_.lock();
        if (!owner || !read_) return owner;
        if (!started_ || read_(*owner) != *started_) return nullptr;
        return owner;
    }
    // Locks again into `held` after a suspension; false (and `held` empty) when the owner is gone.
    bool relock(std::shared_ptr<T>& held) const {
        held = lock();
        return held != nullptr;
    }
    bool isCurrent() const { return lock() != nullptr; }
    const std::weak_ptr<T>& weak() const { return owner_; }
    // The generation seen at the start, none without a reader.
    const std::optional<Generation>& generation() const { return started_; }

private:
    std::weak_ptr<T> owner_;
    Reader read_;
    std::optional<Generation> started_;
};

}  // namespace vexa
