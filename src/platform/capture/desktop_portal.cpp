#include "platform/capture/desktop_portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/serial_queue.h"
#include "platform/capture/bus_session.h"
#include "platform/glib/handles.h"

namespace vexa::platform::capture {

namespace {

using glib::ErrorPtr;
using glib::VariantRef;

constexpr const char* portalService = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* remoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* screenCastInterface = "org.freedesktop.portal.ScreenCast";
// The dialog waits for the person; a portal that never answers is given up after this.
constexpr auto responseTimeout = std::chrono::minutes(2);

std::uint32_t portalCursorMode(CursorMode mode) {
    switch (mode) {
        case CursorMode::hidden:
            return 1;
        case CursorMode::embedded:
            return 2;
        case CursorMode::metadata:
            break;
    }
    return 4;
}

// The unique name as the portal writes it into object paths: ":1.42" becomes "1_42".
std::string pathElement(const char* uniqueName) {
    std::string out = uniqueName ? uniqueName : "";
    if (!out.empty() && out.front() == ':') out.erase(0, 1);
    std::replace(out.begin(), out.end(), '.', '_');
    return out;
}

std::optional<std::string> storedToken(const PortalRequest& request) {
    if (!request.keychain) return std::nullopt;
    const auto found = request.keychain->find({portalTokenService, request.tokenAccount, std::nullopt});
    if (!found || found->data.empty()) return std::nullopt;
    return std::string(found->data.begin(), found->data.end());
}

void storeToken(const PortalRequest& request, const std::string& token) {
    if (!request.keychain) return;
    const keychain::Bytes data(token.begin(), token.end());
    auto& keychain = *request.keychain;
    if (keychain.update({portalTokenService, request.tokenAccount, std::nullopt}, data, std::nullopt) ==
        keychain::Status::itemNotFound)
        keychain.add(portalTokenService, request.tokenAccount, {data, std::nullopt});
}

struct Response {
    std::uint32_t code = 2;
    VariantRef results;
};

}  // namespace

bool desktopPortalExists(const std::string& busAddress) {
    // The portal starts on its first call where the bus can start it.
    return busNameHasOwner(busAddress, portalService) || busNameActivatable(busAddress, portalService);
}

void forgetPortalConsent(keychain::Keychain& keychain, const std::string& tokenAccount) {
    keychain.remove({portalTokenService, tokenAccount, std::nullopt});
}

void OpeningCancel::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    changed_.notify_all();
}

bool OpeningCancel::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool OpeningCancel::waitFor(std::chrono::steady_clock::duration timeout, const std::function<bool()>& answered) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return cancelled_ || answered(); });
    return answered();
}

void OpeningCancel::settle(const std::function<void()>& change) {
    {
        std::lock_guard lock(mutex_);
        change();
    }
    changed_.notify_all();
}

namespace {
struct Openings {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::shared_ptr<OpeningCancel>> running;
};
Openings& openings() {
    // Never destroyed: an opening may still end while the process exits.
    static auto* all = new Openings();
    return *all;
}
}  // namespace

void withdrawPendingOpenings(std::chrono::milliseconds grace) {
    auto& all = openings();
    std::unique_lock lock(all.mutex);
    for (const auto& cancel : all.running) cancel->cancel();
    all.ended.wait_for(lock, grace, [&] { return all.running.empty(); });
}

namespace detail {
void runOpening(std::shared_ptr<OpeningCancel> cancel, std::function<void()> work) {
    auto& all = openings();
    {
        std::lock_guard lock(all.mutex);
        all.running.push_back(cancel);
    }
    // Never destroyed: its destructor would join a worker that may wait for the person; one dialog at a time.
    static auto* const queue = new SerialQueue("dev.quenmor.vexa.desktop-consent");
    queue->async([cancel, work = std::move(work)] {
        work();
        auto& all = openings();
        {
            std::lock_guard lock(all.mutex);
            std::erase(all.running, cancel);
        }
        all.ended.notify_all();
    });
}
}  // namespace detail

struct PortalDesktopSession::State {
    BusSession bus;
    std::shared_ptr<OpeningCancel> cancel = std::make_shared<OpeningCancel>();
    std::string sessionPath;
    std::vector<Stream> streams;
    unsigned nextToken = 0;

