// The licences: the reflow of hard-wrapped texts and the list of a folder as tables, then the window on
// the test display with a fixture folder and with the licences the build ships.
#include "app/views/licenses_window.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/strings.h"
#include "app/views/appearance_controller.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"

#include <gdk/x11/gdkx.h>

namespace vexa::app::views {
namespace {

using namespace std::chrono_literals;

TEST(LicenseText, ParagraphsBecomeLinesAndCopyrightNoticesKeepTheirs) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"notices, then a wrapped sentence",
         "Copyright (c) 2014 The xterm.js authors\nCopyright (c) 2012 Christopher Jeffrey\n\n"
         "Permission is hereby granted, free of charge,\n    to any person obtaining a copy\n",
         "Copyright (c) 2014 The xterm.js authors\nCopyright (c) 2012 Christopher Jeffrey\n\n"
         "Permission is hereby granted, free of charge, to any person obtaining a copy"},
        {"CRLF line ends", "Copyright A\r\nCopyright B\r\n\r\nOne\r\ntwo\r\n", "Copyright A\nCopyright B\n\nOne two"},
        {"runs of blank lines and blanks around them", "\n\n  first\t\n \t\n\n\nsecond  \n\n\n",
         "first\n\nsecond"},
        {"only some lines are notices", "Copyright A\nand others\n", "Copyright A and others"},
        {"a notice in lower case is a sentence", "copyright a\nCopyright B\n", "copyright a Copyright B"},
        {"blank lines only", " \n\t\n\r\n", ""},
        {"nothing", "", ""},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the row's name in the message tells
    // which case failed.
    for (const auto& c : cases) EXPECT_EQ(reflowLicenseText(c.text), c.shown) << c.name;
}

// Empties the folder before filling it, so files left by an aborted run can't turn up in a list.
// Each file's text holds its own name and one hard wrap, so a test can tell whose text is shown
// and that it was reflowed. The caller removes the folder.
std::filesystem::path fixtureFolder(const char* name, const std::vector<std::string>& files) {
    auto folder = std::filesystem::path(g_get_user_runtime_dir()) / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // test reads the folder.
    for (const auto& file : files) std::ofstream(folder / file) << file << " terms\nwrapped here\n";
    return folder;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> names(const std::vector<OpenSourceLicense>& licenses) {
    std::vector<std::string> out;
    for (const auto& license : licenses) out.push_back(license.name);
    return out;
}

// Case is ignored and digits compare as numbers: "A" comes before "b", and "item9" before
// "item10". NOTICE.txt lacks the "-LICENSE.txt" ending and c-LICENSE.md has another extension, so
// neither is listed.
TEST(LicenseList, NamesSortAsAFileManagerSortsThemAndOtherFilesAreLeftOut) {
    const auto folder = fixtureFolder("vexa-licenses-list", {"b-LICENSE.txt", "A-LICENSE.txt", "item10-LICENSE.txt",
                                                              "item9-LICENSE.txt", "NOTICE.txt", "c-LICENSE.md"});
    const auto licenses = openSourceLicenses(folder);
    EXPECT_EQ(names(licenses), (std::vector<std::string>{"A", "b", "item9", "item10"}));
    EXPECT_EQ(licenses.front().file, folder / "A-LICENSE.txt");
    EXPECT_TRUE(openSourceLicenses(folder / "missing").empty());

    // The page's and the native libraries' folders make one list in the same order.
    const auto native = fixtureFolder("vexa-licenses-native", {"libc6-LICENSE.txt", "item2-LICENSE.txt"});
    // The missing folder in the middle adds nothing and doesn't keep the third from being read.
    // "item2" lands between "b" and "item9", which shows that the merged list is sorted as a whole
    // and not folder by folder.
    const auto both = openSourceLicenses({folder, folder / "missing", native});
    EXPECT_EQ(names(both), (std::vector<std::string>{"A", "b", "item2", "item9", "item10", "libc6"}));
    // Index 2 is "item2": after the merge an entry still points into the folder it came from.
    EXPECT_EQ(both.at(2).file, native / "item2-LICENSE.txt");
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(native);
}

class LicensesWindowTest : public ui::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        appearance = std::make_unique<AppearanceController>(UserDefaults::inMemory(), nullptr);
        appearance->start();
    }
    void TearDown() override {
        // window() is null when a test has already closed the window. An open one is destroyed
        // here, while the base fixture is still up; the member's own destructor runs only after
        // TearDown has returned.
        if (auto* window = licensesWindow.window()) gtk_window_destroy(window);
        WindowTest::TearDown();
    }
    std::unique_ptr<AppearanceController> appearance;
    OpenSourceLicensesWindow licensesWindow;
};

