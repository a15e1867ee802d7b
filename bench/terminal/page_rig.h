#pragma once
// A shown terminal page fed by a real shell in a window of its own, for the benchmarks of output into
// the page. Needs a display and the main loop adopted.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/main_loop.h"
#include "base/testing/build_tree.h"
#include "platform/webview/webkit_web_view.h"
#include "terminal/local_terminal_session.h"
#include "terminal/views/terminal_web_view.h"

namespace vexa::terminal::bench {

struct Rig {
    std::filesystem::path home;
    GtkWindow* window = nullptr;
    std::shared_ptr<LocalTerminalSession> session;
    std::unique_ptr<TerminalWebView> view;

    Rig() {
        char* dir = g_dir_make_tmp("page-bench-XXXXXX", nullptr);
        home = dir;
        g_free(dir);
        window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window, 1000, 600);
        gtk_window_present(window);
    }
    ~Rig() {
        view.reset();
        session.reset();
        gtk_window_destroy(window);
        MainLoop::drain();
        std::filesystem::remove_all(home);
    }
    std::string script(const std::string& name, const std::string& body) {
        auto path = home / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path.string();
    }
    // A tab of `shell`; `trusted` makes it one of the trusted tabs, whose program reports count.
    void open(const std::string& shell, std::shared_ptr<TrustedTerminalList> trusted = nullptr) {
        view.reset();
        session = LocalTerminalSession::create(home, std::move(trusted));
        session->setDefaults(UserDefaults::inMemory());
        session->start(Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"SHELL", shell}});
        view = std::make_unique<TerminalWebView>(session->display(), TerminalWebView::Inputs{});
        gtk_window_set_child(window, view->widget());
        view->update();
    }
    bool pageReady() {
        auto* surface = session->display()->storedSurface();
        return surface && surface->isReady();
    }
    std::size_t pageBytes() {
        std::optional<std::size_t> bytes;
        session->display()->surface().webView().evaluate(
            "peerTerminal.receivedStats().bytes", [&](const platform::webview::ScriptResult& r) {
                bytes = r.ok && r.value.is_number() ? r.value.get<std::size_t>() : 0;
            });
        MainLoop::runUntil([&] { return bytes.has_value(); }, std::chrono::seconds(10));
        return bytes.value_or(0);
    }
};

// The benchmarks' main: a display, the main loop and the built shell helper.
inline int runPageBenchmarks(int argc, char** argv, const char* name) {
    if (!gtk_init_check()) {
        std::fprintf(stderr, "%s needs a display (run it through scripts/test-env)\n", name);
        return 1;
    }
    MainLoop::adoptCurrentThread();
    ShellHost::setHelperDirectoryOverride(std::filesystem::path(::vexa::testing::binaryDir()) / "libexec" / "vexa");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace vexa::terminal::bench
