// The connection request's page: when it shows the request, its name and how far the answer is, and
// when only that the request is no longer active.
#include "dashboard/views/request_review.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "session/session_model.h"
#include "session/testing/test_support.h"

namespace vexa::dashboard::views {
namespace {

using session::Phase;
using Status = RequestReview::Status;

class RequestReviewTest : public session::testing::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        model = makeModel(own);
        model->setRegisteredConnectionRouteForTesting(settings::ConnectionRoute::apns);
    }
    void exchange(const std::string& signal, signaling::IncomingPushExchange::Answer answer = {}) {
        signaling::IncomingPushExchange e;
        e.id = Uuid::random();
        e.peerFingerprint = "ABCDEF0123456789";
        e.receivedAt = clock->now();
        e.generation = model->generation;
        e.signalDigest = session::computeSignalDigest(signal);
        e.answer = answer;
        model->pushExchange().incomingExchange().set(e);
    }
    std::shared_ptr<pairing::PairingIdentity> own = session::testing::identityOn(clock);
    std::shared_ptr<session::SessionModel> model;
};

TEST_F(RequestReviewTest, ShowsTheRequestOnlyWhileTheExchangeIsItsOwn) {
    const std::string signal = "GTS1.request";
    const auto generated = localizedFormat("device.generated.name", {"ABCDEF01"});
    struct Case {
        const char* name;
        std::function<void()> set;
        RequestReview review;
    };
    const std::vector<Case> cases = {
        {"no exchange", [] {}, {false, "", false, Status::preparing}},
        {"another request's exchange", [&] { exchange("GTS1.other"); }, {false, "", false, Status::preparing}},
        {"answering", [&] {
             exchange(signal);
             enter(*model, Phase::preparingAnswer);
         }, {true, generated, true, Status::preparing}},
        {"answer accepted", [&] {
             exchange(signal, signaling::IncomingPushExchange::Accepted{clock->now(), clock->now()});
             enter(*model, Phase::connecting);
         }, {true, generated, true, Status::establishing}},
        {"connected", [&] { enter(*model, Phase::connected); }, {true, generated, true, Status::connected}},
        {"left the answering phases", [&] { enter(*model, Phase::idle); }, {true, generated, false, Status::establishing}},
    };
    for (const auto& c : cases) {
        c.set();
        EXPECT_EQ(requestReview(model, signal), c.review) << c.name;
    }
    EXPECT_FALSE(requestReview(model, "GTS1." + std::string(4096, 'a')).shown) << "longer than a signal can be";
}

}  // namespace
}  // namespace vexa::dashboard::views
