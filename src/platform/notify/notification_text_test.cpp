/*
 * Pins down the byte arithmetic of the cut and the order of cutting and escaping, with no
 * notification server involved.
 */
#include "platform/notify/notification_text.h"

#include <gtest/gtest.h>

namespace vexa::platform::notify {
namespace {

TEST(NotificationText, ACutTextEndsOnACharacterBoundaryWithinItsLimit) {
    const std::string emoji = "\U0001F600";  // four bytes
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string bounded;
    };
    // Limits count bytes, and the mark takes three. In the fourth case the text has 10 bytes and
    // the limit is 9, so the cut falls at byte 6, just after the emoji, which is therefore kept
    // whole.
    const std::vector<Case> cases = {
        {"at the limit", "abcdef", 6, "abcdef"},
        {"one byte over", "abcdefg", 6, "abc\u2026"},
        {"a character across the cut", "ab" + emoji + "cd", 7, "ab\u2026"},
        {"a character ending at the cut", "ab" + emoji + "cdef", 9, "ab" + emoji + "\u2026"},
        {"no room but for the mark", "abcdef", 3, "\u2026"},
        {"less room than the mark", "abcdef", 2, ""},
    };
    for (const auto& c : cases) {
        const auto bounded = boundedText(c.text, c.limit);
        EXPECT_EQ(bounded, c.bounded) << c.name;
        EXPECT_LE(bounded.size(), c.limit) << c.name;
    }
}

TEST(NotificationText, EscapedTextHoldsNoMarkupAndCharactersMarkupCannotHold) {
    EXPECT_EQ(markupEscaped("a<b>&\"c\"'d'"), "a&lt;b&gt;&amp;&quot;c&quot;&apos;d&apos;");
    EXPECT_EQ(markupEscaped("bell\x07"), "bell&#x7;") << "a control character would make the body unreadable";
    EXPECT_EQ(markupEscaped("caf\u00E9 \u00B7 ok"), "caf\u00E9 \u00B7 ok");
    // Cut first, then escaped: an entity is never cut in half.
    const auto texts = desktopTexts("s", std::string(maximumBodyBytes + 1, '&'));
    // Of 513 ampersands 509 survive the cut, and each then becomes a full entity in front of the
    // mark.
    EXPECT_TRUE(texts.body.ends_with("&amp;\u2026"));
}

}  // namespace
}  // namespace vexa::platform::notify
