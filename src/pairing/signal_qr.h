#pragma once
// Multi-part QR codes for long signals: a token is split into short part texts, each shown as its own
// code, and reassembled from parts scanned in any order, with repeats and stray codes in between.
// Part text: header ":" kind ":" transfer id ":" index ":" total ":" chunk of the token's body.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexa::pairing {

class SignalQR {
public:
    enum class Kind {
        offer,
        answer,
        guestInvitation,
        guestOffer,
        guestAnswer,
        pushPhone,
        pushMac,
        keyRegistration,
        keyGuest
    };

    struct KindInfo {
        std::string_view rawName;
        std::string_view prefix;
        std::string_view header;
        std::size_t chunkSize;
        std::size_t largestBody;
        std::size_t largestPartCount;
    };
    static const KindInfo& info(Kind kind);
    static std::optional<Kind> kind(std::string_view rawName);
    static std::string_view rawName(Kind kind) { return info(kind).rawName; }
    // A plain text for offers and answers, otherwise a catalogue key.
    static std::string_view titleKey(Kind kind);
    static std::string title(Kind kind);

    enum class FrameFailure { wrongKind, invalid, differentTransfer, corrupt };
    class FrameError : public CaseError<FrameFailure> {
    public:
        explicit FrameError(Case c, Kind kind = Kind::offer);
        static FrameError wrongKind(Kind kind) { return FrameError(Case::wrongKind, kind); }
        // The kind a `wrongKind` code belongs to.
        Kind kind() const noexcept { return kind_; }
        const std::string& messageKey() const { return key(); }
        std::string message() const;
        std::string localizedDescription() const override { return message(); }
        bool operator==(const FrameError& other) const noexcept {
            return which() == other.which() && (which() != Case::wrongKind || kind_ == other.kind_);
        }

    private:
        Kind kind_;
    };

    static bool isValidBody(std::string_view body, Kind kind);
    // 24 lower-case hexadecimal digits of SHA-256 over the raw name followed by the body.
    static std::string transferID(Kind kind, std::string_view body);
    // The texts to show: one bare token or the parts in index order. FrameError::invalid.
    static std::vector<std::string> frames(std::string_view token, Kind kind);

    class Assembler {
    public:
        explicit Assembler(Kind kind) : kind_(kind) {}
        // The whole token once the last missing part arrives, otherwise none. Throws FrameError.
        std::optional<std::string> add(std::string_view scanned);

        Kind kind() const { return kind_; }
        const std::optional<std::string>& transfer() const { return transfer_; }
        const std::map<std::size_t, std::string>& parts() const { return parts_; }
        std::size_t totalCount() const { return totalCount_; }

    private:
        std::optional<std::string> accept(const std::string& transfer, std::size_t index, std::size_t total,
                                          std::string_view chunk);
        void reset();

        Kind kind_;
        std::optional<std::string> transfer_;
        std::map<std::size_t, std::string> parts_;
        std::size_t totalCount_ = 0;
    };
};

}  // namespace vexa::pairing
