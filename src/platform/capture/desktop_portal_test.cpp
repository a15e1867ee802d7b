// The desktop portal client against a portal of the test's own on a private bus: its consent dialog is
// a scripted answer, and the restore token goes through an in-memory keychain.
#include "platform/capture/desktop_portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/main_loop.h"
#include "platform/power/testing/bus_stand_in.h"

using namespace vexa::platform::capture;
namespace keychain = vexa::platform::keychain;
using vexa::platform::power::testing::BusStandIn;
using vexa::platform::power::testing::PrivateBus;

namespace {

// The methods that return an object path are requests: that path names a Request object, and the
// real outcome comes later in its Response signal. The Notify methods return nothing.
// CreateSession and Start also appear in the screen cast's interface below, and MockPortal tells
// methods apart by name alone, so one handler can serve both.
constexpr const char* remoteDesktopXml =
    "<node><interface name='org.freedesktop.portal.RemoteDesktop'>"
    "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='SelectDevices'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='NotifyPointerMotionAbsolute'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='u' direction='in'/><arg type='d' direction='in'/><arg type='d' direction='in'/></method>"
    "<method name='NotifyPointerButton'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='in'/></method>"
    "<method name='NotifyPointerAxisDiscrete'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='u' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='NotifyKeyboardKeycode'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='in'/></method>"
    "<method name='NotifyKeyboardKeysym'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='in'/></method>"
    "</interface></node>";
// OpenPipeWireRemote is the exception here: it answers directly, and its 'h' result is an index
// into the descriptor list sent with the reply, not a descriptor number.
constexpr const char* screenCastXml =
    "<node><interface name='org.freedesktop.portal.ScreenCast'>"
    "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='SelectSources'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='OpenPipeWireRemote'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='h' direction='out'/></method>"
    "</interface></node>";

// Only Close is declared, since that is the one call served on these objects. The Response and
// Closed signals need no declaration, because GDBus does not check an emitted signal against the
// introspection data.
constexpr const char* requestXml =
    "<node><interface name='org.freedesktop.portal.Request'><method name='Close'/></interface></node>";
constexpr const char* sessionXml =
    "<node><interface name='org.freedesktop.portal.Session'><method name='Close'/></interface></node>";

// Turns a unique bus name into the form used inside request and session paths: ":1.42" becomes
// "1_42". A client can build the same path from its own name and its handle token, so it can
// listen for the Response before it makes the call.
std::string escaped(std::string sender) {
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return sender;
}

// The portal as the desktop runs it: requests answered through Response signals, the person's answer to
// the dialog scripted by the test.
class MockPortal {
public:
    // Read when Start arrives, so a test sets it before it opens the session. The same holds for
    // the three fields below.
    std::uint32_t startAnswer = 0;  // 0 granted, 1 refused by the person, 2 failed
    // Sent as the restore token of a granted Start; when empty, the result has no restore_token
    // entry at all.
    std::string renewedToken = "token-1";
    std::uint32_t streamNode = 42;
    bool holdsStart = false;  // the dialog stays up: Start's response waits for `answerHeldStart`

    // Both interfaces sit on one object path, as on a real desktop, and share one handler. The
    // handler captures `this`, so the portal has to stay where it was constructed.
    explicit MockPortal(const std::string& address) : standIn_(address) {
        const auto handle = [this](GDBusMethodInvocation* invocation) { answer(invocation); };
        standIn_.serve("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", remoteDesktopXml, handle);
        standIn_.serve("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", screenCastXml, handle);
    }
    // A response still held was never emitted, so its reference is released here. The connection's
    // reference was taken on the first call and is null if no call ever came.
    ~MockPortal() {
        if (held_) g_variant_unref(held_->response);
        if (connection_) g_object_unref(connection_);
    }

