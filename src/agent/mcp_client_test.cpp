/*
 * Runs a real listener on a Unix socket in a private folder and talks to it as a client would,
 * checking the bytes that come back. One thread plays both parts: the server's main-thread work
 * advances when a test turns the main loop, so the client end reads without blocking inside the
 * loop's predicate. A tool call typically goes from the client end through the listener and
 * service to the fake approval prompt, which leaves it waiting until the test settles the
 * question. The fixture ties these together with in-memory settings and takes them down in a fixed
 * order. Absence of output is shown by sending a ping and looking at what arrived before its
 * answer. The last tests check the wire helpers without a listener.
 */
#include "agent/mcp_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "agent/mcp_failure.h"
#include "agent/mcp_listener.h"
#include "base/strings.h"
#include "workspace/trusted_terminals.h"

namespace vexa::agent {
namespace {

using Json = nlohmann::json;

// The count includes the descriptor that the directory iterator itself holds on the folder. That
// extra one is in both counts when two are compared, so equality still means nothing was left
// open.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// One end of a connection to the agent socket, read without blocking while the main loop turns.
struct Peer {
    // Stays -1 until connect() runs, which tells the destructor there is nothing to close.
    // Destroying a Peer is how tests hang up on the server.
    int fd = -1;
    // Bytes received and not yet consumed by next(). It may hold part of a line or several lines,
    // and it survives the server's close so a test can check that nothing was sent before it.
    std::string pending;
    // Set when recv returns 0 in pump(). It describes the last pump, not the present moment, so a
    // test that wants fresh news pumps first.
    bool ended = false;

