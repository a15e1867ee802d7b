// A viewer and a host session model joined by a transport that hands each file frame to the other side
// on a later turn of the main loop, on a test clock.
#include "files/session/file_connection.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "base/main_loop.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "base/task_outcome.h"
#include "files/host/received_file_mark.h"
#include "files/protocol/file_names.h"
#include "files/session/file_frames.h"
#include "files/testing/linked_sessions.h"
#include "files/session/presentation_request.h"
#include "notifications/terminal_person.h"
#include "platform/crypto/crypto.h"
#include "session/terminal_sharing.h"
#include "session/testing/test_support.h"

using namespace vexa;
using namespace vexa::files;
using namespace vexa::files::testing;
namespace fs = std::filesystem;
using session::Phase;
using session::SessionModel;

namespace {
// Drops the entries so that a listing can be passed to failureOf, which is used here with tasks
// that return nothing. The parameters are taken by value because the coroutine needs them after
// its caller has moved on.
Task<void> listingOnly(std::weak_ptr<FileViewer> weak, std::vector<std::string> path) {
    co_await FileViewer::list(std::move(weak), std::move(path), std::nullopt);
}

}  // namespace

TEST_F(FileSessions, DownloadsAndUploadsArriveWholeInReadBatchesOfAtMost256) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> downloadBatches;
    };
    // 40,000,000 bytes are 1,220 pieces of 32,768 and one of 23,040, so 1,221 reads: four batches
    // of 256 and one of 197, between the open and the finish. An empty file needs no read at all,
    // which leaves just the open and the finish.
    const Case cases[] = {{0, {1, 1}}, {40'000'000, {1, 256, 256, 256, 256, 197, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto name = "file" + std::to_string(c.size);
        writeBytes(shared / name, c.size);
        // The batch sizes are collected over the whole life of the viewer, uploads included, so
        // the download is judged by what was added after this count.
        const auto before = viewer.viewerEnd().sentBatchSizes().size();
        ASSERT_EQ(failureOf(FileViewer::download(viewer.weak(), {name}, std::nullopt, local / name)), std::nullopt);
        const auto& sizes = viewer.viewerEnd().sentBatchSizes();
        EXPECT_EQ(std::vector<std::size_t>(sizes.begin() + std::ptrdiff_t(before), sizes.end()), c.downloadBatches);
        EXPECT_EQ(digestOf(local / name), digestOf(shared / name));
        // The downloaded file is for its owner alone, whatever the permissions of the shared
        // original.
        EXPECT_EQ(fs::status(local / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);

        const auto back = "back" + std::to_string(c.size);
        // The copy just downloaded is sent back under another name, so the upload is checked
        // against bytes already known to match.
        ASSERT_EQ(failureOf(FileViewer::uploadFile(viewer.weak(), local / name, {back}, std::nullopt)), std::nullopt);
        EXPECT_EQ(digestOf(shared / back), digestOf(local / name));
        EXPECT_FALSE(viewer.viewerEnd().progress.get());
    }
    for (auto sent : host.transport->sends) EXPECT_LE(sent, 16u) << "the host answers in lists of at most 16";
    EXPECT_EQ(temporariesIn(shared), 0u);
}

// A transfer's next batch goes out while the current one is answered, so the host does not run dry
// between batches; and it goes out only as answers make room, so the host never holds more than the
// 256 requests it queues.
TEST_F(FileSessions, TransfersKeepTheHostBusyWithAtMost256RequestsUnanswered) {
    writeBytes(shared / "file", 40'000'000);
    // 1,223 requests in all. The answers are numbered the same way: 0 for the open, 1 to 1,221 for
    // the pieces, then the finish.
    const std::size_t pieces = 1221, expected = 1 + pieces + 1;  // open, the 32 KiB pieces, finish
    std::int64_t unanswered = 0, most = 0;
    std::size_t requests = 0, answers = 0;
    // Requests the viewer had sent when the host answered the last piece of each batch but the last.
    std::vector<std::size_t> sentAtBatchEnds;
    viewer.transport->filter = [&](const FileTransferFrame& f) {
        if (std::holds_alternative<frames::Request>(f.value)) {
            ++requests;
            // The largest number of requests under way at once. It is not reset between the
            // download and the upload, so the final check covers both.
            most = std::max(most, ++unanswered);
        }
        return true;
    };
    host.transport->filter = [&](const FileTransferFrame& f) {
        if (!std::holds_alternative<frames::Response>(f.value)) return true;
        --unanswered;
        // The answer with number 256 is the one for the last piece of the first batch; the
        // condition picks 256, 512, 768 and 1,024. The last batch ends with 1,221, which is no
        // multiple and has no batch behind it.
        const std::size_t piece = answers++;  // 0 answers the open
        if (piece > 0 && piece < pieces && piece % 256 == 0) sentAtBatchEnds.push_back(requests);
        return true;
    };
    // The requests sent up to the end of each batch, with the open counted in. If no more than
    // these had gone out when the batch's last answer was made, the viewer had waited for the
    // batch to end before asking on.
    const std::vector<std::size_t> batchEnds{1 + 256, 1 + 512, 1 + 768, 1 + 1024};
    auto checkBatchEnds = [&] {
        ASSERT_EQ(sentAtBatchEnds.size(), batchEnds.size());
        for (std::size_t n = 0; n < batchEnds.size(); ++n)
            EXPECT_GT(sentAtBatchEnds[n], batchEnds[n]) << "the next batch was asked for only after batch " << n;
    };
    ASSERT_EQ(failureOf(FileViewer::download(viewer.weak(), {"file"}, std::nullopt, local / "file")), std::nullopt);
    EXPECT_EQ(requests, expected);
    EXPECT_EQ(digestOf(local / "file"), digestOf(shared / "file"));
    checkBatchEnds();

    // Only the totals start again; the number of unanswered requests has to be back at zero by
    // itself, as is checked at the end.
    requests = answers = 0;
    sentAtBatchEnds.clear();
    ASSERT_EQ(failureOf(FileViewer::uploadFile(viewer.weak(), local / "file", {"back"}, std::nullopt)), std::nullopt);
    EXPECT_EQ(requests, expected);
    EXPECT_EQ(digestOf(shared / "back"), digestOf(shared / "file"));
    checkBatchEnds();
    EXPECT_EQ(unanswered, 0);
    EXPECT_LE(most, 256);
}

// A list of requests that has to wait for room in the channel keeps its place: the batch behind it
// waits for it, or the host would append the pieces of an upload out of order.
// Reads and writes carry no position: the host serves them in the order they arrive. A list of requests
// that has to wait for room in the channel keeps its place, or a transfer's pieces land out of order.
TEST_F(FileSessions, ATransfersPiecesKeepTheirOrderWhenASendHasToWait) {
    // Bytes that never repeat at a piece's distance, so pieces in another order make another file.
    {
        std::ofstream out(shared / "file", std::ios::binary);
        std::mt19937_64 random(7);
        // 5,000,000 words of eight bytes are the usual 40,000,000 bytes. The fixed seed gives the
        // same file in each run.
        std::vector<std::uint64_t> words(5'000'000);
        for (auto& w : words) w = random();
        out.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * sizeof words[0]));
    }
    // The call that carries the last piece of each batch waits a moment, as a call into a full channel
    // does, while the next batch has room.
    std::size_t pieces = 0;
    viewer.transport->delay = [&](const std::vector<protocol::FileFrameEnvelope>& frames) {
        bool endsABatch = false;
        for (const auto& f : frames) {
            // An envelope may hold text or a document, so it is encoded and read again to look at
            // the typed request.
            auto typed = FileTransferFrame::decodeText(f.encoded());
            const auto* request = typed ? std::get_if<frames::Request>(&typed->value) : nullptr;
            const bool piece = request && (request->body.kind == FileTransferRequest::Kind::write ||
                                           request->body.kind == FileTransferRequest::Kind::read);
            // In the download the reads numbered 256, 512, 768 and 1,024 close a batch. Counting
            // pieces and not calls keeps this right however the viewer splits a batch into calls.
            if (piece && ++pieces % 256 == 0) endsABatch = true;
        }
        return endsABatch ? Duration(std::chrono::milliseconds(60)) : Duration::zero();
    };
    ASSERT_EQ(failureOf(FileViewer::download(viewer.weak(), {"file"}, std::nullopt, local / "file")), std::nullopt);
    EXPECT_EQ(digestOf(local / "file"), digestOf(shared / "file")) << "download";
    ASSERT_EQ(failureOf(FileViewer::uploadFile(viewer.weak(), local / "file", {"back"}, std::nullopt)), std::nullopt);
    EXPECT_EQ(digestOf(shared / "back"), digestOf(shared / "file")) << "upload";
}

// Downloads are written off the main thread; a write that fails there (the file-size limit here, as a
// full disk would) still fails the download with the system's error, leaves no file and ends the
// host's side.
TEST_F(FileSessions, ADownloadWhoseWriteFailsEndsWithTheWriteErrorAndLeavesNoFile) {
    writeBytes(shared / "big", 20'000'000);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    // Only the soft limit is lowered, since an ordinary process may raise that again up to its
    // hard limit. The shared file is written before, as the limit holds for the whole process.
    small.rlim_cur = 3'000'000;
    // By default this signal ends the process. Once it is ignored, the write past the limit fails
    // with EFBIG instead, which is the error under test.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto download = startTask(FileViewer::download(viewer.weak(), {"big"}, std::nullopt, local / "big"));
    // Kept in a variable and asserted only after the limit and the signal handling are restored;
    // an ASSERT returns at once and would leave the later tests with a limit of 3 MB.
    const bool done = download->waitFor(std::chrono::seconds(60));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    ASSERT_TRUE(done);
    ASSERT_TRUE(download->error);
    try {
        std::rethrow_exception(download->error);
    } catch (const std::system_error& e) {
        // The code comes from the write on the queue, so the error has passed through the waiting
        // download unchanged.
        EXPECT_EQ(e.code(), std::errc::file_too_large);
    } catch (...) {
        ADD_FAILURE() << "not the write's error";
    }
    EXPECT_FALSE(fs::exists(local / "big"));
    EXPECT_FALSE(viewer.viewerEnd().progress.get());
    settle();
    EXPECT_FALSE(host.hostEnd().operationOpen());
    // The same download to the same path now succeeds, which shows that the failed one left
    // neither a file nor an open operation in the way.
    EXPECT_EQ(failureOf(FileViewer::download(viewer.weak(), {"big"}, std::nullopt, local / "big")), std::nullopt);
    EXPECT_EQ(digestOf(local / "big"), digestOf(shared / "big"));
}

