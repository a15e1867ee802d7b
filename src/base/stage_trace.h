#pragma once
// Where a keystroke's time goes: when $VEXA_STAGE_TRACE names a file, each mark appends one line
// "<stage> <microseconds since the epoch>" to it (processes of one run share the file). Off, a mark
// costs one branch. bench/typing reads the file.
#include <cstdint>
#include <string_view>

namespace vexa::stagetrace {

bool enabled();
// The stage, now.
void mark(std::string_view stage);
// The stage at a time another clock gave, in microseconds since the epoch (a web page's marks).
void markAt(std::string_view stage, std::int64_t epochMicroseconds);

}  // namespace vexa::stagetrace
