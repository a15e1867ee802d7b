/*
 * Gives a test an address to send requests to, replies of its choosing and a record of what
 * arrived. The server listens from construction on, while answers need a running GLib main loop.
 */
#pragma once
// A local HTTPS stand-in for the push gateway, with a certificate authority made for the test run.
#include <functional>
#include <string>
#include <vector>

#include <libsoup/soup.h>

#include "platform/net/testing/test_certificates.h"

namespace vexa::signaling::testing {

using platform::net::testing::TestCertificates;

class GatewayStandIn {
public:
    struct Received {
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int clientPort = 0;  // tells the client's connections apart
        std::string header(const std::string& name) const;
    };
    struct Reply {
        int status = 200;
        std::string body = R"({"accepted":true})";
        std::vector<std::pair<std::string, std::string>> headers;
        bool hang = false;  // never answer
    };

    explicit GatewayStandIn(const TestCertificates& certificates);
    ~GatewayStandIn();

    std::string baseURL() const { return "https://localhost:" + std::to_string(port_); }
    int port() const { return port_; }

    // Accepts everything until a test replaces it; it must not be emptied, as calling an empty
    // std::function throws.
    std::function<Reply(const Received&)> handler = [](const Received&) { return Reply{}; };
    std::vector<Received> received;

private:
    static void onRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer self);
    SoupServer* server_;
    // Stays 0 until the constructor has learnt the port the system chose.
    int port_ = 0;
    std::vector<SoupServerMessage*> paused_;
};

}  // namespace vexa::signaling::testing
