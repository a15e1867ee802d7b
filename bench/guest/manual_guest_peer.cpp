// One computer of a manual guest connection for the bench, in its own process without a window: a guest
// connection model on the native WebRTC engine (loopback only) with the push route off. The codes travel
// as files in <folder>, standing in for the users who carry them.
//   manual_guest_peer viewer <folder>: leaves its offer in <folder>/offer, takes <folder>/answer, approves
//     and prints "elapsed=<ms>" from that approval to its connection.
//   manual_guest_peer host <folder>: takes <folder>/offer, approves and leaves its answer in <folder>/answer.
// Each prints "connected" and stays until the other's <folder>/<side>-connected, so that neither ends the
// connection early. Exit status 0 when connected, 3 when not.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/main_loop.h"
#include "base/task.h"
#include "guest/guest_connection_model.h"
#include "guest/outgoing_guests.h"
#include "settings/connection_routes.h"
#include "transport/transport.h"

using namespace vexa;
using namespace std::chrono_literals;
using Phase = guest::GuestConnectionModel::Phase;

namespace {

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) { return MainLoop::runUntil(done, limit); }

// Written whole before it appears, so that the other side never reads half of it.
void leave(const std::filesystem::path& file, const std::string& text) {
    const auto partial = file.string() + ".partial";
    std::ofstream(partial) << text;
    std::filesystem::rename(partial, file);
}

std::string taken(const std::filesystem::path& file) {
    if (!waitFor([&] { return std::filesystem::exists(file); }, 60s)) return "";
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: manual_guest_peer host|viewer <folder>\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    const bool host = std::string(argv[1]) == "host";
    const std::filesystem::path folder = argv[2];
    bool connected = false;
    {
        auto preferences = UserDefaults::inMemory();
        settings::setEnabled(settings::ConnectionRoute::apns, false, *preferences);
        guest::GuestConnectionModel::Environment environment;
        environment.preferences = preferences;
        environment.method = guest::GuestExchangeMethod::manual;
        auto model = guest::GuestConnectionModel::create(
            transport::Transport::create(nullptr, Clock::system(), preferences), std::move(environment));
        auto phaseIs = [&](Phase p) { return [&model, p] { return model->phase.get() == p; }; };
        if (!host) {
            spawn(guest::GuestConnectionModel::startManualOffer(model, std::nullopt));
            if (waitFor(phaseIs(Phase::viewerOffer), 30s)) {
                leave(folder / "offer", model->exchange.outboundCode.get());
                model->acceptManualAnswer(taken(folder / "answer"));
                if (waitFor(phaseIs(Phase::viewerApproval), 30s)) {
                    const auto approved = std::chrono::steady_clock::now();
                    spawn(guest::GuestConnectionModel::approve(model, std::nullopt));
                    connected = waitFor(phaseIs(Phase::connected), 60s);
                    if (connected)
                        std::printf("elapsed=%.3f\n",
                                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - approved)
                                        .count());
                }
            }
        } else {
            spawn(guest::GuestConnectionModel::acceptManualOffer(model, taken(folder / "offer"), std::nullopt));
            if (waitFor(phaseIs(Phase::hostApproval), 30s)) {
                spawn(guest::GuestConnectionModel::approve(model, std::nullopt));
                if (waitFor(phaseIs(Phase::hostAnswer), 30s)) {
                    leave(folder / "answer", model->exchange.outboundCode.get());
                    connected = waitFor(phaseIs(Phase::connected), 60s);
                }
            }
        }
        if (connected) {
            std::printf("connected\n");
            std::fflush(stdout);
            leave(folder / (std::string(host ? "host" : "viewer") + "-connected"), "1");
            waitFor([&] { return std::filesystem::exists(folder / (host ? "viewer-connected" : "host-connected")); }, 60s);
        } else {
            std::printf("failed phase=%s error=%s\n", std::string(guest::GuestConnectionModel::phaseName(model->phase.get())).c_str(),
                        model->exchange.errorMessage.get().value_or("none").c_str());
        }
        std::fflush(stdout);
        model->stop();
        MainLoop::runUntil([] { return false; }, 300ms);
    }
    MainLoop::drain();
    return connected ? 0 : 3;
}
