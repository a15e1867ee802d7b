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
#include <sys/un.h>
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
// The broker takes this many connections; the gateway relays at most 1,024 of them, and the broker's unit
// gives it descriptors for all and more.
constexpr int brokerConnections = 1100;
constexpr int brokerDescriptors = 2048;
// The gateway's own connections and the ones it relays, two descriptors each.
constexpr int gatewayDescriptors = 4096;

std::string brokerSocket(const std::filesystem::path& dir) { return (dir / "broker.sock").string(); }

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

// The system user the services run as when setup runs as root: theirs alone, without a home or a shell.
constexpr const char* serviceUser = "vexa-push";

// Who the three services run as, and how the state folder is shared with them: as root, the folder stays
// root's, shared with the services' own group, and they may write only what they keep there; otherwise the
// user running setup owns everything.
struct Account {
    std::string name;
    uid_t uid;
    gid_t gid;
    bool own;  // a system user of their own, beside root
};

Account serviceAccount(std::vector<std::string>& changes, const std::string& useradd) {
    if (::geteuid() != 0) return {userName(::geteuid()), ::geteuid(), ::getegid(), false};
    const passwd* entry = ::getpwnam(serviceUser);
    if (!entry) {
        const std::vector<std::string> command{
            useradd,   "--system",          "--user-group", "--no-create-home",           "--home-dir", "/nonexistent",
            "--shell", "/usr/sbin/nologin", "--comment",    "VEXA push gateway services", serviceUser};
        std::vector<const gchar*> argv;
        for (const auto& part : command) argv.push_back(part.c_str());
        argv.push_back(nullptr);
        gint status = -1;
        gchar* output = nullptr;
        g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                     &output, nullptr, &status, nullptr);
        g_free(output);
        // Made meanwhile by another run, it is there all the same.
        entry = ::getpwnam(serviceUser);
        if (!entry) throw Refused{std::string("cannot make the system user ") + serviceUser + " for the services"};
        changes.push_back(std::string("the system user ") + serviceUser);
    }
    return {serviceUser, entry->pw_uid, entry->pw_gid, true};
}

constexpr gid_t anyGroup = static_cast<gid_t>(-1);

// Gives `path` (not one it is a link to) this owner and mode (its group kept when `anyGroup`); true when it
// had another.
bool own(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return false;
    bool changed = false;
    if (status.st_uid != uid || (gid != anyGroup && status.st_gid != gid)) {
        if (::lchown(path.c_str(), uid, gid) != 0)
            throw Refused{"cannot give " + path.string() + " to its user: " + std::strerror(errno)};
        changed = true;
    }
    if ((status.st_mode & 07777) != mode) {
        if (::chmod(path.c_str(), mode) != 0)
            throw Refused{"cannot set the mode of " + path.string() + ": " + std::strerror(errno)};
        changed = true;
    }
    return changed;
}

// The services' own user must reach the state folder through every folder above it.
void requireReachable(const std::string& dir, const Account& account) {
    if (!account.own) return;
    for (fs::path above = fs::path(dir).parent_path(); !above.empty(); above = above.parent_path()) {
        struct stat status {};
        if (::stat(above.c_str(), &status) != 0) break;
        const bool searchable = (status.st_mode & S_IXOTH) ||
                                (status.st_gid == account.gid && (status.st_mode & S_IXGRP)) ||
                                (status.st_uid == account.uid && (status.st_mode & S_IXUSR));
        if (!searchable)
            throw Refused{"the services' user " + account.name + " cannot reach the state folder through " +
                          above.string() + ": let others pass through it (chmod o+x) or choose another --state-dir"};
        if (above == above.root_path()) break;
    }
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

// The folder is ours: created 0700, or an existing one of this user tightened, then shared as `account`
// says (with the services' group, sticky: they may replace only their own files).
bool prepareStateDir(const std::string& dir, const Account& account) {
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
        changed = true;
    }
    if (account.own) return own(dir, ::geteuid(), account.gid, 01770) || changed;
    return own(dir, ::geteuid(), anyGroup, 0700) || changed;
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
            "--broker-socket", brokerSocket(dir),
            "--broker-listen", o.listen,
            "--broker-listen-port", brokerPort,
            "--broker-user", "gateway",
            "--broker-password-file", (dir / "broker-password").string()};
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
    return text;
}