// Frames are read on the feature's queue: one still being read when the channel closes belongs to that
// channel and never reaches the state of the next.
TEST_F(FileSessions, AFrameStillBeingReadWhenTheChannelClosesNeverReachesTheNextChannel) {
    const auto text = FileTransferFrame{frames::Permission{Uuid::random(), FileTransferAccess::readOnly, "Later", {},
                                                           {}, {}, {}}}
                          .encoded();
    // The round without the second reset is the control: there the same text does arrive, so the
    // zero in the other round comes from the closing and not from a frame that would have been
    // ignored anyway.
    for (const bool closed : {true, false}) {
        viewer.files().reset();
        viewer.files().fileFrameTextReceived(text);
        // No turn of the main loop lies between the text and this reset, so the frame cannot have
        // been handled before the channel closes.
        if (closed) viewer.files().reset();
        settle();
        EXPECT_EQ(viewer.viewerEnd().sharedFolders.get().size(), closed ? 0u : 1u) << (closed ? "closed" : "open");
    }
}

TEST_F(FileSessions, AFolderIsListedPageByPageUpToTheLimit) {
    const auto big = shared / "big";
    fs::create_directory(big);
    // A temporary stream that is closed at once leaves an empty file; the listing needs names and
    // not contents.
    for (std::size_t n = 0; n < maximumFolderEntries; ++n) std::ofstream(big / std::to_string(n));
    auto entries = run(FileViewer::list(viewer.weak(), {"big"}, std::nullopt));
    EXPECT_EQ(entries.size(), maximumFolderEntries);
    // One entry past the limit fails the listing as a whole; no shortened list is returned.
    std::ofstream(big / "one-more");
    EXPECT_EQ(failureOf(listingOnly(viewer.weak(), {"big"})), FileTransferFailure::tooManyEntries);
    // The shared folder itself holds just "big", and listing it shows that the refusal did not
    // leave the viewer or the host busy.
    EXPECT_TRUE(run(FileViewer::list(viewer.weak(), {}, std::nullopt)).size() == 1u) << "the host serves on";
}

TEST_F(FileSessions, OneOperationAtATime) {
    // The operation is begun by hand and left open, so the viewer stays busy for as long as the
    // test needs.
    const Uuid first = viewer.viewerEnd().beginOperation(FileViewer::OperationKind::read, std::nullopt);
    EXPECT_THROW(viewer.viewerEnd().beginOperation(FileViewer::OperationKind::read, std::nullopt), FileTransferError);
    auto waited = startTask(FileViewer::waitForTurn(viewer.weak(), std::chrono::seconds(2)));
    // Just past the two seconds the wait was given. The operation is still open, so the wait has
    // to end with an error.
    clock->advance(std::chrono::milliseconds(2100));
    ASSERT_TRUE(waited->waitFor());
    EXPECT_TRUE(waited->error);
    viewer.viewerEnd().completeOperation(first);
    // With the first operation completed the same wait comes through, without any advance of the
    // clock.
    EXPECT_NO_THROW(run(FileViewer::waitForTurn(viewer.weak(), std::chrono::seconds(2))));
}

TEST_F(FileSessions, ThirteenFoldersAreAnnouncedAsTwelveWithFreshTokensOnEveryChange) {
    std::vector<fs::path> folders;
    for (int n = 0; n < 13; ++n) {
        folders.push_back(top / ("f" + std::to_string(n)));
        fs::create_directory(folders.back());
    }
    EXPECT_THROW(share(folders, FileTransferAccess::readOnly), FolderFailure) << "a device holds at most 12";
    // Records written elsewhere may hold more: only the first 12 are announced.
    const auto before = viewer.viewerEnd().grant.get();
    notifications::TerminalPeopleStore store(*host.identity);
    // Writes the thirteen grants straight into the stored records and so goes round the check that
    // refused them in share().
    store.updateStored(host.identity->registrationIDsByFingerprint(), {}, [&](notifications::TerminalPeople& people) {
        notifications::changeTerminalDevice(people, viewer.identity->fingerprint(), [&](auto& device) {
            std::vector<notifications::SharedFolderGrant> grants;
            for (const auto& f : folders)
                grants.push_back({MacSharedFolderGrant::make(f, FileTransferAccess::readOnly).json()});
            device.setFileShares(grants);
        });
    });
    // Because the records were written directly, the notice of the change is posted by hand; it
    // makes the host announce its folders again.
    host.model->cloudPreferences()->notifications().post(fileTransferPermissionChanged, nullptr,
                                                         viewer.identity->fingerprint());
    settle();
    EXPECT_EQ(host.hostEnd().announcedFolderCount(), 12u);
    EXPECT_EQ(viewer.viewerEnd().sharedFolders.get().size(), 12u);
    EXPECT_EQ(viewer.viewerEnd().access.get(), FileTransferAccess::readOnly);
    EXPECT_NE(viewer.viewerEnd().grant.get(), before);
    const auto firstTokens = viewer.viewerEnd().sharedFolders.get();
    // Nothing has changed this time, yet the announcement must hand out new tokens for all twelve
    // folders.
    host.files().announcePermission();
    settle();
    for (std::size_t n = 0; n < 12; ++n)
        EXPECT_NE(viewer.viewerEnd().sharedFolders.get()[n].grant, firstTokens[n].grant);
}

// A change of the terminal grants re-announces only what follows them: the image grant and the terminal
// paths. The folders keep their grant and tokens, so a download from one of them goes on.
TEST_F(FileSessions, TerminalGrantsChangingMidDownloadKeepTheFoldersTokens) {
    writeBytes(shared / "down", 20'000'000);
    // The host has to know which device is connected for that device's terminal grants to take
    // effect on this session.
    host.model->peerFingerprint().set(viewer.identity->fingerprint());
    const auto grant = viewer.viewerEnd().grant.get();
    const auto token = viewer.viewerEnd().sharedFolders.get().front().grant;
    auto allow = [&](bool terminal, bool imagePaste) {
        host.model->modifyTerminalPeople([&](notifications::TerminalPeople& people) {
            notifications::changeTerminalDevice(people, viewer.identity->fingerprint(), [&](auto& device) {
                device.terminalEnabled = terminal;
                device.terminalInputAllowed = terminal;
                device.terminalImagePasteAllowed = imagePaste;
            });
        });
    };
    struct Step {
        const char* what;
        bool terminal, imagePaste;
    };
    // Each step changes the grants from what the step before left, so the third one writes the
    // same values again. The folder grant and token taken before the loop must hold through all
    // four.
    const Step steps[] = {{"terminals and image paste allowed", true, true},
                          {"image paste withdrawn", true, false},
                          {"nothing changed", true, false},
                          {"terminals withdrawn", false, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        int reads = 0;
        bool changed = false;
        viewer.transport->filter = [&](const FileTransferFrame& f) {
            // 20,000,000 bytes are 611 reads, so the 300th falls in the second batch with more
            // than half of the file still to come.
            if (const auto* r = std::get_if<frames::Request>(&f.value);
                r && r->body.kind == FileTransferRequest::Kind::read && ++reads == 300)
                MainLoop::post([&] {
                    allow(step.terminal, step.imagePaste);
                    changed = true;
                });
            return true;
        };
        // The copy of the step before must go first, because a download is written to a new file.
        fs::remove(local / "down-copy");
        auto download = startTask(FileViewer::download(viewer.weak(), {"down"}, std::nullopt, local / "down-copy"));
        ASSERT_TRUE(download->waitFor(std::chrono::seconds(60)));
        EXPECT_TRUE(changed);
        EXPECT_FALSE(download->error) << "the download went on";
        settle();
        EXPECT_EQ(digestOf(local / "down-copy"), digestOf(shared / "down"));
        const auto& files = viewer.viewerEnd();
        EXPECT_EQ(files.grant.get(), grant);
        ASSERT_EQ(files.sharedFolders.get().size(), 1u);
        EXPECT_EQ(files.sharedFolders.get().front().grant, token);
        EXPECT_EQ(files.terminalImageGrant.get().has_value(), step.imagePaste);
        const auto& paths = files.sharedFolders.get().front().terminalPaths;
        EXPECT_EQ(paths && !paths->empty(), step.terminal) << "the folder's terminal paths follow the terminal grant";
        // The filter refers to variables of this round of the loop and has to be gone before they
        // are.
        viewer.transport->filter = nullptr;
    }
}

// A device's access level is one for all its folders: changing it changes every grant, in order, and
// tells the connections once; off takes the folders away.
TEST_F(FileSessions, TheAccessLevelOfADevicesFoldersChangesForAllAtOnce) {
    std::vector<fs::path> folders;
    for (const char* name : {"x", "y", "z"}) {
        folders.push_back(top / name);
        fs::create_directory(folders.back());
    }
    share(folders, FileTransferAccess::readOnly);
    const std::string device = viewer.identity->fingerprint();
    int posted = 0;
    // The returned subscription is kept in a variable because the counting is needed through all
    // steps.
    auto counting = host.model->cloudPreferences()->notifications().observe(
        fileTransferPermissionChanged, nullptr, [&](const Notification&) { ++posted; });
    auto policy = FileSharingPolicy::people();
    auto stored = [&] { return policy->sharedFolderGrants(*host.model, device); };
    // The grants as first stored; each later step is compared with them for folder, order and
    // name.
    const auto before = stored();
    struct Step {
        FileTransferAccess access;
        int posts;
        std::size_t folders;
    };
    // A level that is already set posts nothing. Turning access off removes the three grants with
    // one notice, and setting a level afterwards neither brings them back nor posts, since there
    // is no grant left to change.
    const Step steps[] = {{FileTransferAccess::readWrite, 1, 3},
                          {FileTransferAccess::readWrite, 0, 3},
                          {FileTransferAccess::readOnly, 1, 3},
                          {FileTransferAccess::off, 1, 0},
                          {FileTransferAccess::readWrite, 0, 0}};
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(accessName(step.access)));
        posted = 0;
        setFileAccess(*host.model, step.access, device);
        EXPECT_EQ(posted, step.posts);
        const auto now = stored();
        ASSERT_EQ(now.size(), step.folders);
        for (std::size_t n = 0; n < now.size(); ++n) {
            EXPECT_EQ(now[n].access, step.access);
            EXPECT_TRUE(now[n].sameFolder(before[n])) << "the same folders in the same order";
            EXPECT_EQ(now[n].name, before[n].name);
        }
    }
    // A device without a record: the call has to come back without an exception, there is nothing
    // else to compare.
    setFileAccess(*host.model, FileTransferAccess::readWrite, "not a paired device");
}

