/*
 * Runs one set of contract tests against two keychains, the one in memory and the one on the
 * Secret Service, then tests what concerns the Secret Service alone: writers in separate
 * processes, a locked keyring and an unreachable bus. The contract tests share a fixture that
 * makes the backend, gives the test its own service name and clears up afterwards. The later tests
 * start a helper program and judge it by its exit status and printed status numbers. Calls made
 * directly here run off the keychain queue, so the session's default collection must already be
 * unlocked.
 */
#include "platform/keychain/keychain.h"
#include "base/testing/build_tree.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/helper_process.h"
#include "platform/keychain/testing/locked_keyring.h"

namespace vexa::platform::keychain {
namespace {

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Folds success and failure into one Status, so that a single EXPECT_EQ covers both and prints the
// code it got.
Status statusOf(const Result<Item>& result) { return result ? Status::success : result.error(); }

// The Secret Service outlives the test process, so the random suffix keeps a run apart from items
// that another run stored or left behind.
std::string uniqueService(const std::string& name) {
    static std::random_device device;
    return "dev.quenmor.vexa.test." + name + "." + std::to_string(device());
}

struct Backend {
    std::string name;
    // A factory, called in SetUp: the memory backend starts empty for each test, while
    // systemKeychain() hands out the same process-wide object again.
    std::function<std::shared_ptr<Keychain>()> make;
};

// GoogleTest finds this by argument-dependent lookup and prints the backend's name in place of the
// object's raw bytes.
void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.name; }

class KeychainContract : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        keychain = GetParam().make();
        // For a parameterized test the name carries the backend too, as in
        // "RefusesEmptyNames/memory".
        service = uniqueService(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        // The status is ignored because itemNotFound is normal here. A test that stores under a
        // further account, or under another service, has to remove that item itself.
        for (const char* account : {"a", "b"}) keychain->remove({service, account, std::nullopt});
    }
    Query query(const char* account = "a", std::optional<Bytes> generic = std::nullopt) {
        return {service, account, std::move(generic)};
    }

    std::shared_ptr<Keychain> keychain;
    std::string service;
};

TEST_P(KeychainContract, AddFindAndRefuseDuplicates) {
    EXPECT_EQ(statusOf(keychain->find(query())), Status::itemNotFound);
    const Item item{bytesOf("value"), bytesOf("rev-1")};
    ASSERT_EQ(keychain->add(service, "a", item), Status::success);
    // value() throws when the find failed, which GoogleTest reports as a failure of this test.
    EXPECT_EQ(keychain->find(query()).value(), item);
    EXPECT_EQ(keychain->find(query("a", bytesOf("rev-1"))).value(), item);
    EXPECT_EQ(statusOf(keychain->find(query("a", bytesOf("rev-2")))), Status::itemNotFound);
    // A second add is refused whatever its attribute; the first item stays.
    EXPECT_EQ(keychain->add(service, "a", Item{bytesOf("other"), bytesOf("rev-9")}), Status::duplicateItem);
    EXPECT_EQ(keychain->add(service, "a", Item{bytesOf("other"), std::nullopt}), Status::duplicateItem);
    EXPECT_EQ(keychain->find(query()).value(), item);
    // Accounts and services are separate names.
    EXPECT_EQ(statusOf(keychain->find(query("b"))), Status::itemNotFound);
    EXPECT_EQ(statusOf(keychain->find({service + ".x", "a", std::nullopt})), Status::itemNotFound);
}

TEST_P(KeychainContract, KeepsBinaryValuesAndTellsAbsentFromEmptyAttribute) {
    // The zero bytes show that the length, not a terminator, bounds the value. The last four bytes
    // equal the magic that opens the Secret Service backend's stored secret, so they must come
    // back as plain data.
    const Item binary{Bytes{0, 1, 0, 255, 'V', 'X', 'K', '1'}, std::nullopt};
    const Item emptyBoth{Bytes{}, Bytes{}};
    ASSERT_EQ(keychain->add(service, "a", binary), Status::success);
    ASSERT_EQ(keychain->add(service, "b", emptyBoth), Status::success);
    EXPECT_EQ(keychain->find(query("a")).value(), binary);
    EXPECT_EQ(keychain->find(query("b")).value(), emptyBoth);
    // Item "a" was stored without an attribute, and a query for an empty attribute must not match
    // it: nullopt and Bytes{} differ.
    EXPECT_EQ(statusOf(keychain->find(query("a", Bytes{}))), Status::itemNotFound);
}

