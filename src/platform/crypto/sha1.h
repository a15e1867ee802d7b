#pragma once
// SHA-1 only where a wire protocol fixes it: STUN's MESSAGE-INTEGRITY is HMAC-SHA1.
#include "platform/crypto/crypto.h"

namespace vexa::platform::crypto {

constexpr std::size_t sha1Size = 20;
Bytes hmacSha1(ByteView key, ByteView data);

}  // namespace vexa::platform::crypto
