#pragma once
// Openbox on the test display, for tests whose windows must be focused, stacked and framed as on a
// desktop. Ended with the object.
#include <glib.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "base/main_loop.h"

namespace vexa::testing {

class TestWindowManager {
public:
    TestWindowManager() = default;
    TestWindowManager(const TestWindowManager&) = delete;
    TestWindowManager& operator=(const TestWindowManager&) = delete;
    ~TestWindowManager() { stop(); }

    // True once it names its check window on the root: a window presented before that is never focused.
    // `arguments` follow "--sm-disable".
    bool start(const std::vector<std::string>& arguments = {},
               std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        std::vector<std::string> words{"openbox", "--sm-disable"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        return pid_ > 0 && MainLoop::runUntil(
                               [] {
                                   gchar* out = nullptr;
                                   g_spawn_command_line_sync("xprop -root _NET_SUPPORTING_WM_CHECK", &out, nullptr,
                                                             nullptr, nullptr);
                                   const bool up = out && std::string(out).find("window id") != std::string::npos;
                                   g_free(out);
                                   return up;
                               },
                               wait);
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace vexa::testing
