#pragma once
// SCTP's CRC32C (RFC 9260 appendix A) over packets that cross DTLS. usrsctp computes it with a table
// walk that takes about a tenth of the network thread at full rate; the processor's own instruction
// does the same work in a fraction, so the link takes the checksums over when the processor has it.

#include <cstddef>
#include <cstdint>

namespace vexa::platform::webrtc::native {

// Whether `sctpChecksum` runs on the processor's CRC32C instruction.
bool fastChecksumAvailable();
// The checksum of an SCTP packet as its common header carries it (bytes 8-11, in the packet's byte
// order), computed as if those four bytes were zero.
std::uint32_t sctpChecksum(const std::uint8_t* packet, std::size_t size);
// Writes the checksum into the packet's header; false for a packet shorter than the header.
bool stampSctpChecksum(std::uint8_t* packet, std::size_t size);
// Whether the packet's header carries its checksum.
bool sctpChecksumMatches(const std::uint8_t* packet, std::size_t size);

}  // namespace vexa::platform::webrtc::native
