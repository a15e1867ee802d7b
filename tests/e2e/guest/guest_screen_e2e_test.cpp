// A shared screen between two processes on the native engine, each with an X server and, for sound, a
// PulseAudio of its own: the viewer's page on a private Xvfb, the host sharing an output of Xorg's dummy
// driver (whose outputs xrandr turns off and moves, and whose saver blanks it) under python3-dbusmock's
// logind. xdotool clicks and types on the viewer's page; the host's own X window reports what reaches it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "base/strings.h"
#include "base/testing/build_tree.h"
#include "common/peer_fixture.h"
#include "platform/capture/testing/logind_mock.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

int xrandr(const std::string& arguments) { return std::system(("xrandr " + arguments + " >/dev/null 2>&1").c_str()); }

// The shared output: DUMMY1 at (1600, 0), 1280 by 720, right of DUMMY0.
constexpr int sharedX = 1600, sharedWidth = 1280, sharedHeight = 720;

class GuestScreenE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dummy = std::getenv("VEXA_TEST_DUMMY_DISPLAY");
        if (!dummy) GTEST_SKIP() << "no dummy Xorg (run through scripts/test-env)";
        if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
        const char* previous = std::getenv("DISPLAY");
        if (previous) kept = previous;
        hadDisplay = previous != nullptr;
        setenv("DISPLAY", dummy, 1);
        logind = platform::capture::testing::LogindMock::start();
        if (!logind) GTEST_SKIP() << "no logind mock (python3-dbusmock)";
        ASSERT_EQ(xrandr("--output DUMMY0 --mode 1600x1200 --pos 0x0"), 0);
        xrandr("--addmode DUMMY1 1280x720");
        ASSERT_EQ(xrandr("--output DUMMY1 --mode 1280x720 --pos 1600x0"), 0);
        ASSERT_EQ(xrandr(""), 0);  // the dummy outputs have no hot-plug: a full query stands in for one
        std::system("xset s reset >/dev/null 2>&1");
        folder = e2e::makeWorkFolder("guest-screen-e2e");
    }
    void TearDown() override {
        for (auto* peer : {&host, &viewer})
            if (peer->pid > 0) peer->finish(1s);
        if (!folder.empty()) {
            std::system("xset s reset >/dev/null 2>&1");
            xrandr("--output DUMMY1 --off");
            std::filesystem::remove_all(folder);
        }
        logind.reset();
        if (hadDisplay) setenv("DISPLAY", kept.c_str(), 1);
        else unsetenv("DISPLAY");
    }

    // Each side's words after its arguments (see guest_screen_peer.cpp).
    void start(std::vector<std::string> hostWords = {}, std::vector<std::string> viewerWords = {}) {
        const std::string peer = std::string(::vexa::testing::binaryDir()) + "/tests/guest_screen_peer";
        host.bundle = "dev.quenmor.vexa.e2e.guest-screen.host";
        viewer.bundle = "dev.quenmor.vexa.e2e.guest-screen.viewer";
        host.output = folder / "host.out";
        viewer.output = folder / "viewer.out";
        std::vector<std::string> viewerArguments{peer, "viewer", folder.string()};
        viewerArguments.insert(viewerArguments.end(), viewerWords.begin(), viewerWords.end());
        std::vector<std::string> hostArguments{peer, "host", folder.string(), "DUMMY1", std::to_string(sharedX), "0",
                                               std::to_string(sharedWidth), std::to_string(sharedHeight)};
        hostArguments.insert(hostArguments.end(), hostWords.begin(), hostWords.end());
        viewer.start(viewerArguments);
        host.start(hostArguments);
    }
    // Both connected and the viewer showing the host's screen.
    void connectAndShow() {
        ASSERT_FALSE(waitForLine(host, is("connected"), 0, 90s).empty()) << both();
        ASSERT_FALSE(waitForLine(viewer, is("connected"), 0, 30s).empty()) << both();
        ASSERT_FALSE(waitForLine(viewer, is("picture")).empty()) << both();
    }
    void quit() {
        tell("host", "quit");
        tell("viewer", "quit");
        EXPECT_EQ(viewer.finish(30s), 0) << both();
        EXPECT_EQ(host.finish(30s), 0) << both();
    }
    void tell(const std::string& role, const std::string& command) {
        std::ofstream(folder / (role + ".commands"), std::ios::app) << command << "\n";
    }
    static std::vector<std::string> lines(const e2e::PeerProcess& peer) {
        std::vector<std::string> out;
        std::istringstream in(peer.out());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The first line from `after` on for which `match` holds, "" after `limit`; `at` takes its index.
    static std::string waitForLine(const e2e::PeerProcess& peer, const std::function<bool(const std::string&)>& match,
                                   std::size_t after = 0, std::chrono::seconds limit = 60s, std::size_t* at = nullptr) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto all = lines(peer);
            for (std::size_t i = after; i < all.size(); ++i)
                if (match(all[i])) {
                    if (at) *at = i;
                    return all[i];
                }
            usleep(50'000);
        }
        return "";
    }
    static std::function<bool(const std::string&)> is(const std::string& text) {
        return [text](const std::string& line) { return line == text; };
    }
    static std::function<bool(const std::string&)> startsWith(const std::string& text) {
        return [text](const std::string& line) { return line.starts_with(text); };
    }
    static std::size_t countOf(const e2e::PeerProcess& peer, const std::string& prefix, std::size_t after = 0) {
        const auto all = lines(peer);
        std::size_t n = 0;
        for (std::size_t i = after; i < all.size(); ++i) n += all[i].starts_with(prefix);
        return n;
    }
    // Tells `role` to carry out `command` and waits until it did; the line count of its output then.
    std::size_t run(e2e::PeerProcess& peer, const std::string& role, const std::string& command) {
        const auto before = lines(peer).size();
        tell(role, command);
        std::size_t at = 0;
        EXPECT_FALSE(waitForLine(peer, is("done " + command), before, 30s, &at).empty()) << command << "\n" << both();
        return at;
    }
    // The keysyms the host's display maps `keycode` to, as xmodmap lists them ("a A …").
    static std::string keysymsOf(int keycode) {
        std::string listing;
        if (FILE* pipe = popen("xmodmap -pke 2>/dev/null", "r")) {
            char buffer[4096];
            for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) listing.append(buffer, n);
            pclose(pipe);
        }
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            int code = 0;
            if (std::sscanf(line.c_str(), "keycode %d =", &code) == 1 && code == keycode) {
                const auto equals = line.find('=');
                return equals + 2 <= line.size() ? line.substr(equals + 2) : "";
            }
        }
        return "";
    }
    static std::string grantOf(const std::string& line) { return line.empty() ? line : line.substr(6); }
    std::string both() const { return "host:\n" + host.out() + "viewer:\n" + viewer.out(); }

    std::unique_ptr<platform::capture::testing::LogindMock> logind;
    std::filesystem::path folder;
    std::string kept;
    bool hadDisplay = false;
    e2e::PeerProcess host, viewer;
};

