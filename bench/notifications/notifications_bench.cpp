// Program reports in shell output: 200 MB through a trusted tab into its page, once carrying 100,000
// reports and once the same number of bytes without any, in the same run. The first rate should stay
// close to the second (reports are parsed in the page and only status changes come back).
// Needs a display: scripts/test-env build/bench/notifications_bench
#include "base/testing/build_tree.h"
#include <benchmark/benchmark.h>

#include "../terminal/page_rig.h"

using namespace vexa;
using namespace vexa::terminal;
using vexa::terminal::bench::Rig;

namespace {

constexpr std::size_t kReports = 100000;
constexpr std::size_t kStride = (200u << 20) / kReports;  // one report in each stride of output
constexpr std::size_t kTotal = kStride * kReports;       // 200 MB, to a whole number of strides

struct Trusted final : TrustedTerminalList {
    void registerTab(const Uuid&, pid_t, std::weak_ptr<LocalTerminalSession>) override {}
    void remove(const Uuid&) override {}
};

// kTotal bytes of lines, with a report every kStride bytes; without reports each one is
// replaced by as many plain characters, so both files are the same size and line structure.
std::filesystem::path writeOutput(const std::filesystem::path& home, bool reports) {
    const auto path = home / (reports ? "reports.out" : "plain.out");
    std::ofstream out(path, std::ios::binary);
    const std::string reportTexts[] = {"\033]7770;state=working:id=build:app=bench\007",
                                       "\033]7770;state=blocked:kind=question:id=build\007"};
    std::string line = "benchmark line 0123456789 abcdefghijklmnopqrstuvwxyz\r\n";
    for (std::size_t i = 0; i < kReports; ++i) {
        const std::string& report = reportTexts[i % 2];
        std::string chunk = reports ? report : std::string(report.size(), 'r');
        while (chunk.size() + line.size() <= kStride) chunk += line;
        chunk.append(kStride - chunk.size(), '.');
        out << chunk;
    }
    return path;
}

// Argument: 1 with reports, 0 the same bytes without.
void BM_ShellOutputWithProgramReports(benchmark::State& state) {
    Rig rig;
    const auto output = writeOutput(rig.home, state.range(0) != 0);
    // Waits for a go file so that the shell's start is not timed; then prints the file raw.
    const auto go = rig.home / "go";
    const auto shell = rig.script("flood.sh", "stty -opost -echo\nwhile [ ! -e '" + go.string() +
                                                  "' ]; do sleep 0.01; done\ncat '" + output.string() +
                                                  "'\nsleep 60");
    std::size_t statusChanges = 0;
    for (auto _ : state) {
        std::filesystem::remove(go);
        rig.open(shell, std::make_shared<Trusted>());
        MainLoop::runUntil([&] { return rig.pageReady(); }, std::chrono::seconds(20));
        auto counting = rig.session->programStatus().observe([&](const auto&) { ++statusChanges; });
        const auto start = std::chrono::steady_clock::now();
        std::ofstream(go) << "";
        std::size_t consumed = 0;
        rig.session->display()->onOutputConsumed = [&](std::size_t n) { consumed += n; };
        MainLoop::runUntil([&] { return consumed >= kTotal; }, std::chrono::seconds(600));
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        if (consumed < kTotal) state.SkipWithError("the page did not take all output");
        rig.session->close("terminal.closed.message", false);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
    state.counters["status_changes"] = static_cast<double>(statusChanges) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ShellOutputWithProgramReports)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vexa::terminal::bench::runPageBenchmarks(argc, argv, "notifications_bench"); }
