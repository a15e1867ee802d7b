/*
 * Turns clipboard items into a binary property list and back. Encoding adds objects to a Writer,
 * which refers to each by its index, then lays them out in one pass, followed by the offset table
 * and the trailer. Decoding runs the other way: structureTest reads the trailer and checks the
 * table, then a Reader follows references from the top object, with one data budget and one path
 * of open objects for the whole payload. The Reader's bounds rest on what structureTest has
 * established, so the two must run in that order.
 */
#include "protocol/clipboard_payload.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "base/unicode.h"
#include "protocol/text_rules.h"

namespace vexa::protocol {

namespace {

using Failure = ScreenClipboardFailure;
namespace limits = clipboard_limits;

constexpr std::string_view magic = "bplist00";
// Six zero bytes, two one-byte sizes and three eight-byte numbers: 6 + 2 + 24.
constexpr std::size_t trailerBytes = 32;

// The high half of an object's first byte gives its kind; the low half holds its count, or 15 when
// the count follows as an integer.
enum Marker : std::uint8_t { intMarker = 0x10, dataMarker = 0x40, asciiMarker = 0x50, utf16Marker = 0x60,
                             arrayMarker = 0xA0, dictMarker = 0xD0 };

// Callers tell the two failures apart by exception type, so moving a check from one to the other
// changes what they see.
[[noreturn]] void fail(Failure failure) { throw ScreenClipboardError(failure); }
[[noreturn]] void malformed(const char* what) { throw ClipboardPayloadError(std::string("clipboard payload: ") + what); }

// --- writing

struct Object {
    // asciiMarker stands for a string of either form here; write() picks ASCII or UTF-16 from the
    // text.
    Marker marker;
    std::string text;                                   // a string
    // Borrowed, not copied: the bytes must stay in place until finish() has run.
    const Bytes* data = nullptr;                        // a data value
    std::vector<std::size_t> refs;                      // an array's elements, a dictionary's keys then values
};

class Writer {
public:
    // Equal texts share one object, so a key such as "type" is stored once however many
    // dictionaries use it. The UTF-8 check comes before the text is added because write() relies
    // on scalarsOf succeeding.
    std::size_t string(const std::string& text) {
        if (const auto found = strings_.find(text); found != strings_.end()) return found->second;
        if (!isValidUtf8(text)) fail(Failure::unsupported);
        const auto ref = add({asciiMarker, text});
        strings_.emplace(text, ref);
        return ref;
    }
    std::size_t data(const Bytes& bytes) { return add({dataMarker, {}, &bytes}); }
    std::size_t array(std::vector<std::size_t> refs) { return add({arrayMarker, {}, nullptr, std::move(refs)}); }
    // A dictionary's refs are filled in once its values exist.
    std::size_t reserve(Marker marker) { return add({marker}); }
    void setRefs(std::size_t ref, std::vector<std::size_t> refs) { objects_[ref].refs = std::move(refs); }
    // Keys go first, then the values in the same order: (k0, v0), (k1, v1) becomes k0 k1 v0 v1.
    void fill(std::size_t ref, std::vector<std::pair<std::size_t, std::size_t>> entries) {
        auto& refs = objects_[ref].refs;
        for (const auto& entry : entries) refs.push_back(entry.first);
        for (const auto& entry : entries) refs.push_back(entry.second);
    }
    std::size_t dictionary(std::vector<std::pair<std::size_t, std::size_t>> entries) {
        const auto ref = reserve(dictMarker);
        fill(ref, std::move(entries));
        return ref;
    }

