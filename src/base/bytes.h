#pragma once
// Byte strings and their text forms: base64 (standard and url-safe, padded or not, strictly decoded),
// hexadecimal, and UUIDs in canonical upper-case text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text);
std::string textOf(const Bytes& bytes);

enum class Base64Alphabet { standard, url };
enum class Base64Padding { padded, unpadded };

std::string base64Encode(const std::uint8_t* data, std::size_t size, Base64Alphabet alphabet = Base64Alphabet::standard,
                         Base64Padding padding = Base64Padding::padded);
std::string base64Encode(const Bytes& bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                         Base64Padding padding = Base64Padding::padded);
// Strict: no whitespace, no characters of the other alphabet, padding exactly as asked
// (`padded` requires it, `unpadded` forbids it), and unused trailing bits must be zero.
std::optional<Bytes> base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
                                  Base64Padding padding = Base64Padding::padded);

std::string hexEncode(const std::uint8_t* data, std::size_t size, bool upperCase = false);
std::string hexEncode(const Bytes& bytes, bool upperCase = false);
// 0-15 for a hexadecimal digit of either case, -1 otherwise.
int hexDigitValue(char c);
// Accepts either case; an odd length or a non-hex digit gives nothing.
std::optional<Bytes> hexDecode(std::string_view text);

class Uuid {
public:
    Uuid() = default;  // the nil UUID
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
    static Uuid random();
    // Accepts the 8-4-4-4-12 form in either case.
    static std::optional<Uuid> parse(std::string_view text);
    std::string string() const;  // canonical upper-case text
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool isNil() const;
    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

void fillRandom(std::uint8_t* data, std::size_t size);
Bytes randomBytes(std::size_t size);

}  // namespace vexa

template <>
struct std::hash<vexa::Uuid> {
    std::size_t operator()(const vexa::Uuid& u) const noexcept {
        std::size_t h = 0;
        for (auto b : u.bytes()) h = h * 131 + b;
        return h;
    }
};
