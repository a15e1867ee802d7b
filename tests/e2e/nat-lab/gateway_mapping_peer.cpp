// One connection's router mapping in the lab's client namespace, driven line by line on standard input:
//   (start)       binds a UDP socket, learns its public endpoint from the STUN server, prepares the
//                 description and prints "endpoints A:P ..." and "socket PORT"
//   open N        opens the mapping for the first N endpoints; prints "opened true|false"
//   stop          stops the session; prints "stopped" once its worker has ended (the router's removal
//                 may still be under way: the loop turns on until "exit" or the end of the input)
// Every "gateway.mapping." log line is printed as it is written. The session is the connection's own with
// the default route and router requests; only the ICE proof is this socket's port (the engine's proof is
// checked against the engine elsewhere).
//
// With ROUTER the session's route names that address as the router instead of the default route's
// gateway (a router off the client's subnet, to which nothing may be sent).
//
// usage: gateway_mapping_peer STUN-ADDRESS [ROUTER]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/task.h"
#include "diagnostics/gateway_allocation.h"
#include "diagnostics/gateway_mapping_session.h"
#include "diagnostics/stun_port_observation.h"

using namespace vexa;
using namespace vexa::diagnostics;

namespace {

std::uint16_t localPort(int socket) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
}

Task<std::optional<std::uint16_t>> proveSocket(std::uint16_t port) { co_return port; }

Task<std::optional<GatewayLANRoute>> routeThrough(std::string router, std::string address) {
    auto route = GatewayMappingSession::routeToward(address);
    if (route) route->gateway = std::move(router);
    co_return std::move(route);
}

Task<void> openAndPrint(std::weak_ptr<GatewayMappingSession> weak, int count) {
    const bool opened = co_await GatewayMappingSession::open(weak, count);
    std::cout << "opened " << (opened ? "true" : "false") << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: gateway_mapping_peer STUN-ADDRESS [ROUTER]\n";
        return 2;
    }
    MainLoop::adoptCurrentThread();
    const std::string stunServer = argv[1];

    const auto route = GatewayMappingSession::routeToward(stunServer);
    if (!route) {
        std::cout << "no route" << std::endl;
        return 1;
    }
    const auto index = STUNPortObservation::interfaceIndex(route->localAddress);
    const int socket = index ? STUNPortObservation::boundSocket(route->localAddress, *index) : -1;
    if (socket < 0) {
        std::cout << "no socket" << std::endl;
        return 1;
    }
    const auto port = localPort(socket);
    STUNPortObservation::Worker worker(std::chrono::seconds(2));
    const auto mapped = STUNPortObservation::mappedEndpoint(socket, stunServer, 3478, worker);
    if (!mapped) {
        std::cout << "no STUN answer" << std::endl;
        return 1;
    }
    std::ostringstream description;
    description << "v=0\r\na=candidate:1 1 udp 2122260223 " << route->localAddress << ' ' << port << " typ host\r\n"
                << "a=candidate:2 1 udp 1686052607 " << mapped->ip << ' ' << mapped->port << " typ srflx raddr "
                << route->localAddress << " rport " << port << "\r\n";

    std::size_t printed = 0;
    auto printLog = [&printed] {
        const auto entries = DebugLogStore::shared().entries();
        for (; printed < entries.size(); ++printed)
            if (auto at = entries[printed].line.find("gateway.mapping."); at != std::string::npos)
                std::cout << "log " << entries[printed].line.substr(at) << std::endl;
    };
    auto logged = DebugLogStore::shared().objectWillChange().connect(printLog);

    GatewayMappingSession::Route routeOf = GatewayMappingSession::defaultRoute;
    if (argc == 3) routeOf = [router = std::string(argv[2])](std::string address) { return routeThrough(router, address); };
    auto session = GatewayMappingSession::create(
        routeOf, [port](std::string, std::string) { return proveSocket(port); },
        defaultAllocate);
    std::cout << "socket " << port << std::endl;
    std::cout << "endpoints";
    for (const auto& endpoint : session->prepare(description.str())) std::cout << ' ' << endpoint;
    std::cout << std::endl;

    std::vector<TaskHandle> tasks;
    // Standard input is read on a thread of its own; the main loop turns until a command has arrived.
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
        if (command.starts_with("open ")) {
            tasks.push_back(spawn(openAndPrint(session, std::stoi(command.substr(5)))));
        } else if (command == "verified") {
            session->markVerified();
            std::cout << "verified" << std::endl;
        } else if (command == "stop") {
            session->stop();
            // The release runs on the router queues; the active table empties once the worker has ended.
            MainLoop::runUntil([] { return GatewayMappingSession::activeSockets().empty(); });
            printLog();
            std::cout << "stopped" << std::endl;
        } else if (command == "exit") {
            break;
        }
    }
    close(socket);
    std::cout.flush();
    _exit(0);
}
