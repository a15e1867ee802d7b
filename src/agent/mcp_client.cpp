/*
 * Serves one client on a local socket, from its first byte to its close. A reading queue takes the
 * mode byte, cuts the stream into lines and hands each to the main thread, which owns the session
 * state; a writing queue sends the replies. An agent connection speaks JSON-RPC, and its tool
 * calls run as tasks that share one authorization, while a command connection carries a single
 * request. Queues and tasks hold the client weakly while they wait, so it can go at any time.
 * start() must follow construction, and the end of reading leads to close().
 */
#include "agent/mcp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "agent/mcp_failure.h"
#include "agent/sanitized_text.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "guest/bundle_identity.h"
#include "pairing/pairing_identity.h"

namespace vexa::agent {

using Json = nlohmann::json;

namespace {

constexpr std::size_t readSize = 8192;
constexpr int maxPassedDescriptors = 16;
constexpr const char* cancelledText = "The operation was cancelled.";
constexpr const char* instructions =
    "The first permitted tool call needs local approval for this MCP session. Use list_peers to resolve a "
    "registered device. Use the explicit peer ID for each action. An incoming connection can receive "
    "presentation requests.";

// A version listed here is echoed to the client during initialize; for others the server answers
// with its own.
bool isAcceptedVersion(const Json& version) {
    if (!version.is_string()) return false;
    const auto& text = version.get_ref<const std::string&>();
    return text == "2024-11-05" || text == "2025-03-26" || text == "2025-06-18" || text == "2025-11-25";
}

// readlink() adds no terminating zero, so the returned length alone marks the end. A failure gives
// an empty string, which callers treat as an unknown program.
std::string readLink(const std::string& path) {
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0) return {};
    target.resize(std::size_t(length));
    return target;
}

// This application's command-line tool, where the build and the installation put it.
bool isOwnTool(const std::string& executable) {
    if (executable.empty()) return false;
    return std::filesystem::path(executable) == commandLineToolPath();
}

std::string processText(const std::string& executable, pid_t pid) {
    return sanitizedJoined(executable.empty() ? localized("mcp.peer.unknown") : executable) + " (" +
           std::to_string(pid) + ")";
}

// Gives equal numbers the same text: 1 and 1.0 both become "1", while 1.5 stays "1.5". A
// cancellation can then find its call even if the client writes the id differently.
std::string numberText(const Json& number) {
    if (number.is_boolean()) return number.get<bool>() ? "1" : "0";
    if (number.is_number_float()) {
        const double value = number.get<double>();
        if (value == double(static_cast<long long>(value))) return std::to_string(static_cast<long long>(value));
    }
    return number.dump();
}

}  // namespace

std::optional<MCPPeerProcess> MCPPeerProcess::of(int fd) {
    // The kernel fills in these credentials, not the peer, so the process can't claim another pid
    // or user through its messages.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials ||
        credentials.pid <= 0)
        return std::nullopt;
    MCPPeerProcess peer;
    peer.uid = credentials.uid;
    peer.pid = credentials.pid;
    peer.executable = readLink("/proc/" + std::to_string(peer.pid) + "/exe");
    // The application's own tool says little about who is asking, so the process that started it
    // is recorded as well. For other programs the parent stays empty and rows() leaves it out.
    if (isOwnTool(peer.executable)) {
        if (const auto parent = processParent(peer.pid); parent && *parent > 0) peer.parentPid = parent;
        if (peer.parentPid) peer.parentExecutable = readLink("/proc/" + std::to_string(*peer.parentPid) + "/exe");
    }
    return peer;
}

std::vector<CommandApprovalRequest::Row> MCPPeerProcess::rows() const {
    std::vector<CommandApprovalRequest::Row> rows{
        {localized("mcp.peer.process"), processText(executable, pid)},
        {localized("mcp.peer.user"), std::to_string(uid)},
    };
    if (parentPid) rows.push_back({localized("mcp.peer.parent"), processText(parentExecutable, *parentPid)});
    return rows;
}

std::optional<std::int32_t> peerProcessID(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials ||
        credentials.pid <= 0)
        return std::nullopt;
    return std::int32_t(credentials.pid);
}

