#pragma once
// The two-process pairing runs: two devices, each its own process with its identity, registry and push
// routes in the shared keyring under its own bundle identifier, the real push gateway and broker for
// both, a private folder between them, and what each device holds afterwards.
#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include "base/testing/build_tree.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/main_loop.h"
#include "common/push_peers.h"
#include "keyexchange/invite.h"
#include "keyexchange/notice.h"
#include "keyexchange/push_request.h"
#include "pairing/pairing_identity.h"
#include "platform/keychain/keychain.h"
#include "platform/push/remote_notifications.h"
#include "platform/push/testing/push_services.h"
#include "signaling/client.h"
#include "signaling/grants.h"

namespace vexa::e2e {

using namespace std::chrono_literals;
using keyexchange::KeyExchangeInvite;
using keyexchange::KeyExchangeMode;
using keyexchange::KeyRegistrationMethod;
using signaling::RouteDirection;

// The text after `prefix` on the first line that starts with it; empty when none does.
inline std::string valueOf(const std::string& output, const std::string& prefix) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    return {};
}

using Child = PeerProcess;

class Pairing : public PushPeers {
protected:
    Pairing() : PushPeers("pairing-e2e", {&owner, &requester}) {}

    void SetUp() override {
        PushPeers::SetUp();
        const std::string run = Uuid::random().string().substr(0, 8);
        owner.bundle = "dev.quenmor.vexa.e2e.pairing-" + run + ".owner";
        requester.bundle = "dev.quenmor.vexa.e2e.pairing-" + run + ".requester";
        owner.output = folder / "owner.out";
        requester.output = folder / "requester.out";
        settings = {"https://production.invalid", services->gatewayURL(), "https://fallback.invalid/push",
                    services->authorityFile()};
    }

    void start(Child& child, const std::string& role, const std::string& method, const std::string& variant = {},
               int waitSeconds = 45, int lingerSeconds = 3) {
        std::vector<std::string> args = {std::string(::vexa::testing::binaryDir()) + "/tests/pairing_peer",
                                         role,
                                         method,
                                         folder.string(),
                                         services->gatewayURL(),
                                         services->authorityFile()};
        if (!variant.empty()) args.push_back(variant);
        child.start(std::move(args), {{"PAIRING_PEER_WAIT", std::to_string(waitSeconds)},
                                      {"PAIRING_PEER_LINGER", std::to_string(lingerSeconds)}});
    }
    static bool waitForLine(const Child& child, const std::string& prefix, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (!valueOf(child.out(), prefix).empty() || child.out().find("\n" + prefix) != std::string::npos)
                return true;
            usleep(50'000);
        }
        return false;
    }

    // What a device holds in the keyring: its paired peers, and its push route to a peer.
    static std::vector<std::string> registered(const Child& child) {
        pairing::PairingIdentity::LoadOptions load;
        load.keychain = platform::keychain::systemKeychain();
        load.bundleIdentifier = child.bundle;
        load.defaults = UserDefaults::inMemory();
        return pairing::PairingIdentity::load(load)->registeredFingerprints();
    }
    static std::optional<signaling::APNSRoute> route(const Child& child, const std::string& peer,
                                                     RouteDirection direction) {
        signaling::APNSRouteStore store(child.bundle + ".apnsRoutes.v1", platform::keychain::systemKeychain());
        return store.route(peer, direction);
    }
    static std::size_t routeCount(const Child& child, const std::string& peer) {
        return std::size_t(route(child, peer, RouteDirection::incoming).has_value()) +
               std::size_t(route(child, peer, RouteDirection::outgoing).has_value());
    }

    // Publishes a payload straight onto a device's topic, past the gateway's checks.
    static void publish(const Child& child, const std::string& payload) {
        const std::string token = valueOf(child.out(), "token=");
        ASSERT_FALSE(token.empty());
        EXPECT_EQ(services->publish(platform::push::testing::PushServices::publisherName, services->publisherPassword(),
                                    platform::push::deviceTopic("sandbox", token), payload),
                  0);
    }

    // Until a payload of no kind it knows reaches the device, what is published may still go unseen.
    static bool reachable(const Child& child) {
        for (int i = 0; i < 40; ++i) {
            publish(child, R"({"kind":"probe"})");
            if (waitForLine(child, "refused=kind", 1s)) return true;
        }
        return false;
    }

    void expectPaired(const std::string& method) {
        const int ownerStatus = owner.finish(90s);
        const int requesterStatus = requester.finish(90s);
        const std::string ownerOut = owner.out(), requesterOut = requester.out();
        ASSERT_EQ(ownerStatus, 0) << ownerOut << "\n---\n" << requesterOut;
        ASSERT_EQ(requesterStatus, 0) << requesterOut << "\n---\n" << ownerOut;
        const std::string ownerFingerprint = valueOf(ownerOut, "fingerprint=");
        const std::string requesterFingerprint = valueOf(requesterOut, "fingerprint=");
        EXPECT_EQ(valueOf(ownerOut, "paired peer="), requesterFingerprint);
        EXPECT_EQ(valueOf(requesterOut, "paired peer="), ownerFingerprint);
        EXPECT_EQ(registered(owner), std::vector<std::string>{requesterFingerprint});
        EXPECT_EQ(registered(requester), std::vector<std::string>{ownerFingerprint});
        // The owner pushes back along the requester's return grant; the requester offers along the owner's.
        const auto back = route(owner, requesterFingerprint, RouteDirection::incoming);
        const auto forth = route(requester, ownerFingerprint, RouteDirection::outgoing);
        ASSERT_TRUE(back && forth);
        EXPECT_EQ(back->bilateral, true);
        EXPECT_EQ(back->gatewayURL, services->gatewayURL() + "/push");
        const auto comparisons = valuesOf(ownerOut, "comparison=");
        if (method == "code") {
            ASSERT_EQ(comparisons.size(), 1u) << ownerOut;
            EXPECT_EQ(valuesOf(requesterOut, "comparison="), comparisons);
        } else {
            EXPECT_TRUE(comparisons.empty()) << ownerOut;
            EXPECT_TRUE(valuesOf(requesterOut, "comparison=").empty()) << requesterOut;
        }
    }

    // Neither side holds anything of the other.
    void expectNothingStored() {
        const std::string ownerFingerprint = valueOf(owner.out(), "fingerprint=");
        const std::string requesterFingerprint = valueOf(requester.out(), "fingerprint=");
        EXPECT_TRUE(registered(owner).empty()) << owner.out();
        if (!requesterFingerprint.empty()) {
            EXPECT_TRUE(registered(requester).empty()) << requester.out();
            EXPECT_EQ(routeCount(owner, requesterFingerprint), 0u);
            EXPECT_EQ(routeCount(requester, ownerFingerprint), 0u);
        }
    }

    KeyExchangeInvite ownersInvite(KeyRegistrationMethod method) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!std::filesystem::exists(folder / "invite") && std::chrono::steady_clock::now() < end) usleep(50'000);
        return KeyExchangeInvite::parse(readFile(folder / "invite"), KeyExchangeMode::registration, method,
                                        Clock::system()->now(), settings);
    }

    Child owner;
    Child requester;
    // The gateway the peers are pointed at, as the invites they show name it.
    signaling::GatewaySettings settings;
};

}  // namespace vexa::e2e
