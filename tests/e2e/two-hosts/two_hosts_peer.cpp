// One computer of the two-hosts lab: the application's delegate without windows (its session model,
// outgoing connections, terminal workspace, push registration through the lab's gateway and the
// registration flow), driven one command a line on standard input. Every reply and event is a line on
// standard output; every debug-log line goes to standard error as it is written.
//   two_hosts_peer settings     writes the lab's settings (VEXA_LAB_*) into this host's user defaults
//   two_hosts_peer host         runs the host until "quit" or the end of its input
// Commands, one a line, each answered before the next runs (its reply after the arrow):
//   fingerprint -> "fingerprint F"          push -> "push ready"            register -> "code C"
//   join CODE -> "joining", later "joined" or "join-failed E"
//   confirm -> "confirmed"                  registration -> "registration complete|incomplete error=E"
//   peers -> "peers F,..."                  people -> "people F,..."        routes F -> "routes in= out="
//   grant F -> "granted"                    route lan|apns|icloud on|off -> "route NAME STATE"
//   cloud -> "cloud on"                     listed F -> "listed"
//   connect F -> "connecting", later "connected ROUTE candidate=C" or "connect-failed E"
//   shells -> "shells N"                    open -> "opened"                type TEXT -> "typed"
//   expect REGEX -> "seen MATCH"            screen -> "screen BASE64"       resize C R -> "resized"
//   close-tab -> "tab-closed"               disconnect -> "disconnected"    phase -> "phase P"
//   unpair F -> "unpaired" or "unpair-failed E"                             clock -> "clock SECONDS"
//   share F rw|ro [PATH...] -> "shared ID|-": the folders are all this host shares with device F (none: it
//                              shares nothing), once the connection from F announced them under the new ID
//   folder-grant F -> "folder-grant ID": the id the connection from F announced for the first shared folder
//   tamper -> "tamper armed": one byte of the next registration frame this host sends is altered
//   screen-grant F -> "screen-granted NAME": device F may watch and control this host's main display
//   screen-grant F view -> "screen-granted NAME": device F may watch it, and control it no more
//   quit
// Events: "comparison CODE", "phase-changed P", "tampered", "notified TITLE: BODY" (a desktop notification
// this host posts, such as a live alert of a host it views). A failing command answers "error COMMAND: TEXT".
#include "base/testing/build_tree.h"
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

#include "app/app_delegate.h"
#include "app/links/workspace_link.h"
#include "app/push_registration.h"
#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task_outcome.h"
#include "diagnostics/stun_port_observation.h"
#include "files/host/shared_folder_grant.h"
#include "files/session/file_connection.h"
#include "files/session/file_sharing_policy.h"
#include "keyexchange/invite.h"
#include "lan/lan_connection_rules.h"
#include "notifications/local/terminal_notifications.h"
#include "notifications/terminal_person.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/webdav_cloud_database.h"
#include "platform/displays/displays.h"
#include "platform/webview/web_view.h"
#include "session/registration_channel.h"
#include "session/remote_terminal_attachment.h"
#include "session/session_model.h"
#include "settings/connection_routes.h"
#include "signaling/client.h"
#include "signaling/push_gateway_choice.h"
#include "terminal/local_terminal_session.h"
#include "terminal/shell_host.h"
#include "terminal/terminal_display.h"
#include "terminal/terminal_surface.h"
#include "workspace/terminal_workspace.h"
#include "session/testing/sharing_of.h"

using namespace vexa;
using namespace std::chrono_literals;
using session::Phase;
using session::RegistrationExchange;
using session::SessionModel;
using settings::ConnectionRoute;
using workspace::TerminalWorkspace;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

// --- a terminal page without a window: it keeps what the shell wrote and answers as the page would --

std::map<platform::webview::WebView*, std::string>& transcripts() {
    static std::map<platform::webview::WebView*, std::string> all;
    return all;
}

