#pragma once
// The envelopes of the file and browser-tunnel messages, as the transport carries them: one wire case
// each (a JSON object with one key). The file-transfer and browser-tunnel subsystems, which sit above
// the transport, build their typed frames and checks on these.

#include <optional>
#include <string>
#include <string_view>

#include "base/wire.h"
#include "protocol/file_transfer_error.h"

namespace vexa::protocol {

struct FileFrameEnvelope {
    wire::Json message;
    // The frame's text when its sender wrote it already (file data frames), sent instead of `message`.
    std::string text;
    // Slashes unescaped, as the peer expects.
    std::string encoded() const { return text.empty() ? wire::dump(message) : text; }
    static std::optional<FileFrameEnvelope> decode(std::string_view text);
    bool operator==(const FileFrameEnvelope&) const = default;
};

struct BrowserFrameEnvelope {
    wire::Json message;
    std::string encoded() const { return wire::dump(message); }
    static std::optional<BrowserFrameEnvelope> decode(std::string_view text);
    bool operator==(const BrowserFrameEnvelope&) const = default;
};

}  // namespace vexa::protocol
