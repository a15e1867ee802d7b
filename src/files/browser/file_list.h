#pragma once
// The values the remote file browser is built from: the key of a folder inside a peer's shared root,
// one row of its table with the rows' order, and the texts of an entry (kind, size, date). Names are
// ordered as file managers list them: case folded, then by the locale's collation for file names, so
// "file2" comes before "file10". Pure functions; main thread or any.
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "files/protocol/file_transfer_frame.h"
#include "files/session/file_viewer.h"

namespace vexa::files {

inline constexpr std::int64_t maximumPreviewBytes = 33'554'432;

struct SharedFolderKey {
    Uuid grant;
    std::vector<std::string> path;
    auto operator<=>(const SharedFolderKey&) const = default;
    bool operator==(const SharedFolderKey&) const = default;
    // Same grant, and strictly below `folder`.
    bool isInside(const SharedFolderKey& folder) const;
    SharedFolderKey child(const std::string& name) const;
};

enum class MacFileBrowserLayout { list, outline };
inline constexpr const char* fileBrowserLayoutKey = "files.browser.layout";

// The sort key of a name: case folded, then collated for file names.
std::string standardSortKey(std::string_view name);

struct FileBrowserRow {
    SharedFolderKey folder;
    FileTransferEntry entry;
    int depth = 0;
    std::string nameKey;  // standardSortKey of the name, made once
    std::string kindKey;  // standardSortKey of the kind text, made only for an order by kind
    bool operator==(const FileBrowserRow&) const = default;

    static FileBrowserRow make(SharedFolderKey folder, FileTransferEntry entry, int depth);
    // The folder's path followed by the entry's name; the grant is not part of it.
    std::vector<std::string> id() const;
    SharedFolderKey childKey() const { return folder.child(entry.name); }
};

struct SortComparator {
    enum class Column { name, modified, size, kind };
    Column column = Column::name;
    bool ascending = true;
    bool operator==(const SortComparator&) const = default;
};
using SortOrder = std::vector<SortComparator>;

// Folders first, then names by the standard order.
bool compareFileEntries(const FileTransferEntry& a, const FileTransferEntry& b);
// Sorts a listing as compareFileEntries orders it, each key made once.
void sortEntries(std::vector<FileTransferEntry>& entries);
// Folders first whatever the order; then the comparators in turn; then the names.
bool rowPrecedes(const FileBrowserRow& a, const FileBrowserRow& b, const SortOrder& order);

// An image or a PDF of at most 32 MiB.
bool isPreviewable(const FileTransferEntry& entry);
std::string fileKindText(const FileTransferEntry& entry);
std::optional<std::string> fileSizeText(const FileTransferEntry& entry);
std::optional<std::string> fileDateText(const FileTransferEntry& entry);
// "<transferred> / <total> (<percent, rounded down>)" of a download; none for an upload.
std::optional<std::string> transferDetails(const std::optional<FileTransferProgress>& progress);

}  // namespace vexa::files
