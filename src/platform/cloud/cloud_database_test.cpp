#include "base/testing/build_tree.h"
#include "base/testing/helper_process.h"
#include "base/testing/reserved_port.h"
#include "platform/cloud/cloud_database.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/cloud/folder_cloud_database.h"
#include "platform/cloud/record_json.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/cloud/webdav_cloud_database.h"

namespace vexa::platform::cloud {
namespace {

using namespace std::chrono_literals;
using vexa::testing::await;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string uniqueContainer() { return "iCloud.test." + Uuid::random().string(); }

std::filesystem::path scratchFolder() {
    auto base = std::filesystem::path(g_get_user_runtime_dir());
    auto dir = base / ("cloud-test-" + Uuid::random().string());
    std::filesystem::create_directories(dir);
    return dir;
}

Date millisecondDate(std::int64_t ms) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::milliseconds(ms)));
}

CloudErrorCode codeOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const CloudError& e) {
        return e.errorCode();
    }
    ADD_FAILURE() << "no cloud error";
    return CloudErrorCode::internalError;
}

CloudRecord saved(const SaveResults& results, const RecordID& id) {
    auto& result = results.at(id);
    if (auto* error = std::get_if<CloudError>(&result)) throw *error;
    return std::get<CloudRecord>(result);
}

CloudErrorCode saveCode(const SaveResults& results, const RecordID& id) {
    auto* error = std::get_if<CloudError>(&results.at(id));
    return error ? error->errorCode() : CloudErrorCode(0);
}

Task<SaveResults> saveOne(std::shared_ptr<CloudDatabase> db, CloudRecord record) {
    std::vector<CloudRecord> batch{std::move(record)};
    co_return co_await db->saveRecords(std::move(batch));
}

// --- a backend: the same tests run on a folder and on the WebDAV server --------------------------------

struct Backend {
    virtual ~Backend() = default;
    virtual std::shared_ptr<CloudDatabase> open(const std::string& container, int account) = 0;
    virtual std::vector<std::string> counterArguments(const std::string& container) = 0;
};

struct FolderBackend : Backend {
    std::filesystem::path folder = scratchFolder();
    ~FolderBackend() override {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::shared_ptr<CloudDatabase> open(const std::string& container, int account) override {
        return std::make_shared<FolderCloudDatabase>(container, folder, account == 0 ? "alice" : "bob", false);
    }
    std::vector<std::string> counterArguments(const std::string& container) override {
        return {"folder", folder.string(), "alice", container};
    }
};

struct WebDavBackend : Backend {
    std::shared_ptr<CloudDatabase> open(const std::string& container, int account) override {
        return std::make_shared<WebDavCloudDatabase>(
            container, env("VEXA_TEST_WEBDAV_URL"),
            env(account == 0 ? "VEXA_TEST_WEBDAV_USER" : "VEXA_TEST_WEBDAV_USER2"));
    }
    std::vector<std::string> counterArguments(const std::string& container) override {
        return {"webdav", env("VEXA_TEST_WEBDAV_URL"), env("VEXA_TEST_WEBDAV_USER"), container};
    }
};

// Stores the test server's passwords in the session's keyring (the real Secret Service).
bool prepareWebDav() {
    if (env("VEXA_TEST_WEBDAV_URL").empty()) return false;
    const auto url = env("VEXA_TEST_WEBDAV_URL");
    await(storeWebDavPassword(url, env("VEXA_TEST_WEBDAV_USER"), env("VEXA_TEST_WEBDAV_PASSWORD")));
    await(storeWebDavPassword(url, env("VEXA_TEST_WEBDAV_USER2"), env("VEXA_TEST_WEBDAV_PASSWORD2")));
    return true;
}

class CloudDatabaseTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        if (GetParam() == "webdav") {
            if (!prepareWebDav()) GTEST_SKIP() << "no WebDAV test server (run through scripts/test-env)";
            backend = std::make_unique<WebDavBackend>();
        } else {
            backend = std::make_unique<FolderBackend>();
        }
        container = uniqueContainer();
        db = backend->open(container, 0);
    }
    std::unique_ptr<Backend> backend;
    std::string container;
    std::shared_ptr<CloudDatabase> db;
};

