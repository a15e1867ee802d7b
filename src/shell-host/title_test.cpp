#include "title.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::shellhost {
namespace {

TEST(Utf8Locale, ExistsOnThisSystem) {
    // Without one no title is ever sent; C.UTF-8 stands in where en_US.UTF-8 is not installed.
    const locale_t locale = create_utf8_locale();
    ASSERT_NE(locale, static_cast<locale_t>(0));
    freelocale(locale);
}

TEST(ValidTitleName, LengthControlBytesAndUtf8) {
    const locale_t utf8 = create_utf8_locale();
    ASSERT_NE(utf8, static_cast<locale_t>(0));
    struct Case {
        std::string name;
        bool valid;
    } const cases[] = {
        {"zsh", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {std::string(4000, 'a'), false},
        {"", false},
        {"with blank", true},
        {"tab\tname", false},
        {"esc\x1bname", false},
        {"del\x7fname", false},
        {"unit\x1fsep", false},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x90\x9a", true},  // é € 🐚
        {"bad\xff", false},
        {"cut\xc3", false},
        {"overlong\xc0\x80", false},
        {std::string(253, 'a') + "\xc3\xa9", true},  // 255 bytes with a two-byte character at the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        EXPECT_EQ(valid_title_name(c.name.c_str(), utf8), c.valid);
    }
    freelocale(utf8);
}

TEST(ValidTitleName, NothingIsValidWithoutALocale) { EXPECT_FALSE(valid_title_name("sh", static_cast<locale_t>(0))); }

}  // namespace
}  // namespace vexa::shellhost
