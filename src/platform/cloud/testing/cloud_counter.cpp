// Test helper: adds one to the "count" field of the record "counter" N times, each by fetch and
// save-if-unchanged, retrying lost races. Several of these running at once must end at the sum.
//   cloud_counter folder <folder> <account> <container> <n>
//   cloud_counter webdav <url> <user> <container> <n>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/main_loop.h"
#include "platform/cloud/folder_cloud_database.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/cloud/webdav_cloud_database.h"

using namespace vexa;
using namespace vexa::platform::cloud;

static Task<int> increment(std::shared_ptr<CloudDatabase> db, int times) {
    int conflicts = 0;
    const RecordID id{"counter"};
    for (int i = 0; i < times;) {
        std::optional<CloudRecord> record;
        try {
            record = co_await db->fetchRecord(id);
        } catch (const CloudError& e) {
            if (e.errorCode() != CloudErrorCode::unknownItem) throw;
            record.emplace(std::string("Counter"), id);
            record->set("count", std::int64_t(0));
        }
        const auto* count = std::get_if<std::int64_t>(record->value("count"));
        record->set("count", (count ? *count : 0) + 1);
        std::vector<CloudRecord> batch{*record};
        std::optional<SaveResults> outcome;
        try {
            outcome = co_await db->saveRecords(std::move(batch));
        } catch (const CloudError& e) {
            // A busy server is tried again, as the cloud retry policy of the callers would.
            if (e.errorCode() != CloudErrorCode::zoneBusy) throw;
        }
        if (!outcome) {
            co_await sleepFor(std::chrono::milliseconds(100));
            continue;
        }
        auto& results = *outcome;
        auto& result = results.at(id);
        if (auto* error = std::get_if<CloudError>(&result)) {
            if (error->errorCode() != CloudErrorCode::serverRecordChanged) throw *error;
            ++conflicts;
            continue;
        }
        ++i;
    }
    co_return conflicts;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: cloud_counter folder|webdav <where> <account> <container> <n>\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    const std::string kind = argv[1];
    std::shared_ptr<CloudDatabase> db;
    if (kind == "folder") db = std::make_shared<FolderCloudDatabase>(argv[4], argv[2], argv[3], false);
    else db = std::make_shared<WebDavCloudDatabase>(argv[4], argv[2], argv[3]);
    try {
        int conflicts = testing::await(increment(db, std::atoi(argv[5])), std::chrono::seconds(100));
        std::printf("conflicts=%d\n", conflicts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cloud_counter: %s\n", e.what());
        return 1;
    }
    return 0;
}
