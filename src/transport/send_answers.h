#pragma once
// The page's answers to the data-channel sends. They are words on the wire; the transport reads them
// into these cases and never compares the words elsewhere.

#include <string_view>

namespace vexa::transport {

// A terminal frame: sent, dropped because the channel is closing or not yet open, or refused while the
// channel buffers too much.
enum class TerminalSendAnswer { sent, discarded, creationInterrupted, congested };
// A batch of file frames: sent, or refused while the file channel buffers too much.
enum class FileSendAnswer { sent, busy };
// A request to open the terminal channel again.
enum class TerminalReopenAnswer { requested, declined };

// Any word the page does not name for a refusal reads as the send's success (or, for the reopen
// request, as declined).
TerminalSendAnswer terminalSendAnswer(std::string_view word);
FileSendAnswer fileSendAnswer(std::string_view word);
TerminalReopenAnswer terminalReopenAnswer(std::string_view word);

}  // namespace vexa::transport
