#pragma once
// Wire messages are JSON objects with one key, the case's name, whose value holds the case's fields;
// a case with one unnamed field uses {"_0": value}.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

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

}  // namespace vexa::wire
