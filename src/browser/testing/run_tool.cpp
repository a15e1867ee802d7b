/*
 * Starts a subprocess through GLib, feeds it the input and collects its output asynchronously,
 * turning the main loop until the completion callback sets a flag or the time runs out.
 */
#include "browser/testing/run_tool.h"

#include <gio/gio.h>

#include <chrono>

#include "base/main_loop.h"

namespace vexa::browser::testing {

ToolRun runTool(const std::vector<std::string>& argv, const std::string& input, int timeoutSeconds) {
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    // GLib finds the end of the list by this null. The pointers borrow from argv, which must stay
    // unchanged until the process is started.
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process =
        g_subprocess_newv(args.data(),
                          static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                        G_SUBPROCESS_FLAGS_STDERR_MERGE),
                          &error);
    ToolRun run;
    if (!process) {
        // A tool that cannot be started keeps status -1 and gives GLib's message as its output.
        run.output = error->message;
        g_error_free(error);
        return run;
    }
    struct State {
        bool done = false;
        std::string output;
    } state;
    g_subprocess_communicate_utf8_async(
        process, input.c_str(), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<State*>(data);
            char* out = nullptr;
            g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr, nullptr);
            if (out) s->output = out;
            g_free(out);
            s->done = true;
        },
        &state);
    // After a timeout the tool is killed and the loop turns again, because only the callback fills
    // `state` and it needs the loop to run.
    if (!MainLoop::runUntil([&] { return state.done; }, std::chrono::seconds(timeoutSeconds))) {
        g_subprocess_force_exit(process);
        MainLoop::runUntil([&] { return state.done; }, std::chrono::seconds(5));
    }
    g_subprocess_wait(process, nullptr, nullptr);
    // GLib gives an exit status only for a normal exit, so a tool ended by a signal reports -1.
    run.status = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
    run.output = state.output;
    g_object_unref(process);
    return run;
}

}  // namespace vexa::browser::testing
