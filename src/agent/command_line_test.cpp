/*
 * Checks how a client process is matched to a trusted tab by climbing from parent to parent. The
 * walk first runs over a made-up process tree handed in as the parent lookup, so that depth, loops
 * and missing processes can be set exactly; the default lookup is then checked against the running
 * test process.
 */
#include "agent/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

namespace vexa::agent {
namespace {

using Entry = workspace::TrustedTerminals::Entry;

TEST(OriginatingTerminal, WalksUpFromTheClientToATrustedShell) {
    const Uuid first = Uuid::random();
    const Uuid second = Uuid::random();
    const Uuid later = Uuid::random();
    // Shells 100 and 200 hold tabs; 100 is registered twice and its first entry counts.
    const std::vector<Entry> entries{{first, 100, {}}, {second, 200, {}}, {later, 100, {}}};
    // A process tree: child to parent.
    std::map<pid_t, pid_t> parents{{101, 100}, {102, 101}, {103, 102}, {100, 1},  {201, 200},
                                   {300, 1},   {400, 400}, {500, 0},   {200, 250}, {250, 1}};
    // A chain of 70 processes above shell 200's child: deeper than the walk goes.
    for (pid_t pid = 1000; pid < 1070; ++pid) parents[pid] = pid + 1;
    // From 1007 the ancestors 1008 to 1070 are 63, so shell 200 is the 64th and still counts. From
    // 1000 the shell would be the 71st, past the limit.
    parents[1070] = 200;
    // A pid missing from the map, such as 999, plays a process that cannot be read.
    const auto parentOf = [&](pid_t pid) -> std::optional<pid_t> {
        const auto found = parents.find(pid);
        return found == parents.end() ? std::nullopt : std::optional(found->second);
    };
    struct Case {
        const char* name;
        std::optional<pid_t> client;
        std::optional<Uuid> tab;
    };
    const Case cases[] = {
        {"the shell's own child", 101, first},
        {"two processes between", 103, first},
        {"the other tab", 201, second},
        {"a shell itself is never looked up as the client", 100, std::nullopt},
        {"outside every tab", 300, std::nullopt},
        {"its own parent", 400, std::nullopt},
        {"parent 0", 500, std::nullopt},
        {"unreadable process", 999, std::nullopt},
        {"no process id", std::nullopt, std::nullopt},
        {"more than 64 ancestors", 1000, std::nullopt},
        {"64 ancestors", 1007, second},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(originatingTerminal(c.client, entries, parentOf), c.tab);
    }
}

TEST(OriginatingTerminal, ReadsParentsFromTheKernel) {
    EXPECT_EQ(processParent(::getpid()), ::getppid());
    // No process has a negative id, so the lookup must give none.
    EXPECT_EQ(processParent(-5), std::nullopt);
}

}  // namespace
}  // namespace vexa::agent
