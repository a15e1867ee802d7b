#pragma once
// src/protocol holds the wire vocabulary that pairing, signalling, transport, session and terminal all
// read: protocol versions, registered signal descriptions and their compaction, peer and terminal frames,
// screen preference texts, key fingerprints and connection public keys. It knows no WebRTC engine.
//
// Protocol-version attributes carried in session descriptions, and the version negotiation rule.
// Pure functions; every malformed input throws VEXAProtocolVersion::Failure.

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::protocol {

using ProtocolVersion = std::int64_t;
using ProtocolVersionList = std::vector<ProtocolVersion>;
using SessionID = std::array<std::uint8_t, 16>;  // UUID bytes in textual order

struct VEXAProtocolVersion {
    static constexpr ProtocolVersion maximumVersion = 9'007'199'254'740'991;  // 2^53 - 1
    static constexpr std::size_t maximumDescriptionBytes = 65'536;
    static constexpr std::size_t maximumAttributeLineBytes = 160;  // with its CRLF
    static constexpr std::size_t maximumDescriptionWithLineBytes = maximumDescriptionBytes + maximumAttributeLineBytes;

    static constexpr std::string_view supportedVersionsName = "a=x-vexa-supported-protocol-versions";
    static constexpr std::string_view versionName = "a=x-vexa-protocol-version";
    static constexpr std::string_view replacesName = "a=x-vexa-replaces";

    static const ProtocolVersionList& supported();  // [1]

    class Failure : public std::exception {
    public:
        enum class Case { updateLocal, updatePeer, invalidNegotiation };
        explicit Failure(Case c) : case_(c) {}
        Case which() const noexcept { return case_; }
        // The string-catalogue key of the case.
        std::string_view key() const noexcept;
        const char* what() const noexcept override { return key().data(); }
        bool operator==(const Failure& other) const noexcept { return case_ == other.case_; }

    private:
        Case case_;
    };

    struct Stripped {
        std::string description;
        std::optional<ProtocolVersionList> versions;
    };
    struct OfferAttributes {
        std::string description;
        std::optional<ProtocolVersionList> versions;
        std::optional<SessionID> replaces;
    };

    static ProtocolVersion negotiate(const std::optional<ProtocolVersionList>& peer, const ProtocolVersionList& local);
    static ProtocolVersion verifyNegotiated(std::optional<ProtocolVersion> claimed,
                                            const std::optional<ProtocolVersionList>& offered,
                                            const ProtocolVersionList& supported);
    static Stripped integerList(std::string_view description, std::string_view name);
    static OfferAttributes offerAttributes(std::string_view offer);
    static std::string insertVersionAttribute(std::string_view answer, ProtocolVersion version);
    static std::string insertSupportedVersionsAttribute(std::string_view offer, const ProtocolVersionList& versions);
    static std::string insertReplacesAttribute(std::string_view offer, const ProtocolVersionList& versions,
                                               const std::optional<SessionID>& replaces);

    static bool isValidList(const ProtocolVersionList& list);
};

// Canonical upper-case UUID text of 16 bytes, and the standard parser (any letter case, hyphenated).
std::string uuidText(const SessionID& id);
std::optional<SessionID> parseUUID(std::string_view text);

}  // namespace vexa::protocol
