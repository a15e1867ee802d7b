// One paired computer of a file-transfer run, in its own process: a session model with a real transport
// on the WebRTC engine (loopback only), connected through the private cloud signal store on a folder.
//   files_peer viewer|host <cloud folder> <container> <keys file> <peer key> <work folder>
// The host shares <work folder>/share read and write with the viewer and serves until the viewer has
// written <work folder>/done. The viewer connects, waits for the share and runs its checks, printing
// one "<check> <result>" line each:
//   listed <count of share/many>           too-many <error case of listing share/more>
//   busy <error case of a second operation> download <count of read batches> upload ok
//   rate-download <MB/s> rate-upload <MB/s>  (for share/big, into <work folder>/big-copy and back)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "files/session/file_transfer_session.h"
#include "platform/cloud/cloud_database.h"
#include "platform/keychain/keychain.h"
#include "platform/webrtc/engine_choice.h"
#include "session/session_model.h"
#include "session/transport_bridge.h"

using namespace vexa;
using namespace std::chrono_literals;
using files::FileTransferSession;
using session::Phase;
using session::SessionModel;

namespace {

struct Setup {
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<CloudSignalStore> store;
    std::shared_ptr<pairing::PairingIdentity> identity;
    std::string peerFingerprint;
    std::filesystem::path work;
};

SessionModel::Configuration configurationOf(const Setup& setup) {
    auto c = e2e::loopbackConfiguration(setup.identity, setup.store, setup.defaults, 100ms);
    c.fileChannel = FileTransferSession::factory();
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

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string caseOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const files::FileTransferError& e) {
        return e.key();
    } catch (const std::exception& e) {
        return std::string("other:") + e.what();
    }
}

Task<void> listOnly(std::weak_ptr<FileTransferSession> weak, std::vector<std::string> path, std::size_t* count) {
    auto entries = co_await FileTransferSession::list(std::move(weak), std::move(path), std::nullopt);
    *count = entries.size();
}

Task<std::string> failureOf(Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        co_return caseOf(std::current_exception());
    }
    co_return "none";
}

double megabytesPerSecond(std::uintmax_t bytes, Duration elapsed) {
    return double(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

Task<void> viewer(Setup setup) {
    auto own = SessionModel::create(configurationOf(setup));
    own->setPersonalDevices({{setup.peerFingerprint, "host", session::PersonalDevice::Kind::mac}});
    auto m = own->makeOutgoingSession(setup.peerFingerprint);
    if (!m) throw std::runtime_error("no link");
    m->exchange.useSTUN.set(false);
    m->connectThroughCloud(std::nullopt);
    auto settled = [&] { return m->phase.get() == Phase::connected || m->phase.get() == Phase::ended; };
    co_await waitUntil(std::move(settled), 60s, "the connection");
    if (m->phase.get() != Phase::connected) throw std::runtime_error("ended: " + m->exchange.error.get().value_or(""));
    auto& files = static_cast<FileTransferSession&>(m->files());
    std::weak_ptr<FileTransferSession> weak = std::static_pointer_cast<FileTransferSession>(files.shared_from_this());
    auto shared = [&] { return !files.sharedFolders.get().empty(); };
    co_await waitUntil(std::move(shared), 20s, "the shared folder");
    say("connected");

    std::size_t count = 0;
    if (std::filesystem::exists(setup.work / "share" / "many")) {
        auto listing = listOnly(weak, {"many"}, &count);
        say("listed " + co_await failureOf(std::move(listing)) + " " + std::to_string(count));
        auto more = listOnly(weak, {"more"}, &count);
        say("too-many " + co_await failureOf(std::move(more)));
    }

    const auto bigSize = std::filesystem::file_size(setup.work / "share" / "big");
    auto clock = Clock::system();
    const auto before = files.sentBatchSizes().size();
    const Duration downloadStart = clock->continuousNow();
    auto download = FileTransferSession::download(weak, {"big"}, std::nullopt, (setup.work / "big-copy").string());
    // A second operation while the download holds the session.
    auto downloadOutcome = startTask(std::move(download));
    auto second = listOnly(weak, {}, &count);
    auto secondOutcome = startTask(std::move(second));
    auto downloadDone = [&] { return downloadOutcome->done; };
    co_await waitUntil(std::move(downloadDone), 600s, "the download");
    const std::string downloaded = downloadOutcome->error ? caseOf(downloadOutcome->error) : "none";
    say("busy " + (secondOutcome->done ? caseOf(secondOutcome->error) : "still running"));
    const Duration downloadTime = clock->continuousNow() - downloadStart;
    std::string batches;
    for (std::size_t n = before; n < files.sentBatchSizes().size(); ++n)
        batches += (batches.empty() ? "" : ",") + std::to_string(files.sentBatchSizes()[n]);
    say("download " + downloaded + " " + batches);
    say("rate-download " + std::to_string(megabytesPerSecond(bigSize, downloadTime)));

    const Duration uploadStart = clock->continuousNow();
    auto upload = FileTransferSession::uploadFile(weak, (setup.work / "big-copy").string(), {"big-back"}, std::nullopt);
    say("upload " + co_await failureOf(std::move(upload)));
    say("rate-upload " + std::to_string(megabytesPerSecond(bigSize, clock->continuousNow() - uploadStart)));

    auto zero = FileTransferSession::download(weak, {"zero"}, std::nullopt, (setup.work / "zero-copy").string());
    say("zero " + co_await failureOf(std::move(zero)));
    std::ofstream(setup.work / "done") << "done";
}

Task<void> host(Setup setup) {
    auto owner = SessionModel::create(configurationOf(setup));
    owner->incoming.concurrentRegisteredReception = true;
    owner->exchange.useSTUN.set(false);
    files::setSharedFolderGrants(
        *owner,
        {files::MacSharedFolderGrant::make((setup.work / "share").string(), files::FileTransferAccess::readWrite)},
        setup.peerFingerprint);
    owner->cloud.automaticCloudListeningEnabled = true;
    owner->refreshCloudListening();
    if (!owner->cloud.cloudListening.get()) throw std::runtime_error("not listening");
    auto done = [&] { return std::filesystem::exists(setup.work / "done"); };
    co_await waitUntil(std::move(done), 600s, "the viewer");
    say("served");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: files_peer viewer|host <cloud folder> <container> <keys file> <peer key> <work>\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    const std::string role = argv[1];
    Setup setup;
    setup.work = argv[6];
    setup.defaults = e2e::cloudFolderSettings(argv[2], "alice");
    const std::string container = argv[3];
    setup.store = e2e::cloudSignalStore(setup.defaults, container);
    const auto keys = e2e::readKeys(argv[4]);
    if (!keys) {
        std::fprintf(stderr, "files_peer: unreadable keys\n");
        return 2;
    }
    try {
        setup.identity = e2e::pairedIdentity(*keys, setup.defaults, {argv[5]});
        setup.peerFingerprint = setup.identity->registeredFingerprints().at(0);
        if (role == "host") runToCompletion(host(setup), std::chrono::seconds(900));
        else runToCompletion(viewer(setup), std::chrono::seconds(900));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "files_peer %s: %s\n", role.c_str(), e.what());
        return 1;
    }
    return 0;
}
