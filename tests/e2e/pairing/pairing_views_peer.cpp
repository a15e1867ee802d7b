// One computer of a pairing through the pairing screens, in its own process on the test's X display: a
// Mac session model with its identity, registry and push routes in the keyring under its own bundle
// identifier (VEXA_BUNDLE_IDENTIFIER), push delivery from the real broker through the real gateway, and
// key-exchange channels on the WebRTC engine (loopback only). Each side drives its own window with
// xdotool, as a user would.
//   pairing_views_peer sheet <code|qr> <folder> <gateway URL> <authority file>
//   pairing_views_peer form <code|qr> <folder> <gateway URL> <authority file> [<X window to film>]
// The sheet side opens the add-device sheet with the method: for a code it clicks "invitation.code.copy"
// and leaves <folder>/copied; it confirms the comparison and, after the completion page, removes the new
// device through "registration.completed.unregister" and the removal confirmation, which closes the
// sheet as the main window does. The form side opens
// the push registration form: for a code it waits for <folder>/copied and clicks
// "registration.code.paste" (the text comes through the X clipboard from the other process); for a QR
// code its camera films the given window with ximagesrc. It confirms the comparison and ends once
// registered, leaving <folder>/form-done; the sheet side waits for that before it removes the device.
// Output lines: "fingerprint=", "token=", "xid=" (the sheet's window), "code=" or "qr=" (the invitation
// shown), "page=" (each page shown), "progress=" (each text of the QR reader's line), "submitted=" (the
// token the form joined with), "comparison=", "name=" (this device's display name), "completion=" (the completion
// page's title), "registered=" (the device the sheet added), "removed=", "paired peer=", "png=" (each picture saved in
// <artifacts>) and at the end "done" or "failed=<reason>". Exit status 0 when the side's road ended as
// described, 3 when it did not, 1 on a fault of the program.
#include <gst/gst.h>
#include <gtkmm.h>
#include <gtkmm/init.h>
#include "base/testing/build_tree.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/display_name.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task_outcome.h"
#include "common/keyring_peer.h"
#include "keyexchange/channel.h"
#include "keyexchange/notice.h"
#include "pairing/pairing_identity.h"
#include "pairing/views/pairing_forms.h"
#include "platform/keychain/keychain.h"
#include "platform/push/remote_notifications.h"
#include "session/session_model.h"
#include "session/transport_bridge.h"
#include "settings/connection_routes.h"
#include "signaling/client.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/x11_driver.h"

using namespace vexa;
using namespace std::chrono_literals;
using keyexchange::KeyExchangeNotice;
using keyexchange::KeyRegistrationMethod;
using pairing::views::MacDeviceRegistrationSheet;
using pairing::views::PushRegistrationForm;
namespace driver = ui::testing;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class Failed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Peer {
    bool sheet = false;
    KeyRegistrationMethod method = KeyRegistrationMethod::code;
    std::filesystem::path folder;
    std::filesystem::path artifacts;
    std::string prefix;  // of the PNG names
    unsigned long filmed = 0;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<session::SessionModel> model;
    std::unique_ptr<platform::push::RemoteNotifications> push;
    std::optional<std::string> token;
};
Peer peer;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return MainLoop::runUntil(done, limit);
}

void require(bool condition, const std::string& what) {
    if (!condition) throw Failed(what);
}

void picture(Gtk::Window& window, const std::string& name) {
    MainLoop::runUntil([] { return false; }, 300ms);
    const auto file = peer.artifacts / (peer.prefix + name + ".png");
    std::string why;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (driver::renderPng(window, file, why)) {
            say("png=" + file.filename().string());
            return;
        }
        MainLoop::runUntil([] { return false; }, 50ms);
    }
    throw Failed("no picture " + name + ": " + why);
}

