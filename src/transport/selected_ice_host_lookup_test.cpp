#include "transport/selected_ice_host_lookup.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <csignal>

#include "base/debug_log.h"
#include "platform/mdns/local_ice_records.h"
#include "platform/net/lan_interface_addresses.h"

namespace vexa::transport {
namespace {

constexpr const char* name = "6ba7b810-9dad-11d1-80b4-00c04fd430c8.local";  // version 1: never a candidate

TEST(SelectedICEHostLookup, RecognisesOnlyVersion4CandidateNames) {
    const std::string v4 = "0f8fad5b-d9cb-469f-a165-70867728950e.local";
    EXPECT_EQ(mdnsCandidateName(v4), v4 + ".");
    EXPECT_EQ(mdnsCandidateName("0F8FAD5B-D9CB-469F-A165-70867728950E.LOCAL"), v4 + ".");
    EXPECT_EQ(mdnsCandidateName(v4 + "."), v4 + ".");
    for (std::string bad : {std::string(name), std::string("0f8fad5bd9cb469fa16570867728950e.local"),
                            std::string("0f8fad5b-d9cb-469f-a165-70867728950e.lan"), v4.substr(1),
                            std::string("0f8fad5b-d9cb-469f-c165-70867728950e.local")}) {
        EXPECT_FALSE(mdnsCandidateName(bad)) << bad;
    }
    EXPECT_EQ(interfaceKind("10.255.255.254"), "unassigned");
}

// Publishes names on the private responder of scripts/test-env.
class LocalResponder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (const char* bus = std::getenv("VEXA_TEST_AVAHI_BUS")) setenv("DBUS_SYSTEM_BUS_ADDRESS", bus, 1);
        MainLoop::adoptCurrentThread();
    }
    void SetUp() override {
        if (!std::getenv("VEXA_TEST_AVAHI_BUS")) GTEST_SKIP() << "needs the mDNS responder of scripts/test-env";
    }
    void TearDown() override {
        for (auto pid : publishers_) {
            kill(pid, SIGTERM);
            g_spawn_close_pid(pid);
        }
    }
    void publish(const std::string& host, const std::string& address) {
        gchar* argv[] = {const_cast<gchar*>("avahi-publish"),
                         const_cast<gchar*>("-a"),
                         const_cast<gchar*>("-R"),
                         const_cast<gchar*>(host.c_str()),
                         const_cast<gchar*>(address.c_str()),
                         nullptr};
        GPid pid = 0;
        ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid, nullptr));
        publishers_.push_back(pid);
        // Wait until the responder answers for it.
        const auto query = *mdnsCandidateName(host);
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (run(platform::mdns::localICERecords(query, platform::mdns::recordTypeAny)).contains(address)) return;
            MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
        }
        FAIL() << "the responder never answered for " << host;
    }
    template <typename T>
    static T run(Task<T> task) {
        std::optional<T> out;
        auto body = [](Task<T> t, std::optional<T>* o) -> Task<void> { *o = co_await std::move(t); };  // NOLINT
        spawn(body(std::move(task), &out));
        EXPECT_TRUE(MainLoop::runUntil([&] { return out.has_value(); }, std::chrono::seconds(5)));
        return out.value_or(T{});
    }
    static bool logged(const std::string& line) {
        for (const auto& e : DebugLogStore::shared().entries())
            if (e.line.find(line) != std::string::npos) return true;
        return false;
    }
    std::vector<GPid> publishers_;
};

TEST_F(LocalResponder, ConfirmsTheOneAddressBehindAName) {
    const std::string host = "3f2504e0-4f89-41d3-9a0c-0305e82c3301.local";
    publish(host, "10.200.0.7");
    EXPECT_EQ(run(SelectedICEHostLookup::confirm(host, "10.200.0.7")), "10.200.0.7");
    EXPECT_TRUE(logged("direct.ice.dns scope=local family=v4 interface=unassigned match=1"));
    EXPECT_FALSE(run(SelectedICEHostLookup::confirm(host, "10.200.0.8")));
    // Not assigned to any interface here, so resolving gives nothing.
    EXPECT_FALSE(run(SelectedICEHostLookup::resolve(host)));
}

TEST_F(LocalResponder, TwoAddressesOrNoneConfirmNothing) {
    const std::string host = "9b2e4b8c-1d5a-4c3e-8f7a-2b6c9d0e1f23.local";
    publish(host, "10.200.0.9");
    publish(host, "fd00::99");
    EXPECT_FALSE(run(SelectedICEHostLookup::confirm(host, "10.200.0.9")));
    EXPECT_TRUE(logged("family=none interface=multiple match=0"));
    EXPECT_FALSE(run(SelectedICEHostLookup::confirm("1c8e4a2b-7d3f-4e5a-9b6c-0d1e2f3a4b5c.local", "10.0.0.1")));
    EXPECT_TRUE(logged("family=none interface=missing match=0"));
}

TEST_F(LocalResponder, ResolvesAnAddressOfThisMachine) {
    std::optional<std::string> own;
    for (const auto& a : platform::net::LANInterfaceAddresses::current().assignedAddresses)
        if (a.find('%') == std::string::npos) own = a;
    if (!own) GTEST_SKIP() << "no usable address on this machine";
    const std::string host = "5d41402a-bc4b-4a76-b971-9d911017c592.local";
    publish(host, *own);
    EXPECT_EQ(run(SelectedICEHostLookup::resolve(host)), own);
}

TEST_F(LocalResponder, CancellingALookupEndsItAtOnceWithNothing) {
    std::optional<std::set<std::string>> out;
    auto body = [](std::optional<std::set<std::string>>* o) -> Task<void> {
        auto query = platform::mdns::localICERecords("1c8e4a2b-7d3f-4e5a-9b6c-0d1e2f3a4b5c.local.",
                                                     platform::mdns::recordTypeA, std::chrono::seconds(30));
        *o = co_await std::move(query);
    };
    auto handle = spawn(body(&out));
    MainLoop::drain();
    handle.cancel();
    ASSERT_TRUE(MainLoop::runUntil([&] { return out.has_value(); }, std::chrono::seconds(2)));
    EXPECT_TRUE(out->empty());
}

}  // namespace
}  // namespace vexa::transport
