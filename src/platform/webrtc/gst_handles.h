#pragma once
// Owning handles for the GLib and GStreamer objects the engine holds, so no reference is released by hand.
//
//   auto sctp = GObjectRef<GObject>::adopt(raw);   // takes over a reference a getter returned
//   auto ch = GstRef<GstWebRTCDataChannel>::retain(channel);   // adds a reference of its own
//
// Reference-counted objects use `Ref`, which copies by adding a reference (so it fits in a posted
// std::function); the rest are unique_ptr with the library's free function.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <utility>

namespace vexa::platform::webrtc {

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
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

template <typename T>
using GstRef = Ref<T, gst_object_ref, gst_object_unref>;
template <typename T>
using GObjectRef = Ref<T, g_object_ref, g_object_unref>;

// Reads an object property that hands out a new reference.
template <typename T>
GObjectRef<T> objectProperty(gpointer object, const char* name) {
    T* value = nullptr;
    g_object_get(object, name, &value, nullptr);
    return GObjectRef<T>::adopt(value);
}

template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};

using GstStructurePtr = std::unique_ptr<GstStructure, FreeWith<gst_structure_free>>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, FreeWith<gst_webrtc_session_description_free>>;
using ErrorPtr = std::unique_ptr<GError, FreeWith<g_error_free>>;
using CharPtr = std::unique_ptr<gchar, FreeWith<g_free>>;

}  // namespace vexa::platform::webrtc
