// The command-line tool's requests that reach another device, over two session models joined in memory:
// the controlling device (`viewer`) views this computer (`host`), which runs the service; for uploads,
// this computer is the one that views (`own` with an outgoing link to the host's shared folder).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "agent/command_line.h"
#include "agent/testing/agent_sessions.h"
#include "base/strings.h"
#include "browser/distributed_authorities.h"
#include "files/testing/linked_sessions.h"
#include "routes/outgoing_connections.h"
#include "session/terminal_sharing.h"
#include "terminal/terminal_surface.h"
#include "terminal/testing/fake_web_view.h"
#include "workspace/trusted_terminals.h"

namespace vexa::agent {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using files::PeerPresentationState;

// Exactly one of the two is set, so a test can compare the expected side and print the other when
// it fails.
struct Reply {
    std::optional<std::string> text;
    std::optional<std::string> failure;
};

// Turns a finished task into what the tool's client would read. Errors pass through
// describeFailure, which lets the tests compare catalogue texts and plain messages alike.
template <typename T>
Reply replyOf(const std::shared_ptr<session::testing::Outcome<T>>& outcome) {
    Reply reply;
    if (!outcome->done) {
        // Told apart from real failures by its text, so a request that hangs fails the comparison
        // instead of blocking the test.
        reply.failure = "did not finish";
    } else if (outcome->error) {
        try {
            std::rethrow_exception(outcome->error);
        } catch (const std::exception& e) {
            reply.failure = describeFailure(e);
        }
    } else {
        reply.text = *outcome->value;
    }
    return reply;
}

std::shared_ptr<PassedFile> openFile(const fs::path& path) {
    // The PassedFile made below takes over the descriptor and closes it with its last holder, so
    // each request needs a file opened anew.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    return std::make_shared<PassedFile>(fd);
}

// Runs each command against the joined sessions and collects its reply. The inherited approve sets
// the person's answer, questions records what was asked, and duringQuestion runs while a question
// is open, which lets a test change permissions between the first check and the second.
class CommandRequestsTest : public testing::AgentSessions {
public:
    void SetUp() override {
        AgentSessions::SetUp();
        host.model->identity = host.identity;
        hostConnections = routes::OutgoingConnections::create(host.model);
        // The device list uses the fingerprint as the peer id, so this is also the id that browser
        // access is granted to and whose last 8 characters end the label.
        viewerID = viewer.identity->fingerprint();
        // The connection time is set by hand, as it is one of the values an open records before
        // the question and compares afterwards.
        session::SessionModelAccess::exchange(*host.model).connectedAt = clock->now();
        settle();
        service = makeService(hostConnections);
    }
    void TearDown() override {
        // The service was made from the connections and these from the host's model, so they are
        // let go in the opposite order, before the base class takes the sessions down.
        service.reset();
        hostConnections.reset();
        AgentSessions::TearDown();
    }
    // Drives a request to its end without real waiting: 400 passes of 100 ms move the test clock
    // by at most 40 s. That covers the 100 ms polls but not the 120 s limit, so the timeout test
    // moves the clock itself.
    template <typename T>
    Reply finish(Task<T> task) {
        auto outcome = session::testing::start(std::move(task));
        // The polls sleep on the test clock: it moves on whenever the main loop has nothing left to do.
        for (int pass = 0; pass < 400 && !outcome->done; ++pass) {
            MainLoop::runUntil([&] { return outcome->done; }, std::chrono::milliseconds(10));
            if (!outcome->done) clock->advance(std::chrono::milliseconds(100));
        }
        return replyOf(outcome);
    }
    // The tab turns into a CommandOrigin by its implicit constructor; without one, the origin is
    // no tab and every request that gets that far is asked about.
    Reply open(OpenContent content, std::optional<std::string> target = std::nullopt,
               std::optional<Uuid> tab = std::nullopt) {
        return finish(openOnDevice(service, std::move(content), std::move(target), tab));
    }
    // The controlling device answers every presentation request with `answer`: a page at once, an
    // offered file (when opened) after pulling all of it.
    void answerPresentations(PeerPresentationState answer) {
        // Two hooks share the work. The filter on the host's transport answers pages and every
        // refusal itself, while an offered file that is to be opened passes through to the viewer,
        // where the observer claims it and pulls the bytes.
        answerState = answer;
        claimed = viewer.model->cloudPreferences()->notifications().observe(
            files::kPeerPresentationRequested, nullptr, [this](const Notification& n) {
                // The pointer form of any_cast gives null for a notification with another payload,
                // where the value form would throw.
                const auto* r = std::any_cast<std::shared_ptr<files::PeerPresentationRequest>>(&n.userInfo);
                if (!r) return;
                (*r)->claimed = true;
                // Answered in a later turn of the main loop, after the notification has returned.
                // The state is copied now, so a later call with another answer does not change
                // this one.
                MainLoop::post([request = *r, state = answerState] { spawn(respond(request, state)); });
            });
        // A frame goes on when the filter returns true and is swallowed on false. Setting a filter
        // replaces the one before, so tests that install their own later lose these answers.
        host.transport->filter = [this](const files::FileTransferFrame& frame) {
            // Counted first and then let through, since a cancel frame is no Present and leaves by
            // the next check.
            if (std::holds_alternative<files::frames::CancelPresentation>(frame.value)) ++cancels;
            const auto* present = std::get_if<files::frames::Present>(&frame.value);
            if (!present) return true;
            const auto content = files::PeerPresentation::decode(present->content);
            if (std::holds_alternative<files::PeerPresentation::OfferedFile>(content.value) &&
                answerState == PeerPresentationState::opened)
                return true;
            // Posted, because the host is still in the middle of sending the frame when the filter
            // runs; the result must arrive after that.
            MainLoop::post([this, id = present->id, state = std::string(files::stateName(answerState))] {
                host.files().handle({files::frames::PresentationResult{id, state}});
            });
            return false;
        };
    }
    // A preview pulls the whole offered file before it reports it opened.
    static Task<void> respond(std::shared_ptr<files::PeerPresentationRequest> request, PeerPresentationState state) {
        // Everything but an opened file is reported at once. Reporting an opened file without the
        // pull would leave the offer unfinished, which openOnDevice rejects.
        if (state == PeerPresentationState::opened &&
            std::holds_alternative<files::PeerPresentation::OfferedFile>(request->content.value)) {
            auto copying = files::PeerPresentationRequest::prepareCopy(request);
            auto copy = co_await std::move(copying);
        }
        // Reached only after the copy is complete, so the host has seen the whole transfer by the
        // time it reads opened.
        request->reportResult(state);
    }

