/*
 * Splits a token into QR part texts and joins scanned parts back into the token. A table holds the
 * limits of each kind, and both directions read it, so what frames produces is what an Assembler
 * of the same kind accepts. Each part carries a transfer id hashed from the kind and the whole
 * body; it groups parts while they arrive and checks the joined body at the end. An Assembler
 * first validates a scanned text on its own and only then compares it with the parts it holds, so
 * malformed text leaves its state untouched.
 */
#include "pairing/signal_qr.h"

#include <array>
#include <charconv>

#include "base/bytes.h"
#include "base/strings.h"
#include "platform/crypto/crypto.h"

namespace vexa::pairing {

namespace {

using Kind = SignalQR::Kind;
using FrameError = SignalQR::FrameError;

// Rows must stay in the order of the Kind enumerators, because info indexes by enumerator and kind
// casts the index back. The last column is the largest body divided by the chunk size, rounded up:
// 196603 / 448 gives 439 and 4096 / 1700 gives 3. Change these columns together.
constexpr std::array<SignalQR::KindInfo, 9> kinds{{
    {"offer", "GTS1.", "VEXA1", 448, 196603, 439},
    {"answer", "GTS1.", "VEXA1", 448, 196603, 439},
    {"guestInvitation", "VQI2.", "VEXA2", 704, 196603, 280},
    {"guestOffer", "VQO2.", "VEXA2", 704, 196603, 280},
    {"guestAnswer", "VQA2.", "VEXA2", 704, 196603, 280},
    {"pushPhone", "VXPA1P.", "VEXA3", 704, 4096, 6},
    {"pushMac", "VXPA1M.", "VEXA3", 704, 4096, 6},
    {"keyRegistration", "VXXR1.", "VEXA4", 1700, 4096, 3},
    {"keyGuest", "VXXG1.", "VEXA4", 1700, 4096, 3},
}};

bool isSignal(Kind k) { return k == Kind::offer || k == Kind::answer; }
bool isPush(Kind k) { return k == Kind::pushPhone || k == Kind::pushMac; }

bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isURLSafe(char c) { return isAlnum(c) || c == '-' || c == '_'; }
bool allURLSafe(std::string_view s) {
    for (char c : s)
        if (!isURLSafe(c)) return false;
    return true;
}

// A decimal integer as the platform's integer parser reads it: an optional sign, then digits.
std::optional<long long> decimal(std::string_view s) {
    // from_chars takes a minus sign but no plus, so the plus is dropped here: "+3" reads as 3.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Refuses overflow and trailing characters, so "3x" is no number.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

const SignalQR::KindInfo& SignalQR::info(Kind kind) { return kinds[static_cast<std::size_t>(kind)]; }

std::optional<Kind> SignalQR::kind(std::string_view rawName) {
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i].rawName == rawName) return static_cast<Kind>(i);
    return std::nullopt;
}

std::string_view SignalQR::titleKey(Kind kind) {
    switch (kind) {
        case Kind::offer:
            return "Offer";
        case Kind::answer:
            return "Answer";
        case Kind::guestInvitation:
        case Kind::keyGuest:
            return "guest.invitation.title";
        case Kind::guestOffer:
            return "guest.connection.request";
        case Kind::guestAnswer:
            return "guest.connection.reply";
        case Kind::pushPhone:
            return "pairing.iphone.title";
        case Kind::pushMac:
        case Kind::keyRegistration:
            return "pairing.mac.title";
    }
    return "Offer";
}

// Offer and answer titles are shown as they stand; the other kinds are looked up in the catalogue.
std::string SignalQR::title(Kind kind) {
    if (isSignal(kind)) return std::string(titleKey(kind));
    return localized(std::string(titleKey(kind)));
}

namespace {
const char* frameKey(SignalQR::FrameFailure c) {
    using Case = SignalQR::FrameFailure;
    switch (c) {
        case Case::wrongKind:
            return "qr.scan.named.instructions";
        case Case::invalid:
            return "qr.scan.connection.hint";
        case Case::differentTransfer:
            return "qr.scan.connection.mismatch";
        case Case::corrupt:
            return "qr.scan.data.mismatch";
    }
    return "qr.scan.connection.hint";
}
}  // namespace

// The kind matters for wrongKind only; the other cases keep the default, and comparison ignores
// it.
SignalQR::FrameError::FrameError(Case c, Kind kind) : CaseError(c, frameKey(c)), kind_(kind) {}

std::string SignalQR::FrameError::message() const {
    if (which() == Case::wrongKind) return localizedFormat(key(), {SignalQR::title(kind_)});
    return localized(key());
}

bool SignalQR::isValidBody(std::string_view body, Kind kind) {
    // Signals use padded base64, so the length is a multiple of 4, and must decode to at least 113
    // bytes.
    if (isSignal(kind)) {
        if (body.size() % 4 != 0) return false;
        auto decoded = base64Decode(body);
        return decoded && decoded->size() > 112;
    }
    if (isPush(kind)) {
        // Splits at the first dot; a second dot would land in the latter half and fail the
        // alphabet check.
        const auto dot = body.find('.');
        if (dot == std::string_view::npos) return false;
        const auto first = body.substr(0, dot);
        const auto second = body.substr(dot + 1);
        return !first.empty() && second.size() == 86 && allURLSafe(first) && allURLSafe(second);
    }
    // Unpadded base64 never leaves a remainder of 1: 706 characters pass, 705 do not.
    return !body.empty() && body.size() % 4 != 1 && allURLSafe(body);
}

// Hashing the name along with the body gives an offer and an answer with equal bodies different
// ids. 12 digest bytes make the 24 digits.
std::string SignalQR::transferID(Kind kind, std::string_view body) {
    platform::crypto::Sha256 hasher;
    const Bytes digest = hasher.update(info(kind).rawName).update(body).finish();
    return hexEncode(digest.data(), 12);
}

std::vector<std::string> SignalQR::frames(std::string_view token, Kind kind) {
    const auto& k = info(kind);
    if (!token.starts_with(k.prefix) || token.size() > k.prefix.size() + k.largestBody)
        throw FrameError(FrameError::Case::invalid);
    const std::string_view body = token.substr(k.prefix.size());
    if (!isValidBody(body, kind)) throw FrameError(FrameError::Case::invalid);
    // Signals are framed even when one part is enough, because add recognises no bare signal:
    // offers and answers share a prefix, and only the part text names the kind.
    if (!isSignal(kind) && body.size() <= k.chunkSize) return {std::string(token)};

    // Rounds up: 706 characters in chunks of 704 give (706 + 703) / 704 = 2 parts. The substr
    // below shortens the last chunk by itself.
    const std::size_t total = (body.size() + k.chunkSize - 1) / k.chunkSize;
    const std::string transfer = transferID(kind, body);
    std::vector<std::string> parts;
    parts.reserve(total);
    for (std::size_t index = 1; index <= total; ++index) {
        const auto chunk = body.substr((index - 1) * k.chunkSize, k.chunkSize);
        std::string part;
        part.reserve(k.header.size() + k.rawName.size() + chunk.size() + 48);
        part.append(k.header).append(":").append(k.rawName).append(":").append(transfer).append(":");
        part.append(std::to_string(index)).append(":").append(std::to_string(total)).append(":").append(chunk);
        parts.push_back(std::move(part));
    }
    return parts;
}

std::optional<std::string> SignalQR::Assembler::add(std::string_view text) {
    const auto& expected = info(kind_);
    // Leaves room for the fields before the chunk: 768 for chunks up to 704, and 1764 for chunks
    // of 1700. The limit follows the expected kind, so a longer code of another kind ends as
    // invalid, not as wrongKind.
    const std::size_t longest = expected.chunkSize <= 704 ? 768 : expected.chunkSize + 64;
    if (text.size() > longest) throw FrameError(FrameError::Case::invalid);

    for (Kind bare : {Kind::guestInvitation, Kind::guestOffer, Kind::guestAnswer, Kind::pushPhone, Kind::pushMac,
                      Kind::keyRegistration, Kind::keyGuest}) {
        const auto& k = info(bare);
        if (!text.starts_with(k.prefix)) continue;
        // Compared before the body is checked, so a bare code of another kind is named as such
        // even if its body is malformed.
        if (bare != kind_) throw FrameError::wrongKind(bare);
        const auto body = text.substr(k.prefix.size());
        if (body.size() > k.chunkSize || !isValidBody(body, bare)) throw FrameError(FrameError::Case::invalid);
        // A bare token counts as part 1 of 1 and so meets the same conflict checks as framed
        // parts.
        return accept(transferID(bare, body), 1, 1, body);
    }

    std::array<std::string_view, 6> fields;
    std::string_view rest = text;
    // Cuts at the first five colons only; a further colon stays in the chunk, where the alphabet
    // check refuses it.
    for (std::size_t i = 0; i < 5; ++i) {
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) throw FrameError(FrameError::Case::invalid);
        fields[i] = rest.substr(0, colon);
        rest.remove_prefix(colon + 1);
    }
    fields[5] = rest;