    Bytes finish(std::size_t top) {
        // Sized from the count, not the highest index: 255 objects take one-byte references, 256
        // take two.
        const auto refSize = byteWidth(objects_.size());
        Bytes out(magic.begin(), magic.end());
        std::vector<std::uint64_t> offsets;
        offsets.reserve(objects_.size());
        for (const auto& object : objects_) {
            offsets.push_back(out.size());
            write(out, object, refSize);
            // Tested after each object so an oversized payload stops early; the test at the end
            // covers the table and trailer.
            if (out.size() > std::size_t(limits::payloadBytes)) fail(Failure::tooLarge);
        }
        const std::uint64_t table = out.size();
        // Every offset is below the table's own position, so a width that holds the position holds
        // them all.
        const auto offsetSize = byteWidth(table);
        for (auto offset : offsets) bigEndian(out, offset, offsetSize);
        // The order and widths from here on must match the positions structureTest reads back from
        // the end.
        out.insert(out.end(), 6, 0);
        out.push_back(std::uint8_t(offsetSize));
        out.push_back(std::uint8_t(refSize));
        bigEndian(out, objects_.size(), 8);
        bigEndian(out, top, 8);
        bigEndian(out, table, 8);
        if (out.size() > std::size_t(limits::payloadBytes)) fail(Failure::tooLarge);
        return out;
    }

private:
    std::size_t add(Object object) {
        objects_.push_back(std::move(object));
        return objects_.size() - 1;
    }
    static std::size_t byteWidth(std::uint64_t value) {
        if (value <= 0xFF) return 1;
        if (value <= 0xFFFF) return 2;
        if (value <= 0xFFFFFFFFu) return 4;
        return 8;
    }
    static void bigEndian(Bytes& out, std::uint64_t value, std::size_t width) {
        for (std::size_t i = width; i-- > 0;) out.push_back(std::uint8_t(value >> (8 * i)));
    }
    // Counts up to 14 share the marker byte. From 15 on, an integer follows whose low half is the
    // power of two of its width: 300 bytes of data begin 4F 11 01 2C.
    static void head(Bytes& out, Marker marker, std::size_t count) {
        if (count < 15) {
            out.push_back(std::uint8_t(marker | count));
            return;
        }
        out.push_back(std::uint8_t(marker | 0x0F));
        const auto width = byteWidth(count);
        out.push_back(std::uint8_t(intMarker | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3)));
        bigEndian(out, count, width);
    }
    static void write(Bytes& out, const Object& object, std::size_t refSize) {
        switch (object.marker) {
            case asciiMarker: {
                const auto scalars = scalarsOf(object.text);
                const bool ascii = std::all_of(scalars->begin(), scalars->end(), [](char32_t c) { return c < 0x80; });
                if (ascii) {
                    head(out, asciiMarker, object.text.size());
                    out.insert(out.end(), object.text.begin(), object.text.end());
                    return;
                }
                std::vector<std::uint16_t> units;
                for (char32_t c : *scalars) {
                    if (c < 0x10000) {
                        units.push_back(std::uint16_t(c));
                    } else {
                        // Scalars above 0xFFFF become a surrogate pair: for 0x1F600 the remainder
                        // is 0xF600, giving 0xD83D and 0xDE00.
                        units.push_back(std::uint16_t(0xD800 + ((c - 0x10000) >> 10)));
                        units.push_back(std::uint16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
                    }
                }
                // The count is in 16-bit units, not bytes or scalars, so a surrogate pair counts
                // as two.
                head(out, utf16Marker, units.size());
                for (auto unit : units) bigEndian(out, unit, 2);
                return;
            }
            case dataMarker:
                head(out, dataMarker, object.data->size());
                out.insert(out.end(), object.data->begin(), object.data->end());
                return;
            case arrayMarker:
            case dictMarker:
                // A dictionary counts its entries, and each entry has two refs.
                head(out, object.marker, object.marker == dictMarker ? object.refs.size() / 2 : object.refs.size());
                for (auto ref : object.refs) bigEndian(out, ref, refSize);
                return;
            default:
                return;
        }
    }

    std::vector<Object> objects_;
    std::map<std::string, std::size_t> strings_;
};

// --- reading

std::uint64_t readBigEndian(const Bytes& p, std::size_t at, std::size_t width) {
    // Callers make sure that at + width stays inside p and that width is at most 8.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | p[at + i];
    return value;
}

struct Trailer {
    std::size_t offsetSize = 0;
    std::size_t refSize = 0;
    std::uint64_t objects = 0;
    std::uint64_t top = 0;
    std::uint64_t table = 0;
};

// The checks that bound the reader's work before it reads an object.
Trailer structureTest(const Bytes& p) {
    // The smallest size let through is 40 bytes, which keeps the subtractions from `end` below
    // from wrapping.
    if (p.size() < magic.size() + trailerBytes || !std::equal(magic.begin(), magic.end(), p.begin()))
        fail(Failure::unsupported);
    const auto end = p.size();
    Trailer t;
    t.offsetSize = p[end - 26];
    t.refSize = p[end - 25];
    if (t.offsetSize < 1 || t.offsetSize > 8) fail(Failure::unsupported);
    // A clear top bit keeps the object count and the table position below 2^63.
    if ((p[end - 24] & 0x80) || (p[end - 8] & 0x80)) fail(Failure::unsupported);
    t.objects = readBigEndian(p, end - 24, 8);
    t.top = readBigEndian(p, end - 16, 8);
    t.table = readBigEndian(p, end - 8, 8);
    if (t.table < 8 || t.table > end - trailerBytes) fail(Failure::unsupported);
    // Dividing the room, rather than multiplying the count, cannot overflow. It also bounds the
    // loop below by the payload's size.
    if (t.objects > (end - trailerBytes - t.table) / t.offsetSize) fail(Failure::unsupported);
    for (std::uint64_t i = 0; i < t.objects; ++i) {
        const auto offset = readBigEndian(p, t.table + i * t.offsetSize, t.offsetSize);
        if (offset >= t.table) fail(Failure::unsupported);
        // A low half of 15 means a longer count follows, so this refuses that form along with
        // counts 9 to 14.
        if ((p[offset] & 0xF0) == dictMarker && (p[offset] & 0x0F) >= 9) fail(Failure::unsupported);
    }
    return t;
}

// Walks the schema from the top object. It keeps a reference to the payload, which must outlive
// it.
class Reader {
public:
    Reader(const Bytes& payload, Trailer trailer) : p_(payload), t_(trailer) {
        if (t_.refSize < 1 || t_.refSize > 8) malformed("reference size");
        if (t_.objects == 0 || t_.top >= t_.objects) malformed("top object");
    }

