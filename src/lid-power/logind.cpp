/*
 * Makes blocking D-Bus calls to logind and the bus daemon and turns their replies into optional
 * values, with a reason text when one fails. Logind issues the calls, and isConsoleUser builds on
 * its seat0 lookup to decide whether a uid is the one at the console. LogindSleep owns a single
 * inhibitor descriptor, and keeping it open is what holds sleep off. Changing the state and
 * proving the change are separate steps: setDisabled takes or closes the descriptor, then
 * confirmEffective polls logind's own list until it agrees.
 */
#include "lid-power/logind.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa::lidpower {

namespace {

constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";

// Consumes `error`, so the caller must not use it afterwards. A null `error` still gives a text: a
// reply that brought no descriptor list ends as "Inhibit descriptor: failed".
void takeError(GError* error, const char* what, std::string* why) {
    if (why) *why = std::string(what) + ": " + (error ? error->message : "failed");
    if (error) g_error_free(error);
}

}  // namespace

// Takes a reference of its own on the connection, dropped by the destructor, so the caller's
// reference may go first.
Logind::Logind(GDBusConnection* bus, std::chrono::milliseconds timeout)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), timeoutMs_(static_cast<int>(timeout.count())) {}

Logind::~Logind() { g_object_unref(bus_); }

// The caller must unref the returned reply. GDBus fails the call when the reply is not of
// `replyType`, which is why callers can unpack it with a fixed format string.
GVariant* Logind::call(const char* destination, const char* path, const char* interface, const char* method,
                       GVariant* parameters, const GVariantType* replyType, std::string* why) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, destination, path, interface, method, parameters, replyType,
                                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs_, nullptr, &error);
    if (!reply) takeError(error, method, why);
    return reply;
}

// On success `*value` is a reference the caller must drop and the result is its type string. On
// failure `*value` is left untouched.
std::optional<std::string> Logind::property(const char* path, const char* interface, const char* name, GVariant** value,
                                            std::string* why) {
    GVariant* reply = call(login1, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), why);
    if (!reply) return std::nullopt;
    g_variant_get(reply, "(v)", value);
    g_variant_unref(reply);
    return std::string(g_variant_get_type_string(*value));
}

std::optional<std::vector<Inhibitor>> Logind::listInhibitors(std::string* why) {
    GVariant* reply =
        call(login1, managerPath, managerInterface, "ListInhibitors", nullptr, G_VARIANT_TYPE("(a(ssssuu))"), why);
    if (!reply) return std::nullopt;
    std::vector<Inhibitor> list;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(ssssuu))", &iter);
    const char *what, *who, *reason, *mode;
    guint32 uid, pid;
    // The "&s" strings are borrowed from the reply, so each entry is copied into the list before
    // the reply is released.
    while (g_variant_iter_next(iter, "(&s&s&s&suu)", &what, &who, &reason, &mode, &uid, &pid))
        list.push_back({what, who, reason, mode, static_cast<uid_t>(uid), static_cast<pid_t>(pid)});
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return list;
}

std::optional<int> Logind::inhibit(const std::string& what, const std::string& who, const std::string& reason,
                                   const std::string& mode, std::string* why) {
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    // The "(h)" reply carries only an index. The descriptor itself travels beside the message in a
    // descriptor list, which call() has no way to return.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, login1, managerPath, managerInterface, "Inhibit",
        g_variant_new("(ssss)", what.c_str(), who.c_str(), reason.c_str(), mode.c_str()), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, timeoutMs_, nullptr, &fds, nullptr, &error);
    if (!reply) {
        takeError(error, "Inhibit", why);
        return std::nullopt;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (fds) {
        // This duplicates the descriptor, so the result outlives the list and belongs to the
        // caller. Releasing the list closes its own copy; left open, that copy would keep the
        // inhibitor alive after the caller closed the other.
        fd = g_unix_fd_list_get(fds, index, &error);
        g_object_unref(fds);
    }
    if (fd < 0) {
        takeError(error, "Inhibit descriptor", why);
        return std::nullopt;
    }
    return fd;
}

std::optional<SeatUser> Logind::seat0ActiveUser(std::string* why) {
    // An empty reason is how "nobody active" is told from a failure, so text from an earlier call
    // must not remain.
    if (why) why->clear();
    GVariant* reply = call(login1, managerPath, managerInterface, "GetSeat", g_variant_new("(s)", "seat0"),
                           G_VARIANT_TYPE("(o)"), why);
    if (!reply) return std::nullopt;
    const char* seatPath = nullptr;
    g_variant_get(reply, "(&o)", &seatPath);
    const std::string seat = seatPath;
    g_variant_unref(reply);

    GVariant* value = nullptr;
    if (!property(seat.c_str(), "org.freedesktop.login1.Seat", "ActiveSession", &value, why)) return std::nullopt;
    std::string session;
    // A property arrives as a variant of whatever type the service chose, which the "(v)" reply
    // check does not cover, so the type is tested before unpacking.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("(so)"))) {
        const char *id, *path;
        g_variant_get(value, "(&s&o)", &id, &path);
        session = path;
    }
    g_variant_unref(value);
    if (session.empty()) {
        if (why) *why = "ActiveSession has an unexpected type";
        return std::nullopt;
    }
    if (session == "/") return std::nullopt;  // nobody active; `why` stays empty

    SeatUser user;
    if (!property(session.c_str(), "org.freedesktop.login1.Session", "Class", &value, why)) return std::nullopt;
    // A Class that is not a string leaves sessionClass empty, which isConsoleUser then turns down.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) user.sessionClass = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    if (!property(session.c_str(), "org.freedesktop.login1.Session", "User", &value, why)) return std::nullopt;
    const bool typed = g_variant_is_of_type(value, G_VARIANT_TYPE("(uo)"));
    if (typed) {
        guint32 uid = 0;
        const char* path = nullptr;
        g_variant_get(value, "(u&o)", &uid, &path);
        user.uid = uid;
    }
    g_variant_unref(value);
    if (!typed) {
        if (why) *why = "session User has an unexpected type";
        return std::nullopt;
    }
    return user;
}