// A send may take only part of the bytes: if 4 of 10 go out, the loop continues with the other 6.
// MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE would end the process.
bool writeAll(std::string_view bytes, int fd) {
    while (!bytes.empty()) {
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(std::size_t(written));
    }
    return true;
}

// The prefix keeps a string id apart from a number: "1" becomes "s:1" and 1 becomes "n:1", so both
// can run at once.
std::string callKey(const Json& id) {
    if (id.is_string()) return "s:" + id.get<std::string>();
    return "n:" + numberText(id);
}

// Compact output escapes line breaks inside strings, so the only raw newline is the one added at
// the end, which marks the end of the message. Strict handling throws on invalid UTF-8, and send()
// catches that. "a/b" goes out as "a\/b", which JSON reads as the same string.
std::string encodeMessage(const Json& message) {
    const std::string compact = message.dump(-1, ' ', false, Json::error_handler_t::strict);
    std::string line;
    line.reserve(compact.size() + 8);
    // A "/" can stand only inside a string, so each is escaped wherever it is.
    for (char c : compact) {
        if (c == '/') line += '\\';
        line += c;
    }
    line += '\n';
    return line;
}

// Shared by the client and the jobs on both queues. The descriptor is closed only when the last of
// them lets go, so its number can't be reused for another file while a job still reads or writes
// it.
struct MCPClient::Socket {
    explicit Socket(int fd) : fd(fd) {}
    ~Socket() { ::close(fd); }
    const int fd;
    // Set when the session is released: a reader waiting for the main thread to take a line stops
    // waiting, so that the session's release can join the reading queue.
    std::mutex mutex;
    // Signalled both when the main thread has handled a line and when the session is released; the
    // waiter checks which.
    std::condition_variable handed;
    bool released = false;
    // Bytes of replies handed to the writing queue and not yet written.
    std::atomic<std::size_t> unsent{0};
};

MCPClient::MCPClient(Uuid id, int fd, std::shared_ptr<MacMCPService> service, std::optional<MCPPeerProcess> peer,
                     std::function<void()> disconnected, Limits limits)
    : id_(id),
      limits_(limits),
      socket_(std::make_shared<Socket>(fd)),
      service_(std::move(service)),
      peer_(std::move(peer)),
      disconnected_(std::move(disconnected)),
      reader_(std::make_unique<SerialQueue>("dev.quenmor.vexa.mcp.request")),
      writer_(std::make_unique<SerialQueue>("dev.quenmor.vexa.mcp.response")),
      clientName_(localized("mcp.session.client")),
      lastActive_(nextActivity()) {}

// The order matters. The flag and the notification free a reader that waits for the main thread,
// and the shutdown wakes one blocked on the socket; only then can the reading queue be joined. If
// this runs on the main thread, joining first would leave each waiting for the other.
MCPClient::~MCPClient() {
    {
        std::lock_guard lock(socket_->mutex);
        socket_->released = true;
    }
    socket_->handed.notify_all();
    ::shutdown(socket_->fd, SHUT_RDWR);
    reader_.reset();
    // Queued replies go out (or fail on the shut socket) before the queue joins.
    writer_.reset();
}

void MCPClient::start() {
    // weak_from_this() works only once a shared_ptr owns the client, so this can't be done in the
    // constructor.
    std::weak_ptr<MCPClient> weak = weak_from_this();
    if (service_) {
        subscription_ = service_->settings().changes().connect([weak](const MCPSettings::Change& change) {
            if (auto self = weak.lock()) self->handleSettingsChange(change);
        });
    }
    // The job owns the socket but not the client, so a connection that is merely being read
    // doesn't keep the session alive.
    reader_->async([socket = socket_, weak, limits = limits_] { readLoop(socket, weak, limits); });
}

namespace {

enum class Mode { refused, agent, command };

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Waits until `fd` can be read (or has ended) before the deadline; none waits for as long as it takes.
bool readableBefore(int fd, const Deadline& deadline) {
    // The time left is worked out again after each interruption, so signals can't stretch the
    // deadline. Rounding up turns 0.4 ms into 1 ms; rounding down would give a zero timeout and
    // end the wait early.
    for (;;) {
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            timeout = int(std::min<long long>(left.count(), 1 << 30));
        }
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, timeout);
        // A hang-up or an error counts as ready too; the read that follows then returns zero or
        // fails.
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // the read that follows reports it
    }
}