    const auto partKind = SignalQR::kind(fields[1]);
    if (!partKind || info(*partKind).header != fields[0]) throw FrameError(FrameError::Case::invalid);
    if (*partKind != kind_) throw FrameError::wrongKind(*partKind);
    const auto& k = expected;
    const auto transfer = fields[2];
    if (transfer.size() != 24) throw FrameError(FrameError::Case::invalid);
    for (char c : transfer)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) throw FrameError(FrameError::Case::invalid);
    const auto index = decimal(fields[3]);
    const auto total = decimal(fields[4]);
    if (!index || !total) throw FrameError(FrameError::Case::invalid);
    // Apart from signals, a body that fits one chunk travels bare, so a framed total of 1 is
    // malformed.
    const long long minimumTotal = isSignal(kind_) ? 1 : 2;
    if (*total < minimumTotal || *total > static_cast<long long>(k.largestPartCount) || *index < 1 || *index > *total)
        throw FrameError(FrameError::Case::invalid);
    const auto chunk = fields[5];
    if (chunk.empty() || chunk.size() > k.chunkSize) throw FrameError(FrameError::Case::invalid);
    // Only the last part may be short. It must also keep the whole body within its limit: part 280
    // of 280 at 704 each starts after 196416 characters, which leaves it at most 187.
    const bool last = *index == *total;
    if (last) {
        if (static_cast<std::size_t>(*index - 1) * k.chunkSize + chunk.size() > k.largestBody)
            throw FrameError(FrameError::Case::invalid);
    } else if (chunk.size() != k.chunkSize) {
        throw FrameError(FrameError::Case::invalid);
    }
    for (char c : chunk) {
        // Padding can only stand at the end of a body, hence "=" in the last part alone. The dot
        // of a push body may fall into any part.
        bool ok = isAlnum(c);
        if (isSignal(kind_)) ok = ok || c == '+' || c == '/' || (c == '=' && last);
        else ok = ok || c == '-' || c == '_' || (c == '.' && isPush(kind_));
        if (!ok) throw FrameError(FrameError::Case::invalid);
    }
    return accept(std::string(transfer), static_cast<std::size_t>(*index), static_cast<std::size_t>(*total), chunk);
}

