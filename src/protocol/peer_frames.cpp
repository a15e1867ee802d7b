#include "protocol/peer_frames.h"

#include <cctype>

namespace vexa::protocol {

namespace {
std::optional<wire::Json> oneCase(std::string_view text) {
    auto json = wire::parse(text);
    if (!json || !wire::decodeCase(*json)) return std::nullopt;
    return json;
}
bool isBase64Text(std::string_view text) {
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '='))
            return false;
    return true;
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

// File data frames in the exact form this application writes them, read without a general parse: a
// chunk answer, or a write request. Anything else is parsed in full.
std::optional<wire::Json> dataFrame(std::string_view text) {
    constexpr std::string_view chunkHead = R"({"response":{"body":{"chunk":{"_0":")";
    constexpr std::string_view writeHead = R"({"request":{"body":{"write":{"_0":")";
    const bool chunk = text.starts_with(chunkHead);
    if (!chunk && !text.starts_with(writeHead)) return std::nullopt;
    std::string_view rest = text.substr(chunk ? chunkHead.size() : writeHead.size());
    const auto quote = rest.find('"');
    if (quote == std::string_view::npos || !isBase64Text(rest.substr(0, quote))) return std::nullopt;
    const std::string_view data = rest.substr(0, quote);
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
    std::string_view id, grant, operation;
    wire::Json body = {{chunk ? "chunk" : "write", {{"_0", std::string(data)}}}};
    if (chunk) {
        if (!take(R"("}},"id":")") || !uuid(id) || !take("\"}}") || !rest.empty()) return std::nullopt;
        return wire::Json{{"response", {{"body", std::move(body)}, {"id", std::string(id)}}}};
    }
    if (!take(R"("}},"grant":")") || !uuid(grant) || !take(R"(","id":")") || !uuid(id) || !take(R"(","operation":")") ||
        !uuid(operation) || !take("\"}}") || !rest.empty())
        return std::nullopt;
    return wire::Json{{"request",
                       {{"body", std::move(body)},
                        {"grant", std::string(grant)},
                        {"id", std::string(id)},
                        {"operation", std::string(operation)}}}};
}
}  // namespace

std::optional<FileFrameEnvelope> FileFrameEnvelope::decode(std::string_view text) {
    if (auto json = dataFrame(text)) return FileFrameEnvelope{std::move(*json), {}};
    if (auto json = oneCase(text)) return FileFrameEnvelope{std::move(*json), {}};
    return std::nullopt;
}

std::optional<BrowserFrameEnvelope> BrowserFrameEnvelope::decode(std::string_view text) {
    if (auto json = oneCase(text)) return BrowserFrameEnvelope{std::move(*json)};
    return std::nullopt;
}

}  // namespace vexa::protocol
