// A host and a viewer Transport on the real engines, every pairing of them, connected over loopback in
// one process: the control grant, the clipboard channel with its busy retry, and remote input with its
// withheld keys, from one bridge to the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/task_outcome.h"
#include "platform/webrtc/engine_choice.h"
#include "transport/engine_link.h"
#include "transport/page/transport_page.h"
#include "transport/testing/named_call.h"
#include "transport/transport.h"

namespace vexa::transport {
namespace {

using namespace std::chrono_literals;
using protocol::GuestInputFrame;
using Key = GuestInputFrame::Key;
using Delivery = protocol::GuestInputDelivery;

// Drives the task from the test's own thread. A failed task surfaces here as an exception, which
// once() and the EXPECT_THROW check below rely on.
template <typename T>
T await(Task<T> task, std::chrono::milliseconds limit = 10s) {
    return runToCompletion(std::move(task), limit);
}

// Everything one side's owner hears, in order.
struct Heard : GuestChannelObserver {
    std::vector<std::string> heard;
    std::vector<ClipboardChannel> channels;
    std::vector<std::string> frames;  // the large ones
    std::vector<std::pair<Uuid, GuestInputFrame>> inputs;
    void clipboard(const ClipboardChannel& channel, const ClipboardEvent& event) override {
        // Indexed by the event kind's integer value, so the order here must match the enum's.
        static const char* kinds[] = {"frame", "opened", "closed"};
        // Large frames are kept apart and leave no entry in heard or channels, so the flood at the
        // end of the first test doesn't bury the short events.
        if (event.kind == ClipboardEvent::Kind::frame && event.frame.size() > 1024) {
            frames.push_back(event.frame);
            return;
        }
        heard.push_back(std::string("clipboard ") + kinds[int(event.kind)] +
                        (event.kind == ClipboardEvent::Kind::frame ? " " + event.frame : ""));
        channels.push_back(channel);
    }
    void guestControlGrant(const std::optional<Uuid>& grant) override {
        heard.push_back(grant ? "grant" : "grant none");
    }
    void guestInput(const Uuid& grant, const GuestInputFrame& frame) override { inputs.emplace_back(grant, frame); }
    void guestCursorEmbeddingRequested(bool embedded) override {
        heard.push_back(embedded ? "cursor embedded" : "cursor local");
    }
    // Matches a whole entry, not a part of it: "grant" doesn't match "grant none".
    bool has(const std::string& word) const { return std::find(heard.begin(), heard.end(), word) != heard.end(); }
};

// The link over the engine, with the answers it gave counted by the named call each stands for and its word.
class CountingLink : public PeerLink {
public:
    explicit CountingLink(std::shared_ptr<EngineLink> inner) : inner(std::move(inner)) {}
    void attach(Events events) override { inner->attach(std::move(events)); }
    void load(std::function<void(std::optional<std::string>)> done) override { inner->load(std::move(done)); }
    void request(std::int64_t token, const platform::webrtc::Request& request,
                 const std::optional<std::string>& scope, platform::webrtc::Answered done) override {
        inner->request(token, request, scope, counted(TransportPage::namedCall(request).first, std::move(done)));
    }
    void send(std::int64_t token, platform::webrtc::Payload payload, const std::optional<std::string>& scope,
              platform::webrtc::Answered done) override {
        // The name is taken first, because the payload is moved away in the call below.
        auto method = TransportPage::namedCall(payload).first;
        inner->send(token, std::move(payload), scope, counted(std::move(method), std::move(done)));
    }
    std::map<std::string, int> answers;
    const std::shared_ptr<EngineLink> inner;

private:
    // Wraps the callback so that each answer raises the counter under "<method> <word>", for
    // instance "sendGuestInput sent"; an answer without a value counts as "error". The wrapper
    // holds a plain this, so the link has to outlive its pending answers.
    platform::webrtc::Answered counted(std::string method, platform::webrtc::Answered done) {
        return [this, method = std::move(method), done = std::move(done)](platform::webrtc::Result result) {
            // Counted before done runs, so a test that has awaited a call already finds its answer
            // in the map. The result is also read here before it is moved on.
            ++answers[method + " " + TransportPage::replyOf(method, result).value.value_or("error")];
            done(std::move(result));
        };
    }
};

struct Engines {
    platform::webrtc::Engine viewer, host;
};

class ControlOnTheEngines : public ::testing::TestWithParam<Engines> {
protected:
    // A Transport lives on the main thread, so the test thread has to become the main loop's
    // thread before one is created.
    static void SetUpTestSuite() { MainLoop::adoptCurrentThread(); }
    void SetUp() override {
        platform::webrtc::EngineConfiguration configuration;
        configuration.localAddresses = {"127.0.0.1"};
        hostLink = createEngineLink(GetParam().host, configuration);
        host = Transport::create(hostLink);
        // Only the viewer's link is counted, as the answers under test are those to the viewer's
        // sends. The host's link is kept as it is for named calls.
        viewerLink = std::make_shared<CountingLink>(createEngineLink(GetParam().viewer, configuration));
        viewer = Transport::create(viewerLink);
        // Both observers are in place before the descriptions are exchanged, so that no early
        // event is lost.
        host->channels().observe(hostHeard);
        viewer->channels().observe(viewerHeard);
        // The host offers, the viewer answers and the host accepts. This doesn't wait for the data
        // channels to open, so the first call of a test goes through once().
        const auto offer = await(host->createSessionDescription(std::nullopt, std::nullopt, std::nullopt), 30s);
        const auto answer = await(viewer->createSessionDescription(offer, std::nullopt, std::nullopt), 30s);
        await(host->acceptAnswer(answer));
    }
    void TearDown() override {
        await(viewer->close());
        await(host->close());
    }
    // Calls that need their channel open are retried while the connection comes up.
    template <typename T>
    T once(std::function<Task<T>()> call) {
        // Up to 101 attempts with 100 pauses of 50 ms, about five seconds of waiting, before the
        // last error is let through. It takes a function because each attempt needs a fresh task.
        for (int attempt = 0;; ++attempt) {
            try {
                return await(call());
            } catch (const std::exception&) {
                if (attempt == 100) throw;
                // The condition is never true, so the loop runs for the full 50 ms and the
                // connection can progress meanwhile.
                MainLoop::runUntil([] { return false; }, 50ms);
            }
        }
    }
    static bool until(std::function<bool()> condition) { return MainLoop::runUntil(condition, 10s); }

