/*
 * Reads and writes versioned records in either a keychain or a shared in-memory table. Every
 * change goes through store, which writes only if the record still has the revision the caller
 * read. The update and loadOrCreate loops read again after a lost race and give up with
 * notAvailable after maximumAttempts. Other keychain errors leave the loops at once as exceptions.
 */
#include "pairing/protected_trust_store.h"

#include "pairing/errors.h"

namespace vexa::pairing {

using platform::keychain::Status;

ProtectedTrustStore::ProtectedTrustStore(std::string service, Backing backing)
    : service_(std::move(service)), backing_(std::move(backing)) {}

// Null means that the backing is a keychain; the methods below choose their branch by it.
std::shared_ptr<ProtectedTrustStore::Memory> ProtectedTrustStore::memory() const {
    if (auto* m = std::get_if<std::shared_ptr<Memory>>(&backing_)) return *m;
    return nullptr;
}

platform::keychain::Query ProtectedTrustStore::query(const std::string& account) const {
    return {service_, account, std::nullopt};
}

Bytes ProtectedTrustStore::freshRevision() { return bytesOf(Uuid::random().string()); }

std::optional<ProtectedTrustStore::Record> ProtectedTrustStore::loadRecord(const std::string& account) const {
    if (auto memory = this->memory()) {
        auto serviceIt = memory->records.find(service_);
        if (serviceIt == memory->records.end()) return std::nullopt;
        auto it = serviceIt->second.find(account);
        if (it == serviceIt->second.end()) return std::nullopt;
        return it->second;
    }
    auto& keychain = std::get<std::shared_ptr<platform::keychain::Keychain>>(backing_);
    auto found = keychain->find(query(account));
    if (!found) {
        if (found.error() == Status::itemNotFound) return std::nullopt;
        throw PairingError::keychain(platform::keychain::statusCode(found.error()));
    }
    // Without a revision there is nothing to compare a later write against, so such an item counts
    // as malformed.
    if (!found->generic || found->generic->empty()) throw PairingError::keychain(keychainStatus::decode);
    return Record{std::move(found->data), std::move(*found->generic)};
}

bool ProtectedTrustStore::store(const Bytes& data, const Bytes& revision, const std::string& account,
                                const std::optional<Bytes>& expected) const {
    if (auto memory = this->memory()) {
        const Record* existing = nullptr;
        if (auto serviceIt = memory->records.find(service_); serviceIt != memory->records.end())
            if (auto it = serviceIt->second.find(account); it != serviceIt->second.end()) existing = &it->second;
        // With r1 stored, expecting r0 or nothing is refused and expecting r1 writes. With nothing
        // stored, any expectation is refused.
        if (existing ? (!expected || *expected != existing->revision) : expected.has_value()) return false;
        memory->records[service_][account] = Record{data, revision};
        return true;
    }
    auto& keychain = std::get<std::shared_ptr<platform::keychain::Keychain>>(backing_);
    if (expected) {
        // The expected revision is part of the query, so itemNotFound covers both a deleted item
        // and one whose revision has moved on.
        const Status s = keychain->update({service_, account, expected}, data, revision);
        if (s == Status::itemNotFound) return false;
        if (s != Status::success) throw PairingError::keychain(platform::keychain::statusCode(s));
        return true;
    }
    const Status s = keychain->add(service_, account, platform::keychain::Item{data, revision});
    // Another writer created the item first, which is a lost race and not a failure.
    if (s == Status::duplicateItem) return false;
    if (s != Status::success) throw PairingError::keychain(platform::keychain::statusCode(s));
    return true;
}

Bytes ProtectedTrustStore::update(const std::string& account,
                                  const std::function<Bytes(const Bytes&)>& transform) const {
    for (int attempt = 0; attempt < maximumAttempts; ++attempt) {
        // Read afresh on every attempt, so the transform is applied to the latest data. It can run
        // several times and must tolerate that.
        auto record = loadRecord(account);
        if (!record) throw PairingError::keychain(keychainStatus::itemNotFound);
        Bytes next = transform(record->data);
        // Skipping the write keeps the revision, so other writers don't lose a race over nothing.
        if (next == record->data) return record->data;
        if (store(next, freshRevision(), account, record->revision)) return next;
    }
    throw PairingError::keychain(keychainStatus::notAvailable);
}

Bytes ProtectedTrustStore::load(const std::string& account) const {
    // The data comes back unchanged, so update returns before it would write.
    return update(account, [](const Bytes& data) { return data; });
}

Bytes ProtectedTrustStore::loadOrCreate(const std::string& account, const Bytes& initial) const {
    for (int attempt = 0; attempt < maximumAttempts; ++attempt) {
        auto record = loadRecord(account);
        if (record) return record->data;
        // If another creator wins, the next attempt returns that record's data and drops initial.
        if (store(initial, freshRevision(), account, std::nullopt)) return initial;
    }
    throw PairingError::keychain(keychainStatus::notAvailable);
}

}  // namespace vexa::pairing
