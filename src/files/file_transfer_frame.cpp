/*
 * Turns received text into a frame only if it passes both the parser and the wire case check.
 */
#include "files/file_transfer_frame.h"

namespace vexa::files {

std::optional<FileTransferFrame> FileTransferFrame::decode(std::string_view text) {
    auto json = wire::parse(text);
    if (!json || !wire::decodeCase(*json)) return std::nullopt;
    return FileTransferFrame{std::move(*json)};
}

}  // namespace vexa::files
