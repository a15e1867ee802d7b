#include "transport/terminal_frame_link.h"

#include <gtest/gtest.h>

namespace vexa::transport {
namespace {

// The transport keeps frames as JSON; what it accepts and sends must be what the terminal protocol accepts.
TEST(TerminalFrameRules, TransportUsesTheProtocolsChecks) {
    const std::string open = R"({"openTab":{"id":"0B3C6D7E-8F90-4A1B-8C2D-3E4F5A6B7C8D",)"
                             R"("tabID":"1B3C6D7E-8F90-4A1B-8C2D-3E4F5A6B7C8D","columns":80,"rows":24}})";
    const std::string tooWide = R"({"grid":{"id":"0B3C6D7E-8F90-4A1B-8C2D-3E4F5A6B7C8D","columns":501,"rows":24}})";

    const auto rules = TerminalFrameRules::standard();
    auto decoded = rules.decode(open);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(rules.isValid(*decoded));
    EXPECT_EQ((*decoded)["openTab"]["columns"], 80);
    EXPECT_FALSE(rules.decode(tooWide));
    EXPECT_FALSE(rules.isValid(*wire::parse(tooWide)));
    EXPECT_FALSE(rules.decode(R"({"requestTabs":{},"requestAlertTabs":{}})"));
}

}  // namespace
}  // namespace vexa::transport
