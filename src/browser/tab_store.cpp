/*
 * Reduces a window's pages to the pinned web pages worth keeping, and turns such a session into
 * JSON in the user defaults and back. The Page constructor and forPinnedPages filter on the way
 * in, while fromJSON checks the shape and the index on the way out. An entry that fails those
 * checks reads the same as no entry.
 */
#include "browser/tab_store.h"

#include "browser/address.h"

namespace vexa::browser {

using Json = UserDefaults::Json;

BrowserTabSession::Page::Page(std::optional<std::string> url, std::optional<std::string> title, bool pinned) {
    if (url && BrowserAddress::isWebURL(*url)) this->url = std::move(url);
    // Tests the member, not the parameter: a rejected address leaves the parameter set but the
    // member empty, and then neither title nor pin may be kept.
    if (this->url) this->title = std::move(title);
    if (this->url && pinned) this->pinned = true;
}

std::optional<BrowserTabSession> BrowserTabSession::forPinnedPages(const std::vector<Page>& pages,
                                                                   std::ptrdiff_t selected) {
    BrowserTabSession session;
    for (std::ptrdiff_t i = 0; i < std::ptrdiff_t(pages.size()); ++i) {
        const auto& page = pages[std::size_t(i)];
        if (page.pinned != true || !page.url || !BrowserAddress::isWebURL(*page.url)) continue;
        // The new index is the number of pages kept so far. With pages 0 and 2 pinned, a selection
        // of 2 becomes 1; a selection of 1 is skipped above and leaves the default 0.
        if (i == selected) session.selectedIndex = std::ptrdiff_t(session.pages.size());
        session.pages.push_back(page);
    }
    if (session.pages.empty()) return std::nullopt;
    return session;
}

Json BrowserTabSession::json() const {
    Json list = Json::array();
    for (const auto& page : pages) {
        Json item = Json::object();
        if (page.url) item["url"] = *page.url;
        if (page.title) item["title"] = *page.title;
        if (page.pinned) item["pinned"] = *page.pinned;
        list.push_back(std::move(item));
    }
    return Json{{"pages", std::move(list)}, {"selectedIndex", selectedIndex}};
}

std::optional<BrowserTabSession> BrowserTabSession::fromJSON(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto pages = json.find("pages");
    const auto index = json.find("selectedIndex");
    if (pages == json.end() || !pages->is_array() || index == json.end() || !index->is_number_integer())
        return std::nullopt;
    BrowserTabSession session;
    for (const auto& item : *pages) {
        if (!item.is_object()) return std::nullopt;
        Page page;
        // One unknown key or one value of the wrong type rejects the whole session, not just its
        // page.
        for (const auto& [key, value] : item.items()) {
            if (key == "url" && value.is_string()) page.url = value.get<std::string>();
            else if (key == "title" && value.is_string()) page.title = value.get<std::string>();
            else if (key == "pinned" && value.is_boolean()) page.pinned = value.get<bool>();
            else return std::nullopt;
        }
        session.pages.push_back(std::move(page));
    }
    session.selectedIndex = index->get<std::ptrdiff_t>();
    // An empty list of pages fails here too, as index 0 is not below a size of 0.
    if (session.selectedIndex < 0 || session.selectedIndex >= std::ptrdiff_t(session.pages.size())) return std::nullopt;
    return session;
}

std::optional<BrowserTabSession> BrowserTabStore::load() const {
    auto stored = defaults->object(key());
    if (!stored) return std::nullopt;
    return BrowserTabSession::fromJSON(*stored);
}

void BrowserTabStore::save(const BrowserTabSession& session) const {
    if (session.pages.size() == 1 && !session.pages.front().url) {
        remove();
        return;
    }
    defaults->set(key(), session.json());
}

}  // namespace vexa::browser
