// One paired device of a browser tunnel, in its own process: a session model with a real transport on
// the WebRTC engine (loopback only), connected through the private cloud records on a folder.
//   browser_peer host|viewer <folder> <account> <container> <keys file> <peer key text> [targets]
// The host answers, then takes commands on standard input: "on" and "off" set the viewer's browser
// level through the incoming session, "owner on|off" through the model that owns the device list, "offer <pem>" adds an authority it hands to viewers; the viewer's "fill <port>" opens streams to that port
// past the channel's limit. The viewer connects out and, for each target "<plain port>" or "s<port>"
// (openSecureLoopback to localhost), listens on 127.0.0.1 and relays every accepted connection through a tunnel stream.
// Both print what the tests wait for: "connected", "allowed=<0|1> grant=<id>", "listening <target> port=<n>",
// "stream-refused <code>" and "filled opened=<n> refused=<code>". BROWSER_PEER_ADDRESS is the address the peer's
// connection uses (default 127.0.0.1). BROWSER_PEER_TRUST names a CA file the host's TLS dial trusts;
// BROWSER_PEER_PORTS ("3000:41234,...") sends the host's dials of a port to another one, so that host and viewer can
// share this machine's loopback.
//   browser_peer browse ...: a viewer with a remote-browser tab list in a window (WebKit). Commands: "open <url>"
// loads in the selected tab, "secure" tells whether its page is verified, "proxy" gives the local proxy's port, "trust"
// trusts every authority the host offers, "pin" pins it, "relist" makes the window's list anew, "shot <png>" saves the
// page. "window ..." shows the remote browser page over the list and drives it (see TabWindow::windowCommand). It
// prints "title <t>", "url <u>", "error <message>", "tabs <n> pinned=<n>", "shot ok|failed" and "stopped". "allow
// <port>" and "withdraw <port>" change the tab's extra ports ("ports allowed=<a,b>" or "ports error <text>"); the ports
// the page refers to show as "detected <a,b>", the allowed ones as "extra <a,b>". "sheet ports" opens the tab's port
// sheet ("sheet shown"), "sheet type <text>" types into its field with xdotool and presses Return, "sheet remove"
// clicks the first remove button, "sheet shot <png>" saves the sheet. A page dialog shows as "dialog
// <alert|confirm|prompt> <title> field=<text>"; "dialog keys <keys>" presses keys in it with xdotool, "dialog click
// <name>" clicks its button of that name, "dialog shot <png>" saves it. "page click" clicks the middle of the page with
// xdotool ("page clicked ok|failed"); a file chooser the page opens shows as "chooser shown", "chooser pick <path>"
// types the path into it with xdotool and presses Return ("chooser picked ok|failed"), "chooser shot <png>" saves it.
// "unpair" removes the host through the session model's unpairing with the window open ("unpairing <store> <folder>",
// then "unpaired <message|ok> stopped=<0|1> keys=<n> retired=<ids>" and, once its purge ended, "purge ended
// retired=<ids>"); "identity" closes the window's list and builds a new pairing identity on the same defaults, as a
// start of the app would ("purge ended retired=<ids>" again).
// "agent <system|safari| mobileSafari>" chooses
// the user agent, "clear cache|all" clears the peer's website data ("cleared 1|0"). For the page bench, "time <url>"
// loads a page cold in a new list after clearing the caches, and "direct <url>" in a view of its own without gateway,
// proxy or rules on a store that keeps nothing; each prints "loaded tunnel|direct <ms>" once the page's title is "done"
// and it stopped loading.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <map>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <gtkmm/init.h>
#include "app/links/workspace_link.h"
#include "app/views/peer_browser.h"
#include "app/views/peer_tools.h"
#include "base/error.h"
#include "base/main_loop.h"
#include "browser/distributed_authorities.h"
#include "browser/loopback_listener.h"
#include "browser/socket_relay.h"
#include "browser/tab_list.h"
#include "browser/tunnel_session.h"
#include "browser/url_error.h"
#include "browser/views/browser_sheets.h"
#include "browser/views/remote_browser_parts.h"
#include "browser/views/remote_browser_view.h"
#include "browser/web_tab.h"
#include "browser/website_data.h"
#include "common/peer_session.h"
#include "files/session/presentation_request.h"
#include "files/views/presentation_windows.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/testing/test_support.h"
#include "platform/crypto/keys.h"
#include "platform/keychain/keychain.h"
#include "platform/webrtc/engine_choice.h"
#include "platform/webview/webkit_browsing_view.h"
#include "session/session_model.h"
#include "session/transport_bridge.h"
#include "workspace/terminal_workspace.h"
#include "workspace/views/terminal_area.h"

#include "ui/testing/png_capture.h"
#include "ui/testing/x11_driver.h"

using namespace vexa;
using namespace std::chrono_literals;
using session::Phase;
using session::SessionModel;

