#include "shell_host_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wchar.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace shellhost_e2e {

namespace {

bool valid_utf8(const std::string& text) {
    mbstate_t state{};
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0)) return true;
    const locale_t previous = uselocale(utf8);
    bool valid = true;
    for (size_t at = 0; at < text.size();) {
        wchar_t character;
        const size_t used = mbrtowc(&character, text.data() + at, text.size() - at, &state);
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2) || used == 0) {
            valid = false;
            break;
        }
        at += used;
    }
    uselocale(previous);
    freelocale(utf8);
    return valid;
}

struct IgnoreSigpipe {
    IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe;

}  // namespace

std::string frame_header(char type, uint32_t length) {
    std::string header(1, type);
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xff));
    return header;
}

std::string frame(char type, std::string_view payload) {
    return frame_header(type, static_cast<uint32_t>(payload.size())) + std::string(payload);
}

static void put16(std::string& out, unsigned value) {
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

std::string window_size(unsigned columns, unsigned rows) {
    std::string out;
    put16(out, columns);
    put16(out, rows);
    return out;
}

std::string window_size(unsigned columns, unsigned rows, unsigned width, unsigned height) {
    std::string out = window_size(columns, rows);
    put16(out, width);
    put16(out, height);
    return out;
}

std::string vexa_shell_path() { return VEXA_SHELL_PATH; }
std::string probe_path() { return SHELLHOST_PROBE_PATH; }

std::string executable_name(const std::string& path) { return std::filesystem::canonical(path).filename().string(); }

bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

bool process_ends(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (!process_alive(pid)) return true;
        usleep(10 * 1000);
    }
    return !process_alive(pid);
}

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/vexa-shell-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    chmod(pattern.c_str(), 0755);  // also usable by the unprivileged user of the user-database test
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> clean_environment(const TempDir& home, const std::string& shell) {
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.path(), "SHELL=" + shell, "LANG=C.UTF-8",
            "SHELLHOST_PROBE=" + probe_path()};
}

ShellHost::ShellHost(const HostOptions& options) {
    int to_host[2], from_host[2];
    if (pipe2(to_host, O_CLOEXEC) != 0 || pipe2(from_host, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    std::vector<std::string> environment = options.environment;
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = options.program.empty() ? vexa_shell_path() : options.program;
    char* argv[] = {program.data(), nullptr};

    pid_ = fork();
    if (pid_ == 0) {
        dup2(to_host[0], STDIN_FILENO);
        dup2(from_host[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close_range(3, ~0u, 0);  // nothing of the test leaks into the program and its shell
        for (const int number : options.inherited) {
            const int fd = ::open("/dev/null", O_RDONLY);
            if (fd != number) {
                dup2(fd, number);
                close(fd);
            }
        }
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
        if (options.user) {
            if (setgroups(0, nullptr) != 0 || setgid(*options.user) != 0 || setuid(*options.user) != 0) _exit(126);
        }
        execve(argv[0], argv, envp.data());
        _exit(126);
    }
    close(to_host[0]);
    close(from_host[1]);
    input_ = to_host[1];
    output_ = from_host[0];
    fcntl(output_, F_SETFL, fcntl(output_, F_GETFL) | O_NONBLOCK);
    if (pid_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
}

ShellHost::~ShellHost() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
}

bool ShellHost::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(input_, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(wrote));
    }
    return true;
}

void ShellHost::close_input() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

void ShellHost::poll_output() {
    if (output_closed_) return;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(output_, buffer, sizeof buffer);
        if (got > 0) {
            raw_.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got == 0) output_closed_ = true;
        else if (errno == EINTR) continue;
        break;
    }
    parse();
}

// Every frame is checked against what the application's side accepts.
void ShellHost::parse() {
    while (raw_.size() - parsed_ >= 5) {
        const auto* p = reinterpret_cast<const unsigned char*>(raw_.data() + parsed_);
        const uint32_t length = (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | p[4];
        if (raw_.size() - parsed_ < 5 + size_t(length)) break;
        Frame f{static_cast<char>(p[0]), raw_.substr(parsed_ + 5, length)};
        parsed_ += 5 + length;
        if (!frames_.empty() && frames_.back().type == 'E') ADD_FAILURE() << "frame after the exit frame";
        switch (f.type) {
            case 'D':
                EXPECT_TRUE(length >= 1 && length <= 16384) << "data frame of " << length << " bytes";
                text_ += f.payload;
                break;
            case 'T':
                EXPECT_TRUE(length >= 1 && length <= 255 && valid_utf8(f.payload)) << "title " << f.payload;
                break;
            case 'E':
                EXPECT_EQ(length, 0u) << "exit frame with a payload";
                break;
            default:
                ADD_FAILURE() << "unknown frame type " << int(f.type);
        }
        frames_.push_back(std::move(f));
    }
}

bool ShellHost::wait_for(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        poll_output();
        if (done()) return true;
        if (output_closed_ || std::chrono::steady_clock::now() >= until) return false;
        struct pollfd entry {
            output_, POLLIN, 0
        };
        ::poll(&entry, 1, 20);
    }
}

bool ShellHost::wait_for_output(std::string_view text, size_t from) {
    return wait_for([&] { return text_.find(text, from) != std::string::npos; });
}

bool ShellHost::wait_for_title(std::string_view title) {
    return wait_for([&] {
        const auto all = titles();
        return !all.empty() && all.back() == title;
    });
}

std::optional<std::string> ShellHost::query(const std::string& expression) {
    const std::string tag = "Q" + std::to_string(++queries_);
    const std::string begin = tag + "=[";
    const size_t from = text_.size();
    if (!type("echo \"" + tag + "\"\"=[" + expression + "]\"\n")) return std::nullopt;
    size_t found = std::string::npos;
    if (!wait_for([&] {
            found = text_.find(begin, from);
            return found != std::string::npos && text_.find(']', found) != std::string::npos;
        }))
        return std::nullopt;
    const size_t start = found + begin.size();
    return text_.substr(start, text_.find(']', found) - start);
}

std::optional<int> ShellHost::wait_exit(std::chrono::milliseconds deadline) {
    if (status_) return status_;
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        poll_output();
        int status = 0;
        const pid_t got = waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            // Collect what is still in the pipe.
            wait_for([] { return false; }, 2s);
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::string ShellHost::output() const { return text_; }

std::vector<std::string> ShellHost::titles() const {
    std::vector<std::string> all;
    for (const auto& f : frames_)
        if (f.type == 'T') all.push_back(f.payload);
    return all;
}

size_t ShellHost::exit_frames() const {
    size_t count = 0;
    for (const auto& f : frames_) count += f.type == 'E';
    return count;
}

}  // namespace shellhost_e2e
