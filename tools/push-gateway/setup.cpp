#include "setup.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "base/app_identity.h"
#include "base/bytes.h"

namespace fs = std::filesystem;

namespace vexa::pushgateway {

namespace {

constexpr const char* brokerUnit = "vexa-push-broker.service";
constexpr const char* gatewayUnit = "vexa-push-gateway.service";
constexpr const char* stunUnit = "vexa-push-stun.service";

struct SetupOptions {
    std::string host;
    int port = 443;
    int brokerPort = 8883;
    int stunPort = 3478;
    std::string listen = "0.0.0.0";
    std::string stateDir;
    bool enable = false;
};

// Why setup stops; printed as "setup: <reason>".
struct Refused {
    std::string reason;
};

std::string defaultStateDir() {
    if (::geteuid() == 0) return "/var/lib/vexa-push-gateway";
    return (fs::path(g_get_user_state_dir()) / "vexa-push-gateway").string();
}

int portOf(const std::string& name, const std::string& text) {
    int value = 0;
    std::size_t used = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < 1 || value > 65535) throw Refused{name + " must be a number from 1 to 65535"};
    return value;
}

SetupOptions parse(const std::vector<std::string>& arguments) {
    SetupOptions o;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (name == "--enable") {
            o.enable = true;
            continue;
        }
        if (i + 1 >= arguments.size()) throw Refused{"usage"};
        const std::string& value = arguments[++i];
        if (name == "--host") o.host = value;
        else if (name == "--port") o.port = portOf(name, value);
        else if (name == "--broker-port") o.brokerPort = portOf(name, value);
        else if (name == "--stun-port") o.stunPort = portOf(name, value);
        else if (name == "--listen") o.listen = value;
        else if (name == "--state-dir") o.stateDir = value;
        else throw Refused{"usage"};
    }
    if (o.host.empty()) throw Refused{"usage"};
    if (o.stateDir.empty()) o.stateDir = defaultStateDir();
    o.stateDir = fs::absolute(o.stateDir).lexically_normal().string();
    while (o.stateDir.size() > 1 && o.stateDir.back() == '/') o.stateDir.pop_back();
    return o;
}

std::string userName(uid_t uid) {
    if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
    return std::to_string(uid);
}

// A state folder that exists is a folder of this user (never one it follows a link to).
void refuseForeignStateDir(const std::string& dir) {
    struct stat status {};
    if (::lstat(dir.c_str(), &status) != 0) {
        if (errno == ENOENT) return;
        throw Refused{"cannot use the state folder " + dir + ": " + std::strerror(errno)};
    }
    if (!S_ISDIR(status.st_mode)) throw Refused{"the state folder " + dir + " is not a folder"};
    if (status.st_uid != ::geteuid())
        throw Refused{"the state folder " + dir + " is owned by " + userName(status.st_uid) + ", not by " +
                      userName(::geteuid()) + ": run setup as its owner or choose another with --state-dir"};
}

// The folder is ours and only ours: created 0700, or an existing one of this user tightened to 0700.
bool prepareStateDir(const std::string& dir) {
    // Unit files and mosquitto's configuration name these paths unquoted.
    for (unsigned char c : dir)
        if (c <= ' ' || c == '"' || c == '\'' || c == '\\' || c == '%' || c == '#' || c == 0x7f)
            throw Refused{"the state folder's path \"" + dir + "\" has a space, quote, '%' or '#' that the service "
                          "files cannot hold; choose another with --state-dir"};
    refuseForeignStateDir(dir);
    struct stat status {};
    bool changed = false;
    if (::lstat(dir.c_str(), &status) != 0) {
        if (errno != ENOENT) throw Refused{"cannot use the state folder " + dir + ": " + std::strerror(errno)};
        std::error_code error;
        fs::create_directories(fs::path(dir).parent_path(), error);
        if (::mkdir(dir.c_str(), 0700) != 0)
            throw Refused{"cannot create the state folder " + dir + ": " + std::strerror(errno)};
        if (::lstat(dir.c_str(), &status) != 0)
            throw Refused{"cannot use the state folder " + dir + ": " + std::strerror(errno)};
        changed = true;
    }
    if ((status.st_mode & 07777) != 0700) {
        if (::chmod(dir.c_str(), 0700) != 0) throw Refused{"cannot make " + dir + " private: " + std::strerror(errno)};
        changed = true;
    }
    return changed;
}

