/*
 * Two text formats are checked here: printf-style substitution, and the JSON form in which a case
 * is an object whose single key names it and whose value holds its fields.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/wire.h"

namespace vexa {
namespace {

TEST(FormatText, SubstitutesConversionsInOrderAndByPosition) {
    EXPECT_EQ(formatText("VEXA MCP listener: %@", {"busy"}), "VEXA MCP listener: busy");
    EXPECT_EQ(formatText("%d of %lld done, 100%%", {"3", "7"}), "3 of 7 done, 100%");
    EXPECT_EQ(formatText("%2$@ then %1$@", {"a", "b"}), "b then a");
    // A conversion without an argument vanishes, while a lone percent sign at the end is kept.
    EXPECT_EQ(formatText("missing %@", {}), "missing ");
    EXPECT_EQ(formatText("trailing %", {}), "trailing %");
}

TEST(Wire, OneKeyCases) {
    auto json = wire::encodeUnnamed("opened", 5);
    EXPECT_EQ(wire::dump(json), R"({"opened":{"_0":5}})");
    auto c = wire::decodeCase(json);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "opened");
    EXPECT_EQ(c->fields["_0"], 5);
    // In order: no key, two keys, fields that are not an object, and an array.
    for (const char* bad : {R"({})", R"({"a":{},"b":{}})", R"({"a":1})", R"([])"})
        EXPECT_FALSE(wire::decodeCase(*wire::parse(bad))) << bad;
    EXPECT_FALSE(wire::parse("{nope"));
    EXPECT_EQ(wire::dump(wire::encodeCase("url", {{"u", "a/b"}})), R"({"url":{"u":"a/b"}})");
}

}  // namespace
}  // namespace vexa
