/*
 * Goes through the input devices and answers true at the first one whose switch capabilities have
 * bit 0 set.
 */
#include "platform/power/has_lid.h"

#include <fstream>
#include <sstream>
#include <string>

namespace vexa::platform::power {

namespace {
// The capabilities file is a bitmap in hexadecimal words, most significant first: "0", "1", "10 1".
bool lowestBitSet(const std::string& text) {
    std::istringstream words(text);
    std::string word, last;
    while (words >> word) last = word;
    if (last.empty()) return false;
    // The last digit of the last word holds bits 0 to 3: "10 1" ends in 1 and gives true, "1 0"
    // ends in 0 and gives false.
    const char digit = last.back();
    int value = 0;
    if (digit >= '0' && digit <= '9') value = digit - '0';
    else if (digit >= 'a' && digit <= 'f') value = digit - 'a' + 10;
    else if (digit >= 'A' && digit <= 'F') value = digit - 'A' + 10;
    else return false;
    return (value & 1) != 0;
}
}  // namespace

bool readHasLid(const std::filesystem::path& inputClass) {
    std::error_code ec;
    // A directory that cannot be opened sets ec and gives no entries, so the answer is false.
    for (const auto& entry : std::filesystem::directory_iterator(inputClass, ec)) {
        std::ifstream in(entry.path() / "capabilities" / "sw");
        if (!in) continue;
        std::string text;
        std::getline(in, text);
        if (lowestBitSet(text)) return true;
    }
    return false;
}

}  // namespace vexa::platform::power
