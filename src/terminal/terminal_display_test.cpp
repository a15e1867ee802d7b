/*
 * Tests the display together with its surface, with a fake web view in place of the page. The
 * fixture's factory hands each new surface a FakeWebView and remembers the latest in page_; a test
 * posts messages as the page would, then inspects the scripts logged and the calls left waiting. A
 * call stays open until the test completes it, which is how a busy, slow or failing page is
 * played. Nothing is sent before the page posts "ready", so a test that skips ready() sees the
 * queue untouched. The last tests check the two free functions that split output and quote paths.
 */
#include "terminal/terminal_display.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "base/strings.h"

#include "base/main_loop.h"
#include "terminal/terminal_surface.h"
#include "terminal/testing/fake_web_view.h"

namespace vexa::terminal {
namespace {

using testing::FakeWebView;
using Kind = TerminalDisplay::Update::Kind;
using platform::webview::Json;

// The bytes an output call hands the page: its text parts as they are, its byte parts decoded.
Bytes writtenOf(const std::vector<std::string>& parts) {
    Bytes out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Parts alternate, text at even indexes and base64 at odd ones, so output that starts with
        // non-text bytes has an empty part 0.
        if (i % 2 == 0) {
            out.insert(out.end(), parts[i].begin(), parts[i].end());
        } else {
            auto decoded = base64Decode(parts[i]);
            // Byte parts must not be empty, so a splitter that emits a needless pair is caught
            // wherever this helper is used.
            EXPECT_TRUE(decoded && !decoded->empty()) << parts[i];
            if (decoded) out.insert(out.end(), decoded->begin(), decoded->end());
        }
    }
    return out;
}
Bytes writtenBytes(const Json& arguments) { return writtenOf(arguments["texts"].get<std::vector<std::string>>()); }

class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        TerminalSurface::setWebViewFactory([this](const platform::webview::WebViewConfiguration&) {
            auto view = std::make_unique<FakeWebView>();
            // The surface owns the view and page_ only watches it. It names the view made last, so
            // a test with several displays keeps its own pointer to each page.
            page_ = view.get();
            ++made_;
            return view;
        });
    }
    // The factory captures this fixture, so it must be removed before the fixture is destroyed.
    void TearDown() override { TerminalSurface::setWebViewFactory(nullptr); }
    std::shared_ptr<TerminalDisplay> make(bool host = true) {
        auto d = TerminalDisplay::create(host, profiles_);
        // Displays made by one test share this counter and the profile store, so failure counts
        // add up across them.
        d->onFailure = [this] { ++failures_; };
        return d;
    }
    // Makes the page ready and visible; the set-up calls are dropped from the log.
    void ready(TerminalDisplay& d, bool selected = true) {
        // surface() creates the surface, and with it the page, if no output has done so yet. The
        // message below goes to page_, so `d` must be the display whose view was made last.
        d.surface().selected = selected;
        d.surface().updateActivity();
        page_->post({{"type", "ready"}});
    }
    std::vector<std::size_t> pieceSizes(const TerminalDisplay& d) {
        std::vector<std::size_t> out;
        // Grid and snapshot updates show as 0, which keeps their place in the order visible.
        for (const auto& u : d.pending()) out.push_back(u.kind == Kind::output ? u.bytes.size() : 0);
        return out;
    }

    std::shared_ptr<TerminalProfileStore> profiles_ = TerminalProfileStore::inMemory();
    FakeWebView* page_ = nullptr;
    int made_ = 0;
    int failures_ = 0;
};

TEST_F(DisplayTest, outputMergesIntoPiecesWhileThePageIsBusy) {
    auto d = make();
    d->receiveOutput(Bytes{});
    EXPECT_EQ(d->storedSurface(), nullptr);  // empty output creates nothing

    for (int i = 0; i < 3; ++i) d->receiveOutput(Bytes(10000, 'a'));
    // The page has not reported ready, so nothing leaves the queue, and three chunks of 10000
    // merge into one piece.
    EXPECT_EQ(pieceSizes(*d), (std::vector<std::size_t>{30000}));
    d->receiveOutput(Bytes(10000, 'a'));
    // The fourth chunk is split: 2768 bytes fill the first piece to 32768 and 7232 start the
    // second.
    EXPECT_EQ(pieceSizes(*d), (std::vector<std::size_t>{32768, 7232}));

    auto e = make();
    e->receiveOutput(Bytes(70000, 'b'));
    // One large chunk is cut the same way: two full pieces make 65536 bytes, which leaves 4464.
    EXPECT_EQ(pieceSizes(*e), (std::vector<std::size_t>{32768, 32768, 4464}));

    auto f = make();
    f->receiveOutput(Bytes(10, 'c'));
    f->enqueue(100, 30, false);
    f->receiveOutput(Bytes(10, 'c'));
    // The grid between the two chunks keeps them apart. Merging them would show bytes to the
    // terminal at the wrong size.
    EXPECT_EQ(pieceSizes(*f), (std::vector<std::size_t>{10, 0, 10}));
    // Two grid updates in a row leave the second.
    f->enqueue(90, 20, false);
    f->enqueue(91, 21, true);
    // Output, grid, output and one grid: the 90 x 20 update was replaced by the 91 x 21 one, which
    // also brings its own viewport flag.
    ASSERT_EQ(f->pending().size(), 4u);
    EXPECT_EQ(f->pending().back().columns, 91);
    EXPECT_TRUE(f->pending().back().sharedViewport);
}

