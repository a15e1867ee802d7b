// One side of a guest connection in a process of its own, on the engine its first argument names ("native" or
// "gst"), its deadlines on a clock the test moves when the second is "testclock", driven over standard input
// and output by guest_pairing_e2e_test.cpp. The codes of the manual exchange and the invitation's code channel
// pass through the test. One JSON object per line each way:
//   in:  {"id":1,"op":"offer"|"answer"|"acceptAnswer"|"approve"|"state"|"share"|"view"|"stop"|"fail"|
//                "requestShell"|"consent"|"shells"|"advance"|"route"|"display"|"stopSharing"|
//                "invite"|"notice"|"join"|"deliver"|"finishOn", ...}
//   out: {"id":1,"result":...} or {"id":1,"error":"..."}, and unsolicited {"event":...} lines.
// The host's input goes to a recording desk, its screen is a scripted display, and its guest workspace
// counts what it is asked for instead of starting shells.
#include <gio/gio.h>
#include <glib.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/main_loop.h"
#include "base/task.h"
#include "base/wire.h"
#include "guest/guest_connection_model.h"
#include "guest/outgoing_guests.h"
#include "keyexchange/stream.h"
#include "keyexchange/testing/test_support.h"
#include "platform/clipboard/clipboard_board.h"
#include "platform/webrtc/engine_choice.h"
#include "screen/testing/recording_desk.h"
#include "screen/testing/scripted_capture.h"
#include "session/session_model.h"
#include "settings/connection_routes.h"
#include "transport/transport.h"
#include "session/testing/sharing_of.h"
#include "transport/engine_link.h"

namespace {

using namespace vexa;
using namespace std::chrono_literals;
using guest::GuestConnectionModel;
using wire::Json;
using Phase = GuestConnectionModel::Phase;

void emit(const Json& line) {
    std::cout << line.dump() << '\n';
    std::cout.flush();
}

void finishIfArmed(const std::string& heard);

// The shells a guest's requests would start here.
struct CountingWorkspace final : guest::GuestTerminalWorkspace {
    int ensured = 0, created = 0;
    void ensureShell() override {
        ++ensured;
        finishIfArmed("ensureShell");
    }
    std::optional<Uuid> createShell() override {
        ++created;
        return std::nullopt;
    }
    void closeTab(const Uuid&) override {}
    void closeAllTabs() override {}
};

// This process's children: a shell started for the guest would be one.
int childProcesses() {
    int n = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (auto* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream children(std::string("/proc/self/task/") + entry->d_name + "/children");
            for (std::string pid; children >> pid;) ++n;
        }
        closedir(tasks);
    }
    return n;
}

platform::webrtc::Engine engine = platform::webrtc::Engine::native;
std::shared_ptr<TestClock> testClock;
std::shared_ptr<UserDefaults> preferences = UserDefaults::inMemory();
std::shared_ptr<GuestConnectionModel> model;
std::shared_ptr<CountingWorkspace> workspace = std::make_shared<CountingWorkspace>();
screen::testing::RecordingDesk desk;
screen::testing::ScriptedCapture capture;
// The invitation exchange's code channel, carried by the test: what is sent here is printed as a "channel"
// event, what the test hands over ("deliver") is read.
struct CarriedChannel final : guest::GuestExchangeChannel {
    std::shared_ptr<keyexchange::ExchangeStream<std::string>> inbox =
        std::make_shared<keyexchange::ExchangeStream<std::string>>(8);
    Task<void> send(std::string text) override {
        emit({{"event", "channel"}, {"text", text}});
        co_return;
    }
    Task<std::string> nextMessage() override { return keyexchange::ExchangeStream<std::string>::next(inbox); }
    void close() override { inbox->finish(nullptr); }
};
const auto channel = std::make_shared<CarriedChannel>();

// Stands in for the inviting device's push gateway: the invite it signs and the viewer's notice for it.
keyexchange::testing::ExchangeFixture gateway;
std::optional<keyexchange::KeyExchangeInvite> invite;

