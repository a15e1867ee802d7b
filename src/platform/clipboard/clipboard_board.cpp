/*
 * Keeps a table of boards by name and implements the in-memory board. Both MemoryClipboardBoard's
 * write and a direct set go through set, which replaces the items and raises the change count
 * together; readItems compares that count to notice a change made during the read.
 */
#include "platform/clipboard/clipboard_board.h"

#include <map>

#include "base/main_loop.h"

namespace vexa::platform::clipboard {

std::vector<std::string> BoardItem::types() const {
    std::vector<std::string> out;
    for (const auto& r : representations) out.push_back(r.type);
    return out;
}

// Skips a representation that lists the type without data. The pointer leads into this item and is
// good until its representations change.
const Bytes* BoardItem::dataFor(std::string_view type) const {
    for (const auto& r : representations)
        if (r.type == type && r.data) return &*r.data;
    return nullptr;
}

namespace {
// Weak entries let a board die while it is still listed; boardNamed then returns null from lock().
std::map<std::string, std::weak_ptr<ClipboardBoard>>& boards() {
    static std::map<std::string, std::weak_ptr<ClipboardBoard>> table;
    return table;
}
}  // namespace

void registerBoard(const std::shared_ptr<ClipboardBoard>& board) {
    MainLoop::expectMainThread("registerBoard");
    // A later board of the same name takes the earlier one's place.
    boards()[board->name()] = board;
}

std::shared_ptr<ClipboardBoard> boardNamed(const std::string& name) {
    MainLoop::expectMainThread("boardNamed");
    const auto found = boards().find(name);
    return found == boards().end() ? nullptr : found->second.lock();
}

std::shared_ptr<MemoryClipboardBoard> MemoryClipboardBoard::make(std::string name) {
    auto board = std::make_shared<MemoryClipboardBoard>(std::move(name));
    registerBoard(board);
    return board;
}

std::optional<std::vector<std::vector<std::string>>> MemoryClipboardBoard::itemTypes() const {
    if (!items_) return std::nullopt;
    std::vector<std::vector<std::string>> out;
    for (const auto& item : *items_) out.push_back(item.types());
    return out;
}

Task<std::optional<std::vector<BoardItem>>> MemoryClipboardBoard::readItems(std::size_t limit) {
    const auto count = changeCount_;
    // Count and items are taken before duringRead runs, so a set made there leaves the count
    // unequal and the read gives none.
    auto items = items_;
    if (duringRead) duringRead();
    if (!items || changeCount_ != count) co_return std::nullopt;
    // Trims the copy, not the board: with limit 10, 25 bytes become 11 and 10 stay 10.
    for (auto& item : *items)
        for (auto& r : item.representations)
            if (r.data && r.data->size() > limit) r.data->resize(limit + 1);
    co_return std::move(items);
}

bool MemoryClipboardBoard::write(const std::vector<BoardItem>& items) {
    // A refusal returns before anything is touched, so neither the count nor writes moves.
    if (refuseWrites) return false;
    ++writes;
    set(items);
    return true;
}

std::optional<std::vector<std::string>> MemoryClipboardBoard::knownFileURLs() const {
    if (!items_) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *items_)
        if (const auto* url = item.dataFor("public.file-url")) out.push_back(textOf(*url));
    return out;
}

void MemoryClipboardBoard::set(std::optional<std::vector<BoardItem>> items) {
    items_ = std::move(items);
    ++changeCount_;
}

}  // namespace vexa::platform::clipboard
