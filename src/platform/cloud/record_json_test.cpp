#include "platform/cloud/record_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vexa::platform::cloud {
namespace {

std::string recordWith(const std::string& field) {
    return R"({"recordType":"VexaSignal","recordName":"r","fields":{"f":)" + field + "}}";
}

// A record read from a file or a server is refused when a number in it cannot be held as it is written;
// the nanosecond clock holds about ±292 years, which is ±9,223,372,036,854 ms.
TEST(RecordJson, NumbersOutsideWhatTheyDecodeToAreDamagedRecords) {
    using std::chrono::milliseconds;
    struct Case {
        const char* field;
        std::optional<CloudValue> expected;
    };
    const Case cases[] = {
        {R"({"date":9223372036854})", Date(milliseconds(9223372036854))},
        {R"({"date":-9223372036854})", Date(milliseconds(-9223372036854))},
        {R"({"date":9223372036855})", std::nullopt},
        {R"({"date":-9223372036855})", std::nullopt},
        {R"({"date":9223372036854775807})", std::nullopt},
        {R"({"date":-9223372036854775808})", std::nullopt},
        {R"({"date":18446744073709551615})", std::nullopt},
        {R"({"date":1.5})", std::nullopt},
        {R"({"int":9223372036854775807})", std::int64_t(9223372036854775807)},
        {R"({"int":-9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
        {R"({"int":9223372036854775808})", std::nullopt},
        {R"({"int":18446744073709551615})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        auto record = decodeRecord(recordWith(c.field), "r", false);
        if (!c.expected) {
            EXPECT_FALSE(record);
            continue;
        }
        ASSERT_TRUE(record);
        ASSERT_TRUE(record->value("f"));
        EXPECT_EQ(*record->value("f"), *c.expected);
        // And the value comes back unchanged from its own encoding.
        auto again = decodeRecord(encodeRecord(*record, false), "r", false);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *record);
    }
}

}  // namespace
}  // namespace vexa::platform::cloud
