/*
 * Checks how browser levels and the authority list are stored and announced, with each test
 * working on in-memory stores of its own. The level tests pass the people store, the registrations
 * and a notification centre in directly, while the list tests go through UserDefaults, whose own
 * centre carries the posts. A ChangeLog sees only what is posted after it is built, so it is
 * created once the setup is done. Certificates made with the openssl tool serve where a stored
 * list must be parsed again; elsewhere filler bytes of a chosen size are enough.
 */
#include "browser/distributed_authorities.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/notification_center.h"
#include "browser/testing/run_tool.h"
#include "browser/tunnel_session.h"
#include "notifications/testing/people_fixtures.h"
#include "pairing/protected_trust_store.h"

namespace vexa::browser {
namespace {

using notifications::testing::numberedDeviceID;
using notifications::testing::numberedDevices;

// Every post of the permission-changed notification on one centre: the device id, or "" for none.
struct ChangeLog {
    // The observer captures `this`, so a ChangeLog has to stay where it was built; the tests use
    // it as a plain local. A payload that is not a std::string makes any_cast return null, which
    // is logged as an empty text.
    explicit ChangeLog(NotificationCenter& centre)
        : subscription(centre.observe(browserPermissionChanged, nullptr, [this](const Notification& n) {
              const auto* device = std::any_cast<std::string>(&n.userInfo);
              posts.push_back(device ? *device : "");
          })) {}
    // Declared before the subscription, so the vector exists when the observer is registered and
    // is destroyed after the subscription member.
    std::vector<std::string> posts;
    Subscription subscription;
};

// Members are built in this order: the trust store is given the memory and the people store is
// given the trust store, so reordering them would hand over an object not yet constructed.
struct People {
    std::shared_ptr<pairing::ProtectedTrustStore::Memory> memory =
        std::make_shared<pairing::ProtectedTrustStore::Memory>();
    pairing::ProtectedTrustStore trust{"dev.quenmor.vexa.test.trust", memory};
    notifications::TerminalPeopleStore store{trust, "OWNER"};
    NotificationCenter changes;
};

TEST(BrowserLevels, OffUntilEnabledAndOnlyRealChangesArePosted) {
    People people;
    ChangeLog log(people.changes);
    const auto paired = numberedDevices(2);
    const auto device = numberedDeviceID(1);
    EXPECT_EQ(browserLevel(people.store, paired, device), std::nullopt) << "paired, never given a level";

    struct Step {
        bool enabled;
        bool changes;
    };
    // Traced from unset: true is a change, true again is none, false is a change, false again is
    // none. That makes two posts for four calls, while the level read back equals the value just
    // set each time.
    for (const auto& step : std::vector<Step>{{true, true}, {true, false}, {false, true}, {false, false}}) {
        EXPECT_EQ(setBrowserLevel(people.store, paired, step.enabled, device, people.changes), step.changes)
            << step.enabled;
        EXPECT_EQ(browserLevel(people.store, paired, device), step.enabled);
    }
    EXPECT_EQ(log.posts, (std::vector<std::string>{device, device})) << "the device id, once per change";
    EXPECT_EQ(browserLevel(people.store, paired, numberedDeviceID(0)), std::nullopt) << "the other device untouched";
}

TEST(BrowserLevels, AnIdThatIsNoPairedPeerReadsOffEvenWithARecord) {
    People people;
    auto paired = numberedDevices(2);
    const auto device = numberedDeviceID(1);
    setBrowserLevel(people.store, paired, true, device, people.changes);
    paired.erase(device);
    // With the full set of registrations the same id still reads true, which shows that the record
    // survived and that the false below comes from the missing pairing alone.
    EXPECT_EQ(browserLevel(people.store, numberedDevices(2), device), true);
    EXPECT_EQ(browserLevel(people.store, paired, device), false);
    ChangeLog log(people.changes);
    EXPECT_FALSE(setBrowserLevel(people.store, paired, false, "NOT-PAIRED", people.changes));
    EXPECT_TRUE(log.posts.empty());
}

// The id depends on `n` alone and the size is free, so a test can steer the duplicate, count and
// byte limits separately.
BrowserAuthority fake(int n, std::size_t size) {
    BrowserAuthority a;
    a.certificate = Bytes(size, static_cast<std::uint8_t>(n));
    a.id = "ID-" + std::to_string(n);
    a.name = "Authority " + std::to_string(n);
    return a;
}

TEST(MacBrowserAuthorities, AddingKeepsTheListLimits) {
    struct Case {
        const char* name;
        std::vector<std::size_t> present;  // sizes already in the list
        std::size_t size;
        bool duplicate;
        std::optional<std::string> answer;
    };
    const std::vector<std::size_t> sixteen(16, 10), fifteen(15, 10);
    // Ten-byte entries keep the sixteen-item cases near 160 bytes, far below the byte limit, so
    // the count decides there. The byte cases start from one item of 12000: 288 more gives 12288
    // and is accepted, 289 more gives 12289 and is refused.
    const std::vector<Case> cases = {
        {"the first", {}, 100, false, std::nullopt},
        {"a sixteenth", fifteen, 10, false, std::nullopt},
        {"a seventeenth", sixteen, 10, false, "browser.ca.limit"},
        {"to exactly 12288 bytes", {12000}, 288, false, std::nullopt},
        {"to 12289 bytes", {12000}, 289, false, "browser.ca.limit"},
        {"a duplicate is named before the count", sixteen, 10, true, "browser.ca.duplicate"},
    };
    for (const auto& c : cases) {
        auto defaults = UserDefaults::inMemory();
        MacBrowserAuthorities list(defaults);
        int n = 0;
        for (auto size : c.present) ASSERT_EQ(list.add(fake(n++, size)), std::nullopt) << c.name;
        const auto before = list.items.get();
        ChangeLog log(defaults->notifications());
        // fake(0) repeats the first item already present, in id and, at size 10, in bytes too; 100
        // is beyond the numbers handed out by `n`, so that candidate collides with none.
        auto candidate = c.duplicate ? fake(0, c.size) : fake(100, c.size);
        EXPECT_EQ(list.add(candidate), c.answer) << c.name;
        if (c.answer) {
            EXPECT_EQ(list.items.get(), before) << c.name;
            EXPECT_TRUE(log.posts.empty()) << c.name;
        } else {
            EXPECT_EQ(list.items.get().size(), before.size() + 1) << c.name;
            EXPECT_EQ(log.posts, std::vector<std::string>{""}) << c.name << ": saved with no object";
        }
    }
}

TEST(MacBrowserAuthorities, RemovingAnUnknownIdStillSavesAndPosts) {
    auto defaults = UserDefaults::inMemory();
    MacBrowserAuthorities list(defaults);
    ASSERT_EQ(list.add(fake(1, 20)), std::nullopt);
    ChangeLog log(defaults->notifications());
    list.remove("NO-SUCH-ID");
    EXPECT_EQ(list.items.get().size(), 1u);
    EXPECT_EQ(log.posts, std::vector<std::string>{""});
    list.remove("ID-1");
    EXPECT_TRUE(list.items.get().empty());
    EXPECT_EQ(defaults->object(MacBrowserAuthorities::key), wire::Json::array());
}

// Two authorities made by the openssl tool for this run.
class Roots {
public:
    Roots() {
        char* dir = g_dir_make_tmp("roots-XXXXXX", nullptr);
        dir_ = dir;
        g_free(dir);
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement, before openssl reads it. The dn section can stay empty because -subj supplies
        // the name.
        std::ofstream(dir_ + "/req.cnf") << "[req]\ndistinguished_name = dn\n[dn]\n";
        for (const std::string name : {"first", "second"}) {
            const auto base = dir_ + "/" + name;
            auto run = testing::runTool({"openssl",
                                         "req",
                                         "-x509",
                                         "-config",
                                         dir_ + "/req.cnf",
                                         "-newkey",
                                         "ec",
                                         "-pkeyopt",
                                         "ec_paramgen_curve:P-256",
                                         "-nodes",
                                         "-days",
                                         "30",
                                         "-keyout",
                                         base + ".key",
                                         "-out",
                                         base + ".pem",
                                         "-outform",
                                         "PEM",
                                         "-subj",
                                         "/CN=" + name,
                                         "-addext",
                                         "basicConstraints=critical,CA:TRUE"});
            EXPECT_EQ(run.status, 0) << run.output;
            std::ifstream in(base + ".pem", std::ios::binary);
            auto parsed = BrowserAuthority::fromData(Bytes(std::istreambuf_iterator<char>(in), {}));
            EXPECT_TRUE(parsed) << name;
            // A constructor cannot use the ASSERT macros, which return from the function, so a
            // failure here leaves the vector short and the test checks for two entries before
            // indexing.
            if (parsed) authorities.push_back(*parsed);
        }
    }
    ~Roots() {
        // The directory has to be emptied first, since g_rmdir removes only an empty one.
        GDir* d = g_dir_open(dir_.c_str(), 0, nullptr);
        while (const char* name = g_dir_read_name(d)) g_remove((dir_ + "/" + name).c_str());
        g_dir_close(d);
        g_rmdir(dir_.c_str());
    }
    std::vector<BrowserAuthority> authorities;

private:
    std::string dir_;
};

TEST(MacBrowserAuthorities, TheStoredListIsAJSONArrayOfBase64DERReadAgainInOrder) {
    Roots roots;
    ASSERT_EQ(roots.authorities.size(), 2u);
    auto defaults = UserDefaults::inMemory();
    {
        MacBrowserAuthorities list(defaults);
        for (const auto& a : roots.authorities) ASSERT_EQ(list.add(a), std::nullopt);
    }
    const auto stored = defaults->object(MacBrowserAuthorities::key);
    ASSERT_TRUE(stored && stored->is_array());
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ(base64Decode((*stored)[0].get<std::string>()), roots.authorities[0].certificate);
    MacBrowserAuthorities again(defaults);
    EXPECT_EQ(again.items.get(), roots.authorities);
    EXPECT_EQ(again.certificates(),
              (std::vector<Bytes>{roots.authorities[0].certificate, roots.authorities[1].certificate}));

    struct Case {
        const char* name;
        wire::Json stored;
        std::size_t items;
    };
    const auto first = base64Encode(roots.authorities[0].certificate);
    // One bad element empties the whole result, even beside a valid one. Seventeen copies of the
    // same authority read as zero items, not one, so the count is judged before repeats are
    // dropped.
    const std::vector<Case> cases = {
        {"not an array", wire::Json::object(), 0},
        {"an element that is not data", wire::Json::array({first, 7}), 0},
        {"an element that is not base64", wire::Json::array({first, "***"}), 0},
        {"a repeated authority is left out", wire::Json::array({first, first}), 1},
        {"more than sixteen", wire::Json(std::vector<std::string>(17, first)), 0},
    };
    for (const auto& c : cases) {
        defaults->set(MacBrowserAuthorities::key, c.stored);
        EXPECT_EQ(MacBrowserAuthorities(defaults).items.get().size(), c.items) << c.name;
    }
}

}  // namespace
}  // namespace vexa::browser
