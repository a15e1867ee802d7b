// Two of a person's computers, each its own process with a session model running personal discovery on
// the private cloud database (a shared folder, and a WebDAV server): both publish at once, each lists
// the other, and an entry forged into the roster, revoking their pairing under a signature that no
// longer holds, unpairs nothing.
#include "base/testing/build_tree.h"
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/main_loop.h"
#include "common/peer_fixture.h"
#include "directory/cloud_personal_device_directory.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/cloud/webdav_cloud_database.h"
#include "protocol/connection_keys.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using platform::cloud::CloudRecord;

// An unset variable reads as an empty string, because building a std::string from a null pointer
// is undefined.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Skips the first five characters of the key text and decodes the rest as base64. The decoded
// value is dereferenced unchecked, so only well-formed key text may be passed. The result is the
// id under which a device stands in the roster and in the peers' "listed" lines.
std::string fingerprintOf(const std::string& keyText) {
    return protocol::keyFingerprint(*base64Decode(keyText.substr(5)));
}

// Polls every 50 ms and tests the condition before the deadline, so it runs at least once and a
// success seen late still counts.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The parameter names the backend. SetUp describes that backend twice, in `defaults` for the
// database this process opens and in `where` for the peers' command lines; both must name the same
// place, or the forgery would land in a database the peers never read.
class DiscoveryE2E : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        defaults = UserDefaults::inMemory();
        if (GetParam() == "webdav") {
            if (env("VEXA_TEST_WEBDAV_URL").empty())
                GTEST_SKIP() << "no WebDAV test server (run through scripts/test-env)";
            // The password is stored separately because `where` and the settings below carry just
            // the URL and the user.
            vexa::testing::await(platform::cloud::storeWebDavPassword(
                env("VEXA_TEST_WEBDAV_URL"), env("VEXA_TEST_WEBDAV_USER"), env("VEXA_TEST_WEBDAV_PASSWORD")));
            where = {"webdav", env("VEXA_TEST_WEBDAV_URL"), env("VEXA_TEST_WEBDAV_USER")};
            platform::cloud::settings::backend.set(*defaults, std::string("webdav"));
            platform::cloud::settings::webdavURL.set(*defaults, where[1]);
            platform::cloud::settings::webdavUser.set(*defaults, where[2]);
        } else {
            where = {"folder", (folder / "cloud").string(), "alice"};
            std::filesystem::create_directories(folder / "cloud");
            platform::cloud::settings::folderPath.set(*defaults, where[1]);
            platform::cloud::settings::folderAccount.set(*defaults, where[2]);
        }
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    std::filesystem::path folder = e2e::makeWorkFolder("discovery-e2e");
    // A fresh container per test keeps runs apart on a WebDAV server, whose contents outlast the
    // local folder.
    std::string container = "iCloud.test." + Uuid::random().string();
    std::shared_ptr<UserDefaults> defaults;
    // Backend, location and account, in the order discovery_peer takes them as its first three
    // arguments.
    std::vector<std::string> where;
};

TEST_P(DiscoveryE2E, BothPublishListEachOtherAndIgnoreAForgedRevocation) {
    const auto a = e2e::makeDevice(), b = e2e::makeDevice();
    const Uuid revisionOfB = Uuid::random(), revisionOfA = Uuid::random();  // as each registered the other
    // The temporary stream closes at the end of the statement, so the keys are on disk before the
    // peer starts.
    std::ofstream(folder / "a.keys") << hexEncode(a.keys);
    std::ofstream(folder / "b.keys") << hexEncode(b.keys);
    const auto go = folder / "go", stop = folder / "stop";
    // Three values from `where` and seven here, with the program path, make the argc of 11 that
    // the peer insists on.
    auto start = [&](const char* who, const std::string& name, const e2e::Device& peer, const Uuid& revision) {
        std::vector<std::string> args = {std::string(::vexa::testing::binaryDir()) + "/tests/discovery_peer"};
        args.insert(args.end(), where.begin(), where.end());
        args.insert(args.end(), {container, (folder / (std::string(who) + ".keys")).string(), name, peer.keyText,
                                 revision.string(), go.string(), stop.string()});
        return e2e::startPeer(args, folder / (std::string(who) + ".out"));
    };
    const pid_t first = start("a", "Studio", b, revisionOfB);
    const pid_t second = start("b", "Attic", a, revisionOfA);
    // Lets both processes reach their wait for the go file, so that they publish at about the same
    // moment. A slower one still finds the file later.
    std::this_thread::sleep_for(300ms);
    std::ofstream(go) << "go";
    auto listed = [&](const char* who) {
        return e2e::readFile(folder / (std::string(who) + ".out")).find("listed") != std::string::npos;
    };
    // A failed expectation does not return, so the peers still get their stop file.
    EXPECT_TRUE(waitFor([&] { return listed("a") && listed("b"); }, 60s));

    // Whoever can write the database rewrites B's entry to revoke A's pairing with it; B's signature
    // stays on the entry but no longer holds.
    auto database = platform::cloud::openCloudDatabase(container, defaults);
    bool forged = false;
    // Each attempt fetches the roster again, so a save that failed, for instance because a peer
    // wrote in between, is retried on current content.
    for (int attempt = 0; attempt < 20 && !forged; ++attempt) {
        auto record = vexa::testing::await(database->fetchRecord(directory::records::rosterID()));
        const Bytes* payload = record.bytes(directory::records::kPayload);
        ASSERT_TRUE(payload);
        auto roster = nlohmann::json::parse(payload->begin(), payload->end());
        // The forged revocation carries the revision under which A registered B, so it matches A's
        // live pairing and cannot be passed over as stale.
        for (auto& entry : roster)
            if (entry["id"] == fingerprintOf(b.keyText))
                entry["revokedPairings"] = nlohmann::json{{fingerprintOf(a.keyText), revisionOfB.string()}};
        record.set(directory::records::kPayload, bytesOf(roster.dump()));
        std::vector<CloudRecord> batch{std::move(record)};
        auto results = vexa::testing::await(database->saveRecords(std::move(batch)));
        // The batch holds one record, so the first result is its own; anything but a record there
        // means the save failed.
        forged = std::holds_alternative<CloudRecord>(results.begin()->second);
    }
    ASSERT_TRUE(forged);
    std::this_thread::sleep_for(2s);  // ten merges at least on A
    // Peers print "paired=" once they see this file, so it must come after the wait that gives A
    // time to read the forgery.
    std::ofstream(stop) << "stop";
    EXPECT_EQ(e2e::finishPeer(first, 30s), 0);
    EXPECT_EQ(e2e::finishPeer(second, 30s), 0);

    // Comparing the whole output also proves that the peer was listed exactly once.
    EXPECT_EQ(e2e::readFile(folder / "a.out"), "listed " + fingerprintOf(b.keyText) + " Attic\npaired=yes\n");
    EXPECT_EQ(e2e::readFile(folder / "b.out"), "listed " + fingerprintOf(a.keyText) + " Studio\npaired=yes\n");
    // A new directory without the peers' state reads the stored roster, which must still hold both
    // devices.
    auto reader = std::make_shared<directory::CloudPersonalDeviceDirectory>(
        directory::CloudPersonalDeviceDirectory::Environment{[database] { return database; }, Clock::system()});
    EXPECT_EQ(vexa::testing::await(reader->devices()).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Backends, DiscoveryE2E, ::testing::Values("folder", "webdav"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vexa