keyexchange::KeyExchangeNotice noticeFor(const keyexchange::KeyExchangeInvite& i) {
    keyexchange::ExchangeProof p;
    p.id = pairing::lowercaseUuid(i.id);
    p.attempt = pairing::lowercaseUuid(Uuid::random());
    p.ticket = i.ticket.signature;
    p.mode = "guest";
    p.role = "phone";
    p.op = "channel-offer";
    p.digest = keyexchange::frameDigest("frame");
    const auto payload = keyexchange::testing::pushPayload(
        keyexchange::testing::signProof(p, platform::crypto::Ed25519PrivateKey(i.seed),
                                        signaling::SigningPurpose::exchangePhone),
        "frame");
    return *keyexchange::KeyExchangeNotice::fromPushPayload(payload);
}

// The viewer's one screen view.
const Uuid screenView = Uuid::random();
std::vector<Subscription> subscriptions;
Subscription terminalTabs;

std::shared_ptr<transport::Transport> makeTransport() {
    platform::webrtc::EngineConfiguration configuration;
    configuration.localAddresses = {"127.0.0.1"};
    return transport::Transport::create(transport::createEngineLink(engine, configuration));
}

// "finishOn": the model finishes the next time this is heard, in the middle of its delivery (the model's own
// observers of the same event come after), so that what the connection delivers next comes to a finished model.
std::optional<std::string> finishOn;
std::string finishMessage;

void finishIfArmed(const std::string& heard) {
    if (!finishOn || *finishOn != heard) return;
    finishOn.reset();
    model->finish(finishMessage);
    emit({{"event", "finishedOnCue"}});
}

// What the peer's guest channel hears beside the model.
struct Reporter : transport::GuestChannelObserver, transport::ScreenVideoObserver {
    void guestManualPeerConfirmed() override { emit({{"event", "guestManualPeerConfirmed"}}); }
    void guestDisplayAsleep(bool asleep) override {
        emit({{"event", "guestDisplayAsleep"}, {"asleep", asleep}});
        finishIfArmed("guestDisplayAsleep");
    }
    void guestVideoKeyframeRequested() override { emit({{"event", "keyFrameRequested"}}); }
    void guestVideoViewerPaused(bool paused) override { emit({{"event", "viewerPaused"}, {"paused", paused}}); }
};
const auto reporter = std::make_shared<Reporter>();

void watch() {
    subscriptions.push_back(model->phase.observe([](Phase phase) {
        emit({{"event", "phase"}, {"phase", std::string(GuestConnectionModel::phaseName(phase))}});
    }));
    subscriptions.push_back(model->transport.observe([](const std::shared_ptr<transport::Transport>& t) {
        if (t) t->channels().observe(reporter);
    }));
    if (const auto& t = model->transport.get()) t->channels().observe(reporter);
    // The host's answers to the guest's terminal: its tab list, announced each time one arrives.
    subscriptions.push_back(
        model->connection.terminalSession.observe([](const std::shared_ptr<session::SessionModel>& s) {
            terminalTabs = s ? session::testing::sharingOf(*s).remoteTerminalTabs().observe([](const auto& tabs) {
                emit({{"event", "tabs"}, {"count", tabs.size()}});
            })
                             : Subscription();
        }));
    subscriptions.push_back(model->screen()->media.receivedImage.observe([](const auto& image) {
        if (image) emit({{"event", "image"}});
    }));
}

Json state() {
    const auto& x = model->exchange;
    const auto terminal = model->connection.terminalSession.get();
    return {{"phase", std::string(GuestConnectionModel::phaseName(model->phase.get()))},
            {"error", x.errorMessage.get().has_value() ? Json(*x.errorMessage.get()) : Json(nullptr)},
            {"comparison", x.comparisonCode.get().has_value() ? Json(*x.comparisonCode.get()) : Json(nullptr)},
            {"code", x.outboundCode.get()},
            {"expiresIn", x.expiresAt.has_value()
                              ? Json(std::chrono::duration<double>(*x.expiresAt - model->clock()->now()).count())
                              : Json(nullptr)},
            {"screen", model->screen()->media.remoteScreenAvailable.get()},
            {"asleep", model->screen()->media.isRemoteDisplayAsleep.get()},
            {"image", model->screen()->media.receivedImage.get() != nullptr},
            {"terminalReady", terminal && session::testing::sharingOf(*terminal).terminalChannelReady().get()}};
}

