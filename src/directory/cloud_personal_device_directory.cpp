/*
 * Keeps an account's device roster in one cloud record and the code exchanges between its devices
 * in one inbox record per target device. The roster and exchange methods pass a shared pointer to
 * a task coroutine, which checks its arguments and hands a read, change and save pass to the retry
 * helper. Such a pass can begin again from the top, so the passes fetch afresh and accept finding
 * their own earlier write. The account is checked around the cloud calls against the first one
 * seen. An exchange is created by the source, answered by the target and approved by both, after
 * which its codes are erased from the inbox.
 */
#include "directory/cloud_personal_device_directory.h"

#include <algorithm>

#include "base/debug_log.h"
#include "directory/legacy_cloud_shares.h"
#include "protocol/protocol_version.h"
#include "signaling/cloud_retry.h"

namespace vexa::directory {

using platform::cloud::CloudDatabase;
using platform::cloud::CloudError;
using platform::cloud::CloudErrorCode;
using platform::cloud::CloudRecord;
using platform::cloud::RecordID;
using Case = PersonalDeviceDirectoryFailure;
using Json = nlohmann::json;
using protocol::VEXAProtocolVersion;

namespace {

using Directory = std::shared_ptr<CloudPersonalDeviceDirectory>;
using Roster = std::vector<PersonalDevice>;

PersonalDeviceDirectoryError failure(Case kind) { return PersonalDeviceDirectoryError(kind); }

// Asks the cloud who is signed in, and fails if that differs from the account seen first or if the
// task was cancelled. The passes call it at the start, before a save and at the end, because the
// account can change during any wait; without the last call, data read under another account could
// be returned.
Task<void> verify(Directory directory) {
    auto container = directory->container();
    const std::string account = co_await container->userRecordID();
    directory->recordAccount(account);
    co_await checkCancellation();
}

// The record, none when there is none; a record of another type is refused.
Task<std::optional<CloudRecord>> fetchRecord(Directory directory, RecordID id, std::string type) {
    // A local share of the database keeps it alive across the wait.
    auto container = directory->container();
    std::optional<CloudRecord> found;
    try {
        found = co_await container->fetchRecord(id);
    } catch (const CloudError& e) {
        // A record that does not exist is an ordinary outcome here and becomes an empty result.
        // Other errors go on unchanged, so that the retry helper and the caller see the real one.
        if (e.errorCode() != CloudErrorCode::unknownItem) throw;
    }
    if (found && found->recordType() != type) throw failure(Case::invalidExchange);
    co_return found;
}

// The record ids and types are built here, outside the awaiting coroutines.
Task<std::optional<CloudRecord>> fetchRoster(Directory directory) {
    return fetchRecord(std::move(directory), records::rosterID(), records::kRosterType);
}
// This is not a coroutine, so the reference is used up in building the record id before the call
// returns and need not outlive it.
Task<std::optional<CloudRecord>> fetchInbox(Directory directory, const std::string& target) {
    return fetchRecord(std::move(directory), records::inboxID(target), records::kInboxType);
}

Task<void> saveRecord(Directory directory, CloudRecord record, std::optional<Date> deadline) {
    co_await verify(directory);
    // Checked after the account call, so the time spent on that counts too. A deadline equal to
    // the present moment has passed already.
    if (deadline && *deadline <= directory->clock()->now()) throw failure(Case::expired);
    auto container = directory->container();
    // Copied before the record is moved into the batch, since the id is needed to find the answer.
    const RecordID id = record.recordID();
    std::vector<CloudRecord> batch{std::move(record)};
    auto results = co_await container->saveRecords(std::move(batch));
    auto it = results.find(id);
    // The batch call can return normally although the single record failed. A missing answer is
    // refused, and a record's own error is thrown, so that callers see it like a failure of the
    // whole call.
    if (it == results.end()) throw failure(Case::invalidExchange);
    if (auto* error = std::get_if<CloudError>(&it->second)) throw *error;
}

// The limit counts bytes, and a text of exactly that size is still accepted. The check comes
// first, so a text that is too long leaves the record as it was.
void storePayload(CloudRecord& record, const std::string& text, std::size_t limit) {
    if (text.size() > limit) throw CloudSignalStoreError(CloudSignalStoreFailure::storage);
    record.set(records::kPayload, bytesOf(text));
}

// Measures the encoded form, not the fields, because that is what goes into the record.
void storeInbox(CloudRecord& record, const Inbox& inbox) {
    const Bytes payload = encodeInbox(inbox);
    if (payload.size() > records::kMaxInboxBytes) throw CloudSignalStoreError(CloudSignalStoreFailure::storage);
    record.set(records::kPayload, payload);
}

// Takes a callable and not a started task: a task can be awaited to its end once, while the
// callable can produce a new one for another attempt.
template <typename F>
auto retried(const Directory& directory, F run) {
    return withCloudKitRetry(directory->clock(), std::move(run));
}

// --- roster ------------------------------------------------------------------------------------------------

Task<Roster> readRoster(Directory directory) {
    co_await verify(directory);
    auto record = co_await fetchRoster(directory);
    // Null stands for an account that has no roster record yet.
    Roster roster = decodeRoster(record ? &*record : nullptr);
    co_await verify(directory);
    co_return roster;
}

// Returns the roster without the device. An id that is not there, or no record at all, is a
// success without a save, so a second attempt after a save whose answer was lost ends well.
Task<Roster> removeRun(Directory directory, std::string id) {
    co_await verify(directory);
    auto record = co_await fetchRoster(directory);
    if (!record) {
        co_await verify(directory);
        co_return Roster{};
    }
    RosterPayload payload = decodeRosterPayload(&*record);
    Roster& roster = payload.devices;
    Json& entries = payload.entries;
    auto at = std::find_if(roster.begin(), roster.end(), [&](const PersonalDevice& d) { return d.id == id; });
    if (at == roster.end()) {
        co_await verify(directory);
        co_return roster;
    }
    // The decoded devices and the raw JSON entries run in parallel, so the same index must go from
    // both. Erasing from the JSON, instead of encoding the devices again, keeps unknown keys of
    // the remaining entries.
    const auto index = std::size_t(at - roster.begin());
    entries.erase(entries.begin() + std::ptrdiff_t(index));
    storePayload(*record, entries.dump(), records::kMaxRosterBytes);
    roster.erase(at);
    co_await saveRecord(directory, std::move(*record), std::nullopt);
    co_await verify(directory);
    co_return roster;
}

// Adds the device to the roster or replaces its entry, and returns the list in the order in which
// it is stored.
Task<Roster> publishRun(Directory directory, PersonalDevice device,
                        std::optional<platform::crypto::Ed25519PrivateKey> signingKey) {
    co_await verify(directory);
    auto found = co_await fetchRoster(directory);
    // An existing record is changed and sent back, not replaced by a new one, so whatever else it
    // carries goes back with it.
    CloudRecord record = found ? std::move(*found) : CloudRecord(records::kRosterType, records::rosterID());
    RosterPayload payload = decodeRosterPayload(&record);
    Roster& roster = payload.devices;
    Json& entries = payload.entries;
    std::vector<std::string> ids;
    for (const auto& entry : roster) ids.push_back(entry.id);
    PersonalDevice stored = normalizedDevice(device, ids);
    // Signed after normalising, so that the signature is made for the form that gets stored.
    if (signingKey) stored = signedDevice(std::move(stored), *signingKey);

    // Looks for the id of the normalised device, not of the one passed in, since the former is
    // what gets written.
    auto at = std::find_if(roster.begin(), roster.end(), [&](const PersonalDevice& d) { return d.id == stored.id; });
    // An id cannot change its kind of device: the update is refused and the stored entry stays.
    if (at != roster.end() && at->kind != stored.kind) throw failure(Case::invalidDevice);
    // Publishing an equal entry again costs no write.
    if (at != roster.end() && *at == stored) {
        co_await verify(directory);
        co_return roster;
    }
    // Only this device's object is written anew; the others stay as stored, unknown keys and all.
    if (at != roster.end()) {
        entries[std::size_t(at - roster.begin())] = encodeDevice(stored);
        *at = stored;
    } else {
        entries.push_back(encodeDevice(stored));
        roster.push_back(stored);
    }
    // Sorts positions instead of the lists, so that devices and JSON entries can be put in the
    // same order. With the ids c, a, b the order becomes 1, 2, 0, and both lists are then built as
    // a, b, c.
    std::vector<std::size_t> order(roster.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return roster[a].id < roster[b].id; });
    Json sortedEntries = Json::array();
    Roster sorted;
    for (auto i : order) {
        // Each position occurs once in the order, so nothing is moved from twice; the unsorted
        // lists are not read again.
        sortedEntries.push_back(std::move(entries[i]));
        sorted.push_back(std::move(roster[i]));
    }
    storePayload(record, sortedEntries.dump(), records::kMaxRosterBytes);
    co_await saveRecord(directory, std::move(record), std::nullopt);
    co_await verify(directory);
    co_return sorted;
}

// --- exchanges ---------------------------------------------------------------------------------------------

Task<PersonalDeviceExchange> createRun(Directory directory, Inbox inbox) {
    co_await verify(directory);
    auto rosterRecord = co_await fetchRoster(directory);
    const Roster roster = decodeRoster(rosterRecord ? &*rosterRecord : nullptr);
    const auto source = std::find_if(roster.begin(), roster.end(), [&](const auto& d) { return d.id == inbox.source; });
    const auto target = std::find_if(roster.begin(), roster.end(), [&](const auto& d) { return d.id == inbox.target; });
    // Both devices must be in the roster, and the target must be of kind mac; the source may be of
    // any kind. The version agreed next is not kept, since respondStep works out the one that is
    // stored.
    if (source == roster.end() || target == roster.end() || target->kind != PersonalDeviceKind::mac)
        throw failure(Case::invalidDevice);
    (void)VEXAProtocolVersion::negotiate(target->supportedProtocolVersions, VEXAProtocolVersion::supported());

    const RecordID id = records::inboxID(inbox.target);
    auto found = co_await fetchInbox(directory, inbox.target);
    CloudRecord record = found ? std::move(*found) : CloudRecord(records::kInboxType, id);
    const Date now = directory->clock()->now();
    // One inbox holds at most one exchange, so a live one must not be overwritten by someone else.
    // An expired one, or one from which exchange() gives nothing, does not block.
    if (auto stored = decodeInbox(record, inbox.target, now); stored && stored->expiresAt > now) {
        if (auto current = stored->exchange()) {
            // Another source, or the same source with another code, has to wait. The same source
            // and code with a new id passes and replaces the old exchange.
            if (current->source != inbox.source || current->sourceCode != *inbox.sourceCode) throw failure(Case::busy);
            // The same id means that this request was stored before, perhaps by an earlier
            // attempt. The stored exchange is returned as it is, with an answer the target may
            // have given since.
            if (current->id == inbox.id) {
                co_await verify(directory);
                co_return *current;
            }
        }
    }
    // The clock is read again because the calls above take time. The expiry was set once in
    // createExchange, so further attempts do not extend it, and saveRecord checks it once more.
    if (inbox.expiresAt <= directory->clock()->now()) throw failure(Case::expired);
    storeInbox(record, inbox);
    co_await saveRecord(directory, std::move(record), inbox.expiresAt);
    co_await verify(directory);
    co_return *inbox.exchange();
}

// Gives the exchange waiting for this device, or nothing. An expired one is cleaned up on the way.
Task<std::optional<PersonalDeviceExchange>> pendingRun(Directory directory, std::string deviceID) {
    co_await verify(directory);
    auto record = co_await fetchInbox(directory, deviceID);
    std::optional<PersonalDeviceExchange> result;
    if (record) {
        const Date now = directory->clock()->now();
        if (auto inbox = decodeInbox(*record, deviceID, now)) {
            if (inbox->expiresAt <= now) {
                // Removes the content and keeps the record. No deadline is passed to the save,
                // because this one is due precisely when the time is over.
                record->remove(records::kPayload);
                co_await saveRecord(directory, std::move(*record), std::nullopt);
            } else {
                result = inbox->exchange();
            }
        }
    }
    co_await verify(directory);
    co_return result;
}

// Compares what stays fixed from creation on. Codes and approvals are left out because they change
// while the exchange goes on.
bool sameExchange(const Inbox& inbox, const PersonalDeviceExchange& exchange) {
    return inbox.id == exchange.id && inbox.source == exchange.source && inbox.target == exchange.target &&
           inbox.expiresAt == exchange.expiresAt;
}

using Step = std::function<PersonalDeviceExchange(Inbox&)>;

// Common frame for answering and approving: it fetches the inbox, makes sure it still holds this
// exchange, lets the step change it and saves. The step may be called again on a freshly fetched
// inbox, so it should depend on nothing but that inbox and its captured values.
Task<PersonalDeviceExchange> updateRun(Directory directory, PersonalDeviceExchange exchange, Step step) {
    co_await verify(directory);
    auto record = co_await fetchInbox(directory, exchange.target);
    if (!record) throw failure(Case::replaced);
    const Date now = directory->clock()->now();
    auto stored = decodeInbox(*record, exchange.target, now);
    // An inbox that cannot be used, or that belongs to a newer exchange, is reported as replaced
    // and left untouched.
    if (!stored || !sameExchange(*stored, exchange)) throw failure(Case::replaced);
    if (stored->expiresAt <= now) {
        record->remove(records::kPayload);
        co_await saveRecord(directory, std::move(*record), std::nullopt);
        // Thrown after the clean-up is saved; if that save fails, its own error is reported
        // instead.
        throw failure(Case::expired);
    }
    // The step works on a copy, so the original remains for comparison. An unchanged copy means
    // that the step was a repeat, and no save is made.
    Inbox changed = *stored;
    PersonalDeviceExchange result = step(changed);
    if (changed != *stored) {
        storeInbox(*record, changed);
        co_await saveRecord(directory, std::move(*record), changed.expiresAt);
    }
    co_await verify(directory);
    co_return result;
}

// Cancelling is quiet when there is nothing to cancel, so an attempt that follows a save whose
// answer was lost also succeeds.
Task<void> cancelRun(Directory directory, PersonalDeviceExchange exchange) {
    co_await verify(directory);
    auto record = co_await fetchInbox(directory, exchange.target);
    if (record) {
        auto stored = decodeInbox(*record, exchange.target, directory->clock()->now());
        // Without a source code the exchange has been approved by both sides, and a late cancel
        // must not wipe that result.
        if (stored && sameExchange(*stored, exchange) && stored->sourceCode) {
            record->remove(records::kPayload);
            co_await saveRecord(directory, std::move(*record), std::nullopt);
        }
    }
    co_await verify(directory);
}

PersonalDeviceExchange respondStep(Inbox& inbox, const PersonalDeviceExchange& exchange,
                                   const std::string& targetCode) {
    // The code must be the one the target was shown; a different one means that the exchange is no
    // longer the same.
    if (!inbox.sourceCode || *inbox.sourceCode != exchange.sourceCode) throw failure(Case::replaced);
    // The same answer may be given twice, but a second, different code is refused.
    if (inbox.targetCode && *inbox.targetCode != targetCode) throw failure(Case::replaced);
    // Works from the versions the source wrote into the inbox when it created the exchange, and
    // keeps the result there for approveStep to check.
    const auto version =
        VEXAProtocolVersion::negotiate(inbox.supportedProtocolVersions, VEXAProtocolVersion::supported());
    inbox.targetCode = targetCode;
    inbox.protocolVersion = version;
    PersonalDeviceExchange result = *inbox.exchange();
    result.sourceCode = exchange.sourceCode;
    return result;
}

PersonalDeviceExchange approveStep(Inbox& inbox, const PersonalDeviceExchange& exchange, const std::string& deviceID) {
    (void)VEXAProtocolVersion::verifyNegotiated(inbox.protocolVersion, inbox.supportedProtocolVersions,
                                                VEXAProtocolVersion::supported());
    // approveTask has checked that this code is present before the step can run.
    const std::string& targetCode = *exchange.targetCode;
    if (inbox.sourceCode) {
        // An approval counts for exactly the two codes the caller holds. If either differs from
        // the stored one, or the target has not answered, nothing is approved.
        if (*inbox.sourceCode != exchange.sourceCode || !inbox.targetCode || *inbox.targetCode != targetCode)
            throw failure(Case::replaced);
        // approveTask admits only the source and the target, so any id other than the source's is
        // the target's.
        if (deviceID == inbox.source) inbox.sourceApproved = true;
        else inbox.targetApproved = true;
        // The codes go with the second approval while both flags stay. If the source approves
        // first, the flags are true and false and the codes remain; the target then makes both
        // true and the codes are erased.
        if (inbox.sourceApproved && inbox.targetApproved) {
            inbox.sourceCode.reset();
            inbox.targetCode.reset();
        }
    } else if (!(inbox.sourceApproved && inbox.targetApproved)) {
        // Codes that are gone are accepted only together with both approvals. A side that repeats
        // its call after the end thus gets the finished exchange, without a new save.
        throw failure(Case::replaced);
    }
    // Put together by hand with the caller's codes, since the inbox may have lost its own just
    // above.
    return PersonalDeviceExchange{inbox.id,
                                  inbox.source,
                                  inbox.target,
                                  exchange.sourceCode,
                                  targetCode,
                                  inbox.expiresAt,
                                  inbox.sourceApproved,
                                  inbox.targetApproved,
                                  inbox.supportedProtocolVersions,
                                  inbox.protocolVersion};
}

// Checks the parts that answering and approving have in common. The target's code comes from a
// different place in each, so the callers check it themselves.
void requireExchangeCodes(const PersonalDeviceExchange& exchange) {
    if (!isValidDeviceID(exchange.target)) throw failure(Case::invalidExchange);
    validateCode(exchange.sourceCode, exchange.source);
}

// --- the operations as coroutines that hold the directory ----------------------------------------------

Task<Roster> devicesTask(Directory directory) {
    // A plain lambda that returns the coroutine's task. The directory is passed by value into the
    // coroutine frame, so the task does not depend on the lambda's captures.
    auto run = [directory] { return readRoster(directory); };
    co_return co_await retried(directory, std::move(run));
}

Task<Roster> removeTask(Directory directory, std::string id) {
    // Inside a coroutine, so a bad id is reported through the task and not by the call itself, and
    // before any cloud access.
    if (!isValidDeviceID(id)) throw failure(Case::invalidDevice);
    auto run = [directory, id] { return removeRun(directory, id); };
    co_return co_await retried(directory, std::move(run));
}

Task<Roster> publishTask(Directory directory, PersonalDevice device,
                         std::optional<platform::crypto::Ed25519PrivateKey> signingKey) {
    if (!isValidDeviceID(device.id)) throw failure(Case::invalidDevice);
    // Captures copies, because publishRun consumes its arguments and a further attempt needs them
    // whole.
    auto run = [directory, device, signingKey] { return publishRun(directory, device, signingKey); };
    co_return co_await retried(directory, std::move(run));
}

Task<PersonalDeviceExchange> createTask(Directory directory, Inbox inbox) {
    // Checked once, outside the retried part, since the inbox does not change between attempts.
    validateInbox(inbox, inbox.target, directory->clock()->now());
    auto run = [directory, inbox] { return createRun(directory, inbox); };
    co_return co_await retried(directory, std::move(run));
}

Task<std::optional<PersonalDeviceExchange>> pendingTask(Directory directory, std::string deviceID) {
    if (!isValidDeviceID(deviceID)) throw failure(Case::invalidDevice);
    auto run = [directory, deviceID] { return pendingRun(directory, deviceID); };
    co_return co_await retried(directory, std::move(run));
}

Task<PersonalDeviceExchange> respondTask(Directory directory, PersonalDeviceExchange exchange, std::string targetCode) {
    validateCode(targetCode, exchange.target);
    requireExchangeCodes(exchange);
    // Binds the caller's exchange and code to the step, so that updateRun need not know which of
    // the two changes it makes.
    Step step = [exchange, targetCode](Inbox& inbox) { return respondStep(inbox, exchange, targetCode); };
    auto run = [directory, exchange, step] { return updateRun(directory, exchange, step); };
    co_return co_await retried(directory, std::move(run));
}

Task<PersonalDeviceExchange> approveTask(Directory directory, PersonalDeviceExchange exchange, std::string deviceID) {
    // Only the two devices of the exchange may approve it; approveStep relies on this to choose
    // the flag.
    if (deviceID != exchange.source && deviceID != exchange.target) throw failure(Case::invalidExchange);
    if (!exchange.targetCode) throw failure(Case::invalidExchange);
    validateCode(*exchange.targetCode, exchange.target);
    requireExchangeCodes(exchange);
    Step step = [exchange, deviceID](Inbox& inbox) { return approveStep(inbox, exchange, deviceID); };
    auto run = [directory, exchange, step] { return updateRun(directory, exchange, step); };
    co_return co_await retried(directory, std::move(run));
}

Task<void> cancelTask(Directory directory, PersonalDeviceExchange exchange, std::string deviceID) {
    // The codes are not checked here, because a cancel goes by the identity of the exchange and
    // not by its codes.
    if (!isValidDeviceID(exchange.target)) throw failure(Case::invalidExchange);
    if (deviceID != exchange.source && deviceID != exchange.target) throw failure(Case::invalidExchange);
    auto run = [directory, exchange] { return cancelRun(directory, exchange); };
    co_await retried(directory, std::move(run));
}

// The directory runs the legacy share clean-up on its own database and repeats it until a pass ends
// without failures.
Task<bool> retireTask(CloudPersonalDeviceDirectory::Environment environment) {
    // Opens a database of its own, so a pass neither uses the directory's account check nor needs
    // the directory to stay alive.
    auto store = std::make_shared<CloudDatabaseLegacyShareStore>(environment.openContainer());
    const LegacyShareSummary summary = co_await retireLegacyCloudShares(store, environment.clock);
    DebugLogStore::log("icloud.share.retirement revoked=" + std::to_string(summary.revoked) +
                       " failures=" + std::to_string(summary.failures));
    // True means that nothing is left to repeat. A pass that found no shares and had no failures
    // also counts as finished.
    co_return summary.failures == 0;
}

// Runs the check once without the retry helper, so a failure goes straight to the caller.
Task<void> verifyTask(Directory directory) { co_await verify(directory); }

}  // namespace

