// Two Macs, each its own process with its own keyring entries, pair through the registration exchange's
// entry points (`start` on the owner, `join` on the joining Mac) over the
// real push gateway and broker: by typed code over the registration channel with a comparison on both,
// and by QR code with both enrolments over push. Refusals leave both registries and route stores as
// they were.
#include "base/testing/build_tree.h"
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "common/push_peers.h"
#include "pairing/errors.h"
#include "session/session_types.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

using e2e::valuesOf;

std::string valueOf(const std::string& output, const std::string& prefix) {
    const auto found = valuesOf(output, prefix);
    return found.size() == 1 ? found.front() : "<" + std::to_string(found.size()) + " lines>";
}

// The register.* words one side sent and got, in order.
std::vector<std::string> words(const std::string& output) {
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if ((line.starts_with("sent=") || line.starts_with("got=")) && line.find("=register.") != std::string::npos)
            found.push_back(line);
    return found;
}

std::string gatewayText(pairing::APNSGatewayFailure failure) {
    return session::describeError(std::make_exception_ptr(pairing::APNSGatewayError(failure))).text;
}

class Registration : public e2e::PushPeers {
protected:
    Registration() : PushPeers("registration-e2e", {&owner, &requester}) {}

    void start(e2e::PeerProcess& child, std::vector<std::string> args, const std::string& name) {
        args.insert(args.begin(), std::string(::vexa::testing::binaryDir()) + "/tests/registration_peer");
        child.output = folder / (name + ".out");
        child.start(std::move(args));
    }

    // One registration with fresh devices; both outputs once both ended.
    void run(const std::string& method, const std::string& ownerVariant, const std::string& requesterVariant) {
        const std::string id = Uuid::random().string().substr(0, 8);
        owner.bundle = "dev.quenmor.vexa.e2e.registration-" + id + ".owner";
        requester.bundle = "dev.quenmor.vexa.e2e.registration-" + id + ".requester";
        std::filesystem::remove(folder / "invite");
        std::filesystem::remove(folder / "requester.done");
        auto args = [&](const char* role, const std::string& variant) {
            std::vector<std::string> a = {role, method, folder.string(), services->gatewayURL(),
                                          services->authorityFile()};
            if (!variant.empty()) a.push_back(variant);
            return a;
        };
        start(owner, args("owner", ownerVariant), "owner-" + id);
        start(requester, args("requester", requesterVariant), "requester-" + id);
        requesterStatus = requester.finish(150s);
        ownerStatus = owner.finish(60s);
        ownerOut = owner.out();
        requesterOut = requester.out();
    }
    std::string both() const { return "owner:\n" + ownerOut + "\nrequester:\n" + requesterOut; }

    // Each side holds the other in its registry, its people and its selection, with its route and name. The
    // joining Mac keeps the route its offers go out on; the owner keeps the one they come in by.
    void expectPaired(const std::string& ownerRoutes, const std::string& requesterRoutes) {
        EXPECT_EQ(ownerStatus, 0) << both();
        EXPECT_EQ(requesterStatus, 0) << both();
        const std::string ownerFingerprint = valueOf(ownerOut, "fingerprint=");
        const std::string requesterFingerprint = valueOf(requesterOut, "fingerprint=");
        struct Side {
            const char* name;
            const std::string& out;
            const std::string& other;
            const std::string& otherOut;
            const std::string& routes;
        };
        const Side sides[] = {{"owner", ownerOut, requesterFingerprint, requesterOut, ownerRoutes},
                              {"requester", requesterOut, ownerFingerprint, ownerOut, requesterRoutes}};
        for (const auto& side : sides) {
            SCOPED_TRACE(side.name);
            EXPECT_EQ(valueOf(side.out, "result="), "paired") << both();
            EXPECT_EQ(valueOf(side.out, "error="), "");
            EXPECT_EQ(valueOf(side.out, "registry="), side.other);
            EXPECT_EQ(valueOf(side.out, "route "), side.routes);
            EXPECT_EQ(valueOf(side.out, "name="), valueOf(side.otherOut, "host="));
            EXPECT_EQ(valueOf(side.out, "people="), side.other);
            EXPECT_EQ(valueOf(side.out, "selected="), side.other);
            EXPECT_EQ(valueOf(side.out, "published="), "1") << "the selection is published once, when stored";
        }
    }

    e2e::PeerProcess owner;
    e2e::PeerProcess requester;
    int ownerStatus = -1;
    int requesterStatus = -1;
    std::string ownerOut;
    std::string requesterOut;
};

