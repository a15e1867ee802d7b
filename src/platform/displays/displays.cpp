// RandR outputs as displays.
#include "platform/displays/displays.h"

#include <glib.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace vexa::platform::displays {

namespace {

// The namespace of display UUIDs (version 5, SHA-1 over the namespace and the EDID or output name).
constexpr std::array<std::uint8_t, 16> kNamespace{0x5c, 0x2e, 0x8b, 0x41, 0x0f, 0x7a, 0x4d, 0x93,
                                                  0xa6, 0x1b, 0x3e, 0xd4, 0x72, 0x90, 0xc8, 0x15};

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
Reply<T> reply(T* p) {
    return Reply<T>(p, &std::free);
}

struct Connection {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    Connection() {
        if (!std::getenv("DISPLAY")) return;
        int number = 0;
        c = xcb_connect(nullptr, &number);
        if (xcb_connection_has_error(c)) return;
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
        if (it.rem) screen = it.data;
    }
    ~Connection() {
        if (c) xcb_disconnect(c);
    }
    bool usable() const { return c && !xcb_connection_has_error(c) && screen; }
};

// One connection for the process, made again when it broke; a fresh connection now and then fails to
// come up at once, so a few are tried.
std::mutex connectionMutex;
std::unique_ptr<Connection> shared;

Connection* connection() {
    for (int attempt = 0; attempt < 5 && !(shared && shared->usable()); ++attempt)
        shared = std::make_unique<Connection>();
    return shared && shared->usable() ? shared.get() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto r = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::uint16_t(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

Bytes edidOf(xcb_connection_t* c, xcb_randr_output_t output, xcb_atom_t edidAtom) {
    if (edidAtom == XCB_ATOM_NONE) return {};
    auto r = reply(xcb_randr_get_output_property_reply(
        c, xcb_randr_get_output_property(c, output, edidAtom, XCB_ATOM_ANY, 0, 256, 0, 0), nullptr));
    if (!r || r->format != 8) return {};
    const auto* data = xcb_randr_get_output_property_data(r.get());
    return Bytes(data, data + xcb_randr_get_output_property_data_length(r.get()));
}

}  // namespace

Uuid displayUUIDFor(const Bytes& edid, std::string_view outputName) {
    GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, kNamespace.data(), kNamespace.size());
    if (!edid.empty()) {
        g_checksum_update(sha1, edid.data(), gssize(edid.size()));
    } else {
        g_checksum_update(sha1, reinterpret_cast<const guchar*>(outputName.data()), gssize(outputName.size()));
    }
    std::array<std::uint8_t, 20> digest{};
    gsize length = digest.size();
    g_checksum_get_digest(sha1, digest.data(), &length);
    g_checksum_free(sha1);
    std::array<std::uint8_t, 16> bytes{};
    std::copy_n(digest.begin(), 16, bytes.begin());
    bytes[6] = std::uint8_t((bytes[6] & 0x0F) | 0x50);
    bytes[8] = std::uint8_t((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::vector<Display> availableDisplays() {
    std::lock_guard lock(connectionMutex);
    Connection* x = connection();
    if (!x) return {};
    xcb_connection_t* c = x->c;
    auto version = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
    if (!version || (version->major_version == 1 && version->minor_version < 3)) return {};
    auto resources = reply(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, x->screen->root), nullptr));
    if (!resources) return {};
    auto primary =
        reply(xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, x->screen->root), nullptr));
    const xcb_atom_t edidAtom = atom(c, "EDID");
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    std::vector<Display> displays;
    for (int i = 0; i < count; ++i) {
        auto info = reply(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp), nullptr));
        if (!info || info->connection != XCB_RANDR_CONNECTION_CONNECTED || info->crtc == XCB_NONE) continue;
        const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
        Display d;
        d.id = outputs[i];
        d.name.assign(name, std::size_t(xcb_randr_get_output_info_name_length(info.get())));
        d.main = primary && primary->output == outputs[i];
        d.uuid = displayUUIDFor(edidOf(c, outputs[i], edidAtom), d.name);
        displays.push_back(std::move(d));
    }
    // Without a primary output the first one is the main display.
    if (!displays.empty() && std::none_of(displays.begin(), displays.end(), [](const Display& d) { return d.main; }))
        displays.front().main = true;
    std::stable_sort(displays.begin(), displays.end(), [](const Display& a, const Display& b) {
        if (a.main != b.main) return a.main;
        return a.name < b.name;
    });
    return displays;
}

std::optional<Uuid> displayUUID(std::uint32_t id) {
    for (const auto& d : availableDisplays())
        if (d.id == id) return d.uuid;
    return std::nullopt;
}

std::optional<std::uint32_t> onlineDisplayID(std::string_view uuidText) {
    auto parsed = Uuid::parse(uuidText);
    if (!parsed) return std::nullopt;
    for (const auto& d : availableDisplays())
        if (d.id != 0 && d.uuid == *parsed) return d.id;
    return std::nullopt;
}

}  // namespace vexa::platform::displays
