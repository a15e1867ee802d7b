// Shell output into the terminal page (bytes per second) and keystroke-to-echo latency through the
// page, with the real vexa-shell and WebKitGTK. Needs a display: scripts/test-env build/bench/terminal_bench
#include "base/testing/build_tree.h"
#include <benchmark/benchmark.h>

#include "page_rig.h"

using namespace vexa;
using namespace vexa::terminal;
using vexa::terminal::bench::Rig;

namespace {

void BM_ShellOutputIntoPage(benchmark::State& state) {
    const auto total = static_cast<std::size_t>(state.range(0));
    Rig rig;
    // Waits for a go file so that the shell's start is not timed; then prints `total` bytes raw.
    const auto go = rig.home / "go";
    const auto shell = rig.script(
        "flood.sh",
        "stty -opost -echo\nwhile [ ! -e '" + go.string() +
            "' ]; do sleep 0.01; done\nyes 'benchmark line 0123456789 abcdefghijklmnopqrstuvwxyz' | head -c " +
            std::to_string(total) + "\nsleep 30");
    for (auto _ : state) {
        std::filesystem::remove(go);
        rig.open(shell);
        MainLoop::runUntil([&] { return rig.pageReady(); }, std::chrono::seconds(20));
        if (!state.range(1)) {
            TerminalWebView::Inputs hidden;
            hidden.isSelected = false;
            rig.view->update(hidden);
        }
        const auto start = std::chrono::steady_clock::now();
        std::ofstream(go) << "";
        std::size_t consumed = 0;
        rig.session->display()->onOutputConsumed = [&](std::size_t n) { consumed += n; };
        MainLoop::runUntil([&] { return consumed >= total; }, std::chrono::seconds(300));
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        if (consumed < total) state.SkipWithError("the page did not take all output");
        rig.session->close("terminal.closed.message", false);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
// Second argument: 1 while the terminal is shown, 0 while it is a hidden tab.
BENCHMARK(BM_ShellOutputIntoPage)
    ->Args({64 << 20, 1})
    ->Args({64 << 20, 0})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_KeystrokeToEcho(benchmark::State& state) {
    Rig rig;
    // A shell that echoes each key as the pseudo-terminal's line discipline does.
    rig.open(rig.script("echo.sh", "exec cat > /dev/null"));
    MainLoop::runUntil([&] { return rig.pageReady(); }, std::chrono::seconds(20));
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    auto& page = rig.session->display()->surface().webView();
    std::size_t consumed = 0;
    rig.session->display()->onOutputConsumed = [&](std::size_t n) { consumed += n; };
    for (auto _ : state) {
        const std::size_t before = consumed;
        const auto start = std::chrono::steady_clock::now();
        // The key goes in through the page's input path and comes back as echoed output written by the page.
        page.callAsync("peerTerminal.insertScreenText(text)", platform::webview::Json{{"text", "k"}}, nullptr);
        MainLoop::runUntil([&] { return consumed > before; }, std::chrono::seconds(10));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (consumed == before) state.SkipWithError("no echo");
    }
}
BENCHMARK(BM_KeystrokeToEcho)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floor under every echo through a page: one call into the shown page and its answer back in the
// main loop. Argument 0: a call that only returns; 1: one byte of output written by the display.
// Under Xvfb on this machine (no GPU): 0.66 ms for the call, 1.96-2.27 ms for the byte, which the page
// draws: 1.5-1.9 ms of this process's CPU go to repainting the window in software GL (llvmpipe; perf:
// swrast and LLVM's code generation), and the answer waits behind it. GSK's cairo renderer is slower still
// (0.77 and 3.2 ms); keystroke-to-echo 2.5 ms against 5.9 ms with cairo.
void BM_PageCallRoundTrip(benchmark::State& state) {
    Rig rig;
    rig.open(rig.script("quiet.sh", "exec cat > /dev/null"));
    MainLoop::runUntil([&] { return rig.pageReady(); }, std::chrono::seconds(20));
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    auto display = rig.session->display();
    std::size_t consumed = 0;
    display->onOutputConsumed = [&](std::size_t n) { consumed += n; };
    const Bytes key = bytesOf("k");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bool answered = false;
        const std::size_t before = consumed;
        if (state.range(0) == 0) {
            display->surface().webView().callAsync("return true", platform::webview::Json::object(),
                                                   [&](const platform::webview::ScriptResult&) { answered = true; });
        } else {
            display->receiveOutput(key);
        }
        MainLoop::runUntil([&] { return answered || consumed > before; }, std::chrono::seconds(10));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!answered && consumed == before) state.SkipWithError("no answer");
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(2));
    }
}
BENCHMARK(BM_PageCallRoundTrip)->Arg(0)->Arg(1)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return vexa::terminal::bench::runPageBenchmarks(argc, argv, "terminal_bench"); }
