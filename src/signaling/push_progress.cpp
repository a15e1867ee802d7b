/*
 * Names the push stages and keeps a short list of attempts, newest first, writing a log line for
 * each step it accepts. Beginning an attempt gives the identifier by which later calls find it;
 * with no identifier, or one no longer listed, those calls do nothing. The destination of the
 * latest registration is held apart from the list and joins the first line of each incoming
 * attempt. Nothing here takes a lock, so calls on one store must not overlap.
 */
#include "signaling/push_progress.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace vexa::signaling {

namespace {
// Indexed by the number of a `Failure`, so the order must follow that enum: invalidOffer is 4 and
// stands fifth. Adding a failure also shifts the 18 at which plain stages start, which `isFailure`
// and `text` rely on.
constexpr std::array<const char*, 18> failureNames{
    "prepareOffer", "sendOffer",        "answerTimeout", "connectionEnded", "invalidOffer",  "activeSession",
    "busySetup",    "identity",         "registration",  "route",           "verifyOffer",   "expiredOffer",
    "replay",       "duplicatePending", "offerLimit",    "prepareAnswer",   "forwardAnswer", "protocolVersion"};
// Indexed by the stage's number less 18, in the order of `Plain`: waitingForAnswer is 22, so entry
// 4. An entry left out would leave a null pointer at the end, which a string cannot be built from.
constexpr std::array<const char*, 14> plainNames{
    "requestingToken",  "tokenRegistered",    "tokenRegisteredWithStaleRoute",
    "preparingOffer",   "waitingForAnswer",   "answerVerified",
    "sendingPushOffer", "pushAnswerReceived", "pushAnswerAccepted",
    "offerReceived",    "waitingForToken",    "offerVerified",
    "sendingAnswer",    "cancelled"};
}  // namespace

// Every failure and three plain stages are final. No order is kept among the others:
// sendingPushOffer (24) may still be followed by waitingForAnswer (22).
bool PushProgressStage::mayAdvance() const {
    if (isFailure()) return false;
    const auto plain = static_cast<Plain>(number_);
    return plain != Plain::answerVerified && plain != Plain::pushAnswerAccepted && plain != Plain::cancelled;
}

std::string PushProgressStage::text() const {
    if (isFailure()) return std::string("failed.") + failureNames[number_];
    return plainNames[number_ - 18];
}

PushProgressStore::PushProgressStore(DebugLogStore& log, std::shared_ptr<Clock> clock)
    : log_(log), clock_(std::move(clock)) {}

std::optional<std::string> PushProgressStore::acceptedDestination(const std::optional<std::string>& destination) {
    if (!destination || destination->size() < 12 || destination->size() > 16) return std::nullopt;
    std::string upper;
    for (unsigned char c : *destination) {
        if (!std::isxdigit(c)) return std::nullopt;
        upper.push_back(static_cast<char>(std::toupper(c)));
    }
    return upper;
}

// The pointer leads into the vector, so it must not be kept across `beginAttempt`, which inserts
// and may move the elements.
PushProgressStore::Attempt* PushProgressStore::find(const std::optional<Uuid>& id) {
    if (!id) return nullptr;
    auto it = std::find_if(attempts_.begin(), attempts_.end(), [&](const Attempt& a) { return a.id == *id; });
    return it == attempts_.end() ? nullptr : &*it;
}

void PushProgressStore::recordRegistration(PushProgressStage stage, const std::optional<std::string>& destination) {
    // Assigned even when the destination is refused: an unacceptable one clears the former, so
    // later incoming attempts do not carry an outdated value.
    localDestinationID_ = acceptedDestination(destination);
    std::string line = "push.registration." + stage.text();
    if (localDestinationID_) line += " destination=" + *localDestinationID_;
    log_.append(line, std::nullopt, clock_->now());
}

Uuid PushProgressStore::beginAttempt(PushDirection direction, Date date) {
    const bool incoming = direction == PushDirection::incoming;
    Attempt attempt{Uuid::random(),
                    incoming ? PushProgressStage::Plain::offerReceived : PushProgressStage::Plain::preparingOffer,
                    {}};
    attempts_.insert(attempts_.begin(), attempt);
    // The newest stands in front, so cutting the tail drops the oldest: a 17th attempt pushes out
    // the first, whose identifier then finds nothing.
    if (attempts_.size() > maximumAttempts) attempts_.erase(attempts_.begin() + maximumAttempts, attempts_.end());
    std::string line = "push." + attempt.stage.text() + " direction=" + (incoming ? "incoming" : "outgoing") +
                       " attempt=" + attempt.id.string();
    if (incoming && localDestinationID_) line += " destination=" + *localDestinationID_;
    log_.append(line, std::nullopt, date);
    return attempt.id;
}

// Only logs: neither the attempt nor `localDestinationID_` changes.
void PushProgressStore::recordDestination(const std::optional<std::string>& destination,
                                          const std::optional<Uuid>& attemptID) {
    const auto accepted = acceptedDestination(destination);
    const Attempt* attempt = find(attemptID);
    if (!accepted || !attempt) return;
    log_.append("push.destination attempt=" + attempt->id.string() + " destination=" + *accepted, std::nullopt,
                clock_->now());
}

void PushProgressStore::recordDelivery(const std::optional<std::string>& delivery,
                                       const std::optional<Uuid>& attemptID) {
    Attempt* attempt = find(attemptID);
    if (!delivery || !attempt || delivery->empty() || delivery->size() > 128) return;
    // Printable ASCII without the blank, so an identifier can neither break the log line nor pass
    // for a further field in it.
    if (!std::all_of(delivery->begin(), delivery->end(), [](char c) { return c >= 33 && c <= 126; })) return;
    auto& ids = attempt->deliveryIDs;
    // A repeated identifier, or a fifth one, is dropped without a line. The stage is not looked
    // at, so a finished attempt still takes deliveries.
    if (std::find(ids.begin(), ids.end(), *delivery) != ids.end() || ids.size() >= maximumDeliveryIDs) return;
    ids.push_back(*delivery);
    log_.append("push.apple.delivery attempt=" + attempt->id.string() + " deliveryID=" + *delivery, std::nullopt,
                clock_->now());
}

void PushProgressStore::advance(PushProgressStage stage, const std::optional<Uuid>& attemptID, Date date) {
    Attempt* attempt = find(attemptID);
    // Reporting the stage an attempt already has is silent, so repeated reports leave one line.
    if (!attempt || !attempt->stage.mayAdvance() || attempt->stage == stage) return;
    attempt->stage = stage;
    log_.append("push." + stage.text() + " attempt=" + attempt->id.string(), std::nullopt, date);
}

std::string apnsEnvironment(const std::optional<std::string>& entitlement) {
    // An empty optional equals no text, so it falls to production, as does any other spelling,
    // such as "Development".
    return entitlement == "development" ? "sandbox" : "production";
}

std::string apnsEnvironment() {
    const char* value = std::getenv("VEXA_APS_ENVIRONMENT");
    return apnsEnvironment(value ? std::optional<std::string>(value) : std::nullopt);
}

}  // namespace vexa::signaling
