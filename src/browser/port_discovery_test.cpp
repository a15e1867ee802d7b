/*
 * Drives the port discovery through a fake view that stores message handlers and evaluation
 * callbacks instead of running scripts. The test changes the view's address, triggers queries
 * through detectedPorts or a stored handler, and then calls the stored callbacks in an order of
 * its choosing. The list of delivered port lists shows which answers got through, and the number
 * of stored queries shows when the page was asked at all.
 */
#include "browser/port_discovery.h"

#include <gtest/gtest.h>

#include <map>

namespace vexa::browser {
namespace {

using platform::webview::BrowsingView;
using platform::webview::ContentRuleList;

// A view whose evaluations wait until the test answers them.
class QueryView : public BrowsingView {
public:
    // Stands for the address of the page on show, which detectedPorts reads through url(); empty
    // means no page.
    std::optional<std::string> current;
    // Callbacks stay here after being called, so indexes never shift and a test can answer the
    // same query twice.
    std::vector<std::function<void(std::optional<std::string>, std::string)>> queries;
    std::map<std::string, std::function<void(const std::string&)>> handlers;

    void load(const std::string&) override {}
    void loadEmpty() override {}
    void reload() override {}
    void stopLoading() override {}
    std::optional<std::string> historyURL(bool) const override { return std::nullopt; }
    void go(bool) override {}
    bool hasCurrentItem() const override { return current.has_value(); }
    std::optional<std::string> currentItemURL() const override { return current; }
    std::optional<std::string> url() const override { return current; }
    std::optional<std::string> title() const override { return std::nullopt; }
    bool isLoading() const override { return false; }
    double progress() const override { return 1; }
    bool canGoBack() const override { return false; }
    bool canGoForward() const override { return false; }
    std::optional<Bytes> serverCertificate() const override { return std::nullopt; }
    bool hasOnlySecureContent() const override { return true; }
    void addRules(const std::shared_ptr<ContentRuleList>&) override {}
    void removeRules(const std::shared_ptr<ContentRuleList>&) override {}
    void setUserAgent(const std::optional<std::string>&) override {}
    void allowCertificate(const Bytes&, const std::string&) override {}
    void addMessageHandler(const std::string& name, const std::string&,
                           std::function<void(const std::string&)> receive) override {
        // Keyed by handler name alone, with the world ignored, so a second handler of the same
        // name would replace the first.
        handlers[name] = std::move(receive);
    }
    void evaluate(const std::string&, const std::string&,
                  std::function<void(std::optional<std::string>, std::string)> done) override {
        queries.push_back(std::move(done));
    }
};

TEST(BrowserPortDiscoveryQueries, OnlyTheLatestQueryOfTheActiveViewIsDelivered) {
    std::vector<std::vector<std::uint16_t>> delivered;
    auto discovery = BrowserPortDiscovery::create([&](auto ports) { delivered.push_back(ports); });
    // Both views get the same handler name but separate maps, so the test can send a signal from
    // either one.
    QueryView view, other;
    discovery->install(view);
    discovery->install(other);

    view.current = "http://localhost:5173/";
    discovery->detectedPorts(view);
    view.current = "http://localhost:5173/second";
    discovery->detectedPorts(view);
    ASSERT_EQ(view.queries.size(), 2u);
    // The newer query is answered first. The two calls raised the revision to 1 and 2, then to 3
    // and 4, so the first query carries 2 and its answer no longer matches the current 4.
    view.queries[1]("[9000]", "");
    view.queries[0]("[8080]", "");
    EXPECT_EQ(delivered, (std::vector<std::vector<std::uint16_t>>{{}, {}, {9000}}))
        << "each query starts empty; the first query's late answer is dropped";

    other.handlers.at(BrowserPortDiscovery::handlerName)("null");
    EXPECT_TRUE(other.queries.empty()) << "a signal from a view that is not the active one is ignored";
    // A signal asks again without delivering an empty list, which is why the count of deliveries
    // is still 3 after the two useless answers below.
    view.handlers.at(BrowserPortDiscovery::handlerName)("null");
    ASSERT_EQ(view.queries.size(), 3u);
    // The revision hasn't moved between these two calls, so each answer is turned down on its own
    // grounds: the first has no value, the second is an object rather than an array.
    view.queries[2](std::nullopt, "the page is being replaced");
    view.queries[2]("{}", "");
    EXPECT_EQ(delivered.size(), 3u) << "failed and non-array answers change nothing";

    view.current = "https://example.com/";
    // The empty list goes out before the address is examined, so leaving the loopback page
    // withdraws the old ports even though no query follows.
    discovery->detectedPorts(view);
    EXPECT_EQ(view.queries.size(), 3u) << "another site is not asked";
    EXPECT_EQ(delivered.back(), std::vector<std::uint16_t>{});
    view.handlers.at(BrowserPortDiscovery::handlerName)("null");
    EXPECT_EQ(view.queries.size(), 3u) << "nothing active: signals are ignored";
}

}  // namespace
}  // namespace vexa::browser