    std::vector<BusStandIn::Call> calls() const { return standIn_.calls(); }
    // Gives the printed arguments of each call of this method in order of arrival, over all
    // sessions of the test: index 1 is the second session's call and back() the latest.
    std::vector<std::string> argumentsOf(const std::string& method) const {
        std::vector<std::string> out;
        for (const auto& call : standIn_.calls())
            if (call.method == method) out.push_back(call.arguments);
        return out;
    }
    bool holdsStartNow() const {
        std::lock_guard lock(mutex_);
        return held_.has_value();
    }
    // The person answers the dialog.
    void answerHeldStart() {
        // Call this only once `holdsStartNow` is true, since it reads the held request. The
        // response was sunk when it was made, so emitting does not consume it and the unref is
        // needed. Clearing `held_` also lets a later `holdsStartNow` wait for a new Start instead
        // of seeing this one.
        std::lock_guard lock(mutex_);
        g_dbus_connection_emit_signal(connection_, client_.c_str(), held_->request.c_str(),
                                      "org.freedesktop.portal.Request", "Response", held_->response, nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
        g_variant_unref(held_->response);
        held_.reset();
    }
    // Serves the held request and the session, whose Close calls are then told in `closed`.
    void serveHeldObjects() {
        std::string request, session;
        {
            // The paths are copied under the lock and served after it is released, because the
            // Close handler and `answer` take the same mutex. A Start must be held by now, or
            // there is no request path to serve.
            std::lock_guard lock(mutex_);
            request = held_->request;
            session = session_;
        }
        const auto close = [this](GDBusMethodInvocation* invocation) {
            {
                std::lock_guard lock(mutex_);
                // The object path is what tells a withdrawn dialog from a closed session, and the
                // order of the entries is the order in which the Close calls were handled.
                closed_.push_back(g_dbus_method_invocation_get_object_path(invocation));
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
        };
        standIn_.serve("org.freedesktop.portal.Desktop", request, requestXml, close);
        standIn_.serve("org.freedesktop.portal.Desktop", session, sessionXml, close);
    }
    std::string heldRequest() const {
        std::lock_guard lock(mutex_);
        // Empty when no Start is being held.
        return held_ ? held_->request : "";
    }
    std::string session() const {
        std::lock_guard lock(mutex_);
        return session_;
    }
    std::vector<std::string> closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // The desktop ends the session (the person stopped sharing from its own menu).
    void closeSession() {
        std::lock_guard lock(mutex_);
        // Sent to the latest caller for the latest session. The null stands for an empty
        // dictionary, and the new variant is floating, so the emit call takes it over and nothing
        // is left to release.
        g_dbus_connection_emit_signal(connection_, client_.c_str(), session_.c_str(), "org.freedesktop.portal.Session",
                                      "Closed", g_variant_new("(a{sv})", nullptr), nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    void answer(GDBusMethodInvocation* invocation) {
        const std::string method = g_dbus_method_invocation_get_method_name(invocation);
        const std::string sender = g_dbus_method_invocation_get_sender(invocation);
        GVariant* parameters = g_dbus_method_invocation_get_parameters(invocation);
        GDBusConnection* connection = g_dbus_method_invocation_get_connection(invocation);
        {
            // Tests emit signals later from their own thread, when no invocation is at hand, so
            // the first call's connection is kept with a reference. `client_` is overwritten by
            // every call, so those later signals go to whoever called last.
            std::lock_guard lock(mutex_);
            if (!connection_) connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
            client_ = sender;
        }
        if (method.rfind("Notify", 0) == 0) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (method == "OpenPipeWireRemote") {
            GUnixFDList* fds = g_unix_fd_list_new();
            // Any open descriptor will do, as the test only checks that one arrives. The list
            // duplicates what is appended to it, so the local copy is closed at once; the index
            // returned is 0, this being the only entry.
            const int fd = dup(STDERR_FILENO);
            const int index = g_unix_fd_list_append(fds, fd, nullptr);
            close(fd);
            g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), fds);
            g_object_unref(fds);
            return;
        }
        // Every other method is a request: its options are the last argument.
        GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
        // The fallback stays when the caller sent no handle_token. "&s" borrows the text from
        // `options` instead of copying it, so the request path must be built before `options` is
        // released.
        const gchar* token = "none";
        g_variant_lookup(options, "handle_token", "&s", &token);
        const std::string request = "/org/freedesktop/portal/desktop/request/" + escaped(sender) + "/" + token;
        g_variant_unref(options);
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        // CreateSession, SelectDevices and SelectSources succeed with this code. Only Start takes
        // the scripted one.
        std::uint32_t code = 0;
        if (method == "CreateSession") {
            std::lock_guard lock(mutex_);
            // The fixed last part gives tests a known ending to match, while the middle depends on
            // the name the bus gave the caller. The handle is sent as a plain string, not as an
            // object path.
            session_ = "/org/freedesktop/portal/desktop/session/" + escaped(sender) + "/vexa";
            g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session_.c_str()));
        } else if (method == "Start") {
            code = startAnswer;
            // Only a grant carries streams, devices and a token; with any other code the Response
            // goes out with an empty dictionary.
            if (code == 0) {
                GVariantBuilder properties;
                g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&properties, "{sv}", "position", g_variant_new("(ii)", 0, 0));
                g_variant_builder_add(&properties, "{sv}", "size", g_variant_new("(ii)", 1920, 1080));
                GVariantBuilder streams;
                g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
                g_variant_builder_add(&streams, "(ua{sv})", streamNode, &properties);
                g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
                g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(3));
                if (!renewedToken.empty())
                    g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(renewedToken.c_str()));
            }
        }
        // The reply with the request path goes out before the Response. Both use the same
        // connection, so the client receives them in that order.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
        // Sinking the floating variant gives this function a reference of its own, which is either
        // released after the emit below or passed on to `held_`.
        GVariant* response = g_variant_ref_sink(g_variant_new("(ua{sv})", code, &results));
        // The method call itself has already been answered, so the client is not stuck in the
        // call: it waits for the Response signal, as it would with a dialog on the screen.
        if (method == "Start" && holdsStart) {
            std::lock_guard lock(mutex_);
            held_ = Held{request, response};
            return;
        }
        g_dbus_connection_emit_signal(connection, sender.c_str(), request.c_str(), "org.freedesktop.portal.Request",
                                      "Response", response, nullptr);
        g_variant_unref(response);
    }

    struct Held {
        std::string request;
        GVariant* response = nullptr;  // handed over when emitted
    };

    BusStandIn standIn_;
    mutable std::mutex mutex_;
    GDBusConnection* connection_ = nullptr;
    std::string client_, session_;
    std::optional<Held> held_;
    std::vector<std::string> closed_;
};

