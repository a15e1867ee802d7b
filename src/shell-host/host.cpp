#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hang_up.h"
#include "launch.h"
#include "process_info.h"
#include "shell_state.h"
#include "title.h"

namespace vexa::shellhost {

namespace {

volatile sig_atomic_t stop_flag = 0;

void on_stop_signal(int) { stop_flag = 1; }

enum class outcome { go_on, clean_stop, failure };

shell_state state;

// No SA_RESTART: a blocked poll returns with EINTR and the loop sees the flag.
void install_signal_handlers() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

outcome open_shell(const unsigned char* data, size_t length) {
    struct winsize size;
    if (state.phase != phase::not_opened || !parse_window_size(data, length, &size)) return outcome::failure;
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) return outcome::failure;
    static launched_shell shell;
    if (!launch_shell(size, status[0], status[1], &shell)) {
        close(status[0]);
        close(status[1]);
        return outcome::failure;
    }
    close(status[1]);
    state.launch_status_fd = status[0];
    state.shell_pid = shell.pid;
    state.controller = shell.controller;
    struct stat device;
    if (stat(shell.device_path, &device) == 0) state.terminal_device = terminal_device_number(device.st_rdev);
    if (!set_nonblocking(state.controller)) return outcome::failure;
    clear(state.input);
    state.phase = phase::running;
    return outcome::go_on;
}

outcome handle_frame() {
    const unsigned char type = state.input.bytes[0];
    const size_t length = payload_length(state.input);
    const unsigned char* data = payload(state.input);
    switch (type) {
        case 'O':
            return open_shell(data, length);
        case 'R': {
            struct winsize size;
            if (state.phase != phase::running || !parse_window_size(data, length, &size)) return outcome::failure;
            if (ioctl(state.controller, TIOCSWINSZ, &size) != 0) return outcome::failure;
            clear(state.input);
            return outcome::go_on;
        }
        case 'I':
            if (state.phase != phase::running || length == 0) return outcome::failure;
            state.input.offset = frame_header_size;
            return outcome::go_on;
        default:
            return outcome::failure;
    }
}

// Reads of standard input that never take a byte of the next frame: a header, then at once the payload
// that usually came with it.
outcome read_input() {
    frame_buffer& input = state.input;
    for (;;) {
        const bool header_read = input.fill >= frame_header_size;
        const size_t wanted =
            header_read ? frame_header_size + payload_length(input) - input.fill : frame_header_size - input.fill;
        const ssize_t got = read(STDIN_FILENO, input.bytes + input.fill, wanted);
        if (got == 0) return outcome::clean_stop;
        if (got < 0) return is_retryable_error() ? outcome::go_on : outcome::failure;
        input.fill += static_cast<size_t>(got);
        if (input.fill < frame_header_size) return outcome::go_on;
        const uint32_t length = payload_length(input);
        if (length > max_payload) return outcome::failure;
        if (input.fill == frame_header_size + length) return handle_frame();
        if (header_read) return outcome::go_on;
    }
}

outcome read_terminal(bool shell_exited) {
    const ssize_t got = read(state.controller, payload(state.output), max_payload);
    if (got > 0) {
        queue_frame(state.output, 'D', static_cast<size_t>(got));
        return outcome::go_on;
    }
    const bool ended = got == 0 || errno == EIO || (shell_exited && (errno == EAGAIN || errno == EWOULDBLOCK));
    if (!ended) return is_retryable_error() ? outcome::go_on : outcome::failure;
    if (state.launch_status_fd >= 0) return outcome::go_on;
    if (state.launch_failed) return outcome::failure;
    queue_frame(state.output, 'E', 0);
    state.phase = phase::closing;
    return outcome::go_on;
}

outcome read_launch_status() {
    unsigned char byte = 0;
    const ssize_t got = read(state.launch_status_fd, &byte, 1);
    if (got < 0) return errno == EINTR ? outcome::go_on : outcome::failure;
    if (got == 1) state.launch_failed = true;
    close(state.launch_status_fd);
    state.launch_status_fd = -1;
    return outcome::go_on;
}

outcome pass() {
    const int timeout = state.phase == phase::running ? 100 : 1000;
    struct pollfd entries[4];
    for (;;) {
        if (stop_flag) return outcome::clean_stop;
        const bool settled = state.launch_status_fd < 0;
        const bool input_waits = state.input.offset != 0;
        const bool output_pending = state.output.fill != 0;
        const bool running = state.phase == phase::running;
        entries[0] = {
            STDIN_FILENO,
            static_cast<short>(settled && !state.launch_failed && !input_waits && state.phase != phase::closing ? POLLIN
                                                                                                                : 0),
            0};
        entries[1] = {STDOUT_FILENO, static_cast<short>(output_pending ? POLLOUT : 0), 0};
        entries[2] = {running ? state.controller : -1,
                      static_cast<short>((output_pending ? 0 : POLLIN) |
                                         (input_waits && settled && !state.launch_failed ? POLLOUT : 0)),
                      0};
        entries[3] = {state.launch_status_fd, POLLIN, 0};
        if (poll(entries, 4, timeout) >= 0) break;
        if (errno != EINTR) return outcome::failure;
    }

    constexpr short broken = POLLERR | POLLHUP | POLLNVAL;
    if ((entries[0].revents & broken) || (entries[1].revents & broken)) return outcome::clean_stop;

    if ((entries[1].revents & POLLOUT) && !write_pending(STDOUT_FILENO, state.output)) return outcome::failure;
    if (state.phase == phase::closing && state.output.fill == 0) return outcome::clean_stop;

    if (entries[3].revents != 0) {
        const outcome status = read_launch_status();
        if (status != outcome::go_on) return status;
    }

    if (state.launch_status_fd < 0 && !state.launch_failed) {
        if (entries[0].revents & POLLIN) {
            const outcome input = read_input();
            if (input != outcome::go_on) return input;
        }
        if ((entries[2].revents & POLLOUT) && !write_pending(state.controller, state.input)) return outcome::failure;
    }

    const bool exited = shell_has_exited(state.shell_pid);
    if (state.utf8 != static_cast<locale_t>(0) && !state.launch_failed && state.phase == phase::running && !exited &&
        state.launch_status_fd < 0)
        update_title(state, monotonic_ms());

    if (state.phase == phase::running && state.output.fill == 0 &&
        (exited || (entries[2].revents & (POLLIN | POLLERR | POLLHUP))))
        return read_terminal(exited);
    return outcome::go_on;
}

}  // namespace

int run_shell_host() {
    install_signal_handlers();
    if (!set_nonblocking(STDIN_FILENO) || !set_nonblocking(STDOUT_FILENO)) return 1;
    state.utf8 = static_cast<locale_t>(0);
    reset(state);
    state.utf8 = create_utf8_locale();

    outcome result = outcome::go_on;
    while (result == outcome::go_on) result = pass();

    if (state.launch_status_fd >= 0) {
        close(state.launch_status_fd);
        state.launch_status_fd = -1;
    }
    if (state.shell_pid > 0) hang_up(state);
    if (state.utf8 != static_cast<locale_t>(0)) freelocale(state.utf8);
    return result == outcome::clean_stop || stop_flag ? 0 : 1;
}

}  // namespace vexa::shellhost
