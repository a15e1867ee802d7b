/*
 * These table-driven tests pin down which names and paths the file name helpers accept. They run
 * from single names, through the stricter rules for new names and how names are shown, to
 * splitting absolute paths, taking the part below a root, and recognising terminal image paths.
 * Each test loops over literal cases and uses EXPECT checks, so one failing case does not hide the
 * ones after it.
 */
#include "files/protocol/file_names.h"

#include <gtest/gtest.h>

using namespace vexa::files;

TEST(FileNames, ValidFileNames) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {".hidden", true},
        {"a/b", false},
        {std::string("a\0b", 3), false},
        {std::string(1024, 'x'), true},
        {std::string(1025, 'x'), false},
        {[] {
             std::string s;
             // The euro sign takes three bytes in UTF-8, so 342 of them make 1026 bytes. The name
             // is expected to fail although it has far fewer than 1024 characters, which shows
             // that the limit counts bytes.
             for (int i = 0; i < 342; ++i) s += "\xE2\x82\xAC";
             return s;
         }(),
         false},
        {"line\nfeed", true},
        {"-rf", true},
    };
    // The message gives the length instead of the name, since one case holds a NUL byte and three
    // are 1024 bytes or longer.
    for (const auto& c : cases) EXPECT_EQ(isValidFileName(c.name), c.valid) << c.name.size();
}

// Names as people write them are created and shown as they are; what would make a name look like
// another one or break its line is refused when created and replaced when shown.
TEST(FileNames, NewFileNamesKeepWhatRealNamesCarryAndRefuseWhatDisguisesThem) {
    struct Case {
        std::string name;
        bool safe;
    };
    // A hex escape takes in every hex digit that follows it, so a literal is split where the next
    // letter is one, as before the "b" in the isolate case. Joined up, "\xA6b" would be read as a
    // single escape.
    const Case cases[] = {
        {"report.txt", true},
        {"r\xC3\xA9sum\xC3\xA9.pdf", true},
        {"\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x85.txt", true},  // Persian, a zero-width non-joiner
        {"family \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7.jpg", true},  // joined emoji
        {"\xE2\x9D\xA4\xEF\xB8\x8F notes.md", true},  // a heart with its emoji variation selector
        {"\xE8\xBE\xBB\xF3\xA0\x84\x80.txt", true},  // an ideograph's variation selector (U+E0100)
        {"Donau\xC2\xAD dampf\xC2\xADschiff.txt", true},  // soft hyphens
        {"evil\xE2\x80\xAEtxt.exe", false},  // right-to-left override
        {"a\xE2\x81\xA6" "b\xE2\x81\xA9.txt", false},  // left-to-right isolate and its end
        {"\xE2\x80\x8Fmark.txt", false},  // right-to-left mark
        {"\xD8\x9Cletter.txt", false},  // Arabic letter mark
        {"bom\xEF\xBB\xBF.txt", false},
        {"two\nlines", false},
        {"tab\there", false},
        {"c1\xC2\x85next", false},  // next line, a C1 control
        {"c1\xC2\x9B[31m", false},  // control sequence introducer
        {"sep\xE2\x80\xA8x", false},   // line separator
        {"para\xE2\x80\xA9x", false},  // paragraph separator
        {"zero\xE2\x80\x8Bwidth", false},
        {"word\xE2\x81\xA0joiner", false},
        {"tag\xF3\xA0\x80\x81x", false},  // a language tag
        {"bad\xFF", false},
        {"..", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSafeNewFileName(c.name), c.safe) << c.name;
        // A name such as ".." is not valid at all, so it is left out of the display checks below.
        if (isValidFileName(c.name)) {
            const auto shown = shownFileName(c.name);
            // Showing a name must leave it unchanged exactly when it would be accepted for a new
            // file.
            EXPECT_EQ(shown == c.name, c.safe) << c.name << " shown as " << shown;
            // The replacement text has to pass the same rule, so a shown name can itself be used
            // to create a file.
            EXPECT_TRUE(isSafeNewFileName(shown)) << shown;
        }
    }
}

TEST(FileNames, AbsolutePathComponents) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        std::optional<V> components;
    };
    // One trailing slash is accepted, but an empty component elsewhere or a second trailing slash
    // is not. The two long cases set the limit: 1023 bytes with the leading slash pass, 1024 do
    // not.
    const Case cases[] = {
        {"/", V{}},
        {"/a/", V{"a"}},
        {"//", std::nullopt},
        {"/Users/ann/", V{"Users", "ann"}},
        {"/Users//ann", std::nullopt},
        {"/Users/./ann", std::nullopt},
        {"/Users/ann//", std::nullopt},
        {"Users/ann", std::nullopt},
        {"/" + std::string(1022, 'a'), V{std::string(1022, 'a')}},
        {"/" + std::string(1023, 'a'), std::nullopt},
        {"/a\tb", std::nullopt},
        {"/a\xE2\x80\xA8"
         "b",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(absolutePathComponents(c.text), c.components) << c.text.substr(0, 40);
}

TEST(FileNames, RelativePathComponents) {
    using V = std::vector<std::string>;
    std::string deep = "/r";
    // This gives 129 components below "/r" in only 260 bytes, so the case tests depth and stays
    // far from the path length limit tested above.
    for (int i = 0; i < 129; ++i) deep += "/d";
    struct Case {
        std::string path, root;
        std::optional<V> rest;
    };
    // The root itself gives an empty list, while a path outside it gives nothing. "/Users/anna"
    // begins with the text "/Users/ann" but differs as a component. The last case spells the same
    // accented letter in composed and decomposed form, and the two must not match.
    const Case cases[] = {
        {"/Users/ann/Documents/x", "/Users/ann", V{"Documents", "x"}},
        {"/Users/anna", "/Users/ann", std::nullopt},
        {"/Users/ann", "/Users/ann", V{}},
        {"/Users", "/Users/ann", std::nullopt},
        {deep, "/r", std::nullopt},
        {"/caf\xC3\xA9", "/cafe\xCC\x81", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(relativePathComponents(c.path, c.root), c.rest) << c.path.substr(0, 40);
}

TEST(FileNames, TerminalImagePaths) {
    const std::string uuid = "0F8E9A3C-1B2D-4E5F-8A7B-6C5D4E3F2A1B";
    std::string lower = uuid;
    // The cast matters because std::tolower is undefined for negative values other than EOF, and
    // plain char may be signed.
    for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    struct Case {
        std::string text;
        bool valid;
    };
    // The UUID may be in either letter case, but the extension must be lowercase and nothing may
    // follow it.
    const Case cases[] = {
        {"/tmp/VEXA-" + uuid + ".png", true},  {"/tmp/VEXA-" + lower + ".png", true},
        {"/tmp/VEXA-" + uuid + ".PNG", false}, {"/tmp/VEXA-x.png", false},
        {"tmp/VEXA-" + uuid + ".png", false},  {"/tmp/VEXA-" + uuid + ".png/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isTerminalImagePath(c.text), c.valid) << c.text;
}
