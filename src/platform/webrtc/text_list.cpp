/*
 * Decodes a JSON array of strings in two stages: a hand-written scanner that copies straight into
 * the result, then the full JSON parser for whatever the scanner gives up on. Giving up is
 * therefore never a refusal and costs only time, whereas a list the scanner does return goes to
 * the caller unchecked, so it must accept nothing the parser would refuse.
 */
#include "platform/webrtc/text_list.h"

#include <glib.h>

#include <nlohmann/json.hpp>

namespace vexa::platform::webrtc {

namespace {

// Gives 0 to 15, or -1 for any other character; callers must test for -1 before making it
// unsigned.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes one to four bytes by the size of the code: 0x20AC takes the third branch and becomes E2
// 82 AC. It does not check for surrogates or codes above 0x10FFFF; scan rules both out before
// calling.
void appendUTF8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The common shapes, quickly; nothing for anything it is not sure of.
std::optional<std::vector<std::string>> scan(std::string_view s) {
    // The one read position, shared by the helpers below through their reference captures.
    std::size_t i = 0;
    const auto space = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    };
    // Moves the position only on success: "00e9" gives 0xE9 and advances by four.
    const auto fourHex = [&](std::uint32_t& code) {
        if (i + 4 > s.size()) return false;
        code = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = hexValue(s[i + k]);
            if (v < 0) return false;
            code = code << 4 | static_cast<std::uint32_t>(v);
        }
        i += 4;
        return true;
    };
    std::vector<std::string> out;
    space();
    if (i >= s.size() || s[i++] != '[') return std::nullopt;
    space();
    // The empty array is settled here because the loop below demands a string on each pass, which
    // is also how a trailing comma is turned down.
    if (i < s.size() && s[i] == ']') {
        ++i;
        space();
        if (i != s.size()) return std::nullopt;
        return out;
    }
    for (;;) {
        if (i >= s.size() || s[i++] != '"') return std::nullopt;
        std::string value;
        for (;;) {
            // Finds the stretch up to the next quote or backslash, so plain text is appended in
            // one piece instead of by character.
            std::size_t end = i;
            while (end < s.size() && s[end] != '"' && s[end] != '\\') {
                // Without the unsigned cast, bytes from 0x80 up could count as negative and UTF-8
                // text would be turned away as control characters.
                if (static_cast<unsigned char>(s[end]) < 0x20) return std::nullopt;
                ++end;
            }
            if (end == s.size()) return std::nullopt;
            value.append(s.data() + i, end - i);
            i = end + 1;
            if (s[end] == '"') break;
            if (i >= s.size()) return std::nullopt;
            const char e = s[i++];
            switch (e) {
                case '"':
                    value += '"';
                    break;
                case '\\':
                    value += '\\';
                    break;
                case '/':
                    value += '/';
                    break;
                case 'b':
                    value += '\b';
                    break;
                case 'f':
                    value += '\f';
                    break;
                case 'n':
                    value += '\n';
                    break;
                case 'r':
                    value += '\r';
                    break;
                case 't':
                    value += '\t';
                    break;
                case 'u': {
                    std::uint32_t code = 0;
                    if (!fourHex(code)) return std::nullopt;
                    // A high surrogate counts only with an escaped low one right after it: D83D
                    // and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
                        i += 2;
                        if (!fourHex(low) || low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code <= 0xDFFF) {
                        return std::nullopt;
                    }
                    appendUTF8(value, code);
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        out.push_back(std::move(value));
        space();
        if (i >= s.size()) return std::nullopt;
        if (s[i] == ',') {
            ++i;
            space();
            continue;
        }
        if (s[i++] != ']') return std::nullopt;
        space();
        // Only whitespace may follow the closing bracket.
        if (i != s.size()) return std::nullopt;
        return out;
    }
}

}  // namespace

// UTF-8 is validated first because the scanner copies bytes without looking at their encoding.
std::optional<std::vector<std::string>> decodeTextList(std::string_view text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        if (auto fast = scan(text)) return fast;
    // Anything unusual takes the JSON parser's word.
    const auto list = nlohmann::json::parse(text, nullptr, false);
    // With exceptions off, a failed parse gives a discarded value, which is no array either.
    if (!list.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& t : list) {
        // One element of another type refuses the whole list; a partial one is never returned.
        if (!t.is_string()) return std::nullopt;
        out.push_back(t.get<std::string>());
    }
    return out;
}

}  // namespace vexa::platform::webrtc