TEST_F(GuestScreenE2E, TheViewersInputReachesTheHostUnderGrantsThatFollowItsDisplayAndOtherInput) {
    start();
    connectAndShow();
    const auto granted = [](const std::string& line) { return line.starts_with("grant=") && line != "grant=none"; };
    ASSERT_FALSE(waitForLine(viewer, granted).empty()) << both();

    // A click a quarter across and half down the picture lands there on the host's display.
    run(viewer, "viewer", "click 0.25 0.5");
    const auto click = waitForLine(host, startsWith("clicked "), 0, 30s);
    ASSERT_FALSE(click.empty()) << both();
    int x = 0, y = 0, button = 0;
    std::istringstream(click.substr(8)) >> x >> y >> button;
    EXPECT_NEAR(x, sharedX + sharedWidth / 4, 3) << click;
    EXPECT_NEAR(y, sharedHeight / 2, 3) << click;
    EXPECT_EQ(button, 1);
    run(viewer, "viewer", "key a");
    const auto key = waitForLine(host, startsWith("key "), 0, 30s);
    ASSERT_FALSE(key.empty()) << both();
    EXPECT_EQ(keysymsOf(std::stoi(key.substr(4))).substr(0, 2), "a ") << key << ": the host's key for a";

    // Drawn by the viewer: where the host's pointer rests, then nothing while it stays there.
    run(host, "host", "local-cursor");
    const auto position = waitForLine(viewer, startsWith("cursor="), 0, 30s);
    ASSERT_FALSE(position.empty()) << both();
    double cx = 0, cy = 0;
    char comma = 0;
    std::istringstream(position.substr(7)) >> cx >> comma >> cy;
    EXPECT_NEAR(cx, 0.25, 0.01) << position;
    EXPECT_NEAR(cy, 0.5, 0.01) << position;
    EXPECT_FALSE(waitForLine(viewer, is("drawn=1"), 0, 30s).empty()) << "the page draws it\n" << both();
    usleep(1'500'000);
    EXPECT_EQ(countOf(viewer, "cursor="), 1u) << "an idle cursor sends nothing\n" << both();
    // Off the shared display: "hidden", once.
    run(host, "host", "warp 800 600");
    ASSERT_FALSE(waitForLine(viewer, is("cursor=hidden"), 0, 30s).empty()) << both();
    EXPECT_FALSE(waitForLine(viewer, is("drawn=0"), 0, 30s).empty()) << both();
    usleep(1'000'000);
    EXPECT_EQ(countOf(viewer, "cursor=hidden"), 1u) << both();

    // Another input holding a key on the host: the viewer's input is held back as busy until it lets go,
    // then control resumes under a grant of its own.
    const auto first = grantOf(waitForLine(host, granted));
    ASSERT_FALSE(first.empty());
    run(host, "host", "hold-other");
    run(viewer, "viewer", "click 0.5 0.5");
    ASSERT_FALSE(waitForLine(host, is("status=" + localized("control.device.busy")), 0, 30s).empty()) << both();
    auto after = run(host, "host", "release-other");
    const auto resumed = grantOf(waitForLine(host, granted, after, 30s));
    ASSERT_FALSE(resumed.empty()) << both();
    EXPECT_NE(resumed, first);
    EXPECT_FALSE(waitForLine(viewer, is("grant=" + resumed), 0, 30s).empty()) << both();

    // Asleep: the grant stands and the viewer is told; control given while it sleeps only wakes it, and
    // the viewer's wake request does; awake, the grant rotates.
    after = run(host, "host", "saver on");
    ASSERT_FALSE(waitForLine(host, is("asleep=1"), after, 30s).empty()) << both();
    EXPECT_FALSE(waitForLine(viewer, is("asleep=1"), 0, 30s).empty()) << both();
    run(host, "host", "control off");
    after = run(host, "host", "control on");
    const auto wakeOnly = grantOf(waitForLine(host, granted, after, 30s));
    ASSERT_FALSE(wakeOnly.empty()) << both();
    EXPECT_NE(wakeOnly, resumed);
    EXPECT_FALSE(waitForLine(viewer, is("grant=" + wakeOnly), 0, 30s).empty()) << both();
    const auto beforeWake = lines(host).size();
    after = run(viewer, "viewer", "wake");
    std::size_t wokeAt = 0;
    ASSERT_FALSE(waitForLine(host, is("asleep=0"), beforeWake, 30s, &wokeAt).empty()) << both();
    EXPECT_FALSE(waitForLine(viewer, is("asleep=0"), after, 30s).empty()) << both();
    const auto awake = grantOf(waitForLine(host, granted, wokeAt, 30s));
    ASSERT_FALSE(awake.empty()) << both();
    EXPECT_NE(awake, wakeOnly);

    // Its output off: the display counts as asleep, and the grant stands. Back at another place: the share
    // ends with the display it was made for, and control with it.
    auto hostLines = lines(host).size(), viewerLines = lines(viewer).size();
    ASSERT_EQ(xrandr("--output DUMMY1 --off"), 0);
    EXPECT_FALSE(waitForLine(host, is("asleep=1"), hostLines, 30s).empty()) << both();
    EXPECT_FALSE(waitForLine(viewer, is("asleep=1"), viewerLines, 30s).empty()) << both();
    EXPECT_EQ(countOf(host, "grant=none", hostLines), 0u) << both();
    hostLines = lines(host).size();
    viewerLines = lines(viewer).size();
    ASSERT_EQ(xrandr("--output DUMMY1 --mode 1280x720 --pos 1600x200"), 0);
    EXPECT_FALSE(waitForLine(host, is("grant=none"), hostLines, 30s).empty()) << both();
    EXPECT_FALSE(waitForLine(viewer, is("grant=none"), viewerLines, 30s).empty()) << both();

    quit();
}

