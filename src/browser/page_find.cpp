/*
 * Runs page searches so that only the newest can report: search and close both advance one
 * counter, and an answer is recorded only while its number is current and the query is not empty.
 */
#include "browser/page_find.h"

namespace vexa::browser {

std::shared_ptr<BrowserPageFind> BrowserPageFind::create() {
    return std::shared_ptr<BrowserPageFind>(new BrowserPageFind());
}

void BrowserPageFind::setQuery(std::string text) {
    const bool differs = text != query_.get();
    query_.set(std::move(text));
    if (differs) search(Direction::forwards);
}

void BrowserPageFind::search(Direction direction) {
    auto page = page_.lock();
    if (!page) return;
    const auto number = ++request_;
    matchFound.set(std::nullopt);
    std::weak_ptr<BrowserPageFind> weak = weak_from_this();
    page->find(query_.get(), direction == Direction::backwards, [weak, number](bool found) {
        auto self = weak.lock();
        // A later search or a close came meanwhile, or the field was emptied.
        if (!self || self->request_ != number || self->query_.get().empty()) return;
        self->matchFound.set(found);
    });
}

void BrowserPageFind::present(const std::shared_ptr<PageFinder>& page) {
    if (!page) return;
    auto held = page_.lock();
    // Presenting the held page again keeps its query and only asks for focus.
    if (!held || held != page) close();
    page_ = page;
    isPresented.set(true);
    focusRequest.set(focusRequest.get() + 1);
}

void BrowserPageFind::close() {
    ++request_;
    if (auto page = page_.lock(); page && !query_.get().empty()) page->clear();
    // Must precede setQuery: emptying the query starts a search, which returns at once when no
    // page is held.
    page_.reset();
    isPresented.set(false);
    setQuery({});
    matchFound.set(std::nullopt);
}

}  // namespace vexa::browser