    std::shared_ptr<routes::OutgoingConnections> hostConnections;
    std::shared_ptr<MacMCPService> service;
    std::string viewerID;
    Subscription claimed;
    // Read by both hooks when a request arrives, not when they are installed.
    PeerPresentationState answerState = PeerPresentationState::opened;
    // Withdrawn requests seen on the host's transport; a test must let the loop settle before
    // reading it, as the withdrawal is a task of its own.
    int cancels = 0;
};

// The parameters are in another order than the struct's fields: returns comes before canConnect
// here, after it there. A call ending in true, false, true is a device with an outgoing link, no
// returns and a route to connect. Each call makes a fresh registration.
SendDevice device(std::string id, std::string name, std::shared_ptr<session::SessionModel> viewer, bool outgoing,
                  bool returns, bool canConnect) {
    SendDevice d{{std::move(id), Uuid::random(), std::move(name)}, {std::move(viewer)}, outgoing, canConnect, returns, {}};
    return d;
}

// Each row: the device, and the SEND cell the table shows for it.
TEST_F(CommandRequestsTest, TheTableSaysHowAFileWouldReachEachDevice) {
    // Any live model will do, as the rows differ only in whether the device has a viewer.
    const auto someViewer = host.model;
    struct Row {
        const char* name;
        bool viewer, outgoing, returns, canConnect;
        const char* status;
        const char* link;
        const char* send;
    };
    // An outgoing link gives upload and a viewer that takes returns gives return. A device with
    // neither but with a route shows --to, because a send reaches it only when it is named;
    // without a route nothing is left but a dash.
    const Row rows[] = {
        {"both ways", true, true, false, false, "connected", "both", "upload"},
        {"outgoing only", false, true, false, false, "connected", "outgoing", "upload"},
        {"a viewer taking returns", true, false, true, false, "connected", "incoming", "return"},
        {"a viewer without returns, reachable", true, false, false, true, "connected", "incoming", "--to"},
        {"a viewer without returns, unreachable", true, false, false, false, "connected", "incoming", "-"},
        {"reachable, not connected", false, false, false, true, "disconnected", "-", "--to"},
        {"only listed", false, false, false, false, "disconnected", "-", "-"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto cells = deviceRow(device("ID", "Mini", row.viewer ? someViewer : nullptr, row.outgoing, row.returns,
                                            row.canConnect));
        // Ends the test on a short row, before the cells are read by index.
        ASSERT_EQ(cells.size(), 7u);
        EXPECT_EQ(cells[0], row.status);
        EXPECT_EQ(cells[1], row.link);
        EXPECT_EQ(cells[2], row.send);
        EXPECT_EQ(cells[3], "-") << "no delivery, no switch";
        EXPECT_EQ(cells[4], "unavailable");
    }
    // NOTIFY has three values: a dash for the default status seen above, and on or off by the
    // enabled flag once there is a delivery. Turning the flag off leaves the rest of the status as
    // it was.
    auto live = device("ID", "Mini", nullptr, true, false, false);
    live.notifications = {true, notifications::Delivery::live, false, true};
    EXPECT_EQ(deviceRow(live)[3], "on");
    EXPECT_EQ(deviceRow(live)[4], "live");
    live.notifications.enabled = false;
    EXPECT_EQ(deviceRow(live)[3], "off");
}

TEST_F(CommandRequestsTest, ALongIdWidensItsColumnAndALongNameNothing) {
    // At 40 characters the id sets the width of its column, so AB12 is followed by 36 spaces of
    // padding and the gap of two. The name is last and gets no padding, and its tab shows as a
    // replacement character, which keeps the columns aligned.
    const std::string longID(40, 'F');
    const std::vector<SendDevice> devices{
        device("AB12", "Küche\tlab", host.model, false, true, false),
        device(longID, "A name far longer than any other cell in the table", nullptr, false, false, true),
    };
    EXPECT_EQ(deviceTable(devices),
              "STATUS        LINK      SEND    NOTIFY  DELIVERY     PEER ID                                   NAME\n"
              "connected     incoming  return  -       unavailable  AB12                                      "
              "Küche\uFFFDlab\n"
              "disconnected  -         --to    -       unavailable  " +
                  longID + "  A name far longer than any other cell in the table");
    EXPECT_EQ(deviceTable({}), "No paired devices available.");
}

TEST_F(CommandRequestsTest, ADeviceIsChosenByExactIdBeforeAnyName) {
    // The second device is named like the first one's id, and the last two names differ only in
    // case, to bring out the order of matching and the failure on a tie.
    const std::vector<SendDevice> devices{
        device("AAAA1111", "Studio", nullptr, true, false, false),
        device("BBBB2222", "AAAA1111", nullptr, true, false, false),
        device("CCCC3333", "Straße", nullptr, true, false, false),
        device("DDDD4444", "Twin", nullptr, true, false, false),
        device("EEEE5555", "twin", nullptr, true, false, false),
    };
    struct Row {
        const char* query;
        std::optional<std::string> chosen;
    };
    // Full folding turns ß into ss, so the seven letters of STRASSE match the six of Straße. The
    // query aaaa1111 misses the id because of its case and is then found as a folded name. TWIN
    // fits two names, so neither is taken.
    const Row rows[] = {
        {"AAAA1111", "AAAA1111"},  // an id wins over an equal name
        {"studio", "AAAA1111"},
        {"STRASSE", "CCCC3333"},  // full case folding
        {"aaaa1111", "BBBB2222"},  // ids are exact; names fold
        {"TWIN", std::nullopt},
        {"Nobody", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        try {
            // An empty optional equals no id, so a device returned where none is expected fails
            // here as well.
            EXPECT_EQ(chooseDevice(row.query, devices).peer.id, row.chosen);
        } catch (const MCPFailure& failure) {
            EXPECT_FALSE(row.chosen);
            EXPECT_EQ(failure.message(), "Choose one device by exact name or full peer ID.\n" + deviceTable(devices));
        }
    }
}

TEST_F(CommandRequestsTest, AFileSendGoesToTheOneDeviceThatCanTakeIt) {
    // One device for each way a file can or cannot travel: an open upload link, a viewer that
    // takes returns, a viewer that does not, and a computer that is merely reachable.
    const auto upload = device("UP000001", "Upload", nullptr, true, false, false);
    const auto returning = device("RE000002", "Return", host.model, false, true, false);
    const auto plainViewer = device("VI000003", "Viewer", host.model, false, false, true);
    const auto reachable = device("RC000004", "Reachable", nullptr, false, false, true);
    struct Row {
        const char* name;
        std::vector<SendDevice> devices;
        std::optional<std::string> to;
        std::string outcome;  // the chosen id, or the failure
    };
    // Reachable devices never make a send ambiguous: with one upload link beside them the upload
    // is chosen. The failure for several candidates lists only those candidates, while the others
    // list every device given.
    const std::vector<Row> rows{
        {"an upload beside a viewer without returns", {upload, plainViewer}, std::nullopt, "UP000001"},
        {"a viewer taking returns", {returning, reachable}, std::nullopt, "RE000002"},
        {"two candidates", {upload, returning, reachable}, std::nullopt,
         "Multiple destinations are connected. Specify one with --to.\n" + deviceTable({upload, returning})},
        {"only a viewer without returns", {plainViewer, reachable}, std::nullopt,
         "The incoming connection cannot receive files. File return requires an updated controlling computer.\n" +
             deviceTable({plainViewer, reachable})},
        {"nothing connected", {reachable}, std::nullopt,
         "No destination is connected. Connect to a computer or specify one with --to.\n" + deviceTable({reachable})},
        {"no devices", {}, std::nullopt,
         "No destination is connected. Connect to a computer or specify one with --to.\nNo paired devices available."},
        {"--to names a device that is not connected", {upload, reachable}, "Reachable", "RC000004"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            // The outcome column holds an id or a message, so a device chosen where a failure is
            // due does not match the text, and a failure where a device is due does not match the
            // id.
            EXPECT_EQ(sendDestination(row.to, row.devices).peer.id, row.outcome);
        } catch (const MCPFailure& failure) {
            EXPECT_EQ(failure.message(), row.outcome);
        }
    }
}

TEST_F(CommandRequestsTest, TheLabelNamesTheDeviceByTheEndOfItsId) {
    EXPECT_EQ(destinationLabel({"0123456789ABCDEF", Uuid(), "Studio"}), "Studio \u00B7 89ABCDEF");
    // An id shorter than 8 characters is used whole, and the line feed in the name is replaced, so
    // the label stays on one line.
    EXPECT_EQ(destinationLabel({"ABC", Uuid(), "Lab\nroom"}), "Lab\uFFFDroom \u00B7 ABC");
    EXPECT_EQ(queuedText(1), "Queued 1 notification.");
    EXPECT_EQ(queuedText(2), "Queued 2 notifications.");
}

TEST_F(CommandRequestsTest, APageOpensOnTheControllingDeviceWithBrowserAccess) {
    const std::string refused = "Enable browser access for this device and supply an HTTP(S) URL.";
    // Access is off until it is granted below, so even a well-formed address is refused.
    EXPECT_EQ(open(std::string("http://localhost:3000/")).failure, refused) << "browser access is off";
    browser::setBrowserLevel(*host.model, true, viewerID);
    EXPECT_EQ(open(std::string("ftp://example.com/")).failure, refused);
    // The first line is 49 characters long with its line feed; the device table after it depends
    // on the session and is left out of the comparison.
    EXPECT_EQ(open(std::string("http://example.com/"), "Nobody").failure->substr(0, 49),
              "Choose one device by exact name or full peer ID.\n");
    EXPECT_TRUE(questions.empty()) << "every refusal came before the question";

    answerPresentations(PeerPresentationState::opened);
    const auto opened = open(std::string("http://localhost:3000/"));
    ASSERT_TRUE(opened.text) << opened.failure.value_or("");
    // The name in the middle comes from the session, so only the fixed start and the id's last 8
    // characters are compared.
    EXPECT_TRUE(opened.text->starts_with("Opened on ")) << *opened.text;
    EXPECT_TRUE(opened.text->ends_with(viewerID.substr(viewerID.size() - 8)));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, localized("command.open.browser"));
    // The address follows the destination row, and the row naming the command stands last, as no
    // requester rows were passed.
    EXPECT_EQ(questions[0].rows[1].value, "http://localhost:3000/");
    EXPECT_EQ(questions[0].rows.back(), MacMCPService::cliApprovalRequest("vexa browser"));

    // An https loopback page needs a viewer that can open one; another host's https page does not.
    host.hostEnd().takePresentationSupported({true, false});
    EXPECT_EQ(open(std::string("https://localhost:8443/")).failure,
              "Update VEXA on the controlling device to open an HTTPS localhost URL.");
    // The same viewer without support for secure loopback pages still opens this one, which shows
    // that the refusal depends on the host and not on https.
    EXPECT_TRUE(open(std::string("https://example.com/")).text);

    // Browser access withdrawn while the person is asked.
    duringQuestion = [this] { browser::setBrowserLevel(*host.model, false, viewerID); };
    // Access was still on when the device was chosen, so the question is asked; the second look
    // after the yes finds it gone.
    EXPECT_EQ(open(std::string("https://example.com/")).failure, localized("command.revoked"));
}

TEST_F(CommandRequestsTest, AViewerThatDeclinesOrNeverAnswersEndsTheRequest) {
    browser::setBrowserLevel(*host.model, true, viewerID);
    answerPresentations(PeerPresentationState::declined);
    EXPECT_EQ(open(std::string("https://example.com/")).failure, localized("command.declined"));
    // Gives a withdrawal the chance to run before the count is read, otherwise zero would prove
    // nothing.
    settle();
    EXPECT_EQ(cancels, 0) << "a declined request is not withdrawn";

    // Present frames are swallowed without an answer, so the request stays in the requested state,
    // the one from which it is withdrawn on failure.
    host.transport->filter = [this](const files::FileTransferFrame& frame) {
        if (std::holds_alternative<files::frames::CancelPresentation>(frame.value)) ++cancels;
        return !std::holds_alternative<files::frames::Present>(frame.value);
    };
    // Started directly and not through finish, which would move the clock on its own and stop
    // after 40 s.
    auto outcome = session::testing::start(openOnDevice(service, std::string("https://example.com/"), std::nullopt, {}));
    settle();
    // One jump to 119 s wakes the poll just below the limit, so it goes back to sleep.
    clock->advance(std::chrono::seconds(119));
    settle();
    EXPECT_FALSE(outcome->done) << "still waiting before 120 s";
    // Steps of the poll's own length reach 120 s after about ten turns; the 20 allowed leave room
    // for the poll to wake a little later.
    for (int n = 0; n < 20 && !outcome->done; ++n) {
        clock->advance(std::chrono::milliseconds(100));
        settle();
    }
    // The reply is read before the loop settles again, since the failure does not wait for the
    // withdrawal.
    EXPECT_EQ(replyOf(outcome).failure, localized("files.transfer.timeout"));
    settle();
    EXPECT_EQ(cancels, 1) << "the unanswered request was withdrawn";
}

TEST_F(CommandRequestsTest, AFileIsPreviewedUpTo64MiBAndOnlyARegularOne) {
    // The two sizes lie on either side of the limit: 64 times 1048576 bytes, and one byte more.
    const fs::path exact = shared / "exact.bin";
    const fs::path over = shared / "over.bin";
    files::testing::writeBytes(exact, 67'108'864);
    files::testing::writeBytes(over, 67'108'865);
    fs::create_directories(top / "folder");
    ::mkfifo((top / "pipe").c_str(), 0600);

    EXPECT_EQ(open(openFile(over)).failure, localized("files.preview.too.large"));
    EXPECT_EQ(open(openFile(top / "folder")).failure, "Choose a regular file.");
    // Without O_NONBLOCK, opening a pipe for reading would wait for a writer that does not come.
    // The global open is named explicitly, as the fixture has a member of that name.
    const int pipe = ::open((top / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(open(std::make_shared<PassedFile>(pipe)).failure, "Choose a regular file.");
    EXPECT_TRUE(questions.empty());

    // Exactly 64 MiB passes the checks and is asked about.
    approve = false;
    // The no comes after all checks but before the slot is taken, so this large file is never
    // transferred.
    EXPECT_EQ(open(openFile(exact)).failure, localized("command.declined"));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, localized("command.sendonce"));
    EXPECT_EQ(questions[0].rows[1].value, exact.string());
    // Decimal units with a no-break space: 67108864 bytes are 67.1 MB here, though the limit is 64
    // MiB.
    EXPECT_EQ(questions[0].rows[2].value, "67.1\u00A0MB");
    EXPECT_EQ(questions[0].rows.back(), MacMCPService::cliApprovalRequest("vexa open"));

    approve = true;
    const fs::path small = shared / "small.bin";
    files::testing::writeBytes(small, 300'000);
    answerPresentations(PeerPresentationState::opened);
    // Runs the whole path: the offer is held, the viewer pulls the 300000 bytes and reports
    // opened, and only then does the reply come.
    const auto shown = open(openFile(small));
    EXPECT_TRUE(shown.text) << shown.failure.value_or("");
    EXPECT_FALSE(host.files().fileReturns().sending()) << "the slot is free again";

    // A viewer that reports the file opened before it pulled it all.
    host.transport->filter = [this](const files::FileTransferFrame& frame) {
        // Reports opened at once while the Present frame itself is dropped, so the viewer has no
        // chance to pull a byte.
        if (const auto* present = std::get_if<files::frames::Present>(&frame.value))
            MainLoop::post([this, id = present->id] {
                host.files().handle({files::frames::PresentationResult{id, "opened"}});
            });
        return !std::holds_alternative<files::frames::Present>(frame.value);
    };
    EXPECT_EQ(open(openFile(small)).failure, localized("files.transfer.data.invalid"));
    // The slot has to be emptied after a failure too, or the next open would end as busy.
    EXPECT_FALSE(host.files().fileReturns().sending());
}

TEST_F(CommandRequestsTest, AReturnTransferAsksUnlessTheTabVouchesAndRefusesAFolder) {
    const fs::path file = top / "report.txt";
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // it is opened for sending.
    std::ofstream(file) << "returned";
    // A return has no shared folder to name, and that is settled before the person is asked.
    EXPECT_EQ(finish(sendFile(service, openFile(file), std::nullopt, std::string("Shared"), std::nullopt)).failure,
              "Omit --folder for a return transfer. Choose the save location on the controlling computer.");
    EXPECT_TRUE(questions.empty());

    approve = false;
    EXPECT_EQ(finish(sendFile(service, openFile(file), std::nullopt, std::nullopt, std::nullopt)).failure,
              localized("command.declined"));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, localized("command.sendonce"));
    // The first row names the destination as the device label and the file name joined by a slash.
    EXPECT_TRUE(questions[0].rows[0].value.ends_with(" / report.txt")) << questions[0].rows[0].value;
    EXPECT_EQ(questions[0].rows.back(), MacMCPService::cliApprovalRequest("vexa send"));

    // The controlling device saves it where its person chose.
    const fs::path saved = top / "saved.txt";
    // Takes the place of the save dialog on the controlling device. The lambda is a coroutine that
    // reads its captured path, so it has to stay stored in chooseDestination while it runs.
    viewer.files().fileReturns().chooseDestination =
        [saved](std::string, std::int64_t, std::string) -> Task<std::optional<fs::path>> { co_return saved; };
    approve = true;
    const auto sent = finish(sendFile(service, openFile(file), std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(sent.text && sent.text->ends_with(" / report.txt")) << sent.failure.value_or("");
    // The digests show that the content arrived, not just that the command reported success.
    EXPECT_EQ(files::testing::digestOf(saved), files::testing::digestOf(file));
}

// The tab the tool runs in: trusted tabs skip the question until a viewer or an agent typed into them.
TEST_F(CommandRequestsTest, ATabThatTookOutsideInputIsAskedLikeAnyOther) {
    // The tab is built over a fake web view, so the test needs no real one.
    terminal::TerminalSurface::setWebViewFactory([](const platform::webview::WebViewConfiguration&) {
        return std::make_unique<terminal::testing::FakeWebView>();
    });
    // Runs on every way out, including an early return from a failed ASSERT, so later tests do not
    // inherit the fake.
    const OnExit restore{[] { terminal::TerminalSurface::setWebViewFactory(nullptr); }};
    browser::setBrowserLevel(*host.model, true, viewerID);
    answerPresentations(PeerPresentationState::opened);
    auto tab = terminal::LocalTerminalSession::create("/");
    // The shell pid 4242 is arbitrary: the tab's id is passed to the command directly, so no
    // process tree is walked.
    terminals.registerTab(tab->id(), 4242, tab);

    EXPECT_TRUE(open(std::string("https://example.com/"), std::nullopt, tab->id()).text);
    EXPECT_TRUE(questions.empty()) << "a trusted tab is not asked";

    // Input from outside the tab's own page ends its exemption; from now on a request from this
    // tab is asked about.
    tab->writeFromOutside(Bytes{'l', 's', '\r'});
    const CommandApprovalRequest::Row process{localized("mcp.peer.process"), "/usr/bin/vexa (42)"};
    EXPECT_TRUE(finish(openOnDevice(service, std::string("https://example.com/"), std::nullopt,
                                    CommandOrigin(tab->id(), {process})))
                    .text);
    ASSERT_EQ(questions.size(), 1u);
    const auto& rows = questions[0].rows;
    // Guards the index two from the end, which would wrap around on a shorter list.
    ASSERT_GE(rows.size(), 2u);
    // The row about outside input comes after the command's own rows and before the requester's,
    // so the person reads why this tab is asked at all.
    EXPECT_EQ(rows[rows.size() - 2],
              (CommandApprovalRequest::Row{localized("command.field.terminal"), localized("command.terminal.outside")}));
    EXPECT_EQ(rows.back(), process) << "the requester's process comes last";
}

// This computer views the host through an outgoing link and sends into the host's shared folders.
class CommandUploadTest : public CommandRequestsTest {
public:
    void SetUp() override {
        // The base comes first, because the link below uses its host and viewer models and its
        // clock.
        CommandRequestsTest::SetUp();
        own = makeOwnModel();
        ownConnections = routes::OutgoingConnections::create(own);
        hostID = host.identity->fingerprint();
        session::SessionModelAccess::exchange(*viewer.model).connectedAt = clock->now();
        // The viewer's model serves as this computer's outgoing session to the host, listed under
        // the host's id, so sends made through uploads end in the host's shared folder.
        ownConnections->links.set({{hostID, "Studio", viewer.model}});
        // A second service over the own connections; the inherited one still answers for the host,
        // and the list test uses both.
        uploads = makeService(ownConnections);
    }
    void TearDown() override {
        uploads.reset();
        ownConnections.reset();
        own.reset();
        CommandRequestsTest::TearDown();
    }
    // Names no device and no tab, so the single outgoing link has to be found by itself and the
    // person is asked.
    Reply send(const fs::path& file, std::optional<std::string> folder) {
        return finish(sendFile(uploads, openFile(file), std::nullopt, std::move(folder), std::nullopt));
    }
    std::shared_ptr<session::SessionModel> own;
    std::shared_ptr<routes::OutgoingConnections> ownConnections;
    std::shared_ptr<MacMCPService> uploads;
    std::string hostID;
};

TEST_F(CommandUploadTest, AFolderIsChosenByIdInAnyCaseOrByItsExactName) {
    const fs::path file = local / "build.log";
    std::ofstream(file) << "uploaded bytes";
    const fs::path second = top / "Second";
    // Exists from the start but is not shared until later, so the first send sees a single folder.
    fs::create_directories(second);
    const std::string choose = "Choose one shared folder with --folder NAME_OR_ID.";

    // With one writable folder there is nothing to choose, and --folder may be left out.
    const auto one = send(file, std::nullopt);
    ASSERT_TRUE(one.text) << one.failure.value_or("");
    EXPECT_TRUE(one.text->ends_with(" / Shared / build.log")) << *one.text;
    EXPECT_EQ(files::testing::digestOf(shared / "build.log"), files::testing::digestOf(file));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, localized("command.sendonce"));
    // The same file is sent to this folder again below, and the expected name has to be free by
    // then.
    fs::remove(shared / "build.log");

    share({shared, second}, files::FileTransferAccess::readWrite);
    EXPECT_EQ(send(file, std::nullopt).failure, choose) << "two roots and no --folder";
    std::string lowerID;
    for (const auto& root : viewer.viewerEnd().sharedFolders.get())
        if (root.name == "Second") lowerID = root.grant.string();
    // Lower case proves that ids match in any case. The cast keeps tolower defined for a char that
    // would be negative.
    for (auto& c : lowerID) c = char(std::tolower(static_cast<unsigned char>(c)));
    const auto byID = send(file, lowerID);
    EXPECT_TRUE(byID.text && byID.text->ends_with(" / Second / build.log")) << byID.failure.value_or("");
    EXPECT_TRUE(fs::exists(second / "build.log"));
    const auto byName = send(file, std::string("Shared"));
    EXPECT_TRUE(byName.text && byName.text->ends_with(" / Shared / build.log")) << byName.failure.value_or("");
    // Unlike ids and device names, folder names are not folded, so a change of case alone finds
    // nothing.
    EXPECT_EQ(send(file, std::string("shared")).failure, choose) << "a name is matched exactly";

    // Unshared while the person is asked.
    duringQuestion = [this] { share({shared}, files::FileTransferAccess::readWrite); };
    // The folder was there when the question was put together; it is looked up again after the
    // yes, before the upload starts.
    EXPECT_EQ(send(file, std::string("Second")).failure, "The shared folder changed.");
    duringQuestion = nullptr;

    share({shared}, files::FileTransferAccess::readOnly);
    // A folder shared for reading only does not count as a destination, although it is the only
    // one.
    EXPECT_EQ(send(file, std::nullopt).failure, "The remote computer must share a writable folder.");
}

TEST_F(CommandUploadTest, WithoutALinkTheConnectIsAskedFirst) {
    const fs::path file = local / "build.log";
    std::ofstream(file) << "x";
    viewer.model->isConnectingToPeer().set(false);  // the link is not one this computer opened
    approve = false;
    // The device is named by its id, as one without an open link is not picked by itself.
    const auto refused = finish(sendFile(uploads, openFile(file), hostID, std::nullopt, std::nullopt));
    // A no to connecting ends the command, so the question about the file itself does not follow.
    ASSERT_EQ(questions.size(), 1u) << refused.failure.value_or("");
    EXPECT_EQ(questions[0].title, localized("command.connect"));
    EXPECT_EQ(refused.failure, localized("command.declined"));
}

// The lists built from the live sessions: the controlling device as this computer sees it, and a device
// known only from a listed person, shown by the device list alone.
TEST_F(CommandUploadTest, TheListsComeFromTheSessionsAndTheListedPeople) {
    // The inherited service looks from the host's side, where the viewer is an incoming session
    // that takes returned files.
    const auto controlling = sendDevices(*service, false);
    ASSERT_EQ(controlling.size(), 1u);
    EXPECT_EQ(controlling[0].peer.id, viewerID);
    EXPECT_EQ(deviceRow(controlling[0])[1], "incoming");
    EXPECT_EQ(deviceRow(controlling[0])[2], "return");

    const auto linked = sendDevices(*uploads, false);
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(deviceRow(linked[0])[1], "outgoing");

    // With its link gone, the host's id is known only as a listed personal device, which has
    // neither a session nor a route.
    ownConnections->links.set({});
    own->personalDirectory().setDevices({{hostID, "Pocket", session::PersonalDevice::Kind::phone}});
    ASSERT_TRUE(own->updateTerminalPeopleForListedDevices({hostID}));
    EXPECT_TRUE(sendDevices(*uploads, false).empty()) << "no destination for a send or an open";
    // The same state with listed devices included: the device is shown to the person but stays out
    // of the list that sends and opens choose from.
    const auto listed = sendDevices(*uploads, true);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(deviceRow(listed[0])[0], "disconnected");
}

}  // namespace
}  // namespace vexa::agent
