/*
 * Turns a CloudRecord into JSON text and back. Each field value is wrapped in an object with one
 * member whose key names its kind, so the decoder can pick the C++ type from the text alone.
 * Decoding is all or nothing: one unreadable field, a different record name or a missing tag drops
 * the whole record, and the caller sees only an empty optional.
 */
#include "platform/cloud/record_json.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include "base/wire.h"

namespace vexa::platform::cloud {

using Json = nlohmann::json;

namespace {
// The kind names written here must match the ones decodeValue compares, or a saved record can no
// longer be read.
Json encodeValue(const CloudValue& value) {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) return Json{{"text", v}};
            if constexpr (std::is_same_v<T, Date>)
                return Json{
                    {"date", std::chrono::duration_cast<std::chrono::milliseconds>(v.time_since_epoch()).count()}};
            if constexpr (std::is_same_v<T, Bytes>) return Json{{"bytes", base64Encode(v)}};
            if constexpr (std::is_same_v<T, std::int64_t>) return Json{{"int", v}};
            if constexpr (std::is_same_v<T, double>) return Json{{"double", v}};
        },
        value);
}

// Milliseconds since 1970 as a Date, or nothing where the nanosecond clock cannot hold them.
std::optional<Date> dateFromMilliseconds(std::int64_t ms) {
    constexpr std::int64_t perMs = std::chrono::duration_cast<Date::duration>(std::chrono::milliseconds(1)).count();
    // With a nanosecond clock perMs is 1,000,000 and the limit 9,223,372,036,854, so that value
    // passes and one millisecond more is refused.
    constexpr std::int64_t limit = std::numeric_limits<Date::rep>::max() / perMs;
    // The range is tested before the multiplication below, because signed overflow there would be
    // undefined behaviour.
    if (ms > limit || ms < -limit) return std::nullopt;
    return Date(Date::duration(ms * perMs));
}

std::optional<CloudValue> decodeValue(const Json& json) {
    // Exactly one member is accepted, so an empty object or one naming both "int" and "text" is
    // refused rather than read by its first key.
    if (!json.is_object() || json.size() != 1) return std::nullopt;
    // items() iterators are temporaries: keep the object iterator, not a reference into one.
    const auto entry = json.begin();
    const std::string& kind = entry.key();
    const Json& v = entry.value();
    if (kind == "text" && v.is_string()) return CloudValue(v.get<std::string>());
    if (kind == "date") {
        auto ms = wire::int64Of(v);
        auto date = ms ? dateFromMilliseconds(*ms) : std::nullopt;
        if (!date) return std::nullopt;
        return CloudValue(*date);
    }
    if (kind == "bytes" && v.is_string()) {
        auto bytes = base64Decode(v.get<std::string>());
        if (!bytes) return std::nullopt;
        return CloudValue(std::move(*bytes));
    }
    if (kind == "int") {
        auto n = wire::int64Of(v);
        if (!n) return std::nullopt;
        return CloudValue(*n);
    }
    if (kind == "double" && v.is_number()) return CloudValue(v.get<double>());
    // An unknown kind ends here, and so does a known one whose value has the wrong JSON type, such
    // as a number under "text".
    return std::nullopt;
}
}  // namespace

std::string encodeRecord(const CloudRecord& record, bool withChangeTag) {
    Json fields = Json::object();
    for (const auto& [key, value] : record.fields()) fields[key] = encodeValue(value);
    Json out = {{"recordType", record.recordType()}, {"recordName", record.recordID().recordName}, {"fields", fields}};
    // An untagged record is written without the member even when tags are asked for; decodeRecord
    // with the same flag then refuses that text.
    if (withChangeTag && record.changeTag()) out["changeTag"] = *record.changeTag();
    return wire::dump(out);
}

std::optional<CloudRecord> decodeRecord(std::string_view text, const std::string& expectedName, bool withChangeTag) {
    // The size is tested before parsing, so an oversized text costs no parse.
    if (text.size() > kMaxRecordBytes) return std::nullopt;
    auto json = wire::parse(text);
    if (!json || !json->is_object()) return std::nullopt;
    auto type = json->find("recordType");
    auto name = json->find("recordName");
    auto fields = json->find("fields");
    // Each iterator is compared with end() before it is dereferenced, so the order of these tests
    // matters.
    if (type == json->end() || !type->is_string() || name == json->end() || !name->is_string() ||
        name->get<std::string>() != expectedName || fields == json->end() || !fields->is_object())
        return std::nullopt;
    CloudRecord record(type->get<std::string>(), RecordID{expectedName});
    for (const auto& [key, value] : fields->items()) {
        auto decoded = decodeValue(value);
        if (!decoded) return std::nullopt;
        record.set(key, std::move(*decoded));
    }
    if (withChangeTag) {
        auto tag = json->find("changeTag");
        if (tag == json->end() || !tag->is_string()) return std::nullopt;
        record.setChangeTag(tag->get<std::string>());
    }
    return record;
}

}  // namespace vexa::platform::cloud