    std::shared_ptr<CountingLink> viewerLink;
    std::shared_ptr<EngineLink> hostLink;
    std::shared_ptr<Transport> host, viewer;
    std::shared_ptr<Heard> hostHeard = std::make_shared<Heard>(), viewerHeard = std::make_shared<Heard>();
};

// Follows one connection through a full grant, a narrower grant that replaces it, a clipboard
// flood and the withdrawal of control. The steps build on each other: the host's lists are not
// cleared, so later counts include earlier events.
TEST_P(ControlOnTheEngines, ControlGrantClipboardAndInputReachTheHost) {
    const auto grant = Uuid::random();
    once<bool>([&]() -> Task<bool> {
        co_await host->guest().setGuestControlGrant(grant, std::nullopt, true);
        co_return true;
    });
    ASSERT_TRUE(until([&] { return viewerHeard->has("grant"); }));
    EXPECT_EQ(viewer->guest().clipboardGrant(), grant);
    EXPECT_FALSE(viewer->guest().directTrackpadContacts(grant).empty());
    // Contacts are reported per grant; one the host never gave has none.
    EXPECT_TRUE(viewer->guest().directTrackpadContacts(Uuid::random()).empty());

    // The clipboard channel: opening, a frame and the closing all name one channel.
    const auto channel = viewer->guest().newClipboardChannel(grant);
    await(viewer->guest().openClipboard(channel));
    await(viewer->guest().sendClipboardFrame(R"({"text":"copied"})", channel));
    await(viewer->guest().closeClipboard(channel));
    // Three events: opened, the short frame and closed. Completed sends on the viewer don't mean
    // the host has heard them yet, hence the wait.
    ASSERT_TRUE(until([&] { return hostHeard->channels.size() == 3; }));
    EXPECT_TRUE(hostHeard->has("clipboard opened"));
    EXPECT_TRUE(hostHeard->has(R"(clipboard frame {"text":"copied"})"));
    EXPECT_TRUE(hostHeard->has("clipboard closed"));
    for (const auto& c : hostHeard->channels) EXPECT_EQ(c, channel);

    // Input under the grant, the largest text frame (526 bytes of JSON) and a desktop action included.
    const auto key = GuestInputFrame::pressed(Key::a, {GuestInputFrame::Modifier::command});
    const auto shift = GuestInputFrame::pressed(Key::shiftLeft);
    // Each quote is escaped to two bytes in JSON, so 256 of them take 512 bytes, and the 14 bytes
    // around them make 526.
    const auto text = GuestInputFrame::typed(std::string(256, '"'));
    const auto action = GuestInputFrame::system(protocol::ScreenSystemAction::nextDesktop);
    ASSERT_EQ(viewer->guest().definitionInputGrant(), grant);  // this host allows definition keys by default
    for (const auto& frame : {key, shift, text, action})
        EXPECT_EQ(await(viewer->guest().sendGuestInput(frame, grant)), Delivery::sent) << frame.encoded();
    ASSERT_TRUE(until([&] { return hostHeard->inputs.size() == 4; }));
    const std::vector<GuestInputFrame> expected = {key, shift, text, action};
    // Compared by index, so the order of arrival is checked along with the content.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(hostHeard->inputs[i].first, grant);
        EXPECT_EQ(hostHeard->inputs[i].second, expected[i]) << i;
    }

