/*
 * Reads a peer's session description into a SessionDescription and writes this side's offers and
 * answers as text. parseDescription first sorts the lines into one Level for the session and one
 * per m-line, then picks the data channel's section and resolves each attribute, the section's
 * value before the session's. It also records at which level the ICE, fingerprint and setup
 * attributes stood, and writeAnswer uses those flags to put its own attributes at the same level.
 * answerMismatch takes an answer that already parsed and checks it against the fixed form
 * writeOffer produces. The functions share no mutable state, so they can be called in any order
 * the data allows.
 */
#include "platform/webrtc/native_sdp.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace vexa::platform::webrtc::native {

namespace {

// Accepts the text only if the whole of it is one number in range for T. With std::uint16_t,
// "70000" fails on range, "5000x" because the end is not reached, and "-1" because from_chars
// takes no sign for an unsigned type.
template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits on spaces only; runs of them produce no empty words, and a tab stays inside its word. The
// results are views into `text`, so they must not outlive it. parseDescription also relies on this
// to compute a word's offset in its line.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto start = text.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        auto end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        at = end;
    }
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 0x7f may have.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The hashes a fingerprint may name, weakest first (RFC 8122; md2 and md5 are no longer accepted).
struct Hash {
    const char* name;
    std::size_t bytes;
};
// The order is a rule, not just a listing: normalFingerprint returns the index as the hash's
// strength and parseDescription keeps the highest. A new hash has to go in at its rank.
constexpr std::array<Hash, 5> hashes = {
    Hash{"sha-1", 20}, Hash{"sha-224", 28}, Hash{"sha-256", 32}, Hash{"sha-384", 48}, Hash{"sha-512", 64}};

// "sha-256 ab:cd:…" in the form this engine compares: the hash name in lower case, the digits in upper.
std::optional<std::pair<std::string, std::size_t>> normalFingerprint(std::string_view value) {
    const auto parts = words(value);
    if (parts.size() != 2) return std::nullopt;
    const auto name = lower(parts[0]);
    const auto hash = std::find_if(hashes.begin(), hashes.end(), [&](const Hash& h) { return name == h.name; });
    if (hash == hashes.end()) return std::nullopt;
    const auto digits = parts[1];
    // Two digits for each byte and a colon between bytes: for sha-256, 32 * 3 - 1 = 95 characters,
    // which are 64 digits and 31 colons.
    if (digits.size() != hash->bytes * 3 - 1) return std::nullopt;
    std::string out = name + " ";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const auto c = static_cast<unsigned char>(digits[i]);
        // Positions 2, 5, 8 and so on hold the colons. The length check has already ensured that
        // the text ends on a digit.
        if (i % 3 == 2) {
            if (c != ':') return std::nullopt;
        } else if (!std::isxdigit(c)) {
            return std::nullopt;
        }
        out += static_cast<char>(std::toupper(c));
    }
    // The second value is the index in `hashes`, 2 for sha-256, and serves only to compare
    // strengths.
    return std::pair{out, static_cast<std::size_t>(hash - hashes.begin())};
}

// ice-char (RFC 8839): ALPHA / DIGIT / "+" / "/".
bool iceText(std::string_view text, std::size_t least) {
    // The lambda takes unsigned char because std::isalnum is undefined for negative values. The
    // space in "ab cd" fails the character test even when the length is enough.
    return text.size() >= least && text.size() <= 256 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '+' || c == '/';
           });
}

// The attributes of one level (the session, or one media section) that the data channel needs.
struct Level {
    // The optionals keep an absent attribute apart from an empty one, which decides whether the
    // session's value is used. A repeated single-valued attribute overwrites the earlier one,
    // while fingerprints, candidates and groups accumulate.
    std::optional<std::string> ufrag, pwd, setup, mid;
    std::vector<std::string> fingerprints;
    std::vector<std::string> candidates;
    std::optional<std::string> sctpPort, sctpmap, maximumMessageSize;
    std::vector<std::vector<std::string>> bundles;  // session level
};