// A port some other program listens on. Binding tells this, also for ports a listener holds on another
// address of the machine.
void requireFreePort(const std::string& what, const std::string& address, int port, int type = SOCK_STREAM,
                     const std::string& otherwise = "choose another port") {
    sockaddr_storage storage {};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
    } else {
        throw Refused{"--listen must be an IP address, not \"" + address + "\""};
    }
    const int fd = ::socket(storage.ss_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Refused{std::string("cannot open a socket: ") + std::strerror(errno)};
    // Not for UDP: there it would let this bind share a port that a listener holds the same way.
    const int yes = 1;
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const int result = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length);
    const int error = errno;
    ::close(fd);
    if (result != 0 && error == EADDRINUSE)
        throw Refused{"port " + std::to_string(port) + " (" + what + ") is already in use on " + address +
                      ": stop what listens there or " + otherwise};
    if (result != 0 && error != EACCES)
        throw Refused{"cannot listen on " + address + " port " + std::to_string(port) + ": " + std::strerror(error)};
}

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Written whole to a new file of `mode`, then renamed over the old one.
void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
    const std::string temporary = path.string() + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw Refused{"cannot write " + temporary + ": " + std::strerror(errno)};
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const bool complete = written == text.size() && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!complete || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int cause = complete ? errno : error;
        ::unlink(temporary.c_str());
        throw Refused{"cannot write " + path.string() + ": " + std::strerror(cause)};
    }
}

// Writes `text` unless the file already holds it; true when it wrote.
bool keepOrWrite(const fs::path& path, const std::string& text, mode_t mode) {
    if (readFile(path) == text) return false;
    writeFile(path, text, mode);
    return true;
}

std::string findProgram(const std::string& name, const std::string& package) {
    if (gchar* found = g_find_program_in_path(name.c_str())) {
        std::string path = found;
        g_free(found);
        return path;
    }
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/local/sbin"})
        if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name).string();
    throw Refused{"needs " + name + ": apt-get install " + package};
}

std::string findBrokerPlugin() {
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib/arm-linux-gnueabihf",
                            "/usr/lib/i386-linux-gnu", "/usr/lib64", "/usr/lib", "/usr/local/lib"}) {
        const fs::path plugin = fs::path(dir) / "mosquitto_dynamic_security.so";
        if (::access(plugin.c_str(), R_OK) == 0) return plugin.string();
    }
    throw Refused{"needs mosquitto's dynamic security plugin: apt-get install mosquitto"};
}

// Runs a program and waits; its output is shown only when it fails.
// Runs a command to its end; `input` goes to its standard input (kept off the command line, where
// every user's ps would show it).
void run(const std::vector<std::string>& command, const std::string& input = "") {
    std::vector<const gchar*> argv;
    for (const auto& part : command) argv.push_back(part.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process =
        g_subprocess_newv(argv.data(),
                          static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                        G_SUBPROCESS_FLAGS_STDERR_MERGE),
                          &error);
    if (!process) {
        const std::string message = error ? error->message : "?";
        g_clear_error(&error);
        throw Refused{command[0] + ": " + message};
    }
    gchar* out = nullptr;
    const bool finished = g_subprocess_communicate_utf8(process, input.c_str(), nullptr, &out, nullptr, &error);
    const std::string output = out ? out : "";
    g_free(out);
    g_clear_error(&error);
    const bool succeeded =
        finished && g_subprocess_get_if_exited(process) && g_subprocess_get_exit_status(process) == 0;
    g_object_unref(process);
    if (!succeeded) throw Refused{fs::path(command[0]).filename().string() + " " + command[1] + " failed: " + output};
}

bool present(const fs::path& path) { return ::access(path.c_str(), F_OK) == 0; }

// The authority: made once, never replaced (every device trusts it).
bool makeAuthority(const std::string& openssl, const fs::path& dir, const std::string& host) {
    const fs::path key = dir / "authority.key", certificate = dir / "authority.pem";
    if (present(key) && present(certificate)) return false;
    if (present(key) || present(certificate))
        throw Refused{"the state folder holds only half of an authority (authority.key and authority.pem go "
                      "together): restore the missing file, or remove both to make a new authority that every "
                      "device must then trust again"};
    run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
         "3650", "-subj", "/CN=VEXA push gateway authority for " + host, "-keyout", key.string(), "-out",
         certificate.string(), "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
    ::chmod(key.c_str(), 0600);
    ::chmod(certificate.c_str(), 0644);
    return true;
}

