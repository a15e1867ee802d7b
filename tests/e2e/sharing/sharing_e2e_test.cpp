// Terminal sharing between two processes: a host that shares a bash tab in its real page and a viewer
// that opens it in its own, over the real data channel, signalled through a private cloud folder.
#include "base/testing/build_tree.h"
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "base/main_loop.h"
#include "common/peer_fixture.h"
#include "platform/crypto/keys.h"
#include "terminal/terminal_send_queue.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

using e2e::Device;
using e2e::makeDevice;

std::string read(const std::filesystem::path& path) { return e2e::readFile(path); }

class TerminalSharingE2E : public ::testing::Test {
protected:
    void SetUp() override {
        folder = e2e::makeWorkFolder("sharing-e2e");
        std::filesystem::create_directories(folder / "cloud");
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    pid_t start(const std::string& role, const Device& self, const Device& peer) {
        return start(role, self, peer.keyText);
    }
    pid_t start(const std::string& role, const Device& self, const std::string& peerKeys) {
        const auto keys = folder / (role + ".keys");
        std::ofstream(keys) << hexEncode(self.keys);
        std::vector<std::string> args = {std::string(::vexa::testing::binaryDir()) + "/tests/sharing_peer",
                                         role,
                                         (folder / "cloud").string(),
                                         container,
                                         keys.string(),
                                         peerKeys};
        const auto out = folder / (role + ".out");
        return e2e::startPeer(std::move(args), out);
    }
    static int finish(pid_t pid, std::chrono::seconds limit) { return e2e::finishPeer(pid, limit); }

    std::filesystem::path folder;
    std::string container = "iCloud.dev.quenmor.vexa.e2e." + Uuid::random().string();
};

TEST_F(TerminalSharingE2E, TheViewerUsesTheHostsShellAsItsInputPermissionAllows) {
    struct Case {
        const char* hostRole;
        std::vector<std::string> viewerSees;
        std::vector<std::string> hostSees;
    };
    const Case cases[] = {
        {"host",
         {"tabs=1", "input=allowed", "joined", "answer=42", "size=30x100", "created=2", "close=done"},
         {"host-connected", "host-created-tab", "host-close-requested"}},
        {"host-view-only", {"tabs=1", "input=refused", "joined", "close=refused"}, {"host-connected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostRole);
        const Device viewer = makeDevice();
        const Device host = makeDevice();
        const pid_t hosting = start(c.hostRole, host, viewer);
        const pid_t viewing = start("viewer", viewer, host);
        const int viewed = finish(viewing, 170s);
        const int hosted = finish(hosting, 120s);
        const std::string seen = read(folder / "viewer.out");
        const std::string hostSaw = read(folder / (std::string(c.hostRole) + ".out"));
        EXPECT_EQ(viewed, 0) << seen << "the host's side:\n" << hostSaw;
        EXPECT_EQ(hosted, 0) << hostSaw;
        for (const auto& line : c.viewerSees)
            EXPECT_NE(seen.find(line + "\n"), std::string::npos) << line << "\n" << seen;
        for (const auto& line : c.hostSees)
            EXPECT_NE(hostSaw.find(line + "\n"), std::string::npos) << line << "\n" << hostSaw;
        if (std::string(c.hostRole) == "host-view-only") {
            EXPECT_EQ(hostSaw.find("host-close-requested"), std::string::npos) << "a view-only viewer closes nothing";
        }
    }
}

// A viewer that takes live alerts hears each program event of the host's trusted tab once, naming the tab.
TEST_F(TerminalSharingE2E, AViewerHearsEachProgramEventOfTheHostsTabOnce) {
    const Device viewer = makeDevice();
    const Device host = makeDevice();
    const pid_t hosting = start("host-alerts", host, viewer);
    const pid_t viewing = start("viewer-alerts", viewer, host);
    const int viewed = finish(viewing, 170s);
    const int hosted = finish(hosting, 120s);
    const std::string seen = read(folder / "viewer-alerts.out");
    const std::string hostSaw = read(folder / "host-alerts.out");
    EXPECT_EQ(viewed, 0) << seen << "the host's side:\n" << hostSaw;
    EXPECT_EQ(hosted, 0) << hostSaw;
    std::string alerts;
    std::istringstream lines(seen);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("alert=")) alerts += line + "\n";
    EXPECT_EQ(alerts, "alert=question tab=yes\nalert=done tab=yes\n") << seen << "the host's side:\n" << hostSaw;
}

TEST_F(TerminalSharingE2E, TheHostShellsOutputReachesTheViewerWhole) {
    const Device viewer = makeDevice();
    const Device host = makeDevice();
    const pid_t hosting = start("host", host, viewer);
    const pid_t viewing = start("viewer-flow", viewer, host);
    EXPECT_EQ(finish(viewing, 300s), 0) << read(folder / "viewer-flow.out");
    EXPECT_EQ(finish(hosting, 60s), 0) << read(folder / "host.out");
    const std::string seen = read(folder / "viewer-flow.out");
    EXPECT_NE(seen.find("flow=match\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("flow-bytes=8000000\n"), std::string::npos) << seen;
}

// A figure the host printed as "key=value", -1 when missing.
long long figure(const std::string& text, const std::string& key) {
    const auto at = text.find(key + "=");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size() + 1);
}

// A long run (the benchmark makes it 500 MB; this one stays within a test's time).
TEST_F(TerminalSharingE2E, ALongRunArrivesWholeWithTheHostsOutboxPausingTheShellWithinItsBudgets) {
    const Device viewer = makeDevice();
    const Device host = makeDevice();
    setenv("SHARING_FLOW_MB", "64", 1);
    // The viewer falls behind now and then: the host's own page keeps pace with one that never does, and
    // holds the shell back before the outbox has a pause to make.
    setenv("SHARING_FLOW_LAG_MS", "1000", 1);
    const pid_t hosting = start("host", host, viewer);
    const pid_t viewing = start("viewer-flow", viewer, host);
    unsetenv("SHARING_FLOW_MB");
    unsetenv("SHARING_FLOW_LAG_MS");
    EXPECT_EQ(finish(viewing, 300s), 0) << read(folder / "viewer-flow.out");
    EXPECT_EQ(finish(hosting, 60s), 0) << read(folder / "host.out");
    const std::string seen = read(folder / "viewer-flow.out");
    const std::string hostSaw = read(folder / "host.out");
    EXPECT_NE(seen.find("flow=match\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("flow-bytes=64000000\n"), std::string::npos) << seen;
    // The shell was paused and resumed by the outbox, which never went past the attachment's budget,
    // and no more output was out unconfirmed than the window (and the one frame that crossed it).
    EXPECT_GE(figure(hostSaw, "host-pauses"), 1) << hostSaw;
    EXPECT_GE(figure(hostSaw, "host-resumes"), 1) << hostSaw;
    EXPECT_GT(figure(hostSaw, "host-attachment-bytes-max"), 0) << hostSaw;
    EXPECT_LE(figure(hostSaw, "host-attachment-bytes-max"), terminal::TerminalSendQueue::budgetBytes) << hostSaw;
    EXPECT_LE(figure(hostSaw, "host-attachment-frames-max"), terminal::TerminalSendQueue::budgetFrames + 1) << hostSaw;
    EXPECT_LE(
        figure(hostSaw, "host-unconfirmed-max"),
        terminal::TerminalSendQueue::outputWindow + std::int64_t(terminal::TerminalSendQueue::largestMergedOutput))
        << hostSaw;
}

// The lines of a serialized screen that hold text, without the line ends and the page's trailing blanks.
std::vector<std::string> textLines(const std::string& screen) {
    std::vector<std::string> lines;
    std::stringstream in(screen);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.find("line-") != std::string::npos || line.find("printing-") != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

TEST_F(TerminalSharingE2E, ASecondViewerJoiningAPrintingTabEndsWithTheFirstViewersScreen) {
    const Device host = makeDevice();
    const Device printer = makeDevice();
    const Device joiner = makeDevice();
    const pid_t hosting = start("host", host, printer.keyText + "," + joiner.keyText);
    const pid_t printing = start("viewer-printer", printer, host);
    const pid_t joining = start("viewer-joiner", joiner, host);
    EXPECT_EQ(finish(printing, 170s), 0) << read(folder / "viewer-printer.out");
    EXPECT_EQ(finish(joining, 60s), 0) << read(folder / "viewer-joiner.out");
    EXPECT_EQ(finish(hosting, 60s), 0) << read(folder / "host.out");
    const auto first = textLines(read(folder / "printer.screen"));
    const auto second = textLines(read(folder / "joiner.screen"));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), "printing-42-over");
    EXPECT_GT(first.size(), 400u) << "every printed line is in the first viewer's scroll-back";
    // The joiner came in while the lines were printing: its snapshot and the tail after it add up to
    // the same lines, in the same order, as the first viewer saw live.
    EXPECT_EQ(second, first);
}

// Two viewers of one printing tab, each with its own session model on the host. The first may only watch
// and sends, past its own transport's checks, what the host must not act on; the second keeps its output
// and its shell all along. Every text that is no frame ends the first viewer's terminal channel alone,
// and the host serves it again once it opens the channel anew.
TEST_F(TerminalSharingE2E, AHostileViewerLeavesTheOtherViewerServedAndIsServedAgainAfterItsChannelEnds) {
    const Device host = makeDevice();
    const Device hostile = makeDevice();
    const Device steady = makeDevice();
    // The host lets its first registered viewer watch only.
    const pid_t hosting = start("host-two", host, hostile.keyText + "," + steady.keyText);
    const pid_t steadying = start("viewer-steady", steady, host);
    const pid_t attacking = start("viewer-hostile", hostile, host);
    const int attacked = finish(attacking, 330s);
    const int steadied = finish(steadying, 60s);
    const int hosted = finish(hosting, 60s);
    const std::string hostileSaw = read(folder / "viewer-hostile.out");
    const std::string steadySaw = read(folder / "viewer-steady.out");
    const std::string hostSaw = read(folder / "host-two.out");
    EXPECT_EQ(attacked, 0) << hostileSaw << "the other viewer:\n" << steadySaw << "the host:\n" << hostSaw;
    EXPECT_EQ(steadied, 0) << steadySaw << "the host:\n" << hostSaw;
    EXPECT_EQ(hosted, 0) << hostSaw;
    EXPECT_NE(hostileSaw.find("input=refused\n"), std::string::npos) << hostileSaw;

    // Frames the host drops: the hostile viewer keeps its own attachment, and after each round the other
    // viewer still gets ticks, its input still reaches the shell, and its grid is still its own.
    for (const char* round : {"unknown-ids", "host-cases", "without-input"}) {
        SCOPED_TRACE(round);
        EXPECT_NE(hostileSaw.find(std::string("kept=") + round + "\n"), std::string::npos) << hostileSaw;
        EXPECT_NE(steadySaw.find(std::string("served=") + round + "+size\n"), std::string::npos) << steadySaw;
    }
    // Texts that are no frame: the channel of the sender ends, the other viewer is still served, and the
    // sender is served again on a channel opened anew.
    for (const char* text : {"not-json", "bytes-not-base64", "grid-out-of-range", "two-cases", "over-the-size-limit"}) {
        SCOPED_TRACE(text);
        EXPECT_NE(hostileSaw.find(std::string("channel-ended=") + text + "\n"), std::string::npos) << hostileSaw;
        EXPECT_NE(steadySaw.find(std::string("served=") + text + "\n"), std::string::npos) << steadySaw;
        EXPECT_NE(hostileSaw.find(std::string("served-again=") + text + "\n"), std::string::npos) << hostileSaw;
    }
    // Input sent for the other viewer's attachment, or by a viewer that may not type, reached no shell.
    const std::string hostScreen = read(folder / "host.screen");
    const std::string steadyScreen = read(folder / "steady.screen");
    ASSERT_NE(hostScreen.find("steady-7-42"), std::string::npos) << hostScreen;
    for (const auto* screen : {&hostScreen, &steadyScreen}) {
        EXPECT_EQ(screen->find("stolen-16"), std::string::npos) << *screen;
        EXPECT_EQ(screen->find("hostile-9"), std::string::npos) << *screen;
    }
}

// A host whose catalogue breaks its limits, over the real channel: the viewer ends its terminal channel
// and shows why, and lists nothing of it.
TEST_F(TerminalSharingE2E, AViewerRefusesACatalogueOverItsLimitsAndEndsTheChannelWithItsKey) {
    struct Case {
        const char* kind;
        const char* key;
    };
    const Case cases[] = {{"too-large", "terminal.remote.tab.list.too.large"},
                          {"repeated", "terminal.remote.tab.list.invalid"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const Device viewer = makeDevice();
        const Device host = makeDevice();
        const std::string role = std::string("host-catalogue-") + c.kind;
        const pid_t hosting = start(role, host, viewer);
        const pid_t viewing = start("viewer-catalogue", viewer, host);
        const int viewed = finish(viewing, 150s);
        const int hosted = finish(hosting, 60s);
        const std::string seen = read(folder / "viewer-catalogue.out");
        const std::string hostSaw = read(folder / (role + ".out"));
        EXPECT_EQ(viewed, 0) << seen << "the host's side:\n" << hostSaw;
        EXPECT_EQ(hosted, 0) << hostSaw;
        EXPECT_NE(seen.find(std::string("failed=") + c.key + "\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("tabs-listed=no\n"), std::string::npos) << seen;
    }
}

}  // namespace
}  // namespace vexa
