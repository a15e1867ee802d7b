#pragma once
// The failures the transport reports besides cancellation and the connection's own (TransportError).

#include <stdexcept>
#include <string>

#include "base/error.h"

namespace vexa::transport {

// A failure of the bridge or of the connection; the message is already localized.
class TransportError : public std::runtime_error {
public:
    explicit TransportError(std::string message) : std::runtime_error(message), message_(std::move(message)) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// `congested`: the terminal channel buffered too much to take the frame.
enum class TerminalSendFailure { congested };

class TerminalSendError : public CaseError<TerminalSendFailure> {
public:
    explicit TerminalSendError(TerminalSendFailure which = TerminalSendFailure::congested)
        : CaseError(which, "terminal.send.timeout") {}
};

}  // namespace vexa::transport