// No value means the keychain has no such item, which is how the tests see that a consent was
// forgotten.
std::optional<std::string> tokenIn(keychain::Keychain& store, const std::string& account) {
    const auto item = store.find({portalTokenService, account, std::nullopt});
    if (!item) return std::nullopt;
    return std::string(item->data.begin(), item->data.end());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DesktopPortal : public ::testing::Test {
protected:
    // The order of the members matters: the portal is built from the bus's address, and is
    // destroyed before the bus it runs on.
    PrivateBus bus;
    MockPortal portal{bus.address()};
    std::shared_ptr<keychain::MemoryKeychain> store = std::make_shared<keychain::MemoryKeychain>();

    PortalRequest request(bool input) const {
        // `cancel` is left out and stays null, so these openings wait for the portal's answer.
        // Each use has its own account, which keeps the two tokens apart.
        return {bus.address(), input, false, CursorMode::metadata, store, input ? "remote-desktop" : "screen-cast"};
    }
    std::shared_ptr<PortalDesktopSession> open(const PortalRequest& r, std::string& error, PortalFailure& failure) {
        return PortalDesktopSession::open(r, error, failure);
    }
};

}  // namespace

TEST_F(DesktopPortal, theFirstSessionAsksAndKeepsTheTokenThatTheNextPassesBack) {
    EXPECT_TRUE(desktopPortalExists(bus.address()));
    std::string error;
    PortalFailure failure{};
    auto first = open(request(true), error, failure);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(failure, PortalFailure::none);
    std::vector<std::string> methods;
    for (const auto& call : portal.calls()) methods.push_back(call.method);
    // The order is part of the check: devices and sources are both selected before Start, the step
    // that would show the dialog.
    EXPECT_EQ(methods, (std::vector<std::string>{"CreateSession", "SelectDevices", "SelectSources", "Start"}));
    const auto devices = portal.argumentsOf("SelectDevices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_TRUE(contains(devices[0], "'types': <uint32 3>")) << devices[0];
    EXPECT_TRUE(contains(devices[0], "'persist_mode': <uint32 2>")) << devices[0];
    EXPECT_FALSE(contains(devices[0], "restore_token")) << "nothing to restore yet";
    const auto sources = portal.argumentsOf("SelectSources");
    ASSERT_EQ(sources.size(), 1u);
    // The fixture asks for CursorMode::metadata, which goes over the bus as 4.
    EXPECT_TRUE(contains(sources[0], "'cursor_mode': <uint32 4>")) << sources[0];
    EXPECT_FALSE(contains(sources[0], "persist_mode")) << "a remote desktop persists through its devices";
    EXPECT_EQ(tokenIn(*store, "remote-desktop"), "token-1");
    const auto streams = first->streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].node, 42u);
    EXPECT_EQ(streams[0].monitor.bounds, (Rect{0, 0, 1920, 1080}));
    first.reset();

    // Tokens are good once: the next session passes the kept one and keeps the one it gets back.
    portal.renewedToken = "token-2";
    auto second = open(request(true), error, failure);
    ASSERT_TRUE(second) << error;
    const auto again = portal.argumentsOf("SelectDevices");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_TRUE(contains(again[1], "'restore_token': <'token-1'>")) << again[1];
    EXPECT_EQ(tokenIn(*store, "remote-desktop"), "token-2");

    // A screen cast alone persists through its sources, under a token of its own.
    auto cast = open(request(false), error, failure);
    ASSERT_TRUE(cast) << error;
    const auto castSources = portal.argumentsOf("SelectSources");
    EXPECT_TRUE(contains(castSources.back(), "'persist_mode': <uint32 2>")) << castSources.back();
    EXPECT_FALSE(contains(castSources.back(), "restore_token")) << "the remote desktop's token is not the cast's";
    // The portal still hands out "token-2", so both accounts now hold the same text; the missing
    // restore_token above is what shows that they are separate.
    EXPECT_EQ(tokenIn(*store, "screen-cast"), "token-2");

    // Revoked by the person: the next session asks again.
    forgetPortalConsent(*store, "remote-desktop");
    auto asked = open(request(true), error, failure);
    ASSERT_TRUE(asked) << error;
    EXPECT_FALSE(contains(portal.argumentsOf("SelectDevices").back(), "restore_token"));
}

