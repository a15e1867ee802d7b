// 500 MB of a shell's output into a background tab's page, beside its anchor: the same bytes made inside
// the page itself, which is what the terminal takes without the application. Both count what the page
// parsed and check its digest; the tab's run also reports how often the display paused the shell, the most
// it queued and how far the app's resident memory grew. Needs a display:
//   scripts/test-env build/bench/terminal_flow_bench
// (tests/terminal_e2e_tests checks the same flow's back-pressure and lossless delivery on a few MB.)
//
// Figures (Xvfb, software GL, 15 cores shared with builds and other test runs, load 47-61; one run each):
//   shell into a background tab   76.4 s, 6.2 MiB/s, 3,680 pause switches, at most 272 KiB queued,
//                                 resident memory up 1.0 MiB
//   made in the page (anchor)     24.0 s, 19.9 MiB/s
// The tab takes output at 0.31 of what the page parses by itself: the app's part of the path (the shell
// helper's frames, the display's queue, the page calls with their text parts) costs twice the parsing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "page_rig.h"

using namespace vexa;
using namespace vexa::terminal;
using vexa::terminal::bench::Rig;
using platform::webview::Json;
using platform::webview::ScriptResult;

namespace {

constexpr std::size_t kTotal = 500'000'000;
const std::string kLine = "vexa flow control 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// FNV-1a of the first `total` bytes of the line repeated, as the page counts them.
std::uint32_t expectedDigest(std::size_t total) {
    const std::string unit = kLine + "\n";
    std::uint32_t digest = 0x811c9dc5;
    for (std::size_t i = 0; i < total; ++i) {
        digest ^= static_cast<unsigned char>(unit[i % unit.size()]);
        digest *= 0x01000193;
    }
    return digest;
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::optional<ScriptResult> call(Rig& rig, const std::string& body, const Json& arguments,
                                 std::chrono::seconds limit) {
    std::optional<ScriptResult> result;
    rig.session->display()->surface().webView().callAsync(body, arguments,
                                                          [&](const ScriptResult& r) { result = r; });
    MainLoop::runUntil([&] { return result.has_value(); }, limit);
    return result;
}

// What a fresh page counted; an error on the state when it is not every byte.
bool checkCounted(benchmark::State& state, const std::optional<ScriptResult>& counted, std::uint32_t digest) {
    if (!counted || !counted->ok || !counted->value.is_object()) {
        state.SkipWithError("the page gave no count");
        return false;
    }
    if (counted->value["bytes"].get<std::size_t>() != kTotal) {
        state.SkipWithError("the page did not count every byte");
        return false;
    }
    if (counted->value["digest"].get<std::uint32_t>() != digest) {
        state.SkipWithError("the page counted other bytes");
        return false;
    }
    return true;
}

void hide(Rig& rig) {
    TerminalWebView::Inputs hidden;
    hidden.isSelected = false;
    rig.view->update(hidden);
}

// A shell in a background tab: vexa-shell, the display's queue with its pause, and the page.
void BM_ShellIntoBackgroundTab(benchmark::State& state) {
    const auto digest = expectedDigest(kTotal);
    Rig rig;
    // Waits for a go file so that the shell's start is not timed.
    const auto go = rig.home / "go";
    const auto shell = rig.script("flood.sh", "stty -opost -echo\nwhile [ ! -e '" + go.string() +
                                                  "' ]; do sleep 0.01; done\nyes '" + kLine + "' | head -c " +
                                                  std::to_string(kTotal) + "\nsleep 30");
    for (auto _ : state) {
        std::filesystem::remove(go);
        rig.open(shell);
        MainLoop::runUntil([&] { return rig.pageReady(); }, std::chrono::seconds(20));
        hide(rig);
        auto display = rig.session->display();
        std::size_t consumed = 0, switches = 0, maxQueued = 0;
        display->onOutputConsumed = [&](std::size_t n) { consumed += n; };
        auto tabHandler = display->onOutputPressureChange;
        display->onOutputPressureChange = [&, tabHandler](bool on) {
            ++switches;
            maxQueued = std::max(maxQueued, display->queuedBytes());
            tabHandler(on);
        };
        const long rssBefore = residentKiB();
        long rssMax = rssBefore;
        auto sampled = std::chrono::steady_clock::now();
        const auto start = sampled;
        std::ofstream(go) << "";
        MainLoop::runUntil(
            [&] {
                if (const auto now = std::chrono::steady_clock::now(); now - sampled > std::chrono::milliseconds(100)) {
                    rssMax = std::max(rssMax, residentKiB());
                    sampled = now;
                }
                return consumed >= kTotal || display->renderError().get();
            },
            std::chrono::seconds(900));
        const auto counted = call(rig, "await peerTerminal.whenParsed(); return peerTerminal.receivedStats()",
                                  Json::object(), std::chrono::seconds(60));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        const bool whole = checkCounted(state, counted, digest);
        state.counters["pressure_switches"] = double(switches);
        state.counters["max_queued_KiB"] = double(maxQueued) / 1024;
        state.counters["rss_growth_KiB"] = double(rssMax - rssBefore);
        rig.session->close("terminal.closed.message", false);
        if (!whole) break;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_ShellIntoBackgroundTab)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The anchor: the same bytes written by the page into its own terminal, in the megabyte of text it lets
// wait unparsed, with no application, shell or queue on the way.
void BM_MadeInThePage(benchmark::State& state) {
    const auto digest = expectedDigest(kTotal);
    Rig rig;
    rig.open(rig.script("quiet.sh", "stty -echo\nexec cat > /dev/null"));
    MainLoop::runUntil([&] { return rig.pageReady(); }, std::chrono::seconds(20));
    hide(rig);
    const std::string body =
        "const unit = line + '\\n'; const chunk = unit.repeat(Math.floor(1048576 / unit.length));"
        "const before = peerTerminal.receivedStats().bytes;"
        "for (let left = total; left > 0; left -= chunk.length)"
        "  await peerTerminal.writeBytes(left >= chunk.length ? chunk : chunk.slice(0, left));"
        "await peerTerminal.whenParsed(); const after = peerTerminal.receivedStats();"
        "return {bytes: after.bytes - before, digest: after.digest, before: before}";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto counted = call(rig, body, Json{{"line", kLine}, {"total", kTotal}}, std::chrono::seconds(900));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Each run continues the page's digest: only the first starts from an empty page.
        if (!counted || !counted->ok || !counted->value.is_object() ||
            counted->value["bytes"].get<std::size_t>() != kTotal) {
            state.SkipWithError("the page did not count every byte");
            break;
        }
        if (counted->value["before"].get<std::size_t>() == 0 && counted->value["digest"].get<std::uint32_t>() != digest) {
            state.SkipWithError("the page counted other bytes");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_MadeInThePage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vexa::terminal::bench::runPageBenchmarks(argc, argv, "terminal_flow_bench"); }
