// The identity and registry on the real Secret Service, with a second process where two are needed.
#include "base/testing/build_tree.h"
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testing/helper_process.h"
#include "pairing/pairing_identity.h"

namespace vexa::pairing {
namespace {

// A random suffix gives each test a service name of its own on the real keyring, so items left
// there by earlier runs are not picked up.
std::string uniqueBundle() {
    static std::random_device device;
    return "dev.quenmor.vexa.test" + std::to_string(device());
}

using vexa::testing::HelperProcess;

HelperProcess start(const std::vector<std::string>& args) {
    return vexa::testing::startHelperProcess(::vexa::testing::binaryDir() + "/tests/pairing_test_helper", args);
}

// A non-zero exit status is recorded as a failure with the helper's output, but the output is
// still returned, so the caller's own checks run too.
std::string finish(HelperProcess helper) {
    const auto result = vexa::testing::finishHelperProcess(helper);
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
}

// The keychain and the clock are left unset, which selects the system keychain and the system
// clock.
PairingIdentity::LoadOptions optionsFor(const std::string& bundle) {
    PairingIdentity::LoadOptions options;
    options.bundleIdentifier = bundle;
    options.defaults = UserDefaults::inMemory();
    return options;
}

TEST(PairingKeychain, IdentityIsCreatedOnceAndReloadedAcrossProcesses) {
    const std::string bundle = uniqueBundle();
    // Two processes start at once on a keychain without an identity: both end up with the same one.
    auto first = start({"fingerprint", bundle});
    auto second = start({"fingerprint", bundle});
    const std::string a = finish(first);
    const std::string b = finish(second);
    // 32 characters of fingerprint and the newline the helper prints after it.
    EXPECT_EQ(a.size(), 33u);
    EXPECT_EQ(a, b);
    // A third process, started after the other two have ended, can only get the fingerprint from
    // the stored item.
    EXPECT_EQ(finish(start({"fingerprint", bundle})), a);
    auto identity = PairingIdentity::load(optionsFor(bundle));
    EXPECT_EQ(identity->fingerprint() + "\n", a);
    EXPECT_EQ(identity->trustStore().service(), bundle + ".deviceIdentity.v1.trust." + identity->fingerprint());
}

TEST(PairingKeychain, TwoProcessesFillingTheRegistryKeepItsLimitAndRules) {
    const std::string bundle = uniqueBundle();
    auto identity = PairingIdentity::load(optionsFor(bundle));
    auto first = start({"register", bundle, "40"});
    auto second = start({"register", bundle, "40"});
    int added = 0, refused = 0;
    // Each helper prints three numbers: peers added, peers refused and retries. The retries depend
    // on timing, so they are read but not checked.
    for (const std::string& line : {finish(first), finish(second)}) {
        std::istringstream in(line);
        int a = 0, r = 0, retries = 0;
        in >> a >> r >> retries;
        added += a;
        refused += r;
    }
    // Two helpers try 40 peers each, 80 in all, against a limit of 64, which leaves 16 refused. If
    // one process overwrote the other's update, the helpers would count more additions than the
    // registry holds.
    EXPECT_EQ(added, 64);
    EXPECT_EQ(refused, 16);
    const Registry registry = identity->loadRegistry();  // throws if an invariant broke
    EXPECT_EQ(registry.registrations.size(), 64u);
    ASSERT_TRUE(registry.selection.has_value());
}

TEST(PairingKeychain, ReplayRecordsOutliveTheProcessObject) {
    const std::string bundle = uniqueBundle();
    auto host = PairingIdentity::load(optionsFor(bundle));
    auto peer = PairingIdentity::load(optionsFor(uniqueBundle()));
    // Both directions are needed: the peer signs for its current peer, the host, and the host
    // accepts offers only from peers it has registered.
    host->registerPeer(peer->publicKeyText());
    peer->registerPeer(host->publicKeyText());

    RegisteredSignalDescription offer;
    offer.kind = RegisteredSignalDescription::Kind::offer;
    offer.id = Uuid::random().bytes();
    // issuedAt counts from a point 978307200 seconds after 1970, hence the subtraction. The time
    // must be recent, since an offer lasts 300 seconds from its issue.
    offer.issuedAt = unixSeconds(std::chrono::system_clock::now()) - 978307200;
    offer.sdp = "v=0\r\ns=-\r\nt=0 0\r\n";
    const std::string token = peer->sign(offer, *peer->currentPeer());
    host->verifyOffer(token);
    // A new object shares no memory with `host`, so the refusal below can only come from the offer
    // recorded in the stored registry.
    auto reloaded = PairingIdentity::load(optionsFor(bundle));
    try {
        reloaded->verifyOffer(token);
        FAIL() << "replayed";
    } catch (const PairingError& e) {
        EXPECT_EQ(e.which(), PairingError::Case::replay);
    }
}

}  // namespace
}  // namespace vexa::pairing
