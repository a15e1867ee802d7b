#pragma once
// The descriptions of a data-channel-only connection (JSEP, RFC 8829; SDP for data channels, RFC 8841).
// Any standard peer's description is read: ICE and DTLS attributes at session or media level, the
// candidates anywhere or none, several fingerprints (the strongest hash is kept), the data channel in
// either m-line form and beside media sections of other kinds. Offers are written the way webrtcbin
// writes them; an answer mirrors its offer: its m-lines in order with their mids, the BUNDLE group, the
// level of the ICE and DTLS attributes and the form of the data channel's m-line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::platform::webrtc::native {

// What a peer assumes when a description has no a=max-message-size.
inline constexpr std::uint64_t defaultMaximumMessageSize = 65'536;
// The largest message this engine takes, announced in each of its descriptions.
inline constexpr std::uint64_t ownMaximumMessageSize = 262'144;

// One m-line as an answer must echo it.
struct MediaLine {
    std::string kind;      // "application", "audio" …
    std::string protocol;  // "UDP/DTLS/SCTP", "DTLS/SCTP", "UDP/TLS/RTP/SAVPF" …
    std::string formats;   // everything after the protocol
    std::optional<std::string> mid;
    bool rejected = false;  // port 0
};

struct SessionDescription {
    std::string iceUfrag, icePwd;
    std::string fingerprint;  // the strongest of the data channel's: "sha-256 AB:CD:…"
    std::string setup;        // "actpass", "active" or "passive"
    std::optional<std::string> mid;
    std::uint16_t sctpPort = 5000;
    // 0: messages of any size.
    std::optional<std::uint64_t> maximumMessageSize;
    std::vector<std::string> candidates;  // "a=candidate:…" lines

    // How the description was written, which an answer mirrors.
    std::vector<MediaLine> media;
    std::size_t dataSection = 0;  // the data channel's m-line in `media`
    // "m=application 9 DTLS/SCTP 5000" with a=sctpmap, as peers before RFC 8841 write it.
    bool legacySctp = false;
    bool iceAtSession = false, fingerprintAtSession = false, setupAtSession = false;
    bool bundled = false;  // the data channel's mid is in a BUNDLE group
};

// This side's transport, for its own descriptions.
struct LocalDescription {
    std::string iceUfrag, icePwd;
    std::string fingerprint;
    std::string setup;
    std::vector<std::string> candidates;
};

// The mid of this engine's offers.
inline constexpr const char* offerMid = "application0";

// The description, or nothing with what makes it unusable in `why` ("no data channel", "ice-pwd" …):
// a data channel over UDP with ICE credentials of valid form, a fingerprint of a known hash and a
// setup this side can meet.
std::optional<SessionDescription> parseDescription(std::string_view text, std::string* why = nullptr);

std::string writeOffer(const LocalDescription& local, std::uint64_t sessionId);
std::string writeAnswer(const SessionDescription& offer, const LocalDescription& local, std::uint64_t sessionId);

// Why an answer does not answer this engine's offer, or nothing when it does.
std::optional<std::string> answerMismatch(const SessionDescription& answer);

// The hash a fingerprint names ("sha-256" …) and its digest in bytes, or nothing for another text.
std::optional<std::pair<std::string, std::size_t>> fingerprintHash(std::string_view fingerprint);

}  // namespace vexa::platform::webrtc::native
