// The host of a connection-status run, in its own process: a session model with a real transport on the
// WebRTC engine (loopback only) that takes the viewer's connection through the private cloud signal
// store on a folder, and ends it once the viewer has written <work folder>/end.
//   status_host <cloud folder> <container> <keys file> <peer key> <work folder> [<folder to share>]
// With a folder to share, the host has a file channel and shares that folder with the viewer.
// Prints "connected" once the viewer is connected and "ended" after ending the session.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "files/session/file_connection.h"
#include "files/session/file_sharing_policy.h"
#include "session/session_model.h"

using namespace vexa;
using namespace std::chrono_literals;
using session::Phase;
using session::SessionModel;

namespace {

Task<void> waitUntil(std::function<bool()> done, std::chrono::seconds limit, const char* what) {
    const auto clock = Clock::system();
    const Duration end = clock->continuousNow() + limit;
    while (!done()) {
        if (clock->continuousNow() > end) throw std::runtime_error(std::string("timed out waiting for ") + what);
        co_await sleepFor(10ms);
    }
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

Task<void> host(std::shared_ptr<pairing::PairingIdentity> identity, std::shared_ptr<UserDefaults> defaults,
                std::shared_ptr<CloudSignalStore> store, std::filesystem::path work, std::string shared) {
    auto configuration = e2e::loopbackConfiguration(identity, store, defaults, 100ms);
    if (!shared.empty()) configuration.features.push_back(files::FileConnection::factory());
    auto own = SessionModel::create(std::move(configuration));
    own->receiveRegisteredSessionsConcurrently();
    own->setUsesSTUN(false);
    own->cloudExchange().setAutomaticListening(true);
    own->cloudExchange().refreshListening();
    if (!own->cloudExchange().listening().get()) throw std::runtime_error("not listening");
    const auto viewer = identity->registeredFingerprints().at(0);
    if (!shared.empty())
        files::setSharedFolderGrants(
            *own, {files::MacSharedFolderGrant::make(shared, files::FileTransferAccess::readWrite)}, viewer);
    std::shared_ptr<SessionModel> s;
    auto connected = [&] {
        s = own->incomingRegisteredSession(viewer);
        return s && s->phase.get() == Phase::connected;
    };
    co_await waitUntil(connected, 90s, "the connection");
    say("connected");
    auto asked = [&] { return std::filesystem::exists(work / "end"); };
    co_await waitUntil(asked, 240s, "the viewer's end");
    if (s->cancelExchange()) co_await SessionModel::disconnect(s);
    say("ended");
    auto left = [&] { return std::filesystem::exists(work / "done"); };
    co_await waitUntil(left, 60s, "the viewer");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: status_host <cloud folder> <container> <keys file> <peer key> <work> [<share>]\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    auto defaults = e2e::cloudFolderSettings(argv[1], "alice");
    auto store = e2e::cloudSignalStore(defaults, argv[2]);
    const auto keys = e2e::readKeys(argv[3]);
    if (!keys) {
        std::fprintf(stderr, "status_host: unreadable keys\n");
        return 2;
    }
    try {
        auto identity = e2e::pairedIdentity(*keys, defaults, {argv[4]});
        runToCompletion(host(identity, defaults, store, argv[5], argc == 7 ? argv[6] : ""), std::chrono::seconds(400));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "status_host: %s\n", e.what());
        return 1;
    }
    return 0;
}