    // Calls a method that answers through a request object, and waits for the request's response. A cancel
    // while waiting withdraws the request, which takes the portal's dialog down.
    std::optional<Response> request(const char* interface, const char* method, GVariantBuilder* options,
                                    const std::function<GVariant*(GVariant* options)>& parameters,
                                    std::string& error) {
        if (cancel->isCancelled()) {
            g_variant_unref(g_variant_ref_sink(g_variant_builder_end(options)));
            error = std::string(method) + ": given up";
            return std::nullopt;
        }
        static std::atomic<unsigned> serial = 0;
        const std::string token = "vexa" + std::to_string(getpid()) + "_" + std::to_string(++serial);
        g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        const std::string path = std::string(portalPath) + "/request/" +
                                 pathElement(g_dbus_connection_get_unique_name(bus.connection())) + "/" + token;
        auto answer = std::make_shared<std::optional<Response>>();
        // Subscribed before the call, so that a quick answer is not missed.
        const auto subscription =
            bus.subscribe(portalService, "org.freedesktop.portal.Request", "Response", path,
                          [answer, cancel = cancel](const char*, GVariant* parameters) {
                              Response r;
                              GVariant* results = nullptr;
                              g_variant_get(parameters, "(u@a{sv})", &r.code, &results);
                              r.results = VariantRef::adopt(results);
                              cancel->settle([&] { *answer = std::move(r); });
                          });
        auto reply = bus.call(portalService, portalPath, interface, method, parameters(g_variant_builder_end(options)),
                              G_VARIANT_TYPE("(o)"), error);
        std::optional<Response> response;
        if (reply) {
            if (cancel->waitFor(responseTimeout, [&] { return answer->has_value(); })) {
                cancel->settle([&] { response = std::move(*answer); });
            } else {
                error = std::string(method) + (cancel->isCancelled() ? ": given up" : ": the portal gave no answer");
                std::string ignored;
                bus.call(portalService, path, "org.freedesktop.portal.Request", "Close", nullptr, nullptr, ignored);
            }
        }
        bus.unsubscribe(subscription);
        return response;
    }

    // Ends a failed opening: a response's code says whether the person refused.
    static PortalFailure failureOf(const std::optional<Response>& response, const char* method, std::string& error) {
        if (!response) return PortalFailure::failed;
        if (response->code == 1) {
            error = std::string(method) + ": the person refused";
            return PortalFailure::refused;
        }
        error = std::string(method) + ": the portal answered " + std::to_string(response->code);
        return PortalFailure::failed;
    }

    bool notify(const char* method, GVariant* tail) {
        if (bus.isClosed()) {
            g_variant_unref(g_variant_ref_sink(tail));
            return false;
        }
        // Each method takes the session and empty options ahead of its own arguments.
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE_TUPLE);
        g_variant_builder_add(&arguments, "o", sessionPath.c_str());
        g_variant_builder_add_value(&arguments, g_variant_new("a{sv}", nullptr));
        VariantRef rest = VariantRef::adopt(g_variant_ref_sink(tail));
        for (gsize i = 0; i < g_variant_n_children(rest.get()); ++i) {
            const auto child = VariantRef::adopt(g_variant_get_child_value(rest.get(), i));
            g_variant_builder_add_value(&arguments, child.get());
        }
        std::string error;
        return bool(bus.call(portalService, portalPath, remoteDesktopInterface, method,
                             g_variant_builder_end(&arguments), nullptr, error));
    }
};

PortalDesktopSession::PortalDesktopSession(std::unique_ptr<State> state) : s_(std::move(state)) {}

PortalDesktopSession::~PortalDesktopSession() { stop(); }

