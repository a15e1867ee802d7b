#pragma once
// The file and browser-tunnel messages as the transport carries them: one wire case each (a JSON
// object with one key). The file-transfer and browser-tunnel subsystems, which sit above the
// transport, build their typed frames and checks on these.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wire.h"

namespace vexa::protocol {

struct FileTransferFrame {
    wire::Json message;
    // The frame's text when its sender wrote it already (file data frames), sent instead of `message`.
    std::string text;
    // Slashes unescaped, as the peer expects.
    std::string encoded() const { return text.empty() ? wire::dump(message) : text; }
    static std::optional<FileTransferFrame> decode(std::string_view text);
    bool operator==(const FileTransferFrame&) const = default;
};

struct BrowserTunnelFrame {
    wire::Json message;
    std::string encoded() const { return wire::dump(message); }
    static std::optional<BrowserTunnelFrame> decode(std::string_view text);
    bool operator==(const BrowserTunnelFrame&) const = default;
};

// A list of frames that cannot be sent as it is (empty, too long, or a frame over the size limit).
enum class FileTransferFailure { invalidResponse };

class FileTransferError : public CaseError<FileTransferFailure> {
public:
    explicit FileTransferError(FileTransferFailure which) : CaseError(which, "files.transfer.data.invalid") {}
};

}  // namespace vexa::protocol