TEST_F(DisplayTest, capAndBackPressureThresholds) {
    auto d = make();
    std::vector<bool> flips;
    d->onOutputPressureChange = [&](bool on) { flips.push_back(on); };
    d->receiveOutput(Bytes(262143, 'a'));
    // Exactly 262143 is still off, because pressure needs more than that.
    EXPECT_FALSE(d->isOutputBackpressured());
    d->receiveOutput(Bytes(1, 'a'));  // 262144 unwritten
    EXPECT_TRUE(d->isOutputBackpressured());
    d->outputConsumed(262144 - 131073);  // 131073 left: stays on
    EXPECT_TRUE(d->isOutputBackpressured());
    d->outputConsumed(1);  // 131072: off
    EXPECT_FALSE(d->isOutputBackpressured());
    // The callback reports changes only, so four steps that crossed a threshold twice give two
    // calls.
    EXPECT_EQ(flips, (std::vector<bool>{true, false}));
    // Taking this off the unsigned total would wrap it to a huge number, so the total must still
    // read 131072 afterwards.
    d->outputConsumed(1u << 30);  // more than queued: ignored
    EXPECT_EQ(d->queuedBytes(), 131072u);

    auto e = make();
    // The first chunk is 1048000 bytes. Another 576 reach the cap exactly and are accepted, while
    // 577 in the second display go one byte over.
    e->receiveOutput(Bytes(TerminalDisplay::kQueuedBytesCap - 576, 'x'));
    e->receiveOutput(Bytes(576, 'x'));
    EXPECT_EQ(failures_, 0);
    auto f = make();
    f->receiveOutput(Bytes(TerminalDisplay::kQueuedBytesCap - 576, 'x'));
    f->receiveOutput(Bytes(577, 'x'));
    EXPECT_EQ(failures_, 1);
    EXPECT_EQ(f->renderError().get(), localized("terminal.output.backpressure"));
    // Failing drops what was already queued as well, not just the chunk that did not fit.
    EXPECT_TRUE(f->pending().empty());
    EXPECT_EQ(f->queuedBytes(), 0u);
    f->receiveOutput(Bytes(1, 'x'));  // a failed display takes nothing
    EXPECT_TRUE(f->pending().empty());
}

TEST_F(DisplayTest, updateCapFailsGridsButOnlyRefusesSnapshots) {
    auto d = make();
    // 4096 queued updates, the last an output piece.
    for (int i = 0; i < 2048; ++i) {
        // Alternating the two kinds prevents both merging and replacing, so each round adds two
        // updates and 2048 rounds reach the cap of 4096.
        d->enqueue(80, 24, false);
        d->receiveOutput(Bytes(1, 'x'));
    }
    ASSERT_EQ(d->pending().size(), 4096u);
    bool unavailable = false;
    d->requestSnapshot([&](const TerminalDisplay::SnapshotOutcome& o) {
        unavailable = std::holds_alternative<std::exception_ptr>(o);
    });
    EXPECT_TRUE(unavailable);
    EXPECT_EQ(failures_, 0);
    // The last update is output, so there is no grid to replace, and one more update would pass
    // the cap.
    d->enqueue(80, 24, false);
    EXPECT_EQ(failures_, 1);

    auto e = make();
    // The same count in the other order, so that the queue now ends in a grid.
    for (int i = 0; i < 2048; ++i) {
        e->receiveOutput(Bytes(1, 'x'));
        e->enqueue(80, 24, false);
    }
    e->enqueue(100, 40, false);  // replaces the last grid update
    // The old grid leaves before the count is checked: 4095 remain, the new one makes 4096, and no
    // further failure is counted.
    EXPECT_EQ(e->pending().size(), 4096u);
    EXPECT_EQ(e->pending().back().columns, 100);
    EXPECT_EQ(failures_, 1);
}