    std::vector<ScreenClipboardItem> items() {
        std::vector<ScreenClipboardItem> out;
        const auto top = t_.top;
        list(top, [&](std::uint64_t ref) { out.push_back(item(ref)); });
        return out;
    }

private:
    struct Head {
        std::uint8_t kind;
        std::uint64_t count;
        std::size_t start;  // where the contents begin
    };
    using Entries = std::vector<std::pair<std::string, std::uint64_t>>;

    // Marks `ref` as being read for as long as it lives: a reference back to it is a cycle.
    class Visit {
    public:
        Visit(Reader& r, std::uint64_t ref) : r_(r) {
            // Only open objects are on the path, so siblings may share one object. A throw here
            // leaves the path unchanged, since the destructor of an unfinished Visit does not run.
            if (std::find(r.path_.begin(), r.path_.end(), ref) != r.path_.end()) fail(Failure::unsupported);
            r.path_.push_back(ref);
        }
        ~Visit() { r_.path_.pop_back(); }
        Visit(const Visit&) = delete;
        Visit& operator=(const Visit&) = delete;

    private:
        Reader& r_;
    };

    std::size_t offsetOf(std::uint64_t ref) const {
        if (ref >= t_.objects) malformed("reference");
        const auto offset = readBigEndian(p_, t_.table + ref * t_.offsetSize, t_.offsetSize);
        // structureTest bounds offsets from above only; this refuses one that points into the
        // magic.
        if (offset < magic.size()) malformed("offset");
        return std::size_t(offset);
    }

