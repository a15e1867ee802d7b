/*
 * Tests the inspection from single candidate lines up to a whole run over real sockets. The
 * parsing tests are tables of input and expected result. For the check itself, libnice's STUN
 * agent validates the request and signs the answer, so the hand-built messages are measured
 * against an independent implementation. The last inspection test puts that agent behind a UDP
 * socket on its own thread and drives the coroutine through the main loop.
 */
#include "diagnostics/candidate_inspection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stun/stunagent.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "diagnostics/big_endian.h"
#include "platform/crypto/crypto.h"
#include "platform/net/lan_interface_addresses.h"

namespace vexa::diagnostics {
namespace {

using ID = ConnectivityCheck::TransactionID;

// The table holds both ends of the range, 1024 accepted with 1023 and 65536 refused, and the
// spellings of a number: one plus sign and leading zeros pass, while two signs, a minus, a
// trailing letter or an overflow do not. Tabs and runs of blanks separate fields like a single
// space. The same srflx line appears with and without gateway mapping, so the flag alone decides.
TEST(CandidatePort, ReadsHostPortsAndWithGatewayMappingTheServerReflexiveRport) {
    struct Case {
        std::string line;
        bool forGatewayMapping;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host", false, 50000},
        {"a=candidate:1 1 UDP 2122260223 192.168.1.20 50000 typ host", false, 50000},
        {"a=candidate:1\t1\t udp 2122260223 192.168.1.20 +50000 typ host", false, 50000},
        {"a=candidate:1 1 udp 2122260223 192.168.1.20 1024 typ host", false, 1024},
        {"a=candidate:1 1 udp 2122260223 192.168.1.20 1023 typ host", false, std::nullopt},
        {"a=candidate:1 1 udp 2122260223 192.168.1.20 65536 typ host", false, std::nullopt},
        {"a=candidate:1 1 udp 2122260223 192.168.1.20 0050000 typ host", false, 50000},
        {"a=candidate:1 1 udp 2122260223 192.168.1.20 99999999999 typ host", false, std::nullopt},
        {"a=candidate:1 1 udp 2122260223 192.168.1.20 ++50000 typ host", false, std::nullopt},
        {"a=candidate:1 1 udp 2122260223 192.168.1.20 -50000 typ host", false, std::nullopt},
        {"a=candidate:1 1 udp 2122260223 192.168.1.20 5000x typ host", false, std::nullopt},
        {"a=candidate:1 1 tcp 2122260223 192.168.1.20 50000 typ host", false, std::nullopt},
        {"a=candidate:1 2 udp 2122260223 192.168.1.20 50000 typ host", false, std::nullopt},
        {"a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ relay", true, std::nullopt},
        {"a=candidate:1 1 udp 1 81.2.69.160 40000 typ srflx raddr 192.168.1.20 rport 50001", false, std::nullopt},
        {"a=candidate:1 1 udp 1 81.2.69.160 40000 typ srflx raddr 192.168.1.20 rport 50001", true, 50001},
        {"a=candidate:1 1 udp 1 81.2.69.160 40000 typ srflx raddr 192.168.1.20 rport", true, std::nullopt},
        {"a=candidate:1 1 udp 1 81.2.69.160 40000 typ srflx", true, std::nullopt},
        {"candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host", false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(candidatePort(c.line, c.forGatewayMapping), c.port) << c.line;
}

// Most cases put a valid line first, so falling back to it when the last line is invalid would
// show up as a value where none is expected.
TEST(IceCredential, OnlyTheLastLineWithThePrefixDecides) {
    const std::string good = "a=ice-ufrag:abcd";
    // The lengths on both sides of the upper limit are here, 256 and 257. The literal with \x7f is
    // split in two because the "d" after it is a hex digit and would otherwise be read as part of
    // the escape.
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> value;
    } cases[] = {
        {{good}, "abcd"},
        {{good, "a=ice-ufrag:wxyz"}, "wxyz"},
        {{good, "a=ice-ufrag:abc"}, std::nullopt},
        {{good, "a=ice-ufrag:" + std::string(257, 'a')}, std::nullopt},
        {{"a=ice-ufrag:" + std::string(256, 'a')}, std::string(256, 'a')},
        {{good, "a=ice-ufrag:ab cd"}, std::nullopt},
        {{good, "a=ice-ufrag:ab:cd"}, std::nullopt},
        {{good, "a=ice-ufrag:ab\x7f" "d"}, std::nullopt},
        {{"a=ice-pwd:abcd"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(iceCredential("a=ice-ufrag:", c.lines), c.value) << c.lines.size();
}

// Ends in CRLF as in a real description, so the tests also cover the removal of the carriage
// return.
std::string hostLine(int port) {
    return "a=candidate:1 1 udp 2122260223 192.168.1.20 " + std::to_string(port) + " typ host\r\n";
}

TEST(ProbeTargets, ReadsCredentialsRoleAndDistinctPorts) {
    const std::string credentials = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\n";
    // Consecutive port numbers, so every line adds a distinct port and the count reaches the limit
    // exactly.
    const auto manyPorts = [&](int count) {
        std::string text = credentials;
        for (int i = 0; i < count; ++i) text += hostLine(40000 + i);
        return text;
    };
    // No ports means that the whole description must be refused. For sixteen ports the vector of
    // zeros gives only the expected count, not the numbers.
    struct Case {
        const char* name;
        std::string description;
        std::optional<std::vector<std::uint16_t>> ports;
        bool controlled = false;
    } cases[] = {
        {"one port", credentials + hostLine(40000), std::vector<std::uint16_t>{40000}},
        {"duplicate ports are probed once", credentials + hostLine(40000) + hostLine(40000) + hostLine(40001),
         std::vector<std::uint16_t>{40000, 40001}},
        {"actpass makes us controlled", credentials + "a=setup:actpass\r\n" + hostLine(40000),
         std::vector<std::uint16_t>{40000}, true},
        {"other setup stays controlling", credentials + "a=setup:active\r\n" + hostLine(40000),
         std::vector<std::uint16_t>{40000}},
        {"sixteen ports", manyPorts(16), std::vector<std::uint16_t>(16)},
        {"seventeen ports", manyPorts(17), std::nullopt},
        {"no usable candidate", credentials + "a=candidate:1 1 tcp 1 192.168.1.20 40000 typ host\r\n", std::nullopt},
        {"no password", "a=ice-ufrag:abcd\r\n" + hostLine(40000), std::nullopt},
        {"an invalid last fragment", credentials + "a=ice-ufrag:abc\r\n" + hostLine(40000), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto targets = ProbeTargets::of(c.description, false);
        // Stops the test on a mismatch, since the lines below read both optionals.
        ASSERT_EQ(targets.has_value(), c.ports.has_value()) << c.name;
        if (!targets) continue;
        EXPECT_EQ(targets->userFragment, "abcd");
        EXPECT_EQ(targets->password, "0123456789abcdefghijkl");
        EXPECT_EQ(targets->controlled, c.controlled) << c.name;
        EXPECT_EQ(targets->ports.size(), c.ports->size()) << c.name;
        // The sixteen-port case has placeholder zeros, so its ports are compared by number only.
        if (c.ports->size() < 16) {
            EXPECT_EQ(targets->ports, *c.ports) << c.name;
        }
    }
}

TEST(ProbeTargets, InspectsAtMostSixtyFourKiB) {
    const std::string head = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\n" + hostLine(40000);
    for (const auto& [size, inspected] : {std::pair{65536u, true}, std::pair{65537u, false}}) {
        // Newlines fill the text to exactly the wanted size and add only empty lines, so the two
        // inputs differ in nothing but the one byte over the limit.
        const auto text = head + std::string(size - head.size(), '\n');
        EXPECT_EQ(ProbeTargets::of(text, false).has_value(), inspected) << size;
    }
}

// libnice's own STUN agent stands for the engine's ICE agent on the other end.
struct NiceAgent {
    StunAgent agent;
    // libnice reads this list up to the closing zero and keeps the pointer, hence the static
    // storage. The two ICE role attributes are not in it; their types lie in the range a STUN
    // receiver may leave unknown, so the check still validates.
    static constexpr std::uint16_t known[] = {STUN_ATTRIBUTE_USERNAME, STUN_ATTRIBUTE_PRIORITY,
                                              STUN_ATTRIBUTE_MESSAGE_INTEGRITY, STUN_ATTRIBUTE_FINGERPRINT,
                                              STUN_ATTRIBUTE_USE_CANDIDATE, 0};
    std::string password;
    std::string username;

    explicit NiceAgent(std::string pwd) : password(std::move(pwd)) {
        // With these flags libnice wants both a valid MESSAGE-INTEGRITY and a FINGERPRINT, so one
        // success covers the HMAC, the CRC and both length settings of the request.
        stun_agent_init(&agent, known, STUN_COMPATIBILITY_RFC5389,
                        static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                         STUN_AGENT_USAGE_USE_FINGERPRINT));
    }
    // Called by libnice during validation to ask for the key. It hands out a pointer into
    // password, which outlives the call, and notes the username for the test to compare.
    static bool validate(StunAgent*, StunMessage*, std::uint8_t* user, std::uint16_t length, std::uint8_t** key,
                         std::size_t* keyLength, void* self) {
        auto& me = *static_cast<NiceAgent*>(self);
        me.username.assign(reinterpret_cast<char*>(user), length);
        *key = reinterpret_cast<std::uint8_t*>(me.password.data());
        *keyLength = me.password.size();
        // Any username is accepted, so only the password decides whether a check is valid.
        return true;
    }
    // The agent's answer, success or error, signed with its password; nothing when it refuses the check.
    std::optional<Bytes> answer(Bytes request, bool error = false) {
        // The message refers to the bytes of request, which is a parameter by value and so lives
        // until the answer is built.
        StunMessage message;
        if (stun_agent_validate(&agent, &message, request.data(), request.size(), validate, this) !=
            STUN_VALIDATION_SUCCESS)
            return std::nullopt;
        std::uint8_t buffer[1024];
        StunMessage response;
        if (error) {
            // A role conflict is an answer an ICE agent can give to a genuine check, and it is
            // signed like a success.
            stun_agent_init_error(&agent, &response, buffer, sizeof buffer, &message, STUN_ERROR_ROLE_CONFLICT);
        } else {
            stun_agent_init_response(&agent, &response, buffer, sizeof buffer, &message);
            // The mapped address is fixed: a success response carries one, but the code under test
            // does not read it.
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_port = htons(40000);
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sockaddr_storage storage{};
            std::memcpy(&storage, &from, sizeof from);
            stun_message_append_xor_addr(&response, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &storage, sizeof from);
        }
        // Adds the integrity and fingerprint attributes and returns the finished size, which is
        // why only that much of the buffer is copied.
        const auto size = stun_agent_finish_message(&agent, &response,
                                                    reinterpret_cast<const std::uint8_t*>(password.data()),
                                                    password.size());
        return Bytes(buffer, buffer + size);
    }
};

// Twelve different bytes, 0xA0 to 0xAB, so a shifted or partial comparison of ids would not go
// unnoticed.
ID someID() {
    ID id;
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
    return id;
}

// Fragment and tie-breaker are fixed, so two calls with the same arguments give the same bytes.
Bytes checkFor(const ID& id, const std::string& password, bool controlled = false) {
    return ConnectivityCheck::request("abcd", password, id, "0123456789ABCDEF0123456789ABCDEF", {1, 2, 3, 4, 5, 6, 7, 8},
                                      controlled);
}

TEST(ConnectivityCheck, TheAgentTakesTheCheckAndItsSignedAnswerProvesThePort) {
    const std::string password = "0123456789abcdefghijkl";
    const auto id = someID();
    // The role changes the type of one attribute, and with it the signed bytes, so both forms go
    // through libnice.
    for (const bool controlled : {false, true}) {
        NiceAgent agent(password);
        const auto request = checkFor(id, password, controlled);
        EXPECT_EQ(read16(&request[0]), 0x0001);
        // The length field leaves out the 20-byte header, so adding it back must give the full
        // size.
        EXPECT_EQ(read16(&request[2]) + 20u, request.size());
        const auto answer = agent.answer(request);
        ASSERT_TRUE(answer) << "libnice refused the check";
        EXPECT_EQ(agent.username, "abcd:0123456789ABCDEF0123456789ABCDEF");
        EXPECT_TRUE(ConnectivityCheck::isAuthenticBindingResponse(*answer, id, password));
        // The same answer with another password: nothing but the key differs, so a true result
        // would mean that the HMAC was not compared.
        EXPECT_FALSE(ConnectivityCheck::isAuthenticBindingResponse(*answer, id, "another-password-1234"));
    }
    // The opposite direction: here the agent holds the other password and refuses the check, which
    // is what keeps a foreign agent silent.
    NiceAgent other("another-password-1234");
    EXPECT_FALSE(other.answer(checkFor(id, password))) << "a check signed with another ice-pwd";
}

TEST(ConnectivityCheck, ASignedErrorResponseAlsoProvesThePort) {
    const std::string password = "0123456789abcdefghijkl";
    const auto id = someID();
    NiceAgent agent(password);
    const auto answer = agent.answer(checkFor(id, password), true);
    ASSERT_TRUE(answer);
    // Confirms that the answer really is an error response, type 0x0111, before it is expected to
    // pass.
    EXPECT_EQ((*answer)[1], 0x11);
    EXPECT_TRUE(ConnectivityCheck::isAuthenticBindingResponse(*answer, id, password));
}

TEST(ConnectivityCheck, RefusesRepliesThatAreNotTheSignedAnswer) {
    const std::string password = "0123456789abcdefghijkl";
    const auto id = someID();
    NiceAgent agent(password);
    const auto answer = *agent.answer(checkFor(id, password));
    // Each case starts from a fresh copy of one valid answer and changes a single thing, so the
    // refusal can be put down to that change.
    const auto changed = [&](auto change) {
        Bytes copy = answer;
        change(copy);
        return copy;
    };
    ID otherID = id;
    otherID[11] ^= 1;
    // Walks the attributes from the end of the header to MESSAGE-INTEGRITY, giving the cases below
    // an offset that does not depend on what libnice writes before it.
    std::size_t integrity = 20;
    while (read16(&answer[integrity]) != 0x0008) integrity += 4 + (read16(&answer[integrity + 2]) + 3) / 4 * 4;
    // In "signed bytes changed" the byte just before the attribute flips, which only the HMAC can
    // notice. "No integrity" turns type 0x0008 into 0x0009, so the walk passes over it and reaches
    // the end. The 43 bytes are one below the minimum, and a length of 400 points past the end of
    // the reply.
    struct Case {
        const char* name;
        Bytes reply;
        ID id;
    } cases[] = {
        {"wrong transaction id", answer, otherID},
        {"wrong integrity value", changed([&](Bytes& b) { b[integrity + 4] ^= 1; }), id},
        {"signed bytes changed", changed([&](Bytes& b) { b[integrity - 1] ^= 1; }), id},
        {"no integrity", changed([&](Bytes& b) { b[integrity + 1] = 0x09; }), id},
        {"length disagrees with the header", changed([&](Bytes& b) { b.insert(b.end(), {0, 0, 0, 0}); }), id},
        {"a request, not a response", changed([&](Bytes& b) { b[1] = 0x01, b[0] = 0x00; }), id},
        {"wrong cookie", changed([&](Bytes& b) { b[4] ^= 1; }), id},
        {"43 bytes", Bytes(answer.begin(), answer.begin() + 43), id},
        {"an attribute beyond the end", changed([&](Bytes& b) { set16(b, integrity + 2, 400); }), id},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(ConnectivityCheck::isAuthenticBindingResponse(c.reply, c.id, password)) << c.name;
}

// The engine's ICE agent on a loopback port: libnice's STUN agent answers every check it accepts.
class LoopbackAgent {
public:
    explicit LoopbackAgent(std::string password) : agent_(std::move(password)) {
        // Every address of this machine, IPv4 and IPv6.
        fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // With IPV6_V6ONLY off, the one socket also receives IPv4 datagrams, so the test works
        // whichever kind of address the machine has.
        const int off = 0;
        setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        socklen_t length = sizeof address;
        // The port in the zeroed address is 0, so the kernel picks a free one and getsockname
        // reads it back. If either call fails, port_ stays 0 and the test stops at its assertion.
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin6_port);
        // Started last, since serve uses the socket from its first step.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackAgent() {
        // The order matters: the thread is told to stop and joined before the descriptor is
        // closed, so serve never polls a closed or reused number.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int checks() const { return checks_; }

private:
    void serve() {
        std::uint8_t buffer[1500];
        while (!stop_) {
            // The 20 ms limit lets the loop look at stop_ regularly; a wait without limit would
            // leave the destructor hanging in join.
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) continue;
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const auto got = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got <= 0) continue;
            // Counted before validation, so a check that the agent refuses counts too.
            ++checks_;
            if (const auto answer = agent_.answer(Bytes(buffer, buffer + got)))
                sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
    NiceAgent agent_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the test thread sets stop_ and reads checks_ while serve is running.
    std::atomic<bool> stop_{false};
    std::atomic<int> checks_{0};
    std::thread thread_;
};

// A port nothing listens on: bound, then closed.
std::uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 again: the kernel's choice is read back below and released by the close.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Runs the coroutine to its end from ordinary test code. The outer optional tells whether it has
// finished, the inner one is its answer, so a finished "no port" is not mistaken for a run still
// going.
std::optional<std::uint16_t> inspected(const std::string& description, const std::string& address) {
    MainLoop::adoptCurrentThread();
    std::optional<std::optional<std::uint16_t>> result;
    // The lambda captures nothing: the strings are copied into the coroutine's frame, and out
    // refers to result, which stays in place while the loop below runs.
    auto run = [](std::string d, std::string a, std::optional<std::optional<std::uint16_t>>& out) -> Task<void> {
        out = co_await inspectSDPCandidates(std::move(d), std::move(a), false);
    };
    spawn(run(description, address, result));
    EXPECT_TRUE(MainLoop::runUntil([&] { return result.has_value(); }));
    // If the loop gave up, the expectation above has already failed and this returns no port.
    return result.value_or(std::nullopt);
}

// One of this machine's own addresses off loopback, in canonical form, as the route to a peer names it;
// IPv4 first.
std::optional<std::string> ownAddress() {
    std::optional<std::string> found;
    for (const auto& [name, addresses] : platform::net::interfaceAddressTable())
        for (const auto& address : addresses) {
            const auto parsed = platform::net::LANInterfaceAddresses::parseAddress(address);
            // Loopback and spellings that are not canonical are passed over, since the address
            // must be usable as it stands in the successful case.
            if (name == "lo" || !parsed || parsed->literal != address) continue;
            if (address.find(':') == std::string::npos) return address;
            // The first IPv6 address is only kept in reserve; an IPv4 address found later still
            // wins.
            if (!found) found = address;
        }
    return found;
}

TEST(InspectSDPCandidates, ProvesThePortWhoseAgentSignsWithTheDescriptionsPassword) {
    const auto own = ownAddress();
    if (!own) GTEST_SKIP() << "this machine has no address off loopback to probe";
    const std::string password = "0123456789abcdefghijkl";
    LoopbackAgent agent(password);
    ASSERT_NE(agent.port(), 0);
    // The closed port comes first, so the test also shows that a candidate without an agent does
    // not hide the one that answers.
    const auto description = [&](const std::string& pwd) {
        return "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:" + pwd + "\r\n" +
               hostLine(closedPort()) + hostLine(agent.port());
    };
    // The second case does reach the agent, but its check is signed with the wrong password, so
    // the agent stays silent and the inspection ends without a port. The remaining four differ
    // from the first in the address or the candidates and must be turned away before anything is
    // sent.
    struct Case {
        const char* name;
        std::string description;
        std::string address;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"its own password", description(password), *own, agent.port()},
        {"another ice-pwd", description("another-password-1234"), *own, std::nullopt},
        {"an address not in canonical form", description(password), "0:0:" + *own, std::nullopt},
        {"loopback", description(password), "127.0.0.1", std::nullopt},
        {"an address no interface holds", description(password), "81.2.69.77", std::nullopt},
        {"no candidates", "a=ice-ufrag:abcd\r\na=ice-pwd:" + password + "\r\n", *own, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(inspected(c.description, c.address), c.port) << c.name;
    // One check from each of the first two cases; a higher number would mean that a refused
    // address or description was probed after all.
    EXPECT_EQ(agent.checks(), 2) << "only the first two inspections reach the agent";
}

TEST(ConnectivityCheck, FingerprintsWithTheStandardCRC32) {
    // The customary check input for CRC algorithms; 0xCBF43926 is the published result for this
    // CRC-32.
    const std::string check = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xCBF43926u);
}

}  // namespace
}  // namespace vexa::diagnostics
