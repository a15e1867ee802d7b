/*
 * Exchanges one offer and its answer per pair key through a single record in the user's private
 * cloud database. Public methods start coroutines that hold the store; apart from the bare account
 * check, these run under withCloudKitRetry, and each run begins again with the account check and a
 * new fetch. What a change does to a record, and what a record means to a reader, is decided by
 * apply and parseSignal from the record and the time alone, without cloud calls. The store itself
 * remembers the opened container and the first account it saw, and a different account later ends
 * the operation.
 */
#include "signaling/cloud_signal_store.h"

#include <glib.h>

#include <cstdio>
#include <set>

#include "signaling/cloud_retry.h"

#include "base/debug_log.h"

namespace vexa {

using platform::cloud::CloudError;
using platform::cloud::CloudErrorCode;
using platform::cloud::CloudRecord;
using platform::cloud::RecordID;
using Case = CloudSignalStoreError::Case;

namespace cloudsignal {
namespace {
void logToDebug(const std::string& line) { DebugLogStore::log(line); }
std::function<void(const std::string&)>& logger() {
    static std::function<void(const std::string&)> log = logToDebug;
    return log;
}
}  // namespace
// An empty function restores the debug log, so the logger can be called without a check.
void setLogger(std::function<void(const std::string&)> log) { logger() = log ? std::move(log) : logToDebug; }
}  // namespace cloudsignal

namespace {

using namespace cloudsignal;

// Offers whose too distant expiry has been logged once in this run.
std::set<Uuid>& reportedDeadlineSkips() {
    static std::set<Uuid> skips;
    return skips;
}

CloudSignalStoreError invalidRecord() { return CloudSignalStoreError(Case::invalidRecord); }

// Standard base64 with padding; like the platform's decoder it ignores the unused low bits of the last
// digit, so every equivalent form decodes.
std::optional<Bytes> decodeBase64(std::string text) {
    if (text.size() % 4 != 0) return std::nullopt;
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    if (padding > 0 && text.size() > padding) {
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        char& last = text[text.size() - padding - 1];
        auto index = alphabet.find(last);
        if (index == std::string::npos) return std::nullopt;
        // With two padding signs the last digit carries only its upper two bits, with one its
        // upper four. The rest is zeroed: in "QR==" the R is 17, 17 & 0x30 is 16, and the text
        // becomes "QQ==".
        index &= padding == 2 ? 0x30 : 0x3c;
        last = alphabet[index];
    }
    return base64Decode(text);
}

Bytes decodeText(const std::string& text) {
    // The size is checked before decoding, so an overlong text costs no decoding work.
    if (text.size() > kMaxTextBytes || !text.starts_with(kTextPrefix)) throw invalidRecord();
    auto payload = decodeBase64(text.substr(std::char_traits<char>::length(kTextPrefix)));
    if (!payload || payload->size() < kMinPayloadBytes) throw invalidRecord();
    return std::move(*payload);
}

// The reverse of decodeText for fields read from the cloud. The size is checked again here because
// the record may not have been written by this code.
std::string payloadText(const CloudRecord& record, const std::string& key) {
    const Bytes* bytes = record.bytes(key);
    if (!bytes || bytes->size() < kMinPayloadBytes || bytes->size() > kMaxPayloadBytes) throw invalidRecord();
    return kTextPrefix + base64Encode(*bytes);
}

// A missing field and one that does not parse give the same empty result. For apply both mean that
// the record belongs to no attempt, while parseSignal rejects such a record if it holds an offer.
std::optional<Uuid> recordAttempt(const CloudRecord& record) {
    const std::string* text = record.text("attempt");
    return text ? Uuid::parse(*text) : std::nullopt;
}

std::optional<Date> recordExpiry(const CloudRecord& record) {
    const Date* date = record.date("expiresAt");
    return date ? std::optional<Date>(*date) : std::nullopt;
}

// --- the operations, as coroutines that hold the store -------------------------------------------------

using Store = std::shared_ptr<PrivateCloudSignalStore>;

Task<void> verify(Store store) {
    auto container = store->container();
    const auto account = co_await container->userRecordID();
    // Throws accountChanged if the user differs from the one seen before.
    store->recordAccount(account);
}

Task<std::optional<CloudRecord>> fetch(std::shared_ptr<platform::cloud::CloudDatabase> container, RecordID id) {
    try {
        co_return co_await container->fetchRecord(id);
    } catch (const CloudError& e) {
        // Only a record that does not exist becomes an empty result; other cloud errors go on to
        // the retry policy.
        if (e.errorCode() != CloudErrorCode::unknownItem) throw;
    }
    co_return std::nullopt;
}

Task<void> save(std::shared_ptr<platform::cloud::CloudDatabase> container, CloudRecord record) {
    // Copied before the record is moved into the batch, as the result is looked up by it.
    const RecordID id = record.recordID();
    std::vector<CloudRecord> batch{std::move(record)};
    auto results = co_await container->saveRecords(std::move(batch));
    auto it = results.find(id);
    // No result for the record is treated as a failure, since nothing confirms the save.
    if (it == results.end()) throw invalidRecord();
    // The save call can succeed as a whole while this record failed. Throwing the CloudError
    // itself lets the policy retry it, for example after a lost save race.
    if (auto* error = std::get_if<CloudError>(&it->second)) throw *error;
}

Task<void> availabilityRun(Store store) {
    auto container = store->container();
    co_await requireAvailableAccount(std::move(container));
    co_await verify(store);
}

// One whole read-decide-write run. After a conflict the next run fetches the winner's record and
// applies the change to that. If a save arrived but its reply was lost, the next run finds the
// same payload, apply returns false and the call succeeds without a second write.
Task<void> update(Store store, RecordID id, PrivateCloudSignalStore::Change change) {
    co_await verify(store);
    auto container = store->container();
    auto found = co_await fetch(container, id);
    CloudRecord record = found ? std::move(*found) : CloudRecord(kRecordType, id);
    // The account can change while the fetch is waiting; this second check keeps the change from
    // being saved under another user.
    co_await verify(store);
    // The last point where a cancellation still prevents the write.
    co_await checkCancellation();
    if (PrivateCloudSignalStore::apply(record, store->clock()->now(), change))
        co_await save(container, std::move(record));
}

Task<std::optional<CloudSignal>> readSignal(Store store, RecordID id) {
    co_await verify(store);
    auto container = store->container();
    auto found = co_await fetch(container, id);
    if (!found) co_return std::nullopt;
    co_await verify(store);
    const Date now = store->clock()->now();
    const auto expiry = recordExpiry(*found);
    const auto attempt = recordAttempt(*found);
    if (expiry && *expiry <= now && attempt) {
        // Past its time: cleared lazily by whoever reads it.
        CloudRecord cleared = *found;
        // False when an earlier reader has already removed the offer and answer, so an expired
        // record is not saved again on each read. parseSignal then finds no offer.
        if (PrivateCloudSignalStore::apply(cleared, now, PrivateCloudSignalStore::ClearChange{*attempt})) {
            co_await save(container, std::move(cleared));
            co_return std::nullopt;
        }
    }
    co_return PrivateCloudSignalStore::parseSignal(*found, now);
}

Task<void> checkTask(Store store) {
    auto run = [store] { return availabilityRun(store); };
    co_await withCloudKitRetry(store->clock(), std::move(run));
}

// Runs outside the retry policy: a cloud failure is not repeated and leaves as a CloudError.
Task<void> verifyTask(Store store) { co_await verify(store); }

Task<std::optional<CloudSignal>> signalTask(Store store, std::string pair) {
    const RecordID id = PrivateCloudSignalStore::recordID(pair);  // a bad key fails before any cloud call
    auto run = [store, id] { return readSignal(store, id); };
    co_return co_await withCloudKitRetry(store->clock(), std::move(run));
}

Task<void> writeTask(Store store, std::string pair, PrivateCloudSignalStore::Change change) {
    const RecordID id = PrivateCloudSignalStore::recordID(pair);
    // The change is copied into each run, so a retry starts from the full offer or answer.
    auto run = [store, id, change] { return update(store, id, change); };
    co_await withCloudKitRetry(store->clock(), std::move(run));
}

}  // namespace

PrivateCloudSignalStore::PrivateCloudSignalStore() : PrivateCloudSignalStore(Environment{}) {}

PrivateCloudSignalStore::PrivateCloudSignalStore(Environment environment) : environment_(std::move(environment)) {
    if (!environment_.clock) environment_.clock = Clock::system();
    // Filled in only when absent, so an environment can supply its own container. The identifier
    // is read when the container is first opened, not here.
    if (!environment_.openContainer)
        environment_.openContainer = [] {
            return platform::cloud::openCloudDatabase(cloudContainerIdentifier(), UserDefaults::inMemory());
        };
}

std::shared_ptr<platform::cloud::CloudDatabase> PrivateCloudSignalStore::container() {
    // If opening throws, the member stays empty and the next operation tries again.
    if (!container_) container_ = environment_.openContainer();
    return container_;
}

void PrivateCloudSignalStore::recordAccount(const std::string& account) {
    // The first account seen is binding for the life of this store. The error is not a cloud
    // error, so the policy does not retry it.
    if (privateAccount_ && *privateAccount_ != account) throw CloudSignalStoreError(Case::accountChanged);
    privateAccount_ = account;
}

platform::cloud::RecordID PrivateCloudSignalStore::recordID(const std::string& pair) {
    if (pair.empty() || pair.size() > kMaxPairKeyBytes) throw invalidRecord();
    // Hashing gives the same key the same record name, of fixed length whatever the key's length
    // or characters, and keeps the key itself out of the name.
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, pair.data(), gssize(pair.size()));
    RecordID id{std::string(kRecordPrefix) + digest};
    // GLib allocated the digest; the record ID holds its own copy by now.
    g_free(digest);
    return id;
}

