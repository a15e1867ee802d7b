// One side of a peer connection in a lab client behind its own router: a Transport on the real engine
// whose STUN server is the default one (so its router mapping runs), driven line by line on standard
// input. Descriptions travel as JSON strings on one line.
//   offer                 prints "offer <json>"
//   answer <json>         prints "answer <json>"
//   accept <json>         prints "accepted"
//   pair                  prints "pair LOCAL-TYPE ADDRESS:PORT REMOTE-TYPE ADDRESS:PORT" (the selected pair)
//   close                 prints "closed"
// Unsolicited: "event connected|failed|disconnected" and every "gateway.mapping." log line as "log ...".
//
// usage: mapped_transport_peer STUN-HOST
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "base/wire.h"
#include "diagnostics/gateway_mapping_session.h"
#include "diagnostics/stun_port_observation.h"
#include "platform/webrtc/engine_choice.h"
#include "transport/transport.h"
#include "transport/engine_link.h"

using namespace vexa;
using namespace vexa::transport;

namespace {

struct Printer : TransportObserver {
    void transportEvent(const TransportEvent& e) override {
        if (e.kind == TransportEvent::Kind::connected) std::cout << "event connected" << std::endl;
        if (e.kind == TransportEvent::Kind::failed) std::cout << "event failed" << std::endl;
        if (e.kind == TransportEvent::Kind::disconnected) std::cout << "event disconnected" << std::endl;
    }
};

std::string endpointOf(const std::optional<ConnectionStatistics::Candidate>& c) {
    if (!c) return "none none";
    return c->candidateType.value_or("?") + " " + c->address.value_or("?") + ":" +
           (c->port ? std::to_string(*c->port) : "?");
}

Task<void> run(std::shared_ptr<Transport> transport, std::string command, std::string stunURL) {
    const auto space = command.find(' ');
    const auto op = command.substr(0, space);
    std::string sdp;
    if (space != std::string::npos) sdp = wire::parse(command.substr(space + 1))->get<std::string>();
    try {
        if (op == "offer") {
            auto task = transport->createSessionDescription(std::nullopt, stunURL, std::nullopt);
            const auto offer = co_await std::move(task);
            std::cout << "offer " << wire::dump(wire::Json(offer)) << std::endl;
        } else if (op == "answer") {
            auto task = transport->createSessionDescription(sdp, stunURL, std::nullopt);
            const auto answer = co_await std::move(task);
            std::cout << "answer " << wire::dump(wire::Json(answer)) << std::endl;
        } else if (op == "accept") {
            auto task = transport->acceptAnswer(sdp);
            co_await std::move(task);
            std::cout << "accepted" << std::endl;
        } else if (op == "pair") {
            auto task = transport->connectionStatistics(std::nullopt, true);
            const auto s = co_await std::move(task);
            std::cout << "pair " << endpointOf(s.localCandidate) << ' ' << endpointOf(s.remoteCandidate) << std::endl;
        } else if (op == "close") {
            auto task = transport->close();
            co_await std::move(task);
            std::cout << "closed" << std::endl;
        }
    } catch (const std::exception& e) {
        std::cout << "error " << op << ' ' << e.what() << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: mapped_transport_peer STUN-HOST\n";
        return 2;
    }
    MainLoop::adoptCurrentThread();
    auto defaults = UserDefaults::inMemory();
    diagnostics::primarySTUNHost.set(*defaults, argv[1]);
    const auto stunURL = diagnostics::GatewayMappingSession::defaultSTUNURL(*defaults);

    std::size_t printed = 0;
    auto printLog = [&printed] {
        const auto entries = DebugLogStore::shared().entries();
        for (; printed < entries.size(); ++printed)
            if (auto at = entries[printed].line.find("gateway.mapping."); at != std::string::npos)
                std::cout << "log " << entries[printed].line.substr(at) << std::endl;
    };
    auto logged = DebugLogStore::shared().objectWillChange().connect(printLog);

    auto transport = Transport::create(transport::createEngineLink(), Clock::system(), defaults);
    auto printer = std::make_shared<Printer>();
    transport->setObserver(printer);
    std::cout << "ready" << std::endl;

    std::mutex mutex;
    std::deque<std::string> commands;
    std::thread input([&] {
        std::string text;
        while (std::getline(std::cin, text)) {
            std::lock_guard lock(mutex);
            commands.push_back(text);
        }
        std::lock_guard lock(mutex);
        commands.push_back("exit");
    });
    input.detach();
    std::vector<TaskHandle> tasks;
    for (;;) {
        MainLoop::runUntil([&] {
            std::lock_guard lock(mutex);
            return !commands.empty();
        }, std::chrono::hours(1));
        std::string command;
        {
            std::lock_guard lock(mutex);
            command = commands.front();
            commands.pop_front();
        }
        if (command == "exit") break;
        tasks.push_back(spawn(run(transport, command, stunURL)));
    }
    // The router's removal runs on its queues after the close: give it the time it needs.
    MainLoop::runUntil([] { return diagnostics::GatewayMappingSession::activeSockets().empty(); },
                       std::chrono::seconds(5));
    printLog();
    std::cout.flush();
    _exit(0);
}