// Each side with a PulseAudio of its own: a program's tone on the host's output is heard on the viewer's,
// the host's own sound and an excluded program's are not.
TEST_F(GuestScreenE2E, TheViewerHearsTheHostsProgramsButNotTheHostNorAnExcludedOne) {
    start({"sound"}, {"sound"});
    connectAndShow();
    for (const auto* command : {"tone 1000", "excluded 440", "own 700"}) run(host, "host", command);
    run(viewer, "viewer", "audio on");
    ASSERT_FALSE(waitForLine(host, is("sending-audio=1"), 0, 30s).empty()) << both();
    run(viewer, "viewer", "record 4 1000 700 440");
    std::map<int, double> power;
    for (const auto& line : e2e::valuesOf(viewer.out(), "power ")) {
        int hertz = 0;
        double p = 0;
        std::istringstream(line) >> hertz >> p;
        power[hertz] = p;
    }
    ASSERT_EQ(power.size(), 3u) << both();
    EXPECT_GT(power[1000], 1e-3) << "the host's program is heard\n" << both();
    EXPECT_GT(power[1000], 100 * power[700]) << "the host's own sound is not";
    EXPECT_GT(power[1000], 100 * power[440]) << "the excluded program is not";
    EXPECT_EQ(countOf(viewer, "audio=1 message=none"), 1u) << both();
    quit();
}

