// The clickable paths of a peer's terminal, made from what its file channel announced: none without
// terminal paths or a grant, and a click that opens a location only under the grant it was made with.
#include "app/views/remote_pane_wiring.h"

#include <gtest/gtest.h>

#include "files/testing/linked_sessions.h"

namespace vexa::files::testing {
namespace {

using app::views::remoteFileLinks;

TEST_F(FileSessions, aTerminalsPathsAreClickableOnlyUnderTheGrantTheyWereMadeWith) {
    auto& files = viewer.viewerEnd();
    viewer.model->terminalSharing().remoteTerminalAllowed().set(true);
    const Uuid a = Uuid::random(), b = Uuid::random();
    std::vector<SharedFolderLocation> opened;
    auto open = [&](std::any location) { opened.push_back(std::any_cast<SharedFolderLocation>(location)); };
    const auto weak = std::weak_ptr<FileViewer>(files.shared_from_this());

    struct Case {
        const char* name;
        std::vector<SharedFileRoot> roots;
        std::optional<Uuid> grant;
        bool links;
    };
    const Case cases[] = {
        {"no terminal paths", {{a, "A", std::nullopt}}, Uuid::random(), false},
        {"empty terminal paths", {{a, "A", std::vector<std::string>{}}}, Uuid::random(), false},
        {"no grant", {{a, "A", std::vector<std::string>{"/srv/a"}}}, std::nullopt, false},
        {"paths of every root", {{a, "A", std::vector<std::string>{"/srv/a"}}, {b, "B", std::vector<std::string>{"/srv/b"}}},
         Uuid::random(), true},
    };
    for (const auto& c : cases) {
        files.sharedFolders.set(c.roots);
        files.grant.set(c.grant);
        files.terminalHome.set(std::string("/home/ann"));
        const auto links = remoteFileLinks(weak, open);
        EXPECT_EQ(links.has_value(), c.links) << c.name;
        if (!links) continue;
        EXPECT_EQ(links->roots, (std::vector<std::string>{"/srv/a", "/srv/b"}));
        EXPECT_EQ(links->home, std::optional<std::string>("/home/ann"));

        links->open("/etc/passwd");
        EXPECT_TRUE(opened.empty()) << "a path outside every root opens nothing";
        links->open("/srv/b/notes/todo.txt");
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].grant, b);
        EXPECT_EQ(opened[0].path, (std::vector<std::string>{"notes", "todo.txt"}));

        // Another grant in force: links made under the old one open nothing.
        files.grant.set(Uuid::random());
        links->open("/srv/a/x");
        EXPECT_EQ(opened.size(), 1u);
        files.grant.set(std::nullopt);
        links->open("/srv/a/x");
        EXPECT_EQ(opened.size(), 1u);
    }
}

}  // namespace
}  // namespace vexa::files::testing