std::optional<std::string> SignalQR::Assembler::accept(const std::string& transfer, std::size_t index,
                                                       std::size_t total, std::string_view chunk) {
    // A foreign part throws without a reset, so the parts collected so far survive a stray scan.
    if (transfer_ && (*transfer_ != transfer || totalCount_ != total))
        throw FrameError(FrameError::Case::differentTransfer);
    // The same chunk again is ignored, also after completion, since the parts are kept. A
    // different chunk under a known index means one of the two is damaged, and as it is unclear
    // which, all are dropped.
    if (auto it = parts_.find(index); it != parts_.end()) {
        if (it->second == chunk) return std::nullopt;
        reset();
        throw FrameError(FrameError::Case::corrupt);
    }
    transfer_ = transfer;
    totalCount_ = total;
    parts_.emplace(index, std::string(chunk));
    // Indexes lie within 1 to total and the map holds each once, so a full count means no gap. The
    // map's ordering joins the chunks by index, whatever the scan order.
    if (parts_.size() < total) return std::nullopt;

    std::string body;
    for (const auto& [i, part] : parts_) body += part;
    // Catches a part that was well formed but altered: the joined body no longer hashes to the id
    // the parts carry.
    if (transferID(kind_, body) != transfer || !isValidBody(body, kind_)) {
        reset();
        throw FrameError(FrameError::Case::corrupt);
    }
    return std::string(info(kind_).prefix) + body;
}

void SignalQR::Assembler::reset() {
    transfer_.reset();
    parts_.clear();
    totalCount_ = 0;
}

}  // namespace vexa::pairing
