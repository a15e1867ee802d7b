#pragma once
// The "texts" option of a file batch: a JSON array of strings. Batches carry megabytes of frame text, so
// plain ASCII lists are written and read with a direct scan; anything else goes through the JSON library,
// with the same result.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::platform::webrtc {

std::string encodeTextList(const std::vector<std::string>& texts);
// Nothing unless the text is a JSON array of strings.
std::optional<std::vector<std::string>> decodeTextList(std::string_view text);

}  // namespace vexa::platform::webrtc
