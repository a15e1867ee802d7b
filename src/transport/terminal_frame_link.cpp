#include "transport/terminal_frame_link.h"

namespace vexa::transport {

std::string encodeTerminalFrame(const TerminalFrame& frame) { return frame.encode(protocol::SlashStyle::escaped); }

}  // namespace vexa::transport
