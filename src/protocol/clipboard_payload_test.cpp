/*
 * Tests the clipboard payload code against libplist as an independent reader and writer, so that a
 * mistake shared by our encoder and decoder still shows. Node helpers build property lists of
 * valid and invalid shape, binary() serialises them, and laidOut() assembles by hand the cyclic
 * ones. Refusals are compared through outcome(), which turns a decode into one word. Other tests
 * damage good payloads byte by byte or cut them short, and check what the encoder itself refuses.
 */
#include "protocol/clipboard_payload.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace vexa::protocol {
namespace {

using Rep = ScreenClipboardItem::Representation;
using Failure = ScreenClipboardFailure;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- the independent property-list library, as writer and reader

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

plist_t textNode(const std::string& value) { return plist_new_string(value.c_str()); }
plist_t dataNode(const Bytes& value) { return plist_new_data(reinterpret_cast<const char*>(value.data()), value.size()); }
// The dictionary takes over the value nodes, as an array does its elements, so freeing the root
// frees them all. A node must not be put in two containers.
plist_t dictionary(std::vector<std::pair<std::string, plist_t>> entries) {
    plist_t d = plist_new_dict();
    for (auto& [key, value] : entries) plist_dict_set_item(d, key.c_str(), value);
    return d;
}
plist_t array(std::vector<plist_t> elements) {
    plist_t a = plist_new_array();
    for (auto* e : elements) plist_array_append_item(a, e);
    return a;
}
// Builds one item as the schema nests it: "object", then "_0", then the list of type and data
// pairs.
plist_t objectItem(std::vector<std::pair<std::string, Bytes>> reps) {
    std::vector<plist_t> list;
    for (auto& [type, bytes] : reps) list.push_back(dictionary({{"type", textNode(type)}, {"data", dataNode(bytes)}}));
    return dictionary({{"object", dictionary({{"_0", array(list)}})}});
}
plist_t fileItem(const std::string& name, const Bytes& bytes) {
    return dictionary({{"file", dictionary({{"name", textNode(name)}, {"data", dataNode(bytes)}})}});
}

// Consumes `root`: the tree is freed on return, so callers pass a freshly built one and do not use
// it again.
Bytes binary(plist_t root) {
    Plist owner(root);
    char* out = nullptr;
    uint32_t size = 0;
    plist_to_bin(root, &out, &size);
    Bytes bytes(out, out + size);
    // libplist allocates the buffer separately from the tree, so it needs its own release.
    std::free(out);
    return bytes;
}

// What the library reads back of one of our payloads, in the item model.
std::vector<ScreenClipboardItem> oracleRead(const Bytes& payload) {
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(payload.data()), uint32_t(payload.size()), &root);
    Plist owner(root);
    std::vector<ScreenClipboardItem> items;
    // A payload the library cannot parse gives an empty result, which fails the comparison with
    // non-empty expected items.
    if (!root || plist_get_node_type(root) != PLIST_ARRAY) return items;
    // The library hands out a copy of the string, to be freed here; the nodes themselves stay
    // owned by the tree.
    auto stringOf = [](plist_t node) {
        char* value = nullptr;
        plist_get_string_val(node, &value);
        std::string s = value ? value : "";
        std::free(value);
        return s;
    };
    auto bytesOfNode = [](plist_t node) {
        char* value = nullptr;
        uint64_t size = 0;
        plist_get_data_val(node, &value, &size);
        Bytes b(value, value + size);
        std::free(value);
        return b;
    };
    // An item with neither key is skipped, which leaves the result shorter than expected and so
    // fails the comparison.
    for (uint32_t i = 0; i < plist_array_get_size(root); ++i) {
        plist_t item = plist_array_get_item(root, i);
        if (plist_t object = plist_dict_get_item(item, "object")) {
            plist_t list = plist_dict_get_item(object, "_0");
            std::vector<Rep> reps;
            for (uint32_t j = 0; j < plist_array_get_size(list); ++j) {
                plist_t rep = plist_array_get_item(list, j);
                reps.push_back({stringOf(plist_dict_get_item(rep, "type")), bytesOfNode(plist_dict_get_item(rep, "data"))});
            }
            items.push_back(ScreenClipboardItem::object(reps));
        } else if (plist_t file = plist_dict_get_item(item, "file")) {
            items.push_back(ScreenClipboardItem::file(stringOf(plist_dict_get_item(file, "name")),
                                                      bytesOfNode(plist_dict_get_item(file, "data"))));
        }
    }
    return items;
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    // The step of 31 is odd, so the bytes repeat only after 256, and data shifted by a few bytes
    // does not compare equal. pattern(3, 4) is 4, 35, 66.
    for (std::size_t i = 0; i < size; ++i) b[i] = std::uint8_t(seed + i * 31);
    return b;
}