namespace {

struct Setup {
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<CloudSignalStore> store;
    std::shared_ptr<pairing::PairingIdentity> identity;
    std::string peerFingerprint;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::map<std::uint16_t, std::uint16_t> portMap() {
    std::map<std::uint16_t, std::uint16_t> map;
    const char* text = std::getenv("BROWSER_PEER_PORTS");
    std::stringstream list(text ? text : "");
    std::string entry;
    while (std::getline(list, entry, ',')) {
        const auto colon = entry.find(':');
        if (colon == std::string::npos) continue;
        map[static_cast<std::uint16_t>(std::stoi(entry.substr(0, colon)))] =
            static_cast<std::uint16_t>(std::stoi(entry.substr(colon + 1)));
    }
    return map;
}

browser::BrowserTunnelSession::Dial hostDial() {
    browser::BrowserDialOptions options;
    browser::BrowserTunnelSession::Dial dial;
    if (const char* file = std::getenv("BROWSER_PEER_TRUST")) {
        options.trust = g_tls_file_database_new(file, nullptr);
        dial = browser::makeDefaultDial(options);
        if (options.trust) g_object_unref(options.trust);
    } else {
        dial = browser::makeDefaultDial(options);
    }
    const auto map = portMap();
    if (map.empty()) return dial;
    return [dial, map](std::string host, std::uint16_t port, std::shared_ptr<browser::BrowserTunnelStream> stream,
                       bool secure) {
        const auto mapped = map.find(port);
        return dial(std::move(host), mapped == map.end() ? port : mapped->second, std::move(stream), secure);
    };
}

SessionModel::Configuration configurationOf(const Setup& setup) {
    // Two network namespaces: the peers meet on the address given instead of the loopback.
    const char* address = std::getenv("BROWSER_PEER_ADDRESS");
    auto c = e2e::loopbackConfiguration(setup.identity, setup.store, setup.defaults, 100ms,
                                        address ? address : "127.0.0.1");
    c.features.push_back(browser::browserTunnelChannel(hostDial()));
    return c;
}

Task<void> waitUntil(std::function<bool()> done, std::chrono::seconds limit, const char* what) {
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + limit;
    while (!done()) {
        if (clock->continuousNow() > end) throw std::runtime_error(std::string("timed out waiting for ") + what);
        co_await sleepFor(10ms);
    }
}

// Standard input, a line at a time, on the main loop; none at its end.
struct Input {
    GIOChannel* channel = g_io_channel_unix_new(0);
    // Null at the end of the input.
    std::function<void(const std::string*)> onLine;
    Input() {
        g_io_add_watch(
            channel, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
            +[](GIOChannel* c, GIOCondition, gpointer self) -> gboolean {
                auto& input = *static_cast<Input*>(self);
                // One wake-up may bring several lines; GIOChannel keeps the rest in its own buffer, which
                // wakes nobody.
                do {
                    gchar* line = nullptr;
                    gsize length = 0;
                    const auto status = g_io_channel_read_line(c, &line, &length, nullptr, nullptr);
                    if (status == G_IO_STATUS_NORMAL && line) {
                        std::string text(line, length);
                        g_free(line);
                        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
                        input.onLine(&text);
                        continue;
                    }
                    g_free(line);
                    if (status == G_IO_STATUS_AGAIN) return TRUE;
                    input.onLine(nullptr);
                    return FALSE;
                } while (g_io_channel_get_buffer_condition(c) & G_IO_IN);
                return TRUE;
            },
            this);
    }
};

Task<void> serveConnection(std::weak_ptr<browser::BrowserTunnelSession> tunnel,
                           std::shared_ptr<browser::BrowserSocket> socket, std::uint16_t port, bool secure) {
    std::shared_ptr<browser::BrowserTunnelStream> stream;
    try {
        auto opening = browser::BrowserTunnelSession::open(tunnel, secure ? "localhost" : "127.0.0.1", port, secure);
        stream = co_await std::move(opening);
    } catch (const browser::URLError& e) {
        say(std::string("stream-refused ") + e.what());
        socket->close();
        co_return;
    } catch (...) {
        say("stream-refused other");
        socket->close();
        co_return;
    }
    auto relaying = browser::relay(socket, stream, true);
    co_await std::move(relaying);
}

// Opens streams to the port until the tunnel holds its 24, then one more; reports and closes them.
Task<void> fill(std::weak_ptr<browser::BrowserTunnelSession> tunnel, std::uint16_t port) {
    std::vector<std::shared_ptr<browser::BrowserTunnelStream>> held;
    std::string last = "none";
    for (int i = 0; i < 25; ++i) {
        try {
            auto opening = browser::BrowserTunnelSession::open(tunnel, "127.0.0.1", port, false);
            held.push_back(co_await std::move(opening));
        } catch (const browser::URLError& e) {
            last = e.what();
        }
    }
    say("filled opened=" + std::to_string(held.size()) + " refused=" + last);
    for (auto& stream : held) stream->closeUnlessClean();
}

Task<void> host(Setup setup) {
    auto owner = SessionModel::create(configurationOf(setup));
    owner->receiveRegisteredSessionsConcurrently();
    owner->setUsesSTUN(false);
    owner->cloudExchange().setAutomaticListening(true);
    owner->cloudExchange().refreshListening();
    std::shared_ptr<SessionModel> s;
    auto connected = [&] {
        s = owner->incomingRegisteredSession(setup.peerFingerprint);
        return s && (s->phase.get() == Phase::connected || s->phase.get() == Phase::ended);
    };
    {
        auto waiting = waitUntil(std::move(connected), 60s, "the connection");
        co_await std::move(waiting);
    }
    if (s->phase.get() != Phase::connected) throw std::runtime_error("ended");
    say("connected");
    bool ended = false;
    Input input;
    input.onLine = [&](const std::string* line) {
        if (!line) {
            ended = true;
            return;
        }
        if (line->rfind("offer ", 0) == 0) {
            std::ifstream file(line->substr(6));
            const std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            auto authority = browser::BrowserAuthority::fromData(Bytes(pem.begin(), pem.end()));
            const auto refused =
                authority ? browser::MacBrowserAuthorities(s->cloudPreferences()).add(*authority) : "unreadable";
            say("offered " + refused.value_or("ok"));
            return;
        }
        // "owner on|off" changes the level where the device page does: on the model that owns the device list.
        const bool throughOwner = line->rfind("owner ", 0) == 0;
        const std::string level = throughOwner ? line->substr(6) : *line;
        if (level == "on" || level == "off") {
            browser::setBrowserLevel(throughOwner ? *owner : *s, level == "on", setup.peerFingerprint);
            auto tunnel = browser::tunnelOf(*s);
            say("level=" + level + " channel=" + (tunnel && tunnel->channelID() ? "1" : "0") +
                " grant=" + (tunnel && tunnel->grant() ? tunnel->grant()->string() : "none"));
        }
    };
    {
        auto waiting = waitUntil([&] { return ended || s->phase.get() != Phase::connected; }, 600s, "the end");
        co_await std::move(waiting);
    }
}

Task<void> viewer(Setup setup, std::vector<std::string> targets) {
    auto own = SessionModel::create(configurationOf(setup));
    own->personalDirectory().setDevices({{setup.peerFingerprint, "host", session::PersonalDevice::Kind::mac}});
    auto m = own->makeOutgoingSession(setup.peerFingerprint);
    if (!m) throw std::runtime_error("no link");
    m->setUsesSTUN(false);
    m->cloudExchange().connect(std::nullopt);
    {
        auto waiting = waitUntil([&] { return m->phase.get() == Phase::connected || m->phase.get() == Phase::ended; },
                                 60s, "the connection");
        co_await std::move(waiting);
    }
    if (m->phase.get() != Phase::connected) throw std::runtime_error("ended");
    say("connected");
    auto tunnel = browser::tunnelOf(*m);
    if (!tunnel) throw std::runtime_error("no tunnel");
    auto report = [t = std::weak_ptr<browser::BrowserTunnelSession>(tunnel)](bool allowed) {
        auto self = t.lock();
        say(std::string("allowed=") + (allowed ? "1" : "0") +
            " grant=" + (self && self->grant() ? self->grant()->string() : "none"));
    };
    auto watching = tunnel->allowed.observe(report);
    report(tunnel->allowed.get());

    std::vector<std::shared_ptr<browser::BrowserLoopbackListener>> listeners;
    for (const auto& target : targets) {
        const bool secure = target.front() == 's';
        const auto port = static_cast<std::uint16_t>(std::stoi(secure ? target.substr(1) : target));
        auto listener = browser::BrowserLoopbackListener::create("127.0.0.1", 0, nullptr);
        std::weak_ptr<browser::BrowserTunnelSession> weak = tunnel;
        auto accept = [weak, port, secure](std::shared_ptr<browser::BrowserSocket> socket) {
            spawn(serveConnection(weak, std::move(socket), port, secure));
        };
        auto starting = browser::BrowserLoopbackListener::start(listener, accept);
        co_await std::move(starting);
        say("listening " + target + " port=" + std::to_string(listener->port()));
        listeners.push_back(listener);
    }
    bool ended = false;
    Input input;
    input.onLine = [&](const std::string* line) {
        if (!line) ended = true;
        else if (line->rfind("fill ", 0) == 0)
            spawn(fill(tunnel, static_cast<std::uint16_t>(std::stoi(line->substr(5)))));
    };
    {
        auto waiting = waitUntil([&] { return ended || m->phase.get() != Phase::connected; }, 600s, "the end");
        co_await std::move(waiting);
    }
}

struct TabWindow;
Task<void> timeThroughTunnel(TabWindow* browser, std::string url);
Task<void> changePort(std::weak_ptr<browser::RemoteBrowserWebTab> tab, std::uint16_t port, bool allowed);
Task<void> clearData(std::weak_ptr<browser::BrowserLocalGateway> gateway, platform::webview::WebsiteDataKind kind);
struct TabWindow;
Task<void> unpair(TabWindow* window);
Task<void> newIdentity(TabWindow* window);

std::string joined(const std::vector<std::uint16_t>& ports) {
    std::string out;
    for (auto port : ports) out += (out.empty() ? "" : ",") + std::to_string(port);
    return out;
}

// A window's tab list over the tunnel, driven by standard input.
struct TabWindow {
    std::shared_ptr<browser::BrowserTunnelSession> tunnel;
    // The user agent of every page of the window, as the application's services hold it.
    std::shared_ptr<browser::BrowserPreferences> preferences;
    std::shared_ptr<platform::webview::DeferredContentRuleStore> rules =
        std::make_shared<platform::webview::DeferredContentRuleStore>(
            platform::webview::ContentRuleStore::defaultFolder());
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    std::shared_ptr<browser::RemoteBrowserTabs> tabs;
    std::shared_ptr<browser::RemoteBrowserWebTab> tab;
    Subscription watching;
    std::optional<std::string> title, url;
    std::optional<Uuid> error;
    std::optional<std::vector<std::uint16_t>> detected;
    bool reportedStop = false;
    bool chooserShown = false;
    MainTimer poll;
    std::unique_ptr<platform::webview::BrowsingView> plain;
    std::string timing, target;
    std::optional<std::vector<std::uint16_t>> extra;
    std::unique_ptr<browser::views::BrowserPortSettingsView> sheet;
    std::unique_ptr<browser::views::BrowserSiteDialogPresenter> dialogs;
    Subscription dialogShown;
    std::chrono::steady_clock::time_point began;
    browser::views::RemoteBrowserView* page = nullptr;
    bool pageWanted = false;
    Subscription pageFind;
    // The page as the main window shows it: a browser tool tab of a workspace beside the host.
    std::shared_ptr<SessionModel> owner, link;
    std::shared_ptr<workspace::TerminalWorkspace> workspace;
    std::unique_ptr<workspace::views::TerminalWorkspaceView> area;
    GtkWindow* toolWindow = nullptr;
    // Unpairing ends the connection; the process stays for what follows.
    const Setup* setup = nullptr;
    bool unpaired = false;
    std::optional<Uuid> removedStore;
    // The windows of pages presented to this computer, as the application opens them.
    std::unique_ptr<files::views::PresentationWindows> presenter;

