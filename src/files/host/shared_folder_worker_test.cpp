/*
 * Exercises the shared folder worker, the received-file marks and the terminal image check against
 * real files with GoogleTest. The Share fixture builds a fresh tree for each test and waits for
 * each answer before the next request, so a test reads as one peer's conversation. Order matters
 * there, because the worker keeps its listing or transfer between calls. Many cases sit in tables
 * that one loop runs through. Two checks fork a child, one to measure peak memory and one to mount
 * a file system of its own, and learn the result through a pipe or the exit status.
 */
#include "files/host/shared_folder_worker.h"

#include <fcntl.h>
#include <png.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/task_outcome.h"
#include "files/host/received_file_mark.h"
#include "files/host/terminal_image.h"
#include "files/protocol/file_names.h"

using namespace vexa;
using namespace vexa::files;
namespace fs = std::filesystem;
using Request = FileTransferRequest;
using Response = FileTransferResponse;
using K = FileTransferRequest::Kind;
using F = FolderFailureCase;

namespace {

// mkdtemp writes the generated name over the X's, so it needs the string's own buffer, and that
// same string is returned.
fs::path makeTemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "vexa-share-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
}

// The stream is a temporary that closes at the end of the statement, so the content is in the file
// on return. An existing file is truncated and rewritten in place, which the growing download
// depends on.
void writeFile(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
// A file that does not exist reads as an empty string; ExclusiveRenameFallbacks counts on that for
// refused uploads.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Share : ::testing::Test {
    // Members are initialised in the order declared, and folder and outside are built from top.
    fs::path top = makeTemporaryFolder();
    fs::path folder = top / "Shared";
    fs::path outside = top / "outside";
    std::shared_ptr<MacSharedFolderWorker> worker;

    void SetUp() override {
        fs::create_directories(folder / "sub");
        fs::create_directories(outside);
        writeFile(folder / "file.txt", "hello");
        writeFile(outside / "secret", "secret");
        // Both links have working targets, so a worker that followed them would succeed and the
        // expected refusals would not appear.
        fs::create_symlink(outside / "secret", folder / "outside-link");
        fs::create_symlink(outside, folder / "linkdir");
        worker =
            std::make_shared<MacSharedFolderWorker>(MacSharedFolderGrant::make(folder, FileTransferAccess::readWrite));
    }
    // The worker goes first, so that it is done with the tree before the tree is deleted.
    void TearDown() override {
        worker.reset();
        fs::remove_all(top);
    }

    Response serve(Request r, std::optional<MacSharedFolderWorker::Mark> mark = std::nullopt) {
        return runToCompletion(MacSharedFolderWorker::handle(worker, std::move(r), std::move(mark)));
    }
    // nullopt means the request was served. An exception of another type is not caught here and
    // fails the test.
    std::optional<F> failure(Request r) {
        try {
            serve(std::move(r));
        } catch (const FolderFailure& e) {
            return e.which();
        }
        return std::nullopt;
    }
    // Matches the lower-case prefix only, so the file in capitals planted by one of the refusal
    // cases is not counted.
    std::vector<std::string> temporaries(const fs::path& where) {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(where)) {
            const auto name = e.path().filename().string();
            if (name.starts_with(".vexa-upload-")) found.push_back(name);
        }
        return found;
    }
    // The end is told by a missing next, not by an empty page, since a page is empty when every
    // entry it read was skipped.
    std::vector<std::string> listedNames(std::vector<std::string> path = {}) {
        std::vector<std::string> names;
        std::int64_t offset = 0;
        for (;;) {
            auto page = serve(Request::list(path, offset));
            for (const auto& e : page.entries) names.push_back(e.name);
            if (!page.next) return names;
            offset = *page.next;
        }
    }
};

}  // namespace

