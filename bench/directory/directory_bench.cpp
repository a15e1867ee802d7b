// The roster near its 512 KiB limit: `devices` (fetch and decode) and `publish` (fetch, decode, merge,
// re-encode, save) of the personal device directory, beside a bare fetch and a bare save of the same
// record in the same run, on the folder backend and on WebDAV (when the test server is up).
//   build/bench/directory_bench   (inside scripts/test-env; scripts/run-benchmarks runs it)
// DIRECTORY_BENCH_ROUNDS (15) rounds of each; medians in milliseconds.
//
// Measured (shared machine, 1719 signed entries, 523,186 bytes; runs under other load vary up to
// twofold): folder fetch 6-9 ms, save 17-23 ms, devices 14-26 ms, publish 48-52 ms; WebDAV fetch
// 14-19 ms, save 31-52 ms, devices 21-36 ms, publish 61-95 ms. Decoding the roster costs about 8 ms;
// publish parses the payload once, keeps the other entries as stored and writes it back, so it costs
// about a read, a bare save and one more encoding of the array.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "base/private_folder.h"
#include "directory/cloud_personal_device_directory.h"
#include "directory/testing/directory_test_support.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/cloud/webdav_cloud_database.h"

namespace {

using namespace vexa;
using namespace vexa::directory;
using namespace std::chrono_literals;
using platform::cloud::CloudRecord;

std::map<std::string, double> medians;

double medianOf(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double timed(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Signed entries of other devices until the payload is just under the limit, with room for one more.
std::string largeRoster(std::size_t& entries) {
    nlohmann::json array = nlohmann::json::array();
    std::size_t size = 2;
    const Uuid revision = Uuid::random();
    for (int i = 0;; ++i) {
        directory::testing::TestDevice device;
        auto entry = device.entry("Device " + std::to_string(i));
        entry.revokedPairings = std::map<std::string, Uuid>{{device.id(), revision}};
        auto object = encodeDevice(signedDevice(entry, device.signing));
        const std::size_t more = object.dump().size() + 1;
        if (size + more > records::kMaxRosterBytes - 1024) break;
        size += more;
        array.push_back(std::move(object));
    }
    entries = array.size();
    return array.dump();
}

void measure(const std::string& backend, const std::filesystem::path& folder, int rounds) {
    auto defaults = UserDefaults::inMemory();
    if (backend == "webdav") {
        platform::cloud::settings::backend.set(*defaults, std::string("webdav"));
        platform::cloud::settings::webdavURL.set(*defaults, directory::testing::env("VEXA_TEST_WEBDAV_URL"));
        platform::cloud::settings::webdavUser.set(*defaults, directory::testing::env("VEXA_TEST_WEBDAV_USER"));
    } else {
        platform::cloud::settings::folderPath.set(*defaults, folder.string());
        platform::cloud::settings::folderAccount.set(*defaults, std::string("bench"));
    }
    const std::string container = "iCloud.bench." + Uuid::random().string();
    auto database = platform::cloud::openCloudDatabase(container, defaults);
    std::size_t entries = 0;
    const std::string payload = largeRoster(entries);
    {
        CloudRecord record(records::kRosterType, records::rosterID());
        record.set(records::kPayload, bytesOf(payload));
        std::vector<CloudRecord> batch{std::move(record)};
        vexa::testing::await(database->saveRecords(std::move(batch)));
    }
    std::printf("%s: roster of %zu entries, %zu bytes\n", backend.c_str(), entries, payload.size());

    auto directory = std::make_shared<CloudPersonalDeviceDirectory>(
        CloudPersonalDeviceDirectory::Environment{[database] { return database; }, Clock::system()});
    directory::testing::TestDevice own;
    std::vector<double> fetch, save, devices, publish;
    for (int round = 0; round < rounds; ++round) {
        CloudRecord record(records::kRosterType, records::rosterID());
        fetch.push_back(timed([&] { record = vexa::testing::await(database->fetchRecord(records::rosterID())); }));
        record.set("round", std::int64_t(round));
        save.push_back(timed([&] {
            std::vector<CloudRecord> batch{record};
            vexa::testing::await(database->saveRecords(std::move(batch)));
        }));
        devices.push_back(timed([&] { vexa::testing::await(directory->devices()); }));
        // A new name each round, so that every publish writes.
        publish.push_back(timed(
            [&] { vexa::testing::await(directory->publish(own.entry("Own " + std::to_string(round)), own.signing)); }));
    }
    medians[backend + ".fetch"] = medianOf(fetch);
    medians[backend + ".save"] = medianOf(save);
    medians[backend + ".devices"] = medianOf(devices);
    medians[backend + ".publish"] = medianOf(publish);
}

void line(const char* label, const std::string& key) {
    if (!medians.contains(key)) {
        std::printf("  %-34s not measured\n", label);
        return;
    }
    std::printf("  %-34s %8.2f ms\n", label, medians[key]);
}

}  // namespace

int main() {
    MainLoop::adoptCurrentThread();
    const char* roundsText = std::getenv("DIRECTORY_BENCH_ROUNDS");
    const int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 15;
    const auto folder =
        std::filesystem::path(g_get_user_runtime_dir()) / ("directory-bench-" + Uuid::random().string());
    if (std::error_code error; !createPrivateFolders(folder, error)) {
        std::fprintf(stderr, "cannot make %s: %s\n", folder.c_str(), error.message().c_str());
        return 1;
    }
    const bool webdav = !directory::testing::env("VEXA_TEST_WEBDAV_URL").empty();
    if (webdav)
        vexa::testing::await(platform::cloud::storeWebDavPassword(
            directory::testing::env("VEXA_TEST_WEBDAV_URL"), directory::testing::env("VEXA_TEST_WEBDAV_USER"),
            directory::testing::env("VEXA_TEST_WEBDAV_PASSWORD")));
    measure("folder", folder, rounds);
    if (webdav) measure("webdav", folder, rounds);
    std::filesystem::remove_all(folder);

    for (const std::string backend : {"folder", "webdav"}) {
        std::printf("\nroster near 512 KiB, %s (median of %d)\n", backend.c_str(), rounds);
        line("bare fetch of the record:", backend + ".fetch");
        line("bare save of the record:", backend + ".save");
        line("devices (fetch, decode):", backend + ".devices");
        line("publish (fetch .. save):", backend + ".publish");
    }
    return 0;
}
