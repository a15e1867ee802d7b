// The people list on the real Secret Service, edited by two processes at once.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "notifications/terminal_person.h"
#include "notifications/testing/people_fixtures.h"
#include "platform/keychain/keychain.h"

extern char** environ;

namespace vexa::notifications {
namespace {

struct Helper {
    pid_t pid = -1;
    int out = -1;
};

Helper start(const std::vector<std::string>& args) {
    const std::string path = VEXA_BINARY_DIR "/tests/people_test_helper";
    std::vector<std::string> strings{path};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    Helper h;
    EXPECT_EQ(posix_spawn(&h.pid, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    h.out = fds[0];
    return h;
}

void finish(Helper h) {
    std::string output;
    char buffer[256];
    ssize_t n;
    while ((n = read(h.out, buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
    close(h.out);
    int status = 0;
    waitpid(h.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

TEST(TerminalPeopleKeychain, TwoProcessesEditingTheListKeepBothEdits) {
    static std::random_device random;
    const std::string service = "dev.quenmor.vexa.test" + std::to_string(random()) + ".trust";
    const std::string owner = "OWNER";
    constexpr int each = 12;
    auto first = start({service, owner, "0", std::to_string(each), std::to_string(2 * each)});
    auto second = start({service, owner, std::to_string(each), std::to_string(each), std::to_string(2 * each)});
    finish(first);
    finish(second);

    auto keychain = platform::keychain::systemKeychain();
    const TerminalPeopleStore store(pairing::ProtectedTrustStore(service, keychain), owner);
    const auto people = store.loadStored(testing::numberedDevices(2 * each), {});
    ASSERT_EQ(people.size(), static_cast<std::size_t>(2 * each));
    for (const auto& person : people) EXPECT_EQ(person.devices.at(0).isListed, true) << person.devices[0].id;
    keychain->remove(pairing::ProtectedTrustStore(service, keychain).query(store.account()));
}

}  // namespace
}  // namespace vexa::notifications