TEST_P(CloudDatabaseTest, RecordsKeepTheirTypeAndTypedFields) {
    EXPECT_EQ(await(db->accountStatus()), AccountStatus::available);
    CloudRecord record("VexaSignal", RecordID{"vexa-v1-abc"});
    record.set("attempt", std::string("2F1B1D39-64E5-4E8A-9C7B-21B5D9A0C001"));
    record.set("expiresAt", millisecondDate(1'800'000'123'456));
    record.set("offer", Bytes{0, 1, 2, 254, 255});
    record.set("count", std::int64_t(-7));
    record.set("ratio", 0.25);
    auto stored = saved(await(saveOne(db, record)), record.recordID());

    auto fetched = await(db->fetchRecord(RecordID{"vexa-v1-abc"}));
    EXPECT_EQ(fetched.recordType(), "VexaSignal");
    EXPECT_EQ(fetched.fields(), record.fields());
    ASSERT_TRUE(fetched.changeTag());
    if (stored.changeTag()) {
        EXPECT_EQ(stored.changeTag(), fetched.changeTag());
    }

    EXPECT_EQ(codeOf([&] { await(db->fetchRecord(RecordID{"vexa-v1-missing"})); }), CloudErrorCode::unknownItem);
    for (const std::string& name : std::vector<std::string>{"", "../escape", ".hidden", "a/b", std::string(256, 'a')}) {
        EXPECT_EQ(codeOf([&] { await(db->fetchRecord(RecordID{name})); }), CloudErrorCode::invalidArguments) << name;
        EXPECT_EQ(saveCode(await(saveOne(db, CloudRecord("T", RecordID{name}))), RecordID{name}),
                  CloudErrorCode::invalidArguments)
            << name;
    }
}

TEST_P(CloudDatabaseTest, SavesOnlyOverTheCopyItWasFetchedFrom) {
    const RecordID id{"shared"};
    CloudRecord first("T", id);
    first.set("value", std::string("first"));
    saved(await(saveOne(db, first)), id);
    // A second creation finds the record there.
    CloudRecord rival("T", id);
    rival.set("value", std::string("rival"));
    EXPECT_EQ(saveCode(await(saveOne(db, rival)), id), CloudErrorCode::serverRecordChanged);

    auto copyA = await(db->fetchRecord(id));
    auto copyB = await(db->fetchRecord(id));
    copyA.set("value", std::string("from A"));
    saved(await(saveOne(db, copyA)), id);
    copyB.set("value", std::string("from B"));
    EXPECT_EQ(saveCode(await(saveOne(db, copyB)), id), CloudErrorCode::serverRecordChanged);

    auto fresh = await(db->fetchRecord(id));
    EXPECT_EQ(*fresh.text("value"), "from A");
    fresh.remove("value");
    saved(await(saveOne(db, fresh)), id);
    EXPECT_FALSE(await(db->fetchRecord(id)).has("value"));
}

TEST_P(CloudDatabaseTest, EachAccountHasItsOwnIdAndRecords) {
    auto other = backend->open(container, 1);
    const auto alice = await(db->userRecordID());
    const auto bob = await(other->userRecordID());
    EXPECT_FALSE(alice.empty());
    EXPECT_NE(alice, bob);
    EXPECT_EQ(await(db->userRecordID()), alice);
    if (GetParam() == "folder") {  // a shared WebDAV collection is the server's choice
        saved(await(saveOne(db, CloudRecord("T", RecordID{"mine"}))), RecordID{"mine"});
        EXPECT_EQ(codeOf([&] { await(other->fetchRecord(RecordID{"mine"})); }), CloudErrorCode::unknownItem);
    }
}

TEST_P(CloudDatabaseTest, ConcurrentWritersFromTwoProcessesLoseNoUpdate) {
    constexpr int kEach = 15;
    std::vector<::vexa::testing::HelperProcess> children;
    for (int i = 0; i < 2; ++i) {
        auto args = backend->counterArguments(container);
        args.push_back(std::to_string(kEach));
        children.push_back(
            ::vexa::testing::startHelperProcess(::vexa::testing::binaryDir() + "/tests/cloud_counter", args));
    }
    for (const auto& child : children) EXPECT_EQ(::vexa::testing::finishHelperProcess(child).status, 0);
    auto record = await(db->fetchRecord(RecordID{"counter"}));
    EXPECT_EQ(std::get<std::int64_t>(*record.value("count")), 2 * kEach);
}

