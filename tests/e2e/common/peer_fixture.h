#pragma once
// What the two-process tests share: devices with fresh keys, a private work folder, peer processes
// started with their output in a file, and, on the peer's side, its identity paired with the other.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/user_defaults.h"
#include "pairing/pairing_identity.h"

namespace vexa::e2e {

// Signing and agreement keys (64 bytes) and the key text a peer registers.
struct Device {
    Bytes keys;
    std::string keyText;
};
Device makeDevice();

std::string readFile(const std::filesystem::path& path);

// A fresh folder (mode 0700) in this user's runtime folder, named "<prefix>-<uuid>".
std::filesystem::path makeWorkFolder(const std::string& prefix);

using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts `arguments` (the program first) with its standard output in `output` and `environment` added to
// its own. With a host name (and the rights for it), the process runs under that name in its own UTS
// namespace.
pid_t startPeer(std::vector<std::string> arguments, const std::filesystem::path& output,
                const Environment& environment = {}, const std::string& hostName = {});
// Its exit status; -1 when it did not exit normally or was killed after `limit`.
int finishPeer(pid_t pid, std::chrono::seconds limit);

// The text after `prefix` of each line of `output` that starts with it.
std::vector<std::string> valuesOf(const std::string& output, const std::string& prefix);

// A peer process that keeps its keyring entries under its own bundle identifier (VEXA_BUNDLE_IDENTIFIER).
struct PeerProcess {
    std::string bundle;
    std::filesystem::path output;
    pid_t pid = -1;

    std::string out() const { return readFile(output); }
    void start(std::vector<std::string> arguments, const Environment& environment = {},
               const std::string& hostName = {});
    // As finishPeer; the process is gone afterwards.
    int finish(std::chrono::seconds limit);
};

// The peer's side of commands: the lines a test appends to a file, each call giving those added since
// the last (none while the last line is still being written).
class CommandFile {
public:
    explicit CommandFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::vector<std::string> next();

private:
    std::filesystem::path path_;
    std::size_t seen_ = 0;
};

// The peer's side: the keys a test wrote with `hexEncode`, none when unreadable.
std::optional<Bytes> readKeys(const std::filesystem::path& path);
// An identity on `keys` kept in memory, with each of `peerKeyTexts` registered.
std::shared_ptr<pairing::PairingIdentity> pairedIdentity(const Bytes& keys, std::shared_ptr<UserDefaults> defaults,
                                                         const std::vector<std::string>& peerKeyTexts);

}  // namespace vexa::e2e