TEST_F(DesktopPortal, aRefusedDialogIsTheRefusalAndWithdrawsTheKeptConsent) {
    // Answer 1 is the person's own no, so the kept token must go. Answer 2 is a failure that says
    // nothing about consent, so the token stays for the next attempt.
    const struct {
        std::uint32_t answer;
        PortalFailure failure;
        bool tokenKept;
    } cases[] = {{1, PortalFailure::refused, false}, {2, PortalFailure::failed, true}};
    for (const auto& c : cases) {
        // Each case starts from a kept token "old" and forgets it at the end, so the result of one
        // does not leak into the next.
        store->add(portalTokenService, "remote-desktop", {keychain::Bytes{'o', 'l', 'd'}, std::nullopt});
        portal.startAnswer = c.answer;
        std::string error;
        PortalFailure failure{};
        EXPECT_FALSE(open(request(true), error, failure)) << c.answer;
        EXPECT_EQ(failure, c.failure) << c.answer;
        EXPECT_TRUE(contains(error, "Start")) << error;
        EXPECT_EQ(tokenIn(*store, "remote-desktop").has_value(), c.tokenKept) << c.answer;
        forgetPortalConsent(*store, "remote-desktop");
    }
}

TEST_F(DesktopPortal, aBusWithoutThePortalFailsAtOnceWithTheBussAnswer) {
    PrivateBus empty;
    EXPECT_FALSE(desktopPortalExists(empty.address()));
    std::string error;
    PortalFailure failure{};
    PortalRequest r = request(true);
    r.busAddress = empty.address();
    EXPECT_FALSE(open(r, error, failure));
    EXPECT_EQ(failure, PortalFailure::failed);
    EXPECT_TRUE(contains(error, "org.freedesktop.portal.Desktop")) << error;
    // A session given up at once ends its signal thread too, however early: the compositor's is given up
    // right after its bus connection is made.
    for (int i = 0; i < 200; ++i) {
        // Nothing here looks at the threads themselves: one that did not end properly would show
        // up as a hang or a crash in one of the 200 rounds.
        EXPECT_FALSE(open(r, error, failure));
        EXPECT_FALSE(MutterDesktopSession::open(empty.address(), error));
    }
}

