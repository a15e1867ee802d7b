#pragma once
// The record of every push attempt: an identifier and a stage that moves forward as the push code
// proceeds, each step written as one line of the debug log. One store per session model.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/debug_log.h"

namespace vexa::signaling {

class PushProgressStage {
public:
    enum class Failure : std::uint8_t {
        prepareOffer,
        sendOffer,
        answerTimeout,
        connectionEnded,
        invalidOffer,
        activeSession,
        busySetup,
        identity,
        registration,
        route,
        verifyOffer,
        expiredOffer,
        replay,
        duplicatePending,
        offerLimit,
        prepareAnswer,
        forwardAnswer,
        protocolVersion,
    };
    enum class Plain : std::uint8_t {
        requestingToken = 18,
        tokenRegistered,
        tokenRegisteredWithStaleRoute,
        preparingOffer,
        waitingForAnswer,
        answerVerified,
        sendingPushOffer,
        pushAnswerReceived,
        pushAnswerAccepted,
        offerReceived,
        waitingForToken,
        offerVerified,
        sendingAnswer,
        cancelled,
    };

    PushProgressStage(Plain plain) : number_(static_cast<std::uint8_t>(plain)) {}  // NOLINT: a stage is either
    static PushProgressStage failed(Failure reason) { return PushProgressStage(static_cast<std::uint8_t>(reason)); }

    int number() const { return number_; }
    bool isFailure() const { return number_ < 18; }
    bool mayAdvance() const;
    // "failed.<reason>" for a failure, the stage's name otherwise.
    std::string text() const;
    bool operator==(const PushProgressStage&) const = default;

private:
    explicit PushProgressStage(std::uint8_t number) : number_(number) {}
    std::uint8_t number_;
};

enum class PushDirection { incoming, outgoing };

class PushProgressStore {
public:
    struct Attempt {
        Uuid id;
        PushProgressStage stage;
        std::vector<std::string> deliveryIDs;
    };
    static constexpr std::size_t maximumAttempts = 16;
    static constexpr std::size_t maximumDeliveryIDs = 4;

    explicit PushProgressStore(DebugLogStore& log = DebugLogStore::shared(),
                               std::shared_ptr<Clock> clock = Clock::system());

    void recordRegistration(PushProgressStage stage, const std::optional<std::string>& destination);
    Uuid beginAttempt(PushDirection direction, Date date);
    void recordDestination(const std::optional<std::string>& destination, const std::optional<Uuid>& attempt);
    void recordDelivery(const std::optional<std::string>& delivery, const std::optional<Uuid>& attempt);
    void advance(PushProgressStage stage, const std::optional<Uuid>& attempt, Date date);

    const std::vector<Attempt>& attempts() const { return attempts_; }
    const std::optional<std::string>& localDestinationID() const { return localDestinationID_; }

    // Upper-cased when 12 to 16 hexadecimal digits, else none.
    static std::optional<std::string> acceptedDestination(const std::optional<std::string>& destination);

private:
    Attempt* find(const std::optional<Uuid>& id);

    DebugLogStore& log_;
    std::shared_ptr<Clock> clock_;
    std::vector<Attempt> attempts_;
    std::optional<std::string> localDestinationID_;
};

// The push environment this build is entitled to: "development" gives "sandbox", anything else or
// nothing gives "production". The value comes from the build's push setting ($VEXA_APS_ENVIRONMENT).
std::string apnsEnvironment();
std::string apnsEnvironment(const std::optional<std::string>& entitlement);

}  // namespace vexa::signaling