    // Reads an object's kind and count and proves that `count` elements of `unit` bytes end before
    // the offset table, so callers can index the contents without further checks.
    Head head(std::uint64_t ref, std::size_t unit) const {
        const auto at = offsetOf(ref);
        const std::uint8_t marker = p_[at];
        Head h{std::uint8_t(marker & 0xF0), std::uint64_t(marker & 0x0F), at + 1};
        if (h.count == 0x0F) {
            // In bounds even for an object in the last byte before the table, because at least the
            // trailer follows.
            const std::uint8_t intHead = p_[h.start];
            if ((intHead & 0xF0) != intMarker || (intHead & 0x0F) > 3) malformed("length");
            const std::size_t width = std::size_t(1) << (intHead & 0x0F);
            if (h.start + 1 + width > t_.table) malformed("length");
            h.count = readBigEndian(p_, h.start + 1, width);
            // Keeps the count small enough to fit the signed budget comparison in data().
            if (h.count >> 62) malformed("length");
            h.start += 1 + width;
        }
        // With the table at 100, contents at 90 and a unit of 2, at most 5 elements pass.
        if (h.count > (t_.table - h.start) / unit) malformed("object past the end");
        return h;
    }

    std::uint64_t refAt(std::size_t at) const { return readBigEndian(p_, at, t_.refSize); }

    std::string string(std::uint64_t ref) const {
        // The kind is read before head() because it decides the unit: one byte or two.
        const auto kind = p_[offsetOf(ref)] & 0xF0;
        if (kind == asciiMarker) {
            const auto h = head(ref, 1);
            std::string text(reinterpret_cast<const char*>(p_.data() + h.start), h.count);
            for (unsigned char c : text)
                if (c >= 0x80) malformed("string");
            return text;
        }
        if (kind != utf16Marker) malformed("not a string");
        const auto h = head(ref, 2);
        std::string text;
        for (std::uint64_t i = 0; i < h.count; ++i) {
            char32_t c = char32_t(readBigEndian(p_, h.start + 2 * i, 2));
            if (c >= 0xD800 && c < 0xDC00) {
                // Steps onto the second half of the pair; a first half at the very end has none.
                if (++i == h.count) malformed("string");
                const auto low = char32_t(readBigEndian(p_, h.start + 2 * i, 2));
                if (low < 0xDC00 || low >= 0xE000) malformed("string");
                // Reverses the writer's split: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            } else if (c >= 0xDC00 && c < 0xE000) {
                malformed("string");
            }
            vexa::appendUtf8(text, c);
        }
        return text;
    }

    std::string boundedText(std::uint64_t ref) {
        Visit visit(*this, ref);
        auto text = string(ref);
        // The limit applies to the UTF-8 bytes, not the stored units.
        if (text.size() > limits::typeBytes) fail(Failure::unsupported);
        return text;
    }

    Bytes data(std::uint64_t ref) {
        Visit visit(*this, ref);
        if ((p_[offsetOf(ref)] & 0xF0) != dataMarker) malformed("not data");
        const auto h = head(ref, 1);
        // Charged before copying, and once per reading: a data object that several items refer to
        // costs its size each time.
        if (budget_ < std::int64_t(h.count)) fail(Failure::tooLarge);
        budget_ -= std::int64_t(h.count);
        return Bytes(p_.begin() + std::ptrdiff_t(h.start), p_.begin() + std::ptrdiff_t(h.start + h.count));
    }

    // Every key of the dictionary at `ref` with its value's reference.
    Entries dictionary(std::uint64_t ref) {
        if ((p_[offsetOf(ref)] & 0xF0) != dictMarker) malformed("not a dictionary");
        // An entry takes two references, a key's and a value's.
        const auto h = head(ref, 2 * t_.refSize);
        if (h.count > limits::dictionaryKeys) fail(Failure::unsupported);
        Entries entries;
        for (std::uint64_t i = 0; i < h.count; ++i) {
            const auto keyRef = refAt(h.start + i * t_.refSize);
            // Keys are read without a Visit, so a dictionary that names itself as a key is caught
            // here.
            if (keyRef == ref) fail(Failure::unsupported);
            auto key = string(keyRef);
            if (key.size() > limits::keyBytes) fail(Failure::unsupported);
            // Without this, find() would silently take the first of two equal keys.
            for (const auto& entry : entries)
                if (entry.first == key) malformed("key twice");
            // Values follow all the keys: with two entries the second value is reference 2 + 1 =
            // 3. It is not read here, so a key the schema does not use costs nothing more.
            entries.emplace_back(std::move(key), refAt(h.start + (h.count + i) * t_.refSize));
        }
        return entries;
    }

