#include "transport/send_answers.h"

namespace vexa::transport {

TerminalSendAnswer terminalSendAnswer(std::string_view word) {
    if (word == "congested") return TerminalSendAnswer::congested;
    if (word == "discarded") return TerminalSendAnswer::discarded;
    if (word == "creationInterrupted") return TerminalSendAnswer::creationInterrupted;
    return TerminalSendAnswer::sent;
}

FileSendAnswer fileSendAnswer(std::string_view word) {
    return word == "busy" ? FileSendAnswer::busy : FileSendAnswer::sent;
}

TerminalReopenAnswer terminalReopenAnswer(std::string_view word) {
    return word == "requested" ? TerminalReopenAnswer::requested : TerminalReopenAnswer::declined;
}

}  // namespace vexa::transport