TEST_F(Share, RefusalsLeaveNothingBehindAndTheNextRequestIsServed) {
    // sub holds no folder named sub, so walking this path would give io. Expecting invalidRequest
    // shows that the length is refused before the walk begins.
    std::vector<std::string> deep(129, "sub");
    // prepare changes the folder, leadIn has to be served, and refused has to fail with failure.
    // The rows share one folder and one worker, so files made by earlier rows are still there.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::vector<Request> leadIn;
        Request refused;
        F failure;
    };
    const std::vector<Case> cases = {
        {"dot dot", {}, {}, Request::openRead({".."}), F::invalidRequest},
        {"dot", {}, {}, Request::openRead({"."}), F::invalidRequest},
        {"slash", {}, {}, Request::openRead({"/etc/passwd"}), F::invalidRequest},
        {"nul", {}, {}, Request::openRead({std::string("a\0b", 3)}), F::invalidRequest},
        {"1025 bytes", {}, {}, Request::openRead({std::string(1025, 'n')}), F::invalidRequest},
        {"129 folders", {}, {}, Request::list(deep, 0), F::invalidRequest},
        {"link to a file outside", {}, {}, Request::openRead({"outside-link"}), F::io},
        {"link to a folder outside", {}, {}, Request::list({"linkdir"}, 0), F::io},
        {"link to a folder on the way", {}, {}, Request::openRead({"linkdir", "secret"}), F::io},
        {"file where a folder is expected", {}, {}, Request::list({"file.txt"}, 0), F::io},
        {"file swapped for a link after listing",
         [&] {
             writeFile(folder / "swap", "x");
             // The three are file.txt, sub and swap; the two links are left out. A failed ASSERT
             // leaves just this lambda, not the test.
             ASSERT_EQ(listedNames().size(), 3u);
             fs::remove(folder / "swap");
             fs::create_symlink(outside / "secret", folder / "swap");
         },
         {},
         Request::openRead({"swap"}),
         F::io},
        {"temporary name in capitals",
         [&] { writeFile(folder / ".VEXA-Upload-x", "t"); },
         {},
         Request::openRead({".VEXA-Upload-x"}),
         F::invalidRequest},
        {"temporary name as a target", {}, {}, Request::openWrite({".vexa-UPLOAD-y"}, 1), F::invalidRequest},
        {"right-to-left override", {}, {}, Request::openWrite({"evil\xE2\x80\xAEtxt.exe"}, 1), F::invalidRequest},
        {"line feed", {}, {}, Request::openWrite({"two\nlines"}, 1), F::invalidRequest},
        {"existing target", {}, {}, Request::openWrite({"file.txt"}, 1), F::exists},
        {"target appears during the upload",
         {},
         {Request::openWrite({"late"}, 2), Request::write(textBytes("ab"))},
         Request::of(K::finish),
         F::exists},
        {"32,769-byte write",
         {},
         {Request::openWrite({"big"}, 40000)},
         Request::write(Bytes(32769, 1)),
         F::invalidRequest},
        {"bytes past the size", {}, {Request::openWrite({"small"}, 3)}, Request::write(Bytes(4, 1)), F::invalidRequest},
        {"finish before all bytes",
         {},
         {Request::openWrite({"short"}, 3), Request::write(Bytes(2, 1))},
         Request::of(K::finish),
         F::changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.prepare) c.prepare();
        for (const auto& r : c.leadIn) ASSERT_EQ(failure(r), std::nullopt);
        // Has to happen between the last write and finish, because openWrite already refuses a
        // name that exists. The row is recognised by its text, so the two strings must stay equal.
        if (std::string(c.what) == "target appears during the upload") writeFile(folder / "late", "theirs");
        EXPECT_EQ(failure(c.refused), c.failure);
        // No waiting is needed: the worker deletes the temporary file before it passes the failure
        // on.
        EXPECT_TRUE(temporaries(folder).empty());
        // A listing is refused while a transfer is held, so this also shows that the failed one
        // was let go.
        EXPECT_FALSE(listedNames().empty()) << "the worker serves the next request";
    }
    EXPECT_EQ(readFile(folder / "late"), "theirs");
    EXPECT_EQ(readFile(folder / "file.txt"), "hello");
    for (const char* never : {"big", "small", "short", "two\nlines"}) EXPECT_FALSE(fs::exists(folder / never)) << never;
}

TEST_F(Share, ListingSkipsLinksAndReservedNamesButKeepsExistingOddNames) {
    writeFile(folder / ".vexa-upload-ABC", "t");
    // The name holds a right-to-left override. It is refused for a new upload, but a file that
    // already has it must stay visible and readable.
    writeFile(folder / "old\xE2\x80\xAEtxt", "kept");
    auto names = listedNames();
    // The order in which a directory is read is not defined.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"file.txt", "old\xE2\x80\xAEtxt", "sub"}));
    EXPECT_EQ(serve(Request::openRead({"old\xE2\x80\xAEtxt"})).size, 4);
    EXPECT_EQ(serve(Request::of(K::read)).data, textBytes("kept"));
    // One read took all four bytes, so finish is accepted without a further read for the empty
    // chunk.
    EXPECT_EQ(serve(Request::of(K::finish)).kind, Response::Kind::ok);
}