    static std::optional<std::uint64_t> find(const Entries& entries, std::string_view key) {
        for (const auto& [name, value] : entries)
            if (name == key) return value;
        return std::nullopt;
    }
    static std::uint64_t require(const Entries& entries, std::string_view key) {
        const auto value = find(entries, key);
        if (!value) malformed("missing key");
        return *value;
    }

    // Reads each element of the list at `ref`, 1 to 64 of them.
    template <typename Each>
    void list(std::uint64_t ref, Each each) {
        // Held while `each` runs, so nothing below can refer back to this list.
        Visit visit(*this, ref);
        if ((p_[offsetOf(ref)] & 0xF0) != arrayMarker) malformed("not a list");
        const auto h = head(ref, t_.refSize);
        if (h.count == 0 || h.count > limits::items) fail(Failure::unsupported);
        for (std::uint64_t i = 0; i < h.count; ++i) each(refAt(h.start + i * t_.refSize));
    }

    ScreenClipboardItem item(std::uint64_t ref) {
        Visit visit(*this, ref);
        const auto entries = dictionary(ref);
        const auto object = find(entries, "object");
        const auto file = find(entries, "file");
        // Equal means both or neither; an item is exactly one of the two.
        if (object.has_value() == file.has_value()) fail(Failure::unsupported);
        if (object) {
            // Stays open across the nested list, so neither a representation nor its fields can
            // lead back to the body.
            Visit inner(*this, *object);
            const auto body = dictionary(*object);
            std::vector<ScreenClipboardItem::Representation> representations;
            list(require(body, "_0"), [&](std::uint64_t element) {
                Visit rep(*this, element);
                const auto fields = dictionary(element);
                auto type = boundedText(require(fields, "type"));
                auto bytes = data(require(fields, "data"));
                representations.push_back({std::move(type), std::move(bytes)});
            });
            return ScreenClipboardItem::object(std::move(representations));
        }
        Visit inner(*this, *file);
        const auto fields = dictionary(*file);
        auto name = boundedText(require(fields, "name"));
        auto bytes = data(require(fields, "data"));
        return ScreenClipboardItem::file(std::move(name), std::move(bytes));
    }

    const Bytes& p_;
    Trailer t_;
    // Shared by all items, since the limit is on their total.
    std::int64_t budget_ = limits::dataBytes;
    std::vector<std::uint64_t> path_;
};

}  // namespace

Bytes encodeClipboardPayload(const std::vector<ScreenClipboardItem>& items) {
    Writer w;
    // Reserved first so the top list is object 0; its refs wait until the items have been added.
    const auto top = w.reserve(arrayMarker);
    std::vector<std::size_t> elements;
    // Taken by reference because the Writer keeps pointers to the data; a copy would be gone
    // before finish().
    for (const auto& item : items) {
        if (const auto* reps = item.representations()) {
            std::vector<std::size_t> refs;
            // Braced lists evaluate left to right, so the objects get the same order on every
            // compiler.
            for (const auto& rep : *reps)
                refs.push_back(w.dictionary({{w.string("type"), w.string(rep.type)}, {w.string("data"), w.data(rep.data)}}));
            const auto list = w.array(std::move(refs));
            const auto body = w.dictionary({{w.string("_0"), list}});
            elements.push_back(w.dictionary({{w.string("object"), body}}));
        } else {
            const auto* file = item.asFile();
            const auto body =
                w.dictionary({{w.string("name"), w.string(file->name)}, {w.string("data"), w.data(file->data)}});
            elements.push_back(w.dictionary({{w.string("file"), body}}));
        }
    }
    w.setRefs(top, std::move(elements));
    return w.finish(top);
}

std::vector<ScreenClipboardItem> decodeClipboardPayload(const Bytes& payload) {
    // Comes before the structure test, so an oversized payload is tooLarge whatever its bytes are.
    if (payload.size() > std::size_t(limits::payloadBytes)) fail(Failure::tooLarge);
    const auto trailer = structureTest(payload);
    auto items = Reader(payload, trailer).items();
    if (items.empty() || items.size() > limits::items) fail(Failure::unsupported);
    return items;
}

}  // namespace vexa::protocol