TEST_F(DesktopPortal, inputNamesTheSessionAndTheStreamsNode) {
    std::string error;
    PortalFailure failure{};
    auto session = open(request(true), error, failure);
    ASSERT_TRUE(session) << error;
    const auto stream = session->streams().front();
    ASSERT_TRUE(session->pointerMotionAbsolute(stream, 10.5, 20));
    ASSERT_TRUE(session->pointerButton(BTN_LEFT, true));
    ASSERT_TRUE(session->pointerAxisDiscrete(0, -2));
    ASSERT_TRUE(session->keyboardKeycode(KEY_A, false));
    ASSERT_TRUE(session->keyboardKeysym(0x20ac, true));
    // The portal checks each call's types against its interface; the values are what matter here.
    const std::string prefix = "('/org/freedesktop/portal/desktop/session/";
    // The tails hold the values after conversion: the granted stream's node 42, BTN_LEFT as 272,
    // KEY_A as 30, and keysym 0x20ac as 8364. A press is sent as 1 and a release as 0, and {} is
    // the empty options dictionary.
    const struct {
        const char* method;
        const char* tail;
    } cases[] = {{"NotifyPointerMotionAbsolute", "/vexa', {}, 42, 10.5, 20.0)"},
                 {"NotifyPointerButton", "/vexa', {}, 272, 1)"},
                 {"NotifyPointerAxisDiscrete", "/vexa', {}, 0, -2)"},
                 {"NotifyKeyboardKeycode", "/vexa', {}, 30, 0)"},
                 {"NotifyKeyboardKeysym", "/vexa', {}, 8364, 1)"}};
    for (const auto& c : cases) {
        const auto sent = portal.argumentsOf(c.method);
        ASSERT_EQ(sent.size(), 1u) << c.method;
        // Only the start and the end are compared, because the part between them contains the
        // caller's bus name, which differs from run to run.
        EXPECT_EQ(sent[0].rfind(prefix, 0), 0u) << sent[0];
        EXPECT_TRUE(sent[0].ends_with(c.tail)) << sent[0];
    }
    std::string remoteError;
    const int fd = session->openPipeWireRemote(remoteError);
    EXPECT_GE(fd, 0) << remoteError;
    // The descriptor belongs to the caller, so the test closes it.
    if (fd >= 0) close(fd);
}