class TranscriptWebView final : public platform::webview::WebView {
public:
    TranscriptWebView() { transcripts()[this]; }
    ~TranscriptWebView() override { transcripts().erase(this); }
    void loadHTML(const std::string&) override {}
    void loadFile(const std::filesystem::path&) override {
        MainLoop::post([alive = std::weak_ptr<bool>(alive_), this] {
            if (alive.expired()) return;
            if (onFinishNavigation) onFinishNavigation();
            if (onMessage) onMessage(platform::webview::Json{{"type", "ready"}}, true);
        });
    }
    void stopLoading() override {}
    void evaluate(const std::string& script, platform::webview::ScriptCompletion done) override {
        if (!done) return;
        platform::webview::Json value = true;
        if (script.find("serialize()") != std::string::npos) value = transcripts()[this];
        done({true, value, ""});
    }
    void callAsync(const std::string& body, const platform::webview::Json& arguments,
                   platform::webview::ScriptCompletion done) override {
        // Output comes as text and base64 bytes in turn, text first.
        if (body.find("peerTerminal.writeParts(texts)") != std::string::npos) {
            const auto texts = arguments.value("texts", platform::webview::Json::array());
            for (std::size_t i = 0; i < texts.size(); ++i) {
                const std::string part = texts[i].get<std::string>();
                if (i % 2 == 0) {
                    transcripts()[this] += part;
                } else if (const auto bytes = base64Decode(part)) {
                    transcripts()[this].append(bytes->begin(), bytes->end());
                }
            }
        }
        if (body.find("serialize()") != std::string::npos) {
            if (done) done({true, transcripts()[this], ""});
            return;
        }
        if (done) done({true, true, ""});
    }
    void removeMessageHandler(const std::string&) override {}
    void terminateWebProcess() override {}
    bool isInWindow() const override { return true; }
    bool isWindowVisible() const override { return true; }
    void setHidden(bool) override {}
    bool takeFocus() override { return false; }
    void dropFocus() override {}
    bool hasFocus() const override { return false; }
    std::pair<double, double> size() const override { return {800, 480}; }
    std::optional<platform::webview::GridWindowPlacement> gridWindowPlacement() const override { return std::nullopt; }
    void setGridWindowFrame(const platform::webview::WindowFrame&) override {}
    bool drawsTransparentBackground() const override { return true; }

private:
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// --- settings ------------------------------------------------------------------------------------------

int writeSettings() {
    // The gateway is set by the line its set-up printed, as on a person's computer (scripts/two-hosts).
    auto defaults = UserDefaults::standard();
    if (!defaults->string("push.gateway.production")) {
        say("no push gateway set");
        return 1;
    }
    lan::LANConnectionRules rules;
    rules.isEnabled = true;
    rules.ssids = {"Lab"};
    rules.save(*defaults);
    settings::setEnabled(ConnectionRoute::apns, true, *defaults);
    settings::setEnabled(ConnectionRoute::icloud, false, *defaults);
    // A new tab on the host shows its shell at once.
    defaults->set("mac.launch.skipShell", false);
    // Behind the lab's router: its STUN server on the global subnet, for the connection's candidates and
    // the NAT diagnosis (the public ones are out of reach).
    if (const char* stun = std::getenv("VEXA_LAB_STUN_HOST")) diagnostics::primarySTUNHost.set(*defaults, stun);
    say("settings written");
    return 0;
}

// --- the host ------------------------------------------------------------------------------------------

struct Host {
    std::shared_ptr<app::VEXAAppDelegate> delegate;
    std::shared_ptr<SessionModel> model;
    std::shared_ptr<TerminalWorkspace> workspace;
    std::shared_ptr<SessionModel> link;  // the outgoing link's model
    std::optional<Uuid> openTab;
    std::filesystem::path home;
    std::vector<Subscription> subscriptions;
    std::deque<std::string> lines;
    bool busy = false;
    bool quit = false;
    bool tamperNext = false;
};
Host host;

// --- a registration channel that alters a frame on the way, when asked ----------------------------------

// One character in the middle of the frame becomes another character of the base64url alphabet, so the
// frame still reads and only its content is wrong (a signature then no longer verifies).
void alterOneByte(std::string& frame) {
    if (frame.empty()) return;
    char& c = frame[frame.size() / 2];
    c = c == 'A' ? 'B' : 'A';
}

class TamperingChannel final : public session::RegistrationChannel {
public:
    explicit TamperingChannel(std::shared_ptr<session::RegistrationChannel> inner) : inner_(std::move(inner)) {}
    Uuid attempt() const override { return inner_->attempt(); }
    Task<void> send(std::string text) override {
        if (host.tamperNext) {
            host.tamperNext = false;
            alterOneByte(text);
            say("tampered");
        }
        return inner_->send(std::move(text));
    }
    Task<std::string> nextMessage() override { return inner_->nextMessage(); }
    void close(std::exception_ptr error) override { inner_->close(error); }

private:
    std::shared_ptr<session::RegistrationChannel> inner_;
};

Task<std::shared_ptr<session::RegistrationChannel>> openTampering(session::OpenRegistration open,
                                                                  keyexchange::KeyExchangeInvite invite,
                                                                  std::optional<keyexchange::KeyExchangeNotice> notice,
                                                                  std::shared_ptr<pairing::PairingIdentity> identity) {
    auto opening = open(std::move(invite), std::move(notice), std::move(identity));
    auto channel = co_await std::move(opening);
    co_return std::make_shared<TamperingChannel>(std::move(channel));
}

// The model's own opener, its channels passed through TamperingChannel.
void installTampering(const std::shared_ptr<SessionModel>& model) {
    session::OpenRegistration open = model->registrationExchange().opener();
    model->registrationExchange().installHooks(
        model->registrationExchange().sendPush(),
        [open](keyexchange::KeyExchangeInvite invite, std::optional<keyexchange::KeyExchangeNotice> notice,
               std::shared_ptr<pairing::PairingIdentity> identity) {
            return openTampering(open, std::move(invite), std::move(notice), std::move(identity));
        });
}

terminal::Environment shellEnvironment() {
    return {
        {"PATH", "/usr/bin:/bin"}, {"HOME", host.home.string()}, {"SHELL", "/bin/bash"}, {"TERM", "xterm-256color"}};
}

// The shells a viewer reaches: the workspace's, one opened when none runs.
class HostHooks final : public session::SessionHooks {
public:
    void prepareLocalTerminal() override {
        host.workspace->ensureShell(host.home, shellEnvironment());
        host.workspace->publishLocalShells();
    }
    std::optional<Uuid> createLocalTerminal() override {
        return host.workspace->createShell(host.home, shellEnvironment());
    }
};

Task<void> waitUntil(std::function<bool()> done, Duration limit, std::string what) {
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + limit;
    while (!done()) {
        if (clock->continuousNow() > end) throw std::runtime_error("timed out waiting for " + what);
        co_await sleepFor(20ms);
    }
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out.empty() ? "-" : out;
}

std::shared_ptr<routes::OutgoingConnections> outgoing() { return host.delegate->connections().registered(); }

Task<std::string> screen() {
    auto display = host.link ? session::testing::sharingOf(*host.link).primaryTerminal()->display() : nullptr;
    if (!display) co_return std::string();
    auto bytes = co_await terminal::TerminalDisplay::snapshot(display);
    co_return std::string(bytes.begin(), bytes.end());
}

std::vector<workspace::RemoteTab> remoteTabs() {
    std::vector<workspace::RemoteTab> out;
    for (const auto& t : host.workspace->tabs.get())
        if (auto r = t.remoteTab(); r && r->shell) out.push_back(*r);
    return out;
}

// Starts the link to `peer` as the outgoing connections do, and reports how it ended up.
Task<void> connect(std::string argument) {
    try {
        auto connections = outgoing();
        auto method = connections->signalingMethod(argument);
        if (!method) throw std::runtime_error("no way to reach " + argument);
        std::uint64_t before = 0;
        for (const auto& entry : DebugLogStore::shared().entries()) before = entry.id;
        auto link = connections->startBackgroundLink(argument, *method, std::nullopt);
        if (!link) throw std::runtime_error("no link to " + argument);
        host.link = link->model;
        auto model = link->model;
        {
            auto waiting = waitUntil([connections, argument] { return !connections->hasScheduledStart(argument); }, 60s,
                                     "the start");
            co_await std::move(waiting);
        }
        {
            auto waiting = waitUntil(
                [model] { return model->phase.get() == Phase::connected || model->phase.get() == Phase::ended; }, 60s,
                "the connection");
            co_await std::move(waiting);
        }
        if (model->phase.get() != Phase::connected) {
            say("connect-failed " +
                model->exchangeError().value_or(std::string(session::phaseName(model->phase.get()))));
            co_return;
        }
        host.subscriptions.push_back(
            model->phase.observe([](const Phase& p) { say("phase-changed " + std::string(session::phaseName(p))); }));
        // The route it took, as the debug log tells: the direct route that connected, or the route a
        // direct attempt fell back to, or the one the connections chose.
        std::string via = method->kind == session::OutgoingSignalingMethod::Kind::push    ? "push"
                          : method->kind == session::OutgoingSignalingMethod::Kind::cloud ? "cloud"
                                                                                          : "local";
        for (const auto& entry : DebugLogStore::shared().entries()) {
            if (entry.id <= before) continue;
            for (const std::string key : {"direct.ice.connected route=", "direct.fallback from="}) {
                const auto at = entry.line.find(key);
                if (at == std::string::npos) continue;
                std::string rest = entry.line.substr(at + key.size());
                if (key.starts_with("direct.fallback")) rest = rest.substr(rest.find(" to=") + 4);
                via = rest.substr(0, rest.find(' '));
            }
        }
        say("connected " + via + " candidate=" + model->connectedRoute());
    } catch (const std::exception& e) {
        say("connect-failed " + std::string(e.what()));
    }
}

// The id under which the connection from `device` last announced this host's first shared folder (the
// connection is a session of its own, or this host's model itself).
std::optional<Uuid> announcedFolder(const std::shared_ptr<SessionModel>& m, const std::string& device) {
    for (const auto& session : {m->incomingRegisteredSession(device), m}) {
        auto* files = session ? files::FileConnection::of(*session) : nullptr;
        const auto peer = session ? session->authenticatedTerminalPeer() : std::nullopt;
        if (files && peer.has_value() && *peer == device && files->host().grant().has_value())
            return files->host().grant();
    }
    return std::nullopt;
}

Task<void> run(std::string command, std::string argument) {
    const auto m = host.model;
    if (command == "fingerprint") {
        say("fingerprint " + m->ownFingerprint.get());
    } else if (command == "push") {
        {
            auto waiting =
                waitUntil([] { return host.delegate->pushRegistration().has_value(); }, 30s, "the push registration");
            co_await std::move(waiting);
        }
        say("push ready");
    } else if (command == "token") {
        const auto& registration = host.delegate->pushRegistration();
        say("token " + (registration ? registration->token : std::string("-")));
    } else if (command == "gateway") {
        // What Settings › Connections does with its gateway rows: "URL [PEM]" stored and used at once, and
        // registration started again.
        const auto space = argument.find(' ');
        const std::string address = argument.substr(0, space);
        const std::string authority = space == std::string::npos ? "" : argument.substr(space + 1);
        if (auto problem = signaling::changePushGateway(*m->cloudPreferences(), *m->gateway(), address, authority,
                                                       signaling::GatewaySettings::authorityFolder()))
            throw std::runtime_error(*problem);
        host.delegate->retryPushRegistration();
        say("gateway " + m->gateway()->settings().production);
    } else if (command == "register") {
        m->registrationExchange().start(keyexchange::KeyRegistrationMethod::code, false);
        {
            auto waiting = waitUntil(
                [m] { return m->registrationExchange().code().get() || m->registrationExchange().error().get(); }, 20s,
                "the registration code");
            co_await std::move(waiting);
        }
        if (auto error = m->registrationExchange().error().get()) throw std::runtime_error(*error);
        say("code " + *m->registrationExchange().code().get());
    } else if (command == "join") {
        // The join ends only after both confirmed: it runs on while the next commands come.
        spawn([](std::shared_ptr<SessionModel> m, std::string code) -> Task<void> {
            auto joining = RegistrationExchange::join(m, code, keyexchange::KeyRegistrationMethod::code);
            bool paired = false;
            try {
                paired = co_await std::move(joining);
            } catch (const std::exception& e) {
                say("join-failed " + std::string(e.what()));
                co_return;
            }
            if (paired) say("joined");
            else say("join-failed " + m->registrationExchange().error().get().value_or("not paired"));
        }(m, argument));
        say("joining");
    } else if (command == "confirm") {
        auto check = m->registrationExchange().fingerprintCheck().get();
        if (!check) throw std::runtime_error("no comparison shown");
        m->registrationExchange().confirmFingerprint(check->id);
        say("confirmed");
    } else if (command == "registration") {
        {
            auto waiting =
                waitUntil([m] { return !m->registrationExchange().busy().get(); }, 30s, "the end of the registration");
            co_await std::move(waiting);
        }
        say(std::string("registration ") + (m->registrationExchange().complete().get() ? "complete" : "incomplete") +
            " error=" + m->registrationExchange().error().get().value_or("-"));
    } else if (command == "peers") {
        say("peers " + joined(m->pairedPeers()));
    } else if (command == "people") {
        m->reloadTerminalPeople();
        std::vector<std::string> devices;
        for (const auto& person : m->terminalAccess.terminalPeople.get())
            for (const auto& device : person.devices) devices.push_back(device.id);
        say("people " + joined(devices));
    } else if (command == "routes") {
        auto store = m->pushRouteStore();
        const bool in = store->route(argument, signaling::RouteDirection::incoming).has_value();
        const bool out = store->route(argument, signaling::RouteDirection::outgoing).has_value();
        say(std::string("routes in=") + (in ? "yes" : "no") + " out=" + (out ? "yes" : "no"));
    } else if (command == "grant") {
        if (!m->updateTerminalPeople(argument, notifications::deviceChanges::terminalAccess(true, true)))
            throw std::runtime_error("the grant was not stored");
        say("granted");
    } else if (command == "route") {
        std::istringstream words(argument);
        std::string name, state;
        words >> name >> state;
        const auto route = name == "lan"    ? ConnectionRoute::lan
                           : name == "apns" ? ConnectionRoute::apns
                                            : ConnectionRoute::icloud;
        settings::setEnabled(route, state == "on", *host.delegate->preferences(),
                             host.delegate->services().lanMonitor.get());
        say("route " + name + " " + state);
    } else if (command == "cloud") {
        // The WebDAV account of the lab, its password in this host's keyring; then the cloud route.
        auto defaults = host.delegate->preferences();
        const std::string url = env("VEXA_LAB_WEBDAV_URL"), user = env("VEXA_LAB_WEBDAV_USER");
        auto storing = platform::cloud::storeWebDavPassword(url, user, env("VEXA_LAB_WEBDAV_PASSWORD"));
        co_await std::move(storing);
        platform::cloud::settings::backend.set(*defaults, std::string("webdav"));
        platform::cloud::settings::webdavURL.set(*defaults, url);
        platform::cloud::settings::webdavUser.set(*defaults, user);
        settings::setEnabled(ConnectionRoute::icloud, true, *defaults);
        m->applyRouteSettings();
        say("cloud on");
    } else if (command == "listed") {
        // The cloud route reaches the Macs that the personal directory lists.
        {
            auto waiting = waitUntil(
                [m, argument] {
                    for (const auto& device : m->personalDirectory().devices().get())
                        if (device.id == argument) return true;
                    return false;
                },
                90s, "the device in the personal directory");
            co_await std::move(waiting);
        }
        say("listed");
    } else if (command == "connect") {
        // The start runs on while the next commands come ("disconnect" ends it).
        spawn(connect(argument));
        say("connecting");
    } else if (command == "phase") {
        say("phase " + (host.link ? std::string(session::phaseName(host.link->phase.get())) : std::string("none")));
    } else if (command == "shells") {
        if (!host.link) throw std::runtime_error("no link");
        // As the window offers it: once the host's grant and the terminal channel are there.
        auto link = host.link;
        {
            auto waiting = waitUntil(
                [link] {
                    return session::testing::sharingOf(*link).remoteTerminalAllowed().get() &&
                           session::testing::sharingOf(*link).terminalChannelReady().get();
                },
                30s, "the host's terminal permission");
            co_await std::move(waiting);
        }
        auto peer = app::links::WorkspaceLink::of(host.link);
        host.workspace->observePeers({{peer, "peer", nullptr}});
        if (!host.workspace->openRemoteTab(peer, "peer")) throw std::runtime_error("the peer's terminal did not open");
        {
            auto waiting = waitUntil([] { return !remoteTabs().empty(); }, 30s, "the peer's shells");
            co_await std::move(waiting);
        }
        say("shells " + std::to_string(remoteTabs().size()));
    } else if (command == "open") {
        auto peer = app::links::WorkspaceLink::of(host.link);
        const auto tab = remoteTabs().front();
        host.workspace->selectTab(tab.id);
        host.openTab = tab.id;
        {
            auto waiting = waitUntil(
                [peer] {
                    auto a = host.workspace->existingAttachment(*peer);
                    return a && a->state().get().kind == protocol::TerminalState::Kind::active;
                },
                30s, "the shell to show");
            co_await std::move(waiting);
        }
        say("opened");
    } else if (command == "type") {
        session::testing::sharingOf(*host.link).sendRemoteTerminalInput(bytesOf(argument + "\r"),
                                                             session::testing::sharingOf(*host.link).primaryTerminal());
        say("typed");
    } else if (command == "expect") {
        const std::regex pattern(argument);
        std::smatch match;
        std::string shown;
        const auto clock = Clock::system();
        const Duration end = clock->continuousNow() + 30s;
        for (;;) {
            auto reading = screen();
            shown = co_await std::move(reading);
            if (std::regex_search(shown, match, pattern)) break;
            if (clock->continuousNow() > end) throw std::runtime_error("not on the screen: " + shown);
            co_await sleepFor(50ms);
        }
        std::string text = match.str(0);
        std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
        say("seen " + text);
    } else if (command == "screen") {
        auto reading = screen();
        const std::string shown = co_await std::move(reading);
        say("screen " + base64Encode(bytesOf(shown)));
    } else if (command == "resize") {
        std::istringstream words(argument);
        int columns = 0, rows = 0;
        words >> columns >> rows;
        session::testing::sharingOf(*host.link).primaryTerminal()->resize(columns, rows);
        say("resized");
    } else if (command == "close-tab") {
        if (!host.openTab) throw std::runtime_error("no open tab");
        const Uuid closing = *host.openTab;
        host.workspace->closeTab(closing);
        host.openTab.reset();
        {
            auto waiting = waitUntil(
                [closing] {
                    for (const auto& t : host.workspace->tabs.get())
                        if (t.id() == closing) return false;
                    return true;
                },
                10s, "the tab to close");
            co_await std::move(waiting);
        }
        say("tab-closed");
    } else if (command == "disconnect") {
        if (!host.link) throw std::runtime_error("no link");
        host.link->cancelExchange();
        auto ending = SessionModel::disconnect(host.link);
        co_await std::move(ending);
        say("disconnected");
    } else if (command == "share") {
        std::istringstream words(argument);
        std::string device, access, path;
        words >> device >> access;
        std::vector<files::MacSharedFolderGrant> grants;
        while (words >> path)
            grants.push_back(files::MacSharedFolderGrant::make(
                path, access == "ro" ? files::FileTransferAccess::readOnly : files::FileTransferAccess::readWrite));
        const auto before = announcedFolder(m, device);
        files::setSharedFolderGrants(*m, grants, device);
        if (before.has_value()) {
            auto waiting = waitUntil(
                [m, device, before] {
                    const auto now = announcedFolder(m, device);
                    return now.has_value() && *now != *before;
                },
                30s, "the new announcement");
            co_await std::move(waiting);
        }
        const auto now = announcedFolder(m, device);
        say("shared " + (now.has_value() ? now->string() : std::string("-")));
    } else if (command == "folder-grant") {
        // Announced once the connection's file channel is up, anew on each change of what is shared.
        {
            auto waiting = waitUntil([m, argument] { return announcedFolder(m, argument).has_value(); }, 30s,
                                     "the shared folder's announcement");
            co_await std::move(waiting);
        }
        say("folder-grant " + announcedFolder(m, argument)->string());
    } else if (command == "screen-grant") {
        // As the receiver permissions choose it: the main display, with control unless "view" follows.
        std::istringstream words(argument);
        std::string device, mode;
        words >> device >> mode;
        const bool control = mode != "view";
        const auto displays = platform::displays::availableDisplays();
        if (displays.empty()) throw std::runtime_error("no display");
        const auto uuid = platform::displays::displayUUID(displays.front().id);
        if (!uuid) throw std::runtime_error("the display has no UUID");
        if (!m->updateTerminalPeople(device, [&](notifications::TerminalPerson::Device& d) {
                notifications::deviceChanges::screenDisplay(uuid->string())(d);
                notifications::deviceChanges::screenControl(control)(d);
            }))
            throw std::runtime_error("the screen grant was not stored");
        say("screen-granted " + displays.front().name);
    } else if (command == "tamper") {
        host.tamperNext = true;
        say("tamper armed");
    } else if (command == "clock") {
        // The wall clock as this host's model reads it (a host may run under a shifted clock).
        say("clock " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(Clock::system()->now().time_since_epoch()).count()));
    } else if (command == "unpair") {
        auto unpairing = SessionModel::unpairDevice(m, argument, true);
        auto error = co_await std::move(unpairing);
        if (error) say("unpair-failed " + *error);
        else say("unpaired");
    } else {
        throw std::runtime_error("unknown command");
    }
}

