#pragma once
// Owning handles for the GLib and GStreamer objects the engine holds, so no reference is released by hand.
//
//   auto sctp = GObjectRef<GObject>::adopt(raw);   // takes over a reference a getter returned
//   auto ch = GstRef<GstWebRTCDataChannel>::retain(channel);   // adds a reference of its own
//
// Built on platform/glib/handles.h, which holds `Ref` and the GLib handles.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <utility>

#include "platform/glib/handles.h"

namespace vexa::platform::webrtc {

using glib::CharPtr;
using glib::ErrorPtr;
using glib::FreeWith;
using glib::GObjectRef;
using glib::Ref;

template <typename T>
using GstRef = Ref<T, gst_object_ref, gst_object_unref>;

// Reads an object property that hands out a new reference.
template <typename T>
GObjectRef<T> objectProperty(gpointer object, const char* name) {
    T* value = nullptr;
    g_object_get(object, name, &value, nullptr);
    return GObjectRef<T>::adopt(value);
}

using GstStructurePtr = std::unique_ptr<GstStructure, FreeWith<gst_structure_free>>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, FreeWith<gst_webrtc_session_description_free>>;

}  // namespace vexa::platform::webrtc
