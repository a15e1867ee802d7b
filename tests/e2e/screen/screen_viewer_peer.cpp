// The viewing computer of the screen tests, in a process of its own: it answers the host's offer from
// the work folder, decodes and presents the host's screen through its video session, and follows the
// commands the test appends to "<work>/commands". Each event is one line on standard output:
//   image <count> <width> <height> <embedded|local> <monotonic seconds> <blue a quarter in from the top left>
//   cleared
//   png <name>
//   grant | no grant           the host gave control, or took it back
//   input <move|click> <sent|busy|discarded|failed>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "platform/webrtc/engine_choice.h"
#include "screen/guest_video_link.h"
#include "screen/guest_video_session.h"
#include "screen_png.h"
#include "transport/guest_channel.h"
#include "transport/transport.h"
#include "transport/engine_link.h"

using namespace vexa;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Files change without waking the main loop: a ticking timer makes it look again.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    MainTimer tick;
    tick.start(20ms, true, [] {});
    return MainLoop::runUntil(done, limit);
}

std::string waitForFile(const fs::path& path, std::chrono::seconds limit) {
    std::string text;
    pollUntil(
        [&] {
            std::ifstream in(path);
            if (!in) return false;
            std::stringstream buffer;
            buffer << in.rdbuf();
            text = buffer.str();
            return !text.empty();
        },
        limit);
    return text;
}

void writeFile(const fs::path& path, const std::string& text) {
    const auto partial = path.string() + ".partial";
    std::ofstream(partial) << text;
    fs::rename(partial, path);
}

void say(const std::string& line) { std::cout << line << std::endl; }

template <typename T>
bool retry(const std::function<Task<T>()>& call) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            runToCompletion(call(), 5s);
            return true;
        } catch (const std::exception&) {
            pollUntil([] { return false; }, 100ms);
        }
    }
    return false;
}

// The host's control grant, under which this side's input goes.
struct ControlGrant : transport::GuestChannelObserver {
    std::optional<Uuid> grant;
    void guestControlGrant(const std::optional<Uuid>& given) override {
        grant = given;
        say(given ? "grant" : "no grant");
    }
};

const char* deliveryText(protocol::GuestInputDelivery delivery) {
    switch (delivery) {
        case protocol::GuestInputDelivery::sent: return "sent";
        case protocol::GuestInputDelivery::busy: return "busy";
        case protocol::GuestInputDelivery::discarded: return "discarded";
    }
    return "failed";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const fs::path work = argv[1];
    // "full": no viewport, so the host codes the whole display.
    const bool full = argc > 2 && std::string(argv[2]) == "full";
    // The engine the host names ("native" or "gst"); without one, the app's own choice.
    auto engine = platform::webrtc::chosenEngine();
    if (argc > 3)
        engine = std::string(argv[3]) == "gst" ? platform::webrtc::Engine::gst : platform::webrtc::Engine::native;
    MainLoop::adoptCurrentThread();

    platform::webrtc::EngineConfiguration configuration;
    configuration.localAddresses = {"127.0.0.1"};
    auto transport = transport::Transport::create(transport::createEngineLink(engine, configuration));
    const auto offer = waitForFile(work / "offer", 30s);
    if (offer.empty()) return 3;
    const auto answer = runToCompletion(transport->createSessionDescription(offer, std::nullopt, std::nullopt), 30s);
    writeFile(work / "answer", answer);
    say("answered " + std::to_string(answer.size()));

    std::optional<std::string> pngRequest;
    screen::GuestVideoSession::Picture shown;
    std::int64_t images = 0;
    auto session = screen::GuestVideoSession::create(
        screen::transportVideoLink(transport), std::nullopt,
        [&](screen::GuestVideoSession::Picture picture, protocol::GuestCursorMode mode) {
            if (!picture) {
                say("cleared");
                return;
            }
            ++images;
            shown = picture;
            const auto now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            // A quarter in from the top left: away from the pointer, which starts in the middle.
            const auto probe = (std::size_t(picture->height / 4) * picture->width + picture->width / 4) * 4;
            say("image " + std::to_string(images) + " " + std::to_string(picture->width) + " " +
                std::to_string(picture->height) + " " + std::string(protocol::cursorModeText(mode)) + " " +
                std::to_string(now) + " " + std::to_string(int(picture->bgra[probe])));
            if (pngRequest && e2e::writePNG(work / (*pngRequest + ".png"), *picture)) {
                say("png " + *pngRequest);
                pngRequest.reset();
            }
        },
        [&](const std::string& message) { say("failure " + message); }, [] { return true; });
    session->onDecodedCodec =
        [last = std::optional<protocol::GuestVideoCodec>()](std::optional<protocol::GuestVideoCodec> codec) mutable {
            if (codec == last) return;
            last = codec;
            if (codec) say("codec " + std::string(protocol::codecText(*codec)));
        };
    auto events = std::make_shared<screen::GuestVideoEvents>(session);
    transport->channels().observe(events);
    auto control = std::make_shared<ControlGrant>();
    transport->channels().observe(control);
    session->startViewer();

    // The channels open shortly after the connection.
    const protocol::ScreenVideoViewport viewport{1000, 700};
    if (!full && !retry<void>([&] { return transport->video().requestVideoViewport(viewport); })) return 4;
    if (full && !retry<void>([&] { return transport->video().requestGuestVideoKeyframe(); })) return 4;
    say("ready");

    std::size_t done = 0;
    bool quit = false;
    while (!quit) {
        pollUntil([] { return false; }, 20ms);
        std::ifstream in(work / "commands");
        std::string line;
        std::size_t index = 0;
        while (std::getline(in, line)) {
            if (index++ < done) continue;
            ++done;
            std::istringstream words(line);
            std::string command, argument;
            words >> command >> argument;
            if (command == "suspend") {
                session->suspendDecoding();
            } else if (command == "resume") {
                session->resumeDecoding();
            } else if (command == "codec") {
                const auto codec = protocol::codecFromText(argument).value_or(protocol::GuestVideoCodec::h264);
                retry<void>([&] { return transport->video().setGuestVideoCodec(codec); });
            } else if (command == "png") {
                // What is on screen now, else the next picture.
                if (shown && e2e::writePNG(work / (argument + ".png"), *shown)) say("png " + argument);
                else pngRequest = argument;
            } else if (command == "move" || command == "click") {
                // A pointer frame at the point given as fractions of the picture: "click 0.75 0.25".
                double y = 0;
                words >> y;
                const double x = std::atof(argument.c_str());
                std::string outcome = "failed";
                if (pollUntil([&] { return control->grant.has_value(); }, 10s)) {
                    using Frame = protocol::GuestInputFrame;
                    try {
                        outcome = deliveryText(runToCompletion(
                            transport->guest().sendGuestInput(
                                Frame::pointer(command == "move" ? Frame::Kind::movePointer : Frame::Kind::click, x, y),
                                *control->grant),
                            5s));
                    } catch (const std::exception&) {
                    }
                }
                say("input " + command + " " + outcome);
            } else if (command == "quit") {
                quit = true;
            }
            say("did " + command);
        }
    }
    session->stop();
    runToCompletion(transport->close(), 5s);
    return 0;
}
