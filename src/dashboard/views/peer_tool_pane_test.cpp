#include "dashboard/views/peer_tool_pane.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/views/dashboard_links.h"
#include "guest/guest_connection_model.h"
#include "transport/testing/scripted_link.h"
#include "transport/transport.h"
#include "ui/testing/window_fixture.h"

namespace vexa::dashboard::views {
namespace {

using Kind = workspace::MacPeerToolTab::Kind;

// A tool's content that records what its pane tells it.
class RecordingToolView final : public ui::WidgetToolView {
public:
    RecordingToolView() : WidgetToolView(gtk_label_new("content")) {}
    void setSelected(bool selected) override { told.push_back(selected); }
    std::vector<bool> told;
};

struct PeerToolPaneTest : ui::testing::WindowTest {
    std::shared_ptr<workspace::MacPeerToolTab> tab(Kind kind) {
        return std::make_shared<workspace::MacPeerToolTab>(kind, workspace::RemotePeer{nullptr, "Studio", nullptr});
    }
};

// The pane shows its kind's content, tells it of each change of selection once, and keeps it (and its
// widget) exactly as long as itself.
TEST_F(PeerToolPaneTest, ThePaneShowsItsKindsContentTellsItOfSelectionChangesAndKeepsItWhileItLives) {
    std::weak_ptr<RecordingToolView> built;
    const PeerToolContents contents = {{Kind::browser, [&](const std::shared_ptr<workspace::MacPeerToolTab>&, const auto&) {
                                            auto view = std::make_shared<RecordingToolView>();
                                            built = view;
                                            return view;
                                        }}};
    auto pane = std::make_unique<MacPeerToolPane>(tab(Kind::browser), contents);
    auto content = built.lock();
    ASSERT_TRUE(content);
    EXPECT_EQ(pane->content(), content.get());
    EXPECT_EQ(gtk_widget_get_parent(content->widget()), pane->widget());
    EXPECT_STREQ(gtk_widget_get_name(pane->widget()), "peer.tool.browser");

    for (bool selected : {true, true, false, false, true}) pane->setSelected(selected);
    EXPECT_EQ(content->told, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(pane->selectionChanges(), 3);

    GtkWidget* widget = content->widget();
    g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&widget));
    content.reset();
    ASSERT_FALSE(built.expired());
    pane.reset();
    EXPECT_TRUE(built.expired());
    EXPECT_EQ(widget, nullptr);
}

// A kind without content, or whose builder makes none (the peer lacks the channel), shows the placeholder
// naming the tool and the peer.
TEST_F(PeerToolPaneTest, WithoutContentThePaneShowsThePlaceholder) {
    const PeerToolContents contents = {
        {Kind::files, [](const std::shared_ptr<workspace::MacPeerToolTab>&, const auto&) { return nullptr; }}};
    for (auto kind : {Kind::screen, Kind::files}) {
        MacPeerToolPane pane(tab(kind), contents);
        EXPECT_EQ(pane.content(), nullptr);
        GtkWidget* shown = gtk_widget_get_first_child(pane.widget());
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(std::string(gtk_widget_get_name(shown)),
                  std::string("peer.tool.placeholder.") + (kind == Kind::screen ? "screen" : "files"));
        pane.setSelected(true);
        EXPECT_TRUE(pane.isSelected());
    }
}

// Closing a guest's screen tab stops the clipboard following that guest and leaves its connection
// running; closing a registered peer's screen tab without a screen session only marks the tab.
TEST_F(PeerToolPaneTest, ClosingAGuestsScreenTabStopsItsClipboardSyncOnly) {
    auto model = guest::GuestConnectionModel::create(
        transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>(), clock), {});
    model->screen()->clipboard.clipboardEnabled.set(true);
    const auto phase = model->phase.get();
    auto guestTab = std::make_shared<workspace::MacPeerToolTab>(Kind::screen,
                                                                workspace::RemotePeer{nullptr, "Guest 1", model});
    auto pane = makePeerToolPane(guestTab, {}, app::views::peerScreenControls());
    ASSERT_TRUE(pane);
    EXPECT_TRUE(model->screen()->clipboard.clipboardEnabled.get()) << "building the pane changes nothing";
    guestTab->close();
    EXPECT_TRUE(guestTab->isClosed());
    EXPECT_FALSE(model->screen()->clipboard.clipboardEnabled.get());
    EXPECT_EQ(model->phase.get(), phase) << "the guest connection goes on";

    auto registeredTab = tab(Kind::screen);
    auto registeredPane = makePeerToolPane(registeredTab, {}, app::views::peerScreenControls());
    registeredTab->close();
    EXPECT_TRUE(registeredTab->isClosed());
}

}  // namespace
}  // namespace vexa::dashboard::views
