// Posting to a local HTTPS stand-in of the push gateway.
#include "signaling/post.h"

#include <gtest/gtest.h>

#include "base/main_loop.h"
#include "signaling/testing/test_gateway_server.h"
#include "signaling/testing/test_support.h"

namespace vexa::signaling {
namespace {

using namespace testing;
using Case = APNSGatewayError::Case;

// What a finished run leaves behind: either a response or an error. The fixture and the tests wait
// on done before they read the other two.
struct Outcome {
    bool done = false;
    std::optional<HTTPResponse> response;
    std::exception_ptr error;
};

// Catches every exception and stores it, so a test can examine the failure after the task has
// ended. The outcome is shared because both the coroutine and the waiting test hold it.
Task<void> run(PreparedRequest request, std::shared_ptr<GatewaySession> session, std::shared_ptr<Outcome> out) {
    try {
        out->response = co_await APNSGateway::post(std::move(request), std::move(session));
    } catch (...) {
        out->error = std::current_exception();
    }
    // Set last, after the result is in place, since the waiting loop stops as soon as it sees
    // this.
    out->done = true;
}

// Rethrows the stored exception to test its type. The result is empty both when there was no error
// and when the error is of another type, so a test that expects an E fails in either case.
template <typename E>
std::optional<E> errorAs(const Outcome& outcome) {
    if (!outcome.error) return std::nullopt;
    try {
        std::rethrow_exception(outcome.error);
    } catch (const E& e) {
        return e;
    } catch (...) {}
    return std::nullopt;
}

class GatewayPost : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MainLoop::adoptCurrentThread(); }
    void SetUp() override {
        // Starts each test with an empty log watch, so that lastLine cannot return a line from an
        // earlier test.
        log.reset();
        pair.gateway = GatewaySettings{server.baseURL(), server.baseURL(), "https://fallback.example.test/push"};
    }

    // The order of these members matters: the server and the session are built from the
    // certificates, and the session also takes the clock. Destruction runs in reverse, so the
    // session goes before the server it talks to.
    TestCertificates certificates;
    GatewayStandIn server{certificates};
    // Time moves only when a test advances it, so request timeouts do not depend on how fast the
    // machine is.
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<GatewaySession> session = std::make_shared<GatewaySession>(clock, certificates.authorityFile());
    GatewayPair pair;
    LogWatch log;

    // Runs one request to its end by turning the main loop here, which lets tests read as plain
    // sequential code. Without a session of its own the call uses the fixture's, which trusts the
    // test authority.
    Outcome post(const PreparedRequest& request, const std::shared_ptr<GatewaySession>& on = nullptr) {
        auto outcome = std::make_shared<Outcome>();
        TaskHandle handle = spawn(run(request, on ? on : session, outcome));
        EXPECT_TRUE(MainLoop::runUntil([&] { return outcome->done; }));
        return *outcome;
    }
    // The smallest request the tests need. Its body doubles as a signal to the server's handler,
    // which can choose a reply by it.
    PreparedRequest simple(const std::string& body = "{}") {
        PreparedRequest r;
        r.url = server.baseURL() + "/push";
        r.headers = {{"Content-Type", "application/json"}};
        r.body = bytesOf(body);
        return r;
    }
    std::string lastLine() { return log.last(); }
};

// What the gateway checks of every post: the form of the body, both signatures and the expiry.
std::string problemsOf(const GatewayStandIn::Received& r, const PairingIdentity& sender) {
    if (r.method != "POST" || r.path != "/push") return "method or path";
    if (r.header("Content-Type") != "application/json") return "content type";
    // Parsing runs with exceptions off: malformed text gives a discarded value, which fails the
    // object check below instead of throwing out of the handler.
    const Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || body.size() != 2 || !body.contains("grant") || !body.contains("request"))
        return "body members";
    const auto grant = Envelope::fromJson(body["grant"]);
    const auto request = Envelope::fromJson(body["request"]);
    if (!grant || !request) return "envelopes";
    const Grant g = Grant::fromToken(grant->body);
    try {
        // The grant is checked with its owner's key and the request with the sender key the grant
        // names, so the chain runs from owner to sender to request.
        APNSGateway::verifySignature(grant->body, grant->signature, SigningPurpose::pushGrant,
                                     platform::crypto::Ed25519PublicKey(APNSGateway::decodeBase64URL(*g.owner)));
        APNSGateway::verifySignature(request->body, request->signature, SigningPurpose::pushRequest,
                                     platform::crypto::Ed25519PublicKey(APNSGateway::decodeBase64URL(g.sender)));
    } catch (const APNSGatewayError&) {
        return "signature";
    }
    // Valid signatures alone would only show that the envelopes agree with each other; this ties
    // them to the identity the test expects.
    if (g.sender != APNSGateway::signingKeyText(sender)) return "sender";
    const Bytes recordBytes = APNSGateway::decodeBase64URL(request->body);
    const PushRequest push = PushRequest::fromJson(Json::parse(recordBytes.begin(), recordBytes.end()));
    // A request refers to its grant by the grant's signature, so a request paired with a different
    // grant is caught here.
    if (push.grant != grant->signature) return "grant reference";
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The tests sign for 300 seconds ahead, and the bound allows 30 more. With now at 1000,
    // expiries from 1001 to 1330 pass.
    if (push.expires <= now || push.expires > now + 330) return "expiry";
    return "";
}