Gtk::Button& named(Gtk::Widget& root, const std::string& name) {
    Gtk::Button* button = nullptr;
    waitUntil([&] { return (button = dynamic_cast<Gtk::Button*>(driver::findMapped(&root, name))) != nullptr; }, 10s);
    require(button != nullptr, "no " + name);
    return *button;
}

void click(Gtk::Button& button, const std::string& name) {
    require(driver::clickButtonWithPointer(button), "click " + name);
}

void startModel(const std::string& gatewayURL, const std::string& authorities) {
    const auto device = e2e::loadKeyringDevice(gatewayURL, authorities, peer.defaults);
    const auto identity = device.identity;
    say("fingerprint=" + identity->fingerprint());
    say("name=" + deviceDisplayName());

    auto c = e2e::keyringConfiguration(device, peer.defaults);
    peer.model = session::SessionModel::create(std::move(c));
    peer.model->setUsesSTUN(false);

    e2e::useLoopbackKeyExchange(*peer.model, []() -> std::optional<keyexchange::KeyExchangeBridge::PushRegistration> {
        if (!peer.token) return std::nullopt;
        return keyexchange::KeyExchangeBridge::PushRegistration{
            *peer.token, "sandbox", signaling::APNSGateway::pushTopic(signaling::Role::mac)};
    });

    auto delegate = e2e::tokenDelegate(peer.token, peer.model, [](const nlohmann::json& payload) {
        e2e::routeRegistrationPush(peer.model, *peer.defaults, payload);
    });
    peer.push = e2e::registerForPush(device, gatewayURL, authorities, std::move(delegate));
    waitUntil([] { return peer.token && peer.push->isSubscribed(); }, 20s);
    require(peer.token && peer.push->isSubscribed(), "no push registration");
    say("token=" + *peer.token);
}

const char* pageName(MacDeviceRegistrationSheet::Page page) {
    using P = MacDeviceRegistrationSheet::Page;
    switch (page) {
        case P::method:
            return "method";
        case P::completion:
            return "completion";
        case P::registered:
            return "registered";
        case P::comparison:
            return "comparison";
        case P::failure:
            return "failure";
        case P::busy:
            return "busy";
        case P::identityFailure:
            return "identityFailure";
        case P::code:
            return "code";
        case P::qr:
            return "qr";
        case P::personalPairing:
            return "personalPairing";
        case P::invitationButton:
            return "invitationButton";
        case P::preparing:
            return "preparing";
        case P::disconnectFirst:
            return "disconnectFirst";
        case P::pushFailure:
            return "pushFailure";
        case P::pushRegistering:
            return "pushRegistering";
        case P::noGateway:
            return "noGateway";
    }
    return "?";
}

const char* pageName(PushRegistrationForm::Page page) {
    using P = PushRegistrationForm::Page;
    switch (page) {
        case P::comparison:
            return "comparison";
        case P::failure:
            return "failure";
        case P::joining:
            return "joining";
        case P::entry:
            return "entry";
        case P::noGateway:
            return "noGateway";
    }
    return "?";
}

// The registration's comparison code once this side shows it.
std::string comparisonCode() {
    waitUntil([] { return peer.model->registrationExchange().fingerprintCheck().get().has_value(); }, 30s);
    const auto check = peer.model->registrationExchange().fingerprintCheck().get();
    require(check.has_value(), "no comparison");
    return check->comparisonCode;
}

