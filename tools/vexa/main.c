// vexa: the command-line tool of the VEXA application. `vexa mcp` is what a coding agent runs as its
// stdio tool server: it joins the agent's standard input and output to the application's agent socket.
// The C library alone: an agent may start it many times, and it must start at once.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char usage[] =
    "usage: vexa mcp\n"
    "  mcp    serve this computer's VEXA to a coding agent on standard input and output\n";

// "<runtime folder>/<bundle identifier>.command.sock", as the application builds it. An agent starts its
// tool servers with a bare environment (often no XDG_RUNTIME_DIR), so the runtime folder falls back to
// the one the system makes for the user, /run/user/<uid>.
static int socket_path(char* path, size_t size) {
    const char* folder = getenv("XDG_RUNTIME_DIR");
    char fallback[64];
    if (folder == NULL || folder[0] == '\0') {
        snprintf(fallback, sizeof fallback, "/run/user/%u", (unsigned)getuid());
        folder = fallback;
    }
    const char* identifier = getenv("VEXA_BUNDLE_IDENTIFIER");
    if (identifier == NULL || identifier[0] == '\0') identifier = "dev.quenmor.vexa";
    const int built = snprintf(path, size, "%s/%s.command.sock", folder, identifier);
    return built > 0 && (size_t)built < size ? 0 : -1;
}

// Writes all of `size` bytes; -1 when the other side is gone.
static int write_all(int fd, const char* bytes, size_t size, int is_socket) {
    while (size > 0) {
        const ssize_t wrote = is_socket ? send(fd, bytes, size, MSG_NOSIGNAL) : write(fd, bytes, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return -1;
        bytes += wrote;
        size -= (size_t)wrote;
    }
    return 0;
}

static int connect_agent_socket(char mode) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (socket_path(address.sun_path, sizeof address.sun_path) != 0) {
        fprintf(stderr, "vexa: the agent socket's path is too long\n");
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "vexa: socket: %s\n", strerror(errno));
        return -1;
    }
    if (connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) {
        fprintf(stderr, "vexa: VEXA is not running for this user (no agent socket at %s: %s)\n", address.sun_path,
                strerror(errno));
        close(fd);
        return -1;
    }
    if (write_all(fd, &mode, 1, 1) != 0) {
        fprintf(stderr, "vexa: VEXA closed the agent socket\n");
        close(fd);
        return -1;
    }
    return fd;
}

// Relays both ways, each read passed on as it comes; ends when either side ends.
static int relay(int agent) {
    static char buffer[65536];
    struct pollfd ends[2] = {{STDIN_FILENO, POLLIN, 0}, {agent, POLLIN, 0}};
    for (;;) {
        if (poll(ends, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        for (int i = 0; i < 2; ++i) {
            if (ends[i].revents == 0) continue;
            const ssize_t got = read(ends[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return 0;
            if (write_all(i == 0 ? agent : STDOUT_FILENO, buffer, (size_t)got, i == 0) != 0) return 0;
        }
    }
}

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);  // a closed standard output is an end like any other
    if (argc == 2 && strcmp(argv[1], "mcp") == 0) {
        const int agent = connect_agent_socket('M');
        if (agent < 0) return 1;
        const int status = relay(agent);
        close(agent);
        return status;
    }
    fputs(usage, argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) ? stdout : stderr);
    return argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) ? 0 : 2;
}
