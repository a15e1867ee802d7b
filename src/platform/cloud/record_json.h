#pragma once
// The JSON form of one record, shared by the folder files and the WebDAV resources:
//   {"recordType": "VexaSignal", "recordName": "...", "changeTag": "...",
//    "fields": {"attempt": {"text": "..."}, "expiresAt": {"date": <ms since 1970>}, "offer": {"bytes": "<base64>"},
//               "count": {"int": 3}, "ratio": {"double": 0.5}}}
// "changeTag" is present only in folder files (WebDAV carries it in the ETag).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/cloud/cloud_database.h"

namespace vexa::platform::cloud {

// Records above this size are refused on save and on reading.
inline constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

std::string encodeRecord(const CloudRecord& record, bool withChangeTag);
// Nothing when the text is not a record named `expectedName`.
std::optional<CloudRecord> decodeRecord(std::string_view text, const std::string& expectedName, bool withChangeTag);

}  // namespace vexa::platform::cloud