std::optional<uid_t> Logind::connectionUid(const std::string& sender, std::string* why) {
    // Asks the bus daemon rather than the sender: the bus took the uid from the socket when the
    // peer connected.
    GVariant* reply =
        call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionCredentials",
             g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(a{sv})"), why);
    if (!reply) return std::nullopt;
    GVariant* credentials = g_variant_get_child_value(reply, 0);
    guint32 uid = 0;
    const bool found = g_variant_lookup(credentials, "UnixUserID", "u", &uid);
    g_variant_unref(credentials);
    g_variant_unref(reply);
    if (!found) {
        if (why) *why = "no UnixUserID for " + sender;
        return std::nullopt;
    }
    return static_cast<uid_t>(uid);
}

// The seat is judged before the uid, so the reason names the first rule that failed: root calling
// while a greeter is active is told about the class.
bool isConsoleUser(Logind& logind, uid_t uid, std::string* why) {
    std::string error;
    const auto user = logind.seat0ActiveUser(&error);
    if (!user) {
        if (why) *why = error.empty() ? "nobody is active on seat0" : error;
        return false;
    }
    if (user->sessionClass != "user") {
        if (why) *why = "seat0's active session is of class " + user->sessionClass;
        return false;
    }
    // Needed even with the comparison below, which would let root through if root's own session
    // were the active one.
    if (uid == 0) {
        if (why) *why = "root is never served";
        return false;
    }
    if (uid != user->uid) {
        if (why) *why = "seat0 belongs to uid " + std::to_string(user->uid);
        return false;
    }
    return true;
}

LogindSleep::LogindSleep(Logind& logind, std::function<void(std::chrono::milliseconds)> sleep)
    : logind_(logind), sleep_(std::move(sleep)) {}

LogindSleep::~LogindSleep() {
    if (fd_ >= 0) close(fd_);
}

// No value means logind could not be asked; false means it answered without our entry. The list is
// read rather than fd_, so an entry under the same name from another process counts too.
std::optional<bool> LogindSleep::readDisabled() {
    lastError_.clear();
    const auto list = logind_.listInhibitors(&lastError_);
    if (!list) return std::nullopt;
    // Only our own entry counts: a desktop's lid inhibitor is not ours to undo, and counting it would
    // stop us inhibiting while it lasts.
    for (const auto& entry : *list)
        if (entry.who == inhibitorWho) return true;
    return false;
}

bool LogindSleep::setDisabled(bool disabled) {
    lastError_.clear();
    if (!disabled) {
        if (fd_ < 0) return true;
        const int result = close(fd_);
        // Forgotten even when close fails, because Linux has released the number by then and a
        // second close could hit an unrelated file.
        fd_ = -1;
        if (result != 0) lastError_ = std::string("closing the inhibitor: ") + std::strerror(errno);
        return result == 0;
    }
    if (fd_ >= 0) return true;
    const auto fd = logind_.inhibit(inhibitorWhat, inhibitorWho, "Keeping the computer awake with its lid closed",
                                    "block", &lastError_);
    if (!fd) return false;
    fd_ = *fd;
    return true;
}

// logind drops an entry a moment after its descriptor closes, so one read is not proof. The 21
// reads have 20 pauses of 100 ms between them, 2 s of waiting plus the time of the calls.
bool LogindSleep::confirmEffective(bool expected) {
    constexpr int reads = 21;
    lastError_.clear();
    for (int i = 0; i < reads; ++i) {
        if (i > 0) sleep_(std::chrono::milliseconds(100));
        const auto state = readDisabled();
        if (!state) return false;
        if (*state == expected) return true;
    }
    lastError_ = expected ? "our inhibitor is not listed" : "our inhibitor is still listed";
    return false;
}

// The four functions capture `this`, so the result must not be used after this object is gone.
SleepControl LogindSleep::control() {
    return {[this] { return readDisabled(); }, [this](bool disabled) { return setDisabled(disabled); },
            [this](bool expected) { return confirmEffective(expected); }, [this] { return lastError_; }};
}

}  // namespace vexa::lidpower
