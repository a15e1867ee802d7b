#pragma once
// What this computer shares with a paired device, read from and written to the people records, and
// whether files received over a connection are marked with their origin. Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/host/shared_folder_grant.h"
#include "session/device_trust.h"
#include "session/feature_host.h"

namespace vexa::files {

// Posted with the device id (std::string) as user info when the folders or the access level shared with
// that device change; each connection's host end re-announces what it shares.
inline constexpr const char* fileTransferPermissionChanged = "VEXAFileTransferPermissionChanged";

inline constexpr std::size_t maximumSharedFolders = 12;

// What this computer lets a paired device do with files, read from the people records.
class FileSharingPolicy {
public:
    virtual ~FileSharingPolicy() = default;
    // `people`: the identity whose people records apply (none grants nothing).
    virtual std::vector<MacSharedFolderGrant> sharedFolderGrants(const pairing::PairingIdentity* people,
                                                                 const std::string& device) = 0;
    virtual bool imagePasteAllowed(const pairing::PairingIdentity* people, const std::string& device) = 0;
    // In the people records of the device-list owner (or of the trust's own identity).
    std::vector<MacSharedFolderGrant> sharedFolderGrants(const session::DeviceTrust& trust, const std::string& device) {
        return sharedFolderGrants(trust.peopleIdentity().get(), device);
    }
    // The people records themselves.
    static std::shared_ptr<FileSharingPolicy> people();
};

// Replaces a device's grants in the people records: duplicates of one folder dropped, at most 12, one
// access level that is not off. Throws FolderFailure; posts fileTransferPermissionChanged on a change.
void setSharedFolderGrants(session::DeviceTrust& trust, const std::vector<MacSharedFolderGrant>& grants,
                           const std::string& device,
                           const std::optional<std::vector<MacSharedFolderGrant>>& expected = std::nullopt);

// Gives every grant of the device this access level, keeping their order and folders; off removes them.
// Posts fileTransferPermissionChanged when something changed; reports nothing.
void setFileAccess(session::DeviceTrust& trust, FileTransferAccess access, const std::string& device);

// The per-connection received-file check: true unless the peer's "gatekeeper.<registration id>" is false.
bool checksReceivedFiles(const session::FeatureHost& session);

}  // namespace vexa::files