// Stores one line's value in `level` and ignores lines with other prefixes. Values are kept as raw
// text; parseDescription validates them once it knows which section counts. A candidate keeps its
// whole line with the "a=candidate:" prefix, unlike the rest.
void readAttribute(std::string_view line, Level& level) {
    auto value = [&](std::string_view prefix) -> std::optional<std::string_view> {
        if (!line.starts_with(prefix)) return std::nullopt;
        return line.substr(prefix.size());
    };
    if (auto v = value("a=ice-ufrag:")) level.ufrag = std::string(*v);
    else if (auto v = value("a=ice-pwd:")) level.pwd = std::string(*v);
    else if (auto v = value("a=fingerprint:")) level.fingerprints.emplace_back(*v);
    else if (auto v = value("a=setup:")) level.setup = std::string(*v);
    else if (auto v = value("a=mid:")) level.mid = std::string(*v);
    else if (auto v = value("a=sctp-port:")) level.sctpPort = std::string(*v);
    else if (auto v = value("a=sctpmap:")) level.sctpmap = std::string(*v);
    else if (auto v = value("a=max-message-size:")) level.maximumMessageSize = std::string(*v);
    else if (line.starts_with("a=candidate:")) level.candidates.emplace_back(line);
    else if (auto v = value("a=group:BUNDLE")) {
        std::vector<std::string> mids;
        for (auto w : words(*v)) mids.emplace_back(w);
        level.bundles.push_back(std::move(mids));
    }
}

// A section with port 0 does not count, whatever its protocol. For the older form the format must
// parse as a 16-bit number, and parseDescription depends on that when it dereferences the port
// without checking again.
bool isDataChannel(const MediaLine& m) {
    if (m.kind != "application" || m.rejected) return false;
    const auto formats = words(m.formats);
    if (m.protocol == "UDP/DTLS/SCTP") return formats.size() == 1 && formats[0] == "webrtc-datachannel";
    // The form before RFC 8841 names the SCTP port as its format.
    return m.protocol == "DTLS/SCTP" && formats.size() == 1 && number<std::uint16_t>(formats[0]);
}

void writeLine(std::string& s, std::string_view line) {
    s += line;
    s += "\r\n";
}

void writeSession(std::string& s, std::uint64_t sessionId) {
    writeLine(s, "v=0");
    writeLine(s, "o=- " + std::to_string(sessionId) + " 0 IN IP4 0.0.0.0");
    writeLine(s, "s=-");
    writeLine(s, "t=0 0");
}

void writeCandidates(std::string& s, const LocalDescription& local) {
    for (const auto& c : local.candidates) writeLine(s, c);
    // Every candidate is in the description: none is trickled later.
    writeLine(s, "a=end-of-candidates");
}

}  // namespace

// Looks only at the name and leaves the digest unread: "sha-384 AB" gives 48 bytes although one
// byte follows.
std::optional<std::pair<std::string, std::size_t>> fingerprintHash(std::string_view fingerprint) {
    const auto parts = words(fingerprint);
    if (parts.empty()) return std::nullopt;
    const auto name = lower(parts[0]);
    for (const auto& h : hashes)
        if (name == h.name) return std::pair{std::string(h.name), h.bytes};
    return std::nullopt;
}

