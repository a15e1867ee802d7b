#pragma once
// A peer's bookmarked loopback pages, kept in the user's defaults under the peer's fingerprint. Every
// list of one peer, in any window, reloads when any of them saves, and empties itself once the peer is
// no longer paired. A list without a peer stays empty and stores nothing. Main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/user_defaults.h"

namespace vexa::browser {

struct BrowserBookmark {
    std::string url;
    std::string title;
    bool operator==(const BrowserBookmark&) const = default;
};

class BrowserBookmarks : public std::enable_shared_from_this<BrowserBookmarks> {
public:
    static constexpr const char* keyPrefix = "browser.bookmarks.v1.";

    static std::shared_ptr<BrowserBookmarks> create(std::optional<std::string> peer, std::shared_ptr<UserDefaults> defaults,
                                                    std::function<bool()> isRegistered);
    // A list bound to no peer.
    static std::shared_ptr<BrowserBookmarks> unbound();
    // Names a peer whose stored bookmarks changed; delivered at once. Removing a pairing feeds it too.
    static Signal<std::string>& changes();

    Published<std::vector<BrowserBookmark>> items;
    const std::optional<std::string>& peer() const { return peer_; }

    void load();
    // Only an http(s) address with a host and no user or password, not saved yet; a blank title gives the host.
    void add(const std::string& url, const std::optional<std::string>& title);
    void remove(const std::string& url);
    // The first bookmark of exactly that address.
    std::optional<BrowserBookmark> bookmark(const std::string& url) const;

    static void save(const std::vector<BrowserBookmark>& list, const std::string& peer, UserDefaults& defaults);
    // The host of an address as written in it (percent escapes kept); empty when it has none.
    static std::string hostOf(const std::string& url);

private:
    BrowserBookmarks(std::optional<std::string> peer, std::shared_ptr<UserDefaults> defaults,
                     std::function<bool()> isRegistered);
    bool writable() const;

    std::optional<std::string> peer_;
    std::shared_ptr<UserDefaults> defaults_;
    std::function<bool()> isRegistered_;
    Subscription observer_;
};

}  // namespace vexa::browser
