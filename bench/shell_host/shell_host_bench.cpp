// Throughput of a shell's output: through vexa-shell's frames to a reader, against the same output read
// straight from a pseudo-terminal. The ratio (through / straight) should stay at 0.8 or above.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

constexpr long long total_bytes = 200'000'000;
const std::string produce =
    "yes 'the shell prints lines of text like this one, sixty-four ch' | head -c " + std::to_string(total_bytes);

struct Run {
    double seconds;
    long long bytes;
};

// The shell on a plain pseudo-terminal, read by this process in 16 KiB reads until the output ends.
Run straight_from_pty() {
    struct winsize size {
        24, 80, 0, 0
    };
    int controller = -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = forkpty(&controller, nullptr, nullptr, &size);
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", produce.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    static char buffer[16384];
    long long bytes = 0;
    for (;;) {
        const ssize_t got = read(controller, buffer, sizeof buffer);
        if (got > 0) bytes += got;
        else if (got < 0 && errno == EINTR) continue;
        else break;  // EIO: the terminal's other side is closed
    }
    const auto end = std::chrono::steady_clock::now();
    close(controller);
    waitpid(child, nullptr, 0);
    return {std::chrono::duration<double>(end - start).count(), bytes};
}

std::string frame(char type, const std::string& payload) {
    std::string out(1, type);
    const uint32_t n = static_cast<uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    return out + payload;
}

// The same shell output through vexa-shell: "O", one "I" with the command, then "D" frames up to "E".
Run through_shell_host() {
    int to_host[2], from_host[2];
    if (pipe2(to_host, O_CLOEXEC) != 0 || pipe2(from_host, O_CLOEXEC) != 0) abort();
    // A throw-away home in the user's own runtime folder keeps start-up files out of the measurement.
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::string home_template =
        std::string(runtime != nullptr && *runtime ? runtime : "/tmp") + "/vexa-shell-bench.XXXXXX";
    char* home = home_template.data();
    if (mkdtemp(home) == nullptr) abort();
    const std::string home_entry = std::string("HOME=") + home;
    const auto start = std::chrono::steady_clock::now();
    const pid_t host = fork();
    if (host == 0) {
        dup2(to_host[0], 0);
        dup2(from_host[1], 1);
        close_range(3, ~0u, 0);
        const char* environment[] = {"PATH=/usr/bin:/bin", "SHELL=/bin/sh", home_entry.c_str(), nullptr};
        execle(VEXA_SHELL_PATH, "vexa-shell", static_cast<char*>(nullptr), environment);
        _exit(127);
    }
    close(to_host[0]);
    close(from_host[1]);
    const std::string request = frame('O', std::string("\0\x50\0\x18", 4)) + frame('I', produce + "; exit\n");
    if (write(to_host[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) abort();

    static char buffer[65536];
    std::string pending;  // a frame header split across reads
    long long bytes = 0;
    size_t remaining = 0;  // payload bytes of the current frame still to come
    char type = 0;
    bool ended = false;
    while (!ended) {
        const ssize_t got = read(from_host[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            if (remaining > 0) {
                const size_t take = std::min(remaining, static_cast<size_t>(got) - at);
                if (type == 'D') bytes += static_cast<long long>(take);
                remaining -= take;
                at += take;
                continue;
            }
            pending.push_back(buffer[at++]);
            if (pending.size() < 5) continue;
            type = pending[0];
            const auto* h = reinterpret_cast<const unsigned char*>(pending.data());
            remaining = (size_t(h[1]) << 24) | (size_t(h[2]) << 16) | (size_t(h[3]) << 8) | size_t(h[4]);
            pending.clear();
            if (type == 'E') ended = true;
        }
    }
    const auto end = std::chrono::steady_clock::now();
    close(to_host[1]);
    close(from_host[0]);
    waitpid(host, nullptr, 0);
    rmdir(home);
    return {std::chrono::duration<double>(end - start).count(), bytes};
}

void BM_StraightFromPty(benchmark::State& state) {
    long long bytes = 0;
    for (auto _ : state) {
        const Run run = straight_from_pty();
        state.SetIterationTime(run.seconds);
        bytes += run.bytes;
    }
    state.SetBytesProcessed(bytes);
}

void BM_ThroughShellHost(benchmark::State& state) {
    long long bytes = 0;
    for (auto _ : state) {
        const Run run = through_shell_host();
        state.SetIterationTime(run.seconds);
        bytes += run.bytes;
    }
    state.SetBytesProcessed(bytes);
}

// Both paths in turn in each iteration, so both see the same machine load; reports the ratio.
void BM_Ratio(benchmark::State& state) {
    double straight_seconds = 0, through_seconds = 0;
    long long straight_bytes = 0, through_bytes = 0;
    for (auto _ : state) {
        const Run straight = straight_from_pty();
        const Run through = through_shell_host();
        straight_seconds += straight.seconds;
        through_seconds += through.seconds;
        straight_bytes += straight.bytes;
        through_bytes += through.bytes;
        state.SetIterationTime(straight.seconds + through.seconds);
    }
    const double straight_rate = straight_bytes / straight_seconds;
    const double through_rate = through_bytes / through_seconds;
    state.counters["straight_MBps"] = straight_rate / 1e6;
    state.counters["through_MBps"] = through_rate / 1e6;
    state.counters["ratio"] = through_rate / straight_rate;
}

}  // namespace

BENCHMARK(BM_StraightFromPty)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughShellHost)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
