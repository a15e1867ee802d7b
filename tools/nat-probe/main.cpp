// One NAT diagnosis in the network namespace this is started in, as the diagnosis sheet runs it.
//
//   vexa-nat-probe [--router] [--primary HOST] [--secondary HOST] [--tertiary HOST]
//
// The hosts replace the default STUN servers' names for this run; --router asks the router about port
// mapping too. Prints "stage NAME" as each stage starts, then "summary CASE" and last "code CODE"; exits 0
// with a result, 2 on bad arguments.
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "diagnostics/nat_probe.h"

using namespace vexa;
using namespace vexa::diagnostics;

namespace {

Task<void> runProbe(bool router, NATProbe::Progress progress, NATProbe::Hosts hosts,
                    std::optional<NATDiagnosis>* out) {
    auto run = NATProbe::run(router, std::move(progress), std::move(hosts));
    *out = co_await std::move(run);
}

}  // namespace

int main(int argc, char** argv) {
    auto hosts = NATProbe::Hosts::of(*UserDefaults::standard());
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    bool router = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& option = arguments[i];
        if (option == "--router") {
            router = true;
            continue;
        }
        std::string* host = option == "--primary"     ? &hosts.primary
                            : option == "--secondary" ? &hosts.secondary
                            : option == "--tertiary"  ? &hosts.tertiary
                                                      : nullptr;
        if (!host || i + 1 == arguments.size() || arguments[i + 1].empty()) {
            std::cerr << "usage: vexa-nat-probe [--router] [--primary HOST] [--secondary HOST] [--tertiary HOST]\n";
            return 2;
        }
        *host = arguments[++i];
    }
    std::mutex mutex;
    const auto progress = [&mutex](NATDiagnosis::Stage stage) {
        std::lock_guard lock(mutex);
        std::cout << "stage " << NATDiagnosis::name(stage) << std::endl;
    };
    // The run as the diagnosis sheet starts it, on a main loop of this thread.
    MainLoop::adoptCurrentThread();
    std::optional<NATDiagnosis> diagnosis;
    auto task = spawn(runProbe(router, progress, hosts, &diagnosis));
    MainLoop::runUntil([&] { return diagnosis.has_value(); }, std::chrono::minutes(2));
    if (!diagnosis) {
        std::cerr << "vexa-nat-probe: the run did not end\n";
        return 1;
    }
    std::cout << "summary " << NATDiagnosis::name(diagnosis->summary()) << '\n'
              << "code " << diagnosis->code() << std::endl;
    return 0;
}
