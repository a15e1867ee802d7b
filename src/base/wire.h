#pragma once
// Wire messages are JSON objects with one key, the case's name, whose value holds the case's fields;
// a case with one unnamed field uses {"_0": value}.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa::wire {

using Json = nlohmann::json;

inline Json encodeCase(const std::string& name, Json fields = Json::object()) {
    Json out = Json::object();
    out[name] = std::move(fields);
    return out;
}
inline Json encodeUnnamed(const std::string& name, Json value) {
    return encodeCase(name, Json{{"_0", std::move(value)}});
}

struct Case {
    std::string name;
    Json fields;
};
// Exactly one key whose value is an object; anything else is not a case.
inline std::optional<Case> decodeCase(const Json& json) {
    if (!json.is_object() || json.size() != 1) return std::nullopt;
    auto it = json.begin();
    if (!it.value().is_object()) return std::nullopt;
    return Case{it.key(), it.value()};
}
// Parses text without exceptions; nothing for invalid JSON.
inline std::optional<Json> parse(std::string_view text) {
    auto json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
}
// A whole number that fits in 64 signed bits; a larger unsigned one would wrap to another value.
inline std::optional<std::int64_t> int64Of(const Json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return v.get<std::int64_t>();
}
// Compact text; slashes are never escaped by nlohmann, which matches "slashes unescaped" encodings.
inline std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The same text as dump() of an array of these strings, without copying them into a document first:
// file batches are sixteen frames of up to 60 KiB, sent as fast as the channel takes them.
inline std::string dumpTexts(const std::vector<std::string>& texts) {
    std::size_t size = 2;
    for (const auto& t : texts) size += t.size() + t.size() / 8 + 3;
    std::string out;
    out.reserve(size);
    out += '[';
    for (std::size_t n = 0; n < texts.size(); ++n) {
        const auto& t = texts[n];
        if (n) out += ',';
        // Printable ASCII only needs quotes and backslashes escaped; anything else goes the library's way.
        const bool plain = std::all_of(t.begin(), t.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b >= 0x20 && b < 0x80;
        });
        if (!plain) {
            out += dump(Json(t));
            continue;
        }
        out += '"';
        std::size_t from = 0;
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (t[i] != '"' && t[i] != '\\') continue;
            out.append(t, from, i - from);
            out += '\\';
            out += t[i];
            from = i + 1;
        }
        out.append(t, from, std::string::npos);
        out += '"';
    }
    out += ']';
    return out;
}

}  // namespace vexa::wire
