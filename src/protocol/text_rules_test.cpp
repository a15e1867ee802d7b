#include "protocol/text_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::protocol {
namespace {

// What a person pastes carries the blanks of wherever it was copied from: a no-break space from a web
// page, a line separator from a note, an ideographic space from a Japanese keyboard.
TEST(EnteredText, LosesEveryWhiteSpaceAndLineBreakAtItsEndsAndKeepsWhatIsInside) {
    struct Case {
        const char* name;
        std::string typed;
        std::string kept;
    } cases[] = {
        {"ASCII blanks and line breaks", "  VEXAC1.abc\r\n\t", "VEXAC1.abc"},
        {"a no-break space", "\u00A0VXXG1.abc\u00A0", "VXXG1.abc"},
        {"a line separator", "VXXG1.abc\u2028", "VXXG1.abc"},
        {"a paragraph separator and a next line", "\u2029VXXG1.abc\u0085", "VXXG1.abc"},
        {"an ideographic space", "\u3000VXXG1.abc\u3000", "VXXG1.abc"},
        {"an ogham space, a thin space and a narrow no-break space", "\u1680\u2009VXXG1.abc\u202F", "VXXG1.abc"},
        {"blanks inside stay", " a\u00A0b\u3000c ", "a\u00A0b\u3000c"},
        {"a zero-width space is no white space", "\u200Babc\u200B", "\u200Babc\u200B"},
        {"a byte-order mark is no white space", "\uFEFFabc", "\uFEFFabc"},
        {"only blanks", "\t \u00A0\u2028\r\n\u3000", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trimWhitespaceAndNewlines(c.typed), c.kept) << c.name;
}

}  // namespace
}  // namespace vexa::protocol
