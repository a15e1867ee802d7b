/*
 * Checks how the list treats repeated registration, ended sessions and shells that took outside
 * input. The sessions are real LocalTerminalSession objects over a fake web view, so a test ends
 * one simply by letting go of its last strong reference.
 */
#include "workspace/trusted_terminals.h"

#include <gtest/gtest.h>

#include "terminal/terminal_surface.h"
#include "terminal/testing/fake_web_view.h"

namespace vexa::workspace {
namespace {

class TrustedTerminalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        terminal::TerminalSurface::setWebViewFactory([](const platform::webview::WebViewConfiguration&) {
            return std::make_unique<terminal::testing::FakeWebView>();
        });
    }
    void TearDown() override { terminal::TerminalSurface::setWebViewFactory(nullptr); }
    std::shared_ptr<terminal::LocalTerminalSession> session() { return terminal::LocalTerminalSession::create("/"); }
    // Reads the raw stored list, including entries of ended sessions that liveEntries would leave
    // out.
    std::vector<std::pair<Uuid, pid_t>> stored() const {
        std::vector<std::pair<Uuid, pid_t>> out;
        for (const auto& e : list.entries.get()) out.emplace_back(e.id, e.processID);
        return out;
    }
    TrustedTerminals list;
};

TEST_F(TrustedTerminalsTest, registeringAgainKeepsOneEntryWithTheLaterProcessAtTheEnd) {
    auto a = session(), b = session();
    list.registerTab(a->id(), 100, a);
    list.registerTab(b->id(), 200, b);
    int announcements = 0;
    // Observing starts after the first two registrations, so the count covers the third one alone.
    auto sub = list.entries.observe([&](const auto&) { ++announcements; });
    list.registerTab(a->id(), 101, a);
    EXPECT_EQ(stored(), (std::vector<std::pair<Uuid, pid_t>>{{b->id(), 200}, {a->id(), 101}}));
    EXPECT_EQ(announcements, 2);  // the removal and the append
}

TEST_F(TrustedTerminalsTest, aGoneSessionIsIgnoredAtOnceAndDroppedAtTheNextChange) {
    auto kept = session();
    list.registerTab(kept->id(), 1, kept);
    Uuid goneID;
    {
        // This is the only strong reference; leaving the scope ends the session while its entry
        // stays in the list.
        auto gone = session();
        goneID = gone->id();
        list.registerTab(goneID, 2, gone);
    }
    EXPECT_FALSE(list.contains(goneID));
    EXPECT_TRUE(list.contains(kept->id()));
    ASSERT_EQ(list.liveEntries().size(), 1u);
    EXPECT_EQ(list.entries->size(), 2u);  // reading changes nothing
    // No entry has this id, so what shrinks the list from two to one is the check for ended
    // sessions.
    list.remove(Uuid::random());          // an unlisted id still drops the gone entries
    EXPECT_EQ(stored(), (std::vector<std::pair<Uuid, pid_t>>{{kept->id(), 1}}));
    list.remove(kept->id());
    EXPECT_TRUE(list.entries->empty());
}

TEST_F(TrustedTerminalsTest, aTabThatTookOutsideInputStaysListedButVouchesForNothing) {
    auto tab = session();
    list.registerTab(tab->id(), 7, tab);
    EXPECT_TRUE(list.vouchesFor(tab->id()));
    EXPECT_FALSE(list.receivedOutsideInput(tab->id()));
    // One byte is enough to switch the answer; the session stays alive, so the tab is still
    // contained.
    tab->writeFromOutside(Bytes{'x'});
    EXPECT_TRUE(list.contains(tab->id()));
    EXPECT_FALSE(list.vouchesFor(tab->id()));
    EXPECT_TRUE(list.receivedOutsideInput(tab->id()));
    // A tab that was never registered is refused in the same way as one with outside input.
    EXPECT_FALSE(list.vouchesFor(Uuid::random()));
}

}  // namespace
}  // namespace vexa::workspace