TEST_F(Share, ListingPages) {
    struct Case {
        const char* what;
        int count;
        std::size_t nameLength;
        bool sockets;
        std::vector<std::size_t> pageSizes;
    };
    // 130 short names make 60, 60 and 10. The 200 entries of the last row and the two dot entries
    // are 202 reads, 192 for the first page and 10 for the second, with nothing to show in either.
    const Case cases[] = {
        {"sixty a page", 130, 8, false, {60, 60, 10}},
        {"long names end a page by size", 80, 200, false, {38, 38, 4}},
        {"a folder of sockets", 200, 8, true, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto where = folder / c.what;
        fs::create_directory(where);
        for (int i = 0; i < c.count; ++i) {
            auto name = std::to_string(i);
            // Pads the number to nameLength; min keeps the unsigned subtraction from wrapping.
            // With length 8, "7" becomes a 7 and seven n's, and the leading digits keep the names
            // distinct.
            name += std::string(c.nameLength - std::min(c.nameLength, name.size()), 'n');
            if (!c.sockets) {
                writeFile(where / name, "");
            } else {
                // A FIFO is neither a regular file nor a folder, so the listing skips it, and
                // making one needs no privileges.
                ASSERT_EQ(::mknod((where / name).c_str(), S_IFIFO | 0600, 0), 0);
            }
        }
        std::vector<std::size_t> sizes;
        std::int64_t offset = 0;
        for (;;) {
            auto page = serve(Request::list({c.what}, offset));
            sizes.push_back(page.entries.size());
            if (!page.next) break;
            // Skipped entries move the position too. One that stood still would make this loop
            // endless.
            EXPECT_GT(*page.next, offset);
            offset = *page.next;
        }
        // "." and ".." are read too, so the last page of each can come one read later.
        EXPECT_EQ(sizes, c.pageSizes);
    }
    // The last page closed its listing, so there is none at position 5 to continue.
    EXPECT_EQ(failure(Request::list({}, 5)), F::invalidRequest) << "only the position just given continues";
}

TEST_F(Share, DownloadAndUpload) {
    // Arrives as three chunks of 32,768 bytes, one of 1,696 and an empty one that ends the loop.
    std::string content(100'000, 'z');
    writeFile(folder / "sub" / "data", content);
    ASSERT_EQ(serve(Request::openRead({"sub", "data"})).size, 100'000);
    std::string got;
    for (;;) {
        auto chunk = serve(Request::of(K::read));
        if (chunk.data.empty()) break;
        got.append(chunk.data.begin(), chunk.data.end());
    }
    EXPECT_EQ(got, content);
    EXPECT_EQ(serve(Request::of(K::finish)).kind, Response::Kind::ok);

    // A size of 0 goes straight to finish, since an empty write is refused.
    ASSERT_EQ(serve(Request::openWrite({"sub", "empty"}, 0)).kind, Response::Kind::ok);
    EXPECT_EQ(serve(Request::of(K::finish)).kind, Response::Kind::ok);
    EXPECT_TRUE(fs::exists(folder / "sub" / "empty"));
    EXPECT_EQ(fs::file_size(folder / "sub" / "empty"), 0u);
}

// Names as people write them arrive as they are: Persian with its zero-width non-joiner, joined emoji,
// a variation selector, soft hyphens.
TEST_F(Share, UploadsKeepTheJoinersAndSelectorsOfRealNames) {
    // A hex escape takes in every hex digit after it, so the space in the last name keeps the d of
    // "dampf" out of \xAD. The s of "schiff" is no hex digit and needs none.
    for (const std::string name : {"\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x85.txt",
                                   "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7.jpg",
                                   "\xE2\x9D\xA4\xEF\xB8\x8F.md", "Donau\xC2\xAD dampf\xC2\xADschiff.txt"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(serve(Request::openWrite({"sub", name}, 2)).kind, Response::Kind::ok);
        ASSERT_EQ(serve(Request::write(textBytes("ok"))).kind, Response::Kind::ok);
        ASSERT_EQ(serve(Request::of(K::finish)).kind, Response::Kind::ok);
        EXPECT_EQ(readFile(folder / "sub" / name), "ok");
    }
}

// Reads and writes served together answer in order and stop at the first failure, which ends what
// the worker held, as one request at a time does.
TEST_F(Share, RunsOfReadsAndWritesStopAtTheFirstFailure) {
    writeFile(folder / "data", std::string(40'000, 'd'));
    ASSERT_EQ(serve(Request::openRead({"data"})).size, 40'000);
    // Reading at the end is no failure: the three answers hold 32,768, 7,232 and 0 bytes.
    auto reads =
        runToCompletion(MacSharedFolderWorker::handleRun(worker, std::vector<Request>(3, Request::of(K::read))));
    ASSERT_EQ(reads.responses.size(), 3u);
    EXPECT_EQ(reads.responses[0].data.size(), 32'768u);
    EXPECT_EQ(reads.responses[1].data.size(), 40'000u - 32'768u);
    EXPECT_TRUE(reads.responses[2].data.empty()) << "the end, as a single read gives it";
    EXPECT_FALSE(reads.failure);
    EXPECT_EQ(serve(Request::of(K::finish)).kind, Response::Kind::ok);

    ASSERT_EQ(serve(Request::openWrite({"up"}, 6)).kind, Response::Kind::ok);
    // The first write uses three of the six bytes, and the second brings four for the three that
    // are left. The third would have fitted but is not served.
    const std::vector<Request> writes{Request::write(textBytes("abc")), Request::write(textBytes("defg")),
                                      Request::write(textBytes("h"))};
    auto written = runToCompletion(MacSharedFolderWorker::handleRun(worker, writes));
    ASSERT_EQ(written.responses.size(), 1u) << "the second write goes past the size";
    ASSERT_TRUE(written.failure);
    EXPECT_THROW(std::rethrow_exception(written.failure), FolderFailure);
    EXPECT_TRUE(temporaries(folder).empty());
    EXPECT_FALSE(fs::exists(folder / "up"));
    EXPECT_EQ(failure(Request::of(K::finish)), F::invalidRequest) << "nothing is held after the failure";
}

TEST_F(Share, GrowingAndShrinkingDownloads) {
    writeFile(folder / "grows", "12345");
    ASSERT_EQ(serve(Request::openRead({"grows"})).size, 5);
    // Rewritten in place, so the open descriptor sees seven bytes. The read still stops at the
    // five announced, and finish notices the difference.
    writeFile(folder / "grows", "1234567");
    EXPECT_EQ(serve(Request::of(K::read)).data.size(), 5u);
    EXPECT_EQ(failure(Request::of(K::finish)), F::changed);

    writeFile(folder / "shrinks", std::string(40000, 's'));
    ASSERT_EQ(serve(Request::openRead({"shrinks"})).size, 40000);
    ::truncate((folder / "shrinks").c_str(), 0);
    // The file is empty by the time of the first read, while 40,000 bytes are still owed.
    EXPECT_EQ(failure(Request::of(K::read)), F::changed);
}

TEST_F(Share, ExclusiveRenameFallbacks) {
    struct Case {
        int answer;
        bool targetAppears;
        std::optional<F> failure;
    };
    const Case cases[] = {
        {EINVAL, false, std::nullopt}, {ENOSYS, false, std::nullopt}, {ENOTSUP, false, std::nullopt},
        {EINVAL, true, F::exists},     {EEXIST, false, F::exists},    {EIO, false, F::io},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.answer) + (c.targetAppears ? " appears" : ""));
        // A new name for each row, as files saved by earlier rows stay in the folder.
        const std::string name = "renamed" + std::to_string(n++);
        // Capturing c by reference holds because the row's requests have finished before the loop
        // moves on.
        worker->renameExclusive = [&](int, const char*, int, const char*) { return c.answer; };
        ASSERT_EQ(failure(Request::openWrite({name}, 3)), std::nullopt);
        ASSERT_EQ(failure(Request::write(textBytes("new"))), std::nullopt);
        // Comes after openWrite, whose own check would refuse the name. This way it is the link in
        // commit that meets the file.
        if (c.targetAppears) writeFile(folder / name, "old");
        EXPECT_EQ(failure(Request::of(K::finish)), c.failure);
        // "new" after a success, "old" where another file appeared, and an empty string where the
        // upload was refused and no file exists.
        EXPECT_EQ(readFile(folder / name), c.failure ? (c.targetAppears ? "old" : "") : "new");
        EXPECT_TRUE(temporaries(folder).empty());
    }
}

TEST_F(Share, InvalidatedWorkerRefusesAndReleasesItsUpload) {
    ASSERT_EQ(failure(Request::openWrite({"up"}, 10)), std::nullopt);
    ASSERT_EQ(failure(Request::write(Bytes(5, 1))), std::nullopt);
    ASSERT_EQ(temporaries(folder).size(), 1u);
    // Returns before the release has run. The write that follows queues behind it, so the
    // temporary file is gone by the time that write is answered.
    worker->invalidate();
    EXPECT_EQ(failure(Request::write(Bytes(5, 1))), F::unavailable);
    EXPECT_TRUE(temporaries(folder).empty());
    EXPECT_EQ(failure(Request::list({}, 0)), F::unavailable);
}

TEST_F(Share, GrantOfAFolderReplacedOrGoneIsUnavailable) {
    const auto grant = *worker->grant();
    EXPECT_EQ(grant.name, "Shared");
    // Compared in canonical form, because the temporary directory may itself be reached through a
    // link.
    EXPECT_EQ(grant.currentPaths(), std::vector<std::string>{fs::canonical(folder).string()});
    EXPECT_EQ(MacSharedFolderGrant::decode(grant.json()), grant);
    // A different folder now stands at the old path. The grant must not open the newcomer, and it
    // does not give the moved folder's path either.
    fs::rename(folder, top / "Moved");
    fs::create_directory(folder);
    EXPECT_THROW(
        {
            try {
                grant.openRoot();
            } catch (const FolderFailure& e) {
                EXPECT_EQ(e.which(), F::unavailable);
                // Thrown again so that EXPECT_THROW still sees it after the case was checked. If
                // openRoot throws nothing, the test fails as well.
                throw;
            }
        },
        FolderFailure);
    EXPECT_TRUE(grant.currentPaths().empty());
}

TEST_F(Share, UploadsAreMarkedWithTheirDevice) {
    const std::string probe = (folder / "probe").string();
    writeFile(probe, "");
    // Tried on a scratch file first, since the expectations below cannot be met where user
    // attributes are not supported.
    if (::setxattr(probe.c_str(), "user.vexa.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
    const std::string origin = deviceURL("ABCD");
    ASSERT_EQ(failure(Request::openWrite({"marked"}, 1)), std::nullopt);
    ASSERT_EQ(failure(Request::write(Bytes{7})), std::nullopt);
    // The mark takes effect with finish, so the requests before it go without one.
    serve(Request::of(K::finish), MacSharedFolderWorker::Mark{origin, origin});
    char value[64] = {};
    const auto n = ::getxattr((folder / "marked").c_str(), originAttribute, value, sizeof value);
    // getxattr returns the value's length, or -1 on failure. max turns a failure into an empty
    // string, which then fails the comparison.
    EXPECT_EQ(std::string(value, std::size_t(std::max<ssize_t>(n, 0))), "vexa://ABCD/");
    // The same worker carries on, which shows that a mark does not pass to the next upload.
    ASSERT_EQ(failure(Request::openWrite({"unmarked"}, 1)), std::nullopt);
    ASSERT_EQ(failure(Request::write(Bytes{7})), std::nullopt);
    serve(Request::of(K::finish));
    EXPECT_LT(::getxattr((folder / "unmarked").c_str(), originAttribute, value, sizeof value), 0);
}

TEST(ReceivedFileMark, URLsAndTheSetting) {
    // The folder's name and the path components are escaped: a space becomes %20 and the percent
    // sign %25.
    EXPECT_EQ(sharedFileURL("FP", "My Docs", {"a b", "c%d"}), "vexa://FP/My%20Docs/a%20b/c%25d");
    auto defaults = UserDefaults::inMemory();
    const Uuid id = Uuid::random();
    struct Case {
        std::optional<wire::Json> stored;
        bool checks;
    };
    // Just a stored boolean false switches the check off. A missing value, a string and the number
    // 0 leave it on.
    const Case cases[] = {{std::nullopt, true},
                          {wire::Json(false), false},
                          {wire::Json(true), true},
                          {wire::Json("no"), true},
                          {wire::Json(0), true}};
    for (const auto& c : cases) {
        if (c.stored) defaults->set("gatekeeper." + id.string(), *c.stored);
        else defaults->remove("gatekeeper." + id.string());
        EXPECT_EQ(receivedFileCheckSetting(id, *defaults), c.checks);
    }
}

namespace {
// A one-bit grey PNG of the given size, optionally with bytes after its end.
Bytes pngOf(png_uint_32 width, png_uint_32 height) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng hands its output to this callback piece by piece, and the io pointer leads back to
    // out.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t size) {
            auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + size);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // One bit per pixel, rounded up to whole bytes: 4 pixels take 1 byte and 10,000 take 1,250.
    // The same row of zeros is written for the full height.
    std::vector<png_byte> row((width + 7) / 8, 0);
    for (png_uint_32 y = 0; y < height; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}
}  // namespace

TEST(TerminalImages, PNGRules) {
    // Exactly 40,000,000 pixels, which is still accepted; one more row makes 40,010,000.
    const Bytes wide = pngOf(10'000, 4'000);
    Bytes trailing = pngOf(4, 4);
    trailing.push_back(0);
    Bytes longEnd = pngOf(4, 4);
    // IEND fills the last 12 bytes, four each for length, type and CRC. The byte at size - 9 is
    // the lowest of the length, so the chunk now claims one byte of data.
    longEnd[longEnd.size() - 9] = 1;  // IEND's length
    struct Case {
        const char* what;
        Bytes data;
        bool accepted;
    };
    const Case cases[] = {
        {"40,000,000 pixels", wide, true},
        {"one row more", pngOf(10'000, 4'001), false},
        {"bytes after IEND", trailing, false},
        {"IEND with a length", longEnd, false},
        {"signature only", Bytes(pngSignature.begin(), pngSignature.end()), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isAcceptableTerminalImage(c.data), c.accepted) << c.what;
}

namespace {
// `size` zero bytes as one zlib stream, deflated piece by piece so the test never holds them.
Bytes deflatedZeros(std::size_t size) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
    std::vector<Bytef> zeros(1 << 20, 0);
    Bytes out;
    Bytef buffer[1 << 14];
    std::size_t left = size;
    int flush = Z_NO_FLUSH;
    do {
        // Input is refilled once the last piece is used up: 128 MiB goes in as 128 pieces of 1
        // MiB. The piece that brings left to 0 switches to Z_FINISH, and the loop ends when a
        // finishing call leaves room in the output buffer.
        if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
            const std::size_t n = std::min(left, zeros.size());
            left -= n;
            z.next_in = zeros.data();
            z.avail_in = uInt(n);
            if (left == 0) flush = Z_FINISH;
        }
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        deflate(&z, flush);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (!(flush == Z_FINISH && z.avail_out != 0));
    deflateEnd(&z);
    return out;
}

// The PNG with one more chunk right after its header.
Bytes withChunk(Bytes png, const char* type, const Bytes& body) {
    Bytes chunk;
    // The length field counts the body alone, not the type or the CRC, and is written high byte
    // first: 258 becomes 0, 0, 1, 2.
    const auto n = std::uint32_t(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(std::uint8_t(n >> shift));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), body.begin(), body.end());
    // The CRC covers type and body, so the four length bytes are skipped.
    const auto crc = std::uint32_t(crc32(crc32(0, nullptr, 0), chunk.data() + 4, uInt(chunk.size() - 4)));
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(std::uint8_t(crc >> shift));
    // 8 signature bytes, then IHDR with 8 for length and type, 13 of data and 4 of CRC: 33 in all.
    // A profile has to come before the image data, so this place suits every chunk tried here.
    const std::size_t afterHeader = pngSignature.size() + 8 + 13 + 4;
    png.insert(png.begin() + std::ptrdiff_t(afterHeader), chunk.begin(), chunk.end());
    return png;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A grey display profile's header that declares `size` bytes and no tags; the rest is zeros.
Bytes profileHeader(std::uint32_t size) {
    // The 128-byte header of an ICC profile and a four-byte tag count, which stays zero.
    Bytes header(132, 0);
    // High byte first: 128 MiB is 0x08000000 and becomes 8, 0, 0, 0.
    for (int i = 0; i < 4; ++i) header[std::size_t(i)] = std::uint8_t(size >> (24 - 8 * i));
    header[8] = 2;  // version 2.0
    std::memcpy(&header[12], "mntrGRAYXYZ ", 12);
    std::memcpy(&header[36], "acsp", 4);
    // D50 as the illuminant: 0.9642, 1.0, 0.8249 in s15.16.
    const std::uint32_t d50[3] = {0x0000F6D6, 0x00010000, 0x0000D32D};
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 4; ++i) header[std::size_t(68 + 4 * c + i)] = std::uint8_t(d50[c] >> (24 - 8 * i));
    return header;
}

// The profile itself, deflated: its header, then zeros up to the declared size.
Bytes deflatedProfile(std::uint32_t size) {
    // size has to be larger than the 132 bytes of the header. A smaller one would wrap the
    // subtraction for left, and an equal one would skip the loop that passes Z_FINISH.
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
    Bytes header = profileHeader(size);
    std::vector<Bytef> zeros(1 << 20, 0);
    Bytes out;
    Bytef buffer[1 << 14];
    // Feeds one piece into the stream and repeats until the input is used up and the output buffer
    // was not filled. The stream state carries over between calls, so header and zeros end up in
    // one zlib stream.
    auto pump = [&](Bytef* data, std::size_t n, int flush) {
        z.next_in = data;
        z.avail_in = uInt(n);
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        } while (z.avail_out == 0 || z.avail_in != 0);
    };
    pump(header.data(), header.size(), Z_NO_FLUSH);
    // For 128 MiB this leaves 127 full pieces and a last one of 1,048,444 bytes.
    std::size_t left = size - header.size();
    while (left > 0) {
        const std::size_t n = std::min(left, zeros.size());
        left -= n;
        pump(zeros.data(), n, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    }
    deflateEnd(&z);
    return out;
}

// Runs the check in a child process; its verdict and how far its peak memory rose above the start, in KiB.
std::pair<bool, long> checkedInChild(const Bytes& data) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        const bool accepted = isAcceptableTerminalImage(data);
        ::getrusage(RUSAGE_SELF, &after);
        // Both values go through the pipe in one small write. Leaving with _exit then skips the
        // test program's exit handlers in the child.
        const long result[2] = {accepted ? 1 : 0, after.ru_maxrss - before.ru_maxrss};
        (void)!::write(pipeEnds[1], result, sizeof result);
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    long result[2] = {0, -1};
    // The parent has closed its own write end, so a child that dies early gives a read of 0 bytes
    // instead of an endless wait, and the result is {false, -1}.
    const auto n = ::read(pipeEnds[0], result, sizeof result);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (n != ssize_t(sizeof result)) return {false, -1};
    return {result[0] == 1, result[1]};
}
}  // namespace

// Text and profile chunks that inflate to 128 MiB: the check's memory stays bounded and the image is kept
// (its text unread, a profile past the chunk limit dropped).
TEST(TerminalImages, CompressedChunksDoNotInflateWithoutBound) {
    constexpr std::size_t inflated = 128u << 20;
    const Bytes zeros = deflatedZeros(inflated);
    const Bytes image = pngOf(4, 4);
    // The zero ends the keyword. In zTXt the compression method follows, 0 for deflate. In iTXt it
    // is 1 for compressed, 0 for the method, and two empty strings for the language and the
    // translated keyword.
    const Bytes keyword = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
    struct Case {
        const char* what;
        Bytes data;
    };
    const Case cases[] = {
        {"zTXt", withChunk(image, "zTXt", joined({keyword, {0}, zeros}))},
        {"iTXt", withChunk(image, "iTXt", joined({keyword, {1, 0, 0, 0}, zeros}))},
        {"iCCP", withChunk(image, "iCCP", joined({{'p', 0, 0}, deflatedProfile(std::uint32_t(inflated))}))},
    };
    for (const auto& c : cases) {
        // Confirms the premise: a small input that inflates to 128 MiB.
        ASSERT_LT(c.data.size(), 1u << 20) << c.what;
        const auto [accepted, grownKiB] = checkedInChild(c.data);
        EXPECT_TRUE(accepted) << c.what;
        // -1 would mean that the child gave no result.
        EXPECT_GE(grownKiB, 0) << c.what;
        // The bound is 32 MiB, a quarter of what the chunk inflates to.
        EXPECT_LT(grownKiB, 32 * 1024) << c.what << ": peak memory rose by " << grownKiB << " KiB";
    }
}

TEST(TerminalImages, PastedImagesAreSavedUnmarkedUnderTheirOwnName) {
    const fs::path folder = makeTemporaryFolder();
    // Built from a path, so this worker has no grant: it takes image uploads and refuses folder
    // requests.
    auto worker = std::make_shared<MacSharedFolderWorker>(folder);
    // Sends a mark with every request, finish included, to show that an image upload ignores it.
    auto serve = [&](Request r) {
        const std::string origin = deviceURL("FP");
        return runToCompletion(
            MacSharedFolderWorker::handle(worker, std::move(r), MacSharedFolderWorker::Mark{origin, origin}));
    };
    const Bytes image = pngOf(30, 20);
    serve(Request::openTerminalImage(std::int64_t(image.size())));
    // Split inside the eight-byte signature, so the second write has to continue the comparison at
    // byte 5.
    serve(Request::write(Bytes(image.begin(), image.begin() + 5)));
    serve(Request::write(Bytes(image.begin() + 5, image.end())));
    const auto saved = serve(Request::of(K::finish));
    ASSERT_EQ(saved.kind, Response::Kind::savedTerminalImage);
    EXPECT_TRUE(isTerminalImagePath(saved.text)) << saved.text;
    EXPECT_EQ(fs::path(saved.text).parent_path(), fs::canonical(folder));
    EXPECT_EQ(fs::file_size(saved.text), image.size());
    char value[8];
    EXPECT_LT(::getxattr(saved.text.c_str(), originAttribute, value, sizeof value), 0)
        << "pasted images are never marked";

    struct Refused {
        const char* what;
        std::vector<Request> requests;
    };
    Bytes wrongStart = image;
    // Byte 6 belongs to the signature but arrives in the second write, at index 3, after a first
    // write that was correct.
    wrongStart[6] = 0;
    const Refused refused[] = {
        {"too small", {Request::openTerminalImage(7)}},
        {"too large", {Request::openTerminalImage(maximumTerminalImageBytes + 1)}},
        {"a folder request", {Request::list({}, 0)}},
        {"wrong signature in a later write",
         {Request::openTerminalImage(std::int64_t(image.size())),
          Request::write(Bytes(image.begin(), image.begin() + 3)),
          Request::write(Bytes(wrongStart.begin() + 3, wrongStart.end()))}},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        bool threw = false;
        // The request to be refused is the last of its row, and its failure drops what was held,
        // so the next row starts with an idle worker.
        for (const auto& q : r.requests) {
            try {
                serve(q);
            } catch (const FolderFailure& e) {
                EXPECT_EQ(e.which(), F::invalidRequest);
                threw = true;
            }
        }
        EXPECT_TRUE(threw);
    }
    std::size_t files = 0;
    // Any other name adds 100, so a sum of 1 means exactly one image and nothing else.
    for (const auto& e : fs::directory_iterator(folder))
        files += e.path().filename().string().starts_with("VEXA-") ? 1 : 100;
    EXPECT_EQ(files, 1u) << "only the saved image, no temporary file";
    worker.reset();
    fs::remove_all(folder);
}

// ramfs keeps no user attributes: in a private mount namespace, an upload and a downloaded file on it
// stay unmarked and the transfer still succeeds.
TEST(ReceivedFileMark, AFileSystemWithoutAttributesLeavesFilesUnmarked) {
    const fs::path folder = makeTemporaryFolder();
    // Forked before the worker is made, because fork copies just the calling thread and a queue's
    // thread would be missing in the child.
    const pid_t child = fork();
    if (child == 0) {
        // This needs privileges; 77 tells the parent to skip. Making the whole tree private keeps
        // the ramfs mount from spreading to the parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", folder.c_str(), "ramfs", 0, nullptr) != 0)
            _exit(77);
        const std::string probe = (folder / "probe").string();
        writeFile(probe, "");
        // The probe has to be refused for lack of support or permission. If it succeeds or fails
        // otherwise, the rest would prove nothing, and the child leaves with 2.
        if (::setxattr(probe.c_str(), "user.vexa.probe", "1", 1, 0) == 0 || (errno != ENOTSUP && errno != EPERM))
            _exit(2);
        const std::string origin = deviceURL("FP");
        // Stands for the downloaded file; the upload through the worker follows.
        markReceivedPath(probe, origin, origin);
        auto worker =
            std::make_shared<MacSharedFolderWorker>(MacSharedFolderGrant::make(folder, FileTransferAccess::readWrite));
        try {
            for (auto request :
                 {Request::openWrite({"up"}, 2), Request::write(textBytes("ab")), Request::of(K::finish)})
                runToCompletion(
                    MacSharedFolderWorker::handle(worker, request, MacSharedFolderWorker::Mark{origin, origin}));
        } catch (...) {
            _exit(3);
        }
        char value[8];
        // Leaves with 4 if the content is wrong or an attribute is there after all.
        if (readFile(folder / "up") != "ab" ||
            ::getxattr((folder / "up").c_str(), originAttribute, value, sizeof value) >= 0)
            _exit(4);
        // Descriptors still open in the worker would keep the mount busy.
        worker.reset();
        ::umount(folder.c_str());
        _exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove_all(folder);
    // A child killed by a signal has no exit status to read. Otherwise 2, 3 or 4 tells which step
    // failed.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ReceivedFileMark, UploadsAreMarkedOnDiskAndMemoryFileSystems) {
    // /dev/shm is usually a tmpfs, while the temporary directory is often on disk, so marking is
    // tried on two kinds of file system.
    for (const fs::path& base : {fs::temp_directory_path(), fs::path("/dev/shm")}) {
        SCOPED_TRACE(base.string());
        if (!fs::is_directory(base)) continue;
        std::string pattern = (base / "vexa-mark-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        const fs::path folder = pattern;
        const std::string probe = (folder / "probe").string();
        writeFile(probe, "");
        // A base without user attributes is left out, and its folder is removed before moving on.
        if (::setxattr(probe.c_str(), "user.vexa.probe", "1", 1, 0) != 0) {
            fs::remove_all(folder);
            continue;
        }
        auto worker =
            std::make_shared<MacSharedFolderWorker>(MacSharedFolderGrant::make(folder, FileTransferAccess::readWrite));
        const std::string origin = deviceURL("FP");
        for (auto request : {Request::openWrite({"up"}, 1), Request::write(Bytes{1}), Request::of(K::finish)})
            runToCompletion(
                MacSharedFolderWorker::handle(worker, request, MacSharedFolderWorker::Mark{origin, origin}));
        char value[64] = {};
        // Reads the referrer; UploadsAreMarkedWithTheirDevice reads the origin.
        const auto n = ::getxattr((folder / "up").c_str(), referrerAttribute, value, sizeof value);
        EXPECT_EQ(std::string(value, std::size_t(std::max<ssize_t>(n, 0))), origin);
        worker.reset();
        fs::remove_all(folder);
    }
}
