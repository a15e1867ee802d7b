#pragma once
// Locking an owner held weakly, from a task with nothing left to do once the owner is gone: the owner,
// or CancellationError, which ends a spawned task silently (and reaches an awaiting one as cancellation).
//
//   auto self = lockOrCancel(weak);     // instead of: auto self = weak.lock(); if (!self) co_return;
#include <memory>

#include "base/task.h"
#include "base/weak_owner.h"

namespace vexa {

template <class T>
std::shared_ptr<T> lockOrCancel(const std::weak_ptr<T>& weak) {
    if (auto owner = weak.lock()) return owner;
    throw CancellationError();
}
template <class T, class Generation>
std::shared_ptr<T> lockOrCancel(const WeakOwner<T, Generation>& owner) {
    if (auto held = owner.lock()) return held;
    throw CancellationError();
}

}  // namespace vexa