// The lambda keeps the settings alive, and the database is not opened until container() first
// needs it.
CloudPersonalDeviceDirectory::CloudPersonalDeviceDirectory(std::shared_ptr<UserDefaults> accountSettings)
    : CloudPersonalDeviceDirectory(Environment{[accountSettings] {
          return platform::cloud::openCloudDatabase(cloudContainerIdentifier(), accountSettings);
      }}) {}

CloudPersonalDeviceDirectory::CloudPersonalDeviceDirectory(Environment environment)
    : environment_(std::move(environment)) {
    // Lets an environment be made without a clock, while the rest of the code can use it without a
    // null check.
    if (!environment_.clock) environment_.clock = Clock::system();
}

// Opened on first use and then kept, so the passes of this directory work on the same database.
std::shared_ptr<CloudDatabase> CloudPersonalDeviceDirectory::container() {
    if (!container_) container_ = environment_.openContainer();
    return container_;
}

// The first account seen binds the directory. A different one later throws and leaves the stored
// name as it was, so calls go on failing until the first account is back or a new directory is
// made.
void CloudPersonalDeviceDirectory::recordAccount(const std::string& account) {
    if (account_ && *account_ != account) throw CloudSignalStoreError(CloudSignalStoreFailure::accountChanged);
    account_ = account;
}

