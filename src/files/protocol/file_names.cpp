/*
 * Checks names and paths as text and prepares text for display, without touching the file system
 * or keeping state. A path is first vetted as a whole, then split at its slashes, and each piece
 * must pass isValidFileName. Empty, "." and ".." pieces are therefore refused, never resolved.
 */
#include "files/protocol/file_names.h"

#include "base/bytes.h"
#include "base/unicode.h"

namespace vexa::files {

bool isValidFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
    return name.size() <= maximumNameBytes;
}

bool isDisguisingScalar(char32_t s) {
    constexpr char32_t softHyphen = 0x00AD, zeroWidthNonJoiner = 0x200C, zeroWidthJoiner = 0x200D;
    // These three are format characters themselves, so they must be let through before the general
    // test.
    if (s == softHyphen || s == zeroWidthNonJoiner || s == zeroWidthJoiner) return false;
    return isControlOrFormat(s) || isNewlineScalar(s);
}

bool isSafeNewFileName(std::string_view name) {
    // Invalid UTF-8 has to be refused before the lossy decoding, which would turn bad bytes into
    // U+FFFD, a scalar the loop accepts.
    if (!isValidFileName(name) || !isValidUtf8(name)) return false;
    for (char32_t s : decodeUtf8Lossy(name))
        if (isDisguisingScalar(s)) return false;
    return true;
}

std::string shownFileName(std::string_view name) {
    std::u32string scalars = decodeUtf8Lossy(name);
    // A one-byte control becomes three bytes of UTF-8, so the result can be longer than the name
    // given.
    for (auto& s : scalars)
        if (isDisguisingScalar(s)) s = 0xFFFD;
    return encodeUtf8(scalars);
}

namespace {
// Leading "/", at most 1023 bytes, no control, format or line-break scalar.
bool isCleanAbsoluteText(std::string_view text) {
    // The limit counts bytes, not characters. The scalar test below makes no exception for the
    // joiners and soft hyphen that isDisguisingScalar lets through.
    if (text.empty() || text.front() != '/' || text.size() > maximumAbsolutePathBytes) return false;
    if (!isValidUtf8(text)) return false;
    for (char32_t s : decodeUtf8Lossy(text))
        if (isControlOrFormat(s) || isNewlineScalar(s)) return false;
    return true;
}
// Keeps empty pieces, so "a//b" gives "a", "" and "b", and always returns at least one piece, even
// for empty text.
std::vector<std::string> split(std::string_view rest) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (;;) {
        auto at = rest.find('/', from);
        pieces.emplace_back(rest.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) break;
        from = at + 1;
    }
    return pieces;
}
}  // namespace

std::optional<std::vector<std::string>> absolutePathComponents(std::string_view text) {
    if (!isCleanAbsoluteText(text)) return std::nullopt;
    // The root has no components; split would give one empty piece, which is refused.
    if (text == "/") return std::vector<std::string>{};
    std::string_view rest = text.substr(1);
    // Only one trailing slash is forgiven: "/a/" gives "a", while "/a//" still ends in an empty
    // piece and fails.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    auto pieces = split(rest);
    for (const auto& p : pieces)
        if (!isValidFileName(p)) return std::nullopt;
    return pieces;
}

std::optional<std::vector<std::string>> relativePathComponents(std::string_view path, std::string_view root) {
    auto p = absolutePathComponents(path);
    auto r = absolutePathComponents(root);
    if (!p || !r || r->size() > p->size()) return std::nullopt;
    // Comparing whole components keeps "/srv/ab" from counting as below "/srv/a". A path equal to
    // the root gives an empty list, not none.
    for (std::size_t n = 0; n < r->size(); ++n)
        if ((*r)[n] != (*p)[n]) return std::nullopt;
    std::vector<std::string> rest(p->begin() + std::ptrdiff_t(r->size()), p->end());
    if (rest.size() > maximumPathComponents) return std::nullopt;
    return rest;
}

std::string sanitizedText(std::string_view text) {
    std::u32string scalars = decodeUtf8Lossy(text);
    // The two separators are named because they are neither control nor format characters.
    for (auto& s : scalars)
        if (isControlOrFormat(s) || s == 0x2028 || s == 0x2029) s = 0xFFFD;
    return encodeUtf8(scalars);
}

std::string_view leadingCharacters(std::string_view text, std::size_t count) {
    return wholeCharacterPrefix(text, count, text.size());
}

bool isTerminalImagePath(std::string_view text) {
    if (!isCleanAbsoluteText(text)) return false;
    // No trailing slash is dropped here, so a path ending in one has an empty last piece and
    // fails.
    auto pieces = split(text.substr(1));
    for (const auto& p : pieces)
        if (!isValidFileName(p)) return false;
    const std::string& last = pieces.back();
    constexpr std::string_view prefix = "VEXA-", suffix = ".png";
    // The exact length, 5 + 36 + 4 = 45 bytes, keeps prefix and suffix from overlapping and leaves
    // just the 36 characters for Uuid::parse.
    if (last.size() != prefix.size() + 36 + suffix.size()) return false;
    if (last.compare(0, prefix.size(), prefix) != 0 ||
        last.compare(last.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    return Uuid::parse(std::string_view(last).substr(prefix.size(), 36)).has_value();
}

}  // namespace vexa::files
