#pragma once
// The file channel's message as the transport carries it: one wire case (a JSON object with one key).
// The cases themselves and their checks come with the file-transfer protocol.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wire.h"

namespace vexa::files {

struct FileTransferFrame {
    wire::Json message;

    // Slashes unescaped, as the peer expects.
    std::string encoded() const { return wire::dump(message); }
    static std::optional<FileTransferFrame> decode(std::string_view text);
    bool operator==(const FileTransferFrame&) const = default;
};

class FileTransferError : public KeyedError {
public:
    // `timedOut`: the peer's channel stayed too full to take a batch before the send's deadline.
    enum class Case { invalidResponse, timedOut };
    explicit FileTransferError(Case c)
        : KeyedError(c == Case::invalidResponse ? "files.transfer.data.invalid" : "files.transfer.timeout"), case_(c) {}
    Case which() const { return case_; }

private:
    Case case_;
};

}  // namespace vexa::files
