#include "platform/webrtc/engine_choice.h"

#include <cstdlib>
#include <string_view>

#include "platform/webrtc/gst_engine.h"
#include "platform/webrtc/native_engine.h"

namespace vexa::platform::webrtc {

Engine chosenEngine() {
    const char* value = std::getenv("VEXA_WEBRTC_ENGINE");
    if (value && std::string_view(value) == "gst") return Engine::gst;
    return Engine::native;
}

const char* engineName(Engine engine) { return engine == Engine::native ? "native" : "gst"; }

std::shared_ptr<ConnectionEngine> createEngine(Engine engine, EngineConfiguration configuration) {
    if (engine == Engine::native) return std::make_shared<NativeEngine>(std::move(configuration));
    return std::make_shared<GstEngine>(std::move(configuration));
}

std::shared_ptr<ConnectionEngine> createEngine(EngineConfiguration configuration) {
    return createEngine(chosenEngine(), std::move(configuration));
}

}  // namespace vexa::platform::webrtc