INSTANTIATE_TEST_SUITE_P(Backends, CloudDatabaseTest, ::testing::Values("folder", "webdav"),
                         [](const auto& info) { return info.param; });

// --- folder backend --------------------------------------------------------------------------------------

struct FolderTest : ::testing::Test {
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::filesystem::path folder = scratchFolder();
};

TEST_F(FolderTest, AccountFollowsTheFolderAndTheSetting) {
    auto none = std::make_shared<FolderCloudDatabase>("iCloud.x", folder, "", false);
    EXPECT_EQ(await(none->accountStatus()), AccountStatus::noAccount);
    EXPECT_EQ(codeOf([&] { await(none->userRecordID()); }), CloudErrorCode::notAuthenticated);

    // A named folder that is not there (unmounted, not synced yet) is a passing problem.
    auto gone = std::make_shared<FolderCloudDatabase>("iCloud.x", folder / "unmounted", "alice", false);
    EXPECT_EQ(await(gone->accountStatus()), AccountStatus::temporarilyUnavailable);
    EXPECT_EQ(codeOf([&] { await(gone->fetchRecord(RecordID{"r"})); }), CloudErrorCode::networkUnavailable);
    EXPECT_EQ(codeOf([&] { await(saveOne(gone, CloudRecord("T", RecordID{"r"}))); }),
              CloudErrorCode::networkUnavailable);
    EXPECT_FALSE(std::filesystem::exists(folder / "unmounted"));

    // The default folder is made on first use; odd account texts never leave the folder.
    auto made = std::make_shared<FolderCloudDatabase>("iCloud.x", folder / "default", "../../etc", true);
    EXPECT_EQ(await(made->accountStatus()), AccountStatus::available);
    saved(await(saveOne(made, CloudRecord("T", RecordID{"r"}))), RecordID{"r"});
    auto dir = std::filesystem::weakly_canonical(made->databaseDirectory());
    EXPECT_EQ(dir.parent_path().parent_path(), std::filesystem::weakly_canonical(folder / "default"));
    EXPECT_TRUE(std::filesystem::exists(dir / "r.json"));
}

TEST_F(FolderTest, ADamagedRecordFileIsAnErrorNotARecord) {
    auto db = std::make_shared<FolderCloudDatabase>("iCloud.x", folder, "alice", false);
    saved(await(saveOne(db, CloudRecord("T", RecordID{"r"}))), RecordID{"r"});
    std::ofstream(db->databaseDirectory() / "r.json") << "{\"recordType\": \"T\", \"fields\": {";
    EXPECT_EQ(codeOf([&] { await(db->fetchRecord(RecordID{"r"})); }), CloudErrorCode::internalError);
    // Nor may a save replace it unseen.
    EXPECT_EQ(saveCode(await(saveOne(db, CloudRecord("T", RecordID{"r"}))), RecordID{"r"}),
              CloudErrorCode::serverRecordChanged);
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(FolderTest, FoldersItMakesAreTheUsersAlone) {
    const mode_t previous = ::umask(022);
    auto made = std::make_shared<FolderCloudDatabase>("iCloud.x", folder / "default", "alice", true);
    saved(await(saveOne(made, CloudRecord("T", RecordID{"r"}))), RecordID{"r"});
    ::umask(previous);
    for (const auto& path : {folder / "default", made->databaseDirectory().parent_path(), made->databaseDirectory(),
                             std::filesystem::path(g_get_user_runtime_dir()) / "vexa" / "cloud-locks"})
        EXPECT_EQ(modeOf(path), 0700u) << path;
}

// The lock is taken in the runtime folder even without XDG_RUNTIME_DIR, and a link planted at its place
// is not followed.
TEST_F(FolderTest, TheLockStaysOutOfTheSyncedFolderAndFollowsNoLink) {
    auto db = std::make_shared<FolderCloudDatabase>("iCloud.x", folder, "alice", false);
    const std::string runtime = env("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    auto result = await(saveOne(db, CloudRecord("T", RecordID{"r"})));
    if (!runtime.empty()) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    saved(result, RecordID{"r"});
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find("lock"), std::string::npos) << entry.path();

    const auto canonical = std::filesystem::weakly_canonical(db->databaseDirectory()).string();
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, canonical.c_str(), -1);
    const auto lock = std::filesystem::path(g_get_user_runtime_dir()) / "vexa" / "cloud-locks" /
                      (std::string(digest).substr(0, 32) + ".lock");
    g_free(digest);
    ASSERT_TRUE(std::filesystem::exists(lock));
    std::filesystem::remove(lock);
    const auto target = folder / "planted";
    std::filesystem::create_symlink(target, lock);
    auto record = await(db->fetchRecord(RecordID{"r"}));
    EXPECT_EQ(codeOf([&] { await(saveOne(db, record)); }), CloudErrorCode::internalError);
    EXPECT_FALSE(std::filesystem::exists(target));
    std::filesystem::remove(lock);
}

