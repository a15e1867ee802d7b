// A host sharing one bash shell and a folder, a viewer showing that shell in the terminal area of a
// window as the application wires it, and a second viewer that joins it later, each its own process on
// the test X server. The viewer's steps (panes_peer.cpp) point at and click the page's links with the X
// pointer, paste pictures and drag one in, wait on a stopped host, share the shell's size with the second
// viewer, take the input away, paste into the viewer's own shell, kill the page and see the host close its
// shells; the second viewer shows the host's tabs as chips, picks one and sees its program finish. Here
// the pictures are checked as the host saved them.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/bytes.h"
#include "base/testing/build_tree.h"
#include "common/peer_fixture.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using e2e::Device;

struct Picture {
    int width = 0, height = 0;
    // Whether the top and bottom quarters are mostly red (else blue).
    bool topRed = false, bottomRed = false;
};

Picture read(const fs::path& file) {
    Picture p;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!pixbuf) return p;
    p.width = gdk_pixbuf_get_width(pixbuf);
    p.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    auto redAt = [&](int y) {
        const guchar* px = pixels + std::size_t(y) * stride + std::size_t(p.width / 2) * channels;
        return px[0] > 150 && px[2] < 100;
    };
    p.topRed = redAt(p.height / 4);
    p.bottomRed = redAt(p.height * 3 / 4);
    g_object_unref(pixbuf);
    return p;
}

TEST(RemotePanes, theViewersPaneOpensSharedPathsAndSendsPicturesUprightToTheHostsShell) {
    const fs::path folder = e2e::makeWorkFolder("panes-e2e");
    for (const char* sub : {"cloud", "steps", "host-home/share/docs"}) fs::create_directories(folder / sub);
    std::ofstream(folder / "host-home/share/docs/notes.txt") << "notes\n";
    for (const char* file : {".bash_profile", ".bashrc"})
        std::ofstream(folder / "host-home" / file) << "PS1='host-prompt$ '\nunset HISTFILE PROMPT_COMMAND\n";
    const std::string container = "iCloud.dev.quenmor.vexa.e2e." + Uuid::random().string();
    const Device viewer = e2e::makeDevice(), second = e2e::makeDevice(), host = e2e::makeDevice();
    auto start = [&](const std::string& role, const Device& self, const std::string& peers) {
        const auto keys = folder / (role + ".keys");
        std::ofstream(keys) << hexEncode(self.keys);
        return e2e::startPeer({std::string(::vexa::testing::binaryDir()) + "/tests/panes_peer", role,
                               (folder / "cloud").string(), container, keys.string(), peers, folder.string()},
                              folder / (role + ".out"));
    };
    const pid_t hosting = start("host", host, viewer.keyText + "," + second.keyText);
    const pid_t viewing = start("viewer", viewer, host.keyText);
    const pid_t alsoViewing = start("second-viewer", second, host.keyText);
    EXPECT_EQ(e2e::finishPeer(viewing, std::chrono::seconds(400)), 0) << e2e::readFile(folder / "viewer.out");
    EXPECT_EQ(e2e::finishPeer(alsoViewing, std::chrono::seconds(30)), 0) << e2e::readFile(folder / "second-viewer.out");
    EXPECT_EQ(e2e::finishPeer(hosting, std::chrono::seconds(30)), 0) << e2e::readFile(folder / "host.out");
    const std::string seen = e2e::readFile(folder / "viewer.out");
    for (const char* step : {"step connected", "step pane", "step web link", "step shared path", "step upright paste",
                             "step largest paste", "step too large", "step busy", "step dropped file",
                             "step closed mid-upload", "step delayed progress", "step second viewer", "step view-only", "step local refusals", "step killed page", "step tab chips", "step no shells", "step done"})
        EXPECT_NE(seen.find(step), std::string::npos) << step << "\n" << seen;

    // What the host saved: each a PNG under its terminal image folder, turned upright.
    std::vector<Picture> saved;
    if (fs::exists(folder / "host-cache"))
        for (const auto& entry : fs::recursive_directory_iterator(folder / "host-cache"))
            if (entry.path().extension() == ".png" && entry.path().filename().string().starts_with("VEXA-"))
                saved.push_back(read(entry.path()));
    auto count = [&](int width, int height) {
        return std::count_if(saved.begin(), saved.end(),
                             [&](const Picture& p) { return p.width == width && p.height == height; });
    };
    auto find = [&](int width, int height) {
        auto it = std::find_if(saved.begin(), saved.end(),
                               [&](const Picture& p) { return p.width == width && p.height == height; });
        return it == saved.end() ? Picture{} : *it;
    };
    // Orientation 6 (a quarter clockwise): the left half, red, on top.
    const Picture upright = find(200, 400);
    EXPECT_TRUE(upright.topRed && !upright.bottomRed) << upright.width;
    // Orientation 8 (a quarter counter-clockwise): the left half at the bottom.
    const Picture dropped = find(100, 300);
    EXPECT_TRUE(!dropped.topRed && dropped.bottomRed) << dropped.width;
    // The largest, and the one sent while a second paste was refused as busy; the one whose tab closed
    // may or may not have been saved, but was typed nowhere.
    EXPECT_GE(count(8000, 5000), 2);
    EXPECT_EQ(count(8001, 5000), 0);
    EXPECT_EQ(std::count_if(saved.begin(), saved.end(), [](const Picture& p) { return p.width == 0; }), 0);
    if (!HasFailure()) fs::remove_all(folder);
}

}  // namespace
}  // namespace vexa