    // A grant without definition input: modifier keys are withheld, the rest still go.
    const auto second = Uuid::random();
    // The named call is used to switch definitionInput off while the clipboard and both trackpad
    // options stay on.
    await(transport::testing::namedCall(hostLink, host->generation(), "setGuestControlGrant",
                                        {{"grant", second.string()},
                                         {"clipboard", "1"},
                                         {"definitionInput", "0"},
                                         {"directTrackpad", "1"},
                                         {"threeFingerTrackpad", "1"}}));
    // Waits for the new grant's value, because "grant" is already in the heard list from the first
    // one and would match at once.
    ASSERT_TRUE(until([&] { return viewer->guest().clipboardGrant() == second; }));
    EXPECT_FALSE(viewer->guest().definitionInputGrant());
    // With both trackpad options on, three and four contacts are direct; the replaced grant loses
    // its own.
    EXPECT_EQ(viewer->guest().directTrackpadContacts(second), (std::set<int>{3, 4}));
    EXPECT_TRUE(viewer->guest().directTrackpadContacts(grant).empty());
    const auto sentBefore = viewerLink->answers["sendGuestInput sent"];
    // Without definition input, lone modifiers and the held-key frame are discarded on the
    // viewer's side. The key frame sent afterwards still passes, even though it carries the
    // command modifier.
    for (const auto& frame :
         {shift, GuestInputFrame::pressed(Key::metaRight), GuestInputFrame::holding({{Key::a}, {}})})
        EXPECT_EQ(await(viewer->guest().sendGuestInput(frame, second)), Delivery::discarded) << frame.encoded();
    EXPECT_EQ(await(viewer->guest().sendGuestInput(key, second)), Delivery::sent);
    // Four sends but only one more "sent" answer, which shows that the three discarded frames got
    // no such answer from the link.
    EXPECT_EQ(viewerLink->answers["sendGuestInput sent"], sentBefore + 1);
    // The four inputs from the first grant plus this one. Had a withheld frame slipped through, it
    // would have arrived earlier and the last entry or the count would differ.
    ASSERT_TRUE(until([&] { return hostHeard->inputs.size() == 5; }));
    EXPECT_EQ(hostHeard->inputs.back(), std::pair(second, key));

