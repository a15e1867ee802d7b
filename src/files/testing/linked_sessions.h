#pragma once
// For tests: a viewer and a host session model joined by a transport that hands each file frame to the
// other side on a later turn of the main loop, on a test clock; the host shares one folder.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/main_loop.h"
#include "base/notification_center.h"
#include "base/task_outcome.h"
#include "files/session/file_connection.h"
#include "files/session/file_frames.h"
#include "files/session/presentation_request.h"
#include "platform/crypto/crypto.h"
#include "session/terminal_sharing.h"
#include "session/testing/test_support.h"

namespace vexa::files::testing {

namespace fs = std::filesystem;
using session::Phase;
using session::SessionModel;

inline fs::path makeTemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "vexa-files-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
}

inline std::string digestOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data{std::istreambuf_iterator<char>(in), {}};
    return hexEncode(platform::crypto::sha256(std::string_view(data)));
}

class LinkedTransport final : public session::SessionTransport {
public:
    std::weak_ptr<SessionModel> peer;
    // Called with every frame before it is delivered; false drops it.
    std::function<bool(const FileTransferFrame&)> filter;
    // How long a call waits before it delivers, as a full channel's call does; none by default.
    std::function<Duration(const std::vector<protocol::FileFrameEnvelope>&)> delay;
    std::vector<std::size_t> sends;
    // Terminal frames go nowhere; they are kept for the test to read.
    std::vector<session::TerminalFrame> terminalFrames;

    void setObserver(std::weak_ptr<transport::TransportObserver>) override {}
    bool connectionWasInterrupted() const override { return false; }
    Task<std::string> createSessionDescription(std::optional<std::string>, std::optional<std::string>,
                                               std::optional<session::HotspotICEAddresses>) override {
        throw std::runtime_error("not here");
        co_return std::string();
    }
    Task<void> acceptAnswer(std::string) override { co_return; }
    Task<void> close() override { co_return; }
    Task<void> enableFiles() override { co_return; }
    Task<void> enableBrowser() override { co_return; }
    Task<void> openRegisteredScreen(transport::RegisteredScreenRequest) override { co_return; }
    Task<bool> sendTerminal(session::TerminalFrame frame) override {
        terminalFrames.push_back(std::move(frame));
        co_return false;
    }
    void log(const std::string&, std::optional<std::string>) override {}
    void startSharingDisplayName() override {}
    Task<void> sendFileFrame(std::vector<protocol::FileFrameEnvelope> frames) override {
        if (frames.empty() || frames.size() > 256)
            throw protocol::FileTransferError(protocol::FileTransferFailure::invalidResponse);
        sends.push_back(frames.size());
        if (delay) {
            const auto wait = delay(frames);
            auto wall = Clock::system();
            if (wait > Duration::zero()) co_await sleepFor(*wall, wait);
        }
        for (auto& f : frames) {
            auto text = f.encoded();
            if (text.size() > 61'440) throw protocol::FileTransferError(protocol::FileTransferFailure::invalidResponse);
            if (filter) {
                auto typed = FileTransferFrame::decodeText(text);
                if (typed && !filter(*typed)) continue;
            }
            MainLoop::post([weak = peer, text = std::move(text)] {
                if (auto p = weak.lock(); p && p->phase.get() == Phase::connected)
                    FileConnection::of(*p)->fileFrameTextReceived(text);
            });
        }
        co_return;
    }
};

struct Side {
    std::shared_ptr<pairing::PairingIdentity> identity;
    std::shared_ptr<LinkedTransport> transport = std::make_shared<LinkedTransport>();
    std::shared_ptr<SessionModel> model;
    FileConnection& files() { return *FileConnection::of(*model); }
    FileViewer& viewerEnd() { return files().viewer(); }
    FileHost& hostEnd() { return files().host(); }
    std::weak_ptr<FileViewer> weak() { return files().weakViewer(); }
    // Stands for the browser tunnel: whether the peer lets this side browse its loopback sites.
    Published<bool>& browsing() {
        return static_cast<session::testing::CountingFeature&>(*model->featureFor("browser")).toolAvailable;
    }
};

class FileSessions : public ::testing::Test {
protected:
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    Side viewer, host;
    fs::path top = makeTemporaryFolder();
    fs::path shared = top / "Shared";
    fs::path local = top / "local";
    // Features of the host's session besides the file ones, added by a test before SetUp.
    std::vector<session::FeatureFactory> hostFeatures;

