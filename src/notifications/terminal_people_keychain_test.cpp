// The people list on the real Secret Service, edited by two processes at once.
#include "base/testing/build_tree.h"
#include <random>

#include <gtest/gtest.h>

#include "base/testing/helper_process.h"
#include "notifications/terminal_person.h"
#include "notifications/testing/people_fixtures.h"
#include "platform/keychain/keychain.h"

namespace vexa::notifications {
namespace {

using vexa::testing::HelperProcess;

HelperProcess start(const std::vector<std::string>& args) {
    return vexa::testing::startHelperProcess(::vexa::testing::binaryDir() + "/tests/people_test_helper", args);
}

void finish(HelperProcess helper) {
    const auto result = vexa::testing::finishHelperProcess(helper);
    EXPECT_EQ(result.status, 0) << result.output;
}

TEST(TerminalPeopleKeychain, TwoProcessesEditingTheListKeepBothEdits) {
    static std::random_device random;
    const std::string service = "dev.quenmor.vexa.test" + std::to_string(random()) + ".trust";
    const std::string owner = "OWNER";
    constexpr int each = 12;
    auto first = start({service, owner, "0", std::to_string(each), std::to_string(2 * each)});
    auto second = start({service, owner, std::to_string(each), std::to_string(each), std::to_string(2 * each)});
    finish(first);
    finish(second);

    auto keychain = platform::keychain::systemKeychain();
    const TerminalPeopleStore store(pairing::ProtectedTrustStore(service, keychain), owner);
    const auto people = store.loadStored(testing::numberedDevices(2 * each), {});
    ASSERT_EQ(people.size(), static_cast<std::size_t>(2 * each));
    for (const auto& person : people) EXPECT_EQ(person.devices.at(0).isListed, true) << person.devices[0].id;
    keychain->remove(pairing::ProtectedTrustStore(service, keychain).query(store.account()));
}

}  // namespace
}  // namespace vexa::notifications
