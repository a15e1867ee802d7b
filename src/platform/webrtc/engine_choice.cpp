#include "platform/webrtc/engine_choice.h"

#include <cstdlib>
#include <string_view>

#include "platform/webrtc/engine_page.h"
#include "platform/webrtc/gst_engine.h"
#include "platform/webrtc/native_engine.h"

namespace vexa::platform::webrtc {

Engine chosenEngine() {
    const char* value = std::getenv("VEXA_WEBRTC_ENGINE");
    if (value && std::string_view(value) == "gst") return Engine::gst;
    return Engine::native;
}

const char* engineName(Engine engine) { return engine == Engine::native ? "native" : "gst"; }

std::shared_ptr<ConnectionEngine> createEngine(Engine engine, PageConfiguration configuration) {
    if (engine == Engine::native) return std::make_shared<NativeEngine>(std::move(configuration));
    return std::make_shared<GstEngine>(std::move(configuration));
}

std::shared_ptr<ConnectionEngine> createEngine(PageConfiguration configuration) {
    return createEngine(chosenEngine(), std::move(configuration));
}

std::shared_ptr<TransportPage> createTransportPage(Engine engine, PageConfiguration configuration) {
    return EnginePage::create(createEngine(engine, std::move(configuration)));
}

std::shared_ptr<TransportPage> createTransportPage(PageConfiguration configuration) {
    return createTransportPage(chosenEngine(), std::move(configuration));
}

}  // namespace vexa::platform::webrtc