TEST_F(FolderTest, TheConfiguredDatabaseFollowsTheSettings) {
    auto defaults = UserDefaults::inMemory();
    auto db = openCloudDatabase("iCloud.x", defaults);
    EXPECT_FALSE(isCloudDatabaseConfigured(*defaults));
    EXPECT_EQ(await(db->accountStatus()), AccountStatus::noAccount);
    EXPECT_EQ(codeOf([&] { await(db->fetchRecord(RecordID{"r"})); }), CloudErrorCode::notAuthenticated);

    int changes = 0;
    auto subscription = observeCloudAccountChanges(defaults, [&] { ++changes; });
    settings::folderPath.set(*defaults, folder.string());
    settings::folderAccount.set(*defaults, "alice");
    defaults->set("unrelated.setting", true);
    MainLoop::drain();
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(isCloudDatabaseConfigured(*defaults));
    EXPECT_EQ(await(db->userRecordID()), "alice");
    saved(await(saveOne(db, CloudRecord("T", RecordID{"r"}))), RecordID{"r"});

    settings::folderAccount.set(*defaults, "bob");
    EXPECT_EQ(await(db->userRecordID()), "bob");
    EXPECT_EQ(codeOf([&] { await(db->fetchRecord(RecordID{"r"})); }), CloudErrorCode::unknownItem);

    settings::backend.set(*defaults, "webdav");  // without an address: not configured
    EXPECT_FALSE(isCloudDatabaseConfigured(*defaults));
    settings::backend.set(*defaults, "carrier-pigeon");
    EXPECT_EQ(codeOf([&] { await(db->accountStatus()); }), CloudErrorCode::badContainer);
    MainLoop::drain();
    subscription.cancel();
    settings::folderAccount.set(*defaults, "carol");
    MainLoop::drain();
    EXPECT_EQ(changes, 5);
}

// --- WebDAV backend --------------------------------------------------------------------------------------

struct WebDavTest : ::testing::Test {
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        if (!prepareWebDav()) GTEST_SKIP() << "no WebDAV test server (run through scripts/test-env)";
        url = env("VEXA_TEST_WEBDAV_URL");
        root = env("VEXA_TEST_WEBDAV_ROOT");
        user = env("VEXA_TEST_WEBDAV_USER");
    }
    std::string url, root, user;
};

TEST_F(WebDavTest, TheAccountIsTheUserWithAPasswordTheServerAccepts) {
    auto db = std::make_shared<WebDavCloudDatabase>("iCloud.x", url, user);
    EXPECT_EQ(await(db->userRecordID()).rfind(user + "@127.0.0.1:", 0), 0u);

    // No stored password: no account. A refused one: no account, and requests are not authenticated.
    auto stranger = std::make_shared<WebDavCloudDatabase>("iCloud.x", url, "vexa-nobody");
    EXPECT_EQ(await(stranger->accountStatus()), AccountStatus::noAccount);
    EXPECT_EQ(codeOf([&] { await(stranger->fetchRecord(RecordID{"r"})); }), CloudErrorCode::notAuthenticated);
    await(storeWebDavPassword(url, "vexa-nobody", "guess"));
    EXPECT_EQ(await(stranger->accountStatus()), AccountStatus::noAccount);
    EXPECT_EQ(codeOf([&] { await(stranger->fetchRecord(RecordID{"r"})); }), CloudErrorCode::notAuthenticated);
    await(clearWebDavPassword(url, "vexa-nobody"));
    EXPECT_EQ(await(lookupWebDavPassword(url, "vexa-nobody")), std::nullopt);
}

