// The application's closed-lid lease against the daemon on the bus of $DBUS_SYSTEM_BUS_ADDRESS, on a
// clock that moves only when told to. One command per input line:
//   hold | release     -> the lease's request
//   advance <ms>       -> moves the clock, firing due retries; answers "advanced"
// Every status the lease reports is printed as "status <name>"; it starts by printing "ready".
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/main_loop.h"
#include "platform/power/lid_power_channel.h"
#include "platform/power/lid_power_client.h"
#include "platform/power/lid_power_registration.h"

namespace {

using namespace vexa;
using namespace vexa::platform::power;

struct Probe {
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    // The probe is no application: nothing comes to the front.
    NotificationCenter application;
    std::shared_ptr<MacLidPowerClient> lease;
    std::string buffered;
    GMainLoop* loop = nullptr;

    void command(const std::string& line) {
        if (line == "hold" || line == "release") {
            lease->request(line == "hold");
        } else if (line.starts_with("advance ")) {
            clock->advance(std::chrono::milliseconds(std::stol(line.substr(8))));
            std::cout << "advanced" << std::endl;
        } else {
            std::cout << "error unknown command" << std::endl;
        }
    }
};

gboolean readInput(gint fd, GIOCondition, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) {
        g_main_loop_quit(probe->loop);
        return G_SOURCE_REMOVE;
    }
    probe->buffered.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = probe->buffered.find('\n'); nl != std::string::npos; nl = probe->buffered.find('\n')) {
        const std::string line = probe->buffered.substr(0, nl);
        probe->buffered.erase(0, nl + 1);
        probe->command(line);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    MainLoop::adoptCurrentThread();
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string bus = address ? address : "";
    auto quiet = [](LogLevel, const std::string&) {};

    Probe probe;
    auto registration = std::make_shared<MacLidPowerRegistration>(
        MacLidPowerRegistration::systemBackend([bus] { return bus; }, "/nonexistent"), quiet);
    MacLidPowerClient::Open open = [bus, quiet](std::function<void()> onEnd) -> std::shared_ptr<MacLidPowerChannel> {
        MacLidXPCChannel::Options options;
        options.busAddress = bus;
        options.log = quiet;
        return MacLidXPCChannel::open(std::move(onEnd), options);
    };
    probe.lease = MacLidPowerClient::make(
        registration, std::move(open),
        [](MacLidPowerStatus status) { std::cout << "status " << rawValue(status) << std::endl; }, probe.application,
        probe.clock, quiet);

    probe.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(0, GIOCondition(G_IO_IN | G_IO_HUP), readInput, &probe);
    std::cout << "ready" << std::endl;
    g_main_loop_run(probe.loop);
    probe.lease->stop();
    g_main_loop_unref(probe.loop);
    return 0;
}