void runSheet() {
    auto removed = std::make_shared<std::optional<std::string>>();
    std::unique_ptr<MacDeviceRegistrationSheet> sheet;
    // As the main window does: the removal unpairs the device and closes the sheet.
    sheet = std::make_unique<MacDeviceRegistrationSheet>(
        peer.model, peer.method, nullptr,
        [removed, &sheet](const std::string& fingerprint) {
            spawn([](std::string device, std::shared_ptr<std::optional<std::string>> done) -> Task<void> {
                auto failure = co_await session::SessionModel::unpairDevice(peer.model, device, true);
                if (failure) say("unpair failed=" + *failure);
                *done = device;
            }(fingerprint, removed));
            sheet->hide();
        },
        Clock::system());
    std::string lastPage;
    auto followPages = [&] {
        const std::string now = pageName(sheet->page());
        if (now != lastPage) say("page=" + now);
        lastPage = now;
    };
    auto pages = Glib::signal_timeout().connect(
        [&] {
            followPages();
            return true;
        },
        20);
    sheet->present();
    const bool code = peer.method == KeyRegistrationMethod::code;
    const auto shown = code ? MacDeviceRegistrationSheet::Page::code : MacDeviceRegistrationSheet::Page::qr;
    waitUntil([&] { return sheet->page() == shown; }, 20s);
    require(sheet->page() == shown, std::string("the sheet shows ") + pageName(sheet->page()));
    say("xid=" + std::to_string(driver::xidOf(*sheet)));
    if (code) {
        say("code=" + peer.model->registrationExchange().code().get().value_or(""));
        picture(*sheet, "sheet-code");
        click(sheet->copyButton(), "invitation.code.copy");
        std::ofstream(peer.folder / "copied") << "copied\n";
    } else {
        say("qr=" + peer.model->registrationExchange().pairingQR().get().value_or(""));
        picture(*sheet, "sheet-qr");
    }

    if (code) {
        say("comparison=" + comparisonCode());
        waitUntil([&] { return sheet->page() == MacDeviceRegistrationSheet::Page::comparison; }, 10s);
        picture(*sheet, "sheet-comparison");
        click(named(*sheet, "registration.fingerprint.confirm"), "registration.fingerprint.confirm");
    }
    waitUntil([&] { return sheet->page() == MacDeviceRegistrationSheet::Page::completion; }, 60s);
    require(sheet->page() == MacDeviceRegistrationSheet::Page::completion,
            std::string("no completion page but ") + pageName(sheet->page()) + " " +
                peer.model->registrationExchange().error().get().value_or(""));
    require(sheet->registered().has_value(), "no device named");
    say("registered=" + *sheet->registered());
    auto* title = dynamic_cast<Gtk::Label*>(driver::findMapped(sheet.get(), "registration.completed.name"));
    say("completion=" + (title ? title->get_text().raw() : std::string()));
    picture(*sheet, "sheet-completion");
    waitUntil([] { return std::filesystem::exists(peer.folder / "form-done"); }, 60s);
    require(std::filesystem::exists(peer.folder / "form-done"), "the form did not finish");

    if (code) {
        click(sheet->unregisterButton(), "registration.completed.unregister");
        waitUntil([&] { return sheet->removalDialog() != nullptr; }, 5s);
        require(sheet->removalDialog() != nullptr, "no removal confirmation");
        auto* dialog = sheet->removalDialog();
        waitUntil([&] { return dialog->get_mapped(); }, 5s);
        picture(*dialog, "sheet-removal");
        auto* remove = dynamic_cast<Gtk::Button*>(dialog->get_widget_for_response(Gtk::ResponseType::ACCEPT));
        require(remove != nullptr, "no removal button");
        click(*remove, "registration.removal.confirm");
        waitUntil([&] { return removed->has_value(); }, 20s);
        require(removed->has_value(), "nothing removed");
        say("removed=" + **removed);
        require(!sheet->get_visible(), "the sheet stayed open");
    }
    pages.disconnect();
    sheet.reset();
}

