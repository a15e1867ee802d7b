/*
 * Checks, decodes and encodes UTF-8, classifies scalars, and cuts text at the bounds of
 * user-perceived characters. Validation and lossy decoding share decodeOne, so they agree on what
 * is invalid: one stops at the first bad sequence, the other puts U+FFFD in its place. Categories
 * and normalization come from GLib, character bounds from ICU through characterEnds, which feeds
 * both cutting functions. Those return views into the caller's text, which must outlive them.
 */
#include "base/unicode.h"

#include <glib.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <functional>

namespace vexa {

namespace {
// Length of the sequence a lead byte starts, and the range its first continuation byte must be in.
struct Lead {
    int length;
    unsigned char low, high;
};
// The narrowed ranges let the second byte settle what UTF-8 forbids: overlong forms (E0 before 80
// to 9F, F0 before 80 to 8F), surrogates (ED before A0 to BF) and values above U+10FFFF (F4 before
// 90 to BF). Length 0 marks a byte that can start nothing: a continuation byte, C0, C1, or F5 and
// up.
Lead leadOf(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Decodes one scalar at `i`; returns the bytes used and whether it was valid.
std::pair<std::size_t, char32_t> decodeOne(std::string_view text, std::size_t i, bool& valid) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    valid = true;
    if (b0 < 0x80) return {1, b0};
    const Lead lead = leadOf(b0);
    if (lead.length == 0) {
        valid = false;
        return {1, 0xFFFD};
    }
    // Drops the length bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    char32_t value = b0 & (0xFF >> (lead.length + 1));
    for (int k = 1; k < lead.length; ++k) {
        if (i + k >= text.size()) {
            valid = false;
            return {std::size_t(k), 0xFFFD};
        }
        const auto b = static_cast<unsigned char>(text[i + k]);
        const unsigned char low = k == 1 ? lead.low : 0x80;
        const unsigned char high = k == 1 ? lead.high : 0xBF;
        // The byte that does not fit is left unused, since it may start a sequence of its own: E2
        // 82 41 gives one U+FFFD for the first two bytes, then "A".
        if (b < low || b > high) {
            valid = false;
            return {std::size_t(k), 0xFFFD};
        }
        value = (value << 6) | (b & 0x3F);
    }
    return {std::size_t(lead.length), value};
}
}  // namespace

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        bool valid = false;
        auto [used, scalar] = decodeOne(text, i, valid);
        (void)scalar;
        if (!valid) return false;
        i += used;
    }
    return true;
}

std::u32string decodeUtf8Lossy(std::string_view text) {
    std::u32string out;
    // A scalar comes from at least one byte, so this is enough room for any input.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool valid = false;
        auto [used, scalar] = decodeOne(text, i, valid);
        out.push_back(scalar);
        i += used;
    }
    return out;
}

// Expects a Unicode scalar value and does not check it. U+20AC takes the three-byte branch: 0xE0 |
// 0x2, 0x80 | 0x02, 0x80 | 0x2C, which is E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

std::string encodeUtf8(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) appendUtf8(out, c);
    return out;
}

bool isControlOrFormat(char32_t c) {
    const auto type = g_unichar_type(gunichar(c));
    return type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT;
}

bool isNewlineScalar(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isWhitespaceOrNewline(char32_t c) {
    // The tab and most newline scalars have the control category, so the category test below would
    // miss them.
    if (c == 0x09 || isNewlineScalar(c)) return true;
    const auto type = g_unichar_type(gunichar(c));
    return type == G_UNICODE_SPACE_SEPARATOR || type == G_UNICODE_LINE_SEPARATOR ||
           type == G_UNICODE_PARAGRAPH_SEPARATOR;
}

std::u32string trimWhitespaceAndNewlines(std::u32string_view s) {
    std::size_t start = 0, end = s.size();
    while (start < end && isWhitespaceOrNewline(s[start])) ++start;
    while (end > start && isWhitespaceOrNewline(s[end - 1])) --end;
    return std::u32string(s.substr(start, end - start));
}

// g_utf8_normalize returns null for invalid UTF-8, and the bytes then come back unchanged.
std::string canonicalForm(std::string_view text) {
    char* normal = g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFD);
    if (!normal) return std::string(text);
    std::string form(normal);
    g_free(normal);
    return form;
}

// Identical bytes settle it without normalizing either text.
bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || canonicalForm(a) == canonicalForm(b); }

namespace {

// Calls `each` with the byte offset of every end of a user-perceived character in order, while it says so.
void characterEnds(std::string_view text, const std::function<bool(std::size_t)>& each) {
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // ICU calls do nothing once status holds a failure, so the checks below cover both opens.
    // After a failure `each` is not called, and the callers return an empty result.
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_SUCCESS(status)) ubrk_setUText(it, ut, &status);
    if (U_SUCCESS(status)) {
        // Boundaries of a UTF-8 UText are byte offsets.
        for (int32_t b = ubrk_next(it); b != UBRK_DONE && each(static_cast<std::size_t>(b)); b = ubrk_next(it)) {}
    }
    // The iterator reads through the UText, so it is closed first.
    if (it) ubrk_close(it);
    if (ut) utext_close(ut);
}

}  // namespace

std::vector<std::string_view> firstCharacters(std::string_view text, std::size_t limit) {
    std::vector<std::string_view> characters;
    // The callback adds a character before it compares with the limit, so a limit of 0 would
    // otherwise give one.
    if (limit == 0) return characters;
    std::size_t start = 0;
    characterEnds(text, [&](std::size_t end) {
        characters.push_back(text.substr(start, end - start));
        start = end;
        return characters.size() < limit;
    });
    return characters;
}

std::string_view wholeCharacterPrefix(std::string_view text, std::size_t characters, std::size_t bytes) {
    if (text.size() <= bytes && text.size() <= characters) return text;  // no more characters than bytes
    std::size_t cut = 0, count = 0;
    characterEnds(text, [&](std::size_t end) {
        // Tested before the character is taken, so one that would pass `bytes` is left out whole:
        // "e" with a combining acute accent is 3 bytes, and with `bytes` = 2 the result is empty.
        if (count == characters || end > bytes) return false;
        cut = end;
        ++count;
        return true;
    });
    return text.substr(0, cut);
}

}  // namespace vexa