TEST_F(DisplayTest, snapshotsTimeOutFailAndClearWithReset) {
    auto clock = std::make_shared<TestClock>();
    auto d = make();
    // The clock is replaced before a snapshot is requested, because the coroutine picks up its
    // clock when it starts.
    d->setClock(clock);
    ready(*d);
    page_->calls.clear();
    std::optional<std::string> outcome;
    // The lambda captures nothing and takes what it needs as parameters. Captures would live in
    // the lambda object, which is gone before the coroutine ends.
    auto task = [](std::shared_ptr<TerminalDisplay> display, std::optional<std::string>& out) -> Task<void> {
        try {
            auto bytes = co_await TerminalDisplay::snapshot(display);
            out = textOf(bytes);
        } catch (const TerminalSnapshotError&) {
            out = "unavailable";
        }
    };
    auto handle = spawn(task(d, outcome));
    // The page never answers: unavailable after 8 seconds.
    for (int i = 0; i < 399 && !outcome; ++i) {
        // 399 steps of 20 ms make 7980 ms, just short of the 8 second deadline, so no outcome may
        // exist yet.
        clock->advance(std::chrono::milliseconds(20));
        MainLoop::drain();
    }
    EXPECT_FALSE(outcome);
    // Another 40 ms bring the total to 8020 ms, past the deadline.
    clock->advance(std::chrono::milliseconds(40));
    MainLoop::drain();
    EXPECT_EQ(outcome, "unavailable");
    // The late answer is discarded, and the next request is answered.
    ASSERT_FALSE(page_->calls.empty());
    // This answers the first request, whose coroutine has already thrown. Only the slot shared
    // with its completion receives the text, so `outcome` must not change.
    page_->complete("late");
    outcome.reset();
    auto again = spawn(task(d, outcome));
    ASSERT_FALSE(page_->calls.empty());
    page_->complete(std::string("\x1b[1mscreen"));
    // The answer is already stored, but the coroutine looks at it only when its 20 ms sleep ends.
    clock->advance(std::chrono::milliseconds(20));
    MainLoop::drain();
    EXPECT_EQ(outcome, "\x1b[1mscreen");
    // A number is not a snapshot.
    outcome.reset();
    auto number = spawn(task(d, outcome));
    page_->complete(42);
    // Only 20 ms pass here, so the error must come from the rejected answer and not from the
    // timeout.
    clock->advance(std::chrono::milliseconds(20));
    MainLoop::drain();
    EXPECT_EQ(outcome, "unavailable");

    // Reset while a request waits in the queue ends it with unavailable; a failed display refuses at once.
    auto e = make();
    // This display's page never becomes ready, so the request stays in the queue until the reset
    // clears it.
    bool cleared = false;
    e->requestSnapshot([&](const auto& o) { cleared = std::holds_alternative<std::exception_ptr>(o); });
    e->reset();
    EXPECT_TRUE(cleared);
    EXPECT_EQ(e->storedSurface(), nullptr);
    // Failing leaves no surface behind here, and the request below must be turned away because of
    // the error alone.
    e->fail("broken");
    bool refused = false;
    e->requestSnapshot([&](const auto& o) { refused = std::holds_alternative<std::exception_ptr>(o); });
    EXPECT_TRUE(refused);
    e->reset();
    EXPECT_FALSE(e->renderError().get());
    e->receiveOutput(bytesOf("x"));
    EXPECT_NE(e->storedSurface(), nullptr);  // a new surface after the reset
}

TEST_F(DisplayTest, outputQueuedDuringAWriteGoesToThePageInOneCallUntilAGridUpdate) {
    auto d = make();
    std::vector<std::size_t> consumed;
    d->onOutputConsumed = [&](std::size_t n) { consumed.push_back(n); };
    ready(*d);
    d->receiveOutput(bytesOf("a"));
    ASSERT_EQ(page_->calls.size(), 1u);
    // 300000 bytes are queued as nine pieces of 32768 and one of 5088.
    d->receiveOutput(Bytes(300000, 'x'));
    d->enqueue(80, 24, false);
    d->receiveOutput(bytesOf("yz"));
    // Each call: the bytes it carries (0 for the grid), from the 32 KiB pieces queued behind it.
    std::vector<std::size_t> written;
    while (!page_->calls.empty()) {
        // Read before complete(), which removes the call this refers to.
        const auto& arguments = page_->calls.front().arguments;
        std::size_t size = 0;
        if (arguments.contains("texts")) size = writtenBytes(arguments).size();
        written.push_back(size);
        page_->complete();
    }
    // Eight full pieces travel in one call, 262144 bytes. The ninth and the 5088 rest make 37856.
    // The grid ends the run, so the last two bytes get a call of their own although there was
    // room.
    EXPECT_EQ(written, (std::vector<std::size_t>{1, 262144, 37856, 0, 2}));
    // The grid carries no bytes and therefore reports no consumption.
    EXPECT_EQ(consumed, (std::vector<std::size_t>{1, 262144, 37856, 2}));
    EXPECT_EQ(d->queuedBytes(), 0u);
}

