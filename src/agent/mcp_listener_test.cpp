#include "agent/mcp_listener.h"

#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/main_loop.h"

namespace vexa::agent {
namespace {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Connects to `path`; the descriptor, or -1.
int connectTo(const std::filesystem::path& path) {
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        return -1;
    }
    return client;
}

struct ListenerTest : ::testing::Test {
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        // Under /tmp, so that another user can reach the socket once the test opens its modes.
        char name[] = "/tmp/vexa-agent-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder = name;
        path = folder / "agent.command.sock";
    }
    void TearDown() override {
        listener.reset();
        std::filesystem::remove_all(folder);
        MainLoop::drain();
    }
    std::shared_ptr<MCPListener> start() {
        listener = std::make_shared<MCPListener>(nullptr, path);
        listener->setClientHandler([this](int client) {
            ++served;
            ::close(client);
        });
        listener->start();
        return listener;
    }

    std::filesystem::path folder, path;
    std::shared_ptr<MCPListener> listener;
    int served = 0;
};

TEST_F(ListenerTest, TheSocketIsOwnerOnlyWhateverTheUmask) {
    const mode_t previous = ::umask(0);
    start();
    ::umask(previous);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(folder / "agent.command.sock.lock"), 0600u);

    const int client = connectTo(path);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(MainLoop::runUntil([&] { return served == 1; }));
    ::close(client);
}

TEST_F(ListenerTest, AFolderOthersCanEnterOrThatIsNotADirectoryIsRefused) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const std::vector<Case> cases = {
        {"0755", [&] { ::chmod(folder.c_str(), 0755); }},
        {"0711", [&] { ::chmod(folder.c_str(), 0711); }},
        {"0770", [&] { ::chmod(folder.c_str(), 0770); }},
        {"sticky 1700", [&] { ::chmod(folder.c_str(), 01700); }},
        {"a link to a 0700 folder",
         [&] {
             const auto real = folder.string() + "-real";
             std::filesystem::remove_all(real);
             std::filesystem::remove_all(folder);
             ::mkdir(real.c_str(), 0700);
             std::filesystem::create_directory_symlink(real, folder);
         }},
        {"a file",
         [&] {
             std::filesystem::remove_all(folder);
             ::close(::creat(folder.c_str(), 0600));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        auto refused = std::make_shared<MCPListener>(nullptr, path);
        try {
            refused->start();
            ADD_FAILURE() << "listens";
        } catch (const SystemError& e) {
            EXPECT_EQ(e.code(), EPERM);
            EXPECT_NE(std::string(e.what()).find("is not this user's own with mode 0700"), std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(refused->isListening());
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_FALSE(std::filesystem::exists(folder.string() + "/agent.command.sock.lock"));
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(folder.string() + "-real");
        ::mkdir(folder.c_str(), 0700);
        ::chmod(folder.c_str(), 0700);
    }
}

// Even if the file modes were widened, a peer of another user is closed without being served.
TEST_F(ListenerTest, AConnectionFromAnotherUserIsClosedUnserved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    start();
    ::chmod(folder.c_str(), 0711);
    ::chmod(path.c_str(), 0666);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const int client = connectTo(path);
        if (client < 0) ::_exit(3);
        char byte = 0;
        ::_exit(::recv(client, &byte, 1, 0) == 0 ? 0 : 4);  // 0: closed by the listener
    }
    int status = -1;
    g_child_watch_add(
        child, [](GPid, gint code, gpointer data) { *static_cast<int*>(data) = code; }, &status);
    ASSERT_TRUE(MainLoop::runUntil([&] { return status != -1; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: cannot become nobody, 3: cannot connect, 4: not closed";
    MainLoop::drain();
    EXPECT_EQ(served, 0);

    // This user's own connection is served.
    const int own = connectTo(path);
    ASSERT_GE(own, 0);
    EXPECT_TRUE(MainLoop::runUntil([&] { return served == 1; }));
    ::close(own);
}

// A socket path has room for 107 bytes: that one binds and is served, one more is refused before anything is
// created. A crashed run's socket file at the path is replaced.
TEST_F(ListenerTest, PathsUpToTheSocketLimitBindAndAStaleSocketIsReplaced) {
    struct Case {
        std::size_t length;
        bool binds;
    };
    for (const auto& c : {Case{107, true}, Case{108, false}}) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes");
        const std::string prefix = folder.string() + "/agent-";
        ASSERT_LT(prefix.size(), c.length);
        const std::filesystem::path at = prefix + std::string(c.length - prefix.size(), 'p');
        auto candidate = std::make_shared<MCPListener>(nullptr, at);
        int servedHere = 0;
        candidate->setClientHandler([&](int client) {
            ++servedHere;
            ::close(client);
        });
        if (c.binds) {
            candidate->start();
            const int client = connectTo(at);
            ASSERT_GE(client, 0);
            EXPECT_TRUE(MainLoop::runUntil([&] { return servedHere == 1; }));
            ::close(client);
        } else {
            try {
                candidate->start();
                ADD_FAILURE() << "listens";
            } catch (const SystemError& e) {
                EXPECT_EQ(e.code(), ENAMETOOLONG);
            }
            EXPECT_FALSE(std::filesystem::exists(at));
        }
        candidate.reset();
        MainLoop::drain();
        EXPECT_FALSE(std::filesystem::exists(at)) << "the listener takes its socket file away";
        std::filesystem::remove(at.string() + ".lock");
    }

    // A bound socket nobody listens on any more, as a crash leaves it.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    ASSERT_LT(connectTo(path), 0);
    start();
    const int client = connectTo(path);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(MainLoop::runUntil([&] { return served == 1; }));
    ::close(client);
}

}  // namespace
}  // namespace vexa::agent
