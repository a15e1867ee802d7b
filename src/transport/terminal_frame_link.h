#pragma once
// The frames the transport carries on the terminal channel are the terminal protocol's own, decoded and
// checked once where they enter and encoded once where they leave.

#include <string>

#include "protocol/terminal_frame.h"

namespace vexa::transport {

using TerminalFrame = protocol::TerminalFrame;

// The terminal channel's default JSON encoding, in which a slash is written as "\/".
std::string encodeTerminalFrame(const TerminalFrame& frame);

}  // namespace vexa::transport