// The lowest frame rate set on the viewer's page goes to the host, normalised, while the screen shows;
// back at the default rate the request is the quality alone.
TEST_F(GuestScreenE2E, ALowestFrameRateChosenOnTheViewersPageReachesTheHost) {
    start();
    connectAndShow();
    std::size_t at = 0;
    ASSERT_FALSE(waitForLine(host, is("preference=high"), 0, 30s, &at).empty()) << both();
    for (const auto& [chosen, asked] : {std::pair{"7.3", "preference=high:7.5"}, std::pair{"10", "preference=high"},
                                        std::pair{"30", "preference=high:30"}}) {
        run(viewer, "viewer", std::string("minimum-fps ") + chosen);
        ASSERT_FALSE(waitForLine(host, is(asked), at + 1, 30s, &at).empty()) << chosen << "\n" << both();
    }
    quit();
}

// The viewer's switch springs back with the reason when the host does not share its sound, or when the
// viewer has no sound server to play to.
TEST_F(GuestScreenE2E, ScreenAudioThatCannotPlayTurnsTheViewersSwitchOffWithItsReason) {
    struct Case {
        std::vector<std::string> hostWords, viewerWords;
        const char* message;
    };
    const auto base = folder;
    for (const auto& c : {Case{{"sound", "no-share-audio"}, {"sound"}, "screen.audio.unavailable"},
                          Case{{"sound"}, {"sound", "no-server"}, "screen.audio.playback.failed"}}) {
        SCOPED_TRACE(c.message);
        // A folder of its own for each run, inside the test's.
        folder = base / c.message;
        std::filesystem::create_directories(folder);
        host = {};
        viewer = {};
        start(c.hostWords, c.viewerWords);
        connectAndShow();
        run(host, "host", "tone 1000");
        run(viewer, "viewer", "audio on");
        EXPECT_FALSE(waitForLine(viewer, is("audio=0 message=" + localized(c.message)), 0, 30s).empty()) << both();
        quit();
    }
    folder = base;
}

