/*
 * Turns the entries of a remote folder into ordered table rows and display texts. Names are
 * reduced to byte-comparable keys, which sortEntries, compareFileEntries and rowPrecedes compare
 * in place of the names themselves. Kind and previewability are judged from the name alone,
 * through GLib's content types, without reading the file. Strings that GLib allocates are copied
 * into std::string and freed in the function that asked for them.
 */
#include "files/browser/file_list.h"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <numeric>

#include "base/strings.h"

namespace vexa::files {

namespace {

std::string contentTypeOf(const std::string& name) {
    gboolean uncertain = FALSE;
    char* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    std::string out = type ? type : "";
    g_free(type);
    return out;
}

// A subtype of the wanted type conforms too. When the MIME type has no content type the result is
// null, which counts as no match, and g_free accepts null.
bool conformsTo(const std::string& type, const char* mime) {
    char* wanted = g_content_type_from_mime_type(mime);
    const bool is = wanted && g_content_type_is_a(type.c_str(), wanted);
    g_free(wanted);
    return is;
}

// The locale's collation is already encoded in the keys, so a plain byte comparison gives its
// order.
int compareKeys(const std::string& a, const std::string& b) { return a.compare(b); }

}  // namespace

bool SharedFolderKey::isInside(const SharedFolderKey& folder) const {
    // The size test makes the relation strict and keeps std::equal from reading past the end of
    // path. With folder {a}, the path {a, b} is inside, while {a} and {b, c} are not.
    return grant == folder.grant && folder.path.size() < path.size() &&
           std::equal(folder.path.begin(), folder.path.end(), path.begin());
}

SharedFolderKey SharedFolderKey::child(const std::string& name) const {
    SharedFolderKey out = *this;
    out.path.push_back(name);
    return out;
}

std::string standardSortKey(std::string_view name) {
    // Case folding and collation need valid UTF-8, so invalid bytes are replaced first. The view
    // may lack a terminator, hence the explicit length; the later calls take -1 because their
    // input is terminated.
    char* valid = g_utf8_make_valid(name.data(), gssize(name.size()));
    char* folded = g_utf8_casefold(valid, -1);
    char* key = g_utf8_collate_key_for_filename(folded, -1);
    std::string out = key;
    g_free(key);
    g_free(folded);
    g_free(valid);
    return out;
}

FileBrowserRow FileBrowserRow::make(SharedFolderKey folder, FileTransferEntry entry, int depth) {
    FileBrowserRow row{std::move(folder), std::move(entry), depth, {}, {}};
    // Read from row.entry, since entry has been moved from by now. kindKey stays empty here;
    // RemoteFileBrowser::rowsOf fills it when sorting by kind.
    row.nameKey = standardSortKey(row.entry.name);
    return row;
}

// RemoteFileBrowser::reveal builds its selection in this same form, so the two must change
// together.
std::vector<std::string> FileBrowserRow::id() const {
    auto out = folder.path;
    out.push_back(entry.name);
    return out;
}

bool compareFileEntries(const FileTransferEntry& a, const FileTransferEntry& b) {
    if (a.isDirectory != b.isDirectory) return a.isDirectory;
    return standardSortKey(a.name) < standardSortKey(b.name);
}

void sortEntries(std::vector<FileTransferEntry>& entries) {
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(standardSortKey(e.name));
    // Positions are sorted instead of entries, so keys[n] keeps belonging to entries[n] meanwhile.
    // For file b, folder z, file a the order becomes 1, 2, 0.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].isDirectory != entries[b].isDirectory) return entries[a].isDirectory;
        return keys[a] < keys[b];
    });
    std::vector<FileTransferEntry> sorted;
    sorted.reserve(entries.size());
    // The order holds each position once, so no entry is moved from twice.
    for (auto n : order) sorted.push_back(std::move(entries[n]));
    entries = std::move(sorted);
}