TEST_F(DesktopPortal, theDesktopClosingTheSessionIsToldOnceAndOurOwnStopNever) {
    std::string error;
    PortalFailure failure{};
    auto session = open(request(true), error, failure);
    ASSERT_TRUE(session) << error;
    // Atomic because the callback runs on the bus's thread while this one polls the count.
    std::atomic<int> closings = 0;
    session->onClosed([&] { ++closings; });
    portal.closeSession();
    // The bus's thread marks the session closed before it tells: the telling is what is waited for.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && closings.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(session->isClosed());
    EXPECT_EQ(closings.load(), 1);
    EXPECT_FALSE(session->pointerButton(BTN_LEFT, true)) << "nothing is posted on a closed session";
    // Stopping a session the desktop has already closed must not tell again, so the count stays at
    // 1.
    session->stop();
    EXPECT_EQ(closings.load(), 1);

    auto ours = open(request(true), error, failure);
    ASSERT_TRUE(ours) << error;
    // The same counter is used for the second session: had our own stop been told, it would read
    // 2.
    ours->onClosed([&] { ++closings; });
    ours->stop();
    EXPECT_TRUE(ours->isClosed());
    EXPECT_EQ(closings.load(), 1);
}

TEST_F(DesktopPortal, aSessionGoneBeforeItsConnectionsLastWordIsNotTouchedByIt) {
    // The connection's closing is told later, on the context it was made on: the main one here.
    for (int i = 0; i < 3; ++i) {
        std::string error;
        PortalFailure failure{};
        auto session = open(request(true), error, failure);
        ASSERT_TRUE(session) << error;
        session.reset();
        // Filled with 0xff so that a late callback still using the destroyed session would
        // probably read garbage and fail visibly, not find the old values intact.
        auto* churn = new std::vector<char>(4096, '\xff');  // reuses the freed memory
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
        delete churn;
    }
}

namespace {

// A consent asked for off the main loop, while a main-loop timer counts its turns.
struct PendingConsent {
    // Empty until the opening ends. A value whose session is null means it ended without one, with
    // the reason in `answer`.
    std::optional<OpenedDesktopSession> opened;
    // Owns the running opening: destroying this struct while the dialog is up cancels it.
    vexa::ScopedTask task;
    int ticks = 0;
    vexa::MainTimer timer;

    // The request is taken by value so that it lives in the coroutine's frame across the wait.
    // `self` is a plain pointer, so the object must not move while the task runs.
    static vexa::Task<void> open(PendingConsent* self, DesktopSessionRequest request) {
        auto opening = openDesktopSessionOffMainLoop(std::move(request));
        auto opened = co_await std::move(opening);
        self->opened = std::move(opened);
    }
    PendingConsent(const std::string& bus, std::shared_ptr<keychain::Keychain> store) {
        timer.start(std::chrono::milliseconds(5), true, [this] { ++ticks; });
        // The request's cancel is left unset, because `openDesktopSessionOffMainLoop` puts in its
        // own.
        DesktopSessionRequest request{bus, true, {}, CursorMode::hidden, std::move(store)};
        task = vexa::spawn(open(this, std::move(request)));
    }
};

}  // namespace