    TabWindow(std::shared_ptr<browser::BrowserTunnelSession> t, const std::shared_ptr<UserDefaults>& defaults)
        : tunnel(std::move(t)), preferences(std::make_shared<browser::BrowserPreferences>(defaults)) {
        gtk_window_set_default_size(window, 900, 560);
        gtk_window_present(window);
        makeList();
        poll.start(100ms, true, [this] { check(); });
    }
    void makeList() {
        watching = Subscription();
        tab.reset();
        if (tabs) tabs->stop();
        tabs = browser::RemoteBrowserTabs::create(
            tunnel, browser::webTabs(tunnel, browser::RemoteBrowserWebTab::Environment::standard(preferences, rules)));
        int pinned = 0;
        for (const auto& each : tabs->tabs()) pinned += each->isPinned() ? 1 : 0;
        say("tabs " + std::to_string(tabs->tabs().size()) + " pinned=" + std::to_string(pinned) +
            " url=" + tabs->selectedTab()->url().value_or("-"));
        follow(std::dynamic_pointer_cast<browser::RemoteBrowserWebTab>(tabs->selectedTab()));
        reportedStop = false;
    }
    void follow(std::shared_ptr<browser::RemoteBrowserWebTab> next) {
        // The presenter answers for the old tab's dialogs: it goes before that tab can.
        dialogShown = Subscription();
        dialogs.reset();
        sheet.reset();
        tab = std::move(next);
        title.reset();
        url.reset();
        error.reset();
        watching = tab->changed.connect([this] { check(); });
        Gtk::init_gtkmm_internals();
        dialogs = std::make_unique<browser::views::BrowserSiteDialogPresenter>(tab->siteDialogs(), *Glib::wrap(window));
        dialogs->setAvailable(true);
        dialogShown = tab->siteDialogs().observeRequest([this](const auto& request) {
            if (!request) return;
            // Reported once the presenter has shown it.
            MainLoop::post([this] {
                const auto& shown = tab->siteDialogs().request().get();
                if (!shown) return;
                using Kind = browser::BrowserSiteDialogs::Request::Kind;
                const char* kind = shown->kind == Kind::alert     ? "alert"
                                   : shown->kind == Kind::confirm ? "confirm"
                                                                  : "prompt";
                say(std::string("dialog ") + kind + " " + shown->origin.value_or("-") + " field=" +
                    (dialogs && dialogs->field() ? std::string(dialogs->field()->get_text()) : std::string("-")));
            });
        });
        tab->start();
    }
    void windowCommand(const std::string& what);
    void presentCommand(const std::string& what);
    void dialogCommand(const std::string& what) {
        auto* alert = dialogs ? dialogs->alert() : nullptr;
        if (!alert) return say("dialog none");
        if (what.rfind("keys ", 0) == 0) {
            const auto xid = std::to_string(ui::testing::xidOf(*alert));
            const bool sent = ui::testing::runCommand("xdotool windowfocus --sync " + xid +
                                                      " key --clearmodifiers --delay 60 " + what.substr(5));
            return say(std::string("dialog pressed ") + (sent ? "ok" : "failed"));
        }
        if (what.rfind("click ", 0) == 0) {
            auto* button = dynamic_cast<Gtk::Button*>(ui::testing::findMapped(alert, what.substr(6)));
            return say(std::string("dialog clicked ") +
                       (button && ui::testing::clickButtonWithPointer(*button) ? "ok" : "failed"));
        }
        if (what.rfind("shot ", 0) == 0) {
            std::string why;
            return say(std::string("dialog shot ") + (ui::testing::savePng(*alert, what.substr(5), why) ? "ok" : why));
        }
    }
    // The chooser a page opened: GTK's own dialog, as no portal runs here.
    static Gtk::Window* chooserWindow() {
        for (auto* w : Gtk::Window::list_toplevels())
            if (GTK_IS_FILE_CHOOSER(w->gobj()) && w->get_visible()) return w;
        return nullptr;
    }
    void chooserCommand(const std::string& what) {
        auto* chooser = chooserWindow();
        if (!chooser) return say("chooser none");
        if (what.rfind("pick ", 0) == 0) {
            const auto xid = std::to_string(ui::testing::xidOf(*chooser));
            // The location field takes the path once it has the focus.
            bool ok = ui::testing::runCommand("xdotool windowfocus --sync " + xid + " key --clearmodifiers ctrl+l");
            ok = ok && MainLoop::runUntil(
                           [&] {
                               auto* focus = chooser->get_focus();
                               return focus && GTK_IS_EDITABLE(focus->gobj());
                           },
                           10s);
            ok = ok && ui::testing::runCommand("xdotool windowfocus --sync " + xid + " type --delay 20 " +
                                               Glib::shell_quote(what.substr(5)));
            MainLoop::runUntil([] { return false; }, 300ms);
            std::string why;
            ok = ok && ui::testing::sendKey(GTK_WIDGET(chooser->gobj()), "Return", why);
            return say(std::string("chooser picked ") + (ok ? "ok" : "failed"));
        }
        if (what.rfind("shot ", 0) == 0) {
            std::string why;
            return say(std::string("chooser shot ") +
                       (ui::testing::savePng(*chooser, what.substr(5), why) ? "ok" : why));
        }
    }
    void pageCommand(const std::string& what) {
        GtkWidget* widget = tab->view() ? platform::webview::widgetOf(*tab->view()) : nullptr;
        if (what != "click" || !widget) return say("page none");
        say(std::string("page clicked ") +
            (ui::testing::clickWithPointer(*Glib::wrap(widget), true) ? "ok" : "failed"));
    }
    void loaded(const std::string& how) {
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        say("loaded " + how + " " + std::to_string(ms));
        timing.clear();
    }
    void check() {
        if (!tab) return;
        if (auto* view = tab->view(); view && !plain && !pageWanted) {
            GtkWidget* widget = platform::webview::widgetOf(*view);
            if (widget && gtk_widget_get_parent(widget) == nullptr) gtk_window_set_child(window, widget);
        }
        if (timing == "tunnel" && tab->view() && tab->view()->url() == target && tab->title() == "done" &&
            !tab->view()->isLoading())
            loaded("tunnel");
        if (tab->title() != title && tab->title()) say("title " + *tab->title());
        title = tab->title();
        if (tab->url() != url && tab->url()) say("url " + *tab->url());
        url = tab->url();
        if (tab->detectedPorts() != detected && !tab->detectedPorts().empty())
            say("detected " + joined(tab->detectedPorts()));
        detected = tab->detectedPorts();
        if (tab->additionalPorts() != extra && extra) say("extra " + joined(tab->additionalPorts()));
        extra = tab->additionalPorts();
        const bool choosing = chooserWindow() != nullptr;
        if (choosing && !chooserShown) say("chooser shown");
        chooserShown = choosing;
        const auto shown = tab->pageError();
        if (shown && shown->id != error) say("error " + shown->message);
        error = shown ? std::optional(shown->id) : std::nullopt;
        if (tabs->stopped() && !reportedStop) {
            reportedStop = true;
            say("stopped");
        }
    }
    void timeDirect(const std::string& url);
    void sheetCommand(const std::string& what) {
        if (what == "ports") {
            Gtk::init_gtkmm_internals();
            sheet = std::make_unique<browser::views::BrowserPortSettingsView>(tab, Glib::wrap(window));
            sheet->present();
            return say("sheet shown");
        }
        if (!sheet) return say("sheet none");
        if (what.rfind("type ", 0) == 0) {
            sheet->field().grab_focus();
            const auto xid = std::to_string(ui::testing::xidOf(*sheet));
            const bool typed =
                ui::testing::runCommand("xdotool windowfocus --sync " + xid + " type --delay 40 " + what.substr(5));
            std::string why;
            const bool pressed = typed && ui::testing::sendKey(GTK_WIDGET(sheet->gobj()), "Return", why);
            return say(std::string("sheet typed ") + (pressed ? "ok" : "failed " + why));
        }
        if (what == "remove") {
            auto* button = dynamic_cast<Gtk::Button*>(ui::testing::findMapped(sheet.get(), "browser.ports.remove"));
            return say(std::string("sheet clicked ") +
                       (button && ui::testing::clickButtonWithPointer(*button) ? "ok" : "failed"));
        }
        if (what.rfind("shot ", 0) == 0) {
            std::string why;
            return say(std::string("sheet shot ") + (ui::testing::savePng(*sheet, what.substr(5), why) ? "ok" : why));
        }
    }
    void command(const std::string& line) {
        if (line.rfind("open ", 0) == 0) {
            tab->load(line.substr(5));
        } else if (line == "pin") {
            if (!tab->isPinned()) tabs->togglePin(tabs->selectedTab());
            say(std::string("pinned=") + (tab->isPinned() ? "1" : "0"));
        } else if (line == "trust") {
            // Every authority the host offers, trusted: the gateway moves to another store.
            const auto before = tabs->selectedTab();
            auto authorities = tabs->gateway()->authorities();
            if (!authorities || authorities->items.get().empty()) return say("trusted none");
            for (const auto& authority : authorities->items.get()) authorities->setEnabled(true, authority.id);
            const auto store = tabs->gateway()->store()->identifier();
            say(std::string("trusted rebuilt=") + (tabs->selectedTab() != before ? "1" : "0") +
                " store=" + (store ? store->string() : "memory"));
            follow(std::dynamic_pointer_cast<browser::RemoteBrowserWebTab>(tabs->selectedTab()));
        } else if (line.rfind("allow ", 0) == 0 || line.rfind("withdraw ", 0) == 0) {
            const bool allowed = line.rfind("allow ", 0) == 0;
            const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(allowed ? 6 : 9)));
            spawn(changePort(tab, port, allowed));
        } else if (line.rfind("agent ", 0) == 0) {
            if (auto agent = browser::userAgentFromRaw(line.substr(6)))
                preferences->setUserAgent(*agent);
            say("agent " + line.substr(6));
        } else if (line == "clear cache" || line == "clear all") {
            spawn(clearData(tabs->gateway(), line == "clear cache" ? platform::webview::WebsiteDataKind::cache
                                                                   : platform::webview::WebsiteDataKind::all));
        } else if (line.rfind("dialog ", 0) == 0) {
            dialogCommand(line.substr(7));
        } else if (line == "unpair") {
            spawn(unpair(this));
        } else if (line == "identity") {
            spawn(newIdentity(this));
        } else if (line.rfind("chooser ", 0) == 0) {
            chooserCommand(line.substr(8));
        } else if (line.rfind("page ", 0) == 0) {
            pageCommand(line.substr(5));
        } else if (line.rfind("sheet", 0) == 0) {
            sheetCommand(line.substr(std::min<std::size_t>(6, line.size())));
        } else if (line == "proxy") {
            say("proxy port=" + std::to_string(tabs->gateway()->proxyPort().value_or(0)));
        } else if (line == "secure") {
            say(std::string("secure=") + (tab->isSecurePage() ? "1" : "0"));
        } else if (line == "relist") {
            makeList();
        } else if (line.rfind("time ", 0) == 0) {
            spawn(timeThroughTunnel(this, line.substr(5)));
        } else if (line.rfind("direct ", 0) == 0) {
            timeDirect(line.substr(7));
        } else if (line.rfind("window", 0) == 0) {
            windowCommand(line.size() > 7 ? line.substr(7) : std::string());
        } else if (line.rfind("shot ", 0) == 0) {
            if (!tab->view()) return say("shot failed");
            platform::webview::snapshotToPng(*tab->view(), line.substr(5),
                                             [](bool ok) { say(ok ? "shot ok" : "shot failed"); });
        }
    }
};