// The server certificate for the host (and for localhost, which the gateway connects to the broker by).
bool makeServerCertificate(const std::string& openssl, const fs::path& dir, const std::string& host,
                           const std::string& kind, bool hostChanged) {
    const fs::path key = dir / "server.key", certificate = dir / "server.pem";
    if (present(key) && present(certificate) && !hostChanged) return false;
    std::vector<std::string> names{kind + ":" + host};
    for (const std::string other : {"DNS:localhost", "IP:127.0.0.1"})
        if (std::find(names.begin(), names.end(), other) == names.end()) names.push_back(other);
    std::string alternatives;
    for (const auto& name : names) alternatives += (alternatives.empty() ? "" : ",") + name;
    const fs::path request = dir / "server.csr", extensions = dir / "server.ext";
    writeFile(extensions,
              "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=" +
                  alternatives + "\n",
              0600);
    const fs::path newKey = dir / "server.key.new-setup";
    try {
        run({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
             "/CN=" + host, "-keyout", newKey.string(), "-out", request.string()});
        run({openssl, "x509", "-req", "-in", request.string(), "-CA", (dir / "authority.pem").string(), "-CAkey",
             (dir / "authority.key").string(), "-set_serial", "0x" + hexEncode(randomBytes(16)), "-days", "825",
             "-extfile", extensions.string(), "-out", (dir / "server.pem.new-setup").string()});
    } catch (...) {
        ::unlink(request.c_str());
        ::unlink(extensions.c_str());
        ::unlink(newKey.c_str());
        throw;
    }
    ::unlink(request.c_str());
    ::unlink(extensions.c_str());
    ::chmod(newKey.c_str(), 0600);
    ::chmod((dir / "server.pem.new-setup").c_str(), 0644);
    ::rename(newKey.c_str(), key.c_str());
    ::rename((dir / "server.pem.new-setup").c_str(), certificate.c_str());
    return true;
}

// The broker's accounts: the gateway's, administering accounts and publishing to device topics and
// receiving nothing; nothing reaches any client unless a role lets it.
bool makeBrokerAccounts(const std::string& control, const fs::path& dir) {
    const fs::path password = dir / "broker-password", accounts = dir / "dynamic-security.json";
    if (present(accounts)) {
        if (!present(password))
            throw Refused{"the state folder has the broker's accounts but not the gateway's broker-password: "
                          "restore it, or remove dynamic-security.json to start the broker's accounts anew"};
        return false;
    }
    const std::string secret = hexEncode(randomBytes(32));
    writeFile(password, secret + "\n", 0600);
    const fs::path fresh = dir / "dynamic-security.json.new-setup";
    ::unlink(fresh.c_str());
    // Asked for twice on its standard input when not given as an argument.
    run({control, "dynsec", "init", fresh.string(), "gateway"}, secret + "\n" + secret + "\n");
    auto text = readFile(fresh);
    ::unlink(fresh.c_str());
    auto config = nlohmann::json::parse(text.value_or(""), nullptr, false);
    if (!config.is_object() || !config.contains("roles"))
        throw Refused{"mosquitto_ctrl wrote no usable dynamic security file"};
    config["defaultACLAccess"]["publishClientReceive"] = false;
    for (auto& role : config["roles"]) {
        if (role.value("rolename", "") != "admin") continue;
        nlohmann::json acls = nlohmann::json::array();
        for (const auto& acl : role.value("acls", nlohmann::json::array()))
            if (acl.value("topic", "").starts_with("$CONTROL/dynamic-security/")) acls.push_back(acl);
        acls.push_back({{"acltype", "publishClientSend"}, {"topic", "vexa/v1/#"}, {"allow", true}});
        role["acls"] = acls;
    }
    writeFile(accounts, config.dump(2) + "\n", 0600);
    return true;
}