// Works in two passes, because session attributes can be applied only after the data channel's
// section is known. The checks run in a fixed order and the first failure sets `why`; on success
// `why` is left untouched.
std::optional<SessionDescription> parseDescription(std::string_view text, std::string* why) {
    const auto refuse = [why](const char* reason) -> std::optional<SessionDescription> {
        if (why) *why = reason;
        return std::nullopt;
    };
    SessionDescription d;
    Level session;
    std::vector<Level> levels;
    std::size_t start = 0;
    bool sawVersion = false;
    while (start < text.size()) {
        // Lines may end in LF or CRLF, and the last may have no end at all. In that case `start`
        // becomes size + 1 and the loop stops.
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Values are copied into our answer: none may carry a line end or another control character.
        if (std::any_of(line.begin(), line.end(), [](unsigned char c) { return c < 0x20 && c != '\t'; }))
            return refuse("control character");
        if (line.starts_with("v=")) sawVersion = true;
        if (line.starts_with("m=")) {
            const auto parts = words(line.substr(2));
            MediaLine m;
            if (parts.size() >= 3) {
                m.kind = parts[0];
                // An m-line port may carry a count, as in "9/2"; only the part before the slash is
                // read. A port that is not a 16-bit number marks the section as rejected, just as
                // 0 does.
                const auto port = parts[1].substr(0, parts[1].find('/'));
                m.rejected = !number<std::uint16_t>(port) || *number<std::uint16_t>(port) == 0;
                m.protocol = parts[2];
                // The word is a view into `line`, so the pointer difference is its offset. In
                // "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" the protocol starts at 16 and
                // is 13 long, so the formats begin at 30. The min keeps substr in range when
                // nothing follows the protocol.
                const auto formats = static_cast<std::size_t>(parts[2].data() - line.data()) + parts[2].size();
                m.formats = std::string(line.substr(std::min(formats + 1, line.size())));
            } else {
                // A cut-short m-line is still recorded, since an answer needs one m-line for each
                // in the offer.
                m.kind = parts.empty() ? std::string() : std::string(parts[0]);
                m.rejected = true;
            }
            // `media` and `levels` grow together, so one index addresses the same section in both.
            d.media.push_back(std::move(m));
            levels.emplace_back();
            continue;
        }
        readAttribute(line, levels.empty() ? session : levels.back());
    }
    if (!sawVersion) return refuse("not a description");
    // An empty mid counts as none, which keeps writeAnswer from echoing a bare "a=mid:".
    for (std::size_t i = 0; i < d.media.size(); ++i) {
        d.media[i].mid = levels[i].mid;
        if (levels[i].mid && levels[i].mid->empty()) d.media[i].mid.reset();
    }
    // The first usable section wins; writeAnswer refuses any other, even a second data channel.
    const auto data = std::find_if(d.media.begin(), d.media.end(), isDataChannel);
    if (data == d.media.end()) return refuse("no data channel");
    d.dataSection = static_cast<std::size_t>(data - d.media.begin());
    const Level& media = levels[d.dataSection];
    d.mid = data->mid;
    d.legacySctp = data->protocol == "DTLS/SCTP";

    // Media level first, the session's otherwise.
    d.iceAtSession = !media.ufrag && !media.pwd && (session.ufrag || session.pwd);
    d.iceUfrag = media.ufrag.value_or(session.ufrag.value_or(""));
    d.icePwd = media.pwd.value_or(session.pwd.value_or(""));
    if (!iceText(d.iceUfrag, 4)) return refuse("ice-ufrag");
    if (!iceText(d.icePwd, 22)) return refuse("ice-pwd");

    d.fingerprintAtSession = media.fingerprints.empty() && !session.fingerprints.empty();
    std::optional<std::size_t> strongest;
    // Fingerprints in the section replace the session's as a whole; the two lists are not merged.
    // The strict comparison keeps the first of two lines with the same hash.
    for (const auto& f : media.fingerprints.empty() ? session.fingerprints : media.fingerprints) {
        // An unknown or malformed one is passed over; another line may name a hash we know.
        const auto known = normalFingerprint(f);
        if (known && (!strongest || known->second > *strongest)) {
            d.fingerprint = known->first;
            strongest = known->second;
        }
    }
    if (!strongest) return refuse("fingerprint");

    d.setupAtSession = !media.setup && session.setup;
    // Without the attribute a peer is active (RFC 4145).
    d.setup = media.setup.value_or(session.setup.value_or("active"));
    if (d.setup != "actpass" && d.setup != "active" && d.setup != "passive") return refuse("setup");

    if (d.legacySctp) {
        d.sctpPort = *number<std::uint16_t>(data->formats);
    } else if (media.sctpPort) {
        const auto port = number<std::uint16_t>(*media.sctpPort);
        if (!port || *port == 0) return refuse("sctp-port");
        d.sctpPort = *port;
    }
    // A size that is not a number does not refuse the description; it leaves the maximum unset, as
    // if the line were absent.
    if (const auto& size = media.maximumMessageSize ? media.maximumMessageSize : session.maximumMessageSize)
        d.maximumMessageSize = number<std::uint64_t>(*size);

    d.candidates = session.candidates;
    d.candidates.insert(d.candidates.end(), media.candidates.begin(), media.candidates.end());
    // `bundled` is set only when a mid exists, which is what lets writeAnswer dereference the mid.
    if (d.mid)
        for (const auto& group : session.bundles)
            if (std::find(group.begin(), group.end(), *d.mid) != group.end()) d.bundled = true;
    return d;
}

