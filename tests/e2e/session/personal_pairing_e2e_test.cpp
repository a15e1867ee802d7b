// Two computers of one person, each its own process with its own home folder,
// find each other in their private cloud database, pair through the second
// one's inbox after both approved the same code, connect on the cloud route and
// trade a terminal frame each way; the second then unpairs with revocation,
// which unpairs the first at its next merge. On a shared folder and on a WebDAV
// server.
#include "base/testing/build_tree.h"
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/main_loop.h"
#include "base/strings.h"
#include "common/peer_fixture.h"
#include "pairing/pairing_identity.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/cloud/webdav_cloud_database.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::vector<std::string> valuesOf(const std::string& output, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    return found;
}

std::string fingerprintOf(const e2e::Device& device) {
    pairing::PairingIdentity identity(
        device.keys, UserDefaults::inMemory(), [] { return Clock::system()->now(); }, {1},
        "dev.quenmor.vexa.e2e.deviceIdentity.v1", ".trust.", std::make_shared<pairing::ProtectedTrustStore::Memory>());
    return identity.fingerprint();
}

class PersonalPairing : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        folder = e2e::makeWorkFolder("personal-e2e");
        if (GetParam() == "webdav") {
            if (env("VEXA_TEST_WEBDAV_URL").empty())
                GTEST_SKIP() << "no WebDAV test server (run through scripts/test-env)";
            testing::await(platform::cloud::storeWebDavPassword(
                env("VEXA_TEST_WEBDAV_URL"), env("VEXA_TEST_WEBDAV_USER"), env("VEXA_TEST_WEBDAV_PASSWORD")));
            where = {"webdav", env("VEXA_TEST_WEBDAV_URL"), env("VEXA_TEST_WEBDAV_USER")};
        } else {
            std::filesystem::create_directories(folder / "cloud");
            where = {"folder", (folder / "cloud").string(), "alice"};
        }
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    pid_t start(const std::string& role, const e2e::Device& self, const std::string& peer) {
        const auto keys = folder / (role + ".keys");
        {
            std::ofstream out(keys);
            out << hexEncode(self.keys);
        }
        std::filesystem::permissions(keys, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const auto home = folder / (role + ".home");
        std::filesystem::create_directories(home);
        std::vector<std::string> args = {"/usr/bin/env",
                                         "HOME=" + home.string(),
                                         "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                         "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                         std::string(::vexa::testing::binaryDir()) + "/tests/personal_peer",
                                         role};
        args.insert(args.end(), where.begin(), where.end());
        args.insert(args.end(), {container, keys.string(), peer});
        return e2e::startPeer(std::move(args), folder / (role + ".out"));
    }

    std::filesystem::path folder;
    std::vector<std::string> where;
    std::string container = "iCloud.dev.quenmor.vexa.e2e." + Uuid::random().string();
};

TEST_P(PersonalPairing, TwoListedMacsPairConnectOnTheCloudRouteAndUnpairByRevocation) {
    const e2e::Device first = e2e::makeDevice();
    const e2e::Device second = e2e::makeDevice();
    const pid_t accepting = start("accept", second, fingerprintOf(first));
    const pid_t initiating = start("initiate", first, fingerprintOf(second));
    EXPECT_EQ(e2e::finishPeer(initiating, 200s), 0) << e2e::readFile(folder / "initiate.out");
    EXPECT_EQ(e2e::finishPeer(accepting, 60s), 0) << e2e::readFile(folder / "accept.out");
    const std::string one = e2e::readFile(folder / "initiate.out");
    const std::string two = e2e::readFile(folder / "accept.out");

    // Both list each other, and both show the same 29-character code.
    EXPECT_EQ(valuesOf(one, "listed").size(), 1u) << one;
    EXPECT_EQ(valuesOf(two, "listed").size(), 1u) << two;
    const auto codes = valuesOf(one, "code=");
    ASSERT_EQ(codes.size(), 1u) << one;
    EXPECT_EQ(codes[0].size(), 29u);
    EXPECT_EQ(valuesOf(two, "code="), codes) << two;
    // The first approver (the target, which answers at once) reads the end of the
    // exchange; the second approver completes it. Both hold the other under the
    // exchange's id.
    const auto revisions = valuesOf(one, "revision=");
    ASSERT_EQ(revisions.size(), 1u) << one;
    EXPECT_EQ(valuesOf(two, "revision="), revisions) << two;
    const std::set<std::string> statuses = {valuesOf(one, "status=").at(0), valuesOf(two, "status=").at(0)};
    EXPECT_EQ(statuses,
              (std::set<std::string>{localized("pairing.device.completed"), localized("pairing.device.key.saved")}))
        << one << two;

    // Route choice picks the cloud route; the connection comes up through the
    // second one's listener and a terminal frame goes each way.
    EXPECT_EQ(valuesOf(one, "route="), std::vector<std::string>{"cloud"}) << one;
    EXPECT_EQ(valuesOf(one, "connected route=").size(), 1u) << one;
    EXPECT_EQ(valuesOf(two, "connected route=").size(), 1u) << two;
    EXPECT_EQ(valuesOf(one, "frame=permission").size(), 1u) << one;
    EXPECT_EQ(valuesOf(two, "frame=request").size(), 1u) << two;

    // The revocation published by the second unpairs the first.
    EXPECT_EQ(valuesOf(two, "revoked").size(), 1u) << two;
    EXPECT_EQ(valuesOf(one, "unpaired").size(), 1u) << one;
}

INSTANTIATE_TEST_SUITE_P(Backends, PersonalPairing, ::testing::Values("folder", "webdav"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vexa