std::string urlHost(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

std::string gatewayURL(const SetupOptions& o) {
    return "https://" + urlHost(o.host) + (o.port == 443 ? "" : ":" + std::to_string(o.port));
}

std::string selfPath() {
    std::error_code error;
    const auto path = fs::read_symlink("/proc/self/exe", error);
    if (error) throw Refused{"cannot tell where vexa-push-gateway is installed: " + error.message()};
    return path.string();
}

// How a printed command names one of the programs beside this one: its bare name where PATH finds that
// very program (an install), its absolute path where PATH does not (a build tree); the bare name when it
// is not here at all (a gateway host without the app, whose devices have it installed).
std::string commandName(const std::string& name) {
    const fs::path beside = fs::path(selfPath()).parent_path() / name;
    if (::access(beside.c_str(), X_OK) != 0) return name;
    gchar* found = g_find_program_in_path(name.c_str());
    const std::string onPath = found ? found : "";
    g_free(found);
    std::error_code error;
    if (!onPath.empty() && fs::equivalent(onPath, beside, error)) return name;
    return beside.string();
}

std::string stunURL(const SetupOptions& o) { return "stun:" + urlHost(o.host) + ":" + std::to_string(o.stunPort); }

std::vector<std::string> gatewayCommand(const SetupOptions& o, const fs::path& dir) {
    const std::string brokerPort = std::to_string(o.brokerPort);
    return {selfPath(),
            "--listen", o.listen,
            "--port", std::to_string(o.port),
            "--certificate", (dir / "server.pem").string(),
            "--key", (dir / "server.key").string(),
            "--state", (dir / "accounts.json").string(),
            "--broker-url", "mqtts://" + urlHost(o.host) + ":" + brokerPort,
            "--broker-host", "localhost",
            "--broker-port", brokerPort,
            "--broker-authorities", (dir / "authority.pem").string(),
            "--broker-user", "gateway",
            "--broker-password-file", (dir / "broker-password").string()};
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
    return text;
}

std::string brokerConfiguration(const SetupOptions& o, const fs::path& dir, const std::string& plugin) {
    return "# Written by vexa-push-gateway setup; a later setup run writes it again.\n"
           "user " + userName(::geteuid()) + "\n"
           "per_listener_settings false\n"
           "allow_anonymous false\n"
           "persistence true\n"
           "persistence_location " + (dir / "broker").string() + "/\n"
           "plugin " + plugin + "\n"
           "plugin_opt_config_file " + (dir / "dynamic-security.json").string() + "\n"
           "listener " + std::to_string(o.brokerPort) + "\n"
           // A listener's own option: above the first listener it makes the broker open its default port
           // (1883, every address, no TLS) as well.
           "# Else any account could take a device's session and its queued messages by using its client id.\n"
           "use_username_as_clientid true\n"
           "certfile " + (dir / "server.pem").string() + "\n"
           "keyfile " + (dir / "server.key").string() + "\n";
}

// coturn as a STUN server only: Binding requests need no account, and it relays nothing.
std::string stunConfiguration(const SetupOptions& o, const fs::path& dir) {
    std::string text = "# Written by vexa-push-gateway setup; a later setup run writes it again.\n"
                       "# STUN only: no relay, no TURN allocations, no accounts for Binding requests.\n"
                       "stun-only\n"
                       "no-auth\n"
                       "no-tls\n"
                       "no-dtls\n"
                       "no-cli\n"
                       "listening-port=" + std::to_string(o.stunPort) + "\n";
    if (o.listen != "0.0.0.0") text += "listening-ip=" + o.listen + "\n";
    return text + "pidfile=" + (dir / "stun.pid").string() + "\n" +
           "userdb=" + (dir / "stun.db").string() + "\n" +
           "simple-log\n"
           "log-file=stdout\n";
}

std::string unit(const std::string& description, const std::string& after, const std::string& command,
                 bool lowPort) {
    const bool root = ::geteuid() == 0;
    std::string text = "[Unit]\nDescription=" + description + "\nWants=network-online.target" + after +
                       "\nAfter=network-online.target" + after + "\n\n[Service]\nExecStart=" + command +
                       "\nRestart=on-failure\nRestartSec=2\n";
    if (!root) text += "User=" + userName(::geteuid()) + "\n";
    if (!root && lowPort) text += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
    return text + "\n[Install]\nWantedBy=multi-user.target\n";
}

bool systemdRunning() {
    struct stat status {};
    return ::lstat("/run/systemd/system", &status) == 0 && S_ISDIR(status.st_mode);
}

// Installs the units and starts them; false (with the reason printed) when it cannot here.
bool enableUnits(const fs::path& dir, std::vector<std::string>& changes) {
    if (::geteuid() != 0) {
        std::cout << "Not enabling the services: --enable needs root.\n";
        return false;
    }
    if (!systemdRunning()) {
        std::cout << "Not enabling the services: systemd is not running here.\n";
        return false;
    }
    for (const char* name : {brokerUnit, gatewayUnit, stunUnit}) {
        const fs::path installed = fs::path("/etc/systemd/system") / name;
        if (keepOrWrite(installed, readFile(dir / name).value_or(""), 0644)) changes.push_back(installed.string());
    }
    const std::string systemctl = findProgram("systemctl", "systemd");
    run({systemctl, "daemon-reload"});
    run({systemctl, "enable", "--now", brokerUnit, gatewayUnit, stunUnit});
    std::cout << "Enabled and started " << brokerUnit << ", " << gatewayUnit << " and " << stunUnit << ".\n";
    return true;
}

// The one line a device's person pastes into a terminal: the app's own command, handed the gateway's
// address, its STUN server and its authority on standard input (so the line needs no file from this host).
std::string deviceLine(const SetupOptions& o, const std::string& authority) {
    std::string lines;
    std::istringstream in(authority);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines += " '" + line + "'";
    return "printf '%s\\n'" + lines + " | " + commandName("vexa") + " --set-push-gateway '" + gatewayURL(o) +
           "' --stun '" + stunURL(o) + "' --trust -";
}

int setup(const SetupOptions& o) {
    const auto kind = subjectAltNameKind(o.host);
    if (!kind)
        throw Refused{"\"" + o.host + "\" cannot go in a certificate: give a DNS name (letters, digits and '-' "
                      "in dot-separated labels of at most 63, no '*' or '_') or an IP address"};
    if (o.port == o.brokerPort) throw Refused{"--port and --broker-port must differ"};
    const std::string openssl = findProgram("openssl", "openssl");
    const std::string broker = findProgram("mosquitto", "mosquitto");
    const std::string control = findProgram("mosquitto_ctrl", "mosquitto");
    const std::string plugin = findBrokerPlugin();
    const std::string stunServer = findProgram("turnserver", "coturn");

    const fs::path dir = o.stateDir;
    refuseForeignStateDir(o.stateDir);
    const fs::path record = dir / "setup.json";
    const auto previous = nlohmann::json::parse(readFile(record).value_or(""), nullptr, false);
    auto recorded = [&](const char* key) {
        return previous.is_object() && previous.contains(key) ? previous[key] : nlohmann::json();
    };
    // A port this gateway already uses is taken by its own services once they run.
    if (recorded("port") != o.port || recorded("listen") != o.listen) requireFreePort("the gateway", o.listen, o.port);
    if (recorded("brokerPort") != o.brokerPort) requireFreePort("the broker", "0.0.0.0", o.brokerPort);
    if (recorded("stunPort") != o.stunPort || recorded("listen") != o.listen)
        requireFreePort("the STUN server", o.listen, o.stunPort, SOCK_DGRAM,
                        "choose another with --stun-port (coturn's own service takes 3478 once installed: "
                        "systemctl disable --now coturn)");

    std::vector<std::string> changes;
    if (prepareStateDir(o.stateDir)) changes.push_back(dir.string() + " (0700)");
    // What openssl and mosquitto_ctrl write is for this user only.
    ::umask(077);

    if (makeAuthority(openssl, dir, o.host)) changes.push_back((dir / "authority.pem").string());
    const bool hostChanged = previous.is_object() && recorded("host") != o.host;
    if (makeServerCertificate(openssl, dir, o.host, *kind, hostChanged)) changes.push_back((dir / "server.pem").string());
    if (makeBrokerAccounts(control, dir)) changes.push_back((dir / "dynamic-security.json").string());
    if (::mkdir((dir / "broker").c_str(), 0700) == 0) changes.push_back((dir / "broker").string());

    const auto gateway = gatewayCommand(o, dir);
    const std::string brokerCommand = broker + " -c " + (dir / "mosquitto.conf").string();
    const std::string stunCommand = stunServer + " -c " + (dir / "stun.conf").string();
    const std::vector<std::pair<fs::path, std::string>> files{
        {dir / "mosquitto.conf", brokerConfiguration(o, dir, plugin)},
        {dir / brokerUnit, unit("VEXA push broker", "", brokerCommand, o.brokerPort < 1024)},
        {dir / gatewayUnit,
         unit("VEXA push gateway", " " + std::string(brokerUnit), joined(gateway), o.port < 1024)},
        {dir / "stun.conf", stunConfiguration(o, dir)},
        {dir / stunUnit, unit("VEXA STUN server", "", stunCommand, o.stunPort < 1024)},
        {record, nlohmann::json{{"host", o.host},
                                {"port", o.port},
                                {"brokerPort", o.brokerPort},
                                {"stunPort", o.stunPort},
                                {"listen", o.listen}}
                         .dump(2) +
                     "\n"},
    };
    for (const auto& [path, text] : files)
        if (keepOrWrite(path, text, 0600)) changes.push_back(path.string());

    if (changes.empty()) {
        std::cout << "Nothing changed: the authority, certificates, broker accounts and configuration in " << o.stateDir
                  << " are kept as they were.\n";
    } else {
        std::cout << "Wrote:\n";
        for (const auto& change : changes) std::cout << "  " << change << "\n";
    }
    std::cout << "\n";
    if (!o.enable || !enableUnits(dir, changes)) {
        std::cout << "Start the services with systemd (as root):\n"
                  << "  install -m 644 " << (dir / brokerUnit).string() << " " << (dir / gatewayUnit).string() << " "
                  << (dir / stunUnit).string()
                  << " /etc/systemd/system/ && systemctl daemon-reload && systemctl enable --now " << brokerUnit << " "
                  << gatewayUnit << " " << stunUnit << "\n"
                  << "(or run this setup again with --enable: sudo " << commandName("vexa-push-gateway")
                  << " setup --host " << o.host << " --enable), or by hand:\n"
                  << "  " << brokerCommand << " &\n"
                  << "  " << joined(gateway) << " &\n"
                  << "  " << stunCommand << " &\n";
    }
    const auto authority = readFile(dir / "authority.pem").value_or("");
    std::cout << "\nOn each device, with the app closed, paste this one line into a terminal:\n\n"
              << "  " << deviceLine(o, authority) << "\n\n"
              << "Here, the same is: " << commandName("vexa") << " --set-push-gateway '" << gatewayURL(o) << "' --stun '"
              << stunURL(o) << "' --trust " << (dir / "authority.pem").string() << "\n"
              << "It sets the app's settings in ${XDG_CONFIG_HOME:-~/.config}/vexa/" << bundleIdentifier() << ".json:\n"
              << "  \"push.gateway.production\" and \"push.gateway.development\": \"" << gatewayURL(o) << "\"\n"
              << "  \"push.gateway.trustedAuthorities\": the app's own copy of " << (dir / "authority.pem").string()
              << "\n"
              << "  \"stun.primaryHost\": \"" << o.host << "\"" << (o.stunPort == 3478 ? "" : " and \"stun.primaryPort\": " + std::to_string(o.stunPort))
              << "\n";
    return 0;
}

}  // namespace

std::optional<std::string> subjectAltNameKind(const std::string& host) {
    in6_addr address {};
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1 || ::inet_pton(AF_INET6, host.c_str(), &address) == 1)
        return "IP";
    if (host.empty() || host.size() > 253) return std::nullopt;
    std::size_t start = 0;
    std::string last;
    while (true) {
        const std::size_t end = std::min(host.find('.', start), host.size());
        const std::string label = host.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
        for (unsigned char c : label)
            if (!std::isalnum(c) && c != '-') return std::nullopt;
        last = label;
        if (end == host.size()) break;
        start = end + 1;
    }
    // All digits: a mistyped IPv4 address, which no resolver takes as a name.
    if (std::all_of(last.begin(), last.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
    return "DNS";
}

int runSetup(const std::vector<std::string>& arguments) {
    try {
        return setup(parse(arguments));
    } catch (const Refused& refused) {
        if (refused.reason == "usage") {
            std::cerr << "usage: vexa-push-gateway setup --host NAME [--port N] [--broker-port N] [--stun-port N]\n"
                         "       [--listen ADDRESS] [--state-dir DIR] [--enable]\n";
            return 2;
        }
        std::cerr << "setup: " << refused.reason << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "setup: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace vexa::pushgateway
