// One paired computer of a file-transfer run, in its own process: a session model with a real transport
// on the WebRTC engine (loopback, or VEXA_FILES_PEER_ADDRESS), connected through the private cloud signal
// store on a folder.
//   files_peer viewer|host <cloud folder> <container> <keys file> <peer key> <work folder>
// The host shares <work folder>/share read and write with the viewer and serves until the viewer has
// written <work folder>/done. The viewer connects, waits for the share and runs its checks, printing
// one "<check> <result>" line each:
//   listed <count of share/many>           too-many <error case of listing share/more>
//   busy <error case of a second operation> download <count of read batches> upload ok
//   rate-download <MB/s> rate-upload <MB/s>  (for share/big, into <work folder>/big-copy and back)
//   cpu-main-download <s> cpu-main-upload <s> (the viewer's main thread during each)
// The host prints "cpu-main <s>" (its main thread, the whole run) when it is done.
// With <work folder>/clock-checks present it then checks the clocks' timeouts, each side's session model
// on a clock the run stops and moves (the viewer its own, the host's through command files):
//   idle-59 <temporaries in share after the host's clock moved 59 s past an upload left open>
//   idle-60 <the same one second later>        stale-44 <state of a listing with the first token>
//   fresh <whether a change gave new tokens>   stale-45 <its state a second later>
//   after <result of a listing once both ended>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <iostream>
#include <sstream>
#include <string>

#include "base/main_loop.h"
#include "base/task_outcome.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "driven_clock.h"
#include "base/notification_center.h"
#include "files/protocol/file_names.h"
#include "files/browser/remote_file_browser.h"
#include "files/session/file_connection.h"
#include "files/session/file_host.h"
#include "files/session/presentation_request.h"
#include "notifications/terminal_person.h"
#include "platform/crypto/crypto.h"
#include "platform/cloud/cloud_database.h"
#include "platform/keychain/keychain.h"
#include "platform/webrtc/engine_choice.h"
#include "session/session_model.h"
#include "session/transport_bridge.h"
#include "session/testing/sharing_of.h"

using namespace vexa;
using namespace std::chrono_literals;
using files::FileConnection;
using files::FileViewer;
using session::Phase;
using session::SessionModel;

