#include "browser/socks_handshake.h"

#include <arpa/inet.h>
#include <glib.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "browser/socket_deadline.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

// The answer is built inside its own frame: g++ 12 places a byte buffer that a coroutine initialises
// before its first suspension outside the frame, and frees it twice.
Task<void> sendPair(std::shared_ptr<BrowserSocket> socket, std::uint8_t first, std::uint8_t second) {
    Bytes answer;
    answer.push_back(first);
    answer.push_back(second);
    co_await socket->send(std::move(answer));
}

std::optional<std::string> hostText(std::uint8_t addressType, const Bytes& address) {
    if (addressType == 3) {
        std::string text(address.begin(), address.end());
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
        return text;
    }
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(addressType == 1 ? AF_INET : AF_INET6, address.data(), text, sizeof text)) return std::nullopt;
    return std::string(text);
}

// In constant time once the lengths match, so a client cannot find the secret byte by byte.
bool sameSecret(const Bytes& given, const std::string& expected) {
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

Task<SOCKSDestination> handshakeSteps(std::shared_ptr<BrowserSocket> socket, std::string user, std::string password);

}  // namespace

Task<Bytes> readExactly(std::size_t count, std::shared_ptr<BrowserSocket> socket) {
    Bytes collected;
    collected.reserve(count);
    while (collected.size() < count) {
        std::optional<Bytes> chunk = co_await socket->read(count - collected.size());
        if (!chunk || chunk->empty()) throw URLError(URLErrorCode::networkConnectionLost);
        collected.insert(collected.end(), chunk->begin(), chunk->end());
    }
    // Moved, not named: g++ 12 returns a named local of a coroutine wrongly (a frame buffer that points
    // at the stack).
    co_return std::move(collected);
}

Task<void> sendSOCKSReply(std::shared_ptr<BrowserSocket> socket, SOCKSReply code) {
    Bytes reply(10, 0);
    reply[0] = 0x05;
    reply[1] = static_cast<std::uint8_t>(code);
    reply[3] = 0x01;
    co_await socket->send(std::move(reply));
}

Task<SOCKSDestination> socksHandshake(std::shared_ptr<BrowserSocket> socket, std::string user, std::string password,
                                      std::shared_ptr<Clock> clock, Duration limit) {
    return withSocketDeadline(handshakeSteps(socket, std::move(user), std::move(password)), socket, std::move(clock),
                              limit);
}

namespace {

Task<SOCKSDestination> handshakeSteps(std::shared_ptr<BrowserSocket> socket, std::string user, std::string password) {
    auto greeting = co_await readExactly(2, socket);
    std::size_t methodCount = greeting[0] == 5 ? greeting[1] : 0;
    auto methods = co_await readExactly(methodCount, socket);
    if (methodCount == 0 || std::find(methods.begin(), methods.end(), 0x02) == methods.end()) {
        co_await sendPair(socket, 0x05, 0xFF);
        throw URLError(URLErrorCode::userAuthenticationRequired);
    }
    co_await sendPair(socket, 0x05, 0x02);

    auto credentials = co_await readExactly(2, socket);
    if (credentials[0] != 1) throw URLError(URLErrorCode::userAuthenticationRequired);
    auto givenUser = co_await readExactly(credentials[1], socket);
    auto passwordLength = co_await readExactly(1, socket);
    auto givenPassword = co_await readExactly(passwordLength[0], socket);
    // Both compared whatever the first gives.
    const bool userMatches = sameSecret(givenUser, user);
    const bool passwordMatches = sameSecret(givenPassword, password);
    const bool accepted = userMatches && passwordMatches;
    co_await sendPair(socket, 0x01, accepted ? 0x00 : 0x01);
    if (!accepted) throw URLError(URLErrorCode::userAuthenticationRequired);

    auto request = co_await readExactly(4, socket);
    if (request[0] != 5 || request[1] != 1 || request[2] != 0) {
        co_await sendSOCKSReply(socket, SOCKSReply::commandNotSupported);
        throw URLError(URLErrorCode::unsupportedURL);
    }
    std::uint8_t addressType = request[3];
    if (addressType != 1 && addressType != 3 && addressType != 4) {
        co_await sendSOCKSReply(socket, SOCKSReply::addressTypeNotSupported);
        throw URLError(URLErrorCode::badURL);
    }
    auto nameLength = co_await readExactly(addressType == 3 ? 1 : 0, socket);
    auto address = co_await readExactly(addressType == 1 ? 4 : addressType == 4 ? 16 : nameLength[0], socket);
    auto portBytes = co_await readExactly(2, socket);
    auto port = static_cast<std::uint16_t>(portBytes[0] << 8 | portBytes[1]);
    auto host = hostText(addressType, address);
    if (!host || host->empty() || port == 0) throw URLError(URLErrorCode::badURL);
    co_return SOCKSDestination{*host, port};
}

}  // namespace

}  // namespace vexa::browser