std::string brokerConfiguration(const fs::path& dir, const std::string& plugin, const Account& account) {
    return "# Written by vexa-push-gateway setup; a later setup run writes it again.\n"
           "user " + account.name + "\n"
           "per_listener_settings false\n"
           "allow_anonymous false\n"
           "persistence true\n"
           "persistence_location " + (dir / "broker").string() + "/\n"
           "plugin " + plugin + "\n"
           "plugin_opt_config_file " + (dir / "dynamic-security.json").string() + "\n"
           // Devices reach the broker through the gateway, on the broker's port; this socket is the
           // gateway's alone (only the services' user reaches into the state folder).
           "listener 0 " + brokerSocket(dir) + "\n"
           // Below the unit's descriptors, above the connections the gateway relays.
           "max_connections " + std::to_string(brokerConnections) + "\n"
           // A listener's own option: above the first listener it makes the broker open its default port
           // (1883, every address, no TLS) as well.
           "# Else any account could take a device's session and its queued messages by using its client id.\n"
           "use_username_as_clientid true\n";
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
                       "# A Binding answer carries the mapped address alone: no larger than the request needs.\n"
                       "no-software-attribute\n"
                       "no-rfc5780\n"
                       "response-origin-only-with-rfc5780\n"
                       "no-stun-backward-compatibility\n"
                       "listening-port=" + std::to_string(o.stunPort) + "\n";
    if (o.listen != "0.0.0.0") text += "listening-ip=" + o.listen + "\n";
    return text + "pidfile=" + (dir / "stun.pid").string() + "\n" +
           "userdb=" + (dir / "stun.db").string() + "\n" +
           "simple-log\n"
           "log-file=stdout\n";
}

// Where a unit must leave the homes readable: its state folder or its program lies in one.
bool inHome(const std::string& path) {
    for (const char* home : {"/home", "/root", "/run/user"})
        if (path == home || path.starts_with(std::string(home) + "/")) return true;
    return false;
}

bool inTemporary(const std::string& path) { return path.starts_with("/tmp/") || path.starts_with("/var/tmp/"); }

struct Unit {
    std::string description;
    std::string after;  // units it starts after
    std::string command;
    std::string condition;  // a file it does not start without
    bool lowPort;
    int descriptors;  // its limit; 0 for systemd's own
};

// The services run as `account`, without new privileges, with the system read-only and nothing written
// but the state folder, and with no capability but binding a port below 1024 where it needs one.
std::string unitText(const Unit& unit, const Account& account, const fs::path& dir, bool home) {
    std::string text = "[Unit]\nDescription=" + unit.description + "\nWants=network-online.target" + unit.after +
                       "\nAfter=network-online.target" + unit.after + "\n";
    if (!unit.condition.empty()) text += "ConditionPathExists=" + unit.condition + "\n";
    text += "\n[Service]\nExecStart=" + unit.command + "\nRestart=on-failure\nRestartSec=2\nUser=" + account.name +
            "\nNoNewPrivileges=yes\nProtectSystem=strict\nProtectHome=" + (home ? "read-only" : "yes") +
            // A private /tmp would hide a state folder there.
            "\nPrivateTmp=" + (inTemporary(dir.string()) ? "no" : "yes") + "\nReadWritePaths=" + dir.string() + "\n";
    text += unit.lowPort ? "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n"
                         : "CapabilityBoundingSet=\n";
    if (unit.descriptors) text += "LimitNOFILE=" + std::to_string(unit.descriptors) + "\n";
    return text + "\n[Install]\nWantedBy=multi-user.target\n";
}

