/*
 * Runs a table of paths against fixed roots and a home folder, then tries the cases a table of C
 * strings cannot hold: no home, an embedded zero byte, an overlong path and malformed roots.
 */
#include "terminal/shared_path.h"

#include <gtest/gtest.h>

namespace vexa::terminal {
namespace {

TEST(SharedPath, OnlyPathsInsideARootByTheirComponentsAreOpened) {
    // A trailing slash and a "." in a root must make no difference, so "/data/./set" admits
    // "/data/set/y".
    const std::vector<std::string> roots = {"/home/al", "/srv/shared/", "/data/./set"};
    const std::optional<std::string> home = "/home/al";
    struct Case {
        const char* path;
        // The cleaned path expected back, or nothing for a refusal.
        std::optional<std::string> opened;
    };
    const Case cases[] = {
        {"/home/al", "/home/al"},
        {"/home/al/notes.txt", "/home/al/notes.txt"},
        {"/home/al//docs/./a.txt", "/home/al/docs/a.txt"},
        {"/srv/shared", "/srv/shared"},
        {"/srv/shared/x", "/srv/shared/x"},
        {"/data/set/y", "/data/set/y"},
        {"~", "/home/al"},
        {"~/notes.txt", "/home/al/notes.txt"},
        // A prefix of the text is not a prefix of the components.
        {"/home/alice", std::nullopt},
        {"/home/alice/secret", std::nullopt},
        {"/srv/sharedother", std::nullopt},
        {"/home", std::nullopt},
        {"/", std::nullopt},
        // Climbing out, however spelled.
        {"/home/al/../../etc/passwd", std::nullopt},
        {"/home/al/..", std::nullopt},
        {"/home/al/docs/../notes.txt", std::nullopt},
        {"~/../bob", std::nullopt},
        // Not a plain absolute path.
        {"home/al/x", std::nullopt},
        {"", std::nullopt},
        {"~bob/x", std::nullopt},
        {"./home/al", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(admittedSharedPath(c.path, roots, home), c.opened) << c.path;

    EXPECT_EQ(admittedSharedPath("~/x", roots, std::nullopt), std::nullopt) << "no home to expand";
    // The explicit length of 12 carries the zero byte and the "b" after it into the string;
    // without it the text would end at "a".
    EXPECT_EQ(admittedSharedPath(std::string("/home/al/a\0b", 12), roots, home), std::nullopt);
    // 9 + 5000 bytes exceed the limit of 4096, although the path lies inside a root.
    EXPECT_EQ(admittedSharedPath("/home/al/" + std::string(5000, 'a'), roots, home), std::nullopt);
    // Roots that are not plain absolute paths admit nothing.
    for (const std::string root : {"", "relative", "/home/al/../bob"})
        EXPECT_EQ(admittedSharedPath("/home/bob/x", {root}, home), std::nullopt) << root;
}

}  // namespace
}  // namespace vexa::terminal
