// The STUN port observation from the lab's client: three calls at once toward the two named servers,
// their names asked of the lab's name server. Prints one line per call as it ends, in the order they end:
//   call N ADDRESS|none MS      (MS: milliseconds since the calls began)
//
// usage: stun_observation_peer SECONDARY-HOST TERTIARY-HOST NAME-SERVER
#include <chrono>
#include <iostream>
#include <string>

#include "base/main_loop.h"
#include "base/task.h"
#include "diagnostics/stun_port_observation.h"

using namespace vexa;
using namespace vexa::diagnostics;

namespace {

Task<void> callAndPrint(int n, STUNPortObservation::Servers servers, std::chrono::steady_clock::time_point began,
                        int& ended) {
    const auto answer = co_await STUNPortObservation::differingPortsAddress(std::move(servers));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    std::cout << "call " << n << ' ' << answer.value_or("none") << ' ' << ms << std::endl;
    ++ended;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: stun_observation_peer SECONDARY-HOST TERTIARY-HOST NAME-SERVER\n";
        return 2;
    }
    MainLoop::adoptCurrentThread();
    const STUNPortObservation::Servers servers{argv[1], argv[2], argv[3]};
    const auto began = std::chrono::steady_clock::now();
    int ended = 0;
    std::vector<TaskHandle> calls;
    for (int n = 1; n <= 3; ++n) calls.push_back(spawn(callAndPrint(n, servers, began, ended)));
    MainLoop::runUntil([&] { return ended == 3; }, std::chrono::seconds(10));
    return ended == 3 ? 0 : 1;
}
