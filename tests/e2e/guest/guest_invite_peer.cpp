// One computer of a guest invitation by QR code or typed code, in its own process on the test's X
// display: a Mac session model with its identity and push routes in the keyring under its own bundle
// identifier (VEXA_BUNDLE_IDENTIFIER), push delivery from the real broker through the real gateway, and
// the key-exchange channel and the connection on the WebRTC engine (loopback only).
//   guest_invite_peer host qr|code <folder> <gateway URL> <authority file>
//     opens the guest reception section on the method, which starts its invitation. For a QR code it
//     prints the window's "xid="; for a code it clicks "guest.code.copy", leaves <folder>/copied and
//     approves the comparison with "guest.approve.host". A guest's notice reaches the invitation as the
//     app routes it.
//   guest_invite_peer viewer qr|code <folder> <gateway URL> <authority file> <X window to film, or 0>
//     the viewer's connection screen of an outgoing guest. For a QR code its camera films the window with
//     ximagesrc; for a code it waits for <folder>/copied, clicks "guest.code.paste" (the text comes
//     through the X clipboard) and approves with "guest.approve.viewer".
// Output lines: "phase=" (each phase reached), "png=" (each picture saved in build/test-artifacts),
// "established" (the viewer's screen says so), "comparison asked" (when the users must compare),
// "comparison=" (the code each approved), and at the end "done" or "failed=<reason>". Once connected each
// side leaves <folder>/<side>-done and waits for the other's. Exit status 0 when connected, 3 when not,
// 1 on a fault of the program.
#include <gst/gst.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/main_loop.h"
#include "base/testing/build_tree.h"
#include "common/keyring_peer.h"
#include "guest/guest_connection_model.h"
#include "guest/guest_session_channels.h"
#include "guest/mac_guest_reception.h"
#include "guest/views/guest_connection_view.h"
#include "guest/views/mac_guest_reception_section.h"
#include "keyexchange/notice.h"
#include "settings/views/guest_services.h"
#include "signaling/client.h"
#include "transport/transport.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/x11_driver.h"

using namespace vexa;
using namespace std::chrono_literals;
using Phase = guest::GuestConnectionModel::Phase;
namespace driver = ui::testing;

