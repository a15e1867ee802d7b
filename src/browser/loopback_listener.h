#pragma once
// A listener on this machine's loopback interface only: with a host, on that address alone (the local
// proxy, on the port the system chooses for port 0); without one, on 127.0.0.1 and ::1 (IPv6 only) at
// the given port (the bindings of loopback ports). With a TLS identity every connection is a TLS server connection
// that offers only the application protocol "http/1.1".
//
// Sockets are bound with SO_REUSEADDR (never SO_REUSEPORT): without it, a port whose listener just
// stopped could not be bound again while its last connections sit in TIME_WAIT, which shows as
// "port in use" for a minute after the gateway restarts. Two live listeners still cannot share a port.
//
// At most `maximumConnections` accepted connections of one connecting user are open at a time; one beyond
// them is closed as it arrives, so a local program cannot spend the descriptors of the app through a
// listener, and another user's program cannot take the slots of this user's own web views.
//
//   made --start--> ready --stop / accept failure--> ended
// A start fails with the bind error (EADDRINUSE for a port in use). A failure after readiness goes to
// `onFailure`; a stop reports nothing. Main thread only.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/task.h"
#include "browser/loopback_tls.h"
#include "platform/net/browser_socket.h"

typedef struct _GSocketListener GSocketListener;
typedef struct _GCancellable GCancellable;

namespace vexa::browser {

using platform::net::BrowserSocket;

class BrowserLoopbackListener : public std::enable_shared_from_this<BrowserLoopbackListener> {
public:
    // The connection, and the user whose program opened it (none when the kernel does not say, as for a
    // connection whose opener has closed it already: those share one set of slots).
    using Accept = std::function<void(std::shared_ptr<BrowserSocket>, std::optional<uid_t>)>;

    // URLError badURL for a host that is not a loopback address.
    static std::shared_ptr<BrowserLoopbackListener> create(std::optional<std::string> host, std::uint16_t port,
                                                           std::shared_ptr<BrowserLoopbackTLS> tls);
    BrowserLoopbackListener(std::optional<std::string> host, std::uint16_t port,
                            std::shared_ptr<BrowserLoopbackTLS> tls);
    ~BrowserLoopbackListener();
    BrowserLoopbackListener(const BrowserLoopbackListener&) = delete;
    BrowserLoopbackListener& operator=(const BrowserLoopbackListener&) = delete;

    // Binds and returns once connections are accepted; each goes to `accept` on the main thread.
    // SystemError with the bind's errno (EADDRINUSE), CancellationError when stopped first.
    static Task<void> start(std::weak_ptr<BrowserLoopbackListener> weak, Accept accept);
    // The same for a caller that does not ask who connected.
    static Task<void> start(std::weak_ptr<BrowserLoopbackListener> weak,
                            std::function<void(std::shared_ptr<BrowserSocket>)> accept);
    void stop();

    std::function<void(std::exception_ptr)> onFailure;
    bool ready() const { return ready_; }
    // The port obtained (the system's choice when made with port 0).
    std::uint16_t port() const { return port_; }
    // Connections handed to `accept` that are still open: all of them, or those of one owner.
    std::size_t openConnections();
    std::size_t openConnections(const std::optional<uid_t>& owner);

    static constexpr std::size_t maximumConnections = 64;

private:
    static Task<void> acceptLoop(std::weak_ptr<BrowserLoopbackListener> weak, GSocketListener* listener,
                                 GCancellable* cancellable);
    void bind();
    void fail(std::exception_ptr error);

    std::optional<std::string> host_;
    std::uint16_t port_;
    std::shared_ptr<BrowserLoopbackTLS> tls_;
    GSocketListener* listener_;
    GCancellable* cancellable_;
    Accept accept_;
    struct Accepted {
        std::weak_ptr<BrowserSocket> socket;
        std::optional<uid_t> owner;
    };
    std::vector<Accepted> accepted_;
    bool ready_ = false;
    bool stopped_ = false;
    ScopedTask acceptTask_;
};

}  // namespace vexa::browser
