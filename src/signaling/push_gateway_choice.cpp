/*
 * Reads the text of a gateway's authority, and applies or removes the gateway a person chose. The
 * file reader and the stream reader each hand a small read function to one loop, which bounds the
 * size and words the refusals. The variant for windows runs the file reader on a queue and posts
 * the outcome to the main loop. A change reaches the gateway object only after its settings were
 * accepted, and a removal clears the defaults before the gateway reads its settings from them
 * again.
 */
#include "signaling/push_gateway_choice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/main_loop.h"
#include "base/serial_queue.h"
#include "base/strings.h"
#include "signaling/client.h"

namespace vexa::signaling {

namespace {

// Up to one byte past the bound from `read` (a count, 0 at the end, less than 0 on failure).
std::expected<std::string, std::string> readBounded(const std::function<long(char*, std::size_t)>& read,
                                                    const std::string& name) {
    std::string text;
    char chunk[65536];
    while (text.size() <= maximumAuthorityFileBytes) {
        // The request is never for zero bytes, whose result of 0 would look like the end. With
        // exactly 1048576 bytes held it asks for one more: 0 then means the text just fits, while
        // a byte makes 1048577, ends the loop and refuses it.
        const long count = read(chunk, std::min(sizeof chunk, maximumAuthorityFileBytes + 1 - text.size()));
        if (count < 0) return std::unexpected(localizedFormat("push.gateway.authority.unreadable", {name}));
        if (count == 0) return text;
        text.append(chunk, std::size_t(count));
    }
    return std::unexpected(localizedFormat("push.gateway.authority.too.large", {name}));
}

SerialQueue& authorityQueue() {
    static SerialQueue queue("dev.quenmor.vexa.gateway-authority");
    return queue;
}

}  // namespace

std::expected<std::string, std::string> readAuthorityFile(const std::string& path) {
    // Without O_NONBLOCK, opening a pipe that has no writer would hang here. O_NOCTTY keeps a
    // terminal device from becoming the controlling terminal, and O_CLOEXEC keeps the descriptor
    // out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(localizedFormat("push.gateway.authority.unreadable", {path}));
    // Only the opening was not to wait: a pipe's writer is then read to its end.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto text = readBounded(
        [fd](char* into, std::size_t size) {
            ssize_t count;
            // A signal may interrupt the read before a byte arrives; that is retried, not reported
            // as an unreadable file.
            do {
                count = ::read(fd, into, size);
            } while (count < 0 && errno == EINTR);
            return long(count);
        },
        path);
    ::close(fd);
    return text;
}

std::expected<std::string, std::string> readAuthorityText(std::istream& in, const std::string& name) {
    return readBounded(
        [&in](char* into, std::size_t size) {
            // A short last read sets the stream's fail bit but not its bad bit, so its bytes still
            // count; the next call extracts nothing and gives 0, the end.
            in.read(into, std::streamsize(size));
            if (in.bad()) return -1L;
            return long(in.gcount());
        },
        name);
}

void readAuthorityFileOffMainThread(std::string path, std::weak_ptr<void> owner,
                                    std::function<void(std::expected<std::string, std::string>)> done) {
    authorityQueue().async([path = std::move(path), owner = std::move(owner), done = std::move(done)]() mutable {
        auto text = readAuthorityFile(path);
        MainLoop::post([text = std::move(text), owner = std::move(owner), done = std::move(done)]() mutable {
            // Checked when the outcome arrives, on the main thread. The weak pointer does not keep
            // the owner alive during a slow read; if it is gone, the outcome is dropped.
            if (!owner.expired()) done(std::move(text));
        });
    });
}

std::optional<std::string> changePushGateway(UserDefaults& defaults, PushGateway& gateway,
                                             std::string_view address,
                                             const std::optional<std::string>& authorityPEM,
                                             const std::filesystem::path& folder) {
    if (address.empty()) return localized("push.gateway.none");
    auto settings = GatewaySettings::configure(defaults, address, authorityPEM, folder);
    if (!settings) return settings.error();
    gateway.setSettings(*settings);
    return std::nullopt;
}

void removePushGateway(UserDefaults& defaults, PushGateway& gateway, const std::filesystem::path& folder) {
    // A file elsewhere is the person's own: only the app's copy goes.
    if (auto copy = defaults.string("push.gateway.trustedAuthorities");
        copy && std::filesystem::path(*copy).parent_path() == folder)
        ::unlink(copy->c_str());
    for (const char* key : {"push.gateway.production", "push.gateway.development", "push.gateway.trustedAuthorities"})
        defaults.remove(key);
    gateway.setSettings(GatewaySettings::fromDefaults(defaults));
}

}  // namespace vexa::signaling