TEST_F(WebDavTest, UnsafeOrMissingAddressesAreConfigurationErrors) {
    for (const std::string& address :
         std::vector<std::string>{"http://cloud.example.com/dav/", "https://alice:secret@cloud.example.com/dav/",
                                  "ftp://cloud.example.com/", "not a url"}) {
        auto db = std::make_shared<WebDavCloudDatabase>("iCloud.x", address, user);
        EXPECT_EQ(codeOf([&] { await(db->accountStatus()); }), CloudErrorCode::badContainer) << address;
        EXPECT_EQ(codeOf([&] { await(db->fetchRecord(RecordID{"r"})); }), CloudErrorCode::badContainer) << address;
    }
    await(storeWebDavPassword(root + "/nothing-here/", user, env("VEXA_TEST_WEBDAV_PASSWORD")));
    auto missing = std::make_shared<WebDavCloudDatabase>("iCloud.x", root + "/nothing-here/", user);
    EXPECT_EQ(codeOf([&] { await(missing->accountStatus()); }), CloudErrorCode::badContainer);
}

TEST_F(WebDavTest, ABusyServerReportsItsRetryAfter) {
    const auto busy = root + "/busy/20/";
    await(storeWebDavPassword(busy, user, env("VEXA_TEST_WEBDAV_PASSWORD")));
    auto db = std::make_shared<WebDavCloudDatabase>("iCloud.x", busy, user);
    for (auto run : std::vector<std::function<void()>>{[&] { await(db->accountStatus()); },
                                                       [&] { await(db->fetchRecord(RecordID{"r"})); },
                                                       [&] { await(saveOne(db, CloudRecord("T", RecordID{"r"}))); }}) {
        try {
            run();
            ADD_FAILURE() << "no error";
        } catch (const CloudError& e) {
            EXPECT_EQ(e.errorCode(), CloudErrorCode::serviceUnavailable);
            EXPECT_EQ(e.retryAfter(), 20.0);
        }
    }
}

TEST_F(WebDavTest, AWeakETagIsFetchedAgainNotTakenForAConflict) {
    const auto weak = root + "/weak/";
    await(storeWebDavPassword(weak, user, env("VEXA_TEST_WEBDAV_PASSWORD")));
    auto db = std::make_shared<WebDavCloudDatabase>(uniqueContainer(), weak, user);
    const RecordID id{"r"};
    saved(await(saveOne(db, CloudRecord("T", id))), id);
    // Each fetch right after a write meets Apache's weak ETag; the client waits for the strong one.
    for (int i = 0; i < 3; ++i) {
        auto record = await(db->fetchRecord(id));
        ASSERT_TRUE(record.changeTag());
        EXPECT_FALSE(record.changeTag()->starts_with("W/"));
        record.set("n", std::int64_t(i));
        saved(await(saveOne(db, record)), id);
    }
    EXPECT_EQ(std::get<std::int64_t>(*await(db->fetchRecord(id)).value("n")), 2);
}

TEST_F(WebDavTest, NetworkFailuresAreCloudErrors) {
    // A port that nobody listens on, kept so that no other test's listener takes it meanwhile.
    const ::vexa::testing::ReservedPort nobody;
    const auto closed = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/dav/";
    await(storeWebDavPassword(closed, user, "x"));
    auto db = std::make_shared<WebDavCloudDatabase>("iCloud.x", closed, user);
    EXPECT_EQ(codeOf([&] { await(db->fetchRecord(RecordID{"r"})); }), CloudErrorCode::networkFailure);
}

// A listening socket on a free loopback port, its URL as a WebDAV root, and a thread that serves it until
// the server is halted.
struct LoopbackServer {
    int listener = -1;
    std::string url;
    std::atomic<bool> stop{false};
    std::thread thread;

    LoopbackServer() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 8);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/dav/";
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    // The serving thread must end before the server that derives from this one goes away.
    ~LoopbackServer() {
        halt();
        close(listener);
    }
    void serveWith(std::function<void()> run) { thread = std::thread(std::move(run)); }
    void halt() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!stop)
            if (poll(&p, 1, 50) > 0) return true;
        return false;
    }
    // Reads from `connection` into `input` until `done` holds; false once the client went away or the
    // server halts.
    bool receiveUntil(int connection, std::string& input, const std::function<bool()>& done) {
        char buffer[65536];
        while (!done()) {
            if (!readable(connection)) return false;
            const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            input.append(buffer, std::size_t(n));
        }
        return true;
    }
    // Where the head of the next request in `input` ends; none once the client went away.
    std::optional<std::size_t> receiveHead(int connection, std::string& input) {
        std::size_t end = std::string::npos;
        if (!receiveUntil(connection, input, [&] { return (end = input.find("\r\n\r\n")) != std::string::npos; }))
            return std::nullopt;
        return end;
    }
};