TEST_F(DisplayTest, readyPageGetsItsSetUpAndTheQueueInOrder) {
    auto d = make();
    std::vector<std::size_t> consumed;
    d->onOutputConsumed = [&](std::size_t n) { consumed.push_back(n); };
    d->receiveOutput(bytesOf("hello"));
    d->enqueue(std::nullopt, std::nullopt, false);
    // Queuing output was enough to create the page, well before it is ready to take anything.
    ASSERT_NE(page_, nullptr);
    EXPECT_EQ(page_->loaded.filename(), "terminal.html");
    EXPECT_TRUE(page_->log.empty());  // nothing before "ready"
    d->setHostRunning(true);
    ready(*d);
    // Six set-up calls come first and then the queued write, so the text is drawn with its
    // appearance already in place.
    ASSERT_GE(page_->log.size(), 7u);
    EXPECT_EQ(page_->log[0], "peerTerminal.setHost(true, false)");
    EXPECT_EQ(page_->log[1], "peerTerminal.setAppearance(fontSize, foreground, background, options)");
    EXPECT_EQ(page_->log[2], "peerTerminal.setWebLinksEnabled(web); peerTerminal.setSharedPathRoots(roots, home)");
    EXPECT_EQ(page_->log[3], "peerTerminal.setInlineImages(false)");
    EXPECT_EQ(page_->log[4], "peerTerminal.setViewportActive(true)");
    EXPECT_EQ(page_->log[5], "peerTerminal.setActive(true, true)");
    EXPECT_EQ(page_->log[6], "return await peerTerminal.writeParts(texts)");
    // Plain text stays one text part, with no base64 behind it.
    EXPECT_EQ(page_->lastArguments["return await peerTerminal.writeParts(texts)"]["texts"], Json::array({"hello"}));
    const auto& options = page_->lastArguments["peerTerminal.setAppearance(fontSize, foreground, background, options)"];
    EXPECT_EQ(options["fontSize"], 13);
    EXPECT_EQ(options["options"]["ansi"].size(), 16u);
    EXPECT_EQ(options["options"]["fontFamily"], "Menlo, monospace");
    // One call in flight: the grid waits for the write to complete.
    ASSERT_EQ(page_->calls.size(), 1u);
    page_->complete();
    EXPECT_EQ(consumed, (std::vector<std::size_t>{5}));
    ASSERT_EQ(page_->calls.size(), 1u);
    // Absent columns and rows reach the page as null and not as zero.
    EXPECT_EQ(page_->calls.front().arguments, (Json{{"cols", nullptr}, {"rows", nullptr}, {"sharedViewport", false}}));
    page_->complete();
    EXPECT_EQ(d->queuedBytes(), 0u);

    // Appearance: an equal profile sends nothing; a theme change sends the palette.
    page_->log.clear();
    auto profile = profiles_->profile().get();
    profiles_->updateProfile(profile);
    // The store was handed the profile it already holds, so the page must hear nothing.
    EXPECT_TRUE(page_->log.empty());
    profile.theme = TerminalTheme::solarizedLight;
    profiles_->updateProfile(profile);
    ASSERT_EQ(page_->log.size(), 1u);
    auto light = page_->lastArguments[page_->log[0]]["options"]["ansi"];
    profile.theme = TerminalTheme::solarizedDark;
    profiles_->updateProfile(profile);
    // Arguments are kept by script text, so this entry now holds those of the dark theme. Both
    // Solarized themes use the same sixteen ANSI colours and differ in other colours.
    EXPECT_EQ(page_->lastArguments[page_->log[0]]["options"]["ansi"], light);

    // A repeated "ready" repeats the set-up.
    page_->log.clear();
    page_->post({{"type", "ready"}});
    // Only the six set-up calls come again. The queue is empty, so no write follows them.
    EXPECT_EQ(page_->log.size(), 6u);

    // A failed write fails the display; a reset during a write makes its completion a no-op.
    d->receiveOutput(bytesOf("x"));
    // The false marks the script call as failed, which must end in a render error.
    page_->complete(nullptr, false);
    EXPECT_EQ(d->renderError().get(), localized("terminal.load.failed"));
    EXPECT_EQ(failures_, 1);
    d->reset();
    d->receiveOutput(bytesOf("y"));
    ready(*d);
    ASSERT_EQ(page_->calls.size(), 1u);
    // The call is taken out of the page's list before the reset, so that its completion can still
    // be run afterwards.
    auto stale = std::move(page_->calls.front());
    page_->calls.clear();
    d->reset();
    consumed.clear();
    // The completion reports success for a write of the surface that was reset. Counting it would
    // take bytes off a queue they no longer belong to.
    stale.done(platform::webview::ScriptResult{true, true, ""});
    EXPECT_TRUE(consumed.empty());
}

