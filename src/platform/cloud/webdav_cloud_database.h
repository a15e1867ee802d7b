#pragma once
// The WebDAV backend (the user's own Nextcloud, or any WebDAV server with strong ETags):
// <url><container>/<record name>.json, one JSON resource per record (record_json.h). The ETag is the
// change tag: a save sends If-Match with it, or If-None-Match: * for a new record, so the server saves
// only over an unchanged copy. A weak ETag means the server has not settled the version yet: the record
// is fetched again rather than risking a false conflict. The account is the WebDAV user; the password
// is kept in the Secret Service (never in the settings). The address must be https, except on loopback.
#include <memory>
#include <optional>
#include <string>

#include "platform/cloud/cloud_database.h"

namespace vexa::platform::cloud {

class WebDavCloudDatabase final : public CloudDatabase {
public:
    WebDavCloudDatabase(std::string containerIdentifier, std::string url, std::string user,
                        std::shared_ptr<Clock> clock = Clock::system());
    ~WebDavCloudDatabase() override;

    const std::string& containerIdentifier() const override;
    // Available when the server accepts the user's password for the collection; no account without
    // a stored password or when the server refuses it.
    Task<AccountStatus> accountStatus() override;
    // "<user>@<host>[:<port>]".
    Task<std::string> userRecordID() override;
    Task<CloudRecord> fetchRecord(RecordID id) override;
    Task<SaveResults> saveRecords(std::vector<CloudRecord> records) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The user's WebDAV password in the Secret Service, under the address and the user.
Task<void> storeWebDavPassword(std::string url, std::string user, std::string password);
Task<std::optional<std::string>> lookupWebDavPassword(std::string url, std::string user);
Task<void> clearWebDavPassword(std::string url, std::string user);

}  // namespace vexa::platform::cloud
