/*
 * Builds workspace windows for tests, with terminal pages replaced by FakeWebView and the local
 * session by FakePeerSession. SetUp installs the page factory and creates the one family and one
 * local session that window() hands to each window it makes. The fixture holds those windows until
 * TearDown, so a test may drop its own pointer early. The static helpers need no fixture state:
 * some add tabs to a window, others read its tabs back in a form that is easy to compare.
 */
#pragma once
// Workspaces without a display: a fake terminal page, a fake local session model and fake peers.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/main_loop.h"
#include "terminal/local_terminal_session.h"
#include "terminal/terminal_surface.h"
#include "terminal/testing/fake_web_view.h"
#include "workspace/terminal_workspace.h"
#include "workspace/testing/fake_peer_session.h"

namespace vexa::workspace::testing {

class WorkspaceFixture : public ::testing::Test {
protected:
    using Tab = TerminalWorkspace::Tab;

    void SetUp() override {
        MainLoop::adoptCurrentThread();
        terminal::TerminalSurface::setWebViewFactory([](const platform::webview::WebViewConfiguration&) {
            return std::make_unique<terminal::testing::FakeWebView>();
        });
        family = std::make_shared<TerminalWorkspace::Family>();
        local = std::make_shared<FakePeerSession>();
    }
    void TearDown() override {
        // The windows go before the family they were made with, and the loop is drained while the
        // fake page factory is still installed, so work run there cannot meet a missing factory.
        windows.clear();
        family.reset();
        MainLoop::drain();
        terminal::TerminalSurface::setWebViewFactory(nullptr);
    }

    std::shared_ptr<TerminalWorkspace> window() {
        auto w = TerminalWorkspace::make(local, family);
        windows.push_back(w);
        return w;
    }
    // A local tab whose shell never started.
    static Tab idleShell() { return Tab::local(terminal::LocalTerminalSession::create("/")); }
    static void addTabs(TerminalWorkspace& w, std::vector<Tab> more) {
        // Works on a copy and writes it back with one set for the whole batch, instead of one
        // change for each added tab.
        auto list = w.tabs.get();
        for (auto& t : more) list.push_back(std::move(t));
        w.tabs.set(std::move(list));
    }
    static void addIdleShells(TerminalWorkspace& w, int count) {
        std::vector<Tab> more;
        for (int i = 0; i < count; ++i) more.push_back(idleShell());
        addTabs(w, std::move(more));
    }
    static std::vector<Uuid> ids(const TerminalWorkspace& w) {
        std::vector<Uuid> out;
        for (const auto& t : w.tabs.get()) out.push_back(t.id());
        return out;
    }
    static protocol::TerminalTabInfo shell(std::int64_t number, std::string title = "zsh") {
        return {Uuid::random(), number, std::move(title), std::nullopt, std::nullopt};
    }
    static RemotePeer peer(const std::shared_ptr<FakePeerSession>& s, std::string name = "Studio") {
        return RemotePeer{s, std::move(name), nullptr};
    }
    // The remote tabs of a window, as (shell id or none) in tab order.
    static std::vector<std::optional<Uuid>> remoteShells(const TerminalWorkspace& w) {
        std::vector<std::optional<Uuid>> out;
        // Tabs that are not remote are skipped, so positions here are not tab positions: a local
        // tab, a remote tab with shell A and a remote tab without a shell give {A, none}.
        for (const auto& t : w.tabs.get())
            if (auto r = t.remoteTab()) out.push_back(r->shell ? std::optional<Uuid>(r->shell->id) : std::nullopt);
        return out;
    }

    std::shared_ptr<TerminalWorkspace::Family> family;
    std::shared_ptr<FakePeerSession> local;
    std::vector<std::shared_ptr<TerminalWorkspace>> windows;
};

}  // namespace vexa::workspace::testing