TEST_P(KeychainContract, UpdateIsACompareAndSwapOnTheAttribute) {
    ASSERT_EQ(keychain->add(service, "a", Item{bytesOf("one"), bytesOf("r1")}), Status::success);
    // Stale revision: refused, nothing changes.
    EXPECT_EQ(keychain->update(query("a", bytesOf("r0")), bytesOf("lost"), bytesOf("r9")), Status::itemNotFound);
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(keychain->find(query()).value(), (Item{bytesOf("one"), bytesOf("r1")}));
    // Current revision: value and revision replaced together.
    EXPECT_EQ(keychain->update(query("a", bytesOf("r1")), bytesOf("two"), bytesOf("r2")), Status::success);
    EXPECT_EQ(keychain->find(query()).value(), (Item{bytesOf("two"), bytesOf("r2")}));
    // Without a revision in the query the update is unconditional; without a new one the attribute stays.
    EXPECT_EQ(keychain->update(query(), bytesOf("three"), std::nullopt), Status::success);
    EXPECT_EQ(keychain->find(query()).value(), (Item{bytesOf("three"), bytesOf("r2")}));
    // An update never creates an item: nothing was stored under "b".
    EXPECT_EQ(keychain->update(query("b"), bytesOf("x"), std::nullopt), Status::itemNotFound);
}

TEST_P(KeychainContract, RemoveHonoursTheAttribute) {
    ASSERT_EQ(keychain->add(service, "a", Item{bytesOf("v"), bytesOf("r1")}), Status::success);
    EXPECT_EQ(keychain->remove(query("a", bytesOf("r2"))), Status::itemNotFound);
    EXPECT_TRUE(keychain->find(query()).has_value());
    EXPECT_EQ(keychain->remove(query()), Status::success);
    EXPECT_EQ(statusOf(keychain->find(query())), Status::itemNotFound);
    EXPECT_EQ(keychain->remove(query()), Status::itemNotFound);
    // A removed name can be added again.
    EXPECT_EQ(keychain->add(service, "a", Item{bytesOf("again"), std::nullopt}), Status::success);
}

TEST_P(KeychainContract, RefusesEmptyNames) {
    EXPECT_EQ(keychain->add("", "a", Item{}), Status::param);
    EXPECT_EQ(keychain->add(service, "", Item{}), Status::param);
    EXPECT_EQ(statusOf(keychain->find({service, "", std::nullopt})), Status::param);
}

// The backend names become part of the test names, where GoogleTest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, KeychainContract,
                         ::testing::Values(Backend{"memory", [] { return std::make_shared<MemoryKeychain>(); }},
                                           Backend{"secretService", [] { return systemKeychain(); }}),
                         [](const auto& info) { return info.param.name; });

// Runs the helper program with extra environment entries; gives its exit status and standard output.
using vexa::testing::HelperProcess;

HelperProcess startHelper(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    return vexa::testing::startHelperProcess(::vexa::testing::binaryDir() + "/tests/keychain_test_helper", args,
                                             extraEnv);
}

std::pair<int, std::string> finishHelper(HelperProcess helper) {
    auto result = vexa::testing::finishHelperProcess(helper);
    return {result.status, std::move(result.output)};
}

TEST(SecretServiceKeychain, TwoProcessesRacingCompareAndSwapLoseNoUpdate) {
    auto keychain = systemKeychain();
    const std::string service = uniqueService("race");
    ASSERT_EQ(keychain->add(service, "counter", Item{bytesOf("0"), bytesOf("start")}), Status::success);
    const int perProcess = 60;
    // Both helpers are started before either is finished, so that their increments can overlap.
    auto first = startHelper({"increment", service, "counter", std::to_string(perProcess)});
    auto second = startHelper({"increment", service, "counter", std::to_string(perProcess)});
    const auto [firstStatus, firstLost] = finishHelper(first);
    const auto [secondStatus, secondLost] = finishHelper(second);
    EXPECT_EQ(firstStatus, 0);
    EXPECT_EQ(secondStatus, 0);
    auto counter = keychain->find({service, "counter", std::nullopt});
    ASSERT_TRUE(counter.has_value());
    // Two helpers with 60 increments each must turn 0 into 120; an increment overwritten by the
    // other process would leave less.
    EXPECT_EQ(std::string(counter->data.begin(), counter->data.end()), std::to_string(2 * perProcess));
    keychain->remove({service, "counter", std::nullopt});
}

