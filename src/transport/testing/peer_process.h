#pragma once
// The test side of transport_peer: starts it, sends commands, waits for their results on the main
// loop, and keeps the events it prints.
#include <glib.h>
#include <sys/wait.h>

#include <csignal>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "base/wire.h"

namespace vexa::transport::testing {

class PeerProcess {
public:
    explicit PeerProcess(const std::string& program) : PeerProcess(std::vector<std::string>{program}) {}
    // The program and its arguments; the program may run another (`ip netns exec <ns> <peer>`) in its place.
    explicit PeerProcess(const std::vector<std::string>& command) {
        std::vector<gchar*> argv;
        for (const auto& a : command) argv.push_back(const_cast<gchar*>(a.c_str()));
        argv.push_back(nullptr);
        gint in = -1, out = -1;
        GError* error = nullptr;
        if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                      GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr, nullptr,
                                      &pid_, &in, &out, nullptr, &error)) {
            std::string what = error ? error->message : "spawn";
            if (error) g_error_free(error);
            throw std::runtime_error(what);
        }
        input_ = g_io_channel_unix_new(in);
        g_io_channel_set_close_on_unref(input_, TRUE);
        output_ = g_io_channel_unix_new(out);
        g_io_channel_set_close_on_unref(output_, TRUE);
        watch_ = g_io_add_watch(output_, GIOCondition(G_IO_IN | G_IO_HUP), &PeerProcess::onOutput, this);
    }
    ~PeerProcess() {
        if (watch_) g_source_remove(watch_);
        g_io_channel_unref(input_);
        g_io_channel_unref(output_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        g_spawn_close_pid(pid_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Sends a command and turns the main loop until its result; throws with the peer's error text.
    wire::Json command(wire::Json command, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const int id = ++nextID_;
        command["id"] = id;
        const auto text = command.dump() + "\n";
        gsize written = 0;
        g_io_channel_write_chars(input_, text.data(), static_cast<gssize>(text.size()), &written, nullptr);
        g_io_channel_flush(input_, nullptr);
        if (!MainLoop::runUntil([&] { return replies_.contains(id); }, limit))
            throw std::runtime_error("no answer to " + command.value("op", std::string()));
        auto reply = std::move(replies_[id]);
        replies_.erase(id);
        if (reply.contains("error")) throw std::runtime_error(reply["error"].get<std::string>());
        return reply["result"];
    }

    // Stops the peer where it stands (it reads nothing, answers nothing) and lets it go on.
    void pause() { kill(pid_, SIGSTOP); }
    void resume() { kill(pid_, SIGCONT); }

    // The events seen so far, oldest first.
    std::deque<wire::Json> events;
    bool waitForEvent(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return MainLoop::runUntil([&] { return find(name) != nullptr; }, limit);
    }
    const wire::Json* find(const std::string& name) const {
        for (const auto& e : events)
            if (e.value("event", std::string()) == name) return &e;
        return nullptr;
    }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.value("event", std::string()) == name;
        return n;
    }

private:
    static gboolean onOutput(GIOChannel* channel, GIOCondition condition, gpointer data) {
        auto* self = static_cast<PeerProcess*>(data);
        if (condition & G_IO_IN) {
            // One wake-up may bring many lines; GIOChannel keeps the rest in its own buffer.
            do {
                gchar* line = nullptr;
                gsize length = 0;
                const auto status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
                if (status != G_IO_STATUS_NORMAL || !line) {
                    g_free(line);
                    break;
                }
                if (auto json = wire::parse(line); json && json->is_object()) {
                    if (json->contains("id")) {
                        const int id = (*json)["id"].get<int>();
                        self->replies_[id] = std::move(*json);
                    } else {
                        self->events.push_back(std::move(*json));
                    }
                }
                g_free(line);
            } while (g_io_channel_get_buffer_condition(channel) & G_IO_IN);
            return G_SOURCE_CONTINUE;
        }
        self->watch_ = 0;
        return G_SOURCE_REMOVE;
    }

    GPid pid_ = 0;
    GIOChannel* input_ = nullptr;
    GIOChannel* output_ = nullptr;
    guint watch_ = 0;
    int nextID_ = 0;
    std::map<int, wire::Json> replies_;
};

}  // namespace vexa::transport::testing
