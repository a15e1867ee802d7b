/*
 * Asks the local Avahi daemon for the address records of a host name and keeps just the answers
 * flagged as local to this machine. A query starts its browsers on the GLib main loop, and their
 * callbacks fill one address set. The first of a complete batch, a browser's failure, the time-out
 * or a cancel settles the waiting task, and Avahi's objects are released on a later turn. The
 * lookup of both address families runs two such queries side by side and joins their sets through
 * a shared counter.
 */
#include "platform/mdns/local_ice_records.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/defs.h>
#include <avahi-glib/glib-watch.h>
#include <glib.h>

#include <array>
#include <functional>
#include <memory>

namespace vexa::platform::mdns {

namespace {

// One query: its client, browsers and time-out; finishes exactly once.
struct LocalICERecordQuery : std::enable_shared_from_this<LocalICERecordQuery> {
    std::optional<Resolver<std::set<std::string>>> continuation;
    std::set<std::string> addresses;
    AvahiGLibPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    std::vector<AvahiRecordBrowser*> browsers;
    int exhausted = 0;  // browsers that have read the responder's cache
    int allForNow = 0;  // browsers whose round of answers ended
    guint timer = 0;
    std::shared_ptr<LocalICERecordQuery> self;  // kept alive by Avahi's callbacks until finished

    // Taking the continuation out before resolving it makes a later call, from a late callback or
    // the time-out, return at the first line. Moving self into the posted task breaks the
    // ownership cycle: the query lives until release() has run there and is then destroyed.
    void finish(std::set<std::string> result) {
        if (!continuation) return;
        auto c = std::move(*continuation);
        continuation.reset();
        c.resolve(std::move(result));
        // Avahi's objects may not be freed inside their own callbacks: release them on the next turn.
        MainLoop::post([keep = std::move(self)] { keep->release(); });
    }

    // Browsers go before the client because avahi_client_free frees its remaining browsers itself,
    // and the client goes before the poll object it runs on. Members are cleared once freed, so
    // the destructor can run this again without freeing twice.
    void release() {
        if (timer) g_source_remove(timer);
        timer = 0;
        for (auto* b : browsers) avahi_record_browser_free(b);
        browsers.clear();
        if (client) avahi_client_free(client);
        client = nullptr;
        if (poll) avahi_glib_poll_free(poll);
        poll = nullptr;
    }

    ~LocalICERecordQuery() { release(); }

    static void onRecord(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char*,
                         uint16_t, uint16_t type, const void* rdata, size_t size, AvahiLookupResultFlags flags,
                         void* data) {
        auto* q = static_cast<LocalICERecordQuery*>(data);
        if (!q->continuation) return;
        switch (event) {
            case AVAHI_BROWSER_NEW:
            case AVAHI_BROWSER_REMOVE: {
                // Only what this machine registered itself: the network's answers are not ours.
                if (!(flags & AVAHI_LOOKUP_RESULT_LOCAL)) return;
                // 46 bytes hold the longest IPv6 text with its closing zero. A record whose length
                // does not fit its type, such as an A record of 5 bytes, leaves ok null and is
                // ignored.
                std::array<char, 46> text{};
                const char* ok = nullptr;
                if (type == recordTypeAAAA && size == 16) ok = inet_ntop(AF_INET6, rdata, text.data(), text.size());
                if (type == recordTypeA && size == 4) ok = inet_ntop(AF_INET, rdata, text.data(), text.size());
                if (!ok) return;
                if (event == AVAHI_BROWSER_NEW) {
                    q->addresses.insert(text.data());
                } else {
                    q->addresses.erase(text.data());
                }
                // A first answer that comes after the cache was read completes the batch.
                if (q->exhausted == static_cast<int>(q->browsers.size()) && !q->addresses.empty())
                    q->finish(q->addresses);
                return;
            }
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                // Our own records are answered at once once known; only an empty cache waits for the
                // responder's own round, which the time-out bounds.
                if (++q->exhausted == static_cast<int>(q->browsers.size()) && !q->addresses.empty())
                    q->finish(q->addresses);
                return;
            case AVAHI_BROWSER_ALL_FOR_NOW:
                // Once every browser has ended its round the set is final, even when empty. Type
                // 255 has two browsers, so the first of these events gives 1 of 2 and waits, and
                // the second finishes the query.
                if (++q->allForNow == static_cast<int>(q->browsers.size())) q->finish(q->addresses);
                return;
            case AVAHI_BROWSER_FAILURE:
                q->finish({});
                return;
        }
    }