// A server that answers every request but MKCOL with a body far over the record limit, announced or in
// chunks, and counts what it managed to send before the client went away.
struct FloodingServer : LoopbackServer {
    static constexpr std::size_t kBodyBytes = 64 * 1024 * 1024;
    bool chunked;
    std::atomic<std::size_t> largestSent{0};

    explicit FloodingServer(bool inChunks) : chunked(inChunks) {
        serveWith([this] { run(); });
    }
    ~FloodingServer() { halt(); }
    void run() {
        std::vector<std::thread> connections;
        while (readable(listener)) {
            const int connection = accept(listener, nullptr, nullptr);
            if (connection < 0) continue;
            timeval limit{5, 0};
            setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            connections.emplace_back([this, connection] {
                serve(connection);
                close(connection);
            });
        }
        for (auto& connection : connections) connection.join();
    }
    void serve(int connection) {
        std::string input;
        for (;;) {
            // One request: its head, then as many body bytes as it announces.
            const auto headEnd = receiveHead(connection, input);
            if (!headEnd) return;
            const std::string head = input.substr(0, *headEnd);
            std::size_t bodyLength = 0;
            if (auto at = head.find("Content-Length: "); at != std::string::npos)
                bodyLength = std::stoul(head.substr(at + 16));
            if (!receiveUntil(connection, input, [&] { return input.size() >= *headEnd + 4 + bodyLength; })) return;
            input.erase(0, *headEnd + 4 + bodyLength);
            if (head.starts_with("MKCOL ")) {
                const std::string created = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
                send(connection, created.data(), created.size(), MSG_NOSIGNAL);
                continue;
            }
            const std::string status = head.starts_with("PROPFIND ") ? "207 Multi-Status" : "200 OK";
            const std::string reply = "HTTP/1.1 " + status + "\r\nETag: \"x\"\r\nLock-Token: <opaquelocktoken:x>\r\n" +
                                      "Content-Type: application/json\r\n" +
                                      (chunked ? std::string("Transfer-Encoding: chunked")
                                               : "Content-Length: " + std::to_string(kBodyBytes)) +
                                      "\r\n\r\n";
            send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            const std::string chunk =
                chunked ? "10000\r\n" + std::string(65536, ' ') + "\r\n" : std::string(65536, ' ');
            std::size_t sent = 0;
            while (sent < kBodyBytes && !stop) {
                const ssize_t n = send(connection, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += std::size_t(n);
            }
            largestSent = std::max(largestSent.load(), sent);
            return;
        }
    }
};

TEST_F(WebDavTest, AnOversizedReplyIsRefusedWithoutReadingItAll) {
    const std::vector<std::pair<const char*, std::function<void(std::shared_ptr<WebDavCloudDatabase>)>>> cases = {
        {"PROPFIND", [](auto db) { await(db->accountStatus()); }},
        {"GET", [](auto db) { await(db->fetchRecord(RecordID{"r"})); }},
        {"LOCK", [](auto db) { await(saveOne(db, CloudRecord("T", RecordID{"r"}))); }},
    };
    for (const bool chunked : {false, true})
        for (const auto& [method, run] : cases) {
            SCOPED_TRACE(std::string(method) + (chunked ? " in chunks" : " with its length"));
            FloodingServer server(chunked);
            await(storeWebDavPassword(server.url, user, "x"));
            auto db = std::make_shared<WebDavCloudDatabase>("iCloud.x", server.url, user);
            EXPECT_EQ(codeOf([&] { run(db); }), CloudErrorCode::limitExceeded);
            // Whatever the socket buffers took, the client stopped far short of the whole body.
            MainLoop::runUntil([] { return false; }, 200ms);
            EXPECT_LT(server.largestSent.load(), FloodingServer::kBodyBytes / 4);
        }
}

// A server whose GETs answer the given bodies in turn (the last one again once they run out), each
// with a strong ETag, as Apache does for a record that another writer replaced while it was being sent.
struct RecordServer : LoopbackServer {
    std::vector<std::string> bodies;
    std::atomic<int> gets{0};