TEST_F(DisplayTest, pageMessagesAreCheckedAgainstTheirLimits) {
    auto host = make(true);
    std::vector<Bytes> input;
    std::vector<std::string> titles;
    std::vector<std::optional<std::string>> reports;
    std::vector<std::pair<int, int>> sizes;
    host->onInput = [&](const Bytes& b) { input.push_back(b); };
    host->onWindowTitle = [&](const std::string& t) { titles.push_back(t); };
    host->onProgramReport = [&](const std::optional<std::string>& r) { reports.push_back(r); };
    host->onResize = [&](int c, int r) { sizes.emplace_back(c, r); };
    host->setHostRunning(true);
    // One byte of output creates the surface, so page_ now names this display's page.
    host->receiveOutput(bytesOf(" "));
    FakeWebView* hostPage = page_;
    // Messages before "ready" that need it are dropped.
    hostPage->post({{"type", "windowTitle"}, {"value", "early"}});
    ready(*host);
    sizes.clear();
    const std::string b1024 = base64Encode(Bytes(1024, 'a'));
    const std::string b1026 = base64Encode(Bytes(1026, 'a'));
    // 1024 and 1026 bytes both encode to 1368 base64 characters, so the length of the text cannot
    // tell them apart and the limit has to be checked on the decoded bytes.
    ASSERT_EQ(b1026.size(), 1368u);
    hostPage->post({{"type", "input"}, {"value", b1026}});
    hostPage->post({{"type", "input"}, {"value", b1024}});
    hostPage->post({{"type", "input"}, {"value", ""}});
    hostPage->post({{"type", "input"}, {"value", "no base64!"}});
    hostPage->post({{"type", "input"}, {"value", 12}});
    hostPage->post({{"type", "reply"}, {"value", base64Encode(bytesOf("\x1b[0n"))}});
    hostPage->post({{"type", 3}});
    hostPage->post(Json::object());
    // Of these eight messages only the 1024 byte input and the reply pass. Too long, empty,
    // undecodable or wrongly typed values are dropped without failing the display.
    ASSERT_EQ(input.size(), 2u);
    EXPECT_EQ(input[0].size(), 1024u);
    EXPECT_EQ(textOf(input[1]), "\x1b[0n");

    hostPage->post({{"type", "windowTitle"}, {"value", std::string(513, 't')}});
    hostPage->post({{"type", "windowTitle"}, {"value", std::string(512, 't')}});
    // The one title is the 512 character one. This also shows that the title posted before "ready"
    // was dropped.
    EXPECT_EQ(titles.size(), 1u);
    hostPage->post({{"type", "programStatus"}, {"value", std::string(4088, 's')}});
    hostPage->post({{"type", "programStatus"}, {"value", "state=working"}});
    hostPage->post({{"type", "programPrompt"}});
    // A status of 4088 characters is over the limit. A prompt arrives as an empty optional, which
    // sets it apart from a status text.
    EXPECT_EQ(reports, (std::vector<std::optional<std::string>>{"state=working", std::nullopt}));

    hostPage->post({{"type", "resize"}, {"cols", 1}, {"rows", 24}});
    hostPage->post({{"type", "resize"}, {"cols", 80}, {"rows", 251}});
    hostPage->post({{"type", "resize"}, {"cols", 80}, {"rows", 24}, {"stableCols", 1}});
    // One column, 251 rows and a stable width of 1 are each out of range, and one bad field
    // rejects the whole message.
    EXPECT_TRUE(sizes.empty());
    hostPage->post({{"type", "resize"}, {"cols", 500}, {"rows", 250}, {"cellWidth", 7.5}, {"cellHeight", 15}});
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{500, 250}}));
    // The message named no stable grid, so the measured size takes its place.
    EXPECT_EQ(host->measuredStableGrid(), (std::pair{500, 250}));
    EXPECT_EQ(host->measuredCellSize(), (std::pair{7.5, 15.0}));
    hostPage->post({{"type", "resize"}, {"cols", 100}, {"rows", 30}, {"cellWidth", 200}, {"cellHeight", 15}});
    // A cell width of 200 is out of range. The cell size is cleared rather than left at the
    // earlier 7.5 x 15.
    EXPECT_EQ(host->measuredCellSize(), std::nullopt);

    // Hidden with a running shell: no input, but replies still pass.
    hostPage->log.clear();
    host->surface().selected = false;
    host->surface().updateActivity();
    EXPECT_EQ(hostPage->log.back(), "peerTerminal.setActive(false, true); peerTerminal.hideKeyboard()");
    input.clear();
    hostPage->post({{"type", "input"}, {"value", base64Encode(bytesOf("a"))}});
    hostPage->post({{"type", "reply"}, {"value", base64Encode(bytesOf("b"))}});
    // Only the reply came through. Programs still wait for answers from a hidden terminal, whereas
    // nobody can be typing in it.
    EXPECT_EQ(input.size(), 1u);
    // A host page opens no links.
    int opened = 0;
    auto links = std::make_shared<TerminalLinkHandler>();
    links->openURL = [&](const std::string&) { ++opened; };
    host->surface().setLinkHandler(links);
    // Shown again, so that being hidden cannot be the reason why the link stays closed.
    host->surface().selected = true;
    host->surface().updateActivity();
    hostPage->post({{"type", "openURL"}, {"url", "https://example.test/"}});
    EXPECT_EQ(opened, 0);

    // A viewer page: replies never, web addresses only, no cell sizes, no titles.
    auto viewer = make(false);
    std::vector<std::string> urls;
    viewer->onInput = [&](const Bytes& b) { input.push_back(b); };
    viewer->onWindowTitle = [&](const std::string& t) { titles.push_back(t); };
    viewer->receiveOutput(bytesOf(" "));
    FakeWebView* viewerPage = page_;
    // The surface's own flag is set here, while the host display above used setHostRunning.
    viewer->surface().running = true;
    auto viewerLinks = std::make_shared<TerminalLinkHandler>();
    viewerLinks->openURL = [&](const std::string& u) { urls.push_back(u); };
    viewer->surface().setLinkHandler(viewerLinks);
    ready(*viewer);
    EXPECT_EQ(viewerPage->log[0], "peerTerminal.setHost(false, false)");
    input.clear();
    titles.clear();
    viewerPage->post({{"type", "reply"}, {"value", base64Encode(bytesOf("r"))}});
    viewerPage->post({{"type", "input"}, {"value", base64Encode(bytesOf("i"))}});
    viewerPage->post({{"type", "windowTitle"}, {"value", "t"}});
    // The one entry is the typed input, since a viewer's reply is dropped.
    EXPECT_EQ(input.size(), 1u);
    EXPECT_TRUE(titles.empty());
    for (auto url : {"file:///etc/passwd", "https://user@example.test/", "https://example.test/a",
                     "ftp://example.test/", "http://example.test:8080/b"}) {
        viewerPage->post({{"type", "openURL"}, {"url", url}});
    }
    // Other schemes and an address with a user name in it are refused, while an explicit port is
    // allowed.
    EXPECT_EQ(urls, (std::vector<std::string>{"https://example.test/a", "http://example.test:8080/b"}));
    viewerPage->post({{"type", "resize"}, {"cols", 100}, {"rows", 30}, {"cellWidth", 8}, {"cellHeight", 16}});
    EXPECT_EQ(viewer->measuredCellSize(), std::nullopt);
    // Shared paths are checked here as well, whatever the page let through.
    std::vector<std::string> paths;
    viewerLinks->fileLinks =
        TerminalFileLinks{{"/home/al"}, "/home/al", [&](const std::string& p) { paths.push_back(p); }};
    for (auto path : {"/home/al/../../etc/passwd", "/home/alice/x", "~/notes.txt", "/home/al/a//b"})
        viewerPage->post({{"type", "openSharedPath"}, {"path", path}});
    // The first path climbs out of the root, and /home/alice only shares its leading letters with
    // /home/al. A leading ~ becomes the home folder and a doubled slash is reduced to one before
    // the handler sees the path.
    EXPECT_EQ(paths, (std::vector<std::string>{"/home/al/notes.txt", "/home/al/a/b"}));
    // Hidden: the page gets no links and empty roots.
    viewerPage->log.clear();
    viewer->surface().selected = false;
    viewer->surface().updateActivity();
    // The second entry of the log is the links call, sent again with everything switched off.
    EXPECT_EQ(viewerPage->lastArguments[viewerPage->log[1]],
              (Json{{"web", false}, {"roots", Json::array()}, {"home", ""}}));
}