std::string writeOffer(const LocalDescription& local, std::uint64_t sessionId) {
    std::string s;
    writeSession(s, sessionId);
    writeLine(s, std::string("a=group:BUNDLE ") + offerMid);
    // The port must not be 0, which readers take as a refused section; the addresses come from the
    // candidates.
    writeLine(s, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    writeLine(s, "c=IN IP4 0.0.0.0");
    writeLine(s, "a=setup:" + local.setup);
    writeLine(s, "a=ice-ufrag:" + local.iceUfrag);
    writeLine(s, "a=ice-pwd:" + local.icePwd);
    writeLine(s, std::string("a=mid:") + offerMid);
    writeLine(s, "a=sctp-port:5000");
    writeLine(s, "a=max-message-size:" + std::to_string(ownMaximumMessageSize));
    writeLine(s, "a=fingerprint:" + local.fingerprint);
    writeCandidates(s, local);
    return s;
}

// Walks the offer's sections by index, so the m-lines keep their number and order. The caller
// supplies the role in local.setup, which is written as given.
std::string writeAnswer(const SessionDescription& offer, const LocalDescription& local, std::uint64_t sessionId) {
    std::string s;
    writeSession(s, sessionId);
    // Only the data channel is accepted, so it is all a BUNDLE group can hold.
    if (offer.bundled) writeLine(s, "a=group:BUNDLE " + *offer.mid);
    const auto ice = [&] {
        writeLine(s, "a=ice-ufrag:" + local.iceUfrag);
        writeLine(s, "a=ice-pwd:" + local.icePwd);
    };
    // An attribute belongs to the m-line above it, so those meant for the session have to be
    // written before the loop. Each group has a matching test inside the loop, so it appears
    // exactly once.
    if (offer.iceAtSession) ice();
    if (offer.fingerprintAtSession) writeLine(s, "a=fingerprint:" + local.fingerprint);
    if (offer.setupAtSession) writeLine(s, "a=setup:" + local.setup);
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const auto& m = offer.media[i];
        if (i != offer.dataSection) {
            // Refused, as JSEP refuses a section: port 0, its protocol and formats, its mid.
            writeLine(s, "m=" + m.kind + " 0 " + (m.protocol.empty() ? std::string("RTP/AVP") : m.protocol) + " " +
                             (m.formats.empty() ? std::string("0") : m.formats));
            writeLine(s, "c=IN IP4 0.0.0.0");
            if (m.mid) writeLine(s, "a=mid:" + *m.mid);
            continue;
        }
        writeLine(s, offer.legacySctp ? "m=application 9 DTLS/SCTP 5000"
                                      : "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
        writeLine(s, "c=IN IP4 0.0.0.0");
        if (!offer.iceAtSession) ice();
        if (m.mid) writeLine(s, "a=mid:" + *m.mid);
        if (!offer.setupAtSession) writeLine(s, "a=setup:" + local.setup);
        if (offer.legacySctp) writeLine(s, "a=sctpmap:5000 webrtc-datachannel 1024");
        else writeLine(s, "a=sctp-port:5000");
        writeLine(s, "a=max-message-size:" + std::to_string(ownMaximumMessageSize));
        if (!offer.fingerprintAtSession) writeLine(s, "a=fingerprint:" + local.fingerprint);
        writeCandidates(s, local);
    }
    return s;
}

std::optional<std::string> answerMismatch(const SessionDescription& answer) {
    // Our offer has one m-line, the data channel's.
    if (answer.media.size() != 1 || answer.dataSection != 0 || answer.legacySctp) return "media";
    // An answer without a mid is accepted; only a different one is a mismatch.
    if (answer.mid && *answer.mid != offerMid) return "mid";
    // parseDescription lets "actpass" through, as offers use it, but an answer has to settle on
    // one role.
    if (answer.setup != "active" && answer.setup != "passive") return "setup";
    return std::nullopt;
}

}  // namespace vexa::platform::webrtc::native
