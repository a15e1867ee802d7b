#pragma once
// The envelopes of the file and browser-tunnel messages, as the transport carries them: a JSON object
// holding the case's object under its name, beside which a newer peer may put keys that name no case.
// The file-transfer and browser-tunnel subsystems, which sit above the transport, build their typed
// frames and checks on these.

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
    std::string encoded() const& { return text.empty() ? wire::dump(message) : text; }
    std::string encoded() && { return text.empty() ? wire::dump(message) : std::move(text); }
    static std::optional<FileFrameEnvelope> decode(std::string_view text);
    bool operator==(const FileFrameEnvelope&) const = default;
};

// A file data frame in the exact form this application writes it (a chunk answer or a write request),
// its parts as views into the text; nothing for any other text, which a full parse reads.
struct FileDataFrameText {
    bool chunk = false;  // else a write request
    std::string_view data, id, grant, operation;  // grant and operation: a write request's
};
std::optional<FileDataFrameText> splitFileDataFrame(std::string_view text);

struct BrowserFrameEnvelope {
    wire::Json message;
    // The frame's text when its sender wrote it already, sent instead of `message`.
    std::string text;
    std::string encoded() const& { return text.empty() ? wire::dump(message) : text; }
    std::string encoded() && { return text.empty() ? wire::dump(message) : std::move(text); }
    static std::optional<BrowserFrameEnvelope> decode(std::string_view text);
    bool operator==(const BrowserFrameEnvelope&) const = default;
};

}  // namespace vexa::protocol