// A locked keyring, whose prompt nobody answers. Off the keychain queue a call never opens the prompt: it
// finds the item or the collection locked at once. On the queue a call waits at the prompt, while the
// main loop goes on and SIGTERM still ends the program.
TEST(SecretServiceKeychain, OnlyTheQueueWaitsForALockedKeyring) {
    const std::string service = uniqueService("locked");
    // The attributes a search by the keychain uses: libsecret adds the schema's name as
    // "xdg:schema", so this name must stay equal to the one in itemSchema().
    const std::map<std::string, std::string> stored{
        {"xdg:schema", "dev.quenmor.vexa.KeychainItem"}, {"service", service}, {"account", "a"}};
    // Inside this namespace a bare `testing` means keychain::testing, which is why GoogleTest's
    // and the base helpers' namespaces are written out in full.
    testing::LockedKeyring keyring(stored);
    ASSERT_TRUE(keyring.ready()) << keyring.problem;
    // A prompt that opened would never end: `timeout` bounds a fault to a failure.
    auto bounded = [&](const std::vector<std::string>& args) {
        // After 60 seconds `timeout` ends the helper and exits with 124, so the checks for status
        // 0 fail.
        std::vector<std::string> command{"60", ::vexa::testing::binaryDir() + "/tests/keychain_test_helper"};
        command.insert(command.end(), args.begin(), args.end());
        return vexa::testing::startHelperProcess("/usr/bin/timeout", command, keyring.environment());
    };

    const std::string locked = std::to_string(statusCode(Status::interactionNotAllowed));
    // The stored item, then a new item in the locked collection.
    auto probe = finishHelper(bounded({"probe", service, "a"}));
    EXPECT_EQ(probe.first, 0);
    EXPECT_EQ(probe.second, locked + " " + locked + "\n");
    auto probeNew = finishHelper(bounded({"probe", service, "b"}));
    EXPECT_EQ(probeNew.first, 0);
    // Nothing is stored under "b", so the lookup answers -25300, while the new item meets the
    // locked collection and gets -25308.
    EXPECT_EQ(probeNew.second, std::to_string(statusCode(Status::itemNotFound)) + " " + locked + "\n");
    // Has to come before the queued run, which opens the prompt on purpose.
    EXPECT_FALSE(keyring.prompted()) << "nothing asked to unlock";

    auto queued = bounded({"queued", service, "a"});
    // kill() takes zero or a negative pid as a whole group of processes, so a failed start must
    // stop the test here.
    ASSERT_GT(queued.pid, 0);
    // Shorter than the 60 seconds of `timeout`, so the helper is not ended by it while this loop
    // waits.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!keyring.prompted() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Without an open prompt the signal could arrive before the find began to wait, and the test
    // would prove nothing.
    ASSERT_TRUE(keyring.prompted());
    ASSERT_EQ(::kill(queued.pid, SIGTERM), 0);  // reaches the helper through `timeout`
    const auto [status, output] = finishHelper(queued);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "quit\n") << "the find still waits at the prompt";
}

TEST(SecretServiceKeychain, WithoutSecretServiceEveryOperationFailsAsNotAvailable) {
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "/nonexistent";
    // A separate process is needed because libsecret keeps one service per process, and this one
    // may already be connected.
    auto run = startHelper({"probe", uniqueService("nobus"), "a"},
                           {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/no-such-bus", "DISPLAY="});
    const auto [status, output] = finishHelper(run);
    EXPECT_EQ(status, 0);
    const std::string notAvailable = std::to_string(statusCode(Status::notAvailable));
    EXPECT_EQ(output, notAvailable + " " + notAvailable + "\n");
}

}  // namespace
}  // namespace vexa::platform::keychain
