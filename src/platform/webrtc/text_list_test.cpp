#include "platform/webrtc/text_list.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/wire.h"

namespace vexa::platform::webrtc {
namespace {

// What the JSON library makes of a text: its strings, or nothing for anything but an array of strings.
std::optional<std::vector<std::string>> reference(const std::string& text) {
    const auto list = nlohmann::json::parse(text, nullptr, false);
    if (!list.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& t : list) {
        if (!t.is_string()) return std::nullopt;
        texts.push_back(t.get<std::string>());
    }
    return texts;
}

TEST(TextList, ReadsEveryTextAsTheJSONLibraryDoes) {
    const std::vector<std::string> cases = {
        R"([])",
        R"( [ ] )",
        R"(["a"])",
        R"( ["a" , "b"] )",
        R"(["{\"chunk\":{\"data\":\"eA==\"}}"])",
        R"(["\\\"\/\b\f\n\r\t"])",
        R"(["\u0041\u00e9\ud83d\ude00"])",
        "[\"caf\xc3\xa9\"]",
        "[\"\xff\"]",
        R"(["a",])",
        R"([,"a"])",
        R"(["a" "b"])",
        R"(["a"] x)",
        R"(["a")",
        R"(["a)",
        R"(["\x"])",
        R"([1])",
        R"(["a",null])",
        R"({"a":"b"})",
        R"("a")",
        "",
        "[\"tab\there\"]",
        R"([[]])",
        R"(["\)",
    };
    for (const auto& text : cases) EXPECT_EQ(decodeTextList(text), reference(text)) << text;
}

TEST(TextList, WritesWhatTheJSONLibraryWrites) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {R"({"chunk":{"data":"eA=="}})", std::string(40'000, 'x')},
        {"\"\\/\b\f\n\r\t", std::string("\x01\x1f\x7f", 3), std::string(1, '\0')},
        {"caf\xc3\xa9", "broken \xff"},
    };
    for (const auto& texts : cases) {
        const auto text = encodeTextList(texts);
        EXPECT_EQ(text, wire::dump(wire::Json(texts)));
        EXPECT_EQ(decodeTextList(text), reference(text));
    }
}

}  // namespace
}  // namespace vexa::platform::webrtc