// The remote browser page over the window's list: "window" shows it, "window label" prints the address
// label's connection ("label local|secure|unconfirmed|notSecure|none"), "window find <text>" searches the
// page ("found 1|0"), "window stop|reload" presses that toolbar button ("window stop pressed|hidden"),
// "window loading" prints "loading 1|0", "window shot <png>" saves the window; "window tool" opens the page as a
// browser tool tab of a workspace in a window of its own ("tool shown|refused"), "window tool open <url>" opens a page
// in it
// ("tool opened|none"), "window tool shot <png>" saves that window.
void TabWindow::windowCommand(const std::string& what) {
    using Connection = browser::BrowserAddress::Display::Connection;
    if (what == "tool") {
        using Kind = workspace::MacPeerToolTab::Kind;
        Gtk::init_gtkmm_internals();
        auto tools =
            app::views::peerToolPanes({{Kind::browser, [this](const std::shared_ptr<workspace::MacPeerToolTab>& tab,
                                                              const std::function<void()>& close) {
                                            return app::views::makePeerBrowserView(tab, close, preferences, rules, nullptr);
                                        }}});
        workspace = workspace::TerminalWorkspace::make(app::links::WorkspaceLink::of(owner),
                                                       std::make_shared<workspace::TerminalWorkspace::Family>());
        const auto peer = app::links::WorkspaceLink::of(link);
        workspace->observePeers({{peer, "host", nullptr}});
        toolWindow = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(toolWindow, 1000, 620);
        area = std::make_unique<workspace::views::TerminalWorkspaceView>(workspace, std::move(tools));
        gtk_window_set_child(toolWindow, area->widget());
        gtk_window_present(toolWindow);
        const auto tool = workspace->showTool(Kind::browser, {peer, "host", nullptr});
        return say(std::string("tool ") + (tool ? "shown" : "refused"));
    }
    if (what.rfind("tool open ", 0) == 0) {
        for (const auto& tool :
             workspace ? workspace->toolTabs() : std::vector<std::shared_ptr<workspace::MacPeerToolTab>>{})
            if (tool->kind == workspace::MacPeerToolTab::Kind::browser && tool->openPage) {
                tool->openPage(what.substr(10));
                return say("tool opened");
            }
        return say("tool none");
    }
    if (what.rfind("tool shot ", 0) == 0) {
        if (!toolWindow) return say("tool shot failed");
        std::string why;
        return say(std::string("tool shot ") +
                   (ui::testing::savePng(*Glib::wrap(GTK_WIDGET(toolWindow)), what.substr(10), why) ? "ok" : why));
    }
    if (what.rfind("present", 0) == 0) return presentCommand(what.size() > 8 ? what.substr(8) : "");
    if (what.empty()) {
        if (!page) {
            Gtk::init_gtkmm_internals();
            gtk_window_set_child(window, nullptr);
            // A fresh list whose pages go straight into the page's canvas.
            pageWanted = true;
            makeList();
            browser::views::RemoteBrowserView::Options options;
            options.session = tunnel;
            options.tabs = tabs;
            options.workspaceSelected = true;
            options.onBack = [] { say("page left"); };
            options.preferences = preferences;
            page = Gtk::make_managed<browser::views::RemoteBrowserView>(std::move(options));
            gtk_window_set_child(window, GTK_WIDGET(page->gobj()));
        }
        return say("window shown");
    }
    if (!page) return say("window none");
    if (what == "label") {
        auto connection = page->toolbar().addressLabel().connection();
        const char* name = !connection                            ? "none"
                           : *connection == Connection::local     ? "local"
                           : *connection == Connection::secure    ? "secure"
                           : *connection == Connection::notSecure ? "notSecure"
                                                                  : "unconfirmed";
        return say(std::string("label ") + name);
    }
    if (what.rfind("find ", 0) == 0) {
        page->showFind();
        pageFind = page->search()->matchFound.observe([](const std::optional<bool>& found) {
            if (found) say(std::string("found ") + (*found ? "1" : "0"));
        });
        page->search()->setQuery(what.substr(5));
        return;
    }
    if (what == "stop" || what == "reload") {
        auto& button = what == "stop" ? page->toolbar().stop() : page->toolbar().reload();
        const bool shown = button.is_drawable() && button.get_sensitive();
        if (shown) button.activate();
        return say("window " + what + (shown ? " pressed" : " hidden"));
    }
    if (what == "loading") {
        auto selected = page->selectedTab();
        return say(std::string("loading ") + (selected && selected->loading() ? "1" : "0"));
    }
    if (what.rfind("shot ", 0) == 0) {
        std::string why;
        return say(std::string("window shot ") +
                   (ui::testing::savePng(*Glib::wrap(window), what.substr(5), why) ? "ok" : why));
    }
}

