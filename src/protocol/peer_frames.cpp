#include "protocol/peer_frames.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace vexa::protocol {

namespace {
// An object with at least one member whose value is an object: where its case is, and whether exactly
// one of its keys names a case, is for the frame's own decoding to say (keys that name none are ignored).
std::optional<wire::Json> caseObject(std::string_view text) {
    auto json = wire::parse(text);
    if (!json || !json->is_object()) return std::nullopt;
    if (std::none_of(json->begin(), json->end(), [](const wire::Json& v) { return v.is_object(); }))
        return std::nullopt;
    return json;
}
// Where the string that starts `text` ends (its closing quote), when a full parse would read it as it
// stands: no escape, no control character and nothing outside ASCII, which a parse would check as UTF-8.
// Whether it is Base64 is for the file frame's decoding to say. Eight bytes a step: chunks are 43 KiB.
std::size_t plainStringEnd(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    // Nonzero when a byte of `w` is below `n` (n at most 128), or has its high bit set.
    auto below = [](std::uint64_t w, std::uint64_t n) { return (w - ones * n) & ~w & highs; };
    auto special = [&](std::uint64_t w) {
        return below(w ^ (ones * '"'), 1) | below(w ^ (ones * '\\'), 1) | below(w, 0x20) | (w & highs);
    };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        if (special(w)) break;
    }
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') return i;
        if (c == '\\' || c < 0x20 || c >= 0x80) return std::string_view::npos;
    }
    return std::string_view::npos;
}
bool isUuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

std::optional<FileDataFrameText> splitFileDataFrame(std::string_view text) {
    constexpr std::string_view chunkHead = R"({"response":{"body":{"chunk":{"_0":")";
    constexpr std::string_view writeHead = R"({"request":{"body":{"write":{"_0":")";
    FileDataFrameText parts;
    parts.chunk = text.starts_with(chunkHead);
    if (!parts.chunk && !text.starts_with(writeHead)) return std::nullopt;
    std::string_view rest = text.substr(parts.chunk ? chunkHead.size() : writeHead.size());
    const auto quote = plainStringEnd(rest);
    if (quote == std::string_view::npos) return std::nullopt;
    parts.data = rest.substr(0, quote);
    rest = rest.substr(quote);
    auto take = [&](std::string_view expected) {
        if (!rest.starts_with(expected)) return false;
        rest.remove_prefix(expected.size());
        return true;
    };
    auto uuid = [&](std::string_view& out) {
        if (rest.size() < 36 || !isUuidText(rest.substr(0, 36))) return false;
        out = rest.substr(0, 36);
        rest.remove_prefix(36);
        return true;
    };
    if (parts.chunk) {
        if (!take(R"("}},"id":")") || !uuid(parts.id) || !take("\"}}") || !rest.empty()) return std::nullopt;
        return parts;
    }
    if (!take(R"("}},"grant":")") || !uuid(parts.grant) || !take(R"(","id":")") || !uuid(parts.id) ||
        !take(R"(","operation":")") || !uuid(parts.operation) || !take("\"}}") || !rest.empty())
        return std::nullopt;
    return parts;
}

namespace {
// Data frames read without a general parse; anything else is parsed in full.
std::optional<wire::Json> dataFrame(std::string_view text) {
    const auto parts = splitFileDataFrame(text);
    if (!parts) return std::nullopt;
    wire::Json body = {{parts->chunk ? "chunk" : "write", {{"_0", std::string(parts->data)}}}};
    if (parts->chunk) return wire::Json{{"response", {{"body", std::move(body)}, {"id", std::string(parts->id)}}}};
    return wire::Json{{"request",
                       {{"body", std::move(body)},
                        {"grant", std::string(parts->grant)},
                        {"id", std::string(parts->id)},
                        {"operation", std::string(parts->operation)}}}};
}
}  // namespace

std::optional<FileFrameEnvelope> FileFrameEnvelope::decode(std::string_view text) {
    if (auto json = dataFrame(text)) return FileFrameEnvelope{std::move(*json), {}};
    if (auto json = caseObject(text)) return FileFrameEnvelope{std::move(*json), {}};
    return std::nullopt;
}

std::optional<BrowserFrameEnvelope> BrowserFrameEnvelope::decode(std::string_view text) {
    if (auto json = caseObject(text)) return BrowserFrameEnvelope{std::move(*json), {}};
    return std::nullopt;
}

}  // namespace vexa::protocol