namespace {

// A gigabyte takes minutes each way across a benchmark's delayed path (20 ms each way).
constexpr std::chrono::seconds runLimit{7200};

struct Setup {
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<CloudSignalStore> store;
    std::shared_ptr<pairing::PairingIdentity> identity;
    std::string peerFingerprint;
    std::filesystem::path work;
    std::shared_ptr<e2e::DrivenClock> clock = std::make_shared<e2e::DrivenClock>();
};

SessionModel::Configuration configurationOf(const Setup& setup) {
    // VEXA_FILES_PEER_ADDRESS: the address to connect from instead of loopback (a benchmark's peer across a
    // path of its own, in another network namespace).
    const char* address = std::getenv("VEXA_FILES_PEER_ADDRESS");
    auto c = e2e::loopbackConfiguration(setup.identity, setup.store, setup.defaults, 100ms,
                                        address && *address ? address : "127.0.0.1");
    c.features.push_back(FileConnection::factory());
    c.clock = setup.clock;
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

Task<void> listOnly(std::weak_ptr<FileViewer> weak, std::vector<std::string> path, std::size_t* count,
                    std::optional<Uuid> grant = std::nullopt) {
    auto entries = co_await FileViewer::list(std::move(weak), std::move(path), grant);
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

namespace fs = std::filesystem;

void writeAtomically(const fs::path& path, const std::string& text) {
    const fs::path partial = path.string() + ".partial";
    std::ofstream(partial) << text;
    fs::rename(partial, path);
}

// One command to the host through <work>/host-command; its answer comes back in <work>/host-reply.
Task<std::string> commandHost(fs::path work, std::string command) {
    writeAtomically(work / "host-command", command);
    std::function<bool()> answered = [work] { return fs::exists(work / "host-reply"); };
    co_await waitUntil(std::move(answered), 30s, command.c_str());
    std::string reply = e2e::readFile(work / "host-reply");
    fs::remove(work / "host-reply");
    co_return reply;
}

std::size_t temporariesIn(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        n += name.starts_with(".vexa-upload-");
    }
    return n;
}

std::string stateOf(const std::shared_ptr<TaskOutcome<void>>& outcome) {
    if (!outcome->done) return "running";
    return outcome->error ? caseOf(outcome->error) : "none";
}

// The viewer's 45 s watchdog and the host's idle minute, each on its side's stopped clock.
Task<void> clockChecks(Setup setup, std::weak_ptr<FileViewer> weak) {
    // An upload opened and then left alone: the host ends it a minute after its last answer, its
    // temporary file with it.
    // Commands are named before they are awaited: g++ 12 destroys temporaries of a co_await twice.
    const std::string stop = "stop", idle = "idle", advance59 = "advance 59", advance1 = "advance 1", run = "run",
                      regrant = "regrant";
    co_await commandHost(setup.work, stop);
    Uuid operation;
    {
        auto files = weak.lock();
        if (!files) throw std::runtime_error("no file session");
        operation = files->beginOperation(FileViewer::OperationKind::write, std::nullopt);
    }
    std::vector<files::FileTransferRequest> opening{files::FileTransferRequest::openWrite({"idle"}, 5)};
    auto opened = FileViewer::requestBatch(weak, std::move(opening), operation);
    const auto responses = co_await std::move(opened);
    if (responses.size() != 1 || responses[0].kind != files::FileTransferResponse::Kind::ok)
        throw std::runtime_error("the upload did not open: " +
                                 (responses.empty() ? std::string("no answer") : responses[0].text));
    // The answer can arrive before the host has finished sending it, which is when its minute starts.
    co_await commandHost(setup.work, idle);
    const std::string at59 = co_await commandHost(setup.work, advance59);
    say("idle-59 " + at59);
    const std::string at60 = co_await commandHost(setup.work, advance1);
    say("idle-60 " + at60);
    co_await commandHost(setup.work, run);
    if (auto files = weak.lock()) files->completeOperation(operation);

    // A change gives fresh tokens; a viewer still holding the first ones (its copy of the change on the
    // way) is answered by nothing and gives up after 45 s of its clock.
    std::vector<files::SharedFileRoot> first;
    if (auto files = weak.lock()) first = files->sharedFolders.get();
    co_await commandHost(setup.work, regrant);
    std::function<bool()> renewed = [weak, &first] {
        auto files = weak.lock();
        return files && !files->sharedFolders.get().empty() && files->sharedFolders.get()[0].grant != first.at(0).grant;
    };
    co_await waitUntil(std::move(renewed), 20s, "fresh tokens");
    std::vector<files::SharedFileRoot> fresh;
    if (auto files = weak.lock()) fresh = files->sharedFolders.get();
    bool allFresh = fresh.size() == 2;
    for (const auto& root : fresh)
        for (const auto& old : first) allFresh = allFresh && root.grant != old.grant;
    say(std::string("fresh ") + (allFresh ? "yes" : "no"));
    if (auto files = weak.lock()) files->sharedFolders.set(first);
    setup.clock->stop();
    std::size_t count = 0;
    auto stale = listOnly(weak, {}, &count, first.at(0).grant);
    auto listing = startTask(std::move(stale));
    co_await sleepFor(1s);
    setup.clock->advance(44s);
    co_await sleepFor(500ms);
    say("stale-44 " + stateOf(listing));
    setup.clock->advance(1s);
    std::function<bool()> ended = [listing] { return listing->done; };
    co_await waitUntil(std::move(ended), 5s, "the stale listing");
    say("stale-45 " + stateOf(listing));
    setup.clock->run();
    if (auto files = weak.lock()) files->sharedFolders.set(fresh);
    auto after = listOnly(weak, {}, &count);
    const std::string afterwards = co_await failureOf(std::move(after));
    say("after " + afterwards);
}

// CPU seconds of the calling thread so far.
double threadCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double megabytesPerSecond(std::uintmax_t bytes, Duration elapsed) {
    return double(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

// The viewer's model keeps `files` alive throughout.
Task<void> transfers(Setup setup, FileViewer& files, std::weak_ptr<FileViewer> weak) {
    std::size_t count = 0;
    const auto bigSize = std::filesystem::file_size(setup.work / "share" / "big");
    auto clock = Clock::system();
    const auto before = files.sentBatchSizes().size();
    const Duration downloadStart = clock->continuousNow();
    const double downloadCPU = threadCPUSeconds();
    auto download = FileViewer::download(weak, {"big"}, std::nullopt, (setup.work / "big-copy").string());
    // A second operation while the download holds the session.
    auto downloadOutcome = startTask(std::move(download));
    auto second = listOnly(weak, {}, &count);
    auto secondOutcome = startTask(std::move(second));
    auto downloadDone = [&] { return downloadOutcome->done; };
    co_await waitUntil(std::move(downloadDone), runLimit, "the download");
    const std::string downloaded = downloadOutcome->error ? caseOf(downloadOutcome->error) : "none";
    say("busy " + (secondOutcome->done ? caseOf(secondOutcome->error) : "still running"));
    const Duration downloadTime = clock->continuousNow() - downloadStart;
    std::string batches;
    for (std::size_t n = before; n < files.sentBatchSizes().size(); ++n)
        batches += (batches.empty() ? "" : ",") + std::to_string(files.sentBatchSizes()[n]);
    say("download " + downloaded + " " + batches);
    say("rate-download " + std::to_string(megabytesPerSecond(bigSize, downloadTime)));
    say("cpu-main-download " + std::to_string(threadCPUSeconds() - downloadCPU));

    const Duration uploadStart = clock->continuousNow();
    const double uploadCPU = threadCPUSeconds();
    auto upload = FileViewer::uploadFile(weak, (setup.work / "big-copy").string(), {"big-back"}, std::nullopt);
    say("upload " + co_await failureOf(std::move(upload)));
    say("rate-upload " + std::to_string(megabytesPerSecond(bigSize, clock->continuousNow() - uploadStart)));
    say("cpu-main-upload " + std::to_string(threadCPUSeconds() - uploadCPU));

    auto zero = FileViewer::download(weak, {"zero"}, std::nullopt, (setup.work / "zero-copy").string());
    say("zero " + co_await failureOf(std::move(zero)));
}

std::string digestOf(const fs::path& path) {
    const std::string data = e2e::readFile(path);
    return hexEncode(platform::crypto::sha256(std::string_view(data)));
}

// Presentations asked for by the host on the viewer's command, shown by a presenter that takes every
// request as a window on "allow" would: it fetches a file's copy, compares it with the host's file and
// reports "opened". Then an image pasted into the host's terminals.
//   present-<case> <the host's recorded outcome> [copy <same|different>]   image <saved|...>
Task<void> presentations(Setup setup, std::shared_ptr<SessionModel> m, std::weak_ptr<FileViewer> weak) {
    std::map<std::string, std::string> copies;  // file name -> digest of its copy
    std::vector<std::shared_ptr<files::PeerPresentationRequest>> shown;
    std::vector<TaskHandle> fetches;
    auto observation = m->cloudPreferences()->notifications().observe(
        files::kPeerPresentationRequested, nullptr, [&](const Notification& n) {
            const auto* r = std::any_cast<std::shared_ptr<files::PeerPresentationRequest>>(&n.userInfo);
            if (!r) return;
            auto request = *r;
            request->claimed = true;
            shown.push_back(request);
            auto fetch = [](std::shared_ptr<files::PeerPresentationRequest> request,
                            std::map<std::string, std::string>* copies) -> Task<void> {
                try {
                    auto preparing = files::PeerPresentationRequest::prepareCopy(request);
                    auto copy = co_await std::move(preparing);
                    (*copies)[copy->url().filename().string()] = digestOf(copy->url());
                    request->reportResult(files::PeerPresentationState::opened);
                } catch (...) {
                    request->reportResult(files::PeerPresentationState::unavailable);
                }
            };
            fetches.push_back(spawn(fetch(request, &copies)));
        });
    const auto registration = *setup.identity->registrationID(setup.peerFingerprint);
    const auto filePolicy = files::presentationPolicyKey(registration, false);
    struct Case {
        std::string name, policy, command, file;
    };
    const std::string long_address = "https://localhost/" + std::string(4097 - 18, 'a');
    std::string deep = "[";
    for (int n = 0; n < 129; ++n) deep += std::string(n ? "," : "") + "\"d\"";
    deep += "]";
    const Case cases[] = {
        {"png", "allow", "preview pic.png", "pic.png"},
        {"pdf", "ask", "preview doc.pdf", "doc.pdf"},
        {"deny", "deny", "preview pic.png", ""},
        {"address", "allow", "content {\"browser\":{\"_0\":\"" + long_address + "\"}}", ""},
        {"components", "allow", "root-content " + deep, ""},
        {"too-big", "allow", "content {\"offeredFile\":{\"name\":\"x\",\"size\":67108865}}", ""},
        {"negative", "allow", "content {\"offeredFile\":{\"name\":\"x\",\"size\":-1}}", ""},
        {"root", "allow", "content {\"preview\":{\"folder\":\"" + Uuid::random().string() + "\",\"path\":[\"pic.png\"]}}",
         ""},
    };
    for (const auto& c : cases) {
        m->cloudPreferences()->set(filePolicy, c.policy);
        const auto before = shown.size();
        const std::string outcome = co_await commandHost(setup.work, c.command);
        std::string line = "present-" + c.name + " " + outcome + " shown " + std::to_string(shown.size() - before);
        if (!c.file.empty()) {
            const auto it = copies.find(c.file);
            line += std::string(" copy ") +
                    (it == copies.end() ? "none"
                                        : it->second == digestOf(setup.work / "share" / c.file) ? "same" : "different");
        }
        say(line);
    }
    // No copy outlives its request.
    shown.clear();
    fetches.clear();
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(files::transferCopiesDirectory())) left += e.is_directory();
    say("copies-left " + std::to_string(left));

    std::function<bool()> imageGrant = [weak, m] {
        auto files = weak.lock();
        return files && files->terminalImageGrant.get() && session::testing::sharingOf(*m).remoteTerminalInputAllowed().get();
    };
    co_await waitUntil(std::move(imageGrant), 20s, "the image grant");
    const std::string png = e2e::readFile(setup.work / "share" / "pic.png");
    auto pasting = FileViewer::uploadTerminalImage(weak, Bytes(png.begin(), png.end()));
    std::string saved;
    try {
        saved = co_await std::move(pasting);
    } catch (...) {
        saved = "failed " + caseOf(std::current_exception());
    }
    const bool arrived = files::isTerminalImagePath(saved) && fs::exists(saved) && digestOf(saved) == digestOf(setup.work / "share" / "pic.png");
    say(std::string("image ") + (arrived ? "saved" : saved));

    // The host sends a file back; it is saved where the prompt says.
    if (auto* connection = FileConnection::of(*m))
        connection->fileReturns().chooseDestination = [work = setup.work](std::string, std::int64_t,
                                                                          std::string) -> Task<std::optional<fs::path>> {
            co_return work / "returned.pdf";
        };
    const std::string returned = co_await commandHost(setup.work, "return doc.pdf");
    say("return " + returned + " " +
        (fs::exists(setup.work / "returned.pdf") &&
                 digestOf(setup.work / "returned.pdf") == digestOf(setup.work / "share" / "doc.pdf")
             ? "same"
             : "missing"));
}

// With <work>/browser-bench: the folder share/many opened in the remote file browser, timed from the
// click to its rows (listing, sort, rows), then the rows rebuilt for another sort order.
//   browser-rows <count> <seconds>   browser-resort <count> <seconds>
Task<void> browserBench(std::weak_ptr<FileViewer> weak) {
    auto browser = files::RemoteFileBrowser::create(weak, {});
    auto clock = Clock::system();
    std::function<bool()> opened = [browser] { return browser->hasListing() && !browser->operationRunning(); };
    co_await waitUntil(opened, 60s, "the share");
    std::optional<files::FileBrowserRow> many;
    for (const auto& row : browser->rows())
        if (row.entry.name == "many") many = row;
    if (!many) throw std::runtime_error("no folder many");
    const Duration start = clock->continuousNow();
    browser->openFolder(*many);
    std::function<bool()> listed = [browser] { return !browser->operationRunning() && browser->location() &&
                                                      !browser->location()->path.empty(); };
    co_await waitUntil(listed, 300s, "the folder's rows");
    const double took = std::chrono::duration<double>(clock->continuousNow() - start).count();
    say("browser-rows " + std::to_string(browser->rows().size()) + " " + std::to_string(took));
    const Duration sortStart = clock->continuousNow();
    browser->setSortOrder({files::SortComparator{files::SortComparator::Column::name, false}});
    const double sorted = std::chrono::duration<double>(clock->continuousNow() - sortStart).count();
    say("browser-resort " + std::to_string(browser->rows().size()) + " " + std::to_string(sorted));
}

Task<void> viewer(Setup setup) {
    auto own = SessionModel::create(configurationOf(setup));
    own->personalDirectory().setDevices({{setup.peerFingerprint, "host", session::PersonalDevice::Kind::mac}});
    auto m = own->makeOutgoingSession(setup.peerFingerprint);
    if (!m) throw std::runtime_error("no link");
    m->setUsesSTUN(false);
    m->cloudExchange().connect(std::nullopt);
    auto settled = [&] { return m->phase.get() == Phase::connected || m->phase.get() == Phase::ended; };
    co_await waitUntil(std::move(settled), 60s, "the connection");
    if (m->phase.get() != Phase::connected) throw std::runtime_error("ended: " + m->exchangeError().value_or(""));
    auto& connection = *FileConnection::of(*m);
    auto& files = connection.viewer();
    std::weak_ptr<FileViewer> weak = connection.weakViewer();
    auto shared = [&] { return !files.sharedFolders.get().empty(); };
    co_await waitUntil(std::move(shared), 20s, "the shared folder");
    say("connected");

    std::size_t count = 0;
    if (std::filesystem::exists(setup.work / "browser-bench")) {
        co_await browserBench(weak);
        std::ofstream(setup.work / "done") << "done";
        co_return;
    }
    if (std::filesystem::exists(setup.work / "share" / "many")) {
        auto listing = listOnly(weak, {"many"}, &count);
        say("listed " + co_await failureOf(std::move(listing)) + " " + std::to_string(count));
        auto more = listOnly(weak, {"more"}, &count);
        say("too-many " + co_await failureOf(std::move(more)));
    }

    if (std::filesystem::exists(setup.work / "share" / "big")) co_await transfers(setup, files, weak);
    if (std::filesystem::exists(setup.work / "clock-checks")) co_await clockChecks(setup, weak);
    if (std::filesystem::exists(setup.work / "presentations")) co_await presentations(setup, m, weak);
    std::ofstream(setup.work / "done") << "done";
}

// The connected viewer's session on the host, and its file host.
std::shared_ptr<SessionModel> servedSession(SessionModel& owner) {
    for (const auto& s : owner.incomingRegisteredSessions().get())
        if (s->phase.get() == Phase::connected) return s;
    return nullptr;
}

// Asks the viewer to show a file of the share (by its local path), a content given as JSON, or a preview
// of the given path components in the first announced folder; answers with the outcome the viewer reported.
Task<std::string> presentOnHost(SessionModel& owner, Setup setup, std::string command) {
    auto s = servedSession(owner);
    if (!s) co_return "no session";
    auto* connection = FileConnection::of(*s);
    std::function<bool()> capable = [connection] { return connection->host().canRequestPresentation(); };
    co_await waitUntil(std::move(capable), 20s, "the viewer's capabilities");
    const auto space = command.find(' ');
    const std::string verb = command.substr(0, space), argument = command.substr(space + 1);
    files::PeerPresentation content;
    if (verb == "preview") content = connection->host().hostLocation((setup.work / "share" / argument).string());
    else if (verb == "content") content = files::PeerPresentation::decode(*wire::parse(argument));
    else {
        auto path = wire::parse(argument)->get<std::vector<std::string>>();
        const auto probe = connection->host().hostLocation((setup.work / "share" / "pic.png").string());
        content = {files::PeerPresentation::Preview{std::get<files::PeerPresentation::Preview>(probe.value).folder, path}};
    }
    const Uuid id = Uuid::random();
    auto sending = files::FileHost::sendFrame(connection->weakHost(), content, id);
    co_await std::move(sending);
    const auto end = Clock::system()->continuousNow() + 20s;
    while (connection->host().presentationState(id) == files::PeerPresentationState::requested &&
           Clock::system()->continuousNow() < end)
        co_await sleepFor(10ms);
    const auto state = connection->host().presentationState(id);
    co_return state ? std::string(files::stateName(*state)) : "forgotten";
}

// Offers a file of the share back to the viewer; answers with the outcome of the offer.
Task<std::string> returnOnHost(SessionModel& owner, Setup setup, std::string name) {
    auto s = servedSession(owner);
    if (!s) co_return "no session";
    auto* connection = FileConnection::of(*s);
    const int fd = ::open((setup.work / "share" / name).c_str(), O_RDONLY | O_CLOEXEC);
    const auto size = std::int64_t(fs::file_size(setup.work / "share" / name));
    auto offering = files::MacFileReturns::offer(connection->weakFileReturns(), fd, name, size, [] {});
    const std::string outcome = co_await failureOf(std::move(offering));
    ::close(fd);
    co_return outcome;
}

Task<void> host(Setup setup) {
    auto owner = SessionModel::create(configurationOf(setup));
    owner->receiveRegisteredSessionsConcurrently();
    owner->setUsesSTUN(false);
    files::setSharedFolderGrants(
        *owner,
        {files::MacSharedFolderGrant::make((setup.work / "share").string(), files::FileTransferAccess::readWrite)},
        setup.peerFingerprint);
    if (fs::exists(setup.work / "presentations")) {
        // Its terminals and their image paste, for the pasted image.
        if (!owner->updateTerminalPeople(setup.peerFingerprint, notifications::deviceChanges::terminalAccess(true, true)) ||
            !owner->updateTerminalPeople(setup.peerFingerprint, notifications::deviceChanges::imagePaste(true)))
            throw std::runtime_error("no terminal access for the viewer");
    }
    owner->cloudExchange().setAutomaticListening(true);
    owner->cloudExchange().refreshListening();
    if (!owner->cloudExchange().listening().get()) throw std::runtime_error("not listening");
    const auto share = setup.work / "share";
    const auto end = Clock::system()->continuousNow() + runLimit;
    while (!fs::exists(setup.work / "done")) {
        if (Clock::system()->continuousNow() > end) throw std::runtime_error("timed out waiting for the viewer");
        co_await sleepFor(10ms);
        if (!fs::exists(setup.work / "host-command")) continue;
        const std::string command = e2e::readFile(setup.work / "host-command");
        fs::remove(setup.work / "host-command");
        say("command " + command);
        std::string reply = "ok";
        if (command == "stop") setup.clock->stop();
        else if (command == "run") setup.clock->run();
        else if (command == "idle") {
            // Answers once the host's idle minute runs on its stopped clock.
            const auto clock = setup.clock;
            const Duration end = clock->continuousNow() + files::hostIdleLimit;
            std::function<bool()> armed = [clock, end] { return clock->holdsTimerDueAt(end); };
            co_await waitUntil(std::move(armed), 30s, "the host's idle minute");
        } else if (command == "regrant") {
            fs::create_directories(setup.work / "second");
            files::setSharedFolderGrants(
                *owner,
                {files::MacSharedFolderGrant::make(share.string(), files::FileTransferAccess::readWrite),
                 files::MacSharedFolderGrant::make((setup.work / "second").string(),
                                                   files::FileTransferAccess::readWrite)},
                setup.peerFingerprint);
        } else if (command.starts_with("preview ") || command.starts_with("content ") ||
                   command.starts_with("root-content ")) {
            reply = co_await presentOnHost(*owner, setup, command);
        } else if (command.starts_with("return ")) {
            reply = co_await returnOnHost(*owner, setup, command.substr(7));
        } else if (command.starts_with("advance ")) {
            // Answers with the temporary files in the share once their count changed, or after 3 s.
            const std::size_t before = temporariesIn(share);
            setup.clock->advance(std::chrono::seconds(std::stoi(command.substr(8))));
            const auto limit = Clock::system()->continuousNow() + 3s;
            while (temporariesIn(share) == before && Clock::system()->continuousNow() < limit) co_await sleepFor(10ms);
            reply = "temporaries " + std::to_string(temporariesIn(share));
        } else {
            reply = "unknown";
        }
        writeAtomically(setup.work / "host-reply", reply);
    }
    say("served");
    say("cpu-main " + std::to_string(threadCPUSeconds()));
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
    // Each side's copies and terminal images in a cache folder of its own.
    ::setenv("XDG_CACHE_HOME", (std::string(argv[6]) + "/" + role + "-cache").c_str(), 1);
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
        if (role == "host") runToCompletion(host(setup), runLimit + 60s);
        else runToCompletion(viewer(setup), runLimit + 60s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "files_peer %s: %s\n", role.c_str(), e.what());
        // The host serves until the viewer is done, also when the viewer failed.
        if (role == "viewer") std::ofstream(setup.work / "done") << "failed";
        return 1;
    }
    return 0;
}
