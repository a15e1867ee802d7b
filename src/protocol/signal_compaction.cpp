/*
 * Shrinks session descriptions with raw deflate and restores them, both directions primed with one
 * dictionary built from the fragment table. Each direction makes a single zlib call into a buffer
 * of fixed size, so running out of room counts as failure. A result is returned only if the stream
 * ended, its input was used up and something was written; otherwise the caller gets none.
 */
#include "protocol/signal_compaction.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>

namespace vexa::protocol {

namespace {

// Order and spelling decide the dictionary's bytes. Deflate refers back into them by distance, so
// a peer with another table could not restore the text.
constexpr std::array<std::string_view, 27> fragments = {
    "v=0",
    "o=- 0000000000000000000 2 IN IP4 127.0.0.1",
    "s=-",
    "t=0 0",
    "a=group:BUNDLE 0",
    "a=extmap-allow-mixed",
    "a=msid-semantic: WMS",
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
    "c=IN IP4 0.0.0.0",
    "a=ice-ufrag:",
    "a=ice-pwd:",
    "a=ice-options:trickle",
    "a=fingerprint:sha-256 ",
    "a=setup:actpass",
    "a=setup:active",
    "a=mid:0",
    "a=sctp-port:5000",
    "a=max-message-size:262144",
    "a=end-of-candidates",
    "a=candidate:",
    " 1 udp ",
    " typ host generation 0 network-id ",
    " typ srflx raddr ",
    " rport ",
    " generation 0 network-id ",
    " typ prflx ",
    " network-cost ",
};

// zlib counts input and output in uInt, so a larger size would be cut short by the casts.
constexpr auto fits32 = [](std::size_t n) { return n <= std::numeric_limits<uInt>::max(); };

}  // namespace

std::string_view signalDictionary() {
    // A function-local static is initialised once, thread-safely, and read-only afterwards.
    static const std::string dictionary = [] {
        std::string d;
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            if (i) d += "\r\n";
            d += fragments[i];
        }
        return d;
    }();
    return dictionary;
}

std::optional<Bytes> compressSignal(const std::uint8_t* data, std::size_t size) {
    // Size 1 would leave an output buffer of 0 bytes, and for size 0 the subtraction size - 1
    // would wrap round.
    if (size < 2 || !fits32(size)) return std::nullopt;
    const auto dictionary = signalDictionary();
    z_stream stream{};
    // Negative window bits select raw deflate, without header or checksum; decompressSignal passes
    // the same -15.
    if (deflateInit2(&stream, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    std::optional<Bytes> result;
    if (deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size())) == Z_OK) {
        // One byte less than the input, so reaching Z_STREAM_END in this room proves that the text
        // became smaller.
        Bytes out(size - 1);
        stream.next_in = const_cast<Bytef*>(data);
        stream.avail_in = static_cast<uInt>(size);
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        const int status = deflate(&stream, Z_FINISH);
        const auto written = out.size() - stream.avail_out;
        if (status == Z_STREAM_END && stream.avail_in == 0 && written > 0) {
            out.resize(written);
            result = std::move(out);
        }
    }
    deflateEnd(&stream);
    return result;
}

std::optional<Bytes> decompressSignal(const std::uint8_t* data, std::size_t size, std::int64_t maximum) {
    if (size == 0 || maximum < 1 || maximum > std::numeric_limits<std::int64_t>::max() - 1) return std::nullopt;
    // The extra byte makes an overlong result visible. With a maximum of 100 the buffer holds 101:
    // 100 bytes pass, 101 are refused by the length test, and more never reach Z_STREAM_END. The
    // buffer is allocated in full, so the maximum also sets the memory used.
    const auto capacity = static_cast<std::uint64_t>(maximum) + 1;
    if (!fits32(size) || capacity > std::numeric_limits<uInt>::max()) return std::nullopt;
    const auto dictionary = signalDictionary();
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) return std::nullopt;
    std::optional<Bytes> result;
    if (inflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size())) == Z_OK) {
        Bytes out(static_cast<std::size_t>(capacity));
        stream.next_in = const_cast<Bytef*>(data);
        stream.avail_in = static_cast<uInt>(size);
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        const int status = inflate(&stream, Z_FINISH);
        const auto written = out.size() - stream.avail_out;
        // Inflate stops at the end of the stream and leaves any added bytes in avail_in.
        if (status == Z_STREAM_END && stream.avail_in == 0 && written > 0 &&
            written <= static_cast<std::uint64_t>(maximum)) {
            out.resize(written);
            result = std::move(out);
        }
    }
    inflateEnd(&stream);
    return result;
}

}  // namespace vexa::protocol
