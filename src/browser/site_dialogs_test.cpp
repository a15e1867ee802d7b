#include "browser/site_dialogs.h"

#include <gtest/gtest.h>

namespace vexa::browser {
namespace {

using platform::webview::FileChoice;
using platform::webview::PageDialog;

// What the page received for each of its dialogs, in order; "cancelled" for none.
struct Page {
    std::vector<std::string> answers;
    PageDialog dialog(PageDialog::Kind kind, std::string message = "m", std::string defaultText = {}) {
        return PageDialog{kind, std::move(message), std::move(defaultText),
                          [this](std::optional<std::string> text) { answers.push_back(text.value_or("cancelled")); }};
    }
};

const std::optional<std::string> address = std::string("https://localhost:8443/page");

TEST(BrowserSiteDialogRequests, AreShownOneAtATimeAndAnsweredOnce) {
    BrowserSiteDialogs dialogs;
    Page page;
    dialogs.show(page.dialog(PageDialog::Kind::alert), address);
    EXPECT_EQ(page.answers, std::vector<std::string>{"cancelled"}) << "unavailable: cancelled at once";

    dialogs.setAvailable(true);
    dialogs.show(page.dialog(PageDialog::Kind::prompt, "name?", "Ada"), address);
    ASSERT_TRUE(dialogs.request().get());
    const auto first = dialogs.request().get()->id;
    EXPECT_EQ(dialogs.request().get()->kind, BrowserSiteDialogs::Request::Kind::prompt);
    EXPECT_EQ(dialogs.request().get()->origin, "https://localhost:8443");
    EXPECT_EQ(dialogs.input(), "Ada");

    dialogs.show(page.dialog(PageDialog::Kind::alert), address);
    EXPECT_EQ(page.answers.size(), 2u) << "a second dialog completes at once";
    EXPECT_EQ(dialogs.request().get()->id, first) << "the first stays";

    dialogs.setInput("");
    dialogs.finish(Uuid::random(), "late");
    EXPECT_TRUE(dialogs.request().get()) << "an answer for another request is ignored";
    dialogs.accept(first);
    dialogs.accept(first);
    EXPECT_EQ(page.answers, (std::vector<std::string>{"cancelled", "cancelled", ""}));
    EXPECT_FALSE(dialogs.request().get());
    EXPECT_EQ(dialogs.input(), "");
}

TEST(BrowserSiteDialogRequests, LosingAvailabilityCancelsWhatIsPending) {
    BrowserSiteDialogs dialogs;
    Page page;
    bool chooserClosed = false;
    std::optional<BrowserSiteDialogs::FileRequest> shown;
    dialogs.presentFileChooser = [&](const BrowserSiteDialogs::FileRequest& request) {
        shown = request;
        return true;
    };
    dialogs.closeFileChooser = [&] { chooserClosed = true; };
    std::vector<std::optional<std::vector<std::string>>> files;
    auto choice = [&](bool multiple) {
        return FileChoice{multiple, [&](std::optional<std::vector<std::string>> paths) { files.push_back(paths); }};
    };

    dialogs.setAvailable(true);
    dialogs.show(page.dialog(PageDialog::Kind::confirm), address);
    dialogs.showFileChooser(choice(true));
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->multiple);
    dialogs.showFileChooser(choice(false));
    ASSERT_EQ(files.size(), 1u) << "a second chooser gets nothing at once";
    EXPECT_FALSE(files[0]);

    dialogs.setAvailable(false);
    EXPECT_EQ(page.answers, std::vector<std::string>{"cancelled"});
    EXPECT_TRUE(chooserClosed);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_FALSE(files[1]);
    dialogs.finishFileChooser(shown->id, std::vector<std::string>{"/late"});
    EXPECT_EQ(files.size(), 2u) << "the closed chooser's late answer is ignored";
    dialogs.setAvailable(false);
    EXPECT_EQ(page.answers.size(), 1u);

    dialogs.setAvailable(true);
    EXPECT_FALSE(dialogs.request().get()) << "coming back brings nothing back";
    dialogs.presentFileChooser = [](const BrowserSiteDialogs::FileRequest&) { return false; };
    dialogs.showFileChooser(choice(false));
    ASSERT_EQ(files.size(), 3u) << "a page not in a window gets no files";
    EXPECT_FALSE(files[2]);
}

TEST(BrowserSiteDialogTitles, AreTheOriginWithItsPortOnlyWhenNotTheDefault) {
    struct Case {
        const char* protocol;
        const char* host;
        int port;
        std::optional<std::string> title;
    };
    const Case cases[] = {
        {"https", "example.org", 443, "https://example.org"},
        {"https", "example.org", 8443, "https://example.org:8443"},
        {"http", "localhost", 80, "http://localhost"},
        {"http", "localhost", 0, "http://localhost"},
        {"http", "localhost", -1, "http://localhost"},
        {"http", "::1", 3000, "http://[::1]:3000"},
        {"http", "[::1]", 3000, "http://[::1]:3000"},
        {"data", "", 0, std::nullopt},
        {"about", "blank", 0, std::nullopt},
        {"HTTP", "localhost", 80, std::nullopt},
        {"http", "", 80, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " " + c.host);
        EXPECT_EQ(BrowserSiteDialogs::originText(c.protocol, c.host, c.port), c.title);
    }
    EXPECT_EQ(BrowserSiteDialogs::originOfAddress("http://[::1]:3000/x"), "http://[::1]:3000");
    EXPECT_EQ(BrowserSiteDialogs::originOfAddress("about:blank"), std::nullopt);
}

}  // namespace
}  // namespace vexa::browser
