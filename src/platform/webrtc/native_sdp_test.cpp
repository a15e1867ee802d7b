/*
 * Tests the reading and writing of session descriptions against texts recorded from several peers,
 * altered copies of them and random mutations. The recorded texts are split into lines, edited and
 * joined again by small helpers, and readings() pairs each text with the values the parser should
 * find. That table drives the reading test, the answer test and the mutation test. Output of
 * writeOffer and writeAnswer is mostly checked by parsing it again, so a fault in the parser can
 * show up in the writing tests too.
 */
#include "platform/webrtc/native_sdp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "base/testing/build_tree.h"

namespace vexa::platform::webrtc::native {
namespace {

// Recorded from standard peers (testdata/descriptions/README.md says how).
std::string recorded(const std::string& name) {
    // The texts are read from the source tree. A missing file leaves the stream empty, which the
    // EXPECT reports by name; an ASSERT could not be used here, as it needs a function returning
    // void.
    std::ifstream in(vexa::testing::sourceDir() + "/src/platform/webrtc/testdata/descriptions/" + name);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(text.str().empty()) << name;
    return text.str();
}

// Strips one CR from each line, so that edits and prefix tests see the bare text. joined() puts
// CRLF back, which means a text that passes through both ends up with CRLF throughout.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// A fingerprint of the right form for this side's own descriptions.
const std::string ownFingerprint =
    "sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

// Replaces every occurrence and goes on searching after the inserted text, so `to` may contain
// `from`; the fingerprint test needs that. `from` must not be empty, since an empty string is
// found at each position and the loop would not end. Without a match the text comes back
// unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Every line starting with one of `prefixes` moved from the media sections to the session's end.
std::string atSessionLevel(const std::string& text, const std::vector<std::string>& prefixes) {
    // Three lists keep the order: the session's lines, the moved ones, then the media sections. A
    // line that stands in several sections is moved once only, and one already at the session
    // level stays where it is.
    std::vector<std::string> session, media, moved;
    for (const auto& line : lines(text)) {
        const bool move = std::any_of(prefixes.begin(), prefixes.end(), [&](auto& p) { return line.starts_with(p); });
        // The first m-line is what makes `media` non-empty, so from there on no line is taken for
        // a session line.
        if (media.empty() && !line.starts_with("m=")) session.push_back(line);
        else if (move) {
            if (std::find(moved.begin(), moved.end(), line) == moved.end()) moved.push_back(line);
        } else media.push_back(line);
    }
    session.insert(session.end(), moved.begin(), moved.end());
    session.insert(session.end(), media.begin(), media.end());
    return joined(session);
}

// Removes the attribute at every level, so that no session value can stand in for a missing media
// one.
std::string withoutLines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> kept;
    for (const auto& line : lines(text))
        if (!line.starts_with(prefix)) kept.push_back(line);
    return joined(kept);
}

// One input and what parseDescription should make of it. The rows in readings() are filled by
// position, so the order of the fields matters: swapping two of the bools would still compile.
// `maximum` is empty where the text has no a=max-message-size, and `candidates` is a count.
struct Reading {
    std::string name;
    std::string text;
    std::string mid;
    std::size_t sections, dataSection;
    bool legacy, iceAtSession, fingerprintAtSession;
    std::string setup;
    std::optional<std::uint64_t> maximum;
    std::size_t candidates;
};

// The Chromium and Firefox offers are loaded once up front because the derived rows at the end are
// built from them.
std::vector<Reading> readings() {
    const auto chromium = recorded("chromium-156-offer.sdp");
    const auto firefox = recorded("firefox-153-offer.sdp");
    // The rows differ where the parser has to choose. The aiortc offer is the one in the older
    // SCTP form; the offers with audio have the data channel second, at index 1; the trickled ones
    // hold no candidates; the Firefox rows carry the fingerprint at the session level.
    return {
        {"aiortc offer", recorded("aiortc-1.4.0-offer.sdp"), "0", 1, 0, true, false, false, "actpass", 65536, 1},
        {"aiortc answer", recorded("aiortc-1.4.0-answer.sdp"), "application0", 1, 0, false, false, false, "active",
         65536, 1},
        {"webrtcbin offer", recorded("webrtcbin-1.22-offer.sdp"), "application0", 1, 0, false, false, false,
         "actpass", std::nullopt, 1},
        {"webrtcbin answer", recorded("webrtcbin-1.22-answer.sdp"), "application0", 1, 0, false, false, false,
         "active", std::nullopt, 1},
        {"chromium offer", chromium, "0", 1, 0, false, false, false, "actpass", 262144, 2},
        {"chromium offer, trickled", recorded("chromium-156-offer-trickled.sdp"), "0", 1, 0, false, false, false,
         "actpass", 262144, 0},
        {"chromium offer with audio", recorded("chromium-156-offer-audio.sdp"), "1", 2, 1, false, false, false,
         "actpass", 262144, 2},
        {"chromium answer", recorded("chromium-156-answer.sdp"), "application0", 1, 0, false, false, false, "active",
         262144, 2},
        {"firefox offer", firefox, "0", 1, 0, false, false, true, "actpass", 1073741823, 4},
        {"firefox offer, trickled", recorded("firefox-153-offer-trickled.sdp"), "0", 1, 0, false, false, true,
         "actpass", 1073741823, 0},
        {"firefox offer with audio", recorded("firefox-153-offer-audio.sdp"), "1", 2, 1, false, false, true, "actpass",
         1073741823, 4},
        {"firefox answer", recorded("firefox-153-answer.sdp"), "application0", 1, 0, false, false, true, "active",
         1073741823, 4},
        // Derived from the recorded ones: every transport attribute and candidate at the session level; the
        // mid "data" older browsers gave the data channel; no a=max-message-size.
        {"firefox offer, all at the session level",
         atSessionLevel(firefox, {"a=ice-ufrag:", "a=ice-pwd:", "a=setup:", "a=candidate:"}), "0", 1, 0, false, true,
         true, "actpass", 1073741823, 4},
        {"chromium offer, mid data", replaced(replaced(chromium, "a=mid:0", "a=mid:data"), "BUNDLE 0", "BUNDLE data"),
         "data", 1, 0, false, false, false, "actpass", 262144, 2},
        {"chromium offer, no maximum", withoutLines(chromium, "a=max-message-size:"), "0", 1, 0, false, false, false,
         "actpass", std::nullopt, 2},
    };
}

TEST(NativeDescription, ReadsWhatStandardPeersWrite) {
    for (const auto& r : readings()) {
        SCOPED_TRACE(r.name);
        std::string why;
        const auto d = parseDescription(r.text, &why);
        // Has to be an ASSERT, as the lines below dereference `d`. The reason and the text are
        // printed to show which check refused it.
        ASSERT_TRUE(d) << why << "\n" << r.text;
        // Comparing the optional with a string also fails when the mid is absent.
        EXPECT_EQ(d->mid, r.mid);
        EXPECT_EQ(d->media.size(), r.sections);
        EXPECT_EQ(d->dataSection, r.dataSection);
        EXPECT_EQ(d->legacySctp, r.legacy);
        EXPECT_EQ(d->iceAtSession, r.iceAtSession);
        EXPECT_EQ(d->fingerprintAtSession, r.fingerprintAtSession);
        EXPECT_EQ(d->setup, r.setup);
        // The same port is expected whether it comes from a=sctp-port, from the older form's
        // format or from the default.
        EXPECT_EQ(d->sctpPort, 5000);
        EXPECT_EQ(d->maximumMessageSize, r.maximum);
        EXPECT_EQ(d->candidates.size(), r.candidates);
        EXPECT_TRUE(d->bundled);
        EXPECT_TRUE(d->fingerprint.starts_with("sha-256 ")) << d->fingerprint;
        EXPECT_GE(d->iceUfrag.size(), 4u);
        EXPECT_GE(d->icePwd.size(), 22u);
    }
}

// JSEP's answer to each: the offer's m-lines in order with their mids, only the data channel accepted
// and bundled, the ICE and DTLS attributes at the offer's level, our role against "actpass" and the
// m-line in the offer's form.
TEST(NativeDescription, AnswersMirrorTheirOffer) {
    // These values must pass the parser's own limits, as each answer is read back: the ufrag has
    // exactly the minimum of 4 characters and the password 25, above the minimum of 22.
    const LocalDescription local{"uFrg", "pwd0123456789012345678901", ownFingerprint, "active",
                                 {"a=candidate:1 1 UDP 2015363327 127.0.0.1 41234 typ host"}};
    for (const auto& r : readings()) {
        // Skips the recorded answers, which have already chosen a role; only an offer is answered.
        if (r.setup != "actpass") continue;
        SCOPED_TRACE(r.name);
        const auto offer = parseDescription(r.text);
        ASSERT_TRUE(offer);
        const auto text = writeAnswer(*offer, local, 7);
        std::string why;
        // Reading the answer with the same parser lets the loop compare the two descriptions field
        // by field.
        const auto answer = parseDescription(text, &why);
        ASSERT_TRUE(answer) << why << "\n" << text;
        ASSERT_EQ(answer->media.size(), offer->media.size()) << text;
        for (std::size_t i = 0; i < offer->media.size(); ++i) {
            EXPECT_EQ(answer->media[i].mid, offer->media[i].mid) << i;
            EXPECT_EQ(answer->media[i].kind, offer->media[i].kind) << i;
            EXPECT_EQ(answer->media[i].protocol, offer->media[i].protocol) << i;
            // Every section but the data channel's must come back with port 0, which the parser
            // reports as rejected.
            EXPECT_EQ(answer->media[i].rejected, i != offer->dataSection) << i;
        }
        EXPECT_EQ(answer->dataSection, offer->dataSection);
        // The line end in the search string matters: it proves that the group holds this mid and
        // nothing more. For an offer with audio that is "BUNDLE 1", without the audio section's
        // mid.
        EXPECT_NE(text.find("a=group:BUNDLE " + r.mid + "\r\n"), std::string::npos) << text;
        EXPECT_EQ(answer->legacySctp, offer->legacySctp);
        EXPECT_EQ(answer->iceAtSession, offer->iceAtSession);
        EXPECT_EQ(answer->fingerprintAtSession, offer->fingerprintAtSession);
        EXPECT_EQ(answer->setup, "active");
        EXPECT_EQ(answer->iceUfrag, local.iceUfrag);
        // Equality holds because ownFingerprint is already in the parser's normal form, with a
        // lower-case name and upper-case digits.
        EXPECT_EQ(answer->fingerprint, ownFingerprint);
        EXPECT_EQ(answer->maximumMessageSize, ownMaximumMessageSize);
        EXPECT_EQ(answer->candidates, local.candidates);
        EXPECT_NE(text.find("a=end-of-candidates\r\n"), std::string::npos);
        EXPECT_EQ(text.find("a=ice-options:trickle"), std::string::npos) << "candidates are never trickled";
    }
}

TEST(NativeDescription, TakesTheRoleTheOfferLeaves) {
    const auto offer = recorded("chromium-156-offer.sdp");
    // The role is picked by this table, not by writeAnswer, which copies local.setup; the test
    // pins down that each pairing is read and written. Only the first element names std::pair, and
    // the type of the list is deduced from it.
    for (const auto& [theirs, ours] : {std::pair{"actpass", "active"}, {"active", "passive"}, {"passive", "active"}}) {
        auto d = parseDescription(replaced(offer, "a=setup:actpass", std::string("a=setup:") + theirs));
        ASSERT_TRUE(d) << theirs;
        const LocalDescription local{"uFrg", "pwd0123456789012345678901", ownFingerprint, ours, {}};
        EXPECT_NE(writeAnswer(*d, local, 1).find(std::string("a=setup:") + ours + "\r\n"), std::string::npos);
    }
    // Without the attribute a peer is active (RFC 4145).
    EXPECT_EQ(parseDescription(withoutLines(offer, "a=setup:"))->setup, "active");
}

// The answers peers gave to this engine's offer fit it; an answer that does not is refused.
TEST(NativeDescription, ChecksAnAnswerAgainstOurOffer) {
    // These four were given in reply to an offer from this engine, so they carry its mid,
    // "application0".
    for (const char* name : {"aiortc-1.4.0-answer.sdp", "webrtcbin-1.22-answer.sdp", "chromium-156-answer.sdp",
                             "firefox-153-answer.sdp"}) {
        const auto d = parseDescription(recorded(name));
        ASSERT_TRUE(d) << name;
        EXPECT_EQ(answerMismatch(*d), std::nullopt) << name;
    }
    const auto answer = recorded("chromium-156-answer.sdp");
    struct Case {
        std::string text;
        const char* why;
    };
    // Each text is a valid description that only fails as an answer to our offer. The added audio
    // section is refused by its port 0 but still makes two m-lines. The aiortc offer also has
    // another mid, "0", yet reports "media" because answerMismatch checks the sections and the
    // SCTP form first.
    for (const auto& c : {
             Case{replaced(answer, "a=mid:application0", "a=mid:0"), "mid"},
             Case{replaced(answer, "a=setup:active", "a=setup:actpass"), "setup"},
             Case{answer + "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\na=mid:1\r\n", "media"},
             Case{replaced(recorded("aiortc-1.4.0-offer.sdp"), "a=setup:actpass", "a=setup:active"), "media"},
         }) {
        const auto d = parseDescription(c.text);
        // Parsing must succeed, otherwise the case would test the parser's refusal and not the
        // mismatch.
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(answerMismatch(*d), c.why) << c.text;
    }
}

TEST(NativeDescription, RefusesWhatItCannotServe) {
    const auto offer = recorded("chromium-156-offer.sdp");
    const auto legacy = recorded("aiortc-1.4.0-offer.sdp");
    // Returns the first whole line with the prefix, so a case can replace a recorded value without
    // spelling it out.
    const auto line = [&](const std::string& prefix) {
        for (const auto& l : lines(offer))
            if (l.starts_with(prefix)) return l;
        return std::string();
    };
    // Each case spoils one thing. The parser stops at its first failed check, so `why` then names
    // exactly the part that was changed.
    struct Case {
        std::string text;
        const char* why;
    };
    // The fingerprint offsets count from the line's start: "a=fingerprint:" is 14 characters and
    // "sha-256 " 8, so the digest starts at 22. Cutting there and adding "G" fails on length.
    // Putting "G" at 23 keeps the length and fails on the hex digit. An extra "00:" makes the
    // digest 98 characters long where 95 are required. The port 70000 does not fit 16 bits,
    // whereas 0 parses and is refused by its own test.
    for (const auto& c : {
             Case{"", "not a description"},
             Case{"not a description", "not a description"},
             Case{withoutLines(offer, "m="), "no data channel"},
             Case{replaced(offer, "m=application 9 ", "m=application 0 "), "no data channel"},
             Case{replaced(offer, "UDP/DTLS/SCTP", "TCP/DTLS/SCTP"), "no data channel"},
             Case{replaced(offer, "webrtc-datachannel", "something-else"), "no data channel"},
             Case{replaced(legacy, "DTLS/SCTP 5000", "DTLS/SCTP x"), "no data channel"},
             Case{withoutLines(offer, "a=ice-ufrag:"), "ice-ufrag"},
             Case{replaced(offer, line("a=ice-ufrag:"), "a=ice-ufrag:abc"), "ice-ufrag"},
             Case{replaced(offer, line("a=ice-ufrag:"), "a=ice-ufrag:ab cd"), "ice-ufrag"},
             Case{withoutLines(offer, "a=ice-pwd:"), "ice-pwd"},
             Case{replaced(offer, line("a=ice-pwd:"), "a=ice-pwd:short"), "ice-pwd"},
             Case{withoutLines(offer, "a=fingerprint:"), "fingerprint"},
             Case{replaced(offer, "a=fingerprint:sha-256", "a=fingerprint:md5"), "fingerprint"},
             Case{replaced(offer, line("a=fingerprint:"), line("a=fingerprint:").substr(0, 22) + "G"), "fingerprint"},
             Case{replaced(offer, line("a=fingerprint:"), line("a=fingerprint:").substr(0, 23) + "G" +
                                                           line("a=fingerprint:").substr(24)),
                  "fingerprint"},
             Case{replaced(offer, "a=fingerprint:sha-256 ", "a=fingerprint:sha-256 00:"), "fingerprint"},
             Case{replaced(offer, "a=setup:actpass", "a=setup:holdconn"), "setup"},
             Case{replaced(offer, "a=sctp-port:5000", "a=sctp-port:0"), "sctp-port"},
             Case{replaced(offer, "a=sctp-port:5000", "a=sctp-port:70000"), "sctp-port"},
         }) {
        // Declared inside the loop, so a reason left by the previous case cannot satisfy this one.
        std::string why;
        EXPECT_FALSE(parseDescription(c.text, &why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

// Several fingerprints: the strongest hash this side knows, written as DTLS compares it.
TEST(NativeDescription, KeepsTheStrongestFingerprint) {
    // The recorded fingerprints are removed first, so that only those of the case compete.
    const auto offer = withoutLines(recorded("chromium-156-offer.sdp"), "a=fingerprint:");
    // Repeats one pair with colons between: digits(3, "11") gives "11:11:11". The result is bytes
    // * 3 - 1 characters long, the length the parser demands.
    const auto digits = [](std::size_t bytes, const char* pair) {
        std::string out;
        for (std::size_t i = 0; i < bytes; ++i) out += std::string(i ? ":" : "") + pair;
        return out;
    };
    struct Case {
        std::vector<std::string> lines;
        std::string kept;
    };
    // The first two cases show that strength decides and not position. The md5 line is passed over
    // as unknown. The SHA-384 case checks the normal form of name and digits. In the last, sha-512
    // comes with 20 bytes in place of 64, so it is malformed and the weaker sha-224 is kept.
    for (const auto& c : {
             Case{{"sha-1 " + digits(20, "11"), "sha-256 " + digits(32, "22")}, "sha-256 " + digits(32, "22")},
             Case{{"sha-512 " + digits(64, "33"), "sha-256 " + digits(32, "22")}, "sha-512 " + digits(64, "33")},
             Case{{"md5 " + digits(16, "44"), "sha-1 " + digits(20, "11")}, "sha-1 " + digits(20, "11")},
             Case{{"SHA-384 " + digits(48, "ab")}, "sha-384 " + digits(48, "AB")},
             Case{{"sha-512 " + digits(20, "33"), "sha-224 " + digits(28, "55")}, "sha-224 " + digits(28, "55")},
         }) {
        std::string text = offer;
        // Each fingerprint goes in just before the setup line, so several end up in the order of
        // the case. The inserted text contains "a=setup:" itself, which works because replaced()
        // continues after it.
        for (const auto& l : c.lines) text = replaced(text, "a=setup:", "a=fingerprint:" + l + "\r\na=setup:");
        const auto d = parseDescription(text);
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(d->fingerprint, c.kept);
    }
    // Only the name counts here, so a one-byte digest is enough to get the full length of the
    // hash.
    EXPECT_EQ(fingerprintHash("sha-384 AB"), std::pair(std::string("sha-384"), std::size_t(48)));
    EXPECT_EQ(fingerprintHash("md5 AB"), std::nullopt);
}

TEST(NativeDescription, WritesAnOfferThatReadsBack) {
    const LocalDescription local{"uFrg", "pwd0123456789012345678901", ownFingerprint, "actpass",
                                 {"a=candidate:1 1 UDP 2015363327 127.0.0.1 41234 typ host"}};
    // The text searches that follow cover what a parsed result would not show, such as the exact
    // m-line and the CRLF line ends.
    const auto text = writeOffer(local, 42);
    EXPECT_NE(text.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=group:BUNDLE application0\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=max-message-size:262144\r\n"), std::string::npos);
    const auto back = parseDescription(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->iceUfrag, local.iceUfrag);
    EXPECT_EQ(back->icePwd, local.icePwd);
    EXPECT_EQ(back->fingerprint, local.fingerprint);
    EXPECT_EQ(back->setup, "actpass");
    // The mid is not part of LocalDescription; writeOffer puts in the constant that answerMismatch
    // later compares with.
    EXPECT_EQ(back->mid, offerMid);
    EXPECT_EQ(back->maximumMessageSize, ownMaximumMessageSize);
    EXPECT_EQ(back->candidates, local.candidates);
}

// Mutated descriptions: each is read or refused, never half-read; one that is read answers in turn.
TEST(NativeDescription, MutatedDescriptionsAreReadWholeOrRefused) {
    // The fixed seed repeats the same mutations on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20261228);
    const LocalDescription local{"uFrg", "pwd0123456789012345678901", ownFingerprint, "active", {}};
    // Fragments that reach the parser's edge cases, whether appended or as lines of their own.
    // "m=application" has too few words and becomes a rejected section, an empty "a=mid:" counts
    // as no mid, the long port is out of range, and a size of -1 only leaves the maximum unset.
    // "\n" splits a line in two, while an extra "\r" is refused as a control character.
    const char* garbage[] = {"a=", "m=", "m=application", "a=fingerprint:", "a=mid:", "a=group:BUNDLE",
                             "a=sctp-port:99999999999", "a=max-message-size:-1", "\r", "\n", "\xff\xfe", " "};
    std::size_t read = 0, refused = 0;
    for (const auto& r : readings()) {
        // With 15 readings this makes 30,000 mutated descriptions.
        for (int round = 0; round < 2000; ++round) {
            auto ls = lines(r.text);
            // Gives an index from 0 to n - 1. n must be at least 1, as 0 - 1 would wrap to the
            // largest size; the callers test for emptiness or add 1 first.
            const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
            // Makes one to three edits, and stops early if an erase removed the last line.
            for (int edits = 1 + int(pick(3)); edits > 0 && !ls.empty(); --edits) {
                // The reference points into `ls`, so it is taken anew for each edit and not used
                // after an erase or insert, which may invalidate it.
                auto& l = ls[pick(ls.size())];
                switch (pick(6)) {
                    case 0: ls.erase(ls.begin() + std::ptrdiff_t(pick(ls.size()))); break;
                    case 1: ls.insert(ls.begin() + std::ptrdiff_t(pick(ls.size())), ls[pick(ls.size())]); break;
                    // The + 1 lets the cut fall at the full length too, which leaves the line as
                    // it was.
                    case 2: l = l.substr(0, pick(l.size() + 1)); break;
                    case 3: if (!l.empty()) l[pick(l.size())] = char(pick(256)); break;
                    case 4: l += garbage[pick(std::size(garbage))]; break;
                    default: ls.insert(ls.begin() + std::ptrdiff_t(pick(ls.size())), garbage[pick(std::size(garbage))]);
                }
            }
            const auto text = joined(ls);
            std::string why;
            const auto d = parseDescription(text, &why);
            if (!d) {
                ++refused;
                // A refusal has to give its reason; an empty one would mean a path that returns
                // without setting `why`.
                EXPECT_FALSE(why.empty()) << text;
                continue;
            }
            ++read;
            // Checked before anything else because the next lines index `media` with it.
            ASSERT_LT(d->dataSection, d->media.size()) << text;
            EXPECT_EQ(d->media[d->dataSection].kind, "application") << text;
            EXPECT_FALSE(d->media[d->dataSection].rejected) << text;
            EXPECT_TRUE(fingerprintHash(d->fingerprint)) << text;
            EXPECT_TRUE(d->setup == "actpass" || d->setup == "active" || d->setup == "passive") << text;
            EXPECT_GE(d->iceUfrag.size(), 4u) << text;
            // The answer copies kinds, protocols, formats and mids from the mutated offer. That it
            // parses again, with the same number of sections and the data channel in the same
            // place, shows that none of those values broke its structure.
            const auto answer = parseDescription(writeAnswer(*d, local, 1));
            ASSERT_TRUE(answer) << text;
            EXPECT_EQ(answer->media.size(), d->media.size()) << text;
            EXPECT_EQ(answer->dataSection, d->dataSection) << text;
        }
    }
    // Both outcomes were seen often, or the mutations tested little.
    EXPECT_GT(read, 1000u);
    EXPECT_GT(refused, 1000u);
}

}  // namespace
}  // namespace vexa::platform::webrtc::native
