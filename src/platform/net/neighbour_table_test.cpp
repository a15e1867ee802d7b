/*
 * Checks the neighbour parser against dumps built byte by byte, so no particular kernel state is
 * needed except in the last test, which asks the real table. An Entry describes one message,
 * message() encodes it with the netlink length and padding rules, and dumpOf() strings several
 * together, with or without the end marker. The table-driven tests then compare what
 * parseNeighbourMessages returns for good, skipped and damaged input.
 */
#include "platform/net/neighbour_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

namespace vexa::platform::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// rta_len holds the length without padding, while the buffer grows by the padded size. For a
// six-byte MAC that is 10 against 12, which makes the parser's aligned step matter.
void appendAttribute(Bytes& out, std::uint16_t type, const Bytes& payload) {
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
    const auto at = out.size();
    out.resize(at + RTA_SPACE(payload.size()), 0);
    std::memcpy(out.data() + at, &a, sizeof a);
    if (!payload.empty()) std::memcpy(out.data() + at + RTA_LENGTH(0), payload.data(), payload.size());
}

struct Entry {
    int family = AF_INET;
    int ifindex = 3;
    std::string ip = "192.168.1.1";
    Bytes mac = {0xAA, 0xBB, 0xCC, 0x00, 0x11, 0x22};
    std::uint16_t state = NUD_REACHABLE;
    std::uint16_t type = RTM_NEWNEIGH;
    std::uint16_t flags = NLM_F_MULTI;
    bool withDestination = true;
};

Bytes message(const Entry& e) {
    Bytes body(sizeof(ndmsg), 0);
    ndmsg nd{};
    nd.ndm_family = static_cast<unsigned char>(e.family);
    nd.ndm_ifindex = e.ifindex;
    nd.ndm_state = e.state;
    std::memcpy(body.data(), &nd, sizeof nd);
    if (e.withDestination) {
        Bytes address(e.family == AF_INET ? 4 : 16);
        EXPECT_EQ(inet_pton(e.family, e.ip.c_str(), address.data()), 1);
        appendAttribute(body, NDA_DST, address);
    }
    // An empty mac still writes the attribute, with rta_len 4 and no payload, so the parser sees a
    // link address of size 0 and drops the entry.
    appendAttribute(body, NDA_LLADDR, e.mac);
    nlmsghdr h{};
    // With the default entry the body is 12 bytes of ndmsg, 8 of destination and 12 of link
    // address, 32 in all, and the message length is 48.
    h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()));
    h.nlmsg_type = e.type;
    h.nlmsg_flags = e.flags;
    Bytes out(NLMSG_SPACE(body.size()), 0);
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + NLMSG_HDRLEN, body.data(), body.size());
    return out;
}

