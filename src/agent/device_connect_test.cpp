// An agent's connect to a paired computer whose last link had ended: the link's model still reads "ended"
// until the start that the connect schedules has reset it, so the connect waits for that start's outcome.
#include <gtest/gtest.h>

#include "agent/mcp_service.h"
#include "agent/testing/agent_sessions.h"
#include "protocol/url_error.h"
#include "lan/lan_connection_rules.h"
#include "routes/outgoing_connections.h"

namespace vexa::agent {
namespace {

using Json = nlohmann::json;
using session::Phase;
using LocalDirectRoute = routes::OutgoingConnections::LocalDirectRoute;

class AgentReconnectTest : public testing::AgentSessions {
public:
    // What the direct route does with the reset link: connect it again, or fail.
    enum class Route { connects, fails };

    void SetUp() override {
        AgentSessions::SetUp();
        own = makeOwnModel();
        own->setUsesSTUN(false);
        auto rules = lan::LANConnectionRules::load(*own->cloudPreferences());
        rules.isEnabled = true;
        rules.save(*own->cloudPreferences());
        peerID = host.identity->fingerprint();
        routes::OutgoingConnections::LocalDiscovery discovery;
        discovery.availableRoutes = [] { return std::vector{LocalDirectRoute::sameNetwork}; };
        discovery.connect = [this](routes::OutgoingConnections::Link link, LocalDirectRoute) {
            ++attempts;
            phaseAtAttempt = link.model->phase.get();
            return route == Route::connects ? reconnect(link.model, peerID) : refuse();
        };
        connections = routes::OutgoingConnections::create(own, discovery);
        connections->links.set({{peerID, "Studio", viewer.model}});
        const auto registration = *viewer.identity->registrationID(peerID);
        settings.update([&](MCPSettings::Configuration& config) {
            config = {};
            config.enabled = true;
            config.common = {MCPCommonAccess::connect};
            config.enabledDevices = {registration.string()};
        });
        service = makeService(connections);
    }
    void TearDown() override {
        service.reset();
        for (const auto& l : connections->links.get()) l.model->cancelExchange();
        connections.reset();
        own.reset();
        AgentSessions::TearDown();
    }

    // Plain functions, not capturing lambdas: `connect` drops its closure before the task first runs.
    static Task<bool> reconnect(std::shared_ptr<session::SessionModel> model, std::string peer) {
        model->isConnectingToPeer().set(true);
        pairing::ConnectionSignaling keys;
        keys.peer.fingerprint = std::move(peer);
        model->setSignalingKeysForTesting(keys);
        model->phase.set(Phase::connected);
        co_return true;
    }
    static Task<bool> refuse() {
        throw protocol::URLError(protocol::URLErrorCode::cannotConnectToHost);
        co_return false;
    }

    // The connect call, its polling turned by the test clock until it ends. The clock stands while the
    // start runs, so that a slow machine cannot run the connect out of its time meanwhile.
    std::shared_ptr<session::testing::Outcome<Json>> connect() {
        // The call holds its session's authorization weakly, as the agent's session does.
        MacMCPService::Call request{MCPTool::connect, Json{{"peer_id", peerID}}, authorization, "Test agent", {}, {}};
        auto outcome = session::testing::start(MacMCPService::callTool(service, std::move(request)));
        MainLoop::runUntil(
            [&] {
                if (outcome->done) return true;
                if (!connections->hasScheduledStart(peerID)) clock->advance(std::chrono::milliseconds(50));
                return false;
            },
            std::chrono::seconds(30));
        return outcome;
    }

    std::shared_ptr<session::SessionModel> own;
    std::shared_ptr<routes::OutgoingConnections> connections;
    std::shared_ptr<MacMCPService> service;
    std::shared_ptr<MCPAuthorization> authorization = std::make_shared<MCPAuthorization>();
    std::string peerID;
    Route route = Route::connects;
    int attempts = 0;
    std::optional<Phase> phaseAtAttempt;
};

TEST_F(AgentReconnectTest, AConnectAfterTheLinkEndedWaitsForTheStartItBegan) {
    struct Case {
        const char* name;
        Route route;
        bool connected;
    };
    for (const Case c : {Case{"the start connects", Route::connects, true},
                         Case{"the start fails", Route::fails, false}}) {
        SCOPED_TRACE(c.name);
        route = c.route;
        attempts = 0;
        phaseAtAttempt.reset();
        viewer.model->phase.set(Phase::ended);
        ASSERT_FALSE(viewer.model->exchangeError().has_value()) << "the old link ended without an error";

        const auto outcome = connect();
        ASSERT_TRUE(outcome->done);
        std::string failure;
        if (outcome->error) {
            try {
                std::rethrow_exception(outcome->error);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        if (c.connected) {
            EXPECT_EQ(failure, "");
            if (outcome->value.has_value()) {
                EXPECT_EQ(Json::parse((*outcome->value)[0]["text"].get<std::string>()), (Json{{"state", "connected"}}));
            }
        } else {
            // The start's own failure, which the reset link now holds, not the old link's end.
            EXPECT_NE(failure, "Connection ended.");
            ASSERT_TRUE(viewer.model->exchangeError().has_value());
            EXPECT_EQ(failure, *viewer.model->exchangeError());
        }
        EXPECT_EQ(attempts, 1) << "the connect began one start over the direct route";
        EXPECT_EQ(phaseAtAttempt, std::optional(Phase::idle)) << "the start reset the ended link before its attempt";
        EXPECT_FALSE(connections->hasScheduledStart(peerID));
        EXPECT_TRUE(service->pendingConnection().empty());
    }
}

}  // namespace
}  // namespace vexa::agent
