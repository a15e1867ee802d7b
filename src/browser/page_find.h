#pragma once
// Find in page for one browser window: whether the bar shows, the text, whether the latest search
// matched, and the page it searches (held weakly). Searches are not queued: each new search or close
// supersedes the earlier ones, and only the latest search's answer is recorded. Main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/signal.h"

namespace vexa::browser {

// The name of the main menu's find commands; object: the tab list meant, info {"action": show|next|previous}.
inline constexpr const char* browserFindAction = "VEXA.browserFindAction";

// One page's own text search, wrapping around and ignoring case.
class PageFinder {
public:
    virtual ~PageFinder() = default;
    // `done` gets whether the page has a match; answers come in the order of the searches.
    virtual void find(const std::string& text, bool backwards, std::function<void(bool matchFound)> done) = 0;
    // Ends the search: highlights go.
    virtual void clear() = 0;
};

class BrowserPageFind : public std::enable_shared_from_this<BrowserPageFind> {
public:
    enum class Direction { forwards, backwards };

    static std::shared_ptr<BrowserPageFind> create();

    Published<bool> isPresented{false};
    Published<int> focusRequest{0};
    Published<std::optional<bool>> matchFound;
    const Published<std::string>& query() const { return query_; }
    [[nodiscard]] Subscription observeQuery(std::function<void(const std::string&)> handler) {
        return query_.observe(std::move(handler));
    }
    // A different text searches forwards.
    void setQuery(std::string text);

    void present(const std::shared_ptr<PageFinder>& page);
    void search(Direction direction);
    void findNext(bool backwards) { search(backwards ? Direction::backwards : Direction::forwards); }
    void close();

    std::shared_ptr<PageFinder> page() const { return page_.lock(); }
    std::uint64_t request() const { return request_; }

private:
    BrowserPageFind() = default;

    Published<std::string> query_;
    std::weak_ptr<PageFinder> page_;
    std::uint64_t request_ = 0;
};

}  // namespace vexa::browser
