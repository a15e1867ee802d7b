#include "platform/webrtc/engine_choice.h"

#include <cstdlib>
#include <string_view>

#include "platform/webrtc/gst_transport_page.h"
#include "platform/webrtc/native_transport_page.h"

namespace vexa::platform::webrtc {

Engine chosenEngine() {
    const char* value = std::getenv("VEXA_WEBRTC_ENGINE");
    if (value && std::string_view(value) == "gst") return Engine::gst;
    return Engine::native;
}

const char* engineName(Engine engine) { return engine == Engine::native ? "native" : "gst"; }

std::shared_ptr<TransportPage> createTransportPage(Engine engine, PageConfiguration configuration) {
    if (engine == Engine::native) return NativeTransportPage::create(std::move(configuration));
    return GstTransportPage::create(std::move(configuration));
}

std::shared_ptr<TransportPage> createTransportPage(PageConfiguration configuration) {
    return createTransportPage(chosenEngine(), std::move(configuration));
}

}  // namespace vexa::platform::webrtc