Bytes done() {
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_LENGTH(sizeof(int));
    h.nlmsg_type = NLMSG_DONE;
    Bytes out(NLMSG_SPACE(sizeof(int)), 0);
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

// Without the end marker the walk has to finish by reaching the exact end of the buffer, which is
// the path the malformed dumps test.
Bytes dumpOf(const std::vector<Entry>& entries, bool finished = true) {
    Bytes out;
    for (const auto& e : entries) {
        const auto m = message(e);
        out.insert(out.end(), m.begin(), m.end());
    }
    if (finished) {
        const auto d = done();
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

TEST(NeighbourTable, ReadsTheRoutersOfOneInterface) {
    const std::set<std::string> routers = {"192.168.1.1", "fe80::1", "10.0.0.1"};
    Entry v6;
    v6.family = AF_INET6;
    v6.ip = "fe80::1";
    v6.mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    Entry otherInterface;
    otherInterface.ifindex = 4;
    // Same router address as the default entry but a different MAC, so taking the wrong
    // interface's entry would show in the comparison.
    otherInterface.mac = {0x10, 0x10, 0x10, 0x10, 0x10, 0x10};
    Entry incomplete;
    incomplete.ip = "10.0.0.1";
    incomplete.state = NUD_INCOMPLETE;
    Entry noLinkAddress;
    noLinkAddress.ip = "10.0.0.1";
    noLinkAddress.mac = {};
    Entry notARouter;
    notARouter.ip = "192.168.1.77";
    Entry noDestination;
    noDestination.withDestination = false;
    Entry deleted;
    deleted.type = RTM_DELNEIGH;

    struct Row {
        const char* name;
        std::vector<Entry> entries;
        std::vector<Neighbour> expected;
    };
    const Row rows[] = {
        {"IPv4 and IPv6 routers in dump order",
         {Entry{}, v6},
         {{"192.168.1.1", "aa:bb:cc:00:11:22"}, {"fe80::1", "02:11:22:33:44:55"}}},
        {"the same router on another interface is skipped",
         {otherInterface, Entry{}},
         {{"192.168.1.1", "aa:bb:cc:00:11:22"}}},
        {"incomplete entries give nothing", {incomplete, noLinkAddress}, {}},
        {"neighbours that are not routers give nothing", {notARouter}, {}},
        {"a message without destination gives nothing", {noDestination}, {}},
        {"other message types are skipped", {deleted}, {}},
    };
    for (const auto& row : rows) {
        const auto dump = dumpOf(row.entries);
        const auto parsed = parseNeighbourMessages(dump, routers, 3);
        EXPECT_EQ(parsed.neighbours, row.expected) << row.name;
        EXPECT_FALSE(parsed.interrupted) << row.name;
    }
}

TEST(NeighbourTable, MalformedDumpsGiveNothingAtAll) {
    const std::set<std::string> routers = {"192.168.1.1"};
    const auto whole = dumpOf({Entry{}, Entry{}}, false);
    // Guards the erase below, which steps back six bytes from the end.
    ASSERT_GT(whole.size(), 6u);
    auto cutShort = whole;
    // Leaves 90 of 96 bytes: the second message still claims 48 but only 42 remain, so even the
    // intact first one is discarded.
    cutShort.erase(cutShort.end() - 6, cutShort.end());
    auto stray = whole;
    // With 98 bytes the walk stops at 96, where two bytes are too few for a header, and the final
    // size check rejects the dump.
    stray.push_back(0);
    stray.push_back(0);
    auto lengthTooSmall = whole;
    const std::uint32_t tiny = 8;
    // Overwrites the length of the second message, which starts where the first ends. nlmsg_len is
    // the first field of nlmsghdr, so copying to the message start is enough, and 8 is less than
    // the 16-byte header.
    std::memcpy(lengthTooSmall.data() + message(Entry{}).size(), &tiny, sizeof tiny);
    auto lengthPastEnd = whole;
    const std::uint32_t huge = 4096;
    std::memcpy(lengthPastEnd.data(), &huge, sizeof huge);
    Bytes error(NLMSG_SPACE(sizeof(nlmsgerr)), 0);
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
    h.nlmsg_type = NLMSG_ERROR;
    std::memcpy(error.data(), &h, sizeof h);
    auto failed = whole;
    // The error follows two valid entries, to show that neighbours already collected are dropped
    // as well.
    failed.insert(failed.end(), error.begin(), error.end());

    struct Row {
        const char* name;
        Bytes dump;
        std::size_t count;
    };
    const Row rows[] = {
        {"whole dump without end marker", whole, 2},
        {"last message cut short", cutShort, 0},
        {"stray bytes after the last message", stray, 0},
        {"a length below the header", lengthTooSmall, 0},
        {"a length past the end", lengthPastEnd, 0},
        {"an error in the dump", failed, 0},
        {"an empty dump", {}, 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(parseNeighbourMessages(row.dump, routers, 3).neighbours.size(), row.count) << row.name;
}

TEST(NeighbourTable, InterruptedDumpIsFlagged) {
    Entry changed;
    // Only the second message carries the flag; one flagged message marks the whole dump.
    changed.flags = NLM_F_MULTI | NLM_F_DUMP_INTR;
    const auto dump = dumpOf({Entry{}, changed});
    EXPECT_TRUE(parseNeighbourMessages(dump, {"192.168.1.1"}, 3).interrupted);
}

TEST(NeighbourTable, EmptyRouterSetAsksNothing) {
    EXPECT_TRUE(readNeighbours({}, 1).empty());
    // The real table answers without failing; loopback has no neighbours.
    EXPECT_TRUE(readNeighbours({"127.0.0.1"}, 1).empty());
}

}  // namespace
}  // namespace vexa::platform::net