    void SetUp() override {
        MainLoop::adoptCurrentThread();
        fs::create_directories(shared);
        fs::create_directories(local);
        // Transfer copies live under the cache folder; each test its own, as tests run side by side.
        ::setenv("XDG_CACHE_HOME", (top / "cache").c_str(), 1);
        viewer.identity = session::testing::identityOn(clock);
        host.identity = session::testing::identityOn(clock);
        session::testing::pair(*viewer.identity, *host.identity);
        for (Side* s : {&viewer, &host}) {
            SessionModel::Configuration c;
            auto identity = s->identity;
            c.identityProvider = [identity] { return identity; };
            c.cloudPreferences = UserDefaults::inMemory();
            c.pushRouteStore = std::make_shared<session::testing::MemoryRouteStore>();
            c.clock = clock;
            auto transport = s->transport;
            c.makeTransport = [transport] { return transport; };
            c.features.push_back(session::TerminalSharing::factory());
            c.features.push_back(FileConnection::factory());
            c.features.push_back(
                [](session::FeatureHost&) { return std::make_shared<session::testing::CountingFeature>("browser"); });
            if (s == &host) c.features.insert(c.features.end(), hostFeatures.begin(), hostFeatures.end());
            s->model = SessionModel::create(c);
        }
        viewer.transport->peer = host.model;
        host.transport->peer = viewer.model;
        viewer.model->isConnectingToPeer().set(true);
        pairing::ConnectionSignaling keys;
        keys.peer.fingerprint = host.identity->fingerprint();
        viewer.model->setSignalingKeysForTesting(keys);
        host.model->setAnsweredPeerForTesting(viewer.identity->fingerprint());
        viewer.model->phase.set(Phase::connected);
        host.model->phase.set(Phase::connected);
        share({shared}, FileTransferAccess::readWrite);
        host.files().channelReady();
        settle();
        ASSERT_EQ(viewer.viewerEnd().sharedFolders.get().size(), 1u);
    }
    void TearDown() override {
        // A test's filter may hold its body's locals, gone by now, while frames of its transfer still pass.
        for (auto* side : {&viewer, &host})
            if (side->transport) side->transport->filter = nullptr;
        viewer.model.reset();
        host.model.reset();
        MainLoop::drain();
        fs::remove_all(top);
    }
    // Frames are coded on the frame queue both ways, so a request and its answer cross it and the main
    // loop several times: each round lets every hop begun so far finish, however slow the machine.
    void settle() {
        for (int round = 0; round < 12; ++round) {
            frameQueue().sync([] {});
            MainLoop::drain();
        }
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(20));
    }
    void share(const std::vector<fs::path>& folders, FileTransferAccess access) {
        std::vector<MacSharedFolderGrant> grants;
        for (const auto& f : folders) grants.push_back(MacSharedFolderGrant::make(f, access));
        setSharedFolderGrants(*host.model, grants, viewer.identity->fingerprint());
        settle();
    }
    template <typename T>
    T run(Task<T> task) {
        return runToCompletion(std::move(task), std::chrono::seconds(120));
    }
    std::optional<FileTransferFailure> failureOf(Task<void> task) {
        try {
            run(std::move(task));
        } catch (const FileTransferError& e) {
            return e.which();
        }
        return std::nullopt;
    }
    std::size_t temporariesIn(const fs::path& where) {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(where))
            n += e.path().filename().string().starts_with(".vexa-upload-");
        return n;
    }
};

inline void writeBytes(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char((i * 131) ^ (i >> 9));
    for (std::size_t done = 0; done < size; done += block.size())
        out.write(block.data(), std::streamsize(std::min(block.size(), size - done)));
}


// Answers the viewer's requests under `grant` itself, in place of the host, on a later turn.
inline void answerRequestsUnder(Side& viewer, Uuid grant,
                         std::function<FileTransferResponse(const FileTransferRequest&)> answer) {
    auto* connection = &viewer.files();
    viewer.transport->filter = [connection, grant, answer](const FileTransferFrame& f) {
        const auto* r = std::get_if<frames::Request>(&f.value);
        if (!r || r->grant != grant) return true;
        auto response = answer(r->body);
        MainLoop::post([connection, id = r->id, response] { connection->handle({frames::Response{id, response}}); });
        return false;
    };
}

// Keeps every request posted for presentation in the model's application, claiming it when `claim` says so.
struct Presenter {
    explicit Presenter(const SessionModel& model)
        : observation(model.cloudPreferences()->notifications().observe(
              kPeerPresentationRequested, nullptr, [this](const Notification& n) {
                  const auto* r = std::any_cast<std::shared_ptr<PeerPresentationRequest>>(&n.userInfo);
                  if (!r || !claim) return;
                  (*r)->claimed = true;
                  requests.push_back(*r);
              })) {}
    std::vector<std::shared_ptr<PeerPresentationRequest>> requests;
    bool claim = true;
    Subscription observation;
};

}  // namespace vexa::files::testing
