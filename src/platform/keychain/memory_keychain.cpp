/*
 * Keeps the items in a map keyed by service and account. Each operation refuses empty names before
 * it takes the mutex, then holds it to the end, so that comparing the attribute and changing the
 * item are one step for other threads.
 */
#include "keychain.h"

namespace vexa::platform::keychain {

namespace {
// An item without an attribute does not match a query for an empty one, since nullopt differs from
// Bytes{}.
bool matches(const Item& item, const Query& query) { return !query.generic || item.generic == query.generic; }
bool wellFormed(const std::string& service, const std::string& account) { return !service.empty() && !account.empty(); }
}  // namespace

Result<Item> MemoryKeychain::find(const Query& query) {
    if (!wellFormed(query.service, query.account)) return std::unexpected(Status::param);
    std::lock_guard lock(mutex_);
    auto it = items_.find({query.service, query.account});
    if (it == items_.end() || !matches(it->second, query)) return std::unexpected(Status::itemNotFound);
    return it->second;
}

Status MemoryKeychain::add(const std::string& service, const std::string& account, const Item& item) {
    if (!wellFormed(service, account)) return Status::param;
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing item untouched.
    return items_.try_emplace({service, account}, item).second ? Status::success : Status::duplicateItem;
}

Status MemoryKeychain::update(const Query& query, const Bytes& data, const std::optional<Bytes>& generic) {
    if (!wellFormed(query.service, query.account)) return Status::param;
    std::lock_guard lock(mutex_);
    auto it = items_.find({query.service, query.account});
    if (it == items_.end() || !matches(it->second, query)) return Status::itemNotFound;
    it->second.data = data;
    // nullopt keeps the old attribute, while an empty Bytes replaces it.
    if (generic) it->second.generic = generic;
    return Status::success;
}

Status MemoryKeychain::remove(const Query& query) {
    if (!wellFormed(query.service, query.account)) return Status::param;
    std::lock_guard lock(mutex_);
    auto it = items_.find({query.service, query.account});
    if (it == items_.end() || !matches(it->second, query)) return Status::itemNotFound;
    items_.erase(it);
    return Status::success;
}

}  // namespace vexa::platform::keychain