namespace {

struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void require(bool ok, const std::string& what) {
    if (!ok) throw Failed(what);
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) { return MainLoop::runUntil(done, limit); }

void picture(Gtk::Window& window, const std::string& name) {
    MainLoop::runUntil([] { return false; }, 400ms);
    const auto file = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts" / name;
    std::filesystem::create_directories(file.parent_path());
    std::string why;
    if (driver::savePng(window, file, why)) say("png=" + name);
}

struct Peer {
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<session::SessionModel> model;
    std::unique_ptr<platform::push::RemoteNotifications> push;
    std::optional<std::string> token;
    std::shared_ptr<guest::MacGuestReception> reception;
};
Peer peer;

// Channel answers go to the exchange that awaits them, a guest's notice to the invitation it answers.
void routePush(const nlohmann::json& payload) {
    if (keyexchange::KeyExchangeNotice::deliver(payload)) return;
    const auto kind = payload.is_object() ? payload.find("kind") : payload.end();
    if (kind != payload.end() || !peer.reception) return;
    if (auto notice = keyexchange::KeyExchangeNotice::fromPushPayload(payload);
        notice && notice->mode == keyexchange::KeyExchangeMode::guest)
        spawn([](std::weak_ptr<guest::MacGuestReception> reception, keyexchange::KeyExchangeNotice n) -> Task<void> {
            auto delivering = guest::MacGuestReception::deliverKeyNotice(reception, std::move(n),
                                                                          guest::sessionHostChannel(peer.model, std::nullopt));
            co_await std::move(delivering);
        }(peer.reception, std::move(*notice)));
}

void startModel(const std::string& gatewayURL, const std::string& authorities) {
    const auto device = e2e::loadKeyringDevice(gatewayURL, authorities, peer.defaults);
    auto c = e2e::keyringConfiguration(device, peer.defaults);
    peer.model = session::SessionModel::create(std::move(c));
    peer.model->setUsesSTUN(false);
    e2e::useLoopbackKeyExchange(*peer.model, []() -> std::optional<keyexchange::KeyExchangeBridge::PushRegistration> {
        if (!peer.token) return std::nullopt;
        return keyexchange::KeyExchangeBridge::PushRegistration{
            *peer.token, "sandbox", signaling::APNSGateway::pushTopic(signaling::Role::mac)};
    });
    auto delegate = e2e::tokenDelegate(peer.token, peer.model, routePush);
    peer.push = e2e::registerForPush(device, gatewayURL, authorities, std::move(delegate));
    waitFor([] { return peer.token && peer.push->isSubscribed(); }, 20s);
    require(peer.token && peer.push->isSubscribed(), "no push registration");
    say("token=" + *peer.token);
}

std::shared_ptr<guest::GuestConnectionModel> follow(std::shared_ptr<guest::GuestConnectionModel> model,
                                                    std::vector<Subscription>& kept) {
    kept.push_back(model->phase.observe(
        [](const Phase& p) { say("phase=" + std::string(guest::GuestConnectionModel::phaseName(p))); }));
    kept.push_back(model->exchange.requiresComparison.observe([](const bool& asked) {
        if (asked) say("comparison asked");
    }));
    return model;
}

void finishTogether(const std::filesystem::path& folder, bool host) {
    std::ofstream(folder / (host ? "host-done" : "viewer-done")) << "1\n";
    require(waitFor([&] { return std::filesystem::exists(folder / (host ? "viewer-done" : "host-done")); }, 60s),
            "the other side did not finish");
}

void click(Gtk::Window& window, const std::string& name) {
    // The screens rebuild on the loop's next turns after a change: a button found before that is gone.
    MainLoop::runUntil([] { return false; }, 500ms);
    Gtk::Button* button = nullptr;
    waitFor([&] { return (button = dynamic_cast<Gtk::Button*>(driver::findNamed(&window, name, true))) != nullptr; }, 20s);
    require(button, "no button " + name);
    require(driver::clickButtonWithPointer(*button), "click " + name);
}

// The approval both users give after comparing the same code.
void approve(Gtk::Window& window, guest::GuestConnectionModel& model, Phase phase, const std::string& prefix,
             const std::string& button) {
    require(waitFor([&] { return model.phase.get() == phase && model.exchange.comparisonCode.get(); }, 90s),
            "no comparison");
    say("comparison=" + model.exchange.comparisonCode.get().value_or(""));
    picture(window, prefix + "compare.png");
    click(window, button);
}

void runHost(const std::filesystem::path& folder, guest::GuestExchangeMethod method) {
    const std::string prefix = "guest-two-process-" + guest::methodName(method) + "-host-";
    peer.reception = std::make_shared<guest::MacGuestReception>(peer.defaults);
    guest::views::GuestConnectionParts parts;
    parts.parseInvite = guest::sessionInviteReader(peer.model);
    parts.makeServices = [](const std::shared_ptr<guest::GuestConnectionModel>& guest) -> Gtk::Widget* {
        // This walk shares the screen only: no terminal row.
        return Gtk::make_managed<settings::views::MacGuestServices>(guest, true, true, nullptr);
    };
    Gtk::Window window;
    window.set_title("Guest host");
    window.set_default_size(560, 760);
    window.set_child(*Gtk::make_managed<guest::views::MacGuestReceptionSection>(peer.reception, peer.model, method,
                                                                                 nullptr, std::move(parts)));
    window.present();
    // Opened on a method, the section starts its invitation by itself.
    require(waitFor([] { return !peer.reception->entries().empty() && peer.reception->entries()[0].model->keyInvitation.get(); }, 20s),
            "no invitation");
    std::vector<Subscription> kept;
    auto model = follow(peer.reception->entries()[0].model, kept);
    picture(window, prefix + "1-invitation.png");
    if (method == guest::GuestExchangeMethod::code) {
        click(window, "guest.code.copy");
        std::ofstream(folder / "copied") << "1\n";
        approve(window, *model, Phase::hostApproval, prefix + "2-", "guest.approve.host");
    } else {
        say("xid=" + std::to_string(driver::xidOf(window)));
    }
    const bool connected = waitFor([&] { return model->phase.get() == Phase::connected; }, 120s);
    picture(window, prefix + (connected ? "3-connected.png" : "failed.png"));
    require(connected, "not connected: " + model->exchange.errorMessage.get().value_or("no error"));
    finishTogether(folder, true);
    model->stop();
}

void runViewer(const std::filesystem::path& folder, guest::GuestExchangeMethod method, unsigned long filmed) {
    const std::string prefix = "guest-two-process-" + guest::methodName(method) + "-viewer-";
    guest::GuestConnectionModel::Environment environment;
    environment.preferences = peer.defaults;
    environment.method = method;
    std::vector<Subscription> kept;
    auto model = follow(guest::GuestConnectionModel::create(
                            transport::Transport::create(nullptr, Clock::system(), peer.defaults), std::move(environment)),
                        kept);
    guest::views::GuestConnectionParts parts;
    parts.parseInvite = guest::sessionInviteReader(peer.model);
    parts.openChannel = guest::sessionViewerChannel(peer.model, std::nullopt);
    parts.camera.make = [filmed] {
        GstElement* source = gst_element_factory_make("ximagesrc", nullptr);
        if (source)
            g_object_set(source, "xid", static_cast<guint64>(filmed), "use-damage", FALSE, "show-pointer", FALSE, nullptr);
        return source;
    };
    parts.camera.hasDevice = [filmed] { return filmed != 0; };
    Gtk::Window window;
    window.set_title("Guest viewer");
    window.set_default_size(560, 720);
    window.set_child(*Gtk::make_managed<guest::views::GuestConnectionView>(false, std::nullopt, method, true, model,
                                                                            nullptr, std::move(parts)));
    window.present();
    // Beside the host's window, so that neither covers the other.
    driver::moveWindow(window, 600, 0);
    if (method == guest::GuestExchangeMethod::code) {
        picture(window, prefix + "1-form.png");
        require(waitFor([&] { return std::filesystem::exists(folder / "copied"); }, 90s), "nothing copied");
        click(window, "guest.code.paste");
        approve(window, *model, Phase::viewerApproval, prefix + "2-", "guest.approve.viewer");
    } else {
        // With a camera there, the code input films at once.
        picture(window, prefix + "1-camera.png");
    }
    const bool connected = waitFor([&] { return model->phase.get() == Phase::connected; }, 120s);
    if (connected && waitFor([&] { return driver::findNamed(&window, "guest.established", true) != nullptr; }, 10s))
        say("established");
    picture(window, prefix + (connected ? "3-established.png" : "failed.png"));
    require(connected, "not connected: " + model->exchange.errorMessage.get().value_or("no error"));
    finishTogether(folder, false);
    model->stop();
}

}  // namespace