    explicit RecordServer(std::vector<std::string> replies) : bodies(std::move(replies)) {
        serveWith([this] { run(); });
    }
    ~RecordServer() { halt(); }
    void run() {
        while (readable(listener)) {
            const int connection = accept(listener, nullptr, nullptr);
            if (connection < 0) continue;
            serve(connection);
            close(connection);
        }
    }
    void serve(int connection) {
        std::string input;
        for (;;) {
            const auto headEnd = receiveHead(connection, input);
            if (!headEnd) return;
            const bool get = input.starts_with("GET ");
            input.erase(0, *headEnd + 4);
            if (!get) {
                const std::string refused = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
                send(connection, refused.data(), refused.size(), MSG_NOSIGNAL);
                continue;
            }
            const int n = gets++;
            const std::string& body = bodies[std::min<std::size_t>(std::size_t(n), bodies.size() - 1)];
            const std::string reply =
                "HTTP/1.1 200 OK\r\nETag: \"v" + std::to_string(n) +
                "\"\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body;
            send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
};

TEST_F(WebDavTest, ARecordReadWhileItWasReplacedIsReadAgain) {
    CloudRecord record("VexaSignal", RecordID{"r"});
    record.set("offer", std::string(600, 'o'));
    const std::string whole = encodeRecord(record, false);
    const std::string cut = whole.substr(0, whole.size() / 2);
    struct Case {
        const char* what;
        std::vector<std::string> bodies;
        bool reads;
        int gets;
    };
    const std::vector<Case> cases = {
        {"cut once", {cut, whole}, true, 2},
        {"cut three times", {cut, cut, cut, whole}, true, 4},
        {"never whole", {cut}, false, 4},
        {"not a record at all", {"<html>moved</html>"}, false, 4},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        RecordServer server(k.bodies);
        await(storeWebDavPassword(server.url, user, "x"));
        auto db = std::make_shared<WebDavCloudDatabase>("iCloud.x", server.url, user);
        if (k.reads) {
            auto read = await(db->fetchRecord(RecordID{"r"}));
            ASSERT_TRUE(read.value("offer"));
            EXPECT_EQ(*read.value("offer"), *record.value("offer"));
            EXPECT_EQ(read.changeTag(), "\"v" + std::to_string(k.gets - 1) + "\"") << "the tag of the whole copy";
        } else {
            try {
                await(db->fetchRecord(RecordID{"r"}));
                ADD_FAILURE() << "read";
            } catch (const CloudError& e) {
                EXPECT_EQ(e.errorCode(), CloudErrorCode::internalError);
                EXPECT_STREQ(e.what(), "The record r is unreadable");
            }
        }
        EXPECT_EQ(server.gets.load(), k.gets);
    }
}

TEST_F(WebDavTest, CancellingTheTaskCancelsTheRequest) {
    // A server that accepts the connection and never answers.
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(server, 4), 0);
    socklen_t length = sizeof address;
    getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    const auto silent = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/dav/";
    await(storeWebDavPassword(silent, user, "x"));
    auto db = std::make_shared<WebDavCloudDatabase>("iCloud.x", silent, user);

    auto fetch = startTask(db->fetchRecord(RecordID{"r"}));
    fcntl(server, F_SETFL, O_NONBLOCK);
    int connection = -1;
    ASSERT_TRUE(MainLoop::runUntil([&] { return (connection = accept(server, nullptr, nullptr)) >= 0; }));
    fcntl(connection, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    ASSERT_TRUE(MainLoop::runUntil([&] { return recv(connection, buffer, sizeof buffer, 0) > 0; }));  // the request
    EXPECT_FALSE(fetch->done);
    fetch->handle.cancel();
    ASSERT_TRUE(fetch->waitFor());
    EXPECT_THROW(std::rethrow_exception(fetch->error), CancellationError);
    // The connection is closed, not left hanging.
    EXPECT_TRUE(MainLoop::runUntil([&] { return recv(connection, buffer, sizeof buffer, 0) == 0; }));
    close(connection);
    close(server);
}

}  // namespace
}  // namespace vexa::platform::cloud