TEST_F(Registration, ByTypedCodeBothShowOneComparisonAndTheWordsFollowInOrder) {
    run("code", "", "refusals");
    EXPECT_EQ(valueOf(ownerOut, "push-enrolment="), "0") << both();
    // Before joining, the joining Mac refuses its own code, a guest code and a mistyped code, and keeps
    // nothing of any.
    EXPECT_EQ(valuesOf(requesterOut, "refused="),
              (std::vector<std::string>{localized("pairing.code.from.self"), localized("guest.code.paste.hint"),
                                        localized("invitation.code.unreadable")}))
        << both();
    EXPECT_EQ(valuesOf(requesterOut, "kept "), std::vector<std::string>(3, "registry=0 routes=0"));

    const auto ownerCode = valuesOf(ownerOut, "comparison="), requesterCode = valuesOf(requesterOut, "comparison=");
    ASSERT_EQ(ownerCode.size(), 1u) << both();
    EXPECT_EQ(ownerCode, requesterCode);
    // Nothing is signed before the user approved on that side.
    for (const auto* out : {&ownerOut, &requesterOut}) {
        const auto approved = out->find("\napproved\n"), signature = out->find("\nsent=signature\n");
        ASSERT_NE(approved, std::string::npos) << both();
        ASSERT_NE(signature, std::string::npos) << both();
        EXPECT_LT(approved, signature) << both();
    }
    // Each side sends its confirmation word and waits for the other's, in either order; then the owner
    // stores only once the joining Mac accepted, and the joining Mac only once the owner stored.
    const std::string seen = "register.confirmation.seen";
    for (const auto* out : {&ownerOut, &requesterOut}) {
        EXPECT_EQ(valuesOf(*out, "sent=" + seen).size(), 1u) << both();
        EXPECT_EQ(valuesOf(*out, "got=" + seen).size(), 1u) << both();
    }
    auto after = [&](const std::string& out) {
        auto all = words(out);
        std::erase_if(all, [&](const std::string& w) { return w.ends_with(seen); });
        return all;
    };
    EXPECT_EQ(after(ownerOut),
              (std::vector<std::string>{"got=register.accept", "sent=register.stored", "got=register.done"}))
        << both();
    EXPECT_EQ(after(requesterOut),
              (std::vector<std::string>{"sent=register.accept", "got=register.stored", "sent=register.done"}))
        << both();
    expectPaired("incoming=1 outgoing=0", "incoming=0 outgoing=1");
    EXPECT_EQ(valueOf(ownerOut, "listed="), valueOf(requesterOut, "fingerprint=")) << both();
}

TEST_F(Registration, ByQRCodeBothEnrolOverPushWithoutAComparison) {
    run("qr", "", "");
    EXPECT_EQ(valueOf(ownerOut, "push-enrolment="), "1") << both();
    EXPECT_TRUE(valuesOf(ownerOut, "comparison=").empty()) << both();
    EXPECT_TRUE(words(ownerOut).empty()) << "no registration channel: " << both();
    EXPECT_TRUE(words(requesterOut).empty()) << both();
    expectPaired("incoming=1 outgoing=0", "incoming=0 outgoing=1");
}

// The gateway refuses the owner's reply once: the owner has stored the joining Mac already and keeps the
// reply, so the hello that comes again gets the kept reply and both end paired.
TEST_F(Registration, ALostReplyIsPostedAgainForTheRepeatedHello) {
    run("qr", "lost-reply", "lost-reply");
    EXPECT_EQ(valueOf(requesterOut, "hello=again"), "") << both();
    EXPECT_EQ(valueOf(ownerOut, "resent="), "1") << both();
    EXPECT_EQ(valueOf(ownerOut, "result="), "paired") << both();
    EXPECT_EQ(valueOf(requesterOut, "result="), "paired") << both();
    EXPECT_EQ(valueOf(ownerOut, "registry="), valueOf(requesterOut, "fingerprint="));
    EXPECT_EQ(valueOf(requesterOut, "registry="), valueOf(ownerOut, "fingerprint="));
    EXPECT_EQ(valueOf(ownerOut, "route "), "incoming=1 outgoing=0");
    EXPECT_EQ(valueOf(requesterOut, "route "), "incoming=0 outgoing=1");
}

TEST_F(Registration, AFailedConfirmationOrStepStoresNothingOnTheSideThatRefused) {
    struct Case {
        const char* name;
        std::string ownerVariant;
        std::string requesterVariant;
        std::string ownerError;      // empty: any
        std::string requesterError;  // empty: any
        bool ownerKeeps;             // the owner keeps nothing either
    };
    const std::string invalidResponse = gatewayText(pairing::APNSGatewayFailure::invalidResponse);
    const Case cases[] = {
        {"the joining Mac's signature does not verify", "", "bad-signature", invalidResponse, "", true},
        {"the joining Mac's word is wrong", "", "wrong-word", invalidResponse, "", true},
        {"the owner switches push off before storing", "push-off", "", "", "", true},
        {"the joining Mac's push token changes", "", "token-change", "",
         gatewayText(pairing::APNSGatewayFailure::invalidToken), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run("code", c.ownerVariant, c.requesterVariant);
        EXPECT_EQ(ownerStatus, 0) << both();
        EXPECT_EQ(requesterStatus, 0) << both();
        EXPECT_EQ(valueOf(requesterOut, "result="), "failed") << both();
        EXPECT_EQ(valueOf(requesterOut, "registry="), "") << both();
        EXPECT_EQ(valueOf(requesterOut, "route "), "incoming=0 outgoing=0");
        if (!c.requesterError.empty()) {
            EXPECT_EQ(valueOf(requesterOut, "error="), c.requesterError) << both();
        }
        if (!c.ownerError.empty()) {
            EXPECT_EQ(valueOf(ownerOut, "error="), c.ownerError) << both();
        }
        if (c.ownerKeeps) {
            EXPECT_EQ(valueOf(ownerOut, "result="), "failed") << both();
            EXPECT_EQ(valueOf(ownerOut, "registry="), "") << both();
            EXPECT_EQ(valueOf(ownerOut, "route "), "incoming=0 outgoing=0");
            EXPECT_EQ(valueOf(ownerOut, "people="), "");
        }
    }
}

}  // namespace
}  // namespace vexa
