/*
 * Compares the hand-built array text of dumpTexts with the library's dump of the same strings, on
 * the quick path and on the fallback.
 */
#include "base/wire.h"

#include <gtest/gtest.h>

namespace vexa::wire {
namespace {

TEST(WireTexts, ListTextIsTheLibrarysOwn) {
    // \x7f is below 0x80 and stays on the quick path; control and non-ASCII bytes send their
    // string, but not its neighbours, to the library.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {"plain", "two"},
        {R"({"chunk":{"data":"QUJD/+==","id":"a\"b"}})", R"(back\slash \\ and "quotes")"},
        {"tab\tnew\nline\x01\x1f", "del\x7f"},
        {"caf\xc3\xa9 \xe2\x80\xae", "broken \xff\xfe utf-8", "plain after"},
        {std::string(70'000, 'x') + "\"" + std::string(10, '\\')},
    };
    for (const auto& texts : cases) {
        EXPECT_EQ(dumpTexts(texts), dump(Json(texts))) << texts.size() << " texts";
    }
}

}  // namespace
}  // namespace vexa::wire