TEST_F(GatewayPost, EveryRequestShapeIsAcceptedByTheGateway) {
    // Real time is used here, not the test clock, because problemsOf compares the expiry with the
    // system clock.
    const Date now = std::chrono::system_clock::now();
    pair.time->now = now;
    const Date expiry = now + std::chrono::seconds(300);
    const auto bilateral = [&](Role app) { return pair.route(pair.sign(pair.grant(app, "bilateral-answer")), true); };
    const std::vector<std::pair<std::string, PreparedRequest>> requests{
        {"offer", APNSGateway::offerRequest(pair.gateway, pair.signal(), expiry,
                                            pair.route(pair.sign(pair.grant(Role::mac))), *pair.self, now, "Desk")},
        {"answer", APNSGateway::replyRequest(pair.gateway, pair.signal(), Uuid::random(), expiry, bilateral(Role::mac),
                                             *pair.self, std::nullopt, now)},
        {"enrollment-reply",
         APNSGateway::replyRequest(pair.gateway, APNSGateway::base64URL(Bytes(70, 3)), Uuid::random(), expiry,
                                   bilateral(Role::phone), *pair.self, pair.peer->publicKeyText(), now)},
    };
    std::vector<std::string> problems;
    server.handler = [&](const GatewayStandIn::Received& r) {
        // Findings are collected here and compared at the end, since the handler's reply is an
        // acceptance whatever it found.
        problems.push_back(problemsOf(r, *pair.self));
        return GatewayStandIn::Reply{};
    };
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        const Outcome outcome = post(request);
        ASSERT_FALSE(outcome.error);
        EXPECT_EQ(outcome.response->status, 200);
        EXPECT_EQ(lastLine(), "push.gateway.accepted requestID=" + APNSGateway::requestID(request) + " http=200");
    }
    // Three empty strings mean that no request had a problem and also that the server saw exactly
    // three.
    EXPECT_EQ(problems, (std::vector<std::string>{"", "", ""}));
}