// shared_from_this() needs the directory to be owned by a shared_ptr and throws otherwise. The
// task holds that share, so the caller may let go of the directory while the call is running.
Task<std::vector<PersonalDevice>> CloudPersonalDeviceDirectory::devices() { return devicesTask(shared_from_this()); }

Task<std::vector<PersonalDevice>> CloudPersonalDeviceDirectory::removeDevice(std::string id) {
    return removeTask(shared_from_this(), std::move(id));
}

Task<std::vector<PersonalDevice>> CloudPersonalDeviceDirectory::publish(
    PersonalDevice device, std::optional<platform::crypto::Ed25519PrivateKey> signingKey) {
    return publishTask(shared_from_this(), std::move(device), std::move(signingKey));
}

Task<PersonalDeviceExchange> CloudPersonalDeviceDirectory::createExchange(Uuid id, std::string source,
                                                                          std::string target, std::string sourceCode) {
    // The lifetime runs from this call, not from the save. The exchange starts with the source's
    // code alone, no approvals and no agreed version; the versions listed are those this side
    // supports, for the target to choose from.
    Inbox inbox{id,
                std::move(source),
                std::move(target),
                environment_.clock->now() + records::kExchangeLifetime,
                std::move(sourceCode),
                std::nullopt,
                false,
                false,
                VEXAProtocolVersion::supported(),
                std::nullopt};
    return createTask(shared_from_this(), std::move(inbox));
}

Task<std::optional<PersonalDeviceExchange>> CloudPersonalDeviceDirectory::pendingExchange(std::string deviceID) {
    return pendingTask(shared_from_this(), std::move(deviceID));
}

Task<PersonalDeviceExchange> CloudPersonalDeviceDirectory::respond(PersonalDeviceExchange exchange,
                                                                   std::string targetCode) {
    return respondTask(shared_from_this(), std::move(exchange), std::move(targetCode));
}

Task<PersonalDeviceExchange> CloudPersonalDeviceDirectory::approve(PersonalDeviceExchange exchange,
                                                                   std::string deviceID) {
    return approveTask(shared_from_this(), std::move(exchange), std::move(deviceID));
}

Task<void> CloudPersonalDeviceDirectory::cancel(PersonalDeviceExchange exchange, std::string deviceID) {
    return cancelTask(shared_from_this(), std::move(exchange), std::move(deviceID));
}

// Hands over a copy of the environment instead of the directory, so this call works without shared
// ownership.
Task<bool> CloudPersonalDeviceDirectory::retireLegacyShares() { return retireTask(environment_); }

Task<void> CloudPersonalDeviceDirectory::verifyAccount() { return verifyTask(shared_from_this()); }

}  // namespace vexa::directory
