/*
 * Checks the page search's state against a fake page whose answers the test releases by hand. The
 * tests present a page, start searches through setQuery or findNext, and let answer complete the
 * oldest waiting one, which plays out late and superseded answers in a fixed order. Results are
 * read from matchFound, which is empty as long as no answer counts, and from the number of times
 * the page was told to clear.
 */
#include "browser/page_find.h"

#include <gtest/gtest.h>

#include <deque>

namespace vexa::browser {
namespace {

// Answers only when the test says so, in order, as the engine does.
struct SteeredPage : PageFinder {
    struct Search {
        std::string text;
        bool backwards;
        std::function<void(bool)> done;
    };
    std::deque<Search> pending;
    int clears = 0;
    void find(const std::string& text, bool backwards, std::function<void(bool)> done) override {
        pending.push_back({text, backwards, std::move(done)});
    }
    void clear() override { ++clears; }
    // The search leaves the queue before its callback runs, so a callback that starts another
    // search appends to a consistent queue. Some search must be pending, since front() on an empty
    // deque is undefined.
    void answer(bool found) {
        auto search = std::move(pending.front());
        pending.pop_front();
        search.done(found);
    }
};

TEST(BrowserPageFindState, OnlyTheLatestSearchsAnswerCounts) {
    auto find = BrowserPageFind::create();
    auto page = std::make_shared<SteeredPage>();
    find->present(page);
    EXPECT_TRUE(find->isPresented.get());
    EXPECT_EQ(find->focusRequest.get(), 1);
    find->setQuery("a");
    find->setQuery("ab");
    ASSERT_EQ(page->pending.size(), 2u);
    page->answer(true);  // for "a", superseded
    EXPECT_EQ(find->matchFound.get(), std::nullopt);
    page->answer(false);
    EXPECT_EQ(find->matchFound.get(), std::optional<bool>(false));
    // Both earlier searches are answered, so this one is alone in the queue and the count checked
    // below stays at 1 only if the repeated text starts nothing.
    find->findNext(true);
    EXPECT_EQ(find->matchFound.get(), std::nullopt);  // the hint goes as the next search starts
    EXPECT_TRUE(page->pending.back().backwards);
    find->setQuery("ab");  // the same text again searches nothing
    EXPECT_EQ(page->pending.size(), 1u);
}

TEST(BrowserPageFindState, AnEmptiedQueryLeavesNoAnswer) {
    auto find = BrowserPageFind::create();
    auto page = std::make_shared<SteeredPage>();
    find->present(page);
    find->setQuery("x");
    page->answer(true);
    find->setQuery("");
    // The search for "x" has already left the queue, so this answers the one for the empty text,
    // and its false must not show up as a failed match.
    page->answer(false);
    EXPECT_EQ(find->matchFound.get(), std::nullopt);
}

TEST(BrowserPageFindState, ClosingDropsAPendingAnswerClearsThePageAndTheQuery) {
    auto find = BrowserPageFind::create();
    auto page = std::make_shared<SteeredPage>();
    find->present(page);
    find->setQuery("x");
    find->close();
    EXPECT_EQ(page->clears, 1);
    // The fake page still holds the closed search's callback, so running it now shows whether a
    // late answer can bring a result back.
    page->answer(true);
    EXPECT_FALSE(find->isPresented.get());
    EXPECT_EQ(find->query().get(), "");
    EXPECT_EQ(find->matchFound.get(), std::nullopt);
    EXPECT_EQ(find->page(), nullptr);
    find->close();  // nothing to clear
    EXPECT_EQ(page->clears, 1);
}

TEST(BrowserPageFindState, AnotherPageStartsAfreshAndTheSamePageKeepsTheQuery) {
    auto find = BrowserPageFind::create();
    auto first = std::make_shared<SteeredPage>(), second = std::make_shared<SteeredPage>();
    find->present(first);
    find->setQuery("word");
    find->present(first);
    EXPECT_EQ(find->query().get(), "word");
    EXPECT_EQ(find->focusRequest.get(), 2);
    find->present(second);
    EXPECT_EQ(find->query().get(), "");
    EXPECT_EQ(first->clears, 1);
    EXPECT_TRUE(find->isPresented.get());
}

TEST(BrowserPageFindState, AGonePageMakesSearchesDoNothing) {
    auto find = BrowserPageFind::create();
    auto page = std::make_shared<SteeredPage>();
    find->present(page);
    // The test gives up its own reference before searching, so the calls below must cope with a
    // page that nobody else keeps alive.
    page.reset();
    find->setQuery("x");
    find->findNext(false);
    EXPECT_EQ(find->matchFound.get(), std::nullopt);
}

}  // namespace
}  // namespace vexa::browser
