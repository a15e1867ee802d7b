#pragma once
// Owning handles for C objects, so no reference or buffer is released by hand.
//
//   auto sctp = GObjectRef<GObject>::adopt(raw);        // takes over a reference a getter returned
//   auto ch = GObjectRef<GObject>::retain(object);      // adds a reference of its own
//   ErrorPtr error;  call(..., out(error));  if (error) ...   // GError** out-parameters
//   auto info = MallocPtr<xcb_randr_get_output_info_reply_t>(xcb_randr_get_output_info_reply(...));
//
// Reference-counted objects use `Ref`, which copies by adding a reference (so it fits in a posted
// std::function); the rest are unique_ptr with the library's free function.
#include <glib-object.h>
#include <glib.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace vexa::platform::glib {

template <typename T, auto Acquire, auto Release>
class Ref {
public:
    Ref() = default;
    static Ref adopt(T* object) {
        Ref r;
        r.object_ = object;
        return r;
    }
    static Ref retain(T* object) { return adopt(object ? static_cast<T*>(Acquire(object)) : nullptr); }

    Ref(const Ref& other) : object_(other.object_ ? static_cast<T*>(Acquire(other.object_)) : nullptr) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { reset(); }

    void reset() {
        if (auto* object = std::exchange(object_, nullptr)) Release(object);
    }
    T* get() const { return object_; }
    // Gives the reference up to a call that takes it over.
    T* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

template <typename T>
using GObjectRef = Ref<T, g_object_ref, g_object_unref>;
using VariantRef = Ref<GVariant, g_variant_ref, g_variant_unref>;

template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};

using ErrorPtr = std::unique_ptr<GError, FreeWith<g_error_free>>;
using CharPtr = std::unique_ptr<gchar, FreeWith<g_free>>;

// Buffers from malloc: xcb replies, among others.
struct FreeMalloced {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeMalloced>;

// A `T**` out-parameter that the handle owns once the call returns: `call(&error.value)` for unique_ptr.
template <typename Pointer>
class OutParameter {
public:
    explicit OutParameter(Pointer& owner) : owner_(owner) {}
    ~OutParameter() { owner_.reset(raw_); }
    OutParameter(const OutParameter&) = delete;
    OutParameter& operator=(const OutParameter&) = delete;
    operator typename Pointer::pointer *() { return &raw_; }

private:
    Pointer& owner_;
    typename Pointer::pointer raw_ = nullptr;
};
// `g_file_load_contents(file, nullptr, &data, &size, nullptr, out(error))`
template <typename Pointer>
OutParameter<Pointer> out(Pointer& owner) {
    return OutParameter<Pointer>(owner);
}

}  // namespace vexa::platform::glib
