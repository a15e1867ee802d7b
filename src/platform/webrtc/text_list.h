#pragma once
// The "texts" option of "sendFile": a JSON array of strings, read without building a JSON document,
// since a batch of file frames is up to a few megabytes of escaped text on the sender's main thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::platform::webrtc {

// The strings, or nothing when the text is not a JSON array of strings (what a JSON parser refuses,
// invalid UTF-8 included, is refused here too).
std::optional<std::vector<std::string>> decodeTextList(std::string_view text);

}  // namespace vexa::platform::webrtc