TEST_F(FileSessions, AStaleTokenIsAnsweredByNothingAndTheBatchTimesOut) {
    // The viewer keeps the tokens of the first announcement: the next one never reaches it.
    host.transport->filter = [](const FileTransferFrame& f) {
        return !std::holds_alternative<frames::Permission>(f.value);
    };
    host.files().announcePermission();
    settle();
    auto listing = startTask(FileViewer::list(viewer.weak(), {}, std::nullopt));
    settle();
    EXPECT_FALSE(listing->done);
    // The limit is 45 seconds: still waiting at 44, over with one more. The listing's first wait
    // has already begun, as settle() ran before the clock was moved.
    clock->advance(std::chrono::seconds(44));
    settle();
    EXPECT_FALSE(listing->done);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(listing->waitFor());
    try {
        std::rethrow_exception(listing->error);
    } catch (const FileTransferError& e) {
        EXPECT_EQ(e.which(), FileTransferFailure::timeout);
    }
}

// A host that stops answering while later batches wait for room still ends the transfer 45 seconds
// after its last answer, and the partial file goes.
TEST_F(FileSessions, AHostThatStopsAnsweringMidTransferTimesOutEvenWithABatchWaitingForRoom) {
    writeBytes(shared / "file", 40'000'000);
    std::size_t answered = 0;
    host.transport->filter = [&](const FileTransferFrame& f) {
        // The count rises for responses alone, since the second half is evaluated only for them.
        // The 300 that pass are the answer to the open and 299 pieces: the whole first batch and
        // 43 of the second.
        return !std::holds_alternative<frames::Response>(f.value) || ++answered <= 300;
    };
    auto download = startTask(FileViewer::download(viewer.weak(), {"file"}, std::nullopt, local / "file"));
    // Ends when the first answer has been held back, so the advances below count from the last one
    // that came through.
    ASSERT_TRUE(MainLoop::runUntil([&] { return answered > 300; }, std::chrono::seconds(60)));
    settle();
    EXPECT_FALSE(download->done);
    clock->advance(std::chrono::seconds(44));
    settle();
    EXPECT_FALSE(download->done);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(download->waitFor());
    try {
        std::rethrow_exception(download->error);
    } catch (const FileTransferError& e) {
        EXPECT_EQ(e.which(), FileTransferFailure::timeout);
    }
    // The 299 pieces that did arrive must not stay behind as a file that looks complete.
    EXPECT_FALSE(fs::exists(local / "file"));
    EXPECT_FALSE(viewer.viewerEnd().progress.get());
}

TEST_F(FileSessions, AGrantWithdrawnMidTransferEndsItOnBothSides) {
    writeBytes(local / "up", 20'000'000);
    writeBytes(shared / "down", 20'000'000);
    struct Case {
        const char* what;
        bool upload;
    };
    // The upload runs first. Withdrawing its grant leaves the viewer without access, which is why
    // the next round shares the folder again before it starts.
    for (const Case c : {Case{"upload", true}, Case{"download", false}}) {
        SCOPED_TRACE(c.what);
        if (viewer.viewerEnd().access.get() == FileTransferAccess::off) share({shared}, FileTransferAccess::readWrite);
        int batches = 0;
        viewer.transport->filter = [&](const FileTransferFrame& f) {
            // Both kinds of piece count, so one filter serves both directions; the 300th of 611
            // lies well inside the transfer.
            if (const auto* r = std::get_if<frames::Request>(&f.value);
                r &&
                (r->body.kind == FileTransferRequest::Kind::write || r->body.kind == FileTransferRequest::Kind::read) &&
                ++batches == 300)
                MainLoop::post([&] { setSharedFolderGrants(*host.model, {}, viewer.identity->fingerprint()); });
            return true;
        };
        // Only the chosen task is made, and it runs once startTask takes it.
        auto transfer = c.upload ? FileViewer::uploadFile(viewer.weak(), local / "up", {"up-copy"}, std::nullopt)
                                 : FileViewer::download(viewer.weak(), {"down"}, std::nullopt, local / "down-copy");
        auto outcome = startTask(std::move(transfer));
        ASSERT_TRUE(outcome->waitFor(std::chrono::seconds(60)));
        ASSERT_TRUE(outcome->error);
        // A withdrawn grant ends the transfer as a cancellation and not as a failed transfer with
        // a message of its own.
        EXPECT_TRUE(outcome->failedWith<CancellationError>());
        settle();
        EXPECT_FALSE(viewer.viewerEnd().progress.get());
        EXPECT_EQ(viewer.viewerEnd().access.get(), FileTransferAccess::off);
        // The host's operation is closed without any advance of the clock, so it was ended by the
        // withdrawal and not by the idle limit.
        EXPECT_FALSE(host.hostEnd().operationOpen());
        // The upload's bytes are in a temporary file until it is finished; neither that nor the
        // target may remain.
        EXPECT_EQ(temporariesIn(shared), 0u);
        EXPECT_FALSE(fs::exists(shared / "up-copy"));
        EXPECT_FALSE(fs::exists(local / "down-copy"));
        viewer.transport->filter = nullptr;
    }
}

// Either side's pairing removed mid-download: the host serves no further run, or the viewer takes no
// answer to a batch made after it, and the download ends at the time limit without its file.
TEST_F(FileSessions, APairingRemovedMidDownloadEndsIt) {
    writeBytes(shared / "down", 40'000'000);
    struct Case {
        const char* what;
        Side* forgetting;
        Side* forgotten;
    };
    // `forgetting` is the side that drops the pairing, `forgotten` the one that still believes in
    // it. Both orders are needed, because the two sides stop the transfer by different checks.
    for (const Case c : {Case{"on the viewer", &viewer, &host}, Case{"on the host", &host, &viewer}}) {
        SCOPED_TRACE(c.what);
        int reads = 0;
        std::size_t answersAfter = 0;
        bool forgot = false;
        viewer.transport->filter = [&](const FileTransferFrame& f) {
            if (const auto* r = std::get_if<frames::Request>(&f.value);
                r && r->body.kind == FileTransferRequest::Kind::read && ++reads == 300)
                MainLoop::post([&] {
                    c.forgetting->identity->forgetPeerData(c.forgotten->identity->fingerprint(), false);
                    forgot = true;
                });
            return true;
        };
        host.transport->filter = [&](const FileTransferFrame& f) {
            // The comparison gives 0 or 1, so only responses sent after the pairing was removed
            // are added.
            answersAfter += forgot && std::holds_alternative<frames::Response>(f.value);
            return true;
        };
        auto download = startTask(FileViewer::download(viewer.weak(), {"down"}, std::nullopt, local / "down-copy"));
        ASSERT_TRUE(MainLoop::runUntil([&] { return forgot; }, std::chrono::seconds(60)));
        // Until the host has answered all it was asked, or the download is through.
        for (std::size_t seen = SIZE_MAX; seen != answersAfter && !download->done;) {
            // Goes on until 300 milliseconds pass without a new answer. The count starts from an
            // impossible value, so at least one such pause is waited for.
            seen = answersAfter;
            MainLoop::runUntil([&] { return download->done; }, std::chrono::milliseconds(300));
        }
        EXPECT_FALSE(download->done) << "the file has 1221 chunks";
        if (c.forgetting == &host) {
            // The list that was being served when the pairing went may still go out, but no
            // further one.
            EXPECT_LE(answersAfter, framesPerList) << "at most the run being served";
        }
        // Nothing tells the viewer that the pairing is gone, so its download ends only at the
        // limit for a batch without answers.
        clock->advance(batchInactivityLimit);
        ASSERT_TRUE(download->waitFor());
        try {
            std::rethrow_exception(download->error);
        } catch (const FileTransferError& e) {
            EXPECT_EQ(e.which(), FileTransferFailure::timeout);
        } catch (...) {
            ADD_FAILURE() << "not a file transfer error";
        }
        EXPECT_FALSE(fs::exists(local / "down-copy"));
        viewer.transport->filter = nullptr;
        host.transport->filter = nullptr;
        // Pairs the two again for the next round.
        c.forgetting->identity->registerPeer(c.forgotten->identity->publicKeyText());
        // The host may still hold the operation of the broken download. Letting its idle limit
        // pass frees it, or the next round's download could be refused as a second operation.
        clock->advance(hostIdleLimit);
        settle();
    }
}

