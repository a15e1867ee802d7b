#pragma once
// The error of every file operation, on either end of the file channel. It lives with the protocol so that
// the transport refuses a list of file frames with it too, and a caller catches one type for both.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexa::protocol {

enum class FileTransferFailure {
    remote,
    unavailable,
    busy,
    invalidResponse,
    timeout,
    tooManyEntries,
    imageTooLarge,
    terminalImagesUnsupported,
    previewTooLarge,
    linkUnavailable,
};

class FileTransferError : public CaseError<FileTransferFailure> {
public:
    explicit FileTransferError(FileTransferFailure which);
    // The host's failure text after the viewer's clean-up.
    static FileTransferError remote(std::string text);
    const std::string& remoteText() const { return text_; }
    std::string localizedDescription() const override;

private:
    std::string text_;
};

// The first 512 characters, with control, format and separator scalars replaced by U+FFFD, then as many
// whole characters of that as fit in 4,096 bytes.
inline constexpr std::size_t shownFailureCharacters = 512, shownFailureBytes = 4096;
std::string remoteFailureMessage(std::string_view text);

}  // namespace vexa::protocol
