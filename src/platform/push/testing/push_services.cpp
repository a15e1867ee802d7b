/*
 * Writes a private folder of settings, then runs mosquitto and the push gateway from it as child
 * processes. The constructor writes what the two programs read (accounts, broker configuration,
 * password file) before it starts the broker and then the gateway, whose start waits for its
 * session with the broker. Readiness is judged from outside: by a socket connect, a TLS handshake
 * or a new line in the gateway's log. Either process can be stopped and started again on the same
 * folder and ports, and a pid above zero marks it as started. publish() stands apart from both, as
 * a short-lived MQTT client of its own.
 */
#include "platform/push/testing/push_services.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"

namespace vexa::platform::push::testing {

namespace {

// Returns at once with the child's pid, which the caller has to reap through stop() or waitpid. A
// program that cannot be executed throws nothing here: it shows as exit status 127 and a line in
// the log.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& log) {
    // Built before the fork: a child of a threaded process that allocates can wait forever for a lock.
    std::vector<char*> argv;
    // The pointers borrow the strings in `arguments`, so that vector has to stay unchanged until
    // the exec. execvp takes non-const pointers but does not write through them.
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    static constexpr char cannotRun[] = "cannot run the program\n";
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // Appending keeps the output of earlier runs when a service is restarted; startGateway()
        // counts on that when it compares line counts.
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execvp(argv[0], argv.data());
        (void)!write(2, cannotRun, sizeof cannotRun - 1);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which exit()
        // would run and flush a second time.
        _exit(127);
    }
    return pid;
}

// Blocks until the process has ended, so its port and files are free for a restart. The pid is
// taken by reference and reset to -1, which makes a second stop do nothing and lets the start
// methods run again.
void stop(pid_t& pid) {
    // To kill(), 0 and -1 mean a whole process group and every reachable process, so they must not
    // get through.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

// For tools that do one job and exit. A death by signal, a non-zero status and the 127 from
// spawn() all end in the exception, which names just the program, as the other arguments can hold
// a password.
void run(const std::vector<std::string>& arguments, const std::string& log) {
    pid_t pid = spawn(arguments, log);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + arguments[0]);
}

// Cuts by bytes, so the first line may be partial: of a 5000-byte log, bytes 3000 to 4999 remain.
// A file that cannot be read gives an empty string.
std::string lastLines(const std::string& file) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// A log that does not exist yet counts as 0, which is what the first start of the gateway sees.
std::size_t linesStartingWith(const std::string& file, const std::string& prefix) {
    std::ifstream in(file);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) ++count;
    return count;
}

