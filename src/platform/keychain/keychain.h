#pragma once
// The keychain: small secret items named by service and account, each with an optional generic attribute
// (bytes) beside its value. The Secret Service (gnome-keyring, KWallet) holds them on Linux; there is no
// fallback to a plain file, so without a Secret Service every operation fails with Status::notAvailable.
//
// Unlocking a locked collection waits for the user at a prompt, for as long as they take. Only a call made
// on the keychain queue (below) asks for that; a call made on any other thread finds a locked item or
// collection as Status::interactionNotAllowed at once. So code on the main thread that must reach a keychain
// which may be locked runs the call on the queue and awaits it:
//   auto find = [keychain, query] { return keychain->find(query); };
//   auto found = co_await keychainQueue().run(std::move(find));
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/serial_queue.h"

namespace vexa::platform::keychain {

using Bytes = std::vector<std::uint8_t>;

// Status numbers keep the meaning the rest of the system gives keychain statuses.
enum class Status : std::int32_t {
    success = 0,
    param = -50,                     // a malformed request (empty service or account)
    itemNotFound = -25300,           // no item matches (for a conditional update: changed or removed meanwhile)
    duplicateItem = -25299,          // an item with this service and account exists
    notAvailable = -25291,           // no Secret Service can be reached
    interactionNotAllowed = -25308,  // the collection is locked: the user refused to unlock it, or not asked
    decode = -26275,                 // a stored item that cannot be read
};

constexpr std::int32_t statusCode(Status s) { return static_cast<std::int32_t>(s); }

struct Item {
    Bytes data;
    std::optional<Bytes> generic;
    bool operator==(const Item&) const = default;
};

struct Query {
    std::string service;
    std::string account;
    std::optional<Bytes> generic;  // when set, only an item whose generic attribute equals it matches
};

template <typename T>
using Result = std::expected<T, Status>;

class Keychain {
public:
    virtual ~Keychain() = default;

    // The one item matching the query; Status::itemNotFound when none does.
    virtual Result<Item> find(const Query& query) = 0;
    // Status::duplicateItem when an item with the same service and account exists, whatever its attribute.
    virtual Status add(const std::string& service, const std::string& account, const Item& item) = 0;
    // Replaces the value, and the generic attribute when `generic` is given, of the item matching the query.
    // Atomic against every other writer of the keychain, in this process or another: with a generic
    // attribute in the query this is a compare-and-swap that answers Status::itemNotFound when it lost.
    virtual Status update(const Query& query, const Bytes& data, const std::optional<Bytes>& generic) = 0;
    // Removes the matching item; Status::itemNotFound when there is none.
    virtual Status remove(const Query& query) = 0;
};

// The process-wide keychain on the Secret Service of the session bus.
std::shared_ptr<Keychain> systemKeychain();

// The worker "dev.quenmor.vexa.keychain", the one place where a keychain call may wait for the user to
// unlock the keyring. It lives as long as the process, so that a prompt still open never holds the exit.
SerialQueue& keychainQueue();

// Items in this process only, for tests that need no Secret Service. Thread-safe.
class MemoryKeychain final : public Keychain {
public:
    Result<Item> find(const Query& query) override;
    Status add(const std::string& service, const std::string& account, const Item& item) override;
    Status update(const Query& query, const Bytes& data, const std::optional<Bytes>& generic) override;
    Status remove(const Query& query) override;

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Item> items_;
};

}  // namespace vexa::platform::keychain
