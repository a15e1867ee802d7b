#pragma once
// The clipboard synchronisation's failure: the local error of a clipboard operation and the word an
// error frame carries.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexa::protocol {

enum class ScreenClipboardFailure { unsupported, tooLarge, transfer };

std::string_view rawValue(ScreenClipboardFailure failure);
std::optional<ScreenClipboardFailure> screenClipboardFailureFromRawValue(std::string_view text);

class ScreenClipboardError : public CaseError<ScreenClipboardFailure> {
public:
    explicit ScreenClipboardError(ScreenClipboardFailure which);
};

}  // namespace vexa::protocol