// A page presented by the host, in a presentation window: "window present <url>" opens its window ("present
// asking|showing|unavailable"), "window present open" presses its open button ("present pressed"), "window
// present state" prints "present <state> windows=<n> title=<window title> page=<the page's title or ->", "window
// present back" takes the page's back action, "window present shot <png>" saves the window.
void TabWindow::presentCommand(const std::string& what) {
    using State = files::views::PeerPresentationView::State;
    Gtk::init_gtkmm_internals();
    if (!presenter)
        presenter =
            std::make_unique<files::views::PresentationWindows>(app::views::presentedBrowserPages(preferences, rules));
    auto windows = presenter->windows();
    auto* window = windows.empty() ? nullptr : windows.back();
    auto* view = window ? presenter->viewOf(window) : nullptr;
    auto stateName = [](State state) {
        return state == State::asking     ? "asking"
               : state == State::showing  ? "showing"
               : state == State::fetching ? "fetching"
                                          : "failed";
    };
    std::function<browser::views::RemoteBrowserView*(Gtk::Widget*)> pageIn = [&](Gtk::Widget* root) {
        if (auto* found = dynamic_cast<browser::views::RemoteBrowserView*>(root)) return found;
        for (auto* child = root ? root->get_first_child() : nullptr; child; child = child->get_next_sibling())
            if (auto* found = pageIn(child)) return found;
        return static_cast<browser::views::RemoteBrowserView*>(nullptr);
    };
    if (what == "state") {
        auto* shown = view ? pageIn(view) : nullptr;
        auto selected = shown ? shown->selectedTab() : nullptr;
        return say(std::string("present ") + (view ? stateName(view->state()) : "none") + " windows=" +
                   std::to_string(windows.size()) + " title=" + (window ? std::string(window->get_title()) : "-") +
                   " page=" + (selected && selected->title() && !selected->loading() ? *selected->title() : "-"));
    }
    if (what == "open") {
        if (!view) return say("present none");
        // A button's activation clicks it a moment later: "state" tells what followed.
        view->openButton().activate();
        return say("present pressed");
    }
    if (what == "back") {
        auto* shown = view ? pageIn(view) : nullptr;
        if (!shown) return say("present none");
        shown->goBack();
        return;
    }
    if (what.rfind("shot ", 0) == 0) {
        if (!window) return say("present shot failed");
        std::string why;
        return say(std::string("present shot ") + (ui::testing::savePng(*window, what.substr(5), why) ? "ok" : why));
    }
    auto request = std::make_shared<files::PeerPresentationRequest>();
    request->content = {files::PeerPresentation::Browser{what}};
    request->model = link;
    request->connection = link ? link->connectedAt() : std::nullopt;
    if (!request->isAvailable()) return say("present unavailable");
    request->claimed = true;
    presenter->open(request);
    auto* opened = presenter->viewOf(presenter->windows().back());
    say(std::string("present ") + stateName(opened->state()));
}

