#pragma once
// One clipboard's payload: its items as a binary property list ("bplist00"), written and read for this
// one schema only:
//   [ {"object": {"_0": [ {"type": <string>, "data": <data>}, ... ]}}
//   | {"file": {"name": <string>, "data": <data>}}, ... ]
// The reader takes a peer's bytes, so it checks before it reads: the payload's size, then the trailer and
// offset table (entry sizes, offsets, no dictionary of nine or more entries), then, object by object, a
// fixed depth with no reference back to an object being read, at most 8 keys of at most 64 bytes per
// dictionary, 1 to 64 elements per list, types and names of at most 255 bytes, and data values that
// together stay within 32 MiB. It never builds an object of a kind the schema does not name.
#include <stdexcept>
#include <vector>

#include "base/bytes.h"
#include "protocol/screen_clipboard.h"

namespace vexa::protocol {

// A payload that is a property list but not of this schema's shape (a missing key, a value of the
// wrong kind, an object that runs past the end). The synchroniser reports it as `transfer`.
class ClipboardPayloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws ScreenClipboardError: tooLarge when the encoding exceeds 33 MiB; unsupported for a type or file
// name that is not UTF-8, which a property list's strings must be.
Bytes encodeClipboardPayload(const std::vector<ScreenClipboardItem>& items);

// Throws ScreenClipboardError: tooLarge for a payload above 33 MiB or data above 32 MiB; unsupported for
// a payload that fails the structure test, a dictionary of too many or too long keys, a list of 0 or
// more than 64 elements, an item with neither or both of "object" and "file", or a type or name above
// 255 bytes. Throws ClipboardPayloadError for the rest. The items' own acceptance (carried types, file
// names) is the caller's.
std::vector<ScreenClipboardItem> decodeClipboardPayload(const Bytes& payload);

}  // namespace vexa::protocol
