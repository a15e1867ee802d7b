/*
 * Decodes UTF-8 into Unicode scalars and classifies, trims, strips or measures text by them. Most
 * of the work passes through scalarsOf(), which validates before decoding, and each caller chooses
 * its own answer to invalid input: a byte count, a positive match, unchanged text, a refusal or a
 * repaired copy. prefixWithinBytes() works on raw bytes and does not validate.
 */
#include "protocol/text_rules.h"

#include <glib.h>

#include <algorithm>

#include "base/unicode.h"

namespace vexa::protocol {

std::optional<std::vector<char32_t>> scalarsOf(std::string_view text) {
    // With an explicit length, GLib also rejects an embedded NUL byte, so such text counts as
    // invalid here.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
    std::vector<char32_t> out;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        // g_utf8_get_char does no checking of its own and relies on the validation above.
        out.push_back(static_cast<char32_t>(g_utf8_get_char(p)));
        p = g_utf8_next_char(p);
    }
    return out;
}

bool isValidUtf8(std::string_view text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

std::size_t utf16Length(std::string_view text) {
    auto scalars = scalarsOf(text);
    if (!scalars) return text.size();
    std::size_t n = 0;
    // Scalars above U+FFFF take a surrogate pair: "a" followed by U+1F600 is five bytes but counts
    // 3.
    for (char32_t c : *scalars) n += c > 0xFFFF ? 2 : 1;
    return n;
}

bool isControlScalar(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
bool isNewlineScalar(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool isFormatScalar(char32_t c) { return g_unichar_type(static_cast<gunichar>(c)) == G_UNICODE_FORMAT; }
bool isBidiControl(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}
// The newline test adds U+2028 and U+2029, which are neither Cc nor Cf.
bool isTabTitleForbidden(char32_t c) { return isControlScalar(c) || isFormatScalar(c) || isNewlineScalar(c); }

bool stringContainsScalar(std::string_view text, const std::function<bool(char32_t)>& predicate) {
    auto scalars = scalarsOf(text);
    if (!scalars) return true;
    for (char32_t c : *scalars) {
        if (predicate(c)) return true;
    }
    return false;
}

bool containsControlOrSeparator(std::string_view text) {
    // Narrower than isTabTitleForbidden(): format characters outside the bidi set, such as the
    // joiner U+200D, pass.
    return stringContainsScalar(
        text, [](char32_t c) { return isBidiControl(c) || isControlScalar(c) || c == 0x2028 || c == 0x2029; });
}

// The set is base's, which text below this layer is trimmed with.
bool isSpaceScalar(char32_t c, bool newlines) {
    // Newlines are settled before base's test, so that trimWhitespace() keeps them.
    if (isNewlineScalar(c)) return newlines;
    return vexa::isWhitespaceOrNewline(c);
}

static std::string trimWith(std::string_view text, bool newlines) {
    auto scalars = scalarsOf(text);
    if (!scalars) return std::string(text);
    // The range is half-open. For all-blank text first reaches last, the second loop does not run
    // and the result is empty.
    std::size_t first = 0, last = scalars->size();
    while (first < last && isSpaceScalar((*scalars)[first], newlines)) ++first;
    while (last > first && isSpaceScalar((*scalars)[last - 1], newlines)) --last;
    std::string out;
    for (std::size_t i = first; i < last; ++i) {
        // g_unichar_to_utf8 writes up to six bytes without a terminator, hence the append by
        // count.
        char buf[8];
        int n = g_unichar_to_utf8(static_cast<gunichar>((*scalars)[i]), buf);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string trimWhitespaceAndNewlines(std::string_view text) { return trimWith(text, true); }
std::string trimWhitespace(std::string_view text) { return trimWith(text, false); }

std::optional<std::string> checkedSTUNURL(std::string_view address) {
    std::string text = trimWhitespaceAndNewlines(address);
    auto scalars = scalarsOf(text);
    // "stun:" is five scalars, so six demands at least one after it.
    if (!scalars || !text.starts_with("stun:") || scalars->size() < 6) return std::nullopt;
    // The ends are already trimmed, so this catches inner blanks: "stun:a b" is refused.
    if (std::ranges::any_of(*scalars, [](char32_t c) { return isSpaceScalar(c, true); })) return std::nullopt;
    return text;
}

std::string stripControlCharacters(std::string_view text) {
    auto scalars = scalarsOf(text);
    if (!scalars) {
        gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        // The scalars are copied out before the repaired buffer is freed.
        scalars = scalarsOf(valid);
        g_free(valid);
    }
    std::string out;
    for (char32_t c : *scalars) {
        if (isControlScalar(c) || isFormatScalar(c) || isNewlineScalar(c)) continue;
        char buf[8];
        int n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string prefixWithinBytes(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // text[cut] is the first byte left out, and it exists because the size exceeds limit. For "aé"
    // (61 C3 A9) with limit 2, A9 is a continuation byte, so cut drops to 1 and "a" remains.
    std::size_t cut = limit;
    // Step back to the start of a character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

}  // namespace vexa::protocol
