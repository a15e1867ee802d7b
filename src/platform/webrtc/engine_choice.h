#pragma once
// Where the app and its tests get their engine: the native one (native_engine.h) unless
// VEXA_WEBRTC_ENGINE says "gst" (webrtcbin, gst_engine.h). Both speak the same wire.

#include <memory>
#include <string>

#include "platform/webrtc/engine_configuration.h"

namespace vexa::platform::webrtc {

class ConnectionEngine;

enum class Engine { gst, native };

// The engine VEXA_WEBRTC_ENGINE names; the default for an unset or unknown value.
Engine chosenEngine();
const char* engineName(Engine engine);

std::shared_ptr<ConnectionEngine> createEngine(Engine engine, EngineConfiguration configuration = {});
std::shared_ptr<ConnectionEngine> createEngine(EngineConfiguration configuration = {});

}  // namespace vexa::platform::webrtc