// Returns true if the record was changed and has to be saved. Every check that can throw comes
// before the first edit, so a refused change leaves the record as it was.
bool PrivateCloudSignalStore::apply(CloudRecord& record, Date now, const Change& change) {
    if (record.recordType() != kRecordType) throw invalidRecord();
    const auto attempt = recordAttempt(record);
    const auto expiry = recordExpiry(record);
    const Date horizon = now + kMaxExpiryAhead;

    if (const auto* offer = std::get_if<OfferChange>(&change)) {
        const CloudSignal& s = offer->signal;
        if (s.expiresAt <= now) throw CloudSignalStoreError(Case::expired);
        if (s.answer) throw invalidRecord();
        if (s.expiresAt > horizon) throw invalidRecord();
        Bytes payload = decodeText(s.offer);
        // Storing the same offer again succeeds without a write and keeps an answer that has
        // already arrived. The same id with another payload is refused.
        if (attempt == s.id) {
            const Bytes* stored = record.bytes("offer");
            if (stored && *stored == payload) return false;
            throw CloudSignalStoreError(Case::replaced);
        }
        // A live offer that expires no earlier is not overwritten; an expiry too far ahead protects nothing.
        if (expiry && *expiry >= s.expiresAt && *expiry <= horizon) throw CloudSignalStoreError(Case::replaced);
        // Reached when the old offer no longer stands in the way: a new one ending at 200 s
        // replaces one ending at 150 s, but not one that also ends at 200 s.
        record.set("attempt", s.id.string());
        record.set("expiresAt", s.expiresAt);
        record.set("offer", std::move(payload));
        // An answer left in the record belongs to the previous offer and would be read as the
        // reply to this one.
        record.remove("answer");
        return true;
    }
    if (const auto* answer = std::get_if<AnswerChange>(&change)) {
        if (!attempt || *attempt != answer->id) throw CloudSignalStoreError(Case::replaced);
        // The attempt outlives a cleared offer, so a matching id alone does not prove there is
        // something to answer.
        if (!record.has("offer")) throw CloudSignalStoreError(Case::replaced);
        if (!expiry || *expiry <= now) throw CloudSignalStoreError(Case::expired);
        Bytes payload = decodeText(answer->answer);
        // The first answer stays: repeating it is a success without a write, a different one is
        // refused.
        if (record.has("answer")) {
            const Bytes* stored = record.bytes("answer");
            if (stored && *stored == payload) return false;
            throw CloudSignalStoreError(Case::replaced);
        }
        record.set("answer", std::move(payload));
        return true;
    }
    const auto& clear = std::get<ClearChange>(change);
    // A late clear for an older attempt does nothing, so it cannot remove a newer offer.
    if (!attempt || *attempt != clear.id) return false;
    if (!record.has("offer") && !record.has("answer")) return false;
    // The attempt and its expiry stay in the record. Offering the same id again is therefore
    // refused, because no stored payload matches it.
    record.remove("offer");
    record.remove("answer");
    return true;
}

