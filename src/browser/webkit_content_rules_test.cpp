// The tab's content rule lists as WebKit compiles them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>

#include "base/bytes.h"
#include "browser/content_rules.h"
#include "browser/testing/outcome.h"
#include "platform/webview/content_rule_store.h"

namespace vexa::browser {
namespace {

using platform::webview::ContentRuleError;
using platform::webview::ContentRuleList;
using platform::webview::ContentRuleStore;

// A test gets its own randomly named folder beside the default one, so runs don't share compiled
// lists, and TearDown deletes it whole.
class WebKitContentRules : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        MainLoop::adoptCurrentThread();
        folder_ = ContentRuleStore::defaultFolder().parent_path() / ("rules-" + Uuid::random().string());
        std::filesystem::create_directories(folder_);
        // Planted before the store is made, so that the first test can tell that constructing a
        // store empties its folder.
        std::ofstream(folder_ / "left-from-an-earlier-run") << "x";
        store_ = std::make_shared<ContentRuleStore>(folder_);
    }
    void TearDown() override {
        MainLoop::drain();
        std::filesystem::remove_all(folder_);
    }
    // Starts the compile and runs the main loop until it ends, so callers can read value or error
    // straight away. A timeout is recorded as a failure but the outcome is still returned, which
    // is why callers assert on it before using it.
    std::shared_ptr<testing::Outcome<std::shared_ptr<ContentRuleList>>> compile(const std::string& id,
                                                                                const std::string& json) {
        auto [out, task] = testing::start(ContentRuleStore::compile(store_, id, json));
        EXPECT_TRUE(MainLoop::runUntil([&] { return out->done; }));
        return out;
    }

    std::filesystem::path folder_;
    std::shared_ptr<ContentRuleStore> store_;
};

TEST_F(WebKitContentRules, EveryListOfATabCompiles) {
    EXPECT_FALSE(std::filesystem::exists(folder_ / "left-from-an-earlier-run")) << "the folder starts empty";
    struct Case {
        std::optional<BrowserLoopbackOrigin> origin;
        std::vector<std::uint16_t> extra;
    };
    // No origin at all, a host name with two extra ports, an IPv4 address, and an IPv6 address
    // with TLS, since the origin and ports go into the generated JSON.
    const Case cases[] = {
        {std::nullopt, {}},
        {BrowserLoopbackOrigin{"localhost", 3000, false}, {5173, 8080}},
        {BrowserLoopbackOrigin{"127.0.0.1", 80, false}, {}},
        {BrowserLoopbackOrigin{"::1", 8443, true}, {443}},
    };
    for (const auto& c : cases) {
        const std::string id = ContentRules::localIdentifier("tab", std::nullopt);
        auto out = compile(id, ContentRules::ruleListJSON(c.origin, c.extra));
        // The value is an optional holding a pointer: this checks that the compile produced one,
        // and the next line dereferences both layers.
        ASSERT_TRUE(out->value) << (c.origin ? c.origin->originString() : "default list");
        EXPECT_EQ((*out->value)->identifier(), id);
    }
}

TEST_F(WebKitContentRules, RefusedTextFailsAndRemovalSaysWhetherAListWasThere) {
    // The first text isn't JSON. The second parses as JSON, but its url-filter "((" is an
    // unbalanced regular expression, so the refusal has to come from reading the rule itself.
    for (const char* bad : {"not json", R"([{"trigger":{"url-filter":"(("},"action":{"type":"block"}}])"}) {
        auto out = compile("bad", bad);
        ASSERT_TRUE(out->error) << bad;
        EXPECT_THROW(std::rethrow_exception(out->error), ContentRuleError) << bad;
    }
    ASSERT_TRUE(compile("tab-default", ContentRules::ruleListJSON(std::nullopt, {}))->value);
    // The first pass removes the list compiled above and expects true; the second finds nothing
    // under that identifier and expects false, which is an ordinary answer and not an error.
    for (bool expected : {true, false}) {
        auto [out, task] = testing::start(ContentRuleStore::remove(store_, "tab-default"));
        ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
        EXPECT_EQ(out->value, expected);
    }
}

// Every application made in a process has one; only the one whose tabs compile lists may empty the folder.
TEST_F(WebKitContentRules, ADeferredStoreLeavesItsFolderUntilFirstUsedAndKeepsOneStore) {
    // Written after SetUp's store has already emptied the folder, so its disappearance can be put
    // down to the deferred store: still there after construction, gone after the first get().
    std::ofstream(folder_ / "kept-until-used") << "x";
    platform::webview::DeferredContentRuleStore deferred(folder_);
    EXPECT_TRUE(std::filesystem::exists(folder_ / "kept-until-used"));
    const auto store = deferred.get();
    EXPECT_FALSE(std::filesystem::exists(folder_ / "kept-until-used"));
    EXPECT_EQ(deferred.get(), store);
}

}  // namespace
}  // namespace vexa::browser