TEST_F(LicensesWindowTest, OneWindowShowsTheFirstLicenceAndReadsTheFolderAgainWhenReopened) {
    const auto folder = fixtureFolder("vexa-licenses-window", {"b-LICENSE.txt", "A-LICENSE.txt", "item10-LICENSE.txt",
                                                                "item9-LICENSE.txt", "readme.txt"});
    // A licence that is not text shows nothing.
    { std::ofstream(folder / "broken-LICENSE.txt", std::ios::binary) << std::string("\xff\xfe\x00\x01", 4); }
    auto& licenses = licensesWindow;
    licenses.present(folder);
    GtkWindow* window = licenses.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(std::string(gtk_window_get_title(window)), localized("about.licenses"));
    int width = 0, height = 0;
    gtk_window_get_default_size(window, &width, &height);
    EXPECT_EQ(width, 720);
    EXPECT_EQ(height, 500);
    // "broken" is listed although its contents can't be shown, because the list goes by file
    // names. readme.txt is left out.
    EXPECT_EQ(names(licenses.licenses()), (std::vector<std::string>{"A", "b", "broken", "item9", "item10"}));
    EXPECT_EQ(licenses.selectedName(), "A");
    EXPECT_EQ(licenses.detailText(), "A-LICENSE.txt terms wrapped here");

    // This folder doesn't exist, so reading it would leave an empty list. The five entries that
    // remain prove that the argument is ignored while a window is open.
    licenses.present(folder / "elsewhere");
    EXPECT_EQ(licenses.window(), window) << "a second present brings the same window forward";
    EXPECT_EQ(licenses.licenses().size(), 5u);

    // Emitting the signal runs the handler connected to the row, which a direct call of select()
    // would bypass.
    g_signal_emit_by_name(licenses.row("item10"), "clicked");
    EXPECT_EQ(licenses.selectedName(), "item10");
    EXPECT_EQ(licenses.detailText(), "item10-LICENSE.txt terms wrapped here");
    // The text of "item10" was on show before, so the empty string also proves that the old text
    // is cleared.
    g_signal_emit_by_name(licenses.row("broken"), "clicked");
    EXPECT_EQ(licenses.detailText(), "");

    gtk_window_close(window);
    // Waits up to ten seconds for the window to be forgotten, so the test holds whether the close
    // is handled at once or by the main loop. The local `window` pointer must not be used from
    // here on.
    MainLoop::runUntil([&] { return !licenses.window(); }, 10s);
    EXPECT_FALSE(licenses.window());
    // Written while no window is open. "a0" sorts right after "A", so finding it at index 1 takes
    // a fresh read of the folder.
    std::ofstream(folder / "a0-LICENSE.txt") << "new";
    licenses.present(folder);
    EXPECT_EQ(names(licenses.licenses()).front(), "A");
    EXPECT_EQ(names(licenses.licenses()).at(1), "a0");
    // "broken" was selected when the window closed, so "A" can't be a selection carried over.
    EXPECT_EQ(licenses.selectedName(), "A") << "selected afresh";
    std::filesystem::remove_all(folder);
}

// The window's own Close button, and Escape as a person presses it, each close it.
TEST_F(LicensesWindowTest, ItsCloseButtonAndEscapeCloseIt) {
    ASSERT_TRUE(GDK_IS_X11_DISPLAY(gdk_display_get_default())) << "the key press needs the X server";
    const auto folder = fixtureFolder("vexa-licenses-close", {"A-LICENSE.txt"});
    // Both rounds use the same object, so the second also covers opening again after a close.
    for (const std::string way : {"button", "Escape"}) {
        licensesWindow.present(folder);
        ASSERT_TRUE(licensesWindow.window()) << way;
        ASSERT_TRUE(licensesWindow.closeButton()) << way;
        EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(licensesWindow.closeButton()))),
                  localized("action.close"));
        // The window has to be up before the input is sent, above all for the key, which travels
        // through the X server.
        ui::testing::settleWindow(GTK_WIDGET(licensesWindow.window()));
        if (way == "button") {
            g_signal_emit_by_name(licensesWindow.closeButton(), "clicked");
        } else {
            std::string why;
            ASSERT_TRUE(ui::testing::sendKey(GTK_WIDGET(licensesWindow.window()), "Escape", why)) << why;
        }
        EXPECT_TRUE(MainLoop::runUntil([&] { return !licensesWindow.window(); }, 10s)) << way << " did not close it";
    }
    std::filesystem::remove_all(folder);
}

// Without an argument present() takes the shipped folders. The checks look for single names and
// not for the full list, so another component can be added without breaking them.
TEST_F(LicensesWindowTest, TheShippedLicencesOpenOnXterm) {
    auto& licenses = licensesWindow;
    licenses.present();
    ASSERT_TRUE(licenses.window());
    const auto shipped = names(licenses.licenses());
    EXPECT_NE(std::find(shipped.begin(), shipped.end(), "xterm"), shipped.end());
    EXPECT_NE(std::find(shipped.begin(), shipped.end(), "addon-fit"), shipped.end());
    // The native libraries the programs link, and the JSON headers compiled in.
    for (const char* package : {"libc6", "libgtk-4-1", "libwebkitgtk-6.0-4", "nlohmann-json3-dev"})
        EXPECT_NE(std::find(shipped.begin(), shipped.end(), package), shipped.end()) << package;
    // "addon-fit" and "libc6" come before "xterm" by name, so the shipped list doesn't simply open
    // on the alphabetically first licence.
    EXPECT_EQ(licenses.selectedName(), "xterm");
    EXPECT_NE(licenses.detailText().find("Copyright"), std::string::npos);
    ui::testing::settleWindow(GTK_WIDGET(licenses.window()));
    ui::testing::saveWindowPng(*Glib::wrap(licenses.window()), ui::testing::artifacts() / "licenses-window.png");
}

}  // namespace
}  // namespace vexa::app::views