std::string retiredStores(const UserDefaults& defaults) {
    const auto list = defaults.object(browser::BrowserWebsiteData::retiredKey);
    return list ? list->dump() : "none";
}

// Waits for the purge of the removed peer's store, then tells what stays retired.
Task<void> reportPurge(TabWindow* window) {
    {
        auto waiting = waitUntil([&] { return !browser::BrowserWebsiteData::isPurging(*window->removedStore); }, 60s,
                                 "the purge");
        co_await std::move(waiting);
    }
    say("purge ended retired=" + retiredStores(*window->setup->defaults));
}

Task<void> unpair(TabWindow* window) {
    const auto& defaults = *window->setup->defaults;
    const auto registration = window->tabs->gateway()->registration();
    window->removedStore = window->tabs->gateway()->store()->identifier();
    if (!registration || !window->removedStore) {
        say("unpairing none");
        co_return;
    }
    say("unpairing " + window->removedStore->string() + " " +
        platform::webview::WebsiteDataStore::dataFolder(*window->removedStore).string());
    window->unpaired = true;
    auto removing = SessionModel::unpairDevice(window->owner, window->setup->peerFingerprint, true);
    const auto message = co_await std::move(removing);
    int keys = 0;
    for (const char* prefix : {"browser.authorities.v1.", "browser.tabs.v1.", browser::BrowserWebsiteData::profilesPrefix})
        keys += defaults.object(prefix + registration->string()) ? 1 : 0;
    say("unpaired " + message.value_or("ok") + " stopped=" + (window->tabs->stopped() ? "1" : "0") +
        " keys=" + std::to_string(keys) + " retired=" + retiredStores(defaults));
    auto purge = reportPurge(window);
    co_await std::move(purge);
}