std::optional<CloudSignal> PrivateCloudSignalStore::parseSignal(const CloudRecord& record, Date now) {
    if (record.recordType() != kRecordType) throw invalidRecord();
    // Comes before the other field checks, because a cleared or new record without an offer is
    // normal and not invalid.
    if (!record.has("offer")) return std::nullopt;
    const auto attempt = recordAttempt(record);
    if (!attempt) throw invalidRecord();
    const auto expiry = recordExpiry(record);
    if (!expiry) throw invalidRecord();
    if (*expiry <= now) return std::nullopt;
    if (*expiry > now + kMaxExpiryAhead) {
        // insert reports true only the first time an attempt is added, so repeated reads of the
        // same offer do not repeat the log line.
        if (reportedDeadlineSkips().insert(*attempt).second)
            logger()("icloud.offer.skipped reason=deadline-ahead session=" + attempt->string());
        return std::nullopt;
    }
    CloudSignal signal{*attempt, payloadText(record, "offer"), *expiry, std::nullopt};
    if (record.has("answer")) signal.answer = payloadText(record, "answer");
    return signal;
}

// shared_from_this needs the store to be owned by a shared_ptr. The coroutine keeps that
// reference, so the store lives until the task ends even if the caller lets go of it.
Task<void> PrivateCloudSignalStore::checkAvailability() { return checkTask(shared_from_this()); }
Task<void> PrivateCloudSignalStore::verifyAccount() { return verifyTask(shared_from_this()); }
Task<std::optional<CloudSignal>> PrivateCloudSignalStore::signal(std::string pair) {
    return signalTask(shared_from_this(), std::move(pair));
}
Task<void> PrivateCloudSignalStore::storeOffer(CloudSignal signal, std::string pair) {
    return writeTask(shared_from_this(), std::move(pair), OfferChange{std::move(signal)});
}
Task<void> PrivateCloudSignalStore::storeAnswer(std::string answer, Uuid id, std::string pair) {
    return writeTask(shared_from_this(), std::move(pair), AnswerChange{id, std::move(answer)});
}
Task<void> PrivateCloudSignalStore::clearSignal(Uuid id, std::string pair) {
    return writeTask(shared_from_this(), std::move(pair), ClearChange{id});
}

}  // namespace vexa
