// vexa-push-gateway: accepts signed push requests over HTTPS and publishes them to each device's topic
// on the MQTT broker, after checking every envelope, signature and link of the request.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "broker.h"
#include "checks.h"
#include "keyexchange/invite.h"
#include "platform/crypto/crypto.h"

using namespace vexa;
using namespace vexa::pushgateway;

namespace {

constexpr std::size_t maximumBody = 16 * 1024;

struct Options {
    std::string listenAddress = "127.0.0.1";
    int port = 8443;
    std::string certificate;
    std::string key;
    std::string state;      // the accounts file
    std::string brokerURL;  // what the registration answer names, "mqtts://host:port"
    BrokerOptions broker;
};

// Accounts: token → environment and a salted digest of the broker secret (never the secret itself).
class Accounts {
public:
    explicit Accounts(std::string file) : file_(std::move(file)) {
        std::ifstream in(file_);
        if (in) {
            auto json = nlohmann::json::parse(in, nullptr, false);
            if (json.is_object()) accounts_ = std::move(json);
        }
    }
    const nlohmann::json* find(const std::string& token) const {
        auto it = accounts_.find(token);
        return it == accounts_.end() ? nullptr : &*it;
    }
    static std::string digest(const std::string& salt, const std::string& secret) {
        return hexEncode(platform::crypto::sha256(salt + secret));
    }
    bool matches(const std::string& token, const std::string& secret) const {
        const auto* account = find(token);
        return account && (*account)["digest"] == digest((*account)["salt"].get<std::string>(), secret);
    }
    void add(const std::string& token, const std::string& environment, const std::string& secret) {
        const std::string salt = hexEncode(randomBytes(16));
        accounts_[token] = {{"environment", environment}, {"salt", salt}, {"digest", digest(salt, secret)}};
        const std::string temporary = file_ + ".new";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << accounts_.dump();
        }
        ::chmod(temporary.c_str(), 0600);
        std::filesystem::rename(temporary, file_);
    }

private:
    std::string file_;
    nlohmann::json accounts_ = nlohmann::json::object();
};

struct Gateway {
    Options options;
    Accounts accounts;
    Broker broker;
    SoupServer* server = nullptr;

    explicit Gateway(Options o) : options(std::move(o)), accounts(options.state), broker(options.broker) {}
};

void answer(SoupServerMessage* message, int status, const nlohmann::json& body) {
    const std::string text = body.dump();
    soup_server_message_set_status(message, static_cast<guint>(status), nullptr);
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, text.data(), text.size());
}

void refuse(SoupServerMessage* message, const Refusal& refusal) {
    answer(message, refusal.status, {{"error", refusal.reason}});
}

std::optional<std::string> bodyOf(SoupServerMessage* message) {
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    if (!body || body->length > static_cast<goffset>(maximumBody)) return std::nullopt;
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data ? data : "", size);
    g_bytes_unref(bytes);
    return text;
}

// Publishes and answers once the broker acknowledged; the message stays paused meanwhile.
void deliver(Gateway& gateway, SoupServerMessage* message, const Delivery& delivery) {
    soup_server_message_pause(message);
    g_object_ref(message);
    const auto left = static_cast<std::uint32_t>(std::max<std::int64_t>(1, delivery.expires - nowSeconds()));
    gateway.broker.publish(delivery.topic, delivery.payload, left, [message](bool accepted) {
        if (accepted) answer(message, 200, {{"accepted", true}});
        else answer(message, 503, {{"error", "BrokerUnavailable"}});
        soup_server_message_unpause(message);
        g_object_unref(message);
    });
}

void handleRegister(Gateway& gateway, SoupServerMessage* message, const std::string& text) {
    auto request = parseRegistration(text);
    if (!request) return refuse(message, request.error());
    const auto& r = *request;
    if (const auto* existing = gateway.accounts.find(r.token)) {
        if (!gateway.accounts.matches(r.token, r.secret) || (*existing)["environment"] != r.environment)
            return refuse(message, {409, "TokenTaken"});
    }
    // The broker account: a client named by the token with a role that may subscribe to and receive its
    // own topic only. Written again on every registration, so a lost broker account comes back.
    const std::string topic = "vexa/v1/" + r.environment + "/" + r.token;
    const std::string role = "device-" + r.token;
    nlohmann::json commands = nlohmann::json::array();
    commands.push_back({{"command", "createRole"}, {"rolename", role}});
    commands.push_back({{"command", "addRoleACL"},
                        {"rolename", role},
                        {"acltype", "subscribeLiteral"},
                        {"topic", topic},
                        {"allow", true}});
    commands.push_back({{"command", "addRoleACL"},
                        {"rolename", role},
                        {"acltype", "publishClientReceive"},
                        {"topic", topic},
                        {"allow", true}});
    commands.push_back({{"command", "createClient"},
                        {"username", r.token},
                        {"password", r.secret},
                        {"roles", nlohmann::json::array({{{"rolename", role}}})}});
    commands.push_back({{"command", "setClientPassword"}, {"username", r.token}, {"password", r.secret}});
    soup_server_message_pause(message);
    g_object_ref(message);
    auto* g = &gateway;
    gateway.broker.control(commands, [g, message, r](std::optional<nlohmann::json> responses) {
        bool passwordSet = false;
        if (responses)
            for (const auto& response : *responses)
                if (response.value("command", "") == "setClientPassword" && !response.contains("error"))
                    passwordSet = true;
        if (!passwordSet) {
            answer(message, 503, {{"error", "BrokerUnavailable"}});
        } else {
            if (!g->accounts.find(r.token)) g->accounts.add(r.token, r.environment, r.secret);
            answer(message, 200, {{"broker", g->options.brokerURL}});
        }
        soup_server_message_unpause(message);
        g_object_unref(message);
    });
}

void onRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
    auto& gateway = *static_cast<Gateway*>(data);
    const std::string route = path ? path : "";
    if (route != "/push" && route != "/exchange/notify" && route != "/device/register")
        return refuse(message, {404, "NotFound"});
    if (std::string(soup_server_message_get_method(message)) != "POST")
        return refuse(message, {405, "MethodNotAllowed"});
    const auto text = bodyOf(message);
    if (!text) return refuse(message, {413, "TooLarge"});
    if (route == "/device/register") return handleRegister(gateway, message, *text);
    auto delivery = route == "/push" ? checkPush(*text, nowSeconds()) : checkExchangeNotice(*text, nowSeconds());
    if (!delivery) return refuse(message, delivery.error());
    const auto* account = gateway.accounts.find(delivery->token);
    if (!account || (*account)["environment"] != delivery->environment) return refuse(message, {410, "Unregistered"});
    if (!gateway.broker.isConnected()) return refuse(message, {503, "BrokerUnavailable"});
    deliver(gateway, message, *delivery);
}

// Refuses an oversized body from its headers, before it is read.
void onHeaders(SoupServerMessage* message, gpointer) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    const goffset length = soup_message_headers_get_content_length(headers);
    if (length > static_cast<goffset>(maximumBody)) {
        refuse(message, {413, "TooLarge"});
        soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection", "close");
    }
}

void onRequestStarted(SoupServer*, SoupServerMessage* message, gpointer) {
    g_signal_connect(message, "got-headers", G_CALLBACK(onHeaders), nullptr);
}

std::optional<Options> parseOptions(int argc, char** argv) {
    Options o;
    std::optional<std::string> passwordFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--listen") o.listenAddress = value;
        else if (name == "--port") o.port = std::stoi(value);
        else if (name == "--certificate") o.certificate = value;
        else if (name == "--key") o.key = value;
        else if (name == "--state") o.state = value;
        else if (name == "--broker-url") o.brokerURL = value;
        else if (name == "--broker-host") o.broker.host = value;
        else if (name == "--broker-port") o.broker.port = std::stoi(value);
        else if (name == "--broker-authorities") o.broker.authorities = value;
        else if (name == "--broker-user") o.broker.username = value;
        else if (name == "--broker-password-file") passwordFile = value;
        else return std::nullopt;
    }
    if (o.certificate.empty() || o.key.empty() || o.state.empty() || o.brokerURL.empty() || o.broker.host.empty() ||
        o.broker.port <= 0 || o.broker.username.empty() || !passwordFile)
        return std::nullopt;
    std::ifstream in(*passwordFile);
    std::getline(in, o.broker.password);
    if (o.broker.password.empty()) return std::nullopt;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parseOptions(argc, argv);
    if (!options) {
        std::cerr
            << "usage: vexa-push-gateway --certificate PEM --key PEM --state FILE --broker-url mqtts://HOST:PORT\n"
               "       --broker-host HOST --broker-port PORT --broker-user NAME --broker-password-file FILE\n"
               "       [--broker-authorities PEM] [--listen ADDRESS] [--port PORT]\n";
        return 2;
    }
    MainLoop::adoptCurrentThread();
    GError* error = nullptr;
    GTlsCertificate* certificate =
        g_tls_certificate_new_from_files(options->certificate.c_str(), options->key.c_str(), &error);
    if (!certificate) {
        std::cerr << "certificate: " << (error ? error->message : "?") << "\n";
        return 1;
    }
    Gateway gateway(std::move(*options));
    gateway.server = soup_server_new("tls-certificate", certificate, nullptr);
    g_object_unref(certificate);
    soup_server_add_handler(gateway.server, nullptr, onRequest, &gateway, nullptr);
    g_signal_connect(gateway.server, "request-started", G_CALLBACK(onRequestStarted), nullptr);
    GInetAddress* address = g_inet_address_new_from_string(gateway.options.listenAddress.c_str());
    GSocketAddress* socketAddress =
        address ? g_inet_socket_address_new(address, static_cast<guint16>(gateway.options.port)) : nullptr;
    if (!socketAddress || !soup_server_listen(gateway.server, socketAddress, SOUP_SERVER_LISTEN_HTTPS, &error)) {
        std::cerr << "listen: " << (error ? error->message : "bad address") << "\n";
        return 1;
    }
    g_object_unref(socketAddress);
    g_object_unref(address);
    GMainLoop* loop = g_main_loop_new(nullptr, false);
    g_unix_signal_add(
        SIGTERM,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_unix_signal_add(
        SIGINT,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_object_unref(gateway.server);
    return 0;
}
