// The device lists' title bar and table card in a window of the test display: where the search field
// stands at each width and what its clear icon does, and a table as tall as its rows until the window is
// short of room.
#include "dashboard/views/device_table.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "dashboard/views/testing/status_fixture.h"

namespace vexa::dashboard::views {
namespace {

class DeviceTableTest : public testing::StatusViewsTest {};

TEST_F(DeviceTableTest, TheSearchFieldStandsInTheBarWhenWideUnderItOtherwiseAndGoesWithAnEmptyList) {
    struct Case {
        const char* what;
        int total;
        std::string search;
        double width;
        bool shown, inBar;
        int fieldWidth;  // in the bar; 0: under it, across the list
    };
    const Case cases[] = {
        {"no devices, no search", 0, "", 700, false, false, 0},
        {"no devices, a search to clear", 0, "x", 700, true, true, 190},
        {"540 is wide", 3, "", 540, true, true, 162},
        {"capped at 190", 3, "", 700, true, true, 190},
        {"539 puts it under the bar", 3, "", 539, true, false, 0},
    };
    auto& header = show(std::make_unique<MacDeviceListHeader>("pairing.paired", "paired.device.search"), 760);
    EXPECT_EQ(std::string(header.searchField().get_name()), "paired.device.search");
    EXPECT_EQ(std::string(header.title().get_text()), localized("pairing.paired"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        header.searchField().set_text(c.search);
        header.update(c.total, c.total, c.width);
        settle();
        auto& field = header.searchField();
        EXPECT_EQ(field.get_mapped(), c.shown);
        if (!c.shown) continue;
        double x = 0, y = 0;
        ASSERT_TRUE(field.translate_coordinates(header.title(), 0, 0, x, y));
        if (c.inBar) {
            EXPECT_NEAR(y + field.get_height() / 2.0, header.title().get_height() / 2.0, 1) << "beside the title";
            graphene_rect_t drawn;
            ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(field.gobj()), GTK_WIDGET(field.gobj()), &drawn));
            EXPECT_EQ(int(drawn.size.width), c.fieldWidth);
        } else {
            EXPECT_GT(y, header.title().get_height()) << "under the title";
            EXPECT_GT(field.get_width(), 600);
        }
    }
    header.searchField().set_text("");
    header.update(3, 3, 700);
    snapshotBoth("device-list-header");
}

// A typed search shows the clear icon, which empties the field; a search of blanks still counts all.
TEST_F(DeviceTableTest, TheClearIconEmptiesTheSearchAndTheCountFollowsTheTrimmedText) {
    auto& header = show(std::make_unique<MacDeviceListHeader>("permissions.title", "receive.device.search"), 760);
    auto& field = header.searchField();
    header.update(5, 5, 700);
    EXPECT_FALSE(field.get_icon_name(Gtk::Entry::IconPosition::SECONDARY).size());
    field.set_text("   ");
    header.update(5, 5, 700);
    EXPECT_EQ(std::string(header.count().get_text()), localizedFormat("device.count", {"5"}));
    EXPECT_TRUE(field.get_icon_name(Gtk::Entry::IconPosition::SECONDARY).size()) << "blanks can be cleared";
    field.set_text("studio");
    header.update(5, 2, 700);
    EXPECT_EQ(std::string(header.count().get_text()), localizedFormat("device.count.limit", {"2", "5"}));
    g_signal_emit_by_name(field.gobj(), "icon-release", GTK_ENTRY_ICON_SECONDARY);
    EXPECT_EQ(std::string(field.get_text()), "");
    g_signal_emit_by_name(field.gobj(), "icon-release", GTK_ENTRY_ICON_PRIMARY);
    EXPECT_EQ(std::string(field.get_text()), "");
}

// The table is as tall as its rows while the window has room, and scrolls inside what it is given
// once it has not; the header row stays above the rows.
TEST_F(DeviceTableTest, TheTableIsAsTallAsItsRowsUntilTheWindowIsShortOfRoom) {
    auto& table = show(std::make_unique<MacDeviceTable>(), 520);
    auto* titles = Gtk::make_managed<Gtk::Label>(localized("device.title"));
    titles->set_xalign(0);
    table.setHeader(*titles);
    auto addRows = [&](int count) {
        for (int n = 0; n < count; ++n) {
            auto* row = Gtk::make_managed<Gtk::Label>("Row " + std::to_string(n));
            row->set_size_request(-1, 40);
            table.rows().append(*row);
        }
    };
    addRows(3);
    window_->set_default_size(520, 600);
    settle();
    EXPECT_EQ(table.scroller().get_height(), 120) << "three rows, no more";
    EXPECT_EQ(titles->get_parent()->get_height(), 34);
    snapshotBoth("device-table-short");
    addRows(30);
    settle();
    EXPECT_EQ(window_->get_height(), 600) << "the rows scroll instead of growing the window";
    EXPECT_LT(table.scroller().get_height(), 600);
    EXPECT_GT(table.scroller().get_vadjustment()->get_upper(), table.scroller().get_height());
}

}  // namespace
}  // namespace vexa::dashboard::views
