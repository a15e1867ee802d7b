/*
 * Holds decodeTextList to the JSON library's reading: one test compares both on accepted and
 * refused texts, the other sends a large batch through encoding and back.
 */
#include "platform/webrtc/text_list.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vexa::platform::webrtc {
namespace {

using Texts = std::vector<std::string>;

// Whatever the quick reading gives, a JSON parser gives too.
std::optional<Texts> reference(std::string_view text) {
    const auto list = nlohmann::json::parse(text, nullptr, false);
    if (!list.is_array()) return std::nullopt;
    Texts out;
    for (const auto& t : list) {
        if (!t.is_string()) return std::nullopt;
        out.push_back(t.get<std::string>());
    }
    return out;
}

TEST(TextList, ReadsWhatAJSONParserReads) {
    // Already JSON itself, so putting it in an array escapes its quotes and backslashes a second
    // time.
    const std::string frame = nlohmann::json{{"chunk", {{"data", "a\"b\\c/\n\t\x01 é 😀"}}}}.dump();
    // The text with a zero byte gives its length, 7, since it would otherwise end at that byte.
    const std::vector<std::string> cases = {
        "[]",
        " [ ] ",
        R"(["one","two"])",
        "[\n \"a\" ,\t\"b\"\r\n]",
        nlohmann::json::array({frame, frame}).dump(),
        R"(["\u00e9\u20ac\ud83d\ude00\u0041\/"])",
        R"(["\b\f\n\r\t\"\\"])",
        R"([""])",
        // refused
        "",
        "[",
        R"(["a")",
        R"(["a",])",
        R"(["a" "b"])",
        R"(["a"] x)",
        R"([1])",
        R"(["a", null])",
        R"({"a":"b"})",
        R"(["\x"])",
        R"(["\u12"])",
        R"(["\ud83d"])",
        R"(["\ude00"])",
        "[\"tab\there\"]",
        "[\"\xff\xfe\"]",
        std::string("[\"a\0b\"]", 7),
        "\"a\"",
    };
    // Comparing optionals covers refusal and content at once.
    for (const auto& text : cases) EXPECT_EQ(decodeTextList(text), reference(text)) << text;
}

// Each text has its own number and length, 1000 to 1063 filler characters, so a swapped or
// shortened one shows.
TEST(TextList, KeepsTheTextsOfABatchExactly) {
    Texts texts;
    for (int i = 0; i < 64; ++i)
        texts.push_back(nlohmann::json{{"chunk", {{"n", i}, {"data", std::string(1000 + i, 'x') + "\"\\"}}}}.dump());
    EXPECT_EQ(decodeTextList(nlohmann::json(texts).dump()), texts);
}

}  // namespace
}  // namespace vexa::platform::webrtc
