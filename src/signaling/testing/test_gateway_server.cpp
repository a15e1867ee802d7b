/*
 * Takes each HTTPS request on a local port, copies it into a Received, and lets the test's handler
 * decide the reply. libsoup calls onRequest from the main loop, so the thread that runs the loop
 * also runs the handler. A reply marked hang leaves its message paused until the destructor
 * resumes it, before the server is disconnected.
 */
#include "signaling/testing/test_gateway_server.h"

#include <stdexcept>

namespace vexa::signaling::testing {

// HTTP header names are not case-sensitive, so "content-type" finds "Content-Type". The first
// match wins, and a missing header gives the same empty text as an empty one.
std::string GatewayStandIn::Received::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (g_ascii_strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return {};
}

GatewayStandIn::GatewayStandIn(const TestCertificates& certificates)
    : server_(soup_server_new("tls-certificate", certificates.serverCertificate(), nullptr)) {
    soup_server_add_handler(server_, nullptr, onRequest, this, nullptr);
    GError* error = nullptr;
    // Port 0 lets the system choose a free port; port_ is then read back from the server's own
    // address.
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_HTTPS, &error)) {
        const std::string message = error ? error->message : "?";
        g_clear_error(&error);
        throw std::runtime_error("stand-in gateway: " + message);
    }
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

GatewayStandIn::~GatewayStandIn() {
    for (auto* message : paused_) soup_server_message_unpause(message);
    soup_server_disconnect(server_);
    g_object_unref(server_);
}

void GatewayStandIn::onRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<GatewayStandIn*>(data);
    Received received;
    received.method = soup_server_message_get_method(message);
    received.path = path;
    if (GSocketAddress* remote = soup_server_message_get_remote_address(message); G_IS_INET_SOCKET_ADDRESS(remote))
        received.clientPort = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote));
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(message));
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) received.headers.emplace_back(name, value);
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // g_bytes_get_data gives null for an empty body, and a std::string must not be assigned from
    // null.
    received.body.assign(text ? text : "", size);
    g_bytes_unref(bytes);
    // Stored before the handler runs, so a handler that looks at the list finds its own request as
    // the last one.
    self->received.push_back(received);

    const Reply reply = self->handler(received);
    if (reply.hang) {
        soup_server_message_pause(message);
        self->paused_.push_back(message);
        return;
    }
    soup_server_message_set_status(message, static_cast<guint>(reply.status), nullptr);
    for (const auto& [key, v] : reply.headers)
        soup_message_headers_replace(soup_server_message_get_response_headers(message), key.c_str(), v.c_str());
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, reply.body.data(),
                                     reply.body.size());
}

}  // namespace vexa::signaling::testing
