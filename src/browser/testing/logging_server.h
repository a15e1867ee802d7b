/*
 * Starts the server as a child process in the constructor, learns its port from the first line it
 * prints, and kills it in the destructor. The child and the test share only files: request lines
 * go to the log and form bodies to a second file beside it, and log() and uploads() read them
 * afresh on each call.
 */
#pragma once
// python3's http.server on 127.0.0.1 (any port, or a given one) that serves one folder to pages of any
// origin, takes form uploads, and writes each request line it receives to a log file the test reads.
#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vexa::browser::testing {

class LoggingServer {
public:
    LoggingServer(const std::filesystem::path& folder, const std::filesystem::path& log, std::uint16_t port = 0)
        : log_(log) {
        // The no-store header makes a page's repeated requests reach the server, and so the log,
        // instead of a cache. send_response calls log_request before anything is sent, so a
        // request is in the log by the time its response arrives.
        const char* script =
            "import functools,http.server,sys\n"
            "class H(http.server.SimpleHTTPRequestHandler):\n"
            "  def end_headers(self):\n"
            "    self.send_header('Access-Control-Allow-Origin','*')\n"
            "    self.send_header('Cache-Control','no-store')\n"
            "    super().end_headers()\n"
            "  def log_request(self, code='-', size='-'):\n"
            "    with open(sys.argv[2],'a') as f: f.write(self.command+' '+self.path+'\\n')\n"
            "  def do_OPTIONS(self):\n"
            "    self.send_response(204)\n"
            "    self.send_header('Access-Control-Allow-Methods','GET, POST, PUT, PATCH, DELETE')\n"
            "    self.send_header('Access-Control-Allow-Headers','Content-Type')\n"
            "    self.end_headers()\n"
            "  def do_POST(self):\n"
            "    n=int(self.headers.get('Content-Length','0'))\n"
            "    body=self.rfile.read(n)\n"
            "    with open(sys.argv[2]+'.body','ab') as f: f.write(body)\n"
            "    self.send_response(200)\n"
            "    self.send_header('Content-Type','text/plain')\n"
            "    self.end_headers()\n"
            "    self.wfile.write(b'stored')\n"
            "h=functools.partial(H,directory=sys.argv[1])\n"
            "s=http.server.ThreadingHTTPServer(('127.0.0.1',int(sys.argv[3])),h)\n"
            "print(s.server_port,flush=True)\n"
            "s.serve_forever()\n";
        const std::string requested = std::to_string(port);
        process_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr, "python3", "-c", script, folder.c_str(),
                                    log.c_str(), requested.c_str(), nullptr);
        // If the process cannot be started, port() stays 0.
        if (!process_) return;
        GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
        // Blocks until the child prints its port, which it does after binding, so connections are
        // accepted once the constructor returns. The line is null if the child ends without
        // printing.
        char* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
        if (line) port_ = static_cast<std::uint16_t>(std::stoi(line));
        g_free(line);
        g_object_unref(lines);
    }
    ~LoggingServer() {
        if (!process_) return;
        g_subprocess_force_exit(process_);
        // Waits for the killed child to be gone, so it no longer holds the port or writes to the
        // files.
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
    }
    std::uint16_t port() const { return port_; }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Bodies of successive uploads follow one another without a separator. With no upload yet the
    // file is missing and the text is empty.
    std::string uploads() const {
        std::ifstream in(log_.string() + ".body", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path log_;
    GSubprocess* process_ = nullptr;
    std::uint16_t port_ = 0;
};

}  // namespace vexa::browser::testing