// The first message: one mode byte and at most one passed descriptor, kept in `file` for the modes that
// take one and closed otherwise.
Mode readMode(int fd, char& byte, std::shared_ptr<PassedFile>& file, const Deadline& deadline) {
    if (!readableBefore(fd, deadline)) return Mode::refused;
    char data = 0;
    iovec vector{&data, 1};
    // There is room for sixteen descriptors although at most one is accepted, so that extra ones
    // arrive where they can be counted and closed.
    alignas(cmsghdr) char control[CMSG_SPACE(maxPassedDescriptors * sizeof(int))];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    do {
        received = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);

    // Received descriptors are already open in this process. Each must end up in `file` or be
    // closed by refuse(), or it would leak.
    std::vector<int> passed;
    bool foreign = false;
    if (received >= 0) {
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
                foreign = true;
                continue;
            }
            // The header's length covers itself and its data, so the header part is taken off
            // first: 8 bytes of data make two 4-byte descriptors. They are copied out with memcpy,
            // which needs no alignment.
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int descriptor = -1;
                std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                passed.push_back(descriptor);
            }
        }
    }
    auto refuse = [&] {
        for (int descriptor : passed) ::close(descriptor);
        return Mode::refused;
    };
    // Zero bytes means the peer has gone. Control data of another kind, control data that was cut
    // short or more than one descriptor also ends the connection, and what did arrive is closed.
    if (received != 1 || foreign || (message.msg_flags & MSG_CTRUNC) || passed.size() > 1) return refuse();

    byte = data;
    const bool withDescriptor = passed.size() == 1;
    Mode mode = Mode::refused;
    // The letter and the descriptor must agree: 'O' and 'S' need one, and the other known letters
    // must come without. 'M' with a file, 'O' without one and an unknown letter are all refused.
    switch (data) {
        case 'M': mode = withDescriptor ? Mode::refused : Mode::agent; break;
        case 'A':
        case 'B':
        case 'L':
        case 'N': mode = withDescriptor ? Mode::refused : Mode::command; break;
        case 'O':
        case 'S': mode = withDescriptor ? Mode::command : Mode::refused; break;
        default: break;
    }
    if (mode == Mode::refused) return refuse();
    if (withDescriptor) file = std::make_shared<PassedFile>(passed.front());
    return mode;
}

}  // namespace

namespace {

// Runs `work` on the main thread and waits until it has run, or until the session is released. False
// when released.
template <typename S>
bool onMainAndWait(const std::shared_ptr<S>& socket, std::function<void()> work) {
    // Shared with the posted job because the job may still run after this function has returned on
    // release.
    auto finished = std::make_shared<bool>(false);
    std::weak_ptr<S> weak = socket;
    MainLoop::post([weak, finished, work = std::move(work)] {
        work();
        // The job holds the socket weakly, so one left in the main loop doesn't keep the
        // descriptor open.
        auto held = weak.lock();
        if (!held) return;
        // The flag is set under the mutex, so the change can't slip in between the waiter's test
        // and its sleep and leave it waiting.
        std::lock_guard lock(held->mutex);
        *finished = true;
        held->handed.notify_all();
    });
    std::unique_lock lock(socket->mutex);
    socket->handed.wait(lock, [&] { return *finished || socket->released; });
    // Release wins: the result is false even if the work has run.
    return !socket->released;
}

}  // namespace

// A running number, not a time: the session with the larger value was active later, and no two
// calls get the same one.
std::uint64_t MCPClient::nextActivity() {
    static std::uint64_t last = 0;  // main thread only
    return ++last;
}

