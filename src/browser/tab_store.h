#pragma once
// The pinned tabs a viewer remembers per paired host, so that the next browser window for that host
// opens them again. Only pinned tabs with a web address are kept. Main thread.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/user_defaults.h"

namespace vexa::browser {

struct BrowserTabSession {
    struct Page {
        std::optional<std::string> url;    // only a web address
        std::optional<std::string> title;  // none without an address
        std::optional<bool> pinned;        // true or none, never false

        Page() = default;
        Page(std::optional<std::string> url, std::optional<std::string> title, bool pinned);
        bool operator==(const Page&) const = default;
    };

    std::vector<Page> pages;
    std::ptrdiff_t selectedIndex = 0;

    bool operator==(const BrowserTabSession&) const = default;

    // The pinned pages with a web address, in order; the selection follows its page, or is 0 when the
    // selected page was dropped. None when nothing is kept.
    static std::optional<BrowserTabSession> forPinnedPages(const std::vector<Page>& pages, std::ptrdiff_t selected);

    UserDefaults::Json json() const;
    // None for anything that is not a session of this shape with an index inside its pages.
    static std::optional<BrowserTabSession> fromJSON(const UserDefaults::Json& json);
};

struct BrowserTabStore {
    static constexpr const char* keyPrefix = "browser.tabs.v1.";

    Uuid registration;
    std::shared_ptr<UserDefaults> defaults;

    std::string key() const { return keyPrefix + registration.string(); }
    std::optional<BrowserTabSession> load() const;
    // A session of one page without an address removes the entry instead.
    void save(const BrowserTabSession& session) const;
    void remove() const { defaults->remove(key()); }
};

}  // namespace vexa::browser
