#pragma once
// Offers and answers between two paired devices as records of the user's private cloud database. One
// record per pair key (offering fingerprint, "-", answering fingerprint), named "vexa-v1-" and the
// SHA-256 of the key in lower-case hex, of type "VexaSignal" with the fields "attempt" (UUID text),
// "expiresAt" (date), "offer" and "answer" (payload bytes). Signal texts are "GTS1." and standard
// base64 of the payload; the store checks their form and size, never their signatures. Every read and
// write runs through the cloud retry policy, bracketed by checks that the account did not change.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/task.h"
#include "platform/cloud/cloud_database.h"
#include "signaling/cloud_signal_store_error.h"

namespace vexa {

struct CloudSignal {
    Uuid id;  // the offer attempt
    std::string offer;
    Date expiresAt;
    std::optional<std::string> answer;
    bool operator==(const CloudSignal&) const = default;
};

class CloudSignalStore {
public:
    virtual ~CloudSignalStore() = default;
    virtual Task<void> checkAvailability() = 0;
    virtual Task<void> verifyAccount() = 0;
    // The live signal of the pair's record, or nothing.
    virtual Task<std::optional<CloudSignal>> signal(std::string pair) = 0;
    virtual Task<void> storeOffer(CloudSignal signal, std::string pair) = 0;
    virtual Task<void> storeAnswer(std::string answer, Uuid id, std::string pair) = 0;
    virtual Task<void> clearSignal(Uuid id, std::string pair) = 0;
    // The account recorded by this store's first account check.
    virtual std::optional<std::string> privateAccount() const = 0;
};

namespace cloudsignal {
inline constexpr const char* kRecordType = "VexaSignal";
inline constexpr const char* kRecordPrefix = "vexa-v1-";
inline constexpr const char* kTextPrefix = "GTS1.";
inline constexpr std::size_t kMaxPairKeyBytes = 256;
inline constexpr std::size_t kMaxTextBytes = 196608;
inline constexpr std::size_t kMinPayloadBytes = 113;
inline constexpr std::size_t kMaxPayloadBytes = 147450;
inline constexpr auto kMaxExpiryAhead = std::chrono::seconds(330);

// Where the store's log lines go ("icloud.offer.skipped ..."); the application points it at its debug
// log. Main thread only.
void setLogger(std::function<void(const std::string&)> logger);
}  // namespace cloudsignal

class PrivateCloudSignalStore final : public CloudSignalStore,
                                      public std::enable_shared_from_this<PrivateCloudSignalStore> {
public:
    struct Environment {
        // Opens the container on first use; by default the database of settings that configure none.
        std::function<std::shared_ptr<platform::cloud::CloudDatabase>()> openContainer;
        std::shared_ptr<Clock> clock;
    };
    // Make stores with std::make_shared: operations keep the store alive while they run.
    PrivateCloudSignalStore();
    explicit PrivateCloudSignalStore(Environment environment);

    Task<void> checkAvailability() override;
    Task<void> verifyAccount() override;
    Task<std::optional<CloudSignal>> signal(std::string pair) override;
    Task<void> storeOffer(CloudSignal signal, std::string pair) override;
    Task<void> storeAnswer(std::string answer, Uuid id, std::string pair) override;
    Task<void> clearSignal(Uuid id, std::string pair) override;
    std::optional<std::string> privateAccount() const override { return privateAccount_; }

    // The record of a pair key; invalidRecord for an empty key or one longer than 256 UTF-8 bytes.
    static platform::cloud::RecordID recordID(const std::string& pair);

    struct OfferChange {
        CloudSignal signal;
    };
    struct AnswerChange {
        Uuid id;
        std::string answer;
    };
    struct ClearChange {
        Uuid id;
    };
    using Change = std::variant<OfferChange, AnswerChange, ClearChange>;
    // Applies a change to a record in memory; tells whether the record changed.
    static bool apply(platform::cloud::CloudRecord& record, Date now, const Change& change);
    static std::optional<CloudSignal> parseSignal(const platform::cloud::CloudRecord& record, Date now);

    // For the operations; not for callers.
    std::shared_ptr<platform::cloud::CloudDatabase> container();
    const std::shared_ptr<Clock>& clock() const { return environment_.clock; }
    void recordAccount(const std::string& account);

private:
    Environment environment_;
    std::shared_ptr<platform::cloud::CloudDatabase> container_;
    std::optional<std::string> privateAccount_;
};

}  // namespace vexa