    void start(const std::string& name, std::uint16_t type, std::chrono::milliseconds limit) {
        poll = avahi_glib_poll_new(nullptr, G_PRIORITY_DEFAULT);
        int error = 0;
        client =
            poll ? avahi_client_new(avahi_glib_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error) : nullptr;
        if (!client) return finish({});
        std::vector<std::uint16_t> types;
        if (type == recordTypeAny) {
            types = {recordTypeA, recordTypeAAAA};
        } else {
            types = {type};
        }
        for (auto t : types) {
            auto* browser = avahi_record_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name.c_str(),
                                                     AVAHI_DNS_CLASS_IN, t, AvahiLookupFlags(0), &onRecord, this);
            if (!browser) return finish({});
            browsers.push_back(browser);
        }
        // The timer holds a weak pointer on the heap, so it does not prolong the query's life.
        // GLib deletes it through the destroy function, whether the timer fires or release()
        // removes it.
        auto* heap = new std::weak_ptr<LocalICERecordQuery>(weak_from_this());
        timer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
            [](gpointer data) -> gboolean {
                if (auto q = static_cast<std::weak_ptr<LocalICERecordQuery>*>(data)->lock()) {
                    // Returning G_SOURCE_REMOVE already destroys this source, so the id is cleared
                    // to keep release() from removing it a second time.
                    q->timer = 0;
                    q->finish({});  // an incomplete batch counts as nothing
                }
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer data) { delete static_cast<std::weak_ptr<LocalICERecordQuery>*>(data); });
    }
};

}  // namespace

Task<std::set<std::string>> localICERecords(std::string name, std::uint16_t type, std::chrono::milliseconds limit) {
    auto query = std::make_shared<LocalICERecordQuery>();
    // The query owns itself while Avahi holds its bare address as callback data; finish() ends
    // that.
    query->self = query;
    try {
        auto start = [&](Resolver<std::set<std::string>> resolver) {
            resolver.setOnCancel([weak = std::weak_ptr<LocalICERecordQuery>(query)] {
                // A cancel posts the finish to the main loop instead of resolving inside the
                // cancel handler. By then the query may be gone, hence the weak pointer.
                MainLoop::post([weak] {
                    if (auto q = weak.lock()) q->finish({});
                });
            });
            query->continuation = resolver;
            query->start(name, type, limit);
        };
        auto answered = suspendWith<std::set<std::string>>(std::move(start));
        co_return co_await std::move(answered);
    } catch (const CancellationError&) {
        co_return std::set<std::string>{};
    }
}

Task<std::set<std::string>> localICEAddresses(std::string name) {
    // State joined by the two children: the counter starts at 2, and the child that brings it to 0
    // resolves done if somebody waits by then.
    struct Shared {
        std::set<std::string> merged;
        int remaining = 2;
        std::optional<Resolver<std::set<std::string>>> done;
    };
    auto shared = std::make_shared<Shared>();
    auto child = [](std::string n, std::uint16_t type, std::shared_ptr<Shared> s) -> Task<void> {
        auto query = localICERecords(std::move(n), type);
        auto found = co_await std::move(query);
        s->merged.insert(found.begin(), found.end());
        if (--s->remaining == 0 && s->done) s->done->resolve(s->merged);
    };
    auto cancel = co_await currentCancellation();
    auto a = spawn(child(name, recordTypeA, shared));
    auto aaaa = spawn(child(name, recordTypeAAAA, shared));
    const auto id = cancel->onCancel([a, aaaa] {
        a.cancel();
        aaaa.cancel();
    });
    std::set<std::string> result;
    // Both children may have finished before this point, when done was still unset and nothing was
    // resolved; waiting now would never end.
    if (shared->remaining == 0) {
        result = shared->merged;
    } else {
        try {
            // Named locals: g++ 12 destroys a lambda's captures twice when it is a temporary of the co_await.
            std::function<void(Resolver<std::set<std::string>>)> start = [shared](Resolver<std::set<std::string>> r) {
                shared->done = r;
            };
            auto answered = suspendWith<std::set<std::string>>(std::move(start));
            result = co_await std::move(answered);
        } catch (const CancellationError&) {
            result.clear();
        }
    }
    // Reached on the normal and the cancelled path alike, so the handler and the two task handles
    // it holds do not stay registered.
    cancel->remove(id);
    co_return result;
}

}  // namespace vexa::platform::mdns
