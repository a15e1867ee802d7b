#include "platform/power/lid_power_channel.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/main_loop.h"
#include "platform/power/lid_power_registration.h"
#include "platform/power/testing/bus_stand_in.h"

namespace vexa::platform::power {
namespace {

using testing::BusStandIn;
using testing::PrivateBus;

// Answers SetHeld with `answer`, or with an error when `refuse` is set.
BusStandIn::Handler daemon(bool answer, bool refuse = false) {
    return [answer, refuse](GDBusMethodInvocation* invocation) {
        if (refuse) {
            // GDBus maps this D-Bus error name to G_DBUS_ERROR_FAILED, which is the code the
            // refusing case below expects in the log.
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", answer ? TRUE : FALSE));
    };
}

struct ChannelTest : ::testing::Test {
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        // The last logged error is shared by all channels of the process, so an equal failure in
        // an earlier test would otherwise keep its line out of this test's log.
        clearLastXPCError();
    }

    std::shared_ptr<MacLidXPCChannel> open(uid_t ownerUid = 0) {
        MacLidXPCChannel::Options options;
        options.busAddress = bus.address();
        options.ownerUid = ownerUid;
        options.log = [this](LogLevel, const std::string& line) { log.push_back(line); };
        return MacLidXPCChannel::open([this] { ++ends; }, options);
    }
    // Returns the daemon's answer, or nullopt when the channel ends or 5 s pass first. The wait
    // also stops if `ends` was above zero beforehand, so a caller that reuses the fixture resets
    // it or waits for the next end itself.
    std::optional<bool> sendAndWait(MacLidXPCChannel& channel, bool hold) {
        std::optional<bool> reply;
        channel.setHeld(hold, [&reply](bool done) { reply = done; });
        MainLoop::runUntil([&] { return reply.has_value() || ends > 0; }, std::chrono::seconds(5));
        return reply;
    }

    PrivateBus bus;
    int ends = 0;
    std::vector<std::string> log;
};

TEST_F(ChannelTest, CarriesTheHoldToARootOwnedDaemonAndItsAnswerBack) {
    BusStandIn standIn(bus.address());
    standIn.serve(lidPowerBusName, lidPowerObjectPath, testing::lidPowerXml, daemon(true));
    auto channel = open();
    EXPECT_EQ(sendAndWait(*channel, true), true);
    EXPECT_EQ(sendAndWait(*channel, false), true);
    const auto calls = standIn.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "SetHeld");
    // GVariant prints a tuple of one element with a trailing comma.
    EXPECT_EQ(calls[0].arguments, "(true,)");
    EXPECT_EQ(calls[1].arguments, "(false,)");
    EXPECT_EQ(ends, 0);
    EXPECT_TRUE(log.empty());
}

TEST_F(ChannelTest, EndsOnEveryFailureWithoutAReply) {
    struct Case {
        const char* name;
        bool serve;
        bool refuse;
        uid_t ownerUid;
        bool reachesDaemon;
        std::string logged;
    };
    const auto denied =
        "XPC error g-dbus-error-quark/" + std::to_string(G_DBUS_ERROR_ACCESS_DENIED) + " underlying=-/0";
    const auto unknown =
        "XPC error g-dbus-error-quark/" + std::to_string(G_DBUS_ERROR_SERVICE_UNKNOWN) + " underlying=-/0";
    const auto failed = "XPC error g-dbus-error-quark/" + std::to_string(G_DBUS_ERROR_FAILED) + " underlying=-/0";
    const Case cases[] = {
        {"daemon not installed", false, false, 0, false, unknown},
        {"daemon not running as the expected user", true, false, 4242, false, denied},
        {"daemon answers with an error", true, true, 0, true, failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ends = 0;
        log.clear();
        clearLastXPCError();
        BusStandIn standIn(bus.address());
        if (c.serve) standIn.serve(lidPowerBusName, lidPowerObjectPath, testing::lidPowerXml, daemon(true, c.refuse));
        auto channel = open(c.ownerUid);
        EXPECT_EQ(sendAndWait(*channel, true), std::nullopt);
        MainLoop::runUntil([&] { return ends > 0; }, std::chrono::seconds(5));
        EXPECT_EQ(ends, 1);
        EXPECT_EQ(standIn.calls().empty(), !c.reachesDaemon);
        EXPECT_EQ(log, std::vector<std::string>{c.logged});

        // The same failure again is not logged again; an ended channel sends nothing.
        auto second = open(c.ownerUid);
        // `ends` is already 1, so this does not wait for the second channel; the next line waits
        // for its end.
        EXPECT_EQ(sendAndWait(*second, true), std::nullopt);
        MainLoop::runUntil([&] { return ends > 1; }, std::chrono::seconds(5));
        EXPECT_EQ(log.size(), 1u);
        const auto callsBefore = standIn.calls().size();
        channel->setHeld(true, [](bool) { ADD_FAILURE() << "reply on an ended channel"; });
        // The condition is never met, so the loop turns for the full 100 ms and a stray call or
        // reply has time to show.
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_EQ(standIn.calls().size(), callsBefore);
    }
}

TEST_F(ChannelTest, EndsWhenTheDaemonOrTheBusGoesAway) {
    struct Case {
        const char* name;
        bool busEnds;
    };
    for (const auto& c : {Case{"daemon exits", false}, Case{"bus ends", true}}) {
        SCOPED_TRACE(c.name);
        ends = 0;
        // Each case gets a bus of its own, because one of them stops it.
        auto privateBus = std::make_unique<PrivateBus>();
        auto standIn = std::make_unique<BusStandIn>(privateBus->address());
        standIn->serve(lidPowerBusName, lidPowerObjectPath, testing::lidPowerXml, daemon(true));
        MacLidXPCChannel::Options options;
        options.busAddress = privateBus->address();
        options.log = [this](LogLevel, const std::string& line) { log.push_back(line); };
        auto channel = MacLidXPCChannel::open([this] { ++ends; }, options);
        // An answered call proves that the channel is past finding the daemon's owner, so what
        // follows is the loss of a working connection.
        ASSERT_EQ(sendAndWait(*channel, true), true);
        if (c.busEnds) privateBus->stop();
        else standIn->disconnect();
        EXPECT_TRUE(MainLoop::runUntil([&] { return ends > 0; }, std::chrono::seconds(5)));
        EXPECT_EQ(ends, 1);
        EXPECT_TRUE(log.empty()) << "an ended connection is no error";
    }
}

TEST_F(ChannelTest, InvalidateEndsOnceAndDropsALateAnswer) {
    // A daemon that keeps the call and never answers it.
    std::vector<GDBusMethodInvocation*> kept;
    std::mutex mutex;
    BusStandIn standIn(bus.address());
    standIn.serve(lidPowerBusName, lidPowerObjectPath, testing::lidPowerXml, [&](GDBusMethodInvocation* invocation) {
        std::lock_guard lock(mutex);
        kept.push_back(invocation);
    });
    auto channel = open();
    bool replied = false;
    channel->setHeld(true, [&](bool) { replied = true; });
    // The call must have reached the daemon before the channel closes, or there would be no late
    // answer to drop.
    ASSERT_TRUE(BusStandIn::waitFor([&] { return !standIn.calls().empty(); }));
    channel->invalidate();
    channel->invalidate();
    {
        std::lock_guard lock(mutex);
        // Returning a value hands the invocation over to GDBus, so the pointers in `kept` must not
        // be used after this.
        for (auto* invocation : kept) g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
    }
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(replied);
    // The channel's own connection is gone, which is how the daemon learns to drop this client's hold.
    const auto sender = standIn.calls().at(0).sender;
    ASSERT_FALSE(sender.empty());
    EXPECT_TRUE(BusStandIn::waitFor([&] { return !standIn.hasOwner(sender); }));
}

// The registration status on a bus: the daemon's name owned or activatable, or the shipped files.
TEST_F(ChannelTest, RegistrationStatusFollowsTheBusAndTheShippedFiles) {
    // The process id keeps test runs that go on at the same time out of each other's folder.
    const auto folder =
        std::filesystem::path(g_get_user_runtime_dir()) / ("vexa-lid-files-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    auto registration = MacLidPowerRegistration::systemBackend([this] { return bus.address(); }, folder.string());
    EXPECT_EQ(registration.readStatus(), 3);
    EXPECT_FALSE(registration.hasBundledPlist());
    std::filesystem::create_directories(folder);
    EXPECT_EQ(registration.readStatus(), 3) << "an empty folder ships nothing";
    std::ofstream(folder / "dev.quenmor.vexa.LidPower.conf") << "<busconfig/>\n";
    // One shipped file is enough for 2 while nobody owns the name on the bus.
    EXPECT_EQ(registration.readStatus(), 2);
    EXPECT_TRUE(registration.hasBundledPlist());
    {
        BusStandIn standIn(bus.address());
        standIn.serve(lidPowerBusName, lidPowerObjectPath, testing::lidPowerXml, daemon(true));
        // The files are still in the folder, so an owned name takes precedence over them: 1, not
        // 2.
        EXPECT_EQ(registration.readStatus(), 1);
    }
    // The bus drops the stand-in's name a moment after it leaves.
    EXPECT_TRUE(BusStandIn::waitFor([&] { return registration.readStatus() == 2; }));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vexa::platform::power
