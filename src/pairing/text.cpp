#include "pairing/text.h"

#include <algorithm>
#include <cctype>

#include "base/unicode.h"
#include "pairing/errors.h"
#include "platform/crypto/crypto.h"

namespace vexa::pairing {

namespace {

// Length of the white space or line break character that starts `text`, or 0.
std::size_t leadingSpace(std::string_view t) {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    static constexpr std::string_view multi[] = {
        "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
        "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
        "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
    };
    for (auto m : multi)
        if (t.starts_with(m)) return m.size();
    return 0;
}

std::size_t trailingSpace(std::string_view t) {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    for (std::size_t n : {std::size_t{2}, std::size_t{3}})
        if (t.size() >= n && leadingSpace(t.substr(t.size() - n)) == n) return n;
    return 0;
}

}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
    return text;
}

bool isValidUTF8(std::string_view text) { return isValidUtf8(text); }

std::string base64URL(const Bytes& bytes) { return base64Encode(bytes, Base64Alphabet::url, Base64Padding::unpadded); }

Bytes decodeBase64URL(std::string_view text) {
    auto bytes = base64Decode(text, Base64Alphabet::url, Base64Padding::unpadded);
    if (!bytes || base64URL(*bytes) != text) throw APNSGatewayError(APNSGatewayError::Case::invalidQR);
    return *bytes;
}

std::string publicKeyText(const Bytes& publicKeyData) {
    return std::string(publicKeyTextPrefix) + base64Encode(publicKeyData);
}

Bytes parsePublicKeyText(std::string_view text) {
    const std::string_view trimmed = trimWhitespaceAndNewlines(text);
    if (!trimmed.starts_with(publicKeyTextPrefix) || trimmed.size() >= 128)
        throw PairingError(PairingError::Case::invalidCode);
    auto bytes = base64Decode(trimmed.substr(publicKeyTextPrefix.size()));
    if (!bytes || bytes->size() != 64) throw PairingError(PairingError::Case::invalidCode);
    return *bytes;
}

std::string lowercaseUuid(const Uuid& id) {
    std::string text = id.string();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace vexa::pairing