// Both sides' clipboards are their displays' own, copied into and pasted from with xclip: text, HTML, a
// picture and a file cross in both directions without coming back, two copies at once settle on one,
// and a copy over 32 MiB stays where it was made, both sides saying why.
TEST_F(GuestScreenE2E, CopiesWithXclipReachTheOtherDisplayWithoutEchoAndATooLargeOneStays) {
    start();
    connectAndShow();
    const auto granted = [](const std::string& line) { return line.starts_with("grant=") && line != "grant=none"; };
    ASSERT_FALSE(waitForLine(viewer, granted).empty()) << both();
    run(viewer, "viewer", "clipboard on");
    ASSERT_FALSE(waitForLine(viewer, startsWith("clipboard=1"), 0, 30s).empty()) << both();
    ASSERT_FALSE(waitForLine(host, startsWith("clipboard=1"), 0, 30s).empty()) << both();

    int files = 0;
    const auto write = [&](const std::string& data) {
        const auto file = folder / ("clip-" + std::to_string(++files));
        std::ofstream(file, std::ios::binary) << data;
        return file.string();
    };
    const auto peerOf = [&](const std::string& role) -> e2e::PeerProcess& { return role == "host" ? host : viewer; };
    const auto copy = [&](const std::string& role, const std::string& mime, const std::string& data) {
        run(peerOf(role), role, "copy " + mime + " " + write(data));
    };
    const auto paste = [&](const std::string& role, const std::string& mime) {
        const auto file = write("");
        run(peerOf(role), role, "paste " + mime + " " + file);
        return e2e::readFile(file);
    };
    // What `role`'s display pastes as `mime`, once it is `wanted` or after a while.
    const auto pasteUntil = [&](const std::string& role, const std::string& mime, const std::string& wanted) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while ((got = paste(role, mime)) != wanted && std::chrono::steady_clock::now() < end) usleep(200'000);
        return got;
    };

    std::string png("\x89PNG\r\n\x1a\n", 8);
    png.append(200'000, 'p');
    struct Case {
        const char* from;
        const char* to;
        const char* mime;
        std::string data;
    };
    const Case cases[] = {
        {"host", "viewer", "text/plain;charset=utf-8", "copied on the host"},
        {"viewer", "host", "text/html", "<p>copied on the viewer</p>"},
        {"viewer", "host", "image/png", png},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.mime);
        copy(c.from, c.mime, c.data);
        EXPECT_EQ(pasteUntil(c.to, c.mime, c.data), c.data) << both();
    }

    // A file copied on the host is pasted on the viewer as one of its own, with the same bytes.
    const auto original = folder / "from the host.txt";
    std::ofstream(original) << "host file";
    copy("host", "text/uri-list", "file://" + original.string() + "\r\n");
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::string list;
    while ((list = paste("viewer", "text/uri-list")).find("from%20the%20host.txt") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        usleep(200'000);
    ASSERT_TRUE(list.starts_with("file:///")) << list << "\n" << both();
    auto received = list.substr(7, list.find_first_of("\r\n") - 7);
    for (std::size_t at; (at = received.find("%20")) != std::string::npos;) received.replace(at, 3, " ");
    EXPECT_NE(received, original.string()) << "a copy of the viewer's own";
    EXPECT_EQ(e2e::readFile(received), "host file") << received;

    // Settled: no clock moves any more on either side.
    usleep(1'500'000);
    const auto clocks = [&] { return countOf(host, "clipboard=") + countOf(viewer, "clipboard="); };
    const auto settled = clocks();
    usleep(1'500'000);
    EXPECT_EQ(clocks(), settled) << "nothing echoes\n" << both();

    // Two copies at once: both displays end up with the same one.
    tell("host", "copy text/plain;charset=utf-8 " + write("the host's copy"));
    tell("viewer", "copy text/plain;charset=utf-8 " + write("the viewer's copy"));
    usleep(3'000'000);
    const auto onHost = paste("host", "text/plain;charset=utf-8");
    EXPECT_TRUE(onHost == "the host's copy" || onHost == "the viewer's copy") << onHost;
    EXPECT_EQ(pasteUntil("viewer", "text/plain;charset=utf-8", onHost), onHost) << both();
    const auto lastClock = [&](const e2e::PeerProcess& peer) {
        const auto all = e2e::valuesOf(peer.out(), "clipboard=1 clock=");
        return all.empty() ? std::string() : all.back().substr(0, all.back().find(' '));
    };
    EXPECT_EQ(lastClock(host), lastClock(viewer)) << "both clocks agree\n" << both();

    // Over 32 MiB: not sent, and both sides show why.
    const auto tooLarge = "message=" + localized("screen.clipboard.too.large");
    copy("host", "image/png", std::string(33 * 1024 * 1024, 'x'));
    const auto says = [&](const std::string& line) { return line.ends_with(tooLarge); };
    EXPECT_FALSE(waitForLine(host, says, 0, 30s).empty()) << both();
    EXPECT_FALSE(waitForLine(viewer, says, 0, 30s).empty()) << both();
    quit();
}

}  // namespace
}  // namespace vexa
