#include "protocol/screen_clipboard.h"

namespace vexa::protocol {

namespace {

struct Row {
    ScreenClipboardFailure failure;
    std::string_view raw;
    const char* key;
};
constexpr Row rows[] = {
    {ScreenClipboardFailure::unsupported, "unsupported", "screen.clipboard.unsupported"},
    {ScreenClipboardFailure::tooLarge, "tooLarge", "screen.clipboard.too.large"},
    {ScreenClipboardFailure::transfer, "transfer", "screen.clipboard.failed"},
};

}  // namespace

std::string_view rawValue(ScreenClipboardFailure failure) { return rows[std::size_t(failure)].raw; }

std::optional<ScreenClipboardFailure> screenClipboardFailureFromRawValue(std::string_view text) {
    for (const auto& row : rows)
        if (row.raw == text) return row.failure;
    return std::nullopt;
}

ScreenClipboardError::ScreenClipboardError(ScreenClipboardFailure which)
    : CaseError(which, rows[std::size_t(which)].key) {}

}  // namespace vexa::protocol
