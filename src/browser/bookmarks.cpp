/*
 * Keeps one peer's bookmarks as a JSON array in the user defaults and mirrors it in a published
 * list. An edit does not change the published list itself: add and remove work on a copy, save
 * writes that copy and emits the peer on a shared signal, and each bound list of that peer, the
 * editing one included, reloads from the defaults. Loading and editing both ask the registration
 * check anew, so a list notices a lost pairing at its next call.
 */
#include "browser/bookmarks.h"

#include <glib.h>

#include "base/strings.h"
#include "browser/address.h"
#include "pairing/peer_data_hooks.h"
#include "protocol/text_rules.h"

namespace vexa::browser {

namespace {

// All or nothing: one entry without a string address and a string title rejects the whole array.
// Extra keys are ignored, and an empty array gives an empty list, not a failure.
std::optional<std::vector<BrowserBookmark>> decode(const UserDefaults::Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<BrowserBookmark> list;
    for (const auto& entry : value) {
        if (!entry.is_object()) return std::nullopt;
        auto url = entry.find("url");
        auto title = entry.find("title");
        if (url == entry.end() || title == entry.end() || !url->is_string() || !title->is_string()) return std::nullopt;
        list.push_back({url->get<std::string>(), title->get<std::string>()});
    }
    return list;
}

}  // namespace

Signal<std::string>& BrowserBookmarks::changes() {
    // Declared before the subscription that emits through it, so at exit it is destroyed after it.
    static Signal<std::string> signal;
    // A removed pairing deletes the key itself; its open lists hear of it here.
    static Subscription removals = pairing::removedBookmarkPeers().connect([](const std::string& peer) {
        signal.emit(peer);
    });
    return signal;
}

std::shared_ptr<BrowserBookmarks> BrowserBookmarks::create(std::optional<std::string> peer,
                                                           std::shared_ptr<UserDefaults> defaults,
                                                           std::function<bool()> isRegistered) {
    std::shared_ptr<BrowserBookmarks> list(new BrowserBookmarks(std::move(peer), std::move(defaults),
                                                                std::move(isRegistered)));
    if (!list->peer_) return list;
    list->load();
    // The list owns this subscription, so a strong pointer in the callback would keep the list
    // alive forever.
    std::weak_ptr<BrowserBookmarks> weak = list;
    list->observer_ = changes().connect([weak](const std::string& peer) {
        auto self = weak.lock();
        if (self && self->peer_ == peer) self->load();
    });
    return list;
}

std::shared_ptr<BrowserBookmarks> BrowserBookmarks::unbound() {
    return create(std::nullopt, UserDefaults::inMemory(), [] { return false; });
}

BrowserBookmarks::BrowserBookmarks(std::optional<std::string> peer, std::shared_ptr<UserDefaults> defaults,
                                   std::function<bool()> isRegistered)
    : peer_(std::move(peer)), defaults_(std::move(defaults)), isRegistered_(std::move(isRegistered)) {}

// The order matters: an empty std::function throws when called, and callers dereference the peer
// and the defaults only after this holds.
bool BrowserBookmarks::writable() const { return peer_ && defaults_ && isRegistered_ && isRegistered_(); }

void BrowserBookmarks::load() {
    if (writable()) {
        if (auto stored = defaults_->object(keyPrefix + *peer_))
            if (auto list = decode(*stored)) {
                items.set(std::move(*list));
                return;
            }
    }
    // Reached without a registration, without a key and with undecodable data; the stored value is
    // left as it is.
    items.set({});
}

std::optional<BrowserBookmark> BrowserBookmarks::bookmark(const std::string& url) const {
    for (const auto& item : items.get())
        if (item.url == url) return item;
    return std::nullopt;
}

void BrowserBookmarks::add(const std::string& url, const std::optional<std::string>& title) {
    if (!writable() || !BrowserAddress::isWebURL(url) || bookmark(url)) return;
    // A title of no-break spaces or line separators is as empty as one of blanks.
    std::string name = title ? protocol::trimWhitespaceAndNewlines(*title) : std::string();
    if (name.empty()) name = hostOf(url);
    // A copy, because save makes this very list reload and replace its items.
    auto list = items.get();
    list.push_back({url, std::move(name)});
    save(list, *peer_, *defaults_);
}

void BrowserBookmarks::remove(const std::string& url) {
    if (!writable() || !bookmark(url)) return;
    auto list = items.get();
    // Stored data is not checked for duplicates on loading, so every match goes.
    std::erase_if(list, [&](const BrowserBookmark& item) { return item.url == url; });
    save(list, *peer_, *defaults_);
}

void BrowserBookmarks::save(const std::vector<BrowserBookmark>& list, const std::string& peer, UserDefaults& defaults) {
    if (list.empty()) {
        defaults.remove(keyPrefix + peer);
    } else {
        auto value = UserDefaults::Json::array();
        for (const auto& item : list) value.push_back({{"url", item.url}, {"title", item.title}});
        defaults.set(keyPrefix + peer, std::move(value));
    }
    // Last, since the listeners read the defaults again during this call.
    changes().emit(peer);
}

std::string BrowserBookmarks::hostOf(const std::string& url) {
    GUri* uri = g_uri_parse(url.c_str(), GUriFlags(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_NON_DNS | G_URI_FLAGS_ENCODED),
                            nullptr);
    if (!uri) return {};
    // The host as the address spells it, escapes included.
    std::string host;
    // The string belongs to the parsed address, so it is copied before the release.
    if (const char* h = g_uri_get_host(uri)) host = h;
    g_uri_unref(uri);
    return host;
}

}  // namespace vexa::browser