    ~Peer() {
        if (fd >= 0) ::close(fd);
    }
    bool connect(const std::filesystem::path& path) {
        // The descriptor is stored before the connection is tried, so the destructor closes it
        // even when connect fails.
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and at most one byte less than its size is copied, so the path
        // is terminated whatever its length.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // The mode byte with `descriptors` passed beside it.
    void sendMode(char mode, const std::vector<int>& descriptors = {}) {
        // The mode is real data as well as a message of its own: on a Linux stream socket,
        // descriptors travel only alongside at least one ordinary byte. The server can therefore
        // judge the byte and its descriptors together.
        iovec vector{&mode, 1};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        // CMSG_SPACE counts the padding after the data and sizes the buffer, while CMSG_LEN below
        // leaves that padding out and goes in the header. For one descriptor on 64-bit Linux these
        // are 24 and 20 bytes.
        std::vector<char> control(CMSG_SPACE(descriptors.size() * sizeof(int)));
        // With nothing to pass, the control fields stay null and zero, so the byte goes out with
        // no control message at all rather than with an empty one.
        if (!descriptors.empty()) {
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(descriptors.size() * sizeof(int));
            std::memcpy(CMSG_DATA(header), descriptors.data(), descriptors.size() * sizeof(int));
        }
        // A fatal assertion returns from the function it is in, which is why this one returns
        // void. It ends sendMode, not the calling test.
        ASSERT_EQ(::sendmsg(fd, &message, MSG_NOSIGNAL), 1);
    }
    // Blocks while the socket buffer is full, and the main loop does not turn meanwhile. A test
    // that sends more than the server can take without the loop has to send by itself with
    // MSG_DONTWAIT, as the unread-replies test does. MSG_NOSIGNAL keeps a server that has already
    // closed from killing the test process.
    void write(const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void line(const std::string& text) { write(text + "\n"); }
    // dump() without an indent writes compact JSON and escapes line feeds inside texts, so one
    // message is exactly one line.
    void request(const Json& message) { line(message.dump()); }

    // Takes whatever has arrived and returns. A blocking recv here would stop the thread that the
    // server's main-thread work also needs, and the reply would never come. A negative result,
    // usually just that nothing is waiting, ends the round without marking the connection ended.
    void pump() {
        char chunk[65536];
        for (;;) {
            const ssize_t count = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (count > 0) {
                pending.append(chunk, std::size_t(count));
                continue;
            }
            if (count == 0) ended = true;
            return;
        }
    }
    // The next line the server wrote, or none when it ends first.
    std::optional<std::string> next() {
        std::optional<std::string> out;
        // The buffer is searched before `ended` is looked at, so a line that arrived together with
        // the close is still returned. One line is taken per call and the rest stays in `pending`
        // for the next.
        MainLoop::runUntil([&] {
            pump();
            const auto end = pending.find('\n');
            if (end != std::string::npos) {
                out = pending.substr(0, end);
                pending.erase(0, end + 1);
                return true;
            }
            return ended;
        });
        return out;
    }
    // Gives a null value when no line came, which lets until() stop and makes a comparison with an
    // expected object fail instead of throwing in the parser.
    Json reply() {
        auto text = next();
        return text ? Json::parse(*text) : Json();
    }
    bool closedByServer() {
        MainLoop::runUntil([&] {
            pump();
            return ended;
        });
        return ended;
    }
    // Whatever came before the answer to a ping with `marker` as its id; the marker's own answer is consumed.
    std::vector<Json> until(const std::string& marker) {
        // A ping is answered without initialize and lines are handled in order, so whatever an
        // earlier line produced directly is already ahead of the marker's answer. This proves
        // silence without a sleep. A call still waiting for approval may answer after the marker.
        request({{"jsonrpc", "2.0"}, {"id", marker}, {"method", "ping"}});
        std::vector<Json> before;
        // A null reply also ends the loop, so an empty result alone does not show that the session
        // is alive; tests that care check `ended` too. Indexing a mutable object adds a null "id"
        // where there is none, so a notification returned from here carries one.
        for (Json reply = this->reply(); !reply.is_null() && reply["id"] != marker; reply = this->reply())
            before.push_back(reply);
        return before;
    }
};

// The question the service asks, answered by the test.
struct FakePrompt {
    // Grows by one per question and is not cleared, so its size tells whether a call asked again
    // or relied on an earlier answer.
    std::vector<CommandApprovalRequest> asked;
    // The resolver of the latest question. It is kept after the answer, hence the isSettled()
    // check in isOpen().
    std::optional<Resolver<bool>> open;
    // Stays true once a question has been withdrawn, so it can vouch for one withdrawal per test.
    bool cancelled = false;

    MacMCPService::ApprovalPrompt prompt() {
        // The returned function holds a bare pointer to this object, which must outlive the
        // service that keeps it. The fixture declares the prompt before the service and also drops
        // the service in TearDown.
        return [this](CommandApprovalRequest request) { return ask(this, std::move(request)); };
    }
    // A static coroutine that takes `self` as a parameter, because parameters are copied into the
    // coroutine's frame. Were the capturing lambda itself the coroutine, its captures would live
    // in the lambda object and not in the frame, and could be gone when the coroutine resumes.
    static Task<bool> ask(FakePrompt* self, CommandApprovalRequest request) {
        // The request is recorded before the resolver is published below. A test that waits for a
        // second question therefore checks both the size of `asked` and isOpen().
        self->asked.push_back(std::move(request));
        std::function<void(Resolver<bool>)> start = [self](Resolver<bool> r) {
            r.setOnCancel([self] { self->cancelled = true; });
            self->open = r;
        };
        auto waiting = suspendWith<bool>(std::move(start));
        co_return co_await waiting;
    }
    bool isOpen() const { return open && !open->isSettled(); }
};

struct ClientTest : ::testing::Test {
    void SetUp() override {
        // Makes the test's thread the main thread before the service and listener exist, since
        // their main-thread work runs when this thread turns the loop.
        MainLoop::adoptCurrentThread();
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // A random name keeps simultaneous runs from meeting on one socket path. The folder also
        // has to stay short, because a Unix socket address holds just over a hundred bytes of
        // path.
        folder = std::filesystem::path(runtime ? runtime : "/tmp") / ("vexa-agent-test-" + Uuid::random().string());
        std::filesystem::create_directory(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        service = std::make_shared<MacMCPService>(settings, local, nullptr, nullptr, prompt.prompt(), terminals);
        listener = std::make_shared<MCPListener>(service, folder / "agent.sock");
        listener->start();
    }
    // The listener goes first, then the service it uses. Draining the loop then runs what their
    // end left queued while the settings and prompt those steps may touch still exist. The folder
    // is removed last, after its socket is out of use.
    void TearDown() override {
        listener.reset();
        service.reset();
        MainLoop::drain();
        std::filesystem::remove_all(folder);
    }

    std::unique_ptr<Peer> connect(char mode = 'M') {
        auto peer = std::make_unique<Peer>();
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. On return the mode byte is sent, but the server may not have accepted
        // the connection yet; tests that count clients wait for the count.
        EXPECT_TRUE(peer->connect(folder / "agent.sock"));
        peer->sendMode(mode);
        return peer;
    }
    // Reads the initialize reply too, so the next line a test receives is one it caused itself.
    // Given `params` replace the default entirely: a caller that passes just a client name sends
    // no protocol version.
    std::unique_ptr<Peer> initialized(const Json& params = {{"protocolVersion", "2025-11-25"}}) {
        auto peer = connect();
        peer->request({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", params}});
        EXPECT_EQ(peer->reply()["result"]["serverInfo"]["name"], "VEXA");
        return peer;
    }
    static Json call(const Json& id, const char* tool, Json arguments = Json::object()) {
        return {{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
    }
    // Fits a tool result, including one flagged isError. A protocol error has no "result", and
    // indexing a constant JSON value by a missing key is not allowed, so such replies are compared
    // as whole objects instead.
    static std::string textOf(const Json& reply) { return reply["result"]["content"][0]["text"].get<std::string>(); }
    // Called before a session initializes, these two changes are not announced to it. Called
    // afterwards, each would put a list_changed line in front of the reply a test is waiting for.
    void allowPeers() {
        settings.setEnabled(true);
        settings.setCommonAccess(MCPCommonAccess::peers, true);
    }
    // Turns the loop until the prompt has been asked.
    bool promptOpen() {
        return MainLoop::runUntil([&] { return prompt.isOpen(); });
    }
    // Settles the question and returns. The waiting calls go on, and their replies arrive, when
    // the loop next turns.
    void answer(bool yes) {
        ASSERT_TRUE(prompt.isOpen());
        prompt.open->resolve(yes);
    }
    // The person approves the peer's first call, which records its session.
    void approveFirstCall(Peer& peer) {
        // Uses up id 1 and the first question. Callers wrap this in ASSERT_NO_FATAL_FAILURE,
        // because a fatal assertion in here returns to the test without stopping it.
        peer.request(call(1, "list_peers"));
        ASSERT_TRUE(promptOpen());
        answer(true);
        peer.reply();
        ASSERT_EQ(settings.sessions().size(), 1u);
    }

    std::filesystem::path folder;
    // Held in memory, so access granted or a session recorded in one test cannot reach the next.
    MCPSettings settings{UserDefaults::inMemory()};
    workspace::TrustedTerminals terminals;
    std::shared_ptr<MCPCommonOperations> local =
        std::make_shared<MCPCommonOperations>(nullptr, nullptr, nullptr, nullptr, nullptr);
    FakePrompt prompt;
    std::shared_ptr<MacMCPService> service;
    std::shared_ptr<MCPListener> listener;
};

// The cases share one connection and their order matters. The initialize among the notifications
// must leave the session uninitialized, and the case after it shows that. Sharing also proves that
// a malformed line does not end the session.
TEST_F(ClientTest, MalformedAndUnansweredLines) {
    auto peer = connect();
    struct Case {
        std::string line;
        Json reply;  // null: no reply
    };
    auto error = [](int code, const char* message, Json id) {
        return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"error", {{"code", code}, {"message", message}}}};
    };
    // Text that does not parse, or parses to a bare number or text, gives -32700, while an array
    // or an object with wrong fields gives -32600. The id is echoed when it is usable, as 3 is
    // beside a wrong version, and is null otherwise. `true` counts as a number and is answered;
    // [1] does not, so that line is a notification.
    const std::vector<Case> cases = {
        {"{", error(-32700, "Invalid JSON-RPC request", nullptr)},
        {"7", error(-32700, "Invalid JSON-RPC request", nullptr)},
        {"\"ping\"", error(-32700, "Invalid JSON-RPC request", nullptr)},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xffng\"}", error(-32700, "Invalid JSON-RPC request", nullptr)},
        {"{}", error(-32600, "Invalid JSON-RPC request", nullptr)},
        {"[]", error(-32600, "Invalid JSON-RPC request", nullptr)},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", error(-32600, "Invalid JSON-RPC request", nullptr)},
        {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", error(-32600, "Invalid JSON-RPC request", 3)},
        {R"({"jsonrpc":2.0,"id":3,"method":"ping"})", error(-32600, "Invalid JSON-RPC request", 3)},
        {R"({"jsonrpc":"2.0","id":"a"})", error(-32600, "Invalid JSON-RPC request", "a")},
        {R"({"jsonrpc":"2.0","id":4,"method":5})", error(-32600, "Invalid JSON-RPC request", 4)},
        {R"({"method":"ping"})", error(-32600, "Invalid JSON-RPC request", nullptr)},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", error(-32600, "Initialize first", 5)},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"list_peers"}})",
         error(-32600, "Initialize first", 6)},
        {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":[1]})",
         {{"jsonrpc", "2.0"}, {"id", 7}, {"result", Json::object()}}},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
         {{"jsonrpc", "2.0"}, {"id", true}, {"result", Json::object()}}},
        // Notifications: no id, a null id, or an id that is neither text nor number.
        {R"({"jsonrpc":"2.0","method":"ping"})", nullptr},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr},
        {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", nullptr},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"tools/list"})", nullptr},
        {R"({"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"x"}}})", nullptr},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})", nullptr},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", nullptr},
        // That initialize was a notification: the session is still uninitialized.
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})", error(-32600, "Initialize first", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        peer->line(c.line);
        const auto replies = peer->until("marker");
        if (c.reply.is_null()) {
            // The streamed part is evaluated only when the check fails, so replies[0] is not
            // touched while the list is empty.
            EXPECT_TRUE(replies.empty()) << replies[0];
        } else {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0], c.reply);
        }
    }

    peer->request({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}});
    EXPECT_TRUE(peer->reply().contains("result"));
    // The service is still off here, yet these calls get protocol errors and not the text about
    // MCP being disabled. Unknown tools and arguments that miss the schema are thus rejected
    // before the settings are consulted. Tool names match exactly: neither a capital letter nor a
    // trailing space is forgiven.
    const std::vector<Case> afterInitialize = {
        {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", error(-32601, "Unknown method", 1)},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"List_peers"}})",
         error(-32602, "Unknown tool", 2)},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_peers "}})",
         error(-32602, "Unknown tool", 3)},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}})", error(-32602, "Unknown tool", 4)},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"list_peers","arguments":"x"}})",
         error(-32602, "Arguments do not match the tool schema", 5)},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"list_peers","arguments":{"a":1}}})",
         error(-32602, "Arguments do not match the tool schema", 6)},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"screen_click","arguments":{"peer_id":"p","screen_id":"s","x":2,"y":0}}})",
         error(-32602, "Arguments do not match the tool schema", 7)},
    };
    for (const auto& c : afterInitialize) {
        SCOPED_TRACE(c.line);
        peer->line(c.line);
        const auto replies = peer->until("marker");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], c.reply);
    }
}

