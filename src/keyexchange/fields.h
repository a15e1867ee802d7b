#pragma once
// Field readers of the key-exchange records. A missing required key or a value of the wrong JSON type
// is a DecodingError; an optional key that is absent or null reads as nothing.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "signaling/gateway.h"

namespace vexa::keyexchange::fields {

using signaling::DecodingError;
using signaling::Json;

inline void requireObject(const Json& j) {
    if (!j.is_object()) throw DecodingError("not an object");
}

inline std::optional<std::string> optionalText(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw DecodingError(std::string("not text ") + key);
    return it->get<std::string>();
}

inline std::string text(const Json& j, const char* key) {
    auto value = optionalText(j, key);
    if (!value) throw DecodingError(std::string("missing ") + key);
    return *value;
}

inline std::optional<bool> optionalBool(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) throw DecodingError(std::string("not a Boolean ") + key);
    return it->get<bool>();
}

// Whole numbers that fit a signed 64-bit integer; 1.0 or 2^64 are not.
inline std::int64_t integerValue(const Json& v, const char* key) {
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            throw DecodingError(std::string("integer too large ") + key);
        return std::int64_t(v.get<std::uint64_t>());
    }
    if (!v.is_number_integer()) throw DecodingError(std::string("not an integer ") + key);
    return v.get<std::int64_t>();
}

inline std::optional<std::int64_t> optionalInteger(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return integerValue(*it, key);
}

inline std::int64_t integer(const Json& j, const char* key) {
    auto value = optionalInteger(j, key);
    if (!value) throw DecodingError(std::string("missing ") + key);
    return *value;
}

inline std::optional<std::vector<std::int64_t>> optionalIntegers(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) throw DecodingError(std::string("not a list ") + key);
    std::vector<std::int64_t> out;
    out.reserve(it->size());
    for (const auto& v : *it) out.push_back(integerValue(v, key));
    return out;
}

inline std::optional<signaling::Envelope> optionalEnvelope(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    auto envelope = signaling::Envelope::fromJson(*it);
    if (!envelope) throw DecodingError(std::string("not an envelope ") + key);
    return envelope;
}

inline signaling::Envelope envelope(const Json& j, const char* key) {
    auto value = optionalEnvelope(j, key);
    if (!value) throw DecodingError(std::string("missing ") + key);
    return *value;
}

template <typename T>
void put(Json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

// JSON of a base64url text, as records carry one another: decodeBase64URL's invalidQR, then
// DecodingError for bytes that are not JSON.
// JSON text of bytes. The parser stops at a NUL byte and ignores what follows, and JSON never holds
// a raw NUL, so bytes with one are refused.
inline Json parseJSONBytes(const Bytes& raw) {
    if (std::find(raw.begin(), raw.end(), std::uint8_t(0)) != raw.end()) throw DecodingError("NUL in JSON");
    auto json = Json::parse(raw.begin(), raw.end(), nullptr, false);
    if (json.is_discarded()) throw DecodingError("not JSON");
    return json;
}

inline Json decodeJSONText(std::string_view base64url) {
    return parseJSONBytes(signaling::APNSGateway::decodeBase64URL(base64url));
}

inline std::string encodeJSONText(const Json& record) {
    return signaling::APNSGateway::base64URL(bytesOf(signaling::APNSGateway::canonicalJSON(record)));
}

}  // namespace vexa::keyexchange::fields
