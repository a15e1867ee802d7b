#pragma once
// The folder backend: <folder>/<container>/<account>/<record name>.json, one JSON file per record
// (record_json.h) holding a change tag. A save compares the tag and swaps the file (atomic rename) under
// an flock so that several instances on this machine never lose a write; a synced folder carries the
// files to other machines. File work runs on one serial queue, never on the main thread.
#include <filesystem>
#include <string>

#include "platform/cloud/cloud_database.h"

namespace vexa::platform::cloud {

class FolderCloudDatabase final : public CloudDatabase {
public:
    // `createFolder`: make `folder` when it is missing (the default folder); a folder the user named
    // must exist, else it counts as temporarily unavailable (an unmounted or not yet synced folder).
    FolderCloudDatabase(std::string containerIdentifier, std::filesystem::path folder, std::string account,
                        bool createFolder);

    const std::string& containerIdentifier() const override { return container_; }
    Task<AccountStatus> accountStatus() override;
    Task<std::string> userRecordID() override;
    Task<CloudRecord> fetchRecord(RecordID id) override;
    Task<SaveResults> saveRecords(std::vector<CloudRecord> records) override;

    // Where this account's records of this container are.
    std::filesystem::path databaseDirectory() const;

    struct Place {
        std::filesystem::path folder;
        std::filesystem::path directory;
        bool createFolder;
    };

private:
    std::string container_;
    std::string account_;
    Place place_;
};

}  // namespace vexa::platform::cloud