int main(int argc, char** argv) {
    const bool host = argc == 6 && std::string(argv[1]) == "host";
    const bool viewer = argc == 7 && std::string(argv[1]) == "viewer";
    const auto method = argc > 2 ? guest::methodNamed(argv[2]) : std::nullopt;
    if ((!host && !viewer) || !method || *method == guest::GuestExchangeMethod::manual) {
        std::fprintf(stderr, "usage: guest_invite_peer host|viewer qr|code <folder> <gateway URL> <authority file> [<xid>]\n");
        return 2;
    }
    if (!gtk_init_check()) {
        std::fprintf(stderr, "guest_invite_peer: no display\n");
        return 1;
    }
    Gtk::init_gtkmm_internals();
    gst_init(nullptr, nullptr);
    MainLoop::adoptCurrentThread();
    const std::filesystem::path folder = argv[3];
    int status = 0;
    try {
        startModel(argv[4], argv[5]);
        if (host) runHost(folder, *method);
        else runViewer(folder, *method, std::stoul(argv[6]));
        say("done");
    } catch (const Failed& e) {
        say(std::string("failed=") + e.what());
        status = 3;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "guest_invite_peer: %s\n", e.what());
        status = 1;
    }
    MainLoop::runUntil([] { return false; }, 300ms);
    peer.reception.reset();
    peer.push.reset();
    peer.model.reset();
    MainLoop::drain();
    return status;
}