// The outcome of reading a payload, as one word for the tables.
std::string outcome(const Bytes& payload) {
    // Only the decoder's two error types are caught. Any other exception passes through, which is
    // what the mutation test detects.
    try {
        decodeClipboardPayload(payload);
        return "read";
    } catch (const ScreenClipboardError& e) {
        return std::string(rawValue(e.which()));
    } catch (const ClipboardPayloadError&) {
        return "malformed";
    }
}

// A hand-laid property list (one-byte offsets and references), for shapes no writer produces.
Bytes laidOut(const std::vector<Bytes>& objects, std::uint64_t top = 0) {
    // Objects must start below 256, or their one-byte offsets would wrap. A list object A1 00
    // lands at offset 8 and puts the table at 10.
    Bytes out = bytesOf("bplist00");
    Bytes offsets;
    for (const auto& o : objects) {
        offsets.push_back(std::uint8_t(out.size()));
        out.insert(out.end(), o.begin(), o.end());
    }
    const std::uint64_t table = out.size();
    out.insert(out.end(), offsets.begin(), offsets.end());
    // The same 32-byte trailer the encoder writes, with both sizes fixed at 1.
    out.insert(out.end(), 6, 0);
    out.push_back(1);
    out.push_back(1);
    for (std::uint64_t value : {std::uint64_t(objects.size()), top, table})
        for (int i = 7; i >= 0; --i) out.push_back(std::uint8_t(value >> (8 * i)));
    return out;
}
// Works for texts of up to 14 characters, since the length shares the marker byte.
Bytes ascii(const std::string& s) { return Bytes{std::uint8_t(0x50 | s.size())} + bytesOf(s); }