Task<void> handle(Json command) {
    const auto id = command.value("id", 0);
    const auto op = command.value("op", std::string());
    try {
        Json result = nullptr;
        if (op == "offer") {
            auto offering = GuestConnectionModel::startManualOffer(model, std::nullopt);
            co_await std::move(offering);
            result = state();
        } else if (op == "answer") {
            auto answering =
                GuestConnectionModel::acceptManualOffer(model, command["code"].get<std::string>(), std::nullopt);
            co_await std::move(answering);
            result = state();
        } else if (op == "acceptAnswer") {
            model->acceptManualAnswer(command["code"].get<std::string>());
            result = state();
        } else if (op == "approve") {
            // Over the invitation's code channel the approval goes on as the test carries its messages: with
            // "wait" false the answer comes at once.
            if (command.value("wait", true)) {
                auto approving = GuestConnectionModel::approve(model, std::nullopt);
                co_await std::move(approving);
            } else {
                spawn(GuestConnectionModel::approve(model, std::nullopt));
            }
            result = state();
        } else if (op == "state") {
            result = state();
        } else if (op == "share") {
            model->screen()->startSharing(std::nullopt, capture.environment(Clock::system()));
            // A moving picture for as long as the sharing lasts, or only the one that announces the screen.
            if (!command.value("pictures", true))
                capture.frame(std::chrono::duration<double>(Clock::system()->uptimeNow()).count());
            else
                g_timeout_add(
                    50,
                    [](gpointer) -> gboolean {
                        static int frame = 0;
                        auto image = std::make_shared<platform::video::VideoImage>();
                        image->width = 320;
                        image->height = 240;
                        image->bgra.assign(std::size_t(320) * 240 * 4, std::uint8_t(++frame * 16));
                        capture.frame(std::chrono::duration<double>(Clock::system()->uptimeNow()).count(), image);
                        return G_SOURCE_CONTINUE;
                    },
                    nullptr);
        } else if (op == "display") {
            // The host's display falls asleep or wakes, as its session announces.
            const bool asleep = command["asleep"].get<bool>();
            capture.state.condition =
                asleep ? platform::capture::DisplayCondition::asleep : platform::capture::DisplayCondition::awake;
            if (capture.workspace)
                capture.workspace(asleep ? screen::WorkspaceNotice::screensDidSleep
                                         : screen::WorkspaceNotice::screensDidWake);
        } else if (op == "stopSharing") {
            model->screen()->stopSharing();
        } else if (op == "view") {
            model->screen()->setScreenViewVisible(command.value("visible", true), screenView);
        } else if (op == "stop") {
            model->stop();
        } else if (op == "fail") {
            model->finish(command["message"].get<std::string>());
        } else if (op == "requestShell") {
            // What a guest's terminal sends for a shell: the tab list, then a new tab; the list asked again
            // tells the test, by its answer, that the host has read both.
            const auto t = model->transport.get();
            protocol::TerminalFrame tabs = protocol::frames::RequestTabs{};
            auto listing = t->sendTerminal(std::move(tabs));
            co_await std::move(listing);
            protocol::TerminalFrame create = protocol::frames::CreateTab{Uuid::random()};
            auto creating = t->sendTerminal(std::move(create));
            co_await std::move(creating);
            protocol::TerminalFrame again = protocol::frames::RequestTabs{};
            auto relisting = t->sendTerminal(std::move(again));
            co_await std::move(relisting);
        } else if (op == "consent") {
            const auto terminal = model->connection.terminalSession.get();
            if (!terminal) throw std::runtime_error("no guest terminal");
            session::testing::sharingOf(*terminal).setGuestTerminalConsent(true, true);
        } else if (op == "shells") {
            result = {{"ensured", workspace->ensured}, {"created", workspace->created}, {"children", childProcesses()}};
        } else if (op == "invite") {
            // The QR code's payload, or with "typed" the code a person types.
            const auto method =
                command.value("typed", false) ? keyexchange::KeyRegistrationMethod::code : keyexchange::KeyRegistrationMethod::qr;
            gateway.time->now = model->clock()->now();
            model->prepareKeyInvitation([method](const std::string& code) {
                auto d = gateway.draft(keyexchange::KeyExchangeMode::guest, method);
                d.record.guestCode = code;
                d.recomputeContext();
                invite = keyexchange::KeyExchangeInvite::parse(d.text(), keyexchange::KeyExchangeMode::guest, method,
                                                               gateway.now(), gateway.gateway);
                return *invite;
            });
            result = {{"qr", invite->qr}};
        } else if (op == "notice") {
            GuestConnectionModel::OpenHostChannel open =
                [](keyexchange::KeyExchangeInvite,
                   keyexchange::KeyExchangeNotice) -> Task<std::shared_ptr<guest::GuestExchangeChannel>> {
                co_return channel;
            };
            spawn(GuestConnectionModel::receiveKeyNotice(model, noticeFor(*invite), std::nullopt, std::move(open)));
        } else if (op == "join") {
            // The viewer reads the host's invite as its camera would, or with "typed" as its user typed it.
            auto text = command["qr"].get<std::string>();
            const bool typed = command.value("typed", false);
            GuestConnectionModel::ParseInvite parse = [](std::string_view read, bool isQRPayload) {
                return keyexchange::KeyExchangeInvite::parse(
                    read, keyexchange::KeyExchangeMode::guest,
                    isQRPayload ? keyexchange::KeyRegistrationMethod::qr : keyexchange::KeyRegistrationMethod::code,
                    model->clock()->now(), gateway.gateway);
            };
            GuestConnectionModel::OpenViewerChannel open =
                [](keyexchange::KeyExchangeInvite) -> Task<std::shared_ptr<guest::GuestExchangeChannel>> {
                co_return channel;
            };
            spawn(GuestConnectionModel::joinKeyInvitation(
                model, std::move(text),
                typed ? GuestConnectionModel::Source::transferred : GuestConnectionModel::Source::directCamera,
                std::nullopt, !typed, std::move(parse), std::move(open)));
        } else if (op == "deliver") {
            channel->inbox->yield(command["text"].get<std::string>());
        } else if (op == "finishOn") {
            finishOn = command["on"].get<std::string>();
            finishMessage = command["message"].get<std::string>();
        } else if (op == "advance") {
            if (!testClock) throw std::runtime_error("not on the test clock");
            testClock->advance(
                std::chrono::duration_cast<Duration>(std::chrono::duration<double>(command["seconds"].get<double>())));
            result = state();
        } else if (op == "route") {
            const auto route =
                command["route"] == "guest" ? settings::ConnectionRoute::guest : settings::ConnectionRoute::apns;
            settings::setEnabled(route, command["on"].get<bool>(), *preferences);
            result = state();
        } else {
            throw std::invalid_argument("unknown op " + op);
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

}  // namespace

int main(int argc, char** argv) {
    MainLoop::adoptCurrentThread();
    if (argc > 1 && std::string(argv[1]) == "gst") engine = platform::webrtc::Engine::gst;
    GuestConnectionModel::Environment environment;
    if (argc > 2 && std::string(argv[2]) == "testclock") {
        // From today's date: the other side reads the codes' times on its own clock.
        testClock = std::make_shared<TestClock>(Clock::system()->now());
        environment.clock = testClock;
    }
    environment.preferences = preferences;
    environment.method = guest::GuestExchangeMethod::manual;
    environment.makeTransport = makeTransport;
    environment.screen.makeScreenInput = [] { return desk.make(); };
    environment.screen.cursorLocation = [] { return std::optional(platform::capture::Point{320, 200}); };
    auto board = platform::clipboard::MemoryClipboardBoard::make("guest-pairing-" + Uuid::random().string());
    environment.screen.clipboardBoard = [board] { return board; };
    environment.makeWorkspace = [](const std::shared_ptr<session::SessionModel>&) { return workspace; };
    model = GuestConnectionModel::create(makeTransport(), std::move(environment));
    watch();
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