// The files the services read are theirs to read; what they write there, theirs. Returns what changed.
std::vector<fs::path> shareStateFiles(const fs::path& dir, const Account& account) {
    std::vector<fs::path> changed;
    auto set = [&](const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
        if (own(path, uid, gid, mode)) changed.push_back(path);
    };
    const gid_t group = account.own ? account.gid : anyGroup;
    for (const char* name : {"server.key", "broker-password", "mosquitto.conf", "stun.conf"})
        set(dir / name, ::geteuid(), group, account.own ? 0640 : 0600);
    auto theirs = [&](const fs::path& path) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0) set(path, account.uid, group, status.st_mode & 07777);
    };
    for (const char* name : {"dynamic-security.json", "dynamic-security.json.new", "accounts.json",
                             "accounts.json.journal", "accounts.json.new", "stun.db"})
        theirs(dir / name);
    set(dir / "broker", account.uid, group, 0700);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir / "broker", error)) theirs(entry.path());
    return changed;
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
    run({systemctl, "enable", brokerUnit, gatewayUnit, stunUnit});
    // A running service takes what changed only when it starts again.
    run({systemctl, changes.empty() ? "start" : "restart", brokerUnit, gatewayUnit, stunUnit});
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
    const std::string useradd = ::geteuid() == 0 ? findProgram("useradd", "passwd") : "";

    const fs::path dir = o.stateDir;
    refuseForeignStateDir(o.stateDir);
    if (brokerSocket(dir).size() >= sizeof(sockaddr_un::sun_path))
        throw Refused{"the state folder's path is too long for the broker's socket in it (" + brokerSocket(dir) +
                      "): choose a shorter one with --state-dir"};
    const fs::path record = dir / "setup.json";
    const auto previous = nlohmann::json::parse(readFile(record).value_or(""), nullptr, false);
    auto recorded = [&](const char* key) {
        return previous.is_object() && previous.contains(key) ? previous[key] : nlohmann::json();
    };
    // A port this gateway already uses is taken by its own services once they run.
    if (recorded("port") != o.port || recorded("listen") != o.listen) requireFreePort("the gateway", o.listen, o.port);
    if (recorded("brokerPort") != o.brokerPort || recorded("listen") != o.listen)
        requireFreePort("the broker", o.listen, o.brokerPort);
    if (recorded("stunPort") != o.stunPort || recorded("listen") != o.listen)
        requireFreePort("the STUN server", o.listen, o.stunPort, SOCK_DGRAM,
                        "choose another with --stun-port (coturn's own service takes 3478 once installed: "
                        "systemctl disable --now coturn)");

    std::vector<std::string> changes;
    const Account account = serviceAccount(changes, useradd);
    requireReachable(o.stateDir, account);
    if (prepareStateDir(o.stateDir, account))
        changes.push_back(dir.string() + (account.own ? " (shared with the services' group)" : " (0700)"));
    // What openssl and mosquitto_ctrl write is for this user only.
    ::umask(077);

    if (makeAuthority(openssl, dir, o.host)) changes.push_back((dir / "authority.pem").string());
    const bool hostChanged = previous.is_object() && recorded("host") != o.host;
    if (makeServerCertificate(openssl, dir, o.host, *kind, hostChanged)) changes.push_back((dir / "server.pem").string());
    if (makeBrokerAccounts(control, dir)) changes.push_back((dir / "dynamic-security.json").string());
    if (::mkdir((dir / "broker").c_str(), 0700) == 0) changes.push_back((dir / "broker").string());

    const auto gateway = gatewayCommand(o, dir);
    const std::string brokerCommand = broker + " -c " + (dir / "mosquitto.conf").string();
    // STUN only also without its configuration: no start of it can offer a relay.
    const std::string stunCommand = stunServer + " -c " + (dir / "stun.conf").string() + " --stun-only";
    const bool home = inHome(dir.string()) || inHome(selfPath());
    const std::vector<std::pair<fs::path, std::string>> files{
        {dir / "mosquitto.conf", brokerConfiguration(dir, plugin, account)},
        {dir / brokerUnit,
         unitText({"VEXA push broker", "", brokerCommand, (dir / "mosquitto.conf").string(), false, brokerDescriptors},
                  account, dir, home)},
        {dir / gatewayUnit, unitText({"VEXA push gateway", " " + std::string(brokerUnit), joined(gateway), "",
                                      o.port < 1024 || o.brokerPort < 1024, gatewayDescriptors},
                                     account, dir, home)},
        {dir / "stun.conf", stunConfiguration(o, dir)},
        {dir / stunUnit,
         unitText({"VEXA STUN server", "", stunCommand, (dir / "stun.conf").string(), o.stunPort < 1024, 0}, account,
                  dir, home)},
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
    for (const auto& path : shareStateFiles(dir, account))
        if (std::find(changes.begin(), changes.end(), path.string()) == changes.end())
            changes.push_back(path.string() + " (its owner or mode)");

    if (changes.empty()) {
        std::cout << "Nothing changed: the authority, certificates, broker accounts and configuration in " << o.stateDir
                  << " are kept as they were.\n";
    } else {
        std::cout << "Wrote:\n";
        for (const auto& change : changes) std::cout << "  " << change << "\n";
    }
    std::cout << "\n";
    const std::string asServices = account.own ? "runuser -u " + account.name + " -- " : "";
    if (!o.enable || !enableUnits(dir, changes)) {
        std::cout << "Start the services with systemd (as root):\n"
                  << "  install -m 644 " << (dir / brokerUnit).string() << " " << (dir / gatewayUnit).string() << " "
                  << (dir / stunUnit).string()
                  << " /etc/systemd/system/ && systemctl daemon-reload && systemctl enable --now " << brokerUnit << " "
                  << gatewayUnit << " " << stunUnit << "\n"
                  << "(or run this setup again with --enable: sudo " << commandName("vexa-push-gateway")
                  << " setup --host " << o.host << " --enable), or by hand:\n"
                  << "  " << asServices << brokerCommand << " &\n"
                  << "  " << asServices << joined(gateway) << " &\n"
                  << "  " << asServices << stunCommand << " &\n";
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
