#pragma once
// A small store of versioned byte records in the keychain. Every record carries a revision beside its
// data, and every write is a compare-and-swap against the revision the writer read, so that identity
// copies in this process and other processes never overwrite each other's changes unnoticed.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "platform/keychain/keychain.h"

namespace vexa::pairing {

class ProtectedTrustStore {
public:
    struct Record {
        Bytes data;
        Bytes revision;  // never empty in a stored record
        bool operator==(const Record&) const = default;
    };
    // Records kept in memory instead of the keychain; copies of a store share the table. One thread only.
    struct Memory {
        std::map<std::string, std::map<std::string, Record>> records;
    };
    using Backing = std::variant<std::shared_ptr<platform::keychain::Keychain>, std::shared_ptr<Memory>>;

    static constexpr int maximumAttempts = 8;

    ProtectedTrustStore(std::string service, Backing backing);

    const std::string& service() const { return service_; }
    const Backing& backing() const { return backing_; }
    std::shared_ptr<Memory> memory() const;

    platform::keychain::Query query(const std::string& account) const;

    // None when no record exists; PairingError::keychain for anything else that goes wrong.
    std::optional<Record> loadRecord(const std::string& account) const;
    // True when written; false when the compare-and-swap lost (or, without `expected`, the record exists).
    bool store(const Bytes& data, const Bytes& revision, const std::string& account,
               const std::optional<Bytes>& expected) const;
    // The stored data; a missing record is PairingError::keychain(-25300).
    Bytes load(const std::string& account) const;
    // Read, transform, compare-and-swap; recomputed on a lost race, at most 8 attempts.
    // Returns the data stored afterwards. An unchanged result writes nothing.
    Bytes update(const std::string& account, const std::function<Bytes(const Bytes&)>& transform) const;
    // The stored data, first adding a record with `initial` when none exists.
    Bytes loadOrCreate(const std::string& account, const Bytes& initial) const;

    // A fresh revision: the UTF-8 of a new random UUID in canonical upper-case text.
    static Bytes freshRevision();

private:
    std::string service_;
    Backing backing_;
};

}  // namespace vexa::pairing