Task<void> newIdentity(TabWindow* window) {
    if (!window->removedStore) {
        say("identity none");
        co_return;
    }
    // The window goes, and with it the last holder of the removed peer's store.
    gtk_window_set_child(window->window, nullptr);
    window->dialogShown = Subscription();
    window->dialogs.reset();
    window->watching = Subscription();
    window->tab.reset();
    window->tabs.reset();
    {
        auto waiting = waitUntil([&] { return !browser::BrowserWebsiteData::isOpen(*window->removedStore); }, 30s,
                                 "the store's release");
        co_await std::move(waiting);
    }
    const auto& setup = *window->setup;
    auto keys = platform::crypto::Ed25519PrivateKey::generate().raw();
    const auto agreement = platform::crypto::X25519PrivateKey::generate().raw();
    keys.insert(keys.end(), agreement.begin(), agreement.end());
    auto identity = std::make_shared<pairing::PairingIdentity>(
        keys, setup.defaults, [] { return Clock::system()->now(); }, pairing::ProtocolVersionList{1},
        "dev.quenmor.vexa.e2e.deviceIdentity.v1", ".trust.", std::make_shared<pairing::ProtectedTrustStore::Memory>(),
        browser::BrowserWebsiteData::peerDataHooks());
    auto purge = reportPurge(window);
    co_await std::move(purge);
}

