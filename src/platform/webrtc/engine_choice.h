#pragma once
// Where the app and its tests get their transport page: the engine is webrtcbin ("gst") unless
// VEXA_WEBRTC_ENGINE says "native".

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