void runNext();

void handleLine(const std::string& line) {
    if (line.empty()) return;
    host.lines.push_back(line);
    runNext();
}

// Commands run one after another, each to its end: the driver waits for each reply.
void runNext() {
    if (host.busy || host.lines.empty()) return;
    const std::string line = host.lines.front();
    host.lines.pop_front();
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "quit") {
        host.quit = true;
        return;
    }
    host.busy = true;
    spawn([](std::string command, std::string argument) -> Task<void> {
        try {
            auto step = run(command, argument);
            co_await std::move(step);
        } catch (const std::exception& e) {
            say("error " + command + ": " + e.what());
        }
        host.busy = false;
        MainLoop::post(runNext);
    }(command, argument));
}

gboolean readInput(gint fd, GIOCondition, gpointer) {
    static std::string pending;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
        host.quit = true;
        return G_SOURCE_REMOVE;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        handleLine(pending.substr(0, end));
        pending.erase(0, end + 1);
    }
    return G_SOURCE_CONTINUE;
}

int runHost() {
    host.home = env("HOME");
    terminal::ShellHost::setHelperDirectoryOverride(std::filesystem::path(::vexa::testing::binaryDir()) / "libexec" / "vexa");
    terminal::TerminalSurface::setWebViewFactory(
        [](const platform::webview::WebViewConfiguration&) { return std::make_unique<TranscriptWebView>(); });

    // Every debug-log line, as it is written.
    std::uint64_t printed = 0;
    auto logging = DebugLogStore::shared().objectWillChange().connect([&printed] {
        for (const auto& entry : DebugLogStore::shared().entries()) {
            if (entry.id <= printed) continue;
            printed = entry.id;
            std::fprintf(stderr, "%s\n", entry.line.c_str());
        }
    });

    // As the entry point does: the application's services on the settings of this host.
    auto services = app::Services::application(UserDefaults::standard());
    auto preferences = services.defaults;
    host.delegate = std::make_shared<app::VEXAAppDelegate>(nullptr, "VEXA.MainWindow", preferences, nullptr,
                                                           app::AppEnvironment::standard(std::move(services)));
    host.model = host.delegate->model();
    host.workspace = host.delegate->terminalWorkspace();
    host.delegate->applicationWillFinishLaunching();
    host.delegate->applicationDidFinishLaunching();
    // This host has no desktop: its notifications are lines for the test to read.
    host.delegate->useDesktopNotifications([](notifications::LocalNotificationRequest request) -> Task<bool> {
        say("notified " + request.title + ": " + request.body);
        co_return true;
    });
    host.model->setHooks(std::make_shared<HostHooks>());
    installTampering(host.model);
    // The lab's own STUN server: it has no way to a public one.
    if (const char* stun = std::getenv("VEXA_LAB_STUN")) host.model->setSTUNAddress(stun);
    host.subscriptions.push_back(host.model->registrationExchange().observeFingerprintCheck([](const auto& check) {
        if (check && !check->approved) say("comparison " + check->comparisonCode);
    }));
    g_unix_fd_add(0, G_IO_IN, readInput, nullptr);
    say("ready");
    MainLoop::runUntil([] { return host.quit; }, std::chrono::hours(1));
    host.delegate->applicationWillTerminate();
    host.subscriptions.clear();
    host.link.reset();
    host.workspace.reset();
    host.model.reset();
    host.delegate.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: two_hosts_peer settings|host\n");
        return 64;
    }
    MainLoop::adoptCurrentThread();
    const std::string mode = argv[1];
    try {
        if (mode == "settings") return writeSettings();
        if (mode == "host") return runHost();
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 70;
    }
    return 64;
}