std::shared_ptr<PortalDesktopSession> PortalDesktopSession::open(const PortalRequest& request, std::string& error,
                                                                 PortalFailure& failure) {
    failure = PortalFailure::failed;
    auto s = std::make_unique<State>();
    if (request.cancel) s->cancel = request.cancel;
    if (!s->bus.connect(request.busAddress, error)) return nullptr;
    // A session the portal made for an opening that then failed is closed here, not left to the connection.
    struct CloseUnlessKept {
        std::unique_ptr<State>& s;
        ~CloseUnlessKept() {
            if (!s || s->sessionPath.empty()) return;
            std::string ignored;
            s->bus.call(portalService, s->sessionPath, "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                        ignored);
        }
    } closeUnlessKept{s};
    const char* sessionInterface = request.input ? remoteDesktopInterface : screenCastInterface;
    const auto withOptions = [](GVariant* options) { return g_variant_new("(@a{sv})", options); };

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string("vexa"));
    auto created = s->request(sessionInterface, "CreateSession", &options, withOptions, error);
    const gchar* handle = nullptr;
    if (!created || created->code != 0 ||
        !g_variant_lookup(created->results.get(), "session_handle", "&s", &handle)) {
        failure = State::failureOf(created, "CreateSession", error);
        if (created && created->code == 0) error = "CreateSession: the portal named no session";
        return nullptr;
    }
    s->sessionPath = handle;
    s->bus.subscribe(portalService, "org.freedesktop.portal.Session", "Closed", s->sessionPath,
                     [state = s.get()](const char*, GVariant*) { state->bus.markClosed(); });
    const auto onSession = [&](GVariant* options) {
        return g_variant_new("(o@a{sv})", s->sessionPath.c_str(), options);
    };

    // The token goes with the first selection that takes one: the devices on a remote desktop.
    const auto token = storedToken(request);
    const auto addPersistence = [&](GVariantBuilder* b) {
        g_variant_builder_add(b, "{sv}", "persist_mode", g_variant_new_uint32(2));  // until revoked
        if (token) g_variant_builder_add(b, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
    };
    if (request.input) {
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(1 | 2));  // keyboard, pointer
        addPersistence(&options);
        auto selected = s->request(remoteDesktopInterface, "SelectDevices", &options, onSession, error);
        if (!selected || selected->code != 0) {
            failure = State::failureOf(selected, "SelectDevices", error);
            return nullptr;
        }
    }
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(1));  // monitors
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(request.multipleMonitors));
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(portalCursorMode(request.cursor)));
    if (!request.input) addPersistence(&options);
    auto sources = s->request(screenCastInterface, "SelectSources", &options, onSession, error);
    if (!sources || sources->code != 0) {
        failure = State::failureOf(sources, "SelectSources", error);
        return nullptr;
    }

    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    auto started = s->request(sessionInterface, "Start", &options,
                              [&](GVariant* options) {
                                  return g_variant_new("(os@a{sv})", s->sessionPath.c_str(), "", options);
                              },
                              error);
    if (!started || started->code != 0) {
        failure = State::failureOf(started, "Start", error);
        // A refusal withdraws the consent the token stood for.
        if (failure == PortalFailure::refused && request.keychain)
            forgetPortalConsent(*request.keychain, request.tokenAccount);
        return nullptr;
    }
    if (const gchar* renewed = nullptr; g_variant_lookup(started->results.get(), "restore_token", "&s", &renewed))
        storeToken(request, renewed);

    // The streams the person chose, matched to the desktop's monitors by their place.
    const auto monitors = waylandMonitors(request.busAddress);
    GVariantIter* streams = nullptr;
    if (g_variant_lookup(started->results.get(), "streams", "a(ua{sv})", &streams)) {
        guint32 node = 0;
        GVariant* properties = nullptr;
        while (g_variant_iter_loop(streams, "(u@a{sv})", &node, &properties)) {
            gint32 x = 0, y = 0, width = 0, height = 0;
            g_variant_lookup(properties, "position", "(ii)", &x, &y);
            g_variant_lookup(properties, "size", "(ii)", &width, &height);
            Stream stream{{}, {{}, Rect{double(x), double(y), double(width), double(height)}, false}, node};
            for (const auto& monitor : monitors)
                if (monitor.bounds == stream.monitor.bounds) stream.monitor = monitor;
            s->streams.push_back(stream);
        }
        g_variant_iter_free(streams);
    }
    if (s->streams.empty()) {
        error = "Start: the portal offered no stream";
        return nullptr;
    }
    failure = PortalFailure::none;
    return std::shared_ptr<PortalDesktopSession>(new PortalDesktopSession(std::move(s)));
}

