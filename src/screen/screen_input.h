#pragma once
// Host-side remote input and clipboard: what must be undone when the application ends. No events are
// injected and no clipboard is synchronised, so there is nothing held to release.
#include <filesystem>
#include <vector>

namespace vexa::screen {

namespace GuestScreenInput {
// Releases keys, modifiers and buttons the active guest input holds down; nothing when none is active.
void releaseActiveInput();
}  // namespace GuestScreenInput

namespace MacScreenClipboard {
// Files that clipboard synchronisation received, deleted at the end of the run.
void recordReceivedFile(const std::filesystem::path& file);
void removeReceivedFiles();
}  // namespace MacScreenClipboard

}  // namespace vexa::screen