    // Frames that outrun the ordered channel are answered busy and sent again until each arrives.
    const auto flood = viewer->guest().newClipboardChannel(second);
    await(viewer->guest().openClipboard(flood));
    std::vector<std::shared_ptr<TaskOutcome<void>>> sends;
    std::set<std::string> frames;
    // Bursts of 256 frames of 60 KiB (15 MiB, past what SCTP's send buffer and the busy mark hold together)
    // until one outruns the channel: how soon one does depends on how fast the engine's thread drains it.
    for (int burst = 0; burst < 16 && viewerLink->answers["sendClipboardFrame busy"] == 0; ++burst) {
        for (int i = 0; i < 256; ++i) {
            // The leading number makes each frame unique: burst 1 starts at 256 and the last
            // possible number is 4095. With one to four digits before 61432 filler bytes, a frame
            // stays just under 60 KiB and well above the 1024 bytes that send it to the separate
            // list.
            auto frame = std::to_string(burst * 256 + i) + std::string(60 * 1024 - 8, 'c');
            frames.insert(frame);
            // Started without awaiting, so that the whole burst is in flight together; awaiting
            // one by one would let the channel drain in between.
            sends.push_back(startTask(viewer->guest().sendClipboardFrame(std::move(frame), flood)));
        }
        ASSERT_TRUE(
            until([&] { return std::all_of(sends.begin(), sends.end(), [](const auto& s) { return s->done; }); }));
    }
    // The sender never sees a busy answer as an error. The count below proves that at least one
    // occurred, so the retry really ran.
    for (const auto& s : sends) EXPECT_FALSE(s->error);
    EXPECT_GT(viewerLink->answers["sendClipboardFrame busy"], 0);
    // The equal count and the equal set together show that each frame arrived exactly once; the
    // set alone would hide duplicates.
    ASSERT_TRUE(until([&] { return hostHeard->frames.size() == frames.size(); }));
    EXPECT_EQ(std::set<std::string>(hostHeard->frames.begin(), hostHeard->frames.end()), frames);

    // Withdrawn control clears the viewer's grants.
    await(host->guest().setGuestControlGrant(std::nullopt, std::nullopt, false));
    // The withdrawal reaches the observer as an empty grant, heard as "grant none".
    ASSERT_TRUE(until([&] { return viewerHeard->has("grant none"); }));
    EXPECT_FALSE(viewer->guest().clipboardGrant());
    EXPECT_TRUE(viewer->guest().directTrackpadContacts(grant).empty());
}

TEST_P(ControlOnTheEngines, TheViewersCursorChoiceReachesTheHostInOrder) {
    using Mode = protocol::GuestCursorMode;
    // The first request also waits for the channel to open, so the later two can go without
    // retries.
    once<bool>([&]() -> Task<bool> {
        co_await viewer->guest().requestGuestCursorMode(Mode::local);
        co_return true;
    });
    await(viewer->guest().requestGuestCursorMode(Mode::embedded));
    await(viewer->guest().requestGuestCursorMode(Mode::local));
    // Local is asked for twice, with embedded between, so a reordered or merged request would
    // change the list.
    ASSERT_TRUE(until([&] { return hostHeard->heard.size() == 3; }));
    EXPECT_EQ(hostHeard->heard, (std::vector<std::string>{"cursor local", "cursor embedded", "cursor local"}));

    // The page takes only the two modes' words.
    for (const char* mode : {"Local", "", "hidden"}) {
        // Called on the inner link, since the named call needs the engine link itself. "Local"
        // fails as well, so the match is case-sensitive.
        EXPECT_THROW(await(transport::testing::namedCall(viewerLink->inner, viewer->generation(), "requestGuestCursorMode",
                                                         {{"mode", mode}})),
                     std::exception)
            << mode;
    }
    // Gives a wrongly accepted word time to reach the host before the count is checked to be still
    // three.
    MainLoop::runUntil([] { return false; }, 200ms);
    EXPECT_EQ(hostHeard->heard.size(), 3u);
}

// Both engines against themselves and against each other in both roles. The first value is the
// viewer's engine, the second the host's.
INSTANTIATE_TEST_SUITE_P(Pairings, ControlOnTheEngines,
                         ::testing::Values(Engines{platform::webrtc::Engine::native, platform::webrtc::Engine::native},
                                           Engines{platform::webrtc::Engine::gst, platform::webrtc::Engine::gst},
                                           Engines{platform::webrtc::Engine::native, platform::webrtc::Engine::gst},
                                           Engines{platform::webrtc::Engine::gst, platform::webrtc::Engine::native}),
                         [](const auto& info) {
                             // Test names must be unique and made of letters, digits and
                             // underscores, so the two roles are joined with underscores.
                             return std::string("viewer_") + platform::webrtc::engineName(info.param.viewer) +
                                    "_host_" + platform::webrtc::engineName(info.param.host);
                         });

}  // namespace
}  // namespace vexa::transport