TEST_F(GatewayPost, AnswersAreJudged) {
    // This text is 17 bytes long, so 495 blanks bring it to the limit of 512 and 496 take it one
    // past. Trailing blanks leave the JSON valid, so only the length decides between the first two
    // cases.
    const std::string accepted = R"({"accepted":true})";
    // The cases sit on the edges of the rules in post.cpp: 49 letters is one over the longest
    // reason, a digit or a blank spoils a reason entirely, and "Boom" is well formed but missing
    // from the loggable reasons, so it shows in the error and not in the log.
    const struct {
        const char* name;
        GatewayStandIn::Reply reply;
        std::optional<APNSGatewayError> error;  // none: accepted
        std::string logDetail;
    } cases[] = {
        {"512 bytes", {200, accepted + std::string(512 - accepted.size(), ' ')}, std::nullopt, "http=200"},
        {"513 bytes",
         {200, accepted + std::string(513 - accepted.size(), ' ')},
         APNSGatewayError(Case::invalidResponse),
         "invalid-response"},
        {"long 429", {429, std::string(600, 'x')}, APNSGatewayError::gateway(429, std::nullopt), "http=429"},
        {"429 with reason",
         {429, R"({"error":"TooManyRequests"})"},
         APNSGatewayError::gateway(429, "TooManyRequests"),
         "http=429 reason=TooManyRequests"},
        {"410 unregistered",
         {410, R"({"error":"Unregistered"})"},
         APNSGatewayError::gateway(410, "Unregistered"),
         "http=410 reason=Unregistered"},
        {"49 letters",
         {410, R"({"error":")" + std::string(49, 'U') + R"("})"},
         APNSGatewayError::gateway(410, std::nullopt),
         "http=410"},
        {"reason with a digit",
         {410, R"({"error":"Gone2"})"},
         APNSGatewayError::gateway(410, std::nullopt),
         "http=410"},
        {"reason with a blank",
         {410, R"({"error":"Gone away"})"},
         APNSGatewayError::gateway(410, std::nullopt),
         "http=410"},
        {"own reason word", {500, R"({"error":"Boom"})"}, APNSGatewayError::gateway(500, "Boom"), "http=500"},
        {"refused", {200, R"({"accepted":false})"}, APNSGatewayError(Case::invalidResponse), "invalid-response"},
        {"not JSON", {200, "OK"}, APNSGatewayError(Case::invalidResponse), "invalid-response"},
        {"redirect",
         {301, "", {{"Location", "https://elsewhere.test/push"}}},
         APNSGatewayError::gateway(301, std::nullopt),
         "http=301"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so that the count below covers this request alone.
        server.received.clear();
        server.handler = [&](const GatewayStandIn::Received&) { return c.reply; };
        const PreparedRequest request = simple();
        const Outcome outcome = post(request);
        EXPECT_EQ(server.received.size(), 1u);  // nothing retried, no redirection followed
        if (!c.error) {
            EXPECT_FALSE(outcome.error);
            EXPECT_EQ(lastLine(),
                      "push.gateway.accepted requestID=" + APNSGateway::requestID(request) + " " + c.logDetail);
            continue;
        }
        // Comparing optionals also catches a missing error or one of another type, because errorAs
        // is then empty while c.error is not.
        EXPECT_EQ(errorAs<APNSGatewayError>(outcome), c.error);
        EXPECT_EQ(lastLine(), "push.gateway.failed requestID=" + APNSGateway::requestID(request) + " " + c.logDetail);
    }
}

TEST_F(GatewayPost, AcceptedLinesNameTheServiceIdentifiers) {
    // Written in lower case on purpose: the log lines expected below have it in upper case, which
    // shows that the value was parsed and printed anew.
    const std::string uuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    server.handler = [&](const GatewayStandIn::Received& r) {
        GatewayStandIn::Reply reply;
        // The body selects the fault: "bad" brings an apns-id that is no UUID, and "long" an
        // apns-unique-id of 129 characters, one more than diagnosticsHeader accepts.
        reply.headers = {{"apns-id", r.body == "\"bad\"" ? "not-a-uuid" : uuid},
                         {"apns-unique-id", r.body == "\"long\"" ? std::string(129, 'z') : "delivery-1"}};
        return reply;
    };
    PreparedRequest plain = simple();
    post(plain);
    // The server sent a delivery identifier here too; ending at the apnsID shows that it was left
    // out because the request did not ask for it.
    EXPECT_TRUE(lastLine().ends_with(" http=200 apnsID=3F2504E0-4F89-11D3-9A0C-0305E82C3301")) << lastLine();

    PreparedRequest diagnosed = simple();
    diagnosed.headers.emplace_back("X-VEXA-Diagnostics", "apns-delivery-v1");
    const Outcome outcome = post(diagnosed);
    // The same response is judged against two requests, so the differing results can only come
    // from the request's diagnostics header.
    EXPECT_EQ(APNSGateway::diagnosticsHeader(*outcome.response, diagnosed), "delivery-1");
    EXPECT_EQ(APNSGateway::diagnosticsHeader(*outcome.response, plain), std::nullopt);
    EXPECT_TRUE(lastLine().ends_with(" apnsID=3F2504E0-4F89-11D3-9A0C-0305E82C3301 deliveryID=delivery-1"))
        << lastLine();

    PreparedRequest odd = simple("\"bad\"");
    odd.headers.emplace_back("X-VEXA-Diagnostics", "apns-delivery-v1");
    post(odd);
    // A malformed apns-id is left out without failing the post, and the delivery identifier is
    // still logged.
    EXPECT_EQ(lastLine(),
              "push.gateway.accepted requestID=" + APNSGateway::requestID(odd) + " http=200 deliveryID=delivery-1");
    PreparedRequest longID = simple("\"long\"");
    longID.headers.emplace_back("X-VEXA-Diagnostics", "apns-delivery-v1");
    EXPECT_EQ(APNSGateway::diagnosticsHeader(*post(longID).response, longID), std::nullopt);
}

TEST_F(GatewayPost, TimeOutsCancellationAndConnectionFailures) {
    // With this reply a request stays open until the timer or the caller ends it.
    server.handler = [](const GatewayStandIn::Received&) { return GatewayStandIn::Reply{200, "", {}, true}; };
    auto outcome = std::make_shared<Outcome>();
    const PreparedRequest request = simple();
    TaskHandle handle = spawn(run(request, session, outcome));
    // Waits for the request to arrive before moving the clock. By then send has scheduled its
    // timer, since it does so before sending.
    ASSERT_TRUE(MainLoop::runUntil([&] { return !server.received.empty(); }));
    // The timeout must fall between the two steps: nothing may happen at 29 seconds, and the
    // request must have failed at 31. Draining the loop in between gives a premature timeout the
    // chance to show.
    clock->advance(std::chrono::seconds(29));
    MainLoop::drain();
    EXPECT_FALSE(outcome->done);
    clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(MainLoop::runUntil([&] { return outcome->done; }));
    auto timeout = errorAs<GatewayNetworkError>(*outcome);
    ASSERT_TRUE(timeout.has_value());
    // The timer stops the request by cancelling it, so this checks that the cancellation is
    // reported as a timeout.
    EXPECT_TRUE(timeout->isTimeout());
    EXPECT_EQ(lastLine(), "push.gateway.failed requestID=" + APNSGateway::requestID(request) +
                              " urlError=" + std::to_string(G_IO_ERROR_TIMED_OUT));

    auto cancelled = std::make_shared<Outcome>();
    TaskHandle second = spawn(run(simple(), session, cancelled));
    // The timed-out request is still counted, so the second arrival makes two.
    ASSERT_TRUE(MainLoop::runUntil([&] { return server.received.size() == 2; }));
    // Cancelled by the caller this time, which must surface as CancellationError and not as a
    // network error.
    second.cancel();
    ASSERT_TRUE(MainLoop::runUntil([&] { return cancelled->done; }));
    EXPECT_TRUE(errorAs<CancellationError>(*cancelled).has_value());

    // Nothing listens on the port any more.
    PreparedRequest closed = simple();
    {
        GatewayStandIn gone(certificates);
        closed.url = gone.baseURL() + "/push";
    }
    auto refused = errorAs<GatewayNetworkError>(post(closed));
    ASSERT_TRUE(refused.has_value());
    // Only the start of the line is checked, which leaves the exact error code open.
    EXPECT_TRUE(
        lastLine().starts_with("push.gateway.failed requestID=" + APNSGateway::requestID(closed) + " urlError="));
}

TEST_F(GatewayPost, AGatewayWithAnUntrustedCertificateIsRefused) {
    auto untrusting = std::make_shared<GatewaySession>(clock);  // the system's authorities only
    const Outcome outcome = post(simple(), untrusting);
    auto error = errorAs<GatewayNetworkError>(outcome);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), "tls");
    // The certificate is refused during the TLS handshake, before any HTTP request is sent, so the
    // server must have recorded nothing.
    EXPECT_TRUE(server.received.empty());
}

// A handshake per request would cost each push several milliseconds of TLS set-up.
TEST_F(GatewayPost, RequestsOnOneSessionShareItsConnection) {
    // Each post finishes before the next begins, so the connection is idle and can be reused. This
    // depends on the idempotent flag that send puts on its messages.
    for (int i = 0; i < 3; ++i) {
        const Outcome outcome = post(simple());
        ASSERT_TRUE(outcome.response) << "request " << i;
    }
    ASSERT_EQ(server.received.size(), 3u);
    // Guards the two comparisons below, which would also hold if the ports had all been left at
    // zero.
    EXPECT_NE(server.received[0].clientPort, 0);
    EXPECT_EQ(server.received[1].clientPort, server.received[0].clientPort);
    EXPECT_EQ(server.received[2].clientPort, server.received[0].clientPort);
}

}  // namespace
}  // namespace vexa::signaling
