#pragma once
// GIO-style asynchronous calls (libsoup, libsecret) as awaitables on the main context: the call gets a
// GCancellable that is cancelled when the awaiting task is, and resumes the task with the value of
// `finish` or the error it throws.
#include <gio/gio.h>

#include <functional>
#include <memory>

#include "base/task.h"

namespace vexa::platform::cloud {

using GioStart = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

template <typename T>
SuspendWith<T> gioCall(GioStart start, std::function<T(GObject*, GAsyncResult*)> finish) {
    return suspendWith<T>([start = std::move(start), finish = std::move(finish)](Resolver<T> resolver) {
        struct Pending {
            Resolver<T> resolver;
            std::function<T(GObject*, GAsyncResult*)> finish;
            std::shared_ptr<GCancellable> cancellable;
        };
        std::shared_ptr<GCancellable> cancellable(g_cancellable_new(), [](GCancellable* c) { g_object_unref(c); });
        resolver.setOnCancel([cancellable] { g_cancellable_cancel(cancellable.get()); });
        auto* pending = new Pending{resolver, finish, cancellable};
        start(
            cancellable.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                try {
                    if constexpr (std::is_void_v<T>) {
                        p->finish(source, result);
                        p->resolver.resolve();
                    } else {
                        p->resolver.resolve(p->finish(source, result));
                    }
                } catch (...) {
                    p->resolver.reject(std::current_exception());
                }
            },
            pending);
    });
}

}  // namespace vexa::platform::cloud
