#pragma once
// Where the app and its tests get their transport page: the native engine (native_transport_page.h)
// unless VEXA_WEBRTC_ENGINE says "gst" (webrtcbin, gst_transport_page.h). Both speak the same wire.

#include <memory>
#include <string>

#include "platform/webrtc/page_configuration.h"
#include "platform/webrtc/transport_page.h"

namespace vexa::platform::webrtc {

enum class Engine { gst, native };

// The engine VEXA_WEBRTC_ENGINE names; the default for an unset or unknown value.
Engine chosenEngine();
const char* engineName(Engine engine);

std::shared_ptr<TransportPage> createTransportPage(Engine engine, PageConfiguration configuration = {});
std::shared_ptr<TransportPage> createTransportPage(PageConfiguration configuration = {});

}  // namespace vexa::platform::webrtc