TEST_F(FileSessions, AnIdleHostOperationEndsAfterAMinute) {
    writeBytes(local / "up", 100'000);
    // Neither the finish nor the viewer's cancel after its timeout reaches the host: the upload stays open.
    bool finishHeld = false;
    viewer.transport->filter = [&finishHeld](const FileTransferFrame& f) {
        const auto* r = std::get_if<frames::Request>(&f.value);
        if (r && r->body.kind == FileTransferRequest::Kind::finish) finishHeld = true;
        // The finish and the cancel are the frames that would end the upload on the host. With
        // both dropped, only its own idle limit is left to do it.
        return !(r && r->body.kind == FileTransferRequest::Kind::finish) &&
               !std::holds_alternative<frames::Cancel>(f.value);
    };
    auto upload = startTask(FileViewer::uploadFile(viewer.weak(), local / "up", {"idle"}, std::nullopt));
    // The host's idle minute starts from its last answer, which comes before the viewer's finish.
    MainLoop::runUntil([&] { return finishHeld; }, std::chrono::seconds(60));
    ASSERT_TRUE(finishHeld);
    EXPECT_TRUE(host.hostEnd().operationOpen());
    // All pieces have arrived, but without the finish they are still in the temporary file.
    EXPECT_EQ(temporariesIn(shared), 1u);
    // One second short of the minute. The viewer's own limit of 45 seconds passes during this
    // advance, and its cancel is dropped by the filter, so the host's operation stays open.
    clock->advance(std::chrono::seconds(59));
    settle();
    EXPECT_TRUE(host.hostEnd().operationOpen());
    clock->advance(std::chrono::seconds(1));
    settle();
    EXPECT_FALSE(host.hostEnd().operationOpen());
    // The temporary file may go a little after the operation is closed, so its removal is waited
    // for.
    MainLoop::runUntil([&] { return temporariesIn(shared) == 0; }, std::chrono::seconds(5));
    EXPECT_EQ(temporariesIn(shared), 0u);
    ASSERT_TRUE(upload->waitFor());
    EXPECT_TRUE(upload->error) << "the viewer gave up after 45 seconds without an answer";
}

TEST_F(FileSessions, ReceivedFilesCarryTheirOriginUnlessTheDeviceSettingIsOff) {
    const std::string probe = (local / "probe").string();
    std::ofstream(probe).put('x');
    // Not every file system keeps user attributes. Without them nothing could be read back, so the
    // test is skipped there and does not fail.
    if (::setxattr(probe.c_str(), "user.vexa.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
    writeBytes(shared / "doc one", 10);
    const auto registration = *viewer.identity->registrationID(host.identity->fingerprint());
    struct Case {
        std::optional<wire::Json> setting;
        bool marked;
    };
    // The mark is the default, and only a stored boolean false turns it off. The text "off" is a
    // value of another type and leaves it on.
    const Case cases[] = {
        {std::nullopt, true}, {wire::Json(true), true}, {wire::Json("off"), true}, {wire::Json(false), false}};
    int n = 0;
    for (const auto& c : cases) {
        const auto key = receivedFileCheckKey(registration);
        if (c.setting) viewer.model->cloudPreferences()->set(key, *c.setting);
        else viewer.model->cloudPreferences()->remove(key);
        // A new name for each case, since a download does not write over an existing file.
        const auto destination = local / ("copy" + std::to_string(n++));
        ASSERT_EQ(failureOf(FileViewer::download(viewer.weak(), {"doc one"}, std::nullopt, destination)), std::nullopt);
        char value[512] = {};
        // Returns -1 when the attribute is missing, so the size both tells whether the file is
        // marked and how much of the buffer is valid.
        const auto size = ::getxattr(destination.c_str(), originAttribute, value, sizeof value);
        EXPECT_EQ(size > 0, c.marked);
        if (c.marked) {
            // The origin names the sending device, the shared folder's name and the path inside
            // it, with the space written as %20.
            EXPECT_EQ(std::string(value, std::size_t(size)),
                      "vexa://" + host.identity->fingerprint() + "/Shared/doc%20one");
        }
    }
}

namespace {

using Publications = std::vector<std::pair<Duration, FileTransferProgress>>;

// Two publications of which neither is a batch's end lie the interval apart at least, and the count never
// goes back.
void expectPacedWithinBatches(const Publications& published) {
    // 8,388,608 bytes, a full batch.
    const std::int64_t batch = 256 * 32'768;
    auto atBatchEnd = [&](const FileTransferProgress& p) {
        // A count of zero is a multiple too, so the publication at the start is treated like the
        // end of a batch and is free of the interval.
        return p.transferredBytes % batch == 0 || p.transferredBytes == p.totalBytes;
    };
    std::size_t within = 0;
    for (std::size_t n = 1; n < published.size(); ++n) {
        // A pair is measured only when neither of its two is a batch's end, because those are
        // published at once, whatever came shortly before.
        if (atBatchEnd(published[n].second) || atBatchEnd(published[n - 1].second)) continue;
        ++within;
        EXPECT_GE(published[n].first - published[n - 1].first, progressInterval)
            << n << ": " << published[n - 1].second.transferredBytes << " then "
            << published[n].second.transferredBytes;
    }
    // Without this check, progress that came out only at the ends of batches would pass, as no
    // pair would be measured.
    EXPECT_GT(within, 0u) << "progress is published while a batch is answered";
    for (std::size_t n = 1; n < published.size(); ++n)
        EXPECT_GE(published[n].second.transferredBytes, published[n - 1].second.transferredBytes);
}

}  // namespace

TEST_F(FileSessions, ProgressWithinABatchIsPublishedAtMostEveryTwelfthOfASecondOnTheSide) {
    // 306 pieces, thus a full batch and a second one of 50.
    writeBytes(shared / "ten", 10'000'000);
    // Each answer reaches the viewer 50 ms after the one before.
    host.transport->filter = [&](const FileTransferFrame&) {
        // The time moves as the host sends, one step for each frame. An interval of a twelfth of a
        // second is about 83 ms, so at 50 ms an answer some of them have to pass without a
        // publication.
        clock->advance(std::chrono::milliseconds(50));
        return true;
    };
    Publications published;
    auto watch = viewer.viewerEnd().progress.observe([&](const std::optional<FileTransferProgress>& p) {
        // The progress is emptied when a transfer ends; those changes carry no count and are left
        // out.
        if (p) published.emplace_back(clock->continuousNow(), *p);
    });
    ASSERT_EQ(failureOf(FileViewer::download(viewer.weak(), {"ten"}, std::nullopt, local / "ten")), std::nullopt);
    expectPacedWithinBatches(published);
}

// The answers come in lists 150 ms apart, the first half a list, so every batch's end falls within a
// list. The batch behind, made while the one before was answered, takes its first answers at the instant
// the one before last published; its own count comes out only the interval after that.
TEST_F(FileSessions, TheBatchBehindPublishesItsProgressAnIntervalAfterTheOneBeforeEnded) {
    // Three full batches of 256, so there are two places where one batch follows another.
    const std::size_t reads = 3 * 256;
    std::deque<std::vector<FileTransferFrame>> lists;
    std::vector<Uuid> unanswered;
    std::size_t asked = 0;
    // The test plays the host here: requests are answered from this filter into `lists`, and
    // returning false keeps them from the real one.
    viewer.transport->filter = [&](const FileTransferFrame& f) {
        const auto* r = std::get_if<frames::Request>(&f.value);
        if (!r) return true;
        using RK = FileTransferRequest::Kind;
        if (r->body.kind == RK::openRead) {
            lists.push_back({{frames::Response{r->id, FileTransferResponse::opened(std::int64_t(reads * 32'768))}}});
        } else if (r->body.kind != RK::read) {
            lists.push_back({{frames::Response{r->id, FileTransferResponse::ok()}}});
        } else {
            unanswered.push_back(r->id);
            ++asked;
            // The first list holds 8 answers and the later ones 16, so lists end at 8, 24 and so
            // on up to 248 and 264, and piece 256 lies in the middle of one. After the last
            // request the rest goes out whatever its length.
            if (unanswered.size() < (asked <= 8 ? 8u : 16u) && asked < reads) return false;
            std::vector<FileTransferFrame> list;
            // The ids are taken out and the vector emptied in one step, so the next list starts
            // from nothing.
            for (const auto& id : std::exchange(unanswered, {}))
                list.push_back({frames::Response{id, FileTransferResponse::chunk(Bytes(32'768, 7))}});
            lists.push_back(std::move(list));
        }
        return false;
    };
    Publications published;
    auto watch = viewer.viewerEnd().progress.observe([&](const std::optional<FileTransferProgress>& p) {
        if (p) published.emplace_back(clock->continuousNow(), *p);
    });
    auto download = startTask(FileViewer::download(viewer.weak(), {"any"}, std::nullopt, local / "any"));
    // Delivered from here, not from the main loop: an advance turns the loop itself.
    while (!download->done) {
        ASSERT_TRUE(MainLoop::runUntil([&] { return !lists.empty() || download->done; }, std::chrono::seconds(20)));
        if (lists.empty()) continue;
        const auto list = std::move(lists.front());
        lists.pop_front();
        // The whole list shares one instant, 150 ms after the list before. That is longer than the
        // interval, so a batch in progress may publish once with each list.
        clock->advance(std::chrono::milliseconds(150));
        for (const auto& f : list) viewer.files().handle(f);
    }
    ASSERT_FALSE(download->error);
    EXPECT_EQ(fs::file_size(local / "any"), reads * 32'768);
    expectPacedWithinBatches(published);
}

TEST_F(FileSessions, TheHostRefusesASecondOperationWhileServingAndAnswersNothingToAStrangeGrant) {
    writeBytes(shared / "long", 20'000'000);
    std::map<Uuid, std::string> failures;
    const Uuid other = Uuid::random(), stranger = Uuid::random();
    bool injected = false;
    // While the host sends its first chunks (its serving task runs), requests of another operation arrive.
    host.transport->filter = [&](const FileTransferFrame& f) {
        const auto* r = std::get_if<frames::Response>(&f.value);
        if (r && r->body.kind == FileTransferResponse::Kind::failure) failures[r->id] = r->body.text;
        // Only the first chunk sets this off. The flag is set before the requests are handed in,
        // since handling them may send an answer through this same filter.
        if (r && r->body.kind == FileTransferResponse::Kind::chunk && !injected) {
            injected = true;
            // The first request carries a valid folder token but an operation id of its own, so it
            // meets a busy host. The second has a grant that was never given out.
            const Uuid folder = viewer.viewerEnd().sharedFolders.get().front().grant;
            host.files().handle(
                {frames::Request{folder, Uuid::random(), other, FileTransferRequest::openRead({"long"})}});
            host.files().handle(
                {frames::Request{Uuid::random(), Uuid::random(), stranger, FileTransferRequest::openRead({"long"})}});
        }
        return true;
    };
    auto download = startTask(FileViewer::download(viewer.weak(), {"long"}, std::nullopt, local / "long"));
    ASSERT_TRUE(download->waitFor(std::chrono::seconds(60)));
    EXPECT_FALSE(download->error);
    settle();
    ASSERT_TRUE(injected);
    ASSERT_TRUE(failures.contains(other));
    // The request with the valid token gets a proper refusal, so its sender need not wait for a
    // limit.
    EXPECT_EQ(failures[other], FileTransferError(FileTransferFailure::unavailable).localizedDescription());
    // An unknown grant gets no answer at all, not even a refusal; the download in progress has to
    // come through both unharmed.
    EXPECT_FALSE(failures.contains(stranger));
    EXPECT_EQ(digestOf(local / "long"), digestOf(shared / "long"));
}

// Under the id of a file offered back only its download is taken; anything else is refused like any
// request that does not fit its grant, leaving the operation the host holds as it was.
TEST_F(FileSessions, TheFileOfferedBackIsOnlyReadAndOtherRequestsUnderItAreRefused) {
    std::ofstream(shared / "f") << "folder file";
    writeBytes(local / "offer.bin", 1000);
    // The descriptor stays with the test, which closes it at the end.
    const int fd = ::open((local / "offer.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto& returns = host.files().fileReturns();
    const Uuid offered = Uuid::random();
    ASSERT_TRUE(returns.holdForPreview(std::make_shared<MacOfferedFile>(offered, "offer.bin", 1000, fd, returns.now())));
    std::map<Uuid, FileTransferResponse> answers;
    host.transport->filter = [&](const FileTransferFrame& f) {
        // Filed by the request's id, so each request below can be matched with its own answer.
        if (const auto* r = std::get_if<frames::Response>(&f.value)) answers[r->id] = r->body;
        return true;
    };
    // A folder operation the host holds open, idle between its requests.
    const Uuid token = viewer.viewerEnd().sharedFolders.get().front().grant;
    const Uuid reading = Uuid::random();
    // Opened and then left alone: the file is not read to its end, so the host keeps the operation
    // open between requests.
    host.files().handle({frames::Request{token, Uuid::random(), reading, FileTransferRequest::openRead({"f"})}});
    settle();
    ASSERT_EQ(answers[reading].kind, FileTransferResponse::Kind::opened);
    ASSERT_TRUE(host.hostEnd().operationOpen());

    const std::string refusal = FileTransferError(FileTransferFailure::unavailable).localizedDescription();
    // One of each sort that does not fit an offered file: a listing, the start of an upload, data
    // for an upload, and a pasted image.
    const FileTransferRequest refused[] = {FileTransferRequest::list({}, 0),
                                           FileTransferRequest::openWrite({"offer.bin"}, 4),
                                           FileTransferRequest::write(Bytes{1, 2, 3, 4}),
                                           FileTransferRequest::openTerminalImage(100)};
    for (const auto& body : refused) {
        SCOPED_TRACE(int(body.kind));
        const Uuid id = Uuid::random();
        host.files().handle({frames::Request{offered, Uuid::random(), id, body}});
        settle();
        ASSERT_TRUE(answers.contains(id));
        // The whole response is compared, so the refusal has to be the same text for every kind of
        // request.
        EXPECT_EQ(answers[id], FileTransferResponse::failure(refusal));
        EXPECT_TRUE(host.hostEnd().operationOpen()) << "the folder's operation is left alone";
    }
    const Uuid opening = Uuid::random();
    host.files().handle({frames::Request{offered, Uuid::random(), opening, FileTransferRequest::openRead({"offer.bin"})}});
    settle();
    // The answer gives the offered size of 1,000 bytes, so it comes from the offered file and not
    // from the folder's operation.
    EXPECT_EQ(answers[opening], FileTransferResponse::opened(1000)) << "its download is served";
    // The filter writes to `answers`, which is gone when the test returns.
    host.transport->filter = nullptr;
    // Lets go of the offered file first, so nothing holds it when its descriptor is closed on the
    // next line.
    returns.reset();
    ::close(fd);
}

// --- presentations, places, offered files and pasted images ----------------------------------------

TEST_F(FileSessions, APresentationIsAnsweredByTheViewersChecksPolicyAndPresenter) {
    // Both hold only after the viewer has announced that it shows presentations, which the
    // fixture's start must have brought about.
    ASSERT_TRUE(host.hostEnd().canRequestPresentation());
    EXPECT_TRUE(host.hostEnd().supportsOfferedPreviews());
    const auto registration = *viewer.identity->registrationID(host.identity->fingerprint());
    const Uuid root = viewer.viewerEnd().sharedFolders.get().front().grant;
    // One of the cases below is refused for a path of 129 components alone; each component by
    // itself is an ordinary name.
    std::vector<std::string> deep(129, "d");
    using P = PeerPresentation;
    struct Case {
        const char* what;
        P content;
        std::optional<const char*> filePolicy;
        bool claim;
        // What the host is told first, before the user has done anything with the request.
        // "Requested" means that it was claimed and waits.
        PeerPresentationState outcome;
        // Whether the viewer's own checks let the request through to its application. It is true
        // for the unclaimed case as well: that one is offered, and nobody takes it.
        bool presented;
        bool browsing = false;  // the host lets this viewer browse its loopback sites
    };
    // The filler is worked out from the start of the address, so that the whole has exactly 4,096
    // bytes; the case after it adds one.
    const std::string page = "https://localhost/", longest = page + std::string(4096 - page.size(), 'a');
    const Case cases[] = {
        {"shown file", {P::Preview{root, {"a.png"}}}, std::nullopt, true, PeerPresentationState::requested, true},
        {"nobody claims it", {P::Preview{root, {"a.png"}}}, std::nullopt, false, PeerPresentationState::unavailable,
         true},
        {"deny", {P::Preview{root, {"a.png"}}}, "deny", true, PeerPresentationState::declined, false},
        {"Allow reads as ask", {P::Preview{root, {"a.png"}}}, "Allow", true, PeerPresentationState::requested, true},
        {"129 components", {P::Preview{root, deep}}, std::nullopt, true, PeerPresentationState::unavailable, false},
        {"empty path", {P::Preview{root, {}}}, std::nullopt, true, PeerPresentationState::unavailable, false},
        {"dot-dot", {P::Preview{root, {".."}}}, std::nullopt, true, PeerPresentationState::unavailable, false},
        {"unannounced root", {P::Preview{Uuid::random(), {"a"}}}, std::nullopt, true,
         PeerPresentationState::unavailable, false},
        {"64 MiB offered", {P::OfferedFile{"big", 67'108'864}}, std::nullopt, true, PeerPresentationState::requested,
         true},
        {"one byte more", {P::OfferedFile{"big", 67'108'865}}, std::nullopt, true, PeerPresentationState::unavailable,
         false},
        {"negative size", {P::OfferedFile{"big", -1}}, std::nullopt, true, PeerPresentationState::unavailable, false},
        {"slash in the name", {P::OfferedFile{"a/b", 1}}, std::nullopt, true, PeerPresentationState::unavailable,
         false},
        // The host does not let this viewer browse its loopback servers here.
        {"page without browsing", {P::Browser{"https://localhost:8080/"}}, std::nullopt, true,
         PeerPresentationState::unavailable, false},
        {"page", {P::Browser{"https://localhost:8080/"}}, std::nullopt, true, PeerPresentationState::requested, true,
         true},
        // The file policy is not the one a page reads.
        {"page with files denied", {P::Browser{"https://localhost:8080/"}}, "deny", true,
         PeerPresentationState::requested, true, true},
        {"4,096-byte address", {P::Browser{longest}}, std::nullopt, true, PeerPresentationState::requested, true, true},
        {"4,097-byte address", {P::Browser{longest + "a"}}, std::nullopt, true, PeerPresentationState::unavailable,
         false, true},
        {"address with a user", {P::Browser{"https://ann@localhost/"}}, std::nullopt, true,
         PeerPresentationState::unavailable, false, true},
        {"not a web address", {P::Browser{"file:///etc/passwd"}}, std::nullopt, true, PeerPresentationState::unavailable,
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto key = presentationPolicyKey(registration, false);
        // Stored under the key for files (the false argument). A page must not be affected by it,
        // as the case with files denied shows.
        if (c.filePolicy) viewer.model->cloudPreferences()->set(key, std::string(*c.filePolicy));
        else viewer.model->cloudPreferences()->remove(key);
        viewer.browsing().set(c.browsing);
        // The listeners are made anew for each case, so the requests they hold are this case's
        // own.
        Presenter presenter(*viewer.model);
        Presenter hostApplication(*host.model);
        presenter.claim = c.claim;
        const Uuid id = Uuid::random();
        // The id is chosen here and given to the call, which returns the same one, so the state
        // can be asked for by it below.
        EXPECT_EQ(run(FileHost::sendFrame(host.files().weakHost(), c.content, id)), id);
        settle();
        EXPECT_EQ(host.hostEnd().presentationState(id), c.outcome);
        // Requests are kept only when they are claimed, so an unclaimed one leaves the list empty
        // although it was offered.
        EXPECT_EQ(presenter.requests.size(), c.presented && c.claim ? 1u : 0u);
        EXPECT_TRUE(hostApplication.requests.empty()) << "only the viewer's application is asked";
        // Refused, declined and unclaimed cases end here; what follows needs a request that is
        // being shown.
        if (presenter.requests.empty()) continue;
        auto& shown = presenter.requests.front();
        EXPECT_TRUE(viewer.viewerEnd().isShown(*shown));
        EXPECT_TRUE(shown->isAvailable());
        // The first outcome is kept, a later one ignored.
        shown->reportResult(PeerPresentationState::opened);
        shown->reportResult(PeerPresentationState::declined);
        settle();
        // The first report was "opened", and the "declined" after it must not replace it on the
        // host either.
        EXPECT_EQ(host.hostEnd().presentationState(id), PeerPresentationState::opened);
        // The host withdraws it: the request is cancelled and no longer available.
        host.files().handle({frames::CancelPresentation{id}});  // a host takes no withdrawal
        viewer.files().handle({frames::CancelPresentation{id}});
        EXPECT_TRUE(shown->cancelled.get());
        EXPECT_FALSE(shown->isAvailable());
    }
}

TEST_F(FileSessions, TheHostKeepsTheLast32PresentationsAndAHostSideSessionShowsNone) {
    const Uuid root = viewer.viewerEnd().sharedFolders.get().front().grant;
    // The ids are kept in the order of sending; with 33 of them the first has to make room for the
    // last.
    std::vector<Uuid> ids;
    // Held by the viewer's observer but never claimed: each is answered "unavailable".
    for (int n = 0; n < 33; ++n) {
        ids.push_back(Uuid::random());
        // No listener is registered for the viewer's application at this point.
        run(FileHost::sendFrame(host.files().weakHost(), {PeerPresentation::Preview{root, {"x"}}}, ids.back()));
    }
    // The viewer's answers come back in their own time (slowly under the sanitizers).
    MainLoop::runUntil(
        [&] { return host.hostEnd().presentationState(ids.back()) == PeerPresentationState::unavailable; },
        std::chrono::seconds(10));
    EXPECT_EQ(host.hostEnd().presentationState(ids.front()), std::nullopt);
    EXPECT_EQ(host.hostEnd().presentationState(ids.back()), PeerPresentationState::unavailable);
    // A late result for the forgotten one changes nothing; one for an id never asked for neither.
    host.files().handle({frames::PresentationResult{ids.front(), wire::Json("opened")}});
    host.files().handle({frames::PresentationResult{Uuid::random(), wire::Json("opened")}});
    EXPECT_EQ(host.hostEnd().presentationState(ids.front()), std::nullopt);

    // The viewer never asks the host side; the host side drops what its viewer sends as a present.
    Presenter presenter(*host.model);
    // Handed in directly, because a viewer has no call that would send a present to its host.
    host.files().handle(
        {frames::Present{Uuid::random(), PeerPresentation{PeerPresentation::Preview{root, {"x"}}}.json()}});
    settle();
    EXPECT_TRUE(presenter.requests.empty());
    // Run on the viewer's session: it has a host end too, but no viewer on the other side that
    // could show anything.
    auto fresh = startTask(FileHost::sendFrame(viewer.files().weakHost(), {PeerPresentation::Browser{"x"}}, Uuid()));
    ASSERT_TRUE(fresh->waitFor());
    EXPECT_TRUE(fresh->error) << "a viewer's host end has no peer to ask";
}

TEST_F(FileSessions, AHostFindsALocalFileInTheInnermostAnnouncedFolder) {
    fs::create_directories(shared / "inner" / "deep");
    // The inner folder lies within the outer one, so a file below it belongs to both.
    share({shared, shared / "inner"}, FileTransferAccess::readOnly);
    settle();
    const auto roots = viewer.viewerEnd().sharedFolders.get();
    ASSERT_EQ(roots.size(), 2u);
    // The file itself is never created, so the place is found from its path and needs no file
    // there.
    const auto found = host.hostEnd().hostLocation((shared / "inner" / "deep" / "f.txt").string());
    const auto* preview = std::get_if<PeerPresentation::Preview>(&found.value);
    ASSERT_TRUE(preview);
    // Announced second and still chosen: the folder nearest to the file wins, whatever the order
    // of sharing, and the path is counted from it.
    EXPECT_EQ(preview->folder, roots[1].grant);
    EXPECT_EQ(preview->path, (std::vector<std::string>{"deep", "f.txt"}));
    // A shared folder itself, a place outside all of them and a path that is not absolute. None of
    // them names a file within an announced folder.
    for (const auto& outside : {shared.string(), top.string() + "/elsewhere", std::string("relative")}) {
        try {
            host.hostEnd().hostLocation(outside);
            ADD_FAILURE() << outside;
        } catch (const FileTransferError& e) {
            EXPECT_EQ(e.which(), FileTransferFailure::linkUnavailable) << outside;
        }
    }
}

TEST_F(FileSessions, HostPathsMapToTheDeepestTerminalPathThatHoldsThem) {
    auto& files = viewer.viewerEnd();
    const Uuid a = Uuid::random(), b = Uuid::random();
    // The two roots share the longer terminal path on purpose, so the cases can tell a longer
    // match from an earlier root.
    const std::vector<SharedFileRoot> roots = {{a, "A", std::vector<std::string>{"/Users/ann", "/Users/ann/src"}},
                                               {b, "B", std::vector<std::string>{"/Users/ann/src"}}};
    // Set by hand in place of an announcement, so the terminal paths are exactly these.
    files.sharedFolders.set(roots);
    struct Case {
        std::string path;
        std::optional<std::string> home;
        bool terminals;
        std::optional<Uuid> grant;
        std::vector<std::string> components;
    };
    // The longest terminal path decides, and of two equal ones the first root: the path below src
    // goes to root a with the component "app". A leading ~/ stands for the known home and gives
    // nothing without one; with the home "/" it must not produce a double slash. The form "~name"
    // is not resolved. With terminals off, no path is mapped at all.
    const Case cases[] = {
        {"/Users/ann/src/app", std::nullopt, true, a, {"app"}},
        {"/Users/ann/src", std::nullopt, true, a, {}},
        {"/Users/ann/doc", std::nullopt, true, a, {"doc"}},
        {"~/src", std::string("/Users/ann"), true, a, {}},
        {"~/src", std::nullopt, true, std::nullopt, {}},
        {"~/Users/ann", std::string("/"), true, a, {}},
        {"~ann/src", std::string("/Users/ann"), true, std::nullopt, {}},
        {"/Users/bob", std::nullopt, true, std::nullopt, {}},
        {"/Users/ann/src/app", std::nullopt, false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        files.terminalHome.set(c.home);
        session::testing::sharingOf(*viewer.model).remoteTerminalAllowed().set(c.terminals);
        const auto found = files.location(c.path);
        ASSERT_EQ(found.has_value(), c.grant.has_value());
        // An expected empty result ends the case here, as there is nothing more to compare.
        if (!found) continue;
        EXPECT_EQ(found->grant, *c.grant);
        EXPECT_EQ(found->path, c.components);
    }
    session::testing::sharingOf(*viewer.model).remoteTerminalAllowed().set(true);
    const auto first = files.location("/Users/ann"), second = files.location("/Users/ann");
    ASSERT_TRUE(first && second);
    // The same path asked twice must differ in its id, so that opening it again is seen as
    // something new.
    EXPECT_NE(first->id, second->id) << "each location is a new request";
}

TEST_F(FileSessions, ALocationOpensItsFolderOrSelectsItsFile) {
    fs::create_directories(shared / "src" / "app");
    std::ofstream(shared / "src" / "main.c") << "int main;";
    std::ofstream(shared / "src" / "caf\xC3\xA9") << "x";  // precomposed
    const Uuid root = viewer.viewerEnd().sharedFolders.get().front().grant;
    struct Case {
        std::vector<std::string> path;
        std::vector<std::string> folder;
        std::optional<std::string> selection;
    };
    // A folder is opened itself, while for a file its parent is opened and the file selected. The
    // last case asks with e and a combining accent for a name stored as one precomposed letter,
    // and the selection comes back as the host spells it.
    const Case cases[] = {
        {{}, {}, std::nullopt},
        {{"src", "app"}, {"src", "app"}, std::nullopt},
        {{"src", "main.c"}, {"src"}, "main.c"},
        {{"src", "cafe\xCC\x81"}, {"src"}, "caf\xC3\xA9"},  // combining accent finds the host's spelling
    };
    for (const auto& c : cases) {
        auto resolved = run(FileViewer::resolve(viewer.weak(), {root, c.path}));
        EXPECT_EQ(resolved.folder, c.folder);
        EXPECT_EQ(resolved.selection, c.selection);
    }
    // Reduces the ways a resolve can end to one word: the key of a transfer error, "cancelled", or
    // "none".
    auto failure = [&](SharedFolderLocation place) -> std::string {
        try {
            run(FileViewer::resolve(viewer.weak(), place));
        } catch (const FileTransferError& e) {
            return e.key();
        } catch (const CancellationError&) {
            return "cancelled";
        }
        return "none";
    };
    EXPECT_EQ(failure({root, {"src", "missing"}}), "files.link.target.unavailable");
    const auto sends = viewer.transport->sends.size();
    // An unknown root is treated as one that was withdrawn meanwhile: the resolve is cancelled and
    // does not report a missing target.
    EXPECT_EQ(failure({Uuid::random(), {"src"}}), "cancelled");
    EXPECT_EQ(viewer.transport->sends.size(), sends) << "nothing is asked under a withdrawn root";
}

TEST_F(FileSessions, AnOfferedFileMustArriveAtItsOfferedSize) {
    auto& files = viewer.viewerEnd();
    Presenter presenter(*viewer.model);
    const auto registration = *viewer.identity->registrationID(host.identity->fingerprint());
    // The policy allows files here, so the cases differ in their sizes alone.
    viewer.model->cloudPreferences()->set(presentationPolicyKey(registration, false), std::string("allow"));
    struct Case {
        // `offered` is the size named in the presentation, `opened` the one given when the
        // download starts; the data sent has the opened size.
        std::int64_t offered, opened;
        std::optional<FileTransferFailure> failure;
    };
    // A file that opens smaller than offered is refused as an invalid response, one that opens
    // larger as too large. So the size the user saw is also the one that is kept.
    const Case cases[] = {{80, 80, std::nullopt},
                          {100, 80, FileTransferFailure::invalidResponse},
                          {80, 100, FileTransferFailure::previewTooLarge}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        const Uuid id = Uuid::random();
        std::int64_t left = c.opened;
        // Plays the host for the requests made under the offer's id, which serves as their grant.
        // Reads are answered with data until `left` is used up, everything else with ok.
        answerRequestsUnder(viewer, id, [&](const FileTransferRequest& r) {
            if (r.kind == FileTransferRequest::Kind::openRead) return FileTransferResponse::opened(c.opened);
            if (r.kind == FileTransferRequest::Kind::read && left > 0) {
                const auto n = std::min<std::int64_t>(left, 32'768);
                left -= n;
                return FileTransferResponse::chunk(Bytes(std::size_t(n), 7));
            }
            return FileTransferResponse::ok();
        });
        run(FileHost::sendFrame(host.files().weakHost(), {PeerPresentation::OfferedFile{"offer.bin", c.offered}}, id));
        settle();
        ASSERT_FALSE(presenter.requests.empty());
        auto request = presenter.requests.back();
        std::optional<FileTransferFailure> got;
        std::shared_ptr<PresentationFileCopy> copy;
        fs::path folder;
        try {
            copy = run(PeerPresentationRequest::prepareCopy(request));
            // Stays empty when the copy fails, and the check after the release is then skipped.
            folder = copy->directory();
            EXPECT_EQ(fs::file_size(copy->url()), std::uintmax_t(c.offered));
            // The folder around the copy is open to its owner alone, so the copy is out of reach
            // for other accounts whatever its own mode.
            EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
            EXPECT_EQ(folder.parent_path(), transferCopiesDirectory());
        } catch (const FileTransferError& e) {
            got = e.which();
        }
        EXPECT_EQ(got, c.failure);
        // The slot for a preview's download has to be free again after a success and after a
        // failure, or the next case could not start.
        EXPECT_FALSE(files.previewDownload());
        // The last reference held here; the folder's removal hangs on it.
        copy.reset();
        if (!folder.empty()) {
            EXPECT_FALSE(fs::exists(folder)) << "releasing the copy deletes it";
        }
    }
    EXPECT_TRUE(fs::is_empty(transferCopiesDirectory())) << "failed copies leave nothing behind";
}

TEST_F(FileSessions, APastedImageIsAPngOfAtMost32MiBAndComesBackAsItsSavedPath) {
    auto& files = viewer.viewerEnd();
    const Uuid grant = Uuid::random();
    // The image grant and the permission for terminal input are set by hand; the upload needs
    // both, as the end of the test shows for the second.
    files.terminalImageGrant.set(grant);
    session::testing::sharingOf(*viewer.model).remoteTerminalInputAllowed().set(true);
    const std::string saved = "/home/ann/.cache/x/TerminalImages/VEXA-" + Uuid::random().string() + ".png";
    std::string finishAnswer = saved;
    std::int64_t received = 0;
    // Plays the host for requests under the image grant and adds up the bytes written, so the test
    // can see that the whole image was sent.
    answerRequestsUnder(viewer, grant, [&](const FileTransferRequest& r) {
        if (r.kind == FileTransferRequest::Kind::write) received += std::int64_t(r.data.size());
        if (r.kind == FileTransferRequest::Kind::finish)
            return finishAnswer.empty() ? FileTransferResponse::ok() : FileTransferResponse::savedTerminalImage(finishAnswer);
        return FileTransferResponse::ok();
    });
    // The signature followed by zeros. No real image is needed, so a file can be made at exactly
    // the limit.
    auto png = [](std::size_t size) {
        Bytes b(size, 0);
        std::copy(pngSignature.begin(), pngSignature.end(), b.begin());
        return b;
    };
    Bytes jpeg(1000, 0);
    // The first three bytes of a JPEG.
    jpeg[0] = 0xFF, jpeg[1] = 0xD8, jpeg[2] = 0xFF;
    struct Case {
        const char* what;
        Bytes image;
        std::string answer;
        std::optional<FileTransferFailure> failure;
    };
    // 33,554,432 bytes are 32 MiB and still allowed. The last two cases send the image and fail on
    // the answer: an ok carries no path, and the other path does not look like one where pasted
    // images are saved.
    const Case cases[] = {
        {"exactly 32 MiB", png(33'554'432), saved, std::nullopt},
        {"one byte more", png(33'554'433), saved, FileTransferFailure::imageTooLarge},
        {"a JPEG", jpeg, saved, FileTransferFailure::invalidResponse},
        {"an ok instead of the path", png(100), "", FileTransferFailure::invalidResponse},
        {"a path that is no image's", png(100), "/tmp/other.png", FileTransferFailure::invalidResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        finishAnswer = c.answer;
        received = 0;
        const auto sends = viewer.transport->sends.size();
        std::optional<FileTransferFailure> got;
        try {
            // Throws in the failing cases, so the two comparisons count only for an upload that
            // succeeds.
            EXPECT_EQ(run(FileViewer::uploadTerminalImage(viewer.weak(), c.image)), saved);
            EXPECT_EQ(received, std::int64_t(c.image.size()));
        } catch (const FileTransferError& e) {
            got = e.which();
        }
        EXPECT_EQ(got, c.failure);
        // The label is compared as a string, since comparing two character pointers would compare
        // addresses.
        if (c.failure == FileTransferFailure::imageTooLarge || c.what == std::string("a JPEG")) {
            EXPECT_EQ(viewer.transport->sends.size(), sends) << "refused before any frame";
        }
    }
    // The grant is still there; withdrawing terminal input alone is enough to refuse the upload.
    session::testing::sharingOf(*viewer.model).remoteTerminalInputAllowed().set(false);
    try {
        run(FileViewer::uploadTerminalImage(viewer.weak(), png(100)));
        ADD_FAILURE();
    } catch (const FileTransferError& e) {
        EXPECT_EQ(e.which(), FileTransferFailure::terminalImagesUnsupported);
    }
}

// --- file returns -------------------------------------------------------------------------------------

namespace {

// An offer under way and the descriptor it reads from. The offer does not close the descriptor, so
// this does, and it has to live until the outcome is done.
struct Offered {
    std::shared_ptr<TaskOutcome<void>> outcome;
    int fd = -1;
    ~Offered() {
        if (fd >= 0) ::close(fd);
    }
};

// Tells apart whose failure it was: "remote: " and the text for one the other side reported, the
// key for one of this side's own, and the plain text of other exceptions, such as a cancellation.
std::string failureText(const std::shared_ptr<TaskOutcome<void>>& outcome) {
    if (!outcome->error) return "none";
    try {
        std::rethrow_exception(outcome->error);
    } catch (const FileTransferError& e) {
        return e.which() == FileTransferFailure::remote ? "remote: " + e.remoteText() : e.key();
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

// Adds the sending and receiving of single files to the paired sessions: the host offers a file,
// and the viewer's question where to save it is answered from the fields at the end.
class FileReturns : public FileSessions {
protected:
    void SetUp() override {
        FileSessions::SetUp();
        ASSERT_TRUE(host.files().fileReturns().supported()) << "the viewer announced that it takes returned files";
        // Stands in for the save prompt. An empty `destination` means that the user declined, and
        // each question is noted in `asked`.
        viewer.files().fileReturns().chooseDestination = [this](std::string name, std::int64_t, std::string device)
            -> Task<std::optional<fs::path>> {
            asked.push_back(name + " from " + device);
            // Sleeps on the system's clock and not the sessions' one, so advancing the test clock
            // cannot end the prompt; a cancellation has to.
            if (waitForever) co_await sleepFor(*Clock::system(), std::chrono::hours(1));
            co_return destination;
        };
    }
    std::unique_ptr<Offered> offer(const fs::path& file, std::string name, std::optional<std::int64_t> size = {}) {
        auto o = std::make_unique<Offered>();
        o->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        // A size given by the caller replaces the real one, which allows an offer whose size is
        // wrong.
        const auto bytes = size ? *size : std::int64_t(fs::file_size(file));
        o->outcome = startTask(MacFileReturns::offer(host.files().weakFileReturns(), o->fd, std::move(name), bytes, [] {}));
        return o;
    }
    // The host looks at its offer every 100 ms of the sessions' clock, which moves in those steps meanwhile.
    void finish(const Offered& o) {
        // The clock moves only while the offer is open, so the host's regular looks at it come due
        // without waiting in real time.
        MainLoop::runUntil(
            [&] {
                if (!o.outcome->done) clock->advance(std::chrono::milliseconds(100));
                return o.outcome->done;
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(o.outcome->done);
    }
    std::size_t temporaries() {
        std::size_t n = 0;
        // Counts what is left of the receiver's temporary folders, which have this prefix and lie
        // beside the destination.
        for (const auto& e : fs::directory_iterator(local)) n += e.path().filename().string().starts_with(".vexa-return-");
        return n;
    }

    std::optional<fs::path> destination;
    bool waitForever = false;
    std::vector<std::string> asked;
};

TEST_F(FileReturns, AReturnedFileIsSavedWholeOrRefusedWithItsReason) {
    writeBytes(shared / "report.bin", 3'000'000);
    struct Case {
        const char* what;
        std::string name;
        std::optional<std::int64_t> size;
        bool chosen;
        bool existing;
        std::string outcome;
    };
    // Both texts carry the mark for the other side: the decision and the checks of name and size
    // are the viewer's, and the host only hears of them.
    const std::string declined = "remote: " + localized("command.declined");
    const std::string invalid = "remote: " + FileTransferError(FileTransferFailure::invalidResponse).localizedDescription();
    const Case cases[] = {
        {"saved", "report.bin", std::nullopt, true, false, "none"},
        {"replacing a file", "report.bin", std::nullopt, true, true, "none"},
        {"declined", "report.bin", std::nullopt, false, false, declined},
        {"a name with a slash", "a/b", std::nullopt, true, false, invalid},
        {"a negative size", "report.bin", -1, true, false, invalid},
        {"an empty file", "empty", 0, true, false, "none"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path to = local / ("saved" + std::to_string(n++));
        if (c.existing) std::ofstream(to) << "old";
        // Without a choice the prompt returns nothing, which the viewer takes as declined.
        destination = c.chosen ? std::optional(to) : std::nullopt;
        // For a size of zero the source is an empty file of its own; the negative size goes with
        // the full file, so only the size is wrong there.
        const fs::path source = c.size == 0 ? shared / "empty" : shared / "report.bin";
        if (c.size == 0) std::ofstream(shared / "empty");
        auto o = offer(source, c.name, c.size);
        finish(*o);
        EXPECT_EQ(failureText(o->outcome), c.outcome);
        if (c.outcome == "none") {
            // Holds for the replaced file as well: its old content must be gone completely.
            EXPECT_EQ(digestOf(to), digestOf(source));
            char origin[512] = {};
            // Tried on the folder first; where user attributes are not supported, the mark cannot
            // be asked for.
            const bool attributes = ::setxattr(local.c_str(), "user.vexa.probe", "1", 1, 0) == 0;
            if (attributes) {
                EXPECT_GT(::getxattr(to.c_str(), originAttribute, origin, sizeof origin), 0) << "marked as downloads are";
            }
        } else if (!c.existing) {
            // Left out for a case with a file already there, since that file would rightly exist.
            EXPECT_FALSE(fs::exists(to));
        }
        EXPECT_EQ(temporaries(), 0u);
        // Both ends must be free again, or the next offer in the loop would be refused as busy.
        EXPECT_FALSE(host.files().fileReturns().sending());
        settle();
        EXPECT_FALSE(viewer.files().fileReturns().receivingID());
    }
    // One at a time on the host.
    waitForever = true;
    // Stays at the prompt, so the host is still occupied when the second offer comes.
    auto first = offer(shared / "report.bin", "report.bin");
    settle();
    auto second = offer(shared / "report.bin", "report.bin");
    finish(*second);
    // Refused by the host itself, hence the key without the "remote" mark, and the viewer is not
    // asked.
    EXPECT_EQ(failureText(second->outcome), "files.operation.busy");
    // Ends the first offer from the host's side while the viewer is still at its prompt.
    host.files().fileReturns().reset();
    finish(*first);
    EXPECT_EQ(failureText(first->outcome), "files.sharing.unavailable");
}

// Texts from the peer are cut at whole characters as people read them: an accent stays with its letter.
TEST_F(FileReturns, APeersTextsAreCutAtWholeCharacters) {
    auto repeated = [](std::string_view piece, int times) {
        std::string out;
        for (int n = 0; n < times; ++n) out += piece;
        return out;
    };
    const std::string accented = "e\xCC\x81";  // e and a combining acute accent: one character
    // A shared root's name keeps 255 characters; of its terminal paths the first four are read.
    const Uuid root = Uuid::random();
    // The name has 300 characters of three bytes; 255 of them, or 765 bytes, are to remain. Of the
    // terminal paths the first four are looked at and the relative one is dropped, so three are
    // left and "/d" is not reached.
    frames::Permission permission{root, FileTransferAccess::readOnly, repeated(accented, 300), std::nullopt,
                                  std::vector<std::string>{"/a", "relative", "/b", "/c", "/d"}, std::nullopt,
                                  std::nullopt};
    viewer.files().handle({permission});
    const auto roots = viewer.viewerEnd().sharedFolders.get();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].name, repeated(accented, 255));
    EXPECT_EQ(roots[0].terminalPaths, (std::vector<std::string>{"/a", "/b", "/c"}));

    // The error a viewer reports for a returned file keeps 256 characters, control characters replaced.
    waitForever = true;
    writeBytes(shared / "report.bin", 10);
    auto o = offer(shared / "report.bin", "report.bin");
    settle();
    // The result handed in below has to carry the id of the offer that is being sent.
    const auto& sending = host.files().fileReturns().sending();
    ASSERT_TRUE(sending);
    // Written as a document by hand, since the viewer would not report such a text itself. The
    // control character is replaced and counts as one of the 256, which leaves 255 of the accented
    // letters.
    const wire::Json result{{"result", {{"id", sending->id.string()}, {"error", "\x07" + repeated(accented, 300)}}}};
    host.files().handle({frames::FileReturn{result}});
    finish(*o);
    EXPECT_EQ(failureText(o->outcome), "remote: \xEF\xBF\xBD" + repeated(accented, 255));
}

TEST_F(FileReturns, AnOfferLeftUnansweredFor120SecondsTimesOutAndClosesThePrompt) {
    writeBytes(shared / "late.bin", 1000);
    waitForever = true;
    destination = local / "late.bin";
    auto o = offer(shared / "late.bin", "late.bin");
    // The prompt must be open before the time is moved, or the advance would come before the offer
    // was waiting.
    MainLoop::runUntil([&] { return !asked.empty(); }, std::chrono::seconds(5));
    ASSERT_EQ(asked.size(), 1u);
    // One second short of the limit the offer is still open; the next advance brings it to 120.
    clock->advance(std::chrono::seconds(119));
    settle();
    EXPECT_FALSE(o->outcome->done);
    clock->advance(std::chrono::seconds(1));
    finish(*o);
    EXPECT_EQ(failureText(o->outcome), "files.transfer.timeout");
    // The prompt would sleep for an hour of real time, so it ends this soon only because it was
    // cancelled.
    MainLoop::runUntil([&] { return !viewer.files().fileReturns().receivingID(); }, std::chrono::seconds(5));
    EXPECT_FALSE(viewer.files().fileReturns().receivingID()) << "the host's cancel ended the prompt";
    EXPECT_FALSE(fs::exists(local / "late.bin"));
}

// The host's caller hears of a failed offer only once the cancel is out: a caller that ends the
// connection at once (or was itself cancelled) loses nothing the viewer waits for.
TEST_F(FileReturns, AFailedOffersCancelIsSentBeforeItsErrorComesUp) {
    writeBytes(shared / "told.bin", 1000);
    // Shared with the filter, which may still be called after the test's body has returned.
    auto cancels = std::make_shared<int>(0);
    host.transport->filter = [cancels](const FileTransferFrame& f) {
        const auto* r = std::get_if<frames::FileReturn>(&f.value);
        if (r && r->payload.contains("cancel")) ++*cancels;
        return true;
    };
    // Notes how many cancels had gone out at the moment the offer's error reached its caller.
    auto noting = [](Task<void> offer, std::shared_ptr<int> sent, std::shared_ptr<int> atError) -> Task<void> {
        std::exception_ptr error;
        try {
            co_await std::move(offer);
        } catch (...) {
            error = std::current_exception();
            *atError = *sent;
        }
        // Passed on, so the outcome still holds the offer's own error for the comparison of its
        // text.
        if (error) std::rethrow_exception(error);
    };
    struct Case {
        const char* what;
        bool cancelTheOffer;
        std::string outcome;
    };
    const Case cases[] = {
        {"declined by the viewer", false, "remote: " + localized("command.declined")},
        {"the offer's own task cancelled", true, "cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        *cancels = 0;
        // Starts at -1, so an offer that ended without an error would not look like one whose
        // error came before a cancel.
        auto atError = std::make_shared<int>(-1);
        // In the second case the prompt has to stay open, so that there is still an offer to
        // cancel.
        waitForever = c.cancelTheOffer;
        destination.reset();
        asked.clear();
        const int fd = ::open((shared / "told.bin").c_str(), O_RDONLY | O_CLOEXEC);
        auto offering = MacFileReturns::offer(host.files().weakFileReturns(), fd, "told.bin", 1000, [] {});
        auto outcome = startTask(noting(std::move(offering), cancels, atError));
        if (c.cancelTheOffer) {
            // Cancelled only once the viewer is asking; by then the offer has reached it, and it
            // needs to be told.
            ASSERT_TRUE(MainLoop::runUntil([&] { return !asked.empty(); }, std::chrono::seconds(5)));
            outcome->handle.cancel();
        }
        MainLoop::runUntil(
            [&] {
                if (!outcome->done) clock->advance(std::chrono::milliseconds(100));
                return outcome->done;
            },
            std::chrono::seconds(30));
        ASSERT_TRUE(outcome->done);
        ::close(fd);
        EXPECT_EQ(failureText(outcome), c.outcome);
        // Exactly one: a zero would mean that the error came first, a two that the cancel was sent
        // twice.
        EXPECT_EQ(*atError, 1) << "the cancel was out before the error";
        MainLoop::runUntil([&] { return !viewer.files().fileReturns().receivingID(); }, std::chrono::seconds(5));
        EXPECT_FALSE(viewer.files().fileReturns().receivingID()) << "the viewer's receive is over";
    }
}

TEST_F(FileReturns, AFileThatAppearsBeforeTheMoveIsNeverReplaced) {
    writeBytes(shared / "new.bin", 100'000);
    destination = local / "new.bin";
    // A file system without the exclusive rename; a file lands at the destination meanwhile.
    viewer.files().fileReturns().renameExclusive = [this](const char*, const char*) {
        std::ofstream(local / "new.bin") << "theirs";
        errno = EINVAL;
        return -1;
    };
    auto o = offer(shared / "new.bin", "new.bin");
    finish(*o);
    EXPECT_NE(failureText(o->outcome), "none");
    // The other file is untouched to the byte. The stream lives until the end of the whole
    // expression, so the iterators can read from it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(local / "new.bin")), {}), "theirs");
    EXPECT_EQ(temporaries(), 0u);

    // Without a file there the link takes its place.
    fs::remove(local / "new.bin");
    // The other error for a missing feature, this time with the destination free: the receiver has
    // to find another way and succeed.
    viewer.files().fileReturns().renameExclusive = [](const char*, const char*) {
        errno = ENOTSUP;
        return -1;
    };
    auto again = offer(shared / "new.bin", "new.bin");
    finish(*again);
    EXPECT_EQ(failureText(again->outcome), "none");
    EXPECT_EQ(digestOf(local / "new.bin"), digestOf(shared / "new.bin"));
}

TEST_F(FileReturns, AConnectionLostMidReceiveLeavesNoTemporaryFolder) {
    writeBytes(shared / "big.bin", 20'000'000);
    destination = local / "big.bin";
    // The host's frames still pass the filter after the test's body: it holds what it needs itself.
    auto cut = std::make_shared<std::atomic<bool>>(false);
    host.transport->filter = [this, cut](const FileTransferFrame& f) {
        const auto* r = std::get_if<frames::Response>(&f.value);
        // The exchange lets only the first chunk through to the post, so the connection is lost
        // once, with most of the 20 MB still to come.
        if (r && r->body.kind == FileTransferResponse::Kind::chunk && !cut->exchange(true))
            MainLoop::post([this] { viewer.files().reset(); });
        return true;
    };
    auto o = offer(shared / "big.bin", "big.bin");
    // Waits for the viewer's receive to be over as well, since the temporary folder can only be
    // judged after it has ended.
    MainLoop::runUntil([&] { return *cut && !viewer.files().fileReturns().receivingID(); }, std::chrono::seconds(30));
    settle();
    EXPECT_TRUE(*cut);
    EXPECT_EQ(temporaries(), 0u);
    EXPECT_FALSE(fs::exists(local / "big.bin"));
    // The host was not told of the loss, so its offer is ended here; finish() then waits for it
    // before the descriptor is closed.
    host.files().fileReturns().reset();
    finish(*o);
}
