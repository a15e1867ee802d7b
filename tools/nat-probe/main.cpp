// One NAT diagnosis in the network namespace this is started in, as the diagnosis sheet runs it.
//
//   vexa-nat-probe [--primary HOST] [--secondary HOST] [--tertiary HOST]
//
// The hosts replace the default STUN servers' names for this run. Prints "stage NAME" as each stage
// starts, then "summary CASE" and last "code CODE"; exits 0 with a result, 2 on bad arguments.
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/user_defaults.h"
#include "diagnostics/nat_probe.h"

using namespace vexa;
using namespace vexa::diagnostics;

int main(int argc, char** argv) {
    auto hosts = NATProbe::Hosts::of(*UserDefaults::standard());
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& option = arguments[i];
        std::string* host = option == "--primary"     ? &hosts.primary
                            : option == "--secondary" ? &hosts.secondary
                            : option == "--tertiary"  ? &hosts.tertiary
                                                      : nullptr;
        if (!host || i + 1 == arguments.size() || arguments[i + 1].empty()) {
            std::cerr << "usage: vexa-nat-probe [--primary HOST] [--secondary HOST] [--tertiary HOST]\n";
            return 2;
        }
        *host = arguments[++i];
    }
    std::mutex mutex;
    const auto progress = [&mutex](NATDiagnosis::Stage stage) {
        std::lock_guard lock(mutex);
        std::cout << "stage " << NATDiagnosis::name(stage) << std::endl;
    };
    NATProbe::Worker worker(NATProbe::runBudget);
    const auto diagnosis = NATProbe::runBlocking(progress, worker, hosts);
    std::cout << "summary " << NATDiagnosis::name(diagnosis.summary()) << '\n'
              << "code " << diagnosis.code() << std::endl;
    return 0;
}