// Until something listens on the Unix socket at `path`.
bool waitForSocket(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    while (std::chrono::steady_clock::now() < deadline) {
        // Each try takes a new socket, because the state of one whose connect failed is
        // unspecified.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Connecting proves more than finding the file, since a socket file can outlast the
        // process that made it.
        const bool ready = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (ready) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

// Repeats the whole connection until one handshake completes. The deadline is checked between
// tries, so a try already under way can end somewhat after it.
bool waitForTLS(int port, int timeoutMilliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        GSocketClient* client = g_socket_client_new();
        g_socket_client_set_tls(client, true);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        g_socket_client_set_tls_validation_flags(client, static_cast<GTlsCertificateFlags>(0));
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_socket_client_set_timeout(client, 2);
        GError* error = nullptr;
        GSocketConnection* connection =
            g_socket_client_connect_to_host(client, "127.0.0.1", static_cast<guint16>(port), nullptr, &error);
        // With TLS on, the client connects only once the handshake succeeded.
        const bool ready = connection != nullptr;
        if (connection) {
            g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
            g_object_unref(connection);
        }
        g_clear_error(&error);
        g_object_unref(client);
        if (ready) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The member initializers have already made the certificates and picked both ports, so the files
// written below can name them.
PushServices::PushServices(Options options) : options_(std::move(options)) {
    // g_mkdtemp replaces the six X characters in place and creates the folder for this user alone.
    std::string pattern = std::string(g_get_user_runtime_dir()) + "/vexa-push-test.XXXXXX";
    if (!g_mkdtemp(pattern.data())) throw std::runtime_error("no folder for the push services");
    folder_ = pattern;
    adminPassword_ = hexEncode(randomBytes(16));
    const std::string log = folder_ + "/setup.log";
    const std::string security = folder_ + "/dynamic-security.json";
    // This creates the accounts file with one administrator named "gateway". It is edited below
    // while no broker is running, as the broker reads it at startup.
    run({"mosquitto_ctrl", "dynsec", "init", security, "gateway", adminPassword_}, log);

    // Nothing reaches a client unless a role lets it receive; the gateway's account administers accounts
    // and publishes on device topics, and receives nothing else. A second account publishes raw.
    std::ifstream in(security);
    auto config = nlohmann::json::parse(in);
    in.close();
    config["defaultACLAccess"]["publishClientReceive"] = false;
    // The admin role keeps only its entries for the control topics: one for
    // "$CONTROL/dynamic-security/#" stays, while one for "$SYS/#" or "#" would go. Sending on the
    // device topics is then added.
    for (auto& role : config["roles"]) {
        if (role["rolename"] != "admin") continue;
        nlohmann::json acls = nlohmann::json::array();
        for (const auto& acl : role["acls"])
            if (acl["topic"].get<std::string>().starts_with("$CONTROL/dynamic-security/")) acls.push_back(acl);
        acls.push_back({{"acltype", "publishClientSend"}, {"topic", "vexa/v1/#"}, {"allow", true}});
        role["acls"] = acls;
    }
    // Copying the whole client also copies its stored password data, which is why
    // publisherPassword() can return the admin password. Only the name and the roles differ.
    auto publisher = config["clients"][0];
    publisher["username"] = publisherName;
    publisher["roles"] = nlohmann::json::array({{{"rolename", "publisher"}}});
    config["clients"].push_back(publisher);
    config["roles"].push_back(
        {{"rolename", "publisher"},
         {"acls",
          nlohmann::json::array({{{"acltype", "publishClientSend"}, {"topic", "vexa/v1/#"}, {"allow", true}}})}});
    std::ofstream(security) << config.dump(2);

    std::filesystem::create_directories(folder_ + "/persistence");
    std::ofstream conf(folder_ + "/mosquitto.conf");
    conf << "user root\n"
         << "per_listener_settings false\n"
         << "allow_anonymous false\n"
         << "persistence true\n"
         << "persistence_location " << folder_ << "/persistence/\n"
         << "autosave_interval 1\n"
         << "plugin /usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so\n"
         << "plugin_opt_config_file " << security << "\n";
    // Port 0 with a path makes mosquitto listen on a Unix socket. The TCP port then stays free for
    // the gateway to listen on.
    if (options_.brokerBehindGateway) conf << "listener 0 " << brokerSocket() << "\n";
    else conf << "listener " << brokerPort_ << " 127.0.0.1\n";
    // The broker takes the user name as client id, so a second connection under the same account
    // replaces the first.
    conf << "use_username_as_clientid true\n";
    // mosquitto applies certificate settings to the listener declared last, so they have to follow
    // it. On the Unix socket there is no TLS; devices meet it at the gateway.
    if (!options_.brokerBehindGateway)
        conf << "cafile " << certificates_.authorityFile() << "\n"
             << "certfile " << certificates_.certificateFile() << "\n"
             << "keyfile " << certificates_.keyFile() << "\n";
    conf << "log_dest file " << folder_ << "/broker.log\n"
         << "log_type all\n";
    // Closing flushes the configuration to disk before startBroker() lets mosquitto read it.
    conf.close();
    std::ofstream(folder_ + "/broker-password") << adminPassword_ << "\n";
    std::filesystem::permissions(folder_ + "/broker-password", std::filesystem::perms::owner_read);
    startBroker();
    startGateway();
}

// The folder goes last, once neither process can write to it. The error_code overload reports a
// failed removal without throwing, which a destructor must not do.
PushServices::~PushServices() {
    stop(gateway_);
    stop(broker_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

// Does nothing while a broker is running. Behind the gateway only the Unix socket is probed,
// because the TLS port belongs to the gateway, which may not be up yet.
void PushServices::startBroker() {
    if (broker_ > 0) return;
    broker_ = spawn({"mosquitto", "-c", folder_ + "/mosquitto.conf"}, folder_ + "/mosquitto.log");
    const bool started = options_.brokerBehindGateway ? waitForSocket(brokerSocket()) : waitForTLS(brokerPort_);
    if (!started) throw std::runtime_error("the broker did not start: " + lastLines(folder_ + "/mosquitto.log"));
}

void PushServices::stopBroker() { stop(broker_); }

void PushServices::startGateway() {
    if (gateway_ > 0) return;
    const std::string log = folder_ + "/gateway.log";
    const std::string connected = "broker: connected";
    // Counted before the spawn, since the log still holds the lines of earlier runs. After two
    // earlier sessions this is 2, and the wait below ends when the count moves on to 3.
    const std::size_t connectedBefore = linesStartingWith(log, connected);
    const char* program = std::getenv("VEXA_PUSH_GATEWAY");
    if (!program) throw std::runtime_error("VEXA_PUSH_GATEWAY names no program");
    std::vector<std::string> broker;
    if (options_.brokerBehindGateway)
        broker = {"--broker-socket", brokerSocket(),         "--broker-listen",
                  "127.0.0.1",       "--broker-listen-port", std::to_string(brokerPort_)};
    else
        broker = {"--broker-host",        "localhost",
                  "--broker-port",        std::to_string(brokerPort_),
                  "--broker-authorities", certificates_.authorityFile()};
    // --broker-url is the same in both modes, because brokerPort_ is where clients connect whether
    // the broker or the gateway listens there.
    std::vector<std::string> arguments{program,
                                       "--listen",
                                       options_.gatewayListen,
                                       "--port",
                                       std::to_string(gatewayPort_),
                                       "--certificate",
                                       certificates_.certificateFile(),
                                       "--key",
                                       certificates_.keyFile(),
                                       "--state",
                                       accountsFile(),
                                       "--broker-url",
                                       "mqtts://localhost:" + std::to_string(brokerPort_),
                                       "--broker-user",
                                       "gateway",
                                       "--broker-password-file",
                                       folder_ + "/broker-password"};
    arguments.insert(arguments.end(), broker.begin(), broker.end());
    gateway_ = spawn(arguments, log);
    if (!waitForTLS(gatewayPort_)) throw std::runtime_error("the gateway did not start: " + lastLines(log));
    if (options_.brokerBehindGateway && !waitForTLS(brokerPort_))
        throw std::runtime_error("the gateway did not listen for the broker: " + lastLines(log));
    // It listens before its broker session is up, answering 503 until then.
    if (broker_ <= 0) return;
    // Reached only with a broker started; without one no session could come up and the wait would
    // run to its end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (linesStartingWith(log, connected) == connectedBefore) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the gateway did not reach the broker: " + lastLines(log));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PushServices::stopGateway() { stop(gateway_); }

// Logs in as the gateway's account over the TLS port, so the broker must be running, and the
// gateway too when the broker sits behind it. Throws when the tool exits with an error.
void PushServices::deleteBrokerClient(const std::string& name) {
    run({"mosquitto_ctrl", "-h", "localhost", "-p", std::to_string(brokerPort_), "--cafile",
         certificates_.authorityFile(), "-u", "gateway", "-P", adminPassword_, "dynsec", "deleteClient", name},
        folder_ + "/setup.log");
}

// No thread is started: the callbacks run inside mosquitto_loop on the calling thread, so they can
// write to the local `outcome` without a lock. One deadline of five seconds covers both the
// connection and the acknowledgement.
std::optional<int> PushServices::publish(const std::string& user, const std::string& password, const std::string& topic,
                                         const std::string& payload, int expirySeconds) {
    mosquitto_lib_init();
    struct Outcome {
        std::optional<int> reason;
        bool connected = false;
        bool failed = false;
    } outcome;
    mosquitto* client = mosquitto_new(nullptr, true, &outcome);
    // Message expiry and the reason codes of acknowledgements exist only from MQTT 5 on.
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_username_pw_set(client, user.c_str(), password.c_str());
    mosquitto_tls_set(client, certificates_.authorityFile().c_str(), nullptr, nullptr, nullptr, nullptr);
    // A refused login arrives here as a non-zero code; it ends the wait at once and publish()
    // returns no value.
    mosquitto_connect_v5_callback_set(client, [](mosquitto*, void* o, int rc, int, const mosquitto_property*) {
        auto* out = static_cast<Outcome*>(o);
        if (rc == 0) out->connected = true;
        else out->failed = true;
    });
    mosquitto_publish_v5_callback_set(client, [](mosquitto*, void* o, int, int reason, const mosquitto_property*) {
        static_cast<Outcome*>(o)->reason = reason;
    });
    if (mosquitto_connect(client, "localhost", brokerPort_, 30) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(client);
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Each turn waits at most 100 ms for traffic, so the flags and the deadline are looked at
    // again soon.
    while (!outcome.connected && !outcome.failed && std::chrono::steady_clock::now() < deadline)
        mosquitto_loop(client, 100, 1);
    if (outcome.connected) {
        mosquitto_property* properties = nullptr;
        mosquitto_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                     static_cast<std::uint32_t>(expirySeconds));
        mosquitto_publish_v5(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false,
                             properties);
        // The publish call does not take over the property list, so it is freed here.
        mosquitto_property_free_all(&properties);
        while (!outcome.reason && !outcome.failed && std::chrono::steady_clock::now() < deadline)
            mosquitto_loop(client, 100, 1);
    }
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
    return outcome.reason;
}

}  // namespace vexa::platform::push::testing
