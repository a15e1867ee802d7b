/*
 * Runs a Python child process and learns its port from the first line it prints. The constructor
 * blocks until that line arrives, and the destructor kills and reaps the child.
 */
#pragma once
// python3's http.server on 127.0.0.1, serving one folder; it prints its port once it listens.
#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace vexa::browser::testing {

class WebServer {
public:
    explicit WebServer(const std::filesystem::path& folder) {
        // Port 0 lets the system pick a free port. The flush matters because Python buffers output
        // to a pipe, and the constructor would wait on. The folder travels as an argument, so it
        // needs no quoting.
        const char* script =
            "import functools,http.server,sys\n"
            "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
            "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
            "print(s.server_port,flush=True)\n"
            "s.serve_forever()\n";
        process_ =
            g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr, "python3", "-c", script, folder.c_str(), nullptr);
        // Without a process the port stays 0 and the destructor has nothing to do.
        if (!process_) return;
        GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
        char* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
        if (line) port_ = static_cast<std::uint16_t>(std::stoi(line));
        g_free(line);
        g_object_unref(lines);
    }
    ~WebServer() {
        if (!process_) return;
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
    }
    std::uint16_t port() const { return port_; }

private:
    GSubprocess* process_ = nullptr;
    std::uint16_t port_ = 0;
};

}  // namespace vexa::browser::testing
