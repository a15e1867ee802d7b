#pragma once
// What a session model needs of a pairing registration in progress: the sealed channel to the other
// device, the stream through which a push enrolment's reply reaches the task that waits for it, and
// the records of a pending enrolment and of the last reply this Mac prepared.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/task.h"
#include "keyexchange/invite.h"
#include "keyexchange/notice.h"
#include "session/session_types.h"
#include "signaling/gateway.h"
#include "signaling/grants.h"

namespace vexa::pairing {
class PairingIdentity;
}

namespace vexa::session {

// The sealed text channel of one registration attempt.
class RegistrationChannel {
public:
    virtual ~RegistrationChannel() = default;
    virtual Uuid attempt() const = 0;
    virtual Task<void> send(std::string text) = 0;
    virtual Task<std::string> nextMessage() = 0;
    // Every waiter fails with `error`; a second close does nothing.
    virtual void close(std::exception_ptr error) = 0;
};

// Opens the channel of a registration: without a notice this device joins an invite it read; with one
// it issued the invite and the joining device's offer arrived as the notice.
using OpenRegistration = std::function<Task<std::shared_ptr<RegistrationChannel>>(
    keyexchange::KeyExchangeInvite invite, std::optional<keyexchange::KeyExchangeNotice> notice,
    std::shared_ptr<pairing::PairingIdentity> identity)>;

// Posts a prepared gateway request of a registration.
using SendRegistrationPush = std::function<Task<void>(signaling::PreparedRequest request)>;

// The other device's route and optional display name, as an enrolment reply gives them.
struct EnrolledRoute {
    signaling::APNSRoute route;
    std::optional<std::string> name;
    bool operator==(const EnrolledRoute&) const = default;
};

// A stream of enrolment replies that keeps only the newest one and ends once, with or without an error.
// Main thread only.
class EnrollmentReplyStream {
public:
    // False when the stream has ended.
    bool yield(EnrolledRoute value);
    // Ending an ended stream does nothing.
    void finish(std::exception_ptr error = nullptr);
    bool finished() const { return finished_; }
    // The next reply; none when the stream ended without one; the stream's error when it ended with one.
    static Task<std::optional<EnrolledRoute>> next(std::shared_ptr<EnrollmentReplyStream> stream);

private:
    void wake();
    std::optional<EnrolledRoute> buffered_;
    bool finished_ = false;
    std::exception_ptr error_;
    std::optional<Resolver<std::monostate>> waiter_;
};

// A push enrolment whose hello went out and whose reply is awaited.
struct PendingPushEnrollment {
    keyexchange::KeyExchangeInvite invite;
    Uuid attempt;
    PushRegistration local;  // this device's registration when the hello was built
    std::shared_ptr<EnrollmentReplyStream> reply;
};

// The last enrolment reply this Mac prepared, kept to post again when the same hello arrives twice.
struct EnrollmentReplyRecord {
    keyexchange::KeyExchangeInvite invite;
    keyexchange::KeyExchangeNotice notice;
    std::string peer;  // the requester's fingerprint
    signaling::PreparedRequest request;
};

}  // namespace vexa::session
