// A second process with its own Transport on the native engine, driven over its standard input and
// output for the two-process tests and benchmarks. One JSON object per line each way:
//   in:  {"id":1,"op":"offer"|"answer"|"accept"|"enable"|"terminal"|"files"|"browser"|"stats"|"close"|
//                "received"|"hash"|"digest"|"echo"|"quiet"|"exit", ...}
//   out: {"id":1,"result":...} or {"id":1,"error":"..."}, and unsolicited {"event":...} lines.
// With "echo" on, every terminal frame received is sent straight back (the round-trip benchmark); with
// "quiet" on, file frames are only counted ("received"), neither read nor printed; with "hash" on, they are also hashed
// in order ("digest": SHA-256 of each frame's JSON text). An address as the one argument: the only one to gather on
// (127.0.0.1 without).
#include <gio/gio.h>
#include <glib.h>

#include <iostream>
#include <string>

#include "base/main_loop.h"
#include "base/task.h"
#include "base/wire.h"
#include "platform/webrtc/engine_choice.h"
#include "transport/transport.h"
#include "transport/engine_link.h"

namespace {

using namespace vexa;
using namespace vexa::transport;
using wire::Json;

std::shared_ptr<Transport> peer;
bool echo = false;
bool quiet = false;
std::uint64_t fileFramesReceived = 0;
bool hashing = false;
GChecksum* fileFramesDigest = g_checksum_new(G_CHECKSUM_SHA256);

void emit(const Json& line) {
    std::cout << line.dump() << '\n';
    std::cout.flush();
}

const char* kindName(TransportEvent::Kind kind) {
    switch (kind) {
        case TransportEvent::Kind::connected:
            return "connected";
        case TransportEvent::Kind::message:
            return "message";
        case TransportEvent::Kind::failed:
            return "failed";
        case TransportEvent::Kind::connecting:
            return "connecting";
        case TransportEvent::Kind::disconnected:
            return "disconnected";
    }
    return "";
}

Task<void> handle(Json command) {
    const auto id = command.value("id", 0);
    const auto op = command.value("op", std::string());
    try {
        Json result = nullptr;
        if (op == "offer") {
            auto task = peer->createSessionDescription(std::nullopt, std::nullopt, std::nullopt);
            result = co_await std::move(task);
        } else if (op == "answer") {
            auto task = peer->createSessionDescription(command["sdp"].get<std::string>(), std::nullopt, std::nullopt);
            result = co_await std::move(task);
        } else if (op == "accept") {
            auto task = peer->acceptAnswer(command["sdp"].get<std::string>());
            co_await std::move(task);
        } else if (op == "enable") {
            auto files = peer->files().enable();
            co_await std::move(files);
            auto browser = peer->browser().enable();
            co_await std::move(browser);
        } else if (op == "terminal") {
            auto frame = TerminalFrame::decode(wire::dump(command["frame"]));
            if (!frame) throw std::invalid_argument("not a terminal frame");
            auto task = peer->sendTerminal(std::move(*frame));
            result = co_await std::move(task);
        } else if (op == "files") {
            std::vector<protocol::FileFrameEnvelope> frames;
            for (const auto& f : command["frames"]) frames.push_back({f});
            auto task = peer->files().sendFileFrame(std::move(frames));
            co_await std::move(task);
        } else if (op == "browser") {
            auto task = peer->browser().sendBrowserFrame(protocol::BrowserFrameEnvelope{command["frame"]});
            co_await std::move(task);
        } else if (op == "stats") {
            auto task = peer->connectionStatistics(std::nullopt, true);
            const auto s = co_await std::move(task);
            result = {{"local", s.localCandidate ? s.localCandidate->address.value_or("") : ""},
                      {"sent", s.sent ? s.sent->bytes : 0}};
        } else if (op == "received") {
            result = {{"frames", fileFramesReceived}};
        } else if (op == "hash") {
            hashing = command.value("on", true);
        } else if (op == "digest") {
            GChecksum* copy = g_checksum_copy(fileFramesDigest);
            result = {{"frames", fileFramesReceived}, {"sha256", g_checksum_get_string(copy)}};
            g_checksum_free(copy);
        } else if (op == "close") {
            auto task = peer->close();
            co_await std::move(task);
        } else if (op == "echo") {
            echo = command.value("on", true);
        } else if (op == "quiet") {
            quiet = command.value("on", true);
        } else if (op == "exit") {
            emit({{"id", id}, {"result", nullptr}});
            std::exit(0);
        }
        emit({{"id", id}, {"result", result}});
    } catch (const CancellationError&) {
        emit({{"id", id}, {"error", "cancelled"}});
    } catch (const std::exception& e) {
        emit({{"id", id}, {"error", e.what()}});
    }
}

gboolean onInput(GIOChannel* channel, GIOCondition condition, gpointer) {
    if (condition & (G_IO_HUP | G_IO_ERR)) std::exit(0);
    // One wake-up may bring many lines; GIOChannel keeps the rest in its own buffer.
    do {
        gchar* line = nullptr;
        gsize length = 0;
        const auto status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
        if (status == G_IO_STATUS_EOF) std::exit(0);
        if (status != G_IO_STATUS_NORMAL || !line) {
            g_free(line);
            break;
        }
        auto command = wire::parse(line);
        g_free(line);
        if (command && command->is_object()) spawn(handle(std::move(*command)));
    } while (g_io_channel_get_buffer_condition(channel) & G_IO_IN);
    return G_SOURCE_CONTINUE;
}

// Reports what the peer's transport hears on standard output, or echoes terminal frames.
struct Reporter : TransportObserver, TerminalChannelObserver, FileChannelObserver, BrowserChannelObserver {
    static void report(const char* event, const std::string& text = {}) {
        emit({{"event", event}, {"text", text}, {"generation", peer->generation()}});
    }
    void transportEvent(const TransportEvent& e) override { report(kindName(e.kind), e.text); }
    void terminalChannelOpened() override { report("terminalReady"); }
    void terminalChannelClosed() override { report("terminalClosed"); }
    void terminalFrameReceived(const TerminalFrame& frame) override {
        if (echo) {
            spawn([](TerminalFrame frame) -> Task<void> {
                try {
                    auto task = peer->sendTerminal(std::move(frame));
                    co_await std::move(task);
                } catch (...) {}
            }(frame));
            return;
        }
        emit({{"event", "terminal"},
              {"text", ""},
              {"generation", peer->generation()},
              {"frame", *wire::parse(frame.encode())}});
    }
    void fileChannelReady() override { emit({{"event", "fileReady"}}); }
    void browserChannelReady() override { emit({{"event", "browserReady"}}); }
    // Counting alone reads nothing: a frame stays text, as a feature reading on its own queue takes it, so
    // the benchmarks' rates are the channel's and not this process's JSON reader's.
    void fileFrameTextReceived(std::string_view text) override {
        if (quiet && !hashing) {
            ++fileFramesReceived;
            return;
        }
        FileChannelObserver::fileFrameTextReceived(text);
    }
    void fileFrameReceived(const protocol::FileFrameEnvelope& f) override {
        ++fileFramesReceived;
        if (hashing) {
            const auto text = f.message.dump();
            g_checksum_update(fileFramesDigest, reinterpret_cast<const guchar*>(text.data()),
                              static_cast<gssize>(text.size()));
        }
        if (!quiet) emit({{"event", "fileFrame"}, {"frame", f.message}});
    }
    void browserFrameReceived(const protocol::BrowserFrameEnvelope& f) override {
        emit({{"event", "browserFrame"}, {"frame", f.message}});
    }
};
const auto reporter = std::make_shared<Reporter>();

}  // namespace

int main(int argc, char** argv) {
    MainLoop::adoptCurrentThread();
    platform::webrtc::EngineConfiguration configuration;
    configuration.localAddresses = {argc > 1 ? argv[1] : "127.0.0.1"};
    peer = Transport::create(transport::createEngineLink(configuration));
    peer->setObserver(reporter);
    peer->channels().observe(reporter);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