void PortalDesktopSession::stop() {
    if (!s_->bus.beginOwnStop()) return;
    std::string error;
    s_->bus.call(portalService, s_->sessionPath, "org.freedesktop.portal.Session", "Close", nullptr, nullptr, error);
    s_->bus.markClosed();
}

bool PortalDesktopSession::isClosed() const { return s_->bus.isClosed(); }
void PortalDesktopSession::onClosed(std::function<void()> closed) { s_->bus.onClosed(std::move(closed)); }
std::vector<DesktopSession::Stream> PortalDesktopSession::streams() const { return s_->streams; }

int PortalDesktopSession::openPipeWireRemote(std::string& error) {
    ErrorPtr failure;
    GUnixFDList* fds = nullptr;
    auto reply = VariantRef::adopt(g_dbus_connection_call_with_unix_fd_list_sync(
        s_->bus.connection(), portalService, portalPath, screenCastInterface, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", s_->sessionPath.c_str(), nullptr), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &fds, nullptr, glib::out(failure)));
    if (!reply) {
        error = answerOf(failure.get());
        if (fds) g_object_unref(fds);
        return -1;
    }
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    const int fd = fds ? g_unix_fd_list_get(fds, index, glib::out(failure)) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) error = "OpenPipeWireRemote: no descriptor";
    return fd;
}

bool PortalDesktopSession::pointerMotionAbsolute(const Stream& stream, double x, double y) {
    return s_->notify("NotifyPointerMotionAbsolute", g_variant_new("(udd)", stream.node, x, y));
}

bool PortalDesktopSession::pointerButton(std::int32_t evdevButton, bool down) {
    return s_->notify("NotifyPointerButton", g_variant_new("(iu)", evdevButton, guint32(down)));
}

bool PortalDesktopSession::pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) {
    return s_->notify("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
}

bool PortalDesktopSession::keyboardKeycode(std::uint32_t evdev, bool down) {
    return s_->notify("NotifyKeyboardKeycode", g_variant_new("(iu)", gint32(evdev), guint32(down)));
}

bool PortalDesktopSession::keyboardKeysym(std::uint32_t keysym, bool down) {
    return s_->notify("NotifyKeyboardKeysym", g_variant_new("(iu)", gint32(keysym), guint32(down)));
}

}  // namespace vexa::platform::capture

namespace vexa::platform::capture {

std::shared_ptr<DesktopSession> openDesktopSession(const DesktopSessionRequest& request, std::string& answer) {
    if (desktopPortalExists(request.busAddress)) {
        PortalRequest portal;
        portal.busAddress = request.busAddress;
        portal.input = request.input;
        portal.multipleMonitors = request.monitors.size() > 1;
        portal.cursor = request.cursor;
        portal.keychain = request.keychain ? request.keychain : keychain::systemKeychain();
        portal.tokenAccount = request.input ? "remote-desktop" : "screen-cast";
        portal.cancel = request.cancel;
        PortalFailure failure = PortalFailure::none;
        auto session = PortalDesktopSession::open(portal, answer, failure);
        if (!session) return nullptr;
        // The person picks in the portal's dialog: another monitor than the one asked for is no recording of it.
        for (const auto& monitor : request.monitors) {
            const auto streams = session->streams();
            if (std::none_of(streams.begin(), streams.end(),
                             [&](const DesktopSession::Stream& s) { return s.monitor.connector == monitor.connector; })) {
                answer = "the portal shares another monitor than " + monitor.connector;
                return nullptr;
            }
        }
        return session;
    }
    auto session = MutterDesktopSession::open(request.busAddress, answer);
    if (!session) return nullptr;
    for (const auto& monitor : request.monitors)
        if (!session->recordMonitor(monitor, request.cursor, answer)) return nullptr;
    if (!session->start(answer)) return nullptr;
    return session;
}

Task<OpenedDesktopSession> openDesktopSessionOffMainLoop(DesktopSessionRequest request) {
    auto cancel = std::make_shared<OpeningCancel>();
    request.cancel = cancel;
    auto opening = openOffMainLoop<OpenedDesktopSession>(cancel, [request] {
        OpenedDesktopSession opened;
        opened.session = openDesktopSession(request, opened.answer);
        return opened;
    });
    auto opened = co_await std::move(opening);
    co_return std::move(opened);
}

}  // namespace vexa::platform::capture