void runForm() {
    bool registered = false;
    pairing::views::CameraSource camera;
    if (peer.filmed) {
        const unsigned long filmed = peer.filmed;
        camera.make = [filmed] {
            GstElement* source = gst_element_factory_make("ximagesrc", nullptr);
            if (source)
                g_object_set(source, "xid", static_cast<guint64>(filmed), "use-damage", FALSE, "show-pointer", FALSE,
                             nullptr);
            return source;
        };
        camera.hasDevice = [] { return true; };
    } else {
        camera.make = [] { return gst_element_factory_make("videotestsrc", nullptr); };
        camera.hasDevice = [] { return true; };
    }
    auto window = std::make_unique<Gtk::Window>();
    window->set_title("push registration form");
    window->set_default_size(520, -1);
    auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    frame->set_margin(20);
    auto* form = Gtk::make_managed<PushRegistrationForm>(
        peer.model, 240, peer.method, [&] { registered = true; }, camera, Clock::system());
    frame->append(*form);
    window->set_child(*frame);
    window->present();
    MainLoop::runUntil([] { return false; }, 300ms);
    // Out of the way of the sheet, which the camera films and the pointer clicks.
    require(driver::moveWindow(*window, 820, 0), "cannot move the form's window");

    std::string lastPage, lastLine;
    auto follow = Glib::signal_timeout().connect(
        [&] {
            const std::string page = pageName(form->page());
            if (page != lastPage) say("page=" + page);
            lastPage = page;
            if (form->reader()) {
                const std::string line = form->reader()->line().get_text().raw();
                if (line != lastLine) say("progress=" + line);
                lastLine = line;
            }
            return true;
        },
        10);
    // (A QR code is read as soon as the sheet is in view: the entry page would not stay to be pictured.)
    if (peer.method == KeyRegistrationMethod::code) picture(*window, "form-entry");

    if (peer.method == KeyRegistrationMethod::code) {
        waitUntil([] { return std::filesystem::exists(peer.folder / "copied"); }, 30s);
        require(std::filesystem::exists(peer.folder / "copied"), "no code was copied");
        click(named(*form, "registration.code.paste"), "registration.code.paste");
    }
    waitUntil([&] { return form->submission().has_value(); }, 60s);
    require(form->submission().has_value(), "nothing submitted");
    say("submitted=" + form->submission()->token);
    if (peer.method == KeyRegistrationMethod::code) {
        say("comparison=" + comparisonCode());
        waitUntil([&] { return form->page() == PushRegistrationForm::Page::comparison; }, 10s);
        picture(*window, "form-comparison");
        click(named(*form, "registration.fingerprint.confirm"), "registration.fingerprint.confirm");
    } else {
        picture(*window, "form-joining");
    }
    waitUntil([&] { return registered; }, 60s);
    require(registered, std::string("not registered: ") + pageName(form->page()) + " " +
                            form->failure().value_or(peer.model->registrationExchange().error().get().value_or("")));
    const auto peers = peer.model->identity->registeredFingerprints();
    say("paired peer=" + (peers.empty() ? std::string("none") : peers.front()));
    // The form has no page of its own for the end: its creator closes it.
    window->hide();
    std::ofstream(peer.folder / "form-done") << "done\n";
    follow.disconnect();
    window.reset();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr,
                     "usage: pairing_views_peer sheet|form code|qr <folder> <gateway URL> <authority file> [<xid>]\n");
        return 2;
    }
    if (!gtk_init_check()) {
        std::fprintf(stderr, "pairing_views_peer: no display\n");
        return 1;
    }
    Gtk::init_gtkmm_internals();
    gst_init(nullptr, nullptr);
    MainLoop::adoptCurrentThread();
    peer.sheet = std::string(argv[1]) == "sheet";
    peer.method = std::string(argv[2]) == "qr" ? KeyRegistrationMethod::qr : KeyRegistrationMethod::code;
    peer.folder = argv[3];
    if (argc == 7) peer.filmed = std::stoul(argv[6]);
    peer.artifacts = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(peer.artifacts);
    peer.prefix = std::string("pairing-two-process-") + argv[2] + "-";
    int status = 0;
    try {
        startModel(argv[4], argv[5]);
        if (peer.sheet) runSheet();
        else runForm();
        say("done");
    } catch (const Failed& e) {
        say(std::string("failed=") + e.what());
        status = 3;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pairing_views_peer: %s\n", e.what());
        status = 1;
    }
    peer.push.reset();
    peer.model.reset();
    MainLoop::drain();
    return status;
}