TEST_F(ClientTest, InitializeEchoesAcceptedVersionsAndKeepsTheFirstName) {
    struct Case {
        Json params;
        const char* version;
    };
    // Three older versions come back as sent. An unknown one, a number in place of text, and none
    // at all get the server's own version, so the handshake succeeds either way.
    const Case cases[] = {
        {{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
        {{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
        {{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
        {{{"protocolVersion", "2099-01-01"}}, "2025-11-25"},
        {{{"protocolVersion", 20250618}}, "2025-11-25"},
        {Json::object(), "2025-11-25"},
    };
    for (const auto& c : cases) {
        auto peer = connect();
        peer->request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", c.params}});
        const Json reply = peer->reply();
        EXPECT_EQ(reply["result"]["protocolVersion"], c.version) << c.params;
        // The inner parentheses hold the braces together: the preprocessor would otherwise split
        // the macro's arguments at the commas inside them.
        EXPECT_EQ(reply["result"]["capabilities"], (Json{{"tools", {{"listChanged", true}}}}));
        EXPECT_TRUE(reply["result"]["instructions"].is_string());
    }

    // The name the approval question shows: cut to 100 characters as people count them, made safe, trimmed;
    // blanks keep the old.
    allowPeers();
    struct Name {
        Json given;
        std::string shown;
    };
    const auto times = [](const std::string& text, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += text;
        return out;
    };
    // The cut counts visible characters, not bytes or code points. An "e" with a combining accent
    // is two code points and three bytes, so 150 of them shrink to 100 pairs, or 300 bytes; a flag
    // is two code points and eight bytes. The final tab survives as U+FFFD, which shows that
    // control characters are replaced before the ends are trimmed. Blanks and a number leave the
    // default name.
    const Name names[] = {
        {std::string(150, 'a'), std::string(100, 'a')},
        {times("e\u0301", 150), times("e\u0301", 100)},
        {times("\U0001F1EB\U0001F1F7", 101), times("\U0001F1EB\U0001F1F7", 100)},
        {"  co\ndex\t", "co\uFFFDdex\uFFFD"},
        {"   ", localized("mcp.session.client")},
        {42, localized("mcp.session.client")},
    };
    for (const auto& n : names) {
        // A new connection per name, because the second initialize below must not replace the
        // first name and an answer to the question sticks to its session.
        auto peer = initialized({{"clientInfo", {{"name", n.given}}}});
        peer->request({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                       {"params", {{"clientInfo", {{"name", "later"}}}}}});
        peer->reply();
        peer->request(call(1, "list_peers"));
        ASSERT_TRUE(promptOpen());
        const auto& rows = prompt.asked.back().rows;
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0].value, localizedFormat("command.requester.mcp", {n.shown})) << n.given;
        answer(false);
        peer->reply();
    }
}

TEST_F(ClientTest, TheApprovalShowsWhatTheKernelSaysOfTheClient) {
    allowPeers();
    auto peer = initialized();
    peer->request(call(1, "list_peers"));
    ASSERT_TRUE(promptOpen());
    const auto& rows = prompt.asked.back().rows;
    // Keyed by label so that the check does not depend on the order of the rows. Client and server
    // are the same process here, so the expected user, process id and executable are the test's
    // own.
    std::map<std::string, std::string> byLabel;
    for (const auto& row : rows) byLabel[row.label] = row.value;
    EXPECT_EQ(byLabel[localized("mcp.peer.user")], std::to_string(::getuid()));
    EXPECT_EQ(byLabel[localized("mcp.peer.process")],
              std::filesystem::read_symlink("/proc/self/exe").string() + " (" + std::to_string(::getpid()) + ")");
    answer(false);
}

TEST_F(ClientTest, ToolListFollowsTheSettings) {
    auto peer = initialized();
    peer->request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
    EXPECT_EQ(peer->reply()["result"]["tools"], Json::array()) << "the service is off";

    settings.setCommonAccess(MCPCommonAccess::power, true);
    // Compared as raw text, since parsing would hide the escaped slashes. The notice comes
    // although the service is off and the list stays empty: a change of access is announced
    // whether or not the visible tools differ.
    EXPECT_EQ(peer->next(), R"({"jsonrpc":"2.0","method":"notifications\/tools\/list_changed"})");
    peer->request({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
    EXPECT_EQ(peer->reply()["result"]["tools"], Json::array()) << "still off";

    settings.setEnabled(true);
    peer->reply();
    peer->request({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}});
    const Json tools = peer->reply()["result"]["tools"];
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0], catalog(MCPTool::powerGet));
    EXPECT_EQ(tools[1], catalog(MCPTool::powerSet));

    // A session that has not initialized hears nothing.
    auto quiet = connect();
    settings.setCommonAccess(MCPCommonAccess::power, false);
    // Waiting for the initialized session's notice first makes sure the change has been delivered,
    // so the silence of the other session means something.
    peer->reply();
    EXPECT_TRUE(quiet->until("m").empty());
}

TEST_F(ClientTest, ConcurrentCallsShareOneQuestionAndAYesIsRecordedOnce) {
    allowPeers();
    auto peer = initialized({{"clientInfo", {{"name", "codex"}}}});
    peer->request(call(1, "list_peers"));
    peer->request(call("two", "list_peers"));
    ASSERT_TRUE(promptOpen());
    // Id 1 is still waiting for the approval, so this is a duplicate. The refusal arrives while
    // the question is open and adds no second question.
    peer->request(call(1, "list_peers"));
    EXPECT_EQ(peer->reply()["error"]["message"], "Duplicate request or too many calls");
    EXPECT_EQ(prompt.asked.size(), 1u);
    answer(true);
    // A set, because the two calls may answer in either order once the question is settled.
    std::set<Json> answered;
    for (int i = 0; i < 2; ++i) {
        const Json reply = peer->reply();
        answered.insert(reply["id"]);
        EXPECT_FALSE(reply["result"].contains("isError"));
        EXPECT_EQ(textOf(reply), "[]") << "no paired computers";
    }
    EXPECT_EQ(answered, (std::set<Json>{1, "two"}));
    ASSERT_EQ(settings.sessions().size(), 1u);
    EXPECT_EQ(settings.sessions()[0].clientName, "codex");
    EXPECT_EQ(settings.sessions()[0].processID, ::getpid());

    // The same id is accepted again once its call answered; no further question.
    peer->request(call(1, "list_peers"));
    EXPECT_EQ(textOf(peer->reply()), "[]");
    EXPECT_EQ(prompt.asked.size(), 1u);

    // Closing the connection drops the record.
    peer.reset();
    // The server learns of the close outside this thread and tidies up on the main loop, so the
    // test waits for the record and the slot instead of checking at once.
    EXPECT_TRUE(MainLoop::runUntil([&] { return settings.sessions().empty() && listener->clientCount() == 0; }));
}

TEST_F(ClientTest, ADenialFailsLaterCallsWithoutAQuestion) {
    allowPeers();
    auto peer = initialized();
    peer->request(call(1, "list_peers"));
    ASSERT_TRUE(promptOpen());
    answer(false);
    EXPECT_EQ(textOf(peer->reply()), localized("mcp.session.denied"));
    peer->request(call(2, "list_peers"));
    EXPECT_EQ(textOf(peer->reply()), localized("mcp.session.denied"));
    // The second refusal came from the remembered answer. A "no" lasts for the session, unlike a
    // cancelled question, which leaves the next call free to ask.
    EXPECT_EQ(prompt.asked.size(), 1u);
    EXPECT_TRUE(settings.sessions().empty());
}

// Walks the checks in the order a call meets them: the service's main switch, the access setting,
// the tool's own arguments, and last the question. The prompt must stay untouched throughout, so
// that a call which cannot succeed does not bother the person.
TEST_F(ClientTest, GatesBeforeTheQuestion) {
    auto peer = initialized();
    peer->request(call(1, "list_peers"));
    EXPECT_EQ(textOf(peer->reply()), "MCP is disabled in VEXA settings.");
    settings.setEnabled(true);
    peer->reply();  // list_changed
    const std::pair<const char*, Json> calls[] = {
        {"list_peers", Json::object()},
        {"screen_snapshot", {{"peer_id", "p"}}},
        {"connect_peer", {{"peer_id", "p"}}},
        {"show_browser", {{"peer_id", "p"}, {"url", "https://example.org/"}}},
    };
    // Id 2 is reused safely because each reply is read before the next request goes out; a call
    // still in flight would make it a duplicate.
    for (const auto& [tool, arguments] : calls) {
        peer->request(call(2, tool, arguments));
        const Json reply = peer->reply();
        EXPECT_EQ(reply["result"]["isError"], true) << tool;
        EXPECT_EQ(textOf(reply), localized("command.revoked")) << tool;
    }
    // A notification without its text ends before the question; whether its peer is known is told only
    // after one.
    settings.setCommonAccess(MCPCommonAccess::notify, true);
    peer->reply();
    peer->request(call(3, "send_notification", {{"peer_id", "p"}}));
    EXPECT_EQ(textOf(peer->reply()), "Use a nonempty, single-line message of at most 320 UTF-8 bytes.");
    EXPECT_TRUE(prompt.asked.empty());
}

TEST_F(ClientTest, CancellingTheOnlyWaitingCallTakesTheQuestionAway) {
    allowPeers();
    auto peer = initialized();
    peer->request(call("c", "list_peers"));
    ASSERT_TRUE(promptOpen());
    peer->request({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                   {"params", {{"requestId", "c"}, {"reason", "aborted"}}}});
    // A cancelled call still gets its one reply, here flagged as an error, so a client waiting on
    // id "c" is not left hanging.
    const Json reply = peer->reply();
    EXPECT_EQ(reply["id"], "c");
    EXPECT_EQ(reply["result"]["isError"], true);
    EXPECT_TRUE(prompt.cancelled);
    EXPECT_TRUE(settings.sessions().empty());

    // Unapproved, not denied: the next call asks again.
    peer->request(call("d", "list_peers"));
    EXPECT_TRUE(MainLoop::runUntil([&] { return prompt.asked.size() == 2 && prompt.isOpen(); }));
}

TEST_F(ClientTest, ACancelledCallLeavesTheQuestionWhileAnotherWaits) {
    allowPeers();
    auto peer = initialized();
    peer->request(call(1, "list_peers"));
    peer->request(call(2, "list_peers"));
    ASSERT_TRUE(promptOpen());
    peer->request({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}});
    EXPECT_TRUE(peer->until("m").empty()) << "the cancelled call still waits for the approval";
    EXPECT_TRUE(prompt.isOpen());
    answer(true);
    // Keyed by id, since the replies may come in either order. Both arrive after the answer, and
    // the "yes" serves only the call that was not cancelled.
    std::map<Json, std::string> texts;
    for (int i = 0; i < 2; ++i) {
        const Json reply = peer->reply();
        texts[reply["id"]] = textOf(reply);
    }
    EXPECT_EQ(texts[2], "[]");
    EXPECT_NE(texts[1], "[]") << "the cancelled call does not run";
}

TEST_F(ClientTest, TurningTheServiceOffCancelsCallsAndDropsTheApproval) {
    allowPeers();
    auto peer = initialized();
    ASSERT_NO_FATAL_FAILURE(approveFirstCall(*peer));

    settings.setEnabled(false);
    // Checked without turning the loop: the records go within setEnabled(false) itself, before any
    // later call could rely on them.
    EXPECT_TRUE(settings.sessions().empty());
    EXPECT_EQ(peer->reply()["method"], "notifications/tools/list_changed");
    settings.setEnabled(true);
    peer->reply();
    peer->request(call(2, "list_peers"));
    EXPECT_TRUE(MainLoop::runUntil([&] { return prompt.asked.size() == 2 && prompt.isOpen(); })) << "asked again";

    // Off while the question is open: the call is cancelled and answers.
    settings.setEnabled(false);
    // One line is the list notice and the other the cancelled call's reply, in no promised order.
    // The sort puts the line without an id first, as false sorts before true.
    std::vector<Json> replies{peer->reply(), peer->reply()};
    std::sort(replies.begin(), replies.end(), [](const Json& a, const Json& b) { return a.contains("id") < b.contains("id"); });
    EXPECT_EQ(replies[0]["method"], "notifications/tools/list_changed");
    EXPECT_EQ(replies[1]["id"], 2);
    EXPECT_EQ(replies[1]["result"]["isError"], true);
    EXPECT_TRUE(prompt.cancelled);
}

TEST_F(ClientTest, RevokingGivesTheRevokedTextAndNoListChange) {
    allowPeers();
    auto peer = initialized();
    ASSERT_NO_FATAL_FAILURE(approveFirstCall(*peer));
    settings.revokeSession(settings.sessions()[0].id);
    EXPECT_TRUE(settings.sessions().empty());
    // An id that belongs to no session must be ignored; the marker below covers this call as well
    // as the real revocation.
    settings.revokeSession(Uuid::random());
    EXPECT_TRUE(peer->until("m").empty()) << "no list change";
    peer->request(call(2, "list_peers"));
    EXPECT_EQ(textOf(peer->reply()), localized("mcp.session.revoked"));
}

TEST_F(ClientTest, AThirteenthCallInFlightIsRefused) {
    allowPeers();
    auto peer = initialized();
    // Ids 0 to 11 fill the twelve places, all waiting on one question. Id 12 is refused
    // immediately, and the single "no" further down answers the twelve.
    for (int i = 0; i < 12; ++i) peer->request(call(i, "list_peers"));
    peer->request(call(12, "list_peers"));
    const Json refused = peer->reply();
    EXPECT_EQ(refused["id"], 12);
    EXPECT_EQ(refused["error"], (Json{{"code", -32600}, {"message", "Duplicate request or too many calls"}}));
    EXPECT_EQ(prompt.asked.size(), 1u);
    answer(false);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(textOf(peer->reply()), localized("mcp.session.denied"));
}

TEST_F(ClientTest, ClosingWhileACallWaitsCancelsTheQuestion) {
    allowPeers();
    auto peer = initialized();
    peer->request(call(1, "list_peers"));
    ASSERT_TRUE(promptOpen());
    peer.reset();
    EXPECT_TRUE(MainLoop::runUntil([&] { return listener->clientCount() == 0; }));
    EXPECT_TRUE(prompt.cancelled);
}

TEST_F(ClientTest, ModeBytesAndPassedDescriptors) {
    // Taken with the listener already open and no client connected, so the final comparison covers
    // the connections and whatever was passed over them.
    const std::size_t before = openDescriptors();
    struct Case {
        char mode;
        int descriptors;
        bool served;
    };
    std::vector<Case> cases;
    // The explicit length of 10 keeps the NUL at the end as a mode of its own; without it the text
    // would stop there.
    for (char mode : std::string("MABLNOSxm\0", 10)) {
        for (int count : {0, 1, 2, 17}) {
            // A mode is served when the number of descriptors is exactly right: one for O and S,
            // none for M, A, B, L and N. So S with one is served, while S with none, S with two
            // and M with one are refused. Of the 40 combinations, 7 are served.
            const bool takesOne = mode == 'O' || mode == 'S';
            const bool known = std::string("MABLN").find(mode) != std::string::npos || takesOne;
            cases.push_back({mode, count, known && count == (takesOne ? 1 : 0)});
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("mode ") + (c.mode ? std::string(1, c.mode) : "NUL") + ", " +
                     std::to_string(c.descriptors) + " descriptors");
        std::vector<int> passed;
        for (int i = 0; i < c.descriptors; ++i) passed.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        Peer peer;
        ASSERT_TRUE(peer.connect(folder / "agent.sock"));
        // More than the kernel passes in one message fails to send: that is refused on this side anyway.
        if (c.descriptors <= 16) {
            peer.sendMode(c.mode, passed);
        } else {
            // The case of 17 sends its first 16, still far more than the one descriptor any mode
            // accepts, so the expected refusal is the same.
            peer.sendMode(c.mode, std::vector<int>(passed.begin(), passed.begin() + 16));
        }
        // Closes the test's own copies. The receiving side gets descriptors of its own, so these
        // must go for the final count to show what the server kept.
        for (int fd : passed) ::close(fd);
        if (c.served && c.mode == 'M') {
            EXPECT_TRUE(peer.until("m").empty());
            EXPECT_FALSE(peer.ended);
        } else if (!c.served) {
            EXPECT_TRUE(peer.closedByServer());
            EXPECT_TRUE(peer.pending.empty()) << "refused without a reply";
        }
    }
    EXPECT_TRUE(MainLoop::runUntil([&] { return listener->clientCount() == 0; }));
    EXPECT_TRUE(MainLoop::runUntil([&] { return openDescriptors() == before; })) << "a passed descriptor leaked";
}

TEST_F(ClientTest, LineLimits) {
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    // Trailing spaces are valid after a JSON value, so length is the one thing that varies.
    // `length` must not be below the 40 bytes of the ping, or the unsigned subtraction wraps; for
    // 65536 it adds 65496 spaces.
    auto padded = [&](std::size_t length) { return ping + std::string(length - ping.size(), ' '); };
    struct Case {
        const char* name;
        std::string bytes;
        bool answered;
    };
    // The limit applies to the line without its line feed: 65536 bytes plus the feed are answered,
    // and one byte more closes the connection. The last case shows that the close does not wait
    // for a line feed that may never come.
    const Case cases[] = {
        {"65536 bytes", padded(65536) + "\n", true},
        {"ends in a carriage return", ping + "\r\n", true},
        {"bare line feeds first", "\n\n\n" + ping + "\n", true},
        {"65537 bytes", padded(65537) + "\n", false},
        {"65537 bytes without a line feed", padded(65537), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = connect();
        peer->write(c.bytes);
        if (c.answered) {
            EXPECT_EQ(peer->reply()["id"], 1);
        } else {
            EXPECT_TRUE(peer->closedByServer());
            EXPECT_TRUE(peer->pending.empty());
        }
    }
    // Only line feeds: no reply, and the session stays.
    auto quiet = connect();
    // Empty lines are skipped rather than treated as malformed JSON, which would have drawn an
    // error reply for each.
    quiet->write(std::string(100, '\n'));
    EXPECT_TRUE(quiet->until("m").empty());
    EXPECT_FALSE(quiet->ended);
}

// Sixteen sessions that each send a line and then nothing would hold every slot: a new connection takes
// the place of the session quiet longest, never of one with a call under way (its question stays open).
TEST_F(ClientTest, TheQuietestIdleSessionGivesWayToASeventeenth) {
    allowPeers();
    auto asking = initialized();
    asking->request(call(1, "list_peers"));
    ASSERT_TRUE(promptOpen());
    std::vector<std::unique_ptr<Peer>> quiet;
    // One at a time: the listen backlog is short, and a full one blocks connect.
    for (std::size_t i = 1; i < MCPListener::maxClients; ++i) {
        quiet.push_back(connect());
        EXPECT_TRUE(quiet.back()->until("m").empty());
    }
    ASSERT_EQ(listener->clientCount(), MCPListener::maxClients);
    // The traffic makes quiet[0] the most recently active, leaving quiet[1] and then quiet[2] as
    // the quietest. The loop below expects these two to go, in that order.
    EXPECT_TRUE(quiet[0]->until("again").empty());  // now the second is the quietest

    for (const std::size_t gives : {1, 2}) {
        SCOPED_TRACE(gives);
        auto extra = connect();
        EXPECT_TRUE(extra->until("m").empty());
        EXPECT_FALSE(extra->ended);
        EXPECT_TRUE(quiet[gives]->closedByServer());
        // Added at the end, so the indexes of the older sessions hold. Its own ping made it the
        // most recent, so the next newcomer does not displace it.
        quiet.push_back(std::move(extra));
    }
    EXPECT_TRUE(prompt.isOpen());
    asking->pump();
    EXPECT_FALSE(asking->ended);
    quiet[0]->pump();
    EXPECT_FALSE(quiet[0]->ended);
    EXPECT_EQ(listener->clientCount(), MCPListener::maxClients);
}

// A program that connects and says nothing, or starts a line and never ends it, gives its slot back: the
// slots cannot all be held by silent connections. Between whole lines a session may stay quiet.
TEST_F(ClientTest, SilentConnectionsAndUnfinishedLinesLoseTheirSlots) {
    MCPClient::Limits limits;
    limits.firstByte = std::chrono::milliseconds(200);
    limits.line = std::chrono::milliseconds(300);
    listener->setClientLimits(limits);
    std::vector<std::unique_ptr<Peer>> silent;
    for (std::size_t i = 0; i < MCPListener::maxClients; ++i) {
        silent.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(silent.back()->connect(folder / "agent.sock"));
        // Waits for each accept, so that the connections really occupy the slots and do not sit in
        // the backlog. The loop has to finish within firstByte, or the earliest connections time
        // out and the count falls short.
        ASSERT_TRUE(MainLoop::runUntil([&] { return listener->clientCount() == i + 1; }));
    }
    for (auto& peer : silent) EXPECT_TRUE(peer->closedByServer());
    EXPECT_TRUE(MainLoop::runUntil([&] { return listener->clientCount() == 0; }));

    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    struct Case {
        const char* name;
        char mode;
        std::string bytes;
        bool answered;  // the whole request before the unfinished one
        bool closed;
    };
    // The second case sends no byte after its mode, because a command connection's line clock
    // already runs from there. The last case ends on a line feed, so no line is under way and no
    // clock runs.
    const Case cases[] = {
        {"half a request", 'M', R"({"jsonrpc":"2.0")", false, true},
        {"a command mode byte and no line", 'L', "", false, true},
        {"half a request after a whole one", 'M', ping + "\n" + R"({"jsonrpc")", true, true},
        {"whole requests, then quiet", 'M', ping + "\n\n", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = connect(c.mode);
        peer->write(c.bytes);
        if (c.answered) {
            EXPECT_EQ(peer->reply()["id"], 1);
        }
        if (c.closed) {
            EXPECT_TRUE(peer->closedByServer());
        } else {
            // Three times the line's limit, and still served.
            MainLoop::runUntil(
                [&] {
                    peer->pump();
                    return peer->ended;
                },
                3 * limits.line);
            EXPECT_FALSE(peer->ended);
            EXPECT_TRUE(peer->until("m").empty());
        }
    }
}

// Replies to a client that asks and never reads pile up only so far: past the bound the session closes.
// A client that reads as it goes is never near it.
TEST_F(ClientTest, RepliesLeftUnreadCloseTheSessionPastTheirBound) {
    MCPClient::Limits limits;
    limits.unsentReplyBytes = 256 * 1024;
    listener->setClientLimits(limits);
    // The long id makes a short request draw a long reply, as the id is echoed. One line is about
    // 60 KB, under the 65536-byte limit, so two unanswered pings stay well below the 256 KiB
    // bound.
    const std::string line = Json{{"jsonrpc", "2.0"}, {"id", std::string(60000, 'x')}, {"method", "ping"}}.dump() + "\n";
    // The replies a reader has asked for and not yet read stay under the bound however late the server
    // gets to write them: it starts a ping only while fewer than this many are unanswered.
    const std::size_t readersAhead = 2;
    // Counting line feeds works because this test does not take lines out of `pending`, so the
    // buffer keeps every reply received.
    auto answered = [](const Peer& peer) { return std::size_t(std::count(peer.pending.begin(), peer.pending.end(), '\n')); };
    // Sends `count` pings without blocking, so that the loop turns to serve them, until `stop` holds.
    auto pinging = [&](Peer& peer, bool reads, std::size_t count, const std::function<bool()>& stop) {
        std::size_t sent = 0, offset = 0;
        return MainLoop::runUntil([&] {
            if (reads) peer.pump();
            // A ping that is partly sent must be finished whatever the count, since the server
            // cannot answer half a line and the reader would wait for a reply that never comes.
            const bool room = !reads || offset > 0 || sent - answered(peer) < readersAhead;
            const ssize_t written = sent == count || !room
                                        ? 0
                                        : ::send(peer.fd, line.data() + offset, line.size() - offset,
                                                 MSG_DONTWAIT | MSG_NOSIGNAL);
            // The offset moves only after a successful send. A full buffer gives -1, the short
            // circuit skips the addition, and the same bytes are tried on the next turn.
            if (written > 0 && (offset += std::size_t(written)) == line.size()) {
                offset = 0;
                ++sent;
            }
            return stop();
        });
    };
    ASSERT_LT(readersAhead * line.size(), limits.unsentReplyBytes);  // a reply is about as long as its ping
    const std::size_t many = 40;  // about 2.4 MB of replies
    auto reader = connect();
    ASSERT_TRUE(pinging(*reader, true, many, [&] { return answered(*reader) == many; }))
        << "replies taken as they came: " << answered(*reader) << " of " << many
        << (reader->ended ? ", the session closed" : "");
    EXPECT_EQ(listener->clientCount(), 1u);
    reader.reset();
    ASSERT_TRUE(MainLoop::runUntil([&] { return listener->clientCount() == 0; }));

    auto deaf = connect();
    // Without this wait the stop condition, a count of zero, could hold before the server had
    // accepted the connection, and the test would pass without sending enough to matter.
    ASSERT_TRUE(MainLoop::runUntil([&] { return listener->clientCount() == 1; }));
    EXPECT_TRUE(pinging(*deaf, false, many, [&] { return listener->clientCount() == 0; }))
        << "the session of the client that never reads stays";
}

TEST_F(ClientTest, CommandLineRequestsGetOneReplyObject) {
    const std::string notTexts = "The request is not a JSON object of texts.";
    struct Case {
        char mode;
        std::string line;
        Json reply;
    };
    // L answers with the device list whatever its line says, even when it is not JSON. A and N
    // insist on an object whose values are texts, so a number, `true`, an array and a broken line
    // share one message. Only after that is the content of a text judged, as with "maybe".
    const Case cases[] = {
        {'L', "{}", {{"devices", "No paired devices available."}}},
        {'L', "not even JSON", {{"devices", "No paired devices available."}}},
        {'B', "{}", {{"error", "Invalid command."}}},
        {'A', R"({"action":1})", {{"error", notTexts}}},
        {'N', R"({"message":true})", {{"error", notTexts}}},
        {'A', R"(["on"])", {{"error", notTexts}}},
        {'A', "{", {{"error", notTexts}}},
        {'A', R"({"action":"maybe"})", {{"error", "Choose on, off or status."}}},
        {'A', R"({"action":"status","tab":"5A3C5B8E-0000-4000-8000-000000000000"})",
         {{"error", "Run this command from its original, approved VEXA terminal tab."}}},
        {'N', R"({"open":"ftp:\/\/x"})", {{"error", "Choose home, screen, files, an HTTP(S) URL, or terminal with an existing VEXA tab."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.mode) + " " + c.line);
        auto peer = connect(c.mode);
        peer->line(c.line);
        EXPECT_EQ(peer->reply(), c.reply);
        EXPECT_FALSE(peer->ended) << "the connection stays until the tool closes it";
    }
}

TEST_F(ClientTest, ASecondCommandLineClosesTheConnection) {
    auto peer = connect('A');
    peer->line(R"({"action":"status"})");
    EXPECT_TRUE(peer->reply().contains("error"));
    // A command connection serves one line. The second is not answered, not even with an error:
    // the server closes, and `pending` stays empty.
    peer->line(R"({"action":"status"})");
    EXPECT_TRUE(peer->closedByServer());
    EXPECT_TRUE(peer->pending.empty());
}

TEST_F(ClientTest, APassedFileIsClosedWithItsConnection) {
    const std::size_t before = openDescriptors();
    {
        // Opened after the first count and closed by the test itself right after passing it, so
        // any surplus at the end is the copy the server received.
        const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        auto peer = std::make_unique<Peer>();
        ASSERT_TRUE(peer->connect(folder / "agent.sock"));
        peer->sendMode('S', {file});
        ::close(file);
        peer->line(R"({"target":"nobody"})");
        // The command fails, so this covers the path where the passed file is not put to use and
        // still has to be closed with the connection.
        EXPECT_TRUE(peer->reply().contains("error"));
    }
    EXPECT_TRUE(MainLoop::runUntil([&] { return listener->clientCount() == 0; }));
    EXPECT_TRUE(MainLoop::runUntil([&] { return openDescriptors() == before; })) << "the passed file leaked";
}

TEST(MCPWire, CallKeysAndEscapedSlashes) {
    struct Case {
        Json id;
        const char* key;
    };
    // Text and number have separate prefixes, so "7" and 7 can be in flight together. A whole
    // number gives one key however it is written: 7.0 and 7 are both "n:7", and a cancellation may
    // use either form. `true` shares "n:1" with the number 1.
    const Case cases[] = {
        {"7", "s:7"}, {7, "n:7"}, {7.0, "n:7"}, {7.5, "n:7.5"}, {-3, "n:-3"}, {true, "n:1"}, {false, "n:0"}, {"", "s:"},
    };
    for (const auto& c : cases) EXPECT_EQ(callKey(c.id), c.key) << c.id;
    EXPECT_EQ(encodeMessage(Json{{"method", "notifications/tools/list_changed"}}),
              "{\"method\":\"notifications\\/tools\\/list_changed\"}\n");
    // Object keys are kept sorted, so "n" is written before "url" although it was given second.
    // That makes the exact text predictable enough to compare.
    EXPECT_EQ(encodeMessage(Json{{"url", "https://a/b"}, {"n", 1}}), "{\"n\":1,\"url\":\"https:\\/\\/a\\/b\"}\n");
    // dump() rejects text that is not valid UTF-8 by throwing, so a caller of encodeMessage has to
    // expect an exception for content it did not check.
    EXPECT_THROW(encodeMessage(Json{{"bad", "\xff"}}), Json::exception);
}

TEST(MCPWire, WriteAllToAClosedPeerFailsWithoutASignal) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Nothing to write counts as success.
    EXPECT_TRUE(writeAll("", pair[0]));
    EXPECT_TRUE(writeAll("abc", pair[0]));
    ::close(pair[1]);
    // Writing to a closed peer would by default raise SIGPIPE and end the whole test process;
    // reaching the result at all is half of what is checked here.
    EXPECT_FALSE(writeAll("abc", pair[0]));
    ::close(pair[0]);
}

}  // namespace
}  // namespace vexa::agent