// Runs on the reading queue and reaches the client only through jobs posted to the main thread,
// because the client's state isn't locked.
void MCPClient::readLoop(std::shared_ptr<Socket> socket, std::weak_ptr<MCPClient> weak, Limits limits) {
    using Clock = std::chrono::steady_clock;
    char modeByte = 0;
    std::shared_ptr<PassedFile> file;
    const Mode mode = readMode(socket->fd, modeByte, file, Clock::now() + limits.firstByte);
    if (mode != Mode::refused) {
        std::string buffer;
        char chunk[readSize];
        bool commandTaken = false;
        bool ended = false;
        // While a line is unfinished: when it must be complete.
        Deadline lineDue;
        // A command's line is due from the start, while an agent may stay silent between messages
        // for as long as it likes.
        if (mode == Mode::command) lineDue = Clock::now() + limits.line;
        while (!ended) {
            if (!readableBefore(socket->fd, lineDue)) break;
            const ssize_t count = ::read(socket->fd, chunk, sizeof chunk);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            const auto arrived = Clock::now();
            buffer.append(chunk, std::size_t(count));
            std::size_t start = 0;
            // Takes every finished line in the buffer and leaves start just after the last
            // newline. With "ab\ncd\nef", it handles "ab" and "cd", start becomes 6, and "ef"
            // stays for the next read.
            for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
                const std::size_t length = end - start;
                if (length > maxLine) {
                    ended = true;
                    break;
                }
                if (length == 0) continue;
                std::string line = buffer.substr(start, length);
                if (mode == Mode::agent) {
                    // Waiting for each line keeps them in order and stops reading meanwhile, so
                    // input from a fast client stays in the socket and doesn't pile up in the main
                    // loop.
                    ended = !onMainAndWait(socket, [weak, line = std::move(line)] {
                        if (auto self = weak.lock(); self && !self->closed_) self->handleLine(line);
                    });
                    if (ended) break;
                } else if (!commandTaken) {
                    commandTaken = true;
                    ended = !onMainAndWait(socket, [weak, modeByte, file, line = std::move(line)] {
                        if (auto self = weak.lock(); self && !self->closed_) self->handleCommandLine(line, modeByte, file);
                    });
                    if (ended) break;
                } else {
                    ended = true;  // a command connection carries one request
                    break;
                }
            }
            if (ended) break;
            buffer.erase(0, start);
            // What is left has no newline yet. Without this limit, a line that never ends would
            // grow the buffer without bound.
            if (buffer.size() > maxLine) break;
            if (commandTaken) {
                lineDue.reset();  // the command's line is in: what it waits for now is its answer
            } else if (mode == Mode::agent) {
                // Bytes that only lengthen an unfinished line keep its first deadline, so sending
                // one byte at a time doesn't buy more time. A new deadline starts only when a line
                // was completed in this chunk or none was running.
                if (buffer.empty()) lineDue.reset();
                else if (start > 0 || !lineDue) lineDue = arrived + limits.line;  // a line begun in this chunk
            }
        }
    }
    // Every way out of the loop, a refused mode included, ends here, so the client is closed on
    // the main thread if it still exists.
    MainLoop::post([weak] {
        if (auto self = weak.lock()) self->close();
    });
}

void MCPClient::send(const Json& message) {
    MainLoop::expectMainThread("MCPClient::send");
    if (closed_) return;
    lastActive_ = nextActivity();
    std::string line;
    try {
        line = encodeMessage(message);
    } catch (const Json::exception&) {
        return;  // not UTF-8: dropped
    }
    // A client that sends requests and never reads the answers would have them pile up here.
    const std::size_t size = line.size();
    // fetch_add returns the total before this reply. A reply is let through whatever its size when
    // nothing is waiting. With a limit of 100, a first reply of 150 bytes is queued, but one of 50
    // behind 60 unsent bytes closes the session.
    const std::size_t waiting = socket_->unsent.fetch_add(size);
    if (waiting > 0 && waiting + size > limits_.unsentReplyBytes) {
        close();
        return;
    }
    // The job owns the socket, so it can finish without the client. A failed write shuts the
    // socket, which makes the reading loop end and close the session.
    writer_->async([socket = socket_, line = std::move(line)] {
        if (!writeAll(line, socket->fd)) ::shutdown(socket->fd, SHUT_RDWR);
        socket->unsent.fetch_sub(line.size());
    });
}