TEST_F(DesktopPortal, theMainLoopTurnsWhileTheDialogWaitsAndGoesOnWithTheAnswer) {
    vexa::MainLoop::adoptCurrentThread();
    const struct {
        std::uint32_t answer;
        bool opens;
        const char* said;  // in the desktop's answer, when refused
    } cases[] = {{0, true, ""}, {1, false, "Start: the person refused"}};
    for (const auto& c : cases) {
        portal.holdsStart = true;
        portal.startAnswer = c.answer;
        // The list of closings grows over both cases, so each one counts from where it began.
        const auto closedBefore = portal.closed().size();
        PendingConsent pending(bus.address(), store);
        ASSERT_TRUE(BusStandIn::waitFor([&] { return portal.holdsStartNow(); }, std::chrono::seconds(30))) << c.answer;
        portal.serveHeldObjects();
        // Five more ticks of the 5 ms timer show that the loop keeps turning. If the opening
        // blocked this thread, the count would stand still.
        const int before = pending.ticks;
        ASSERT_TRUE(vexa::MainLoop::runUntil([&] { return pending.ticks >= before + 5; }, std::chrono::seconds(30)));
        EXPECT_FALSE(pending.opened.has_value()) << "the person has not answered";

        portal.answerHeldStart();
        ASSERT_TRUE(vexa::MainLoop::runUntil([&] { return pending.opened.has_value(); }, std::chrono::seconds(30)));
        EXPECT_EQ(bool(pending.opened->session), c.opens) << pending.opened->answer;
        if (c.opens) {
            ASSERT_EQ(pending.opened->session->streams().size(), 1u);
            EXPECT_EQ(pending.opened->session->streams()[0].node, 42u);
            EXPECT_TRUE(pending.opened->session->pointerButton(BTN_LEFT, true));
            EXPECT_EQ(portal.closed().size(), closedBefore) << "a started session stays open";
            pending.opened->session->stop();
        } else {
            EXPECT_TRUE(contains(pending.opened->answer, c.said)) << pending.opened->answer;
        }
        // A refusal, like our own stop, closes the session the portal made for the opening.
        EXPECT_TRUE(BusStandIn::waitFor([&] { return portal.closed().size() == closedBefore + 1; },
                                        std::chrono::seconds(30)))
            << c.answer;
        // Just one closing, and it is the session's: a request that has been answered is finished
        // and needs no Close. Giving up while the dialog waits, tested below, closes both.
        EXPECT_EQ(portal.closed().back(), portal.session()) << c.answer;
    }
}

TEST_F(DesktopPortal, givingUpWhileTheDialogWaitsWithdrawsItAndClosesTheSession) {
    vexa::MainLoop::adoptCurrentThread();
    const struct {
        const char* name;
        bool quits;  // else the owner goes (the host stopped sharing, the connection ended)
    } cases[] = {{"the owner goes", false}, {"the application quits", true}};
    for (const auto& c : cases) {
        portal.holdsStart = true;
        const auto closedBefore = portal.closed().size();
        // On the heap so that the owner can be destroyed in the middle of the wait.
        auto pending = std::make_unique<PendingConsent>(bus.address(), store);
        ASSERT_TRUE(BusStandIn::waitFor([&] { return portal.holdsStartNow(); }, std::chrono::seconds(30))) << c.name;
        portal.serveHeldObjects();
        const std::string request = portal.heldRequest(), session = portal.session();
        if (c.quits) {
            // Blocks this thread until the opening has ended or the time is up. The coroutine
            // resumes on the main loop, so `opened` is set only once the loop runs again below.
            withdrawPendingOpenings(std::chrono::seconds(30));
            // Withdrawn before it returned; the owner hears of no session.
            ASSERT_TRUE(
                vexa::MainLoop::runUntil([&] { return pending->opened.has_value(); }, std::chrono::seconds(30)));
            EXPECT_FALSE(pending->opened->session) << c.name;
            EXPECT_TRUE(contains(pending->opened->answer, "Start: given up")) << pending->opened->answer;
        } else {
            // The task goes with its owner, which cancels the opening; no one is left to receive a
            // result.
            pending.reset();
        }
        ASSERT_TRUE(BusStandIn::waitFor([&] { return portal.closed().size() == closedBefore + 2; },
                                        std::chrono::seconds(30)))
            << c.name;
        const auto closed = portal.closed();
        // The dialog is withdrawn first and the session closed after it. In the second case
        // `closedBefore` is 2, so entries 2 and 3 are compared.
        EXPECT_EQ(std::vector<std::string>(closed.begin() + long(closedBefore), closed.end()),
                  (std::vector<std::string>{request, session}))
            << c.name;
        // The answer coming after all reaches no one.
        portal.answerHeldStart();
        // Runs whatever the late answer may have queued, so that a second closing or a resumed
        // owner would show before the count is checked.
        vexa::MainLoop::drain();
        EXPECT_EQ(portal.closed().size(), closedBefore + 2) << c.name;
    }
}