Task<void> clearData(std::weak_ptr<browser::BrowserLocalGateway> gateway, platform::webview::WebsiteDataKind kind) {
    auto clearing = browser::BrowserLocalGateway::clearWebsiteData(gateway, kind);
    const bool cleared = co_await std::move(clearing);
    say(std::string("cleared ") + (cleared ? "1" : "0"));
}

Task<void> changePort(std::weak_ptr<browser::RemoteBrowserWebTab> weak, std::uint16_t port, bool allowed) {
    auto tab = weak.lock();
    const auto origin = tab ? tab->pageOrigin() : std::nullopt;
    tab.reset();
    if (!origin) {
        say("ports error no page");
        co_return;
    }
    try {
        auto changing = browser::RemoteBrowserWebTab::setPortAllowed(weak, port, allowed, *origin);
        co_await std::move(changing);
        if (auto t = weak.lock()) say("ports allowed=" + joined(t->additionalPorts()));
    } catch (const KeyedError& e) {
        say("ports error " + e.localizedDescription());
    } catch (const CancellationError&) {
        say("ports error cancelled");
    } catch (const std::exception& e) {
        say(std::string("ports error ") + e.what());
    }
}

Task<void> timeThroughTunnel(TabWindow* browser, std::string url) {
    if (browser->plain) {
        gtk_window_set_child(browser->window, nullptr);
        browser->plain.reset();
    }
    auto clearing = browser::BrowserLocalGateway::clearWebsiteData(browser->tabs->gateway(),
                                                                   platform::webview::WebsiteDataKind::all);
    co_await std::move(clearing);
    browser->makeList();
    browser->target = url;
    browser->timing = "tunnel";
    browser->began = std::chrono::steady_clock::now();
    browser->tab->load(url);
}

void TabWindow::timeDirect(const std::string& url) {
    if (plain) gtk_window_set_child(window, nullptr);
    platform::webview::BrowsingConfiguration configuration{platform::webview::WebsiteDataStore::open(std::nullopt),
                                                           nullptr};
    plain = platform::webview::defaultBrowsingViewFactory()(configuration);
    plain->decideAction = [](const platform::webview::BrowsingAction&, platform::webview::Decision decide) {
        decide(true);
    };
    plain->decideResponse = [](const platform::webview::BrowsingResponse&, platform::webview::Decision decide) {
        decide(true);
    };
    plain->onChange = [this] {
        if (timing == "direct" && plain->title() == "done" && !plain->isLoading()) loaded("direct");
    };
    gtk_window_set_child(window, platform::webview::widgetOf(*plain));
    target = url;
    timing = "direct";
    began = std::chrono::steady_clock::now();
    plain->load(url);
}

Task<void> browse(Setup setup) {
    auto own = SessionModel::create(configurationOf(setup));
    own->personalDirectory().setDevices({{setup.peerFingerprint, "host", session::PersonalDevice::Kind::mac}});
    auto m = own->makeOutgoingSession(setup.peerFingerprint);
    if (!m) throw std::runtime_error("no link");
    m->setUsesSTUN(false);
    m->cloudExchange().connect(std::nullopt);
    {
        auto waiting = waitUntil([&] { return m->phase.get() == Phase::connected || m->phase.get() == Phase::ended; },
                                 60s, "the connection");
        co_await std::move(waiting);
    }
    if (m->phase.get() != Phase::connected) throw std::runtime_error("ended");
    say("connected");
    auto tunnel = browser::tunnelOf(*m);
    if (!tunnel) throw std::runtime_error("no tunnel");
    {
        auto waiting = waitUntil([&] { return tunnel->allowed.get(); }, 60s, "the permission");
        co_await std::move(waiting);
    }
    say("allowed=1");
    TabWindow window(tunnel, setup.defaults);
    window.owner = own;
    window.link = m;
    window.setup = &setup;
    bool ended = false;
    Input input;
    input.onLine = [&](const std::string* line) {
        if (!line) ended = true;
        else window.command(*line);
    };
    {
        auto waiting = waitUntil([&] { return ended || (m->phase.get() != Phase::connected && !window.unpaired); },
                                 600s, "the end");
        co_await std::move(waiting);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(
            stderr,
            "usage: browser_peer host|viewer|browse <folder> <account> <container> <keys> <peer key> [targets]\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    const std::string role = argv[1];
    Setup setup;
    setup.defaults = e2e::cloudFolderSettings(argv[2], argv[3]);
    const std::string container = argv[4];
    setup.store = e2e::cloudSignalStore(setup.defaults, container);
    std::ifstream keysFile(argv[5]);
    std::stringstream hex;
    hex << keysFile.rdbuf();
    auto keys = hexDecode(hex.str());
    if (!keys || keys->size() != 64) return 2;
    std::vector<std::string> targets(argv + 7, argv + argc);
    try {
        setup.identity = std::make_shared<pairing::PairingIdentity>(
            *keys, setup.defaults, [] { return Clock::system()->now(); }, pairing::ProtocolVersionList{1},
            "dev.quenmor.vexa.e2e.deviceIdentity.v1", ".trust.",
            std::make_shared<pairing::ProtectedTrustStore::Memory>(),
            // The browsing side's identity reaches the browser's data, as the application's does.
            role == "browse" ? browser::BrowserWebsiteData::peerDataHooks() : pairing::PeerDataHooks::keysOnly());
        setup.identity->registerPeer(argv[6]);
        setup.peerFingerprint = setup.identity->registeredFingerprints().at(0);
        if (role == "host") {
            testing::await(host(setup), 700s);
        } else if (role == "browse") {
            if (!gtk_init_check()) throw std::runtime_error("no display");
            testing::await(browse(setup), 700s);
        } else {
            testing::await(viewer(setup, targets), 700s);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "browser_peer %s: %s\n", role.c_str(), e.what());
        return 1;
    }
    return 0;
}
