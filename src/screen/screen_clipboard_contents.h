#pragma once
// The board side of clipboard synchronisation: reading the board into sources, turning sources into a
// payload (reading copied files), turning a received payload into contents for the board (writing the
// received files), writing them with the application's marker, and removing the folders of received
// files once no board refers into them.
//
// Received files live under "$XDG_RUNTIME_DIR/<bundle id>/Clipboard/<UUID>/<item position>/<name>": each
// folder is made 0700 and opened without following a symbolic link, a folder of another owner is
// refused, and no file is overwritten. Without $XDG_RUNTIME_DIR nothing is received.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/task.h"
#include "platform/clipboard/clipboard_board.h"
#include "protocol/screen_clipboard.h"

namespace vexa::screen {

namespace ScreenClipboardContents {

using Representation = protocol::ScreenClipboardItem::Representation;

// One board item's contents: representations, or a local file (its path).
struct Source {
    std::variant<std::vector<Representation>, std::filesystem::path> value;
    const std::vector<Representation>* representations() const { return std::get_if<0>(&value); }
    const std::filesystem::path* file() const { return std::get_if<1>(&value); }
    bool operator==(const Source&) const = default;
};

// A received clipboard ready to be written, and the folder of its received files (none without files).
struct Prepared {
    std::vector<Source> items;
    std::optional<std::filesystem::path> directory;
    // Removes the folder, if any; errors are ignored.
    void discard() const;
};

// Set by the caller's task when the work is superseded; tested before each item.
using Cancelled = std::atomic<bool>;

// "$XDG_RUNTIME_DIR/<bundle id>/Clipboard"; none without $XDG_RUNTIME_DIR.
std::optional<std::filesystem::path> receivedClipboardFolder();

// The board's contents as sources; none when there is nothing to send (no item list, a marker type on
// any item, or contents that changed while being read). Throws ScreenClipboardError: unsupported for a
// file that is not a local file URL or an item with no carried representation; tooLarge beyond 64 items,
// 64 representations or 32 MiB.
Task<std::optional<std::vector<Source>>> capture(platform::clipboard::ClipboardBoard& board);
// Off the main thread. Throws ScreenClipboardError: unsupported for a file that does not open without
// following a link or is not a regular file, tooLarge beyond 32 MiB in all, transfer when a file's size
// changed while it was read; CancellationError once `cancelled` is set.
Bytes prepare(const std::vector<Source>& sources, const Cancelled& cancelled);
// Off the main thread. Reads the payload strictly and writes its files; `originMark` set: each file
// carries it as its origin. On failure the folder made so far is removed and the failure passed on:
// the reader's, ScreenClipboardError unsupported (an item not accepted: a type that does not travel,
// a type twice, URL data that is no web or mail URL, a file name that is not fit to be created here),
// tooLarge, or transfer for the files' folder or a file that could not be written.
Prepared decode(const Bytes& payload, const std::optional<std::string>& originMark, const Cancelled& cancelled);
// Writes the prepared items to the board, each with the marker type; throws ScreenClipboardError
// (transfer) when the board refuses them.
void write(const Prepared& prepared, platform::clipboard::ClipboardBoard& board);
// After a write: the folder of the clipboard written before on this board is removed, and this one's
// is remembered (or none).
void recordWritten(platform::clipboard::ClipboardBoard& board, const Prepared& prepared);
// The folders of received clipboards that no board refers into any more are removed; a folder stays
// while its board's file URLs are unknown or point into it.
void removeReceivedFiles();

// The file URL of a local path, and the path of a local file URL ("file://", no host or "localhost").
std::string fileURL(const std::filesystem::path& path);
std::optional<std::filesystem::path> localFilePath(std::string_view url);

}  // namespace ScreenClipboardContents

}  // namespace vexa::screen
