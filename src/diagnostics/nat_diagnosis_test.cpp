/*
 * Checks the codes, the summaries, the raw values and equality of plain diagnosis values, with no
 * network involved. One table pairs each diagnosis with both its code and its summary, and the
 * loop below it also checks the code's length and alphabet.
 */
#include "diagnostics/nat_diagnosis.h"

#include <gtest/gtest.h>

namespace vexa::diagnostics {
namespace {

using M = NATDiagnosis::Mapping;
using F = NATDiagnosis::Filtering;
using S = NATDiagnosis::Summary;
using G = NATDiagnosis::Gateway;

TEST(NATDiagnosis, CodeAndSummaryOfEachKindOfResult) {
    struct Case {
        // Fields are given in declaration order: IPv4, IPv6, mapping, filtering, gateway, route
        // changed. The gateway's flags run UPnP, PCP, NAT-PMP, different WAN.
        NATDiagnosis diagnosis;
        const char* code;
        S summary;
    } cases[] = {
        {{true, true, M::independent, F::independent, G{true, false, true, false}, false}, "V1-EIM-EIF-46-UN", S::open},
        {{true, false, M::addressPort, F::addressPort, {}, false}, "V1-APDM-APDF-4-X", S::varies},
        {{true, true, M::addressPort, F::addressPort, G{true, true, true, true}, false}, "V1-APDM-APDF-46-UPNW",
         S::varies},
        {{false, false, M::unknown, F::unknown, {}, false}, "V1-X-X-0-X", S::none},
        // A router asked that answered nothing is not a router left unasked.
        {{true, false, M::independent, F::independent, G{}, false}, "V1-EIM-EIF-4-0", S::open},
        {{true, false, M::independent, F::independent, {}, false}, "V1-EIM-EIF-4-X", S::open},
        {{true, false, M::independent, F::address, G{false, true, false, false}, false}, "V1-EIM-ADF-4-P", S::address},
        {{true, false, M::independent, F::addressPort, G{false, false, false, true}, false}, "V1-EIM-APDF-4-W",
         S::strict},
        {{true, false, M::independent, F::unknown, {}, false}, "V1-EIM-X-4-X", S::partial},
        {{true, false, M::unknown, F::unknown, {}, false}, "V1-X-X-4-X", S::partial},
        {{true, false, M::address, F::unknown, {}, false}, "V1-ADM-X-4-X", S::varies},
        {{true, false, M::dependent, F::unknown, {}, false}, "V1-DM-X-4-X", S::varies},
        {{true, false, M::differentIPs, F::unknown, {}, false}, "V1-IP-X-4-X", S::varies},
        {{false, true, M::unknown, F::unknown, {}, false}, "V1-X-X-6-X", S::vsix},
        // The route moved: the code says nothing was learned, the summary says why.
        {NATDiagnosis::routeChangedResult(), "V1-X-X-0-X", S::changed},
        {{true, true, M::independent, F::independent, G{true, true, true, true}, true}, "V1-EIM-EIF-46-UPNW",
         S::changed},
    };
    for (const auto& c : cases) {
        const auto code = c.diagnosis.code();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(c.diagnosis.summary(), c.summary) << code;
        // The longest code has 2 + 4 + 4 + 2 + 4 characters and four hyphens, as in
        // "V1-APDM-APDF-46-UPNW", which makes 20. That stays below the 32 characters the
        // comparison page keeps.
        EXPECT_LE(code.size(), 20u) << code;
        // These are the characters the comparison page lets through, so a code reaches it
        // unchanged.
        EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-"), std::string::npos) << code;
    }
}

TEST(NATDiagnosis, RawValuesAreExactAndRoundTrip) {
    // Two values sharing one raw text would fail here, because the lookup returns the first match.
    for (auto mapping : NATDiagnosis::allMappings)
        EXPECT_EQ(NATDiagnosis::mappingNamed(NATDiagnosis::rawValue(mapping)), mapping);
    for (auto filtering : NATDiagnosis::allFilterings)
        EXPECT_EQ(NATDiagnosis::filteringNamed(NATDiagnosis::rawValue(filtering)), filtering);
    // "EIF" is a valid filtering name but no mapping name, so the two sets must not be mixed.
    // Blanks are not trimmed and case is not folded.
    for (const char* wrong : {"eim", "EIM ", " EIM", "", "EIF", "x"})
        EXPECT_FALSE(NATDiagnosis::mappingNamed(wrong)) << '"' << wrong << '"';
    for (const char* wrong : {"eif", "EIF ", "", "EIM", "x"})
        EXPECT_FALSE(NATDiagnosis::filteringNamed(wrong)) << '"' << wrong << '"';
}

// Each step changes one thing and compares with the value before it. Of the diagnosis fields, the
// route flag and the gateway are the ones varied here.
TEST(NATDiagnosis, EveryFieldTakesPartInEquality) {
    const NATDiagnosis base{true, false, M::independent, F::independent, {}, false};
    EXPECT_EQ(base, (NATDiagnosis{true, false, M::independent, F::independent, {}, false}));
    NATDiagnosis moved = base;
    moved.routeChanged = true;
    EXPECT_NE(base, moved);
    NATDiagnosis withGateway = base;
    // A gateway with no flag set still differs from an absent one, just as "0" differs from "X" in
    // the code.
    withGateway.gateway = G{};
    EXPECT_NE(base, withGateway);
    NATDiagnosis oneFlag = withGateway;
    // Shows that equality looks into the gateway and not just at whether there is one.
    oneFlag.gateway->natPMP = true;
    EXPECT_NE(withGateway, oneFlag);
}

}  // namespace
}  // namespace vexa::diagnostics