// The page's terminal took its input field's focus without the view holding the window's: the view takes
// it only for a shown terminal that takes input, in a window a person sees.
TEST_F(DisplayTest, theTerminalsFocusTakesTheWindowsOnlyForTheShownTerminal) {
    struct Case {
        const char* name;
        bool selected;
        bool running;
        bool windowVisible;
        bool takesFocus;
    };
    // The first case meets all three conditions and each other case breaks exactly one, so a
    // failure names the condition that was not checked.
    const Case cases[] = {
        {"shown and running", true, true, true, true},
        {"hidden behind another tab", false, true, true, false},
        {"its shell not running", true, false, true, false},
        {"its window minimised", true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto viewer = make(false);
        viewer->receiveOutput(bytesOf(" "));
        FakeWebView* page = page_;
        page->windowVisible = c.windowVisible;
        viewer->surface().running = c.running;
        ready(*viewer, c.selected);
        // Cleared after the set-up, so focus taken while the page became ready does not count.
        page->focused = false;
        page->post({{"type", "terminalFocused"}});
        EXPECT_EQ(page->focused, c.takesFocus);
    }
}

// Clearing the find takes the keyboard back for the terminal, unless the window is hidden or a person is
// typing in a text field of it.
TEST_F(DisplayTest, aClearedFindTakesTheFocusBackOnlyFromNoTextField) {
    struct Case {
        const char* name;
        bool windowVisible;
        bool focusInText;
        bool takesFocus;
    };
    // The hidden case has no text field in focus, so it is the window's visibility alone that must
    // stop it.
    const Case cases[] = {
        {"visible, focus elsewhere", true, false, true},
        {"visible, typing in a field", true, true, false},
        {"hidden", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto viewer = make(false);
        viewer->receiveOutput(bytesOf(" "));
        FakeWebView* page = page_;
        ASSERT_TRUE(page);
        viewer->surface().running = true;
        ready(*viewer);
        // Runs what the set-up left on the main loop, so a late focus from there cannot be taken
        // for the one under test.
        MainLoop::drain();
        page->calls.clear();
        page->focused = false;
        page->windowVisible = c.windowVisible;
        page->focusInText = c.focusInText;
        viewer->clearFind();
        ASSERT_FALSE(page->calls.empty());
        EXPECT_EQ(page->calls.back().script, "peerTerminal.findText('', false, false)");
        // The focus is taken in the script's completion, so nothing happens until the page has
        // answered.
        page->calls.back().done({true, true, ""});
        // focusSoon acts on a later turn of the loop, which has to run before the focus is
        // checked.
        MainLoop::drain();
        EXPECT_EQ(page->focused, c.takesFocus);
    }
}

// A host-sized terminal grows its window so that the host's viewport fits (the page is 640 x 480), never
// shrinking it, and only while its tab is shown in a grid window that the window system lets it size.
TEST_F(DisplayTest, aHostSizedTerminalGrowsItsWindowToTheHostsViewport) {
    using platform::webview::GridWindowPlacement;
    using platform::webview::WindowFrame;
    const WindowFrame screen{0, 0, 1920, 1050};
    // Frames are x, y, width and height, with y counted upwards to the bottom edge. The top edge
    // is therefore at 200 + 540 = 740.
    const GridWindowPlacement window{{100, 200, 700, 540}, screen, false};
    struct Case {
        const char* name;
        std::optional<GridWindowPlacement> placement;
        bool selected;
        bool host;
        double width, height;
        std::vector<WindowFrame> frames;
    };
    // 800 x 600 needs 160 x 120 more than the page, so 700 x 540 becomes 860 x 660 and y drops to
    // 80, which keeps the top at 740. The oversized viewport is held to nine tenths of the screen,
    // 1728 x 945; keeping its top would put y at -205, so it stops at 0.
    const Case cases[] = {
        // 160 x 120 more than the page: the top edge stays where it was.
        {"grows", window, true, true, 800, 600, {{100, 80, 860, 660}}},
        {"smaller viewport", window, true, true, 600, 400, {}},
        {"grows in width only", window, true, true, 800, 300, {{100, 200, 860, 540}}},
        {"larger than the screen", window, true, true, 4000, 3000, {{100, 0, 1728, 945}}},
        {"maximized", GridWindowPlacement{{0, 0, 1920, 1050}, screen, true}, true, true, 4000, 3000, {}},
        {"tab not shown", window, false, true, 800, 600, {}},
        {"this computer's own shell", window, true, false, 800, 600, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = make(c.host);
        d->receiveOutput(bytesOf(" "));
        FakeWebView* page = page_;
        // Set before the page is ready and reports a size, so the request finds a window it can
        // act on.
        page->placement = c.placement;
        ready(*d, c.selected);
        page->post({{"type", "hostGridSize"}, {"width", c.width}, {"height", c.height}});
        EXPECT_EQ(page->framesSet, c.frames);
    }

    // Not yet in a window that can be sized: the viewport waits for it, unless the host lets it go.
    for (const bool released : {false, true}) {
        SCOPED_TRACE(released ? "released" : "kept");
        auto d = make(true);
        d->receiveOutput(bytesOf(" "));
        FakeWebView* page = page_;
        // No placement is set yet, so the size posted next cannot be applied and has to be
        // remembered.
        ready(*d);
        page->post({{"type", "hostGridSize"}, {"width", 800}, {"height", 600}});
        if (released) page->post({{"type", "hostGridReleased"}});
        page->placement = window;
        d->surface().updateActivity();
        // updateActivity picks up the remembered size once a placement exists. A release before
        // that has discarded it.
        EXPECT_EQ(page->framesSet.size(), released ? 0u : 1u);
        d->surface().updateActivity();
        EXPECT_EQ(page->framesSet.size(), released ? 0u : 1u) << "applied once";
    }
}

TEST_F(DisplayTest, aMissingPageFailsTheDisplay) {
    char* dir = g_dir_make_tmp("noshare-XXXXXX", nullptr);
    // Points the page lookup at an empty folder. It must happen before the first output, which
    // creates the surface and loads the page.
    g_setenv("VEXA_SHARE_DIR", dir, TRUE);
    auto d = make();
    d->receiveOutput(bytesOf("x"));
    EXPECT_TRUE(page_->loaded.empty());
    // The failure is reported on a later turn of the main loop, not from inside receiveOutput.
    MainLoop::drain();
    EXPECT_EQ(d->renderError().get(), localized("terminal.load.failed"));
    // The variable belongs to the whole process, so it is removed for the tests that follow.
    g_unsetenv("VEXA_SHARE_DIR");
    std::filesystem::remove_all(dir);
    g_free(dir);
}

TEST_F(DisplayTest, outputCallsOverlapAndAGridWaitsForThemAll) {
    auto d = make();
    std::vector<std::size_t> consumed;
    d->onOutputConsumed = [&](std::size_t n) { consumed.push_back(n); };
    ready(*d);
    constexpr std::size_t overlapping = TerminalSurface::kWritesInFlight;
    // One more write than may overlap, so exactly one is left in the queue.
    for (std::size_t i = 0; i <= overlapping; ++i) d->receiveOutput(bytesOf("out" + std::to_string(i)));
    // As many writes in the page's hands as allowed; the next waits, and more output joins it.
    ASSERT_EQ(page_->calls.size(), overlapping);
    d->receiveOutput(bytesOf("-more"));
    d->enqueue(90, 30, false);
    ASSERT_EQ(page_->calls.size(), overlapping);
    for (std::size_t i = 0; i < overlapping; ++i)
        EXPECT_EQ(textOf(writtenBytes(page_->calls[i].arguments)), "out" + std::to_string(i));
    page_->complete();
    ASSERT_EQ(page_->calls.size(), overlapping);
    // Completing one write frees a place, and the waiting piece goes out with the text that was
    // merged into it meanwhile.
    EXPECT_EQ(textOf(writtenBytes(page_->calls.back().arguments)), "out" + std::to_string(overlapping) + "-more");
    // Completes all the open writes but one.
    for (std::size_t i = 0; i + 1 < overlapping; ++i) page_->complete();
    EXPECT_EQ(page_->calls.size(), 1u) << "the grid waits for the writes before it";
    EXPECT_TRUE(d->storedSurface()->isWriting());
    page_->complete();
    ASSERT_EQ(page_->calls.size(), 1u);
    // The grid leaves only after the last write, because output sent before it must still be laid
    // out at the old size.
    EXPECT_EQ(page_->calls[0].arguments, (Json{{"cols", 90}, {"rows", 30}, {"sharedViewport", false}}));
    // Output behind the grid waits for it too.
    d->receiveOutput(bytesOf("after"));
    // Nothing overlaps a grid call, so the new output stays queued although it is the only update
    // left.
    EXPECT_EQ(page_->calls.size(), 1u);
    page_->complete();
    ASSERT_EQ(page_->calls.size(), 1u);
    EXPECT_EQ(textOf(writtenBytes(page_->calls[0].arguments)), "after");
    page_->complete();
    // "out" and one digit make 4 bytes per write. The merged piece has 9 and "after" has 5, while
    // the grid adds no entry.
    std::vector<std::size_t> expected(overlapping, 4);
    expected.push_back(9);
    expected.push_back(5);
    EXPECT_EQ(consumed, expected);
    EXPECT_EQ(d->queuedBytes(), 0u);
    EXPECT_FALSE(d->storedSurface()->isWriting());
}

TEST(PageOutputParts, TextGoesAsTextAndEveryOtherByteAsBase64) {
    // Long enough to leave a byte part and become text of its own. The three letter runs in the
    // cases below are too short for that.
    const std::string longText(80, 't');
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> parts;
    };
    // Each expected list starts with text, empty if the input begins with other bytes. Some inputs
    // are split into several literals because a hex escape takes in every hex digit after it, so
    // "\xff" directly followed by "abc" would be read as one escape.
    const Case cases[] = {
        {"plain text", "ls -l\r\n\x1b[1mbold\x1b[0m", {"ls -l\r\n\x1b[1mbold\x1b[0m"}},
        {"two, three and four byte characters",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}},
        // A character cut at the end goes as bytes, which the terminal keeps until the rest arrives.
        {"a cut character at the end", "ab\xe2\x82", {"ab", base64Encode(bytesOf("\xe2\x82"))}},
        // The rest of a cut character, with one whole character more to settle the decoder.
        {"the rest of a cut character", "\xac" + longText, {"", base64Encode(bytesOf("\xact")), longText.substr(1)}},
        {"a NUL", std::string("a\0b", 3) + longText, {"a", base64Encode(bytesOf(std::string("\0b", 2))), longText}},
        {"a byte-order mark", "\xef\xbb\xbf", {"", base64Encode(bytesOf("\xef\xbb\xbf"))}},
        {"an overlong slash", "\xc0\xaf", {"", base64Encode(bytesOf("\xc0\xaf"))}},
        {"a surrogate", "\xed\xa0\x80", {"", base64Encode(bytesOf("\xed\xa0\x80"))}},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", {"", base64Encode(bytesOf("\xf4\x90\x80\x80"))}},
        // Short text between bytes that are not text stays with them: one part, not many.
        {"short text between bytes",
         "\xff"
         "abc\xfe"
         "def\xfd",
         {"", base64Encode(bytesOf("\xff"
                                   "abc\xfe"
                                   "def\xfd"))}},
        {"long text between bytes",
         "\xff" + longText + "\xfe",
         {"", base64Encode(bytesOf("\xfft")), longText.substr(1), base64Encode(bytesOf("\xfe"))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parts = pageOutputParts(bytesOf(c.input));
        EXPECT_EQ(parts, c.parts);
        // Joining the parts must give back the input exactly, even where a character was cut or
        // the bytes are not UTF-8.
        EXPECT_EQ(textOf(writtenOf(parts)), c.input);
        // Text parts sit at even indexes. With a length given, g_utf8_validate also rejects a NUL,
        // so this covers both rules for text.
        for (std::size_t i = 0; i < parts.size(); i += 2)
            EXPECT_TRUE(g_utf8_validate(parts[i].data(), static_cast<gssize>(parts[i].size()), nullptr));
    }
    // Any bytes at all come out whole, the text parts always UTF-8 without NUL.
    GRand* random = g_rand_new_with_seed(7);
    for (int round = 0; round < 200; ++round) {
        // The upper bound is exclusive, so lengths run from 1 to 2999.
        Bytes input(static_cast<std::size_t>(g_rand_int_range(random, 1, 3000)));
        const bool mostlyText = round % 2 == 0;
        for (auto& b : input) {
            const auto r = static_cast<std::uint8_t>(g_rand_int_range(random, 0, 256));
            // In even rounds a value above 8 becomes printable ASCII, for example 200 gives 32 +
            // 200 % 90 = 52, the digit 4. Values 0 to 8 stay, which scatters a few NULs through
            // long text. Odd rounds keep the raw bytes, mostly invalid as UTF-8.
            b = mostlyText && r > 8 ? static_cast<std::uint8_t>(' ' + r % 90) : r;
        }
        const auto parts = pageOutputParts(input);
        ASSERT_EQ(writtenOf(parts), input) << "round " << round;
        for (std::size_t i = 0; i < parts.size(); i += 2)
            ASSERT_TRUE(g_utf8_validate(parts[i].data(), static_cast<gssize>(parts[i].size()), nullptr));
        // Only byte parts must be non-empty. Text parts may be empty, as input that starts with
        // other bytes needs an empty part 0.
        for (std::size_t i = 1; i < parts.size(); ++i) ASSERT_FALSE(i % 2 == 1 && parts[i].empty());
    }
    g_rand_free(random);
}

TEST(ImagePathPasteText, quotesWhatIsNotSafe) {
    // An empty optional means that the path is refused and nothing is typed. The accented letter
    // is quoted because its UTF-8 bytes lie outside the ASCII ranges that may stand bare, while
    // the line break and the format character are refused even though quoting could hold them.
    const struct {
        const char* path;
        std::optional<std::string> typed;
    } cases[] = {
        {"/tmp/a.png", "/tmp/a.png"},
        {"/Users/me/Images/shot_1,2-3.png", "/Users/me/Images/shot_1,2-3.png"},
        {"/tmp/my image.png", "'/tmp/my image.png'"},
        {"/tmp/it's.png", "'/tmp/it'\\''s.png'"},
        // Only letters, digits and / _ . , - stand unquoted.
        {"/tmp/a+b.png", "'/tmp/a+b.png'"},
        {"/tmp/a:b@c%d.png", "'/tmp/a:b@c%d.png'"},
        {"/tmp/caf\u00e9.png", "'/tmp/caf\u00e9.png'"},
        {"tmp/a.png", std::nullopt},
        {"/tmp/a\n.png", std::nullopt},
        {"/tmp/a\u200d.png", std::nullopt},  // a format character
    };
    for (const auto& c : cases) EXPECT_EQ(imagePathPasteText(c.path), c.typed) << c.path;
}

}  // namespace
}  // namespace vexa::terminal
