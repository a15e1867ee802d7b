#pragma once
// What both screens of a personal pairing show: the comparison code of an exchange, derived from its id
// and the two public-key texts exactly as the target's inbox holds them, so that the codes agree exactly
// when both devices saw the same two keys for the same exchange.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/task.h"
#include "directory/personal_device.h"
#include "directory/personal_device_directory_store.h"

namespace vexa::session {

// Six groups of four upper-case hex digits joined by single blanks (29 characters): the first 12 bytes of
// SHA-256 over "VEXA.personal.pairing.v1", the id, the source's and the target's key text, one per line.
std::string personalComparisonCode(const Uuid& id, std::string_view sourceCode, std::string_view targetCode);

}  // namespace vexa::session