void MCPClient::close() {
    MainLoop::expectMainThread("MCPClient::close");
    if (closed_) return;
    // Set before anything else, so that a callback from the steps below that comes back here
    // returns at once.
    closed_ = true;
    authorization_->revoke();
    subscription_.cancel();
    // The table is emptied before the tasks are cancelled, so a task that reacts can't change the
    // map during the loop.
    for (auto& [key, task] : std::exchange(calls_, {})) task.cancel();
    if (service_) service_->settings().removeSession(id_);
    ::shutdown(socket_->fd, SHUT_RDWR);
    // Taken out before it is called, so the owner hears of the end once. It comes last because
    // close() needs nothing from the client afterwards.
    if (auto disconnected = std::exchange(disconnected_, nullptr)) disconnected();
}

void MCPClient::sendResult(Json result, const Json& id) {
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void MCPClient::sendError(int code, const std::string& message, const Json& id) {
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

void MCPClient::handleCommandLine(std::string line, char mode, std::shared_ptr<PassedFile> file) {
    MainLoop::expectMainThread("MCPClient::handleCommandLine");
    lastActive_ = nextActivity();
    // This mode needs no task, as the table is ready at once; without a service it is empty.
    if (mode == 'L') {
        // The line itself says nothing: every non-empty one asks for the table.
        const auto devices = service_ ? sendDevices(*service_, true) : std::vector<SendDevice>{};
        send(Json{{"devices", deviceTable(devices)}});
        return;
    }
    std::optional<Uuid> terminal;
    if (service_) terminal = originatingTerminal(peerProcessID(socket_->fd), service_->terminals().liveEntries());
    // The question names the tool's process and what started it, as the kernel reported them at accept.
    CommandOrigin origin(terminal, peer_ ? peer_->rows() : std::vector<CommandApprovalRequest::Row>{});
    // Tool calls use keys that begin with "s:" or "n:", so this one can't collide with them.
    // Storing the task lets close() cancel it.
    calls_["command"] = spawn(runCommand(weak_from_this(), std::move(line), mode, std::move(origin), std::move(file)));
}

Task<void> MCPClient::runCommand(std::weak_ptr<MCPClient> weak, std::string line, char mode, CommandOrigin origin,
                                 std::shared_ptr<PassedFile> file) {
    std::weak_ptr<MacMCPService> service;
    if (auto self = weak.lock()) service = self->service_;
    std::optional<Json> reply;
    try {
        co_await yieldToMainLoop();  // the dispatcher stores the task before it runs
        Task<Json> running = runCommandLine(mode, std::move(line), std::move(file), std::move(origin), service);
        reply = co_await std::move(running);
    } catch (const CancellationError&) {
        co_return;  // the session closed: nobody to answer
    }
    auto self = weak.lock();
    if (!self) co_return;
    // The reply goes out as it is, without the JSON-RPC envelope that agent connections get.
    self->send(*reply);
    self->calls_.erase("command");
}

void MCPClient::handleLine(std::string_view line) {
    MainLoop::expectMainThread("MCPClient::handleLine");
    lastActive_ = nextActivity();
    // With exceptions off, bad JSON comes back as a discarded value. That and a bare value such as
    // 5 get -32700, while an array, which would be a batch, gets -32600.
    const Json message = Json::parse(line.begin(), line.end(), nullptr, false);
    if (message.is_discarded() || !(message.is_object() || message.is_array())) {
        sendError(-32700, "Invalid JSON-RPC request", nullptr);
        return;
    }
    if (!message.is_object()) {
        sendError(-32600, "Invalid JSON-RPC request", nullptr);
        return;
    }
    const auto idField = message.find("id");
    const Json id = idField == message.end() ? Json(nullptr) : *idField;
    const auto version = message.find("jsonrpc");
    const auto method = message.find("method");
    if (version == message.end() || *version != "2.0" || method == message.end() || !method->is_string()) {
        sendError(-32600, "Invalid JSON-RPC request", id);
        return;
    }
    const auto paramsField = message.find("params");
    const Json params = paramsField != message.end() && paramsField->is_object() ? *paramsField : Json::object();
    const std::string& name = method->get_ref<const std::string&>();

    // Without a usable id the message is a notification, which JSON-RPC forbids answering. Only a
    // cancellation has an effect here; others are dropped in silence.
    if (!(id.is_string() || id.is_number() || id.is_boolean())) {
        if (name == "notifications/cancelled" && params.contains("requestId")) {
            const auto found = calls_.find(callKey(params["requestId"]));
            // Only asks the task to stop. Its entry stays until runToolCall() has sent the answer.
            if (found != calls_.end()) found->second.cancel();
            withdrawPendingApproval();
        }
        return;
    }
    handleRequest(name, params, id);
}

void MCPClient::handleRequest(const std::string& method, const Json& params, const Json& id) {
    if (method == "initialize") {
        const auto info = params.find("clientInfo");
        // Only the first initialize sets the name. A repeated one is answered, but it can't rename
        // a session the person may already have approved.
        if (!initialized_ && info != params.end() && info->is_object() && info->contains("name") &&
            (*info)["name"].is_string()) {
            // A hundred characters as a person counts them: an accent or a joined emoji stays with its letter.
            const auto& given = (*info)["name"].get_ref<const std::string&>();
            std::string kept;
            for (const auto character : firstCharacters(given, 100)) kept += character;
            std::string name = sanitizedJoined(kept);
            const auto first = name.find_first_not_of(" \t");
            const auto last = name.find_last_not_of(" \t");
            // A name made only of blanks leaves the default in place, so the session is never
            // shown without one.
            if (first != std::string::npos) clientName_ = name.substr(first, last - first + 1);
        }
        initialized_ = true;
        const auto version = params.find("protocolVersion");
        sendResult({{"protocolVersion", version != params.end() && isAcceptedVersion(*version) ? *version
                                                                                                : Json(serverVersion)},
                    {"capabilities", {{"tools", {{"listChanged", true}}}}},
                    {"serverInfo", {{"name", "VEXA"}, {"version", guest::appShortVersion()}}},
                    {"instructions", instructions}},
                   id);
        return;
    }
    if (method == "ping") return sendResult(Json::object(), id);
    // Only initialize and ping are answered before the handshake.
    if (!initialized_) return sendError(-32600, "Initialize first", id);
    if (method == "tools/list") {
        return sendResult({{"tools", service_ ? service_->availableTools() : Json::array()}}, id);
    }
    if (method == "tools/call") return handleToolCall(params, id);
    sendError(-32601, "Unknown method", id);
}

void MCPClient::handleToolCall(const Json& params, const Json& id) {
    const auto nameField = params.find("name");
    const auto tool = nameField != params.end() && nameField->is_string()
                          ? toolNamed(nameField->get_ref<const std::string&>())
                          : std::nullopt;
    if (!tool) return sendError(-32602, "Unknown tool", id);
    const std::string key = callKey(id);
    // An id stays taken until its answer has gone out. Reusing it earlier would replace the
    // running task in the table, and a cancellation could no longer reach the first call.
    if (calls_.count(key) || calls_.size() >= maxCalls) return sendError(-32600, "Duplicate request or too many calls", id);
    const auto argumentsField = params.find("arguments");
    // Missing arguments count as an empty object, but an explicit null isn't an object and is
    // refused.
    const Json arguments = argumentsField == params.end() ? Json::object() : *argumentsField;
    if (!arguments.is_object() || !acceptsArguments(*tool, arguments))
        return sendError(-32602, "Arguments do not match the tool schema", id);

    // The registration is looked up when the call starts, so a later settings change is matched
    // against the device the call was made for.
    callScopes_[key] = Scope{*tool, registrationOf(arguments)};
    calls_[key] = spawn(runToolCall(weak_from_this(), key, *tool, arguments, id));
}

Task<void> MCPClient::runToolCall(std::weak_ptr<MCPClient> weak, std::string key, MCPTool tool, Json arguments,
                                  Json id) {
    bool cancelled = false;
    try {
        co_await yieldToMainLoop();  // the dispatcher stores the task before it runs
    } catch (const CancellationError&) {
        // A call cancelled before its first step still gets an answer, so the flow goes on with a
        // failure text.
        cancelled = true;
    }
    auto self = weak.lock();
    if (!self) co_return;
    std::optional<Json> content;
    std::string failure;
    if (cancelled) {
        failure = cancelledText;
    } else {
        MacMCPService::Call call{tool, std::move(arguments), self->authorization_, self->clientName_,
                                 self->peer_ ? self->peer_->rows() : std::vector<CommandApprovalRequest::Row>{},
                                 [weak] {
                                     // The callback can run long after the call was made, so it
                                     // looks the client up again and does nothing if that has
                                     // gone.
                                     auto client = weak.lock();
                                     if (!client || !client->service_) return;
                                     client->service_->settings().addSession(client->id_, client->clientName_,
                                                                             peerProcessID(client->socket_->fd));
                                 }};
        std::weak_ptr<MacMCPService> service = self->service_;
        // The strong reference is dropped before the wait. A call that waits for the person's
        // answer would otherwise keep the client alive.
        self.reset();
        try {
            content = co_await MacMCPService::callTool(service, std::move(call));
        } catch (const CancellationError&) {
            failure = cancelledText;
        } catch (const std::exception& error) {
            failure = describeFailure(error);
        }
        self = weak.lock();
        if (!self) co_return;
    }
    if (content) {
        self->sendResult({{"content", std::move(*content)}}, id);
    } else {
        // A tool that fails is reported as a normal result marked isError; JSON-RPC errors are
        // kept for requests that couldn't be started.
        self->sendResult({{"isError", true}, {"content", Json::array({{{"type", "text"}, {"text", failure}}})}}, id);
    }
    // The entries go only after the answer is sent, which frees the id and the place under
    // maxCalls.
    self->calls_.erase(key);
    self->callScopes_.erase(key);
}

std::optional<Uuid> MCPClient::registrationOf(const Json& arguments) const {
    const auto peer = arguments.find("peer_id");
    if (peer == arguments.end() || !peer->is_string() || !service_) return std::nullopt;
    // An unreadable store pairs nobody.
    return service_->registrationOf(peer->get<std::string>());
}

// Withdraws the question once no live call needs it. A cancelled call that hasn't finished counts
// as gone: with two calls waiting, cancelling one leaves the question open, and cancelling the
// second takes it away. This also ends their wait, which their own cancellation can't do.
void MCPClient::withdrawPendingApproval() {
    for (const auto& [key, scope] : callScopes_) {
        const auto found = calls_.find(key);
        if (found != calls_.end() && !found->second.isCancelled()) return;
    }
    authorization_->withdraw();
}

// Covers tool calls only, as a command has no scope. The entries stay, so each call can still send
// its cancelled answer and remove itself.
void MCPClient::cancelEveryCall() {
    for (const auto& [key, scope] : callScopes_) {
        const auto found = calls_.find(key);
        if (found != calls_.end()) found->second.cancel();
    }
}

void MCPClient::handleSettingsChange(const MCPSettings::Change& change) {
    using Kind = MCPSettings::Change::Kind;
    if (closed_ || !service_) return;
    auto& settings = service_->settings();
    switch (change.kind) {
        case Kind::revokeSession:
            // The change reaches every subscribed client, so each acts only on its own id.
            if (change.id != id_) return;
            authorization_->revoke();
            settings.removeSession(id_);
            cancelEveryCall();
            return;
        case Kind::availability:
            if (!settings.config().enabled) {
                // Reset, not revoked: the connection stays open, and once the service is on again
                // the next call may ask. Switching it on changes nothing here but the tool list.
                authorization_->reset();
                settings.removeSession(id_);
                cancelEveryCall();
            }
            break;
        default:
            for (const auto& [key, scope] : callScopes_) {
                const auto found = calls_.find(key);
                // Only calls whose tool and device the change affects are stopped; the others go
                // on, and the question stays open while one of them is live.
                if (found != calls_.end() && change.affects(scope.tool, scope.registration)) found->second.cancel();
            }
            withdrawPendingApproval();
            break;
    }
    // A client that hasn't initialized has seen no tool list, so it isn't told of changes. A
    // revoked session has returned above and gets no notice either.
    if (initialized_) send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
}

}  // namespace vexa::agent
