/*
 * Maps each file failure to a message key, except a remote one, which carries the peer's own text.
 * That text passes through remoteFailureMessage before it is stored.
 */
#include "protocol/file_transfer_error.h"

#include "base/unicode.h"

namespace vexa::protocol {

namespace {
// The remote case has no key, because localizedDescription returns the stored text for it before
// any key is used.
const char* keyOf(FileTransferFailure which) {
    switch (which) {
        case FileTransferFailure::remote:
            return "";
        case FileTransferFailure::unavailable:
            return "files.sharing.unavailable";
        case FileTransferFailure::busy:
            return "files.operation.busy";
        case FileTransferFailure::invalidResponse:
            return "files.transfer.data.invalid";
        case FileTransferFailure::timeout:
            return "files.transfer.timeout";
        case FileTransferFailure::tooManyEntries:
            return "files.folder.item.limit";
        case FileTransferFailure::imageTooLarge:
            return "files.terminal.image.too.large";
        case FileTransferFailure::terminalImagesUnsupported:
            return "files.terminal.image.unsupported";
        case FileTransferFailure::previewTooLarge:
            return "files.preview.too.large";
        case FileTransferFailure::linkUnavailable:
            return "files.link.target.unavailable";
    }
    return "";
}
}  // namespace

FileTransferError::FileTransferError(FileTransferFailure which) : CaseError(which, keyOf(which)) {}

FileTransferError FileTransferError::remote(std::string text) {
    FileTransferError e(FileTransferFailure::remote);
    e.text_ = remoteFailureMessage(text);
    return e;
}

std::string FileTransferError::localizedDescription() const {
    if (which() == FileTransferFailure::remote) return text_;
    return KeyedError::localizedDescription();
}

std::string remoteFailureMessage(std::string_view text) {
    // The first 512 characters as people read them: an accent stays with its letter.
    auto scalars = decodeUtf8Lossy(wholeCharacterPrefix(text, shownFailureCharacters, text.size()));
    // Replacing scalars one for one keeps their number, but U+FFFD takes three bytes in UTF-8: 512
    // tabs grow from 512 to 1,536 bytes. The byte limit therefore has to be applied after this
    // step, on the encoded result.
    for (auto& s : scalars)
        if (isControlOrFormat(s) || s == 0x2028 || s == 0x2029) s = 0xFFFD;
    // A character may be any number of bytes: the peer's text is shown, logged and kept within a size.
    const std::string shown = encodeUtf8(scalars);
    return std::string(wholeCharacterPrefix(shown, shown.size(), shownFailureBytes));
}

}  // namespace vexa::protocol