// A strict ordering, as std::stable_sort requires: equal columns fall through to the next
// comparator and at last to the names, which run ascending even when the chosen column is
// descending.
bool rowPrecedes(const FileBrowserRow& a, const FileBrowserRow& b, const SortOrder& order) {
    if (a.entry.isDirectory != b.entry.isDirectory) return a.entry.isDirectory;
    for (const auto& c : order) {
        int result = 0;
        switch (c.column) {
            case SortComparator::Column::name: result = compareKeys(a.nameKey, b.nameKey); break;
            case SortComparator::Column::kind:
                // Rows built without a kindKey still compare by kind, at the cost of a lookup per
                // comparison.
                result = compareKeys(a.kindKey.empty() ? standardSortKey(fileKindText(a.entry)) : a.kindKey,
                                     b.kindKey.empty() ? standardSortKey(fileKindText(b.entry)) : b.kindKey);
                break;
            case SortComparator::Column::modified: {
                // An entry without a date counts as older than the dated ones: first when
                // ascending, last when descending.
                const auto ta = a.entry.modified ? secondsSinceReferenceDate(*a.entry.modified) : -1e300;
                const auto tb = b.entry.modified ? secondsSinceReferenceDate(*b.entry.modified) : -1e300;
                result = ta < tb ? -1 : ta > tb ? 1 : 0;
                break;
            }
            case SortComparator::Column::size: {
                // Folders share -1, so two of them tie on size and the next comparator or the name
                // decides.
                const auto sa = a.entry.isDirectory ? -1 : a.entry.size, sb = b.entry.isDirectory ? -1 : b.entry.size;
                result = sa < sb ? -1 : sa > sb ? 1 : 0;
                break;
            }
        }
        if (result != 0) return c.ascending ? result < 0 : result > 0;
    }
    return a.nameKey < b.nameKey;
}

bool isPreviewable(const FileTransferEntry& entry) {
    // An entry of exactly 33,554,432 bytes still passes; one byte more does not.
    if (entry.isDirectory || entry.size > maximumPreviewBytes) return false;
    const auto type = contentTypeOf(entry.name);
    if (type.empty() || g_content_type_is_unknown(type.c_str())) return false;
    return conformsTo(type, "image/*") || g_str_has_prefix(type.c_str(), "image/") ||
           conformsTo(type, "application/pdf");
}

std::string fileKindText(const FileTransferEntry& entry) {
    if (entry.isDirectory) return localized("files.kind.folder");
    const auto type = contentTypeOf(entry.name);
    if (type.empty() || g_content_type_is_unknown(type.c_str())) return localized("files.kind.document");
    char* description = g_content_type_get_description(type.c_str());
    std::string out = description ? description : localized("files.kind.document");
    g_free(description);
    return out;
}

std::optional<std::string> fileSizeText(const FileTransferEntry& entry) {
    if (entry.isDirectory) return std::nullopt;
    // Clamped because a negative size cast to guint64 would show as an enormous one.
    char* text = g_format_size(guint64(std::max<std::int64_t>(entry.size, 0)));
    std::string out = text;
    g_free(text);
    return out;
}

std::optional<std::string> fileDateText(const FileTransferEntry& entry) {
    if (!entry.modified) return std::nullopt;
    const auto unix = std::chrono::duration_cast<std::chrono::seconds>(entry.modified->time_since_epoch()).count();
    GDateTime* when = g_date_time_new_from_unix_local(gint64(unix));
    if (!when) return std::nullopt;
    GDateTime* now = g_date_time_new_now_local();
    const bool today = g_date_time_get_year(when) == g_date_time_get_year(now) &&
                       g_date_time_get_day_of_year(when) == g_date_time_get_day_of_year(now);
    // Calendar arithmetic handles the turn of the year: on 1 January the day before is day 365 or
    // 366 of the previous year, which lowering today's day number by one would not give.
    GDateTime* yesterdayTime = g_date_time_add_days(now, -1);
    const bool yesterday = g_date_time_get_year(when) == g_date_time_get_year(yesterdayTime) &&
                           g_date_time_get_day_of_year(when) == g_date_time_get_day_of_year(yesterdayTime);
    char* time = g_date_time_format(when, "%H:%M");
    char* date = g_date_time_format(when, "%x");
    std::string out = today       ? localizedFormat("files.date.today", {time})
                      : yesterday ? localizedFormat("files.date.yesterday", {time})
                                  : std::string(date) + " " + time;
    g_free(time);
    g_free(date);
    g_date_time_unref(yesterdayTime);
    g_date_time_unref(now);
    g_date_time_unref(when);
    return out;
}

std::optional<std::string> transferDetails(const std::optional<FileTransferProgress>& progress) {
    if (!progress || progress->direction == FileTransferProgress::Direction::upload) return std::nullopt;
    auto size = [](std::int64_t bytes) {
        char* text = g_format_size(guint64(std::max<std::int64_t>(bytes, 0)));
        std::string out = text;
        g_free(text);
        return out;
    };
    // An empty file counts as complete, which also avoids dividing by zero. Integer division drops
    // the fraction: 2 of 3 bytes gives 200 / 3 = 66.
    const std::int64_t percent =
        progress->totalBytes == 0 ? 100 : progress->transferredBytes * 100 / progress->totalBytes;
    return size(progress->transferredBytes) + " / " + size(progress->totalBytes) + " (" + std::to_string(percent) +
           " %)";
}

}  // namespace vexa::files