// Chosen to cross the encoder's width steps. The 70,000 bytes need a four-byte length and push the
// table past 0xFFFF, so offsets take four bytes too; 300 needs a two-byte length; 14 is the
// longest that fits in the marker. The accented name forces UTF-16, and the 222-byte type stays
// under the 255-byte limit.
const std::vector<ScreenClipboardItem> sample = {
    ScreenClipboardItem::object({{"public.utf8-plain-text", bytesOf("hello")},
                                 {"public.html", bytesOf("<b>hello</b>")},
                                 {"public.png", pattern(70'000, 3)}}),
    ScreenClipboardItem::file("Ünïcode name ✓.txt", pattern(14, 9)),
    ScreenClipboardItem::file("empty", {}),
    ScreenClipboardItem::object({{"com.example.long-type-" + std::string(200, 'x'), pattern(300, 1)}}),
};

TEST(ClipboardPayload, OurPayloadsReadBackAndTheOracleReadsThemAlike) {
    // The two rows of 64 sit exactly on the list limit, and repeat their strings so that the
    // sharing of string objects is exercised as well.
    const std::pair<const char*, std::vector<ScreenClipboardItem>> rows[] = {
        {"one text", {ScreenClipboardItem::object({{"public.utf8-plain-text", bytesOf("x")}})}},
        {"mixed", sample},
        {"64 items", std::vector<ScreenClipboardItem>(64, ScreenClipboardItem::file("f", pattern(20, 2)))},
        {"64 representations", {ScreenClipboardItem::object(std::vector<Rep>(64, Rep{"public.rtf", pattern(3, 4)}))}},
    };
    for (const auto& [name, items] : rows) {
        const auto payload = encodeClipboardPayload(items);
        EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 8, bytesOf("bplist00").begin())) << name;
        EXPECT_EQ(decodeClipboardPayload(payload), items) << name;
        EXPECT_EQ(oracleRead(payload), items) << name;
    }
}

TEST(ClipboardPayload, ReadsWhatTheOracleWrites) {
    // Data of 15 bytes is the shortest whose length no longer fits in the marker byte, and the
    // empty file covers a count of zero.
    const auto payload = binary(array({objectItem({{"public.utf8-plain-text", bytesOf("hi")}, {"public.png", pattern(40'000, 5)}}),
                                       fileItem("Ünïcode ✓", pattern(15, 1)), fileItem("plain", {})}));
    const std::vector<ScreenClipboardItem> expected = {
        ScreenClipboardItem::object({{"public.utf8-plain-text", bytesOf("hi")}, {"public.png", pattern(40'000, 5)}}),
        ScreenClipboardItem::file("Ünïcode ✓", pattern(15, 1)),
        ScreenClipboardItem::file("plain", {}),
    };
    EXPECT_EQ(decodeClipboardPayload(payload), expected);
}

TEST(ClipboardPayload, TheStrictReaderRefusesWhatTheSchemaDoesNotAllow) {
    // One "file" and eight extras make nine keys. The item is otherwise valid, so the number of
    // keys alone causes the refusal.
    auto nineKeys = [] {
        std::vector<std::pair<std::string, plist_t>> entries = {
            {"file", dictionary({{"name", textNode("a")}, {"data", dataNode({})}})}};
        for (int i = 0; i < 8; ++i) entries.push_back({"extra" + std::to_string(i), textNode("x")});
        return binary(array({dictionary(entries)}));
    };
    // Called with 64 and 65, on either side of the list limit.
    auto manyItems = [](int n) {
        std::vector<plist_t> items;
        for (int i = 0; i < n; ++i) items.push_back(fileItem("f", {}));
        return binary(array(items));
    };
    // Appends the nodes in `more` after `count` equal files, to reach an exact total: 31 files of
    // 1 MiB, then 1 MiB - 1 and 2 bytes, come to 32 MiB + 1.
    auto files = [](int count, std::size_t size, std::vector<plist_t> more) {
        std::vector<plist_t> items;
        for (int i = 0; i < count; ++i) items.push_back(fileItem("f", Bytes(size)));
        for (auto* m : more) items.push_back(m);
        return binary(array(items));
    };
    // Takes ready-made nodes so that a row can put the wrong kind of value under "type" or "data".
    auto rep = [](plist_t type, plist_t value) {
        return array({dictionary({{"object", dictionary({{"_0", array({dictionary({{"type", type}, {"data", value}})})}})}})});
    };
    // Payloads are functions so that each is built only when its row runs; several are over 30
    // MiB, and holding them together would waste memory. The row above 33 MiB is all zeros, so it
    // also shows that the size is tested before the magic.
    const struct {
        const char* name;
        std::function<Bytes()> payload;
        const char* expected;
    } rows[] = {
        {"object plus one more key",
         [&] {
             // A second key is tolerated because the reader looks up only the names it knows and
             // never follows the other value.
             return binary(array({dictionary({{"object", dictionary({{"_0", array({dictionary({{"type", textNode("public.rtf")},
                                                                                              {"data", dataNode({1})}})})}})},
                                              {"note", textNode("tolerated")}})}));
         },
         "read"},
        {"nine keys", nineKeys, "unsupported"},
        {"no items", [] { return binary(array({})); }, "unsupported"},
        {"65 items", [&] { return manyItems(65); }, "unsupported"},
        {"64 items", [&] { return manyItems(64); }, "read"},
        {"object and file",
         [] {
             // The item is refused for having both keys before its empty "_0" list is looked at.
             return binary(array({dictionary({{"object", dictionary({{"_0", array({})}})},
                                              {"file", dictionary({{"name", textNode("a")}, {"data", dataNode({})}})}})}));
         },
         "unsupported"},
        {"neither", [] { return binary(array({dictionary({{"other", textNode("x")}})})); }, "unsupported"},
        {"no representations",
         [] { return binary(array({dictionary({{"object", dictionary({{"_0", array({})}})}})})); }, "unsupported"},
        {"65 representations",
         [] { return binary(array({objectItem(std::vector<std::pair<std::string, Bytes>>(65, {"public.rtf", Bytes{1}}))})); },
         "unsupported"},
        {"type of 256 bytes", [] { return binary(array({objectItem({{std::string(256, 'a'), Bytes{1}}})})); },
         "unsupported"},
        {"name of 256 bytes", [] { return binary(array({fileItem(std::string(256, 'n'), {})})); }, "unsupported"},
        {"key of 65 bytes",
         [] {
             // The long key is refused although no lookup asks for it: key lengths are checked
             // while the dictionary is read.
             return binary(array({dictionary({{"file", dictionary({{"name", textNode("a")}, {"data", dataNode({})}})},
                                              {std::string(65, 'k'), textNode("x")}})}));
         },
         "unsupported"},
        {"32 MiB + 1 in small values",
         [&] { return files(31, 1 << 20, {objectItem({{"public.rtf", Bytes((1 << 20) - 1)}, {"public.png", Bytes(2)}})}); },
         "tooLarge"},
        {"exactly 32 MiB", [&] { return files(32, 1 << 20, {}); }, "read"},
        {"above 33 MiB", [] { return Bytes(34'603'009, 0); }, "tooLarge"},
        {"a list that holds itself", [] { return laidOut({Bytes{0xA1, 0x00}}); }, "unsupported"},
        {"an item whose file is itself",
         [] { return laidOut({Bytes{0xA1, 0x01}, Bytes{0xD1, 0x02, 0x01}, ascii("file")}); }, "unsupported"},
        {"short trailer", [] { return bytesOf("bplist00") + Bytes(31, 0); }, "unsupported"},
        {"truncated",
         [] {
             // Dropping the last byte shifts every trailer field by one, so the entry size is read
             // from the zero padding and fails as 0.
             auto p = encodeClipboardPayload(sample);
             p.pop_back();
             return p;
         },
         "unsupported"},
        {"not a binary list", [] { return bytesOf("<?xml version=\"1.0\"?><plist></plist>..........."); },
         "unsupported"},
        {"a missing data key", [] { return binary(array({dictionary({{"file", dictionary({{"name", textNode("a")}})}})})); },
         "malformed"},
        {"a type that is data", [&] { return binary(rep(dataNode({1}), dataNode({1}))); }, "malformed"},
        {"data that is text", [&] { return binary(rep(textNode("public.rtf"), textNode("x"))); }, "malformed"},
        {"a top level that is a dictionary", [] { return binary(fileItem("a", {})); }, "malformed"},
    };
    for (const auto& row : rows) EXPECT_EQ(outcome(row.payload()), row.expected) << row.name;
}

TEST(ClipboardPayload, TrailerFieldsOutOfRangeFailTheStructureTest) {
    // The sample encodes to 33 objects with four-byte offsets, a table of 132 bytes. Setting the
    // count's lowest byte to 0xFF claims 255 objects, which would need 1,020.
    const auto good = encodeClipboardPayload(sample);
    const auto end = good.size();
    // Positions count back from the end: entry size at 26, object count from 24 to 17, table
    // position from 8 to 1, most significant byte first.
    const std::tuple<const char*, std::size_t, std::uint8_t> rows[] = {
        {"entry size 0", end - 26, 0},
        {"entry size 9", end - 26, 9},
        {"object count's top bit", end - 24, 0x80},
        {"table position's top bit", end - 8, 0x80},
        {"object count beyond the table", end - 17, 0xFF},
        {"table position in the trailer", end - 1, 0xFF},
    };
    for (const auto& [name, at, value] : rows) {
        // A fresh copy for each row, so that one changed byte is the sole cause of the failure.
        auto p = good;
        p[at] = value;
        EXPECT_EQ(outcome(p), "unsupported") << name;
    }
}

// Bytes of a few payloads set to values that matter to the reader, and truncations: each read either
// succeeds or fails with one of the reader's own errors (the sanitizer build watches the memory).
TEST(ClipboardPayload, MutatedPayloadsNeverCrashTheReader) {
    // Kept small because every byte position is decoded once per value. One seed comes from our
    // encoder and one from the library, as their layouts may differ.
    const std::vector<Bytes> seeds = {
        encodeClipboardPayload({ScreenClipboardItem::object({{"public.utf8-plain-text", bytesOf("abc")}}),
                                ScreenClipboardItem::file("name", pattern(20, 1))}),
        binary(array({fileItem("Ünï", pattern(20, 3)), objectItem({{"public.rtf", pattern(16, 2)}})})),
    };
    // Includes the markers with a low half of 15, where a length follows, the smallest and largest
    // integer heads accepted (0x10, 0x13), the largest dictionary head the structure test lets
    // through (0xD8), and 0x80 for the top bits.
    const std::uint8_t values[] = {0x00, 0x01, 0x08, 0x0F, 0x10, 0x13, 0x4F, 0x5F, 0x6F, 0x7F,
                                   0x80, 0xA0, 0xAF, 0xD0, 0xD8, 0xDF, 0xFE, 0xFF};
    for (const auto& seed : seeds) {
        for (std::size_t at = 0; at < seed.size(); ++at) {
            for (auto value : values) {
                auto p = seed;
                p[at] = value;
                // A changed byte may still decode, for instance inside the data, so the result
                // itself is not checked.
                EXPECT_NO_THROW(outcome(p)) << at;
            }
        }
        // Unlike a changed byte, a cut must be noticed: no shorter prefix may read as a payload.
        for (std::size_t size = 0; size < seed.size(); ++size)
            EXPECT_NE(outcome(Bytes(seed.begin(), seed.begin() + std::ptrdiff_t(size))), "read") << size;
    }
}

// What the encoder refuses, and as which failure.
TEST(ClipboardPayload, TheEncoderRefusesAnEncodingAbove33MiBAndTextsThatAreNotUtf8) {
    // The big file is 8 bytes under the 34,603,008-byte limit, so it is the markers and strings
    // around it that take it over. In the two texts, E9 has no continuation bytes and C3 is
    // followed by one that is not a continuation.
    const struct {
        const char* what;
        ScreenClipboardItem item;
        Failure failure;
    } cases[] = {
        {"above 33 MiB", ScreenClipboardItem::file("big", Bytes(34'603'000, 1)), Failure::tooLarge},
        {"a file name not UTF-8", ScreenClipboardItem::file("caf\xE9", bytesOf("x")), Failure::unsupported},
        {"a type not UTF-8", ScreenClipboardItem::object({{"public.\xC3(", bytesOf("x")}}), Failure::unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            encodeClipboardPayload({c.item});
            // Reached only when nothing was thrown; without it a case that encodes would pass
            // unnoticed.
            ADD_FAILURE() << "encoded";
        } catch (const ScreenClipboardError& e) {
            EXPECT_EQ(e.which(), c.failure);
        }
    }
}

}  // namespace
}  // namespace vexa::protocol
