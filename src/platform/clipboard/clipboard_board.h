#pragma once
// The clipboard that synchronisation watches and writes ("the board"), in the vocabulary the peers
// share: items with typed representations, a change count, a name. `generalBoard` is the display's
// clipboard (gdk_clipboard.cpp); `MemoryClipboardBoard` stands in where a test steers the contents.
//
// A board holds one list of items. An item's representations keep the board's order; the file-URL type
// ("public.file-url") carries one file's URL as text. The change count rises by one for every new
// contents, written here or by another program, and never otherwise. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/task.h"

namespace vexa::platform::clipboard {

struct BoardItem {
    struct Representation {
        std::string type;
        std::optional<Bytes> data;  // none: the board lists the type but gave no data for it
        bool operator==(const Representation&) const = default;
    };
    std::vector<Representation> representations;

    std::vector<std::string> types() const;
    const Bytes* dataFor(std::string_view type) const;
    bool operator==(const BoardItem&) const = default;
};

class ClipboardBoard {
public:
    virtual ~ClipboardBoard() = default;
    virtual const std::string& name() const = 0;
    virtual std::int64_t changeCount() const = 0;
    // The types of the current items, known without reading any data; none when the board gives no
    // item list.
    virtual std::optional<std::vector<std::vector<std::string>>> itemTypes() const = 0;
    // The current items with their data. A representation longer than `limit` bytes comes back with
    // `limit` + 1 bytes, so that the caller sees it is too large without the board holding all of it.
    // None when the board gives no item list, also when its contents changed while being read.
    virtual Task<std::optional<std::vector<BoardItem>>> readItems(std::size_t limit) = 0;
    // Replaces the contents with `items`, offered to programs of this computer only. False when the
    // board refuses them; the change count then stays.
    virtual bool write(const std::vector<BoardItem>& items) = 0;
    // The file URLs of the current contents as far as they are known without reading (contents written
    // here, or found by the last read of these contents); none when unknown.
    virtual std::optional<std::vector<std::string>> knownFileURLs() const = 0;
};

// The display's clipboard, made on first use; none without a display.
std::shared_ptr<ClipboardBoard> generalBoard();

// Boards by name, for those that must find a board again later (the removal of received files). A
// board registers itself when made and is found while it lives.
void registerBoard(const std::shared_ptr<ClipboardBoard>& board);
std::shared_ptr<ClipboardBoard> boardNamed(const std::string& name);

// Contents kept in memory: `set` stands for another program's copy, `refuseWrites` for a board that
// turns contents down.
class MemoryClipboardBoard : public ClipboardBoard {
public:
    static std::shared_ptr<MemoryClipboardBoard> make(std::string name);
    explicit MemoryClipboardBoard(std::string name) : name_(std::move(name)) {}

    const std::string& name() const override { return name_; }
    std::int64_t changeCount() const override { return changeCount_; }
    std::optional<std::vector<std::vector<std::string>>> itemTypes() const override;
    Task<std::optional<std::vector<BoardItem>>> readItems(std::size_t limit) override;
    bool write(const std::vector<BoardItem>& items) override;
    std::optional<std::vector<std::string>> knownFileURLs() const override;

    // Another program's contents; none: a board that gives no item list.
    void set(std::optional<std::vector<BoardItem>> items);
    const std::optional<std::vector<BoardItem>>& contents() const { return items_; }
    bool refuseWrites = false;
    int writes = 0;
    // Called inside `readItems` before it answers: a change made there is one made during the read.
    std::function<void()> duringRead;

private:
    std::string name_;
    std::int64_t changeCount_ = 0;
    std::optional<std::vector<BoardItem>> items_;
};

}  // namespace vexa::platform::clipboard
