// The virtual trackpad's reports and input events, and the device where the system has none.
#include "screen/virtual_trackpad.h"

#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <unistd.h>
#include <array>
#include <cmath>

namespace vexa::screen {
namespace {

using Contact = VirtualTrackpad::Contact;
using Error = VirtualTrackpad::DeviceError;

// The slots of a report as (flags, id, x, y).
std::vector<std::array<int, 4>> slotsOf(const Bytes& report) {
    std::vector<std::array<int, 4>> out;
    for (int i = 0; i < report[25]; ++i) {
        const auto* s = report.data() + 1 + 6 * i;
        out.push_back({s[0], s[1], s[2] | s[3] << 8, s[4] | s[5] << 8});
    }
    return out;
}

TEST(VirtualTrackpad, ReportsWriteTouchingThenLiftedFingers) {
    struct Case {
        const char* name;
        std::vector<Contact> previous;
        std::vector<Contact> contacts;
        std::vector<std::array<int, 4>> want;
    };
    const std::vector<Contact> three{{0, 0.1, 0.2}, {1, 0.5, 0.5}, {2, 1, 1}};
    const Case cases[] = {
        {"two fingers", {}, {{0, 0.5, 0.5}, {1, 1, 0}}, {{3, 0, 16384, 16384}, {3, 1, 32767, 0}}},
        {"one of three stays",
         three,
         {{1, 0.5, 0.5}},
         {{3, 1, 16384, 16384}, {2, 0, 3277, 6553}, {2, 2, 32767, 32767}}},
        {"all lifted", three, {}, {{2, 0, 3277, 6553}, {2, 1, 16384, 16384}, {2, 2, 32767, 32767}}},
        {"nothing down", {}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto report = VirtualTrackpad::report(c.previous, c.contacts, 123456789);
        ASSERT_TRUE(report) << c.name;
        ASSERT_EQ(report->size(), 28u) << c.name;
        EXPECT_EQ((*report)[0], 1) << c.name;
        EXPECT_EQ(slotsOf(*report), c.want) << c.name;
        for (std::size_t i = 1 + 6 * c.want.size(); i < 25; ++i) EXPECT_EQ((*report)[i], 0) << c.name;
        EXPECT_EQ((*report)[26] | (*report)[27] << 8, 1234) << c.name;
    }
    EXPECT_EQ(((*VirtualTrackpad::report({}, {}, 7'000'000'000))[26] |
               (*VirtualTrackpad::report({}, {}, 7'000'000'000))[27] << 8),
              70000 & 0xffff);
}

TEST(VirtualTrackpad, InvalidContactsAreRefused) {
    const std::vector<std::vector<Contact>> bad = {
        {{4, 0.5, 0.5}},
        {{0, 1.01, 0.5}},
        {{0, 0.5, -0.1}},
        {{1, 0.5, 0.5}, {1, 0.2, 0.2}},
        {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {3, 0, 0}},
        {{0, std::nan(""), 0.5}},
    };
    for (const auto& contacts : bad) {
        EXPECT_EQ(VirtualTrackpad::report({}, contacts, 0).error(), Error::invalidContacts);
        EXPECT_EQ(VirtualTrackpad::events({}, contacts).error(), Error::invalidContacts);
    }
}

TEST(VirtualTrackpad, EventsEndLiftedSlotsAndCountTheFingers) {
    using E = VirtualTrackpad::Event;
    const auto three = VirtualTrackpad::events({}, {{0, 0, 0}, {1, 0.5, 0.5}, {2, 1, 1}});
    ASSERT_TRUE(three);
    const std::vector<E> wantThree{{EV_ABS, ABS_MT_SLOT, 0},
                                   {EV_ABS, ABS_MT_TRACKING_ID, 0},
                                   {EV_ABS, ABS_MT_POSITION_X, 0},
                                   {EV_ABS, ABS_MT_POSITION_Y, 0},
                                   {EV_ABS, ABS_MT_SLOT, 1},
                                   {EV_ABS, ABS_MT_TRACKING_ID, 1},
                                   {EV_ABS, ABS_MT_POSITION_X, 16384},
                                   {EV_ABS, ABS_MT_POSITION_Y, 16384},
                                   {EV_ABS, ABS_MT_SLOT, 2},
                                   {EV_ABS, ABS_MT_TRACKING_ID, 2},
                                   {EV_ABS, ABS_MT_POSITION_X, 32767},
                                   {EV_ABS, ABS_MT_POSITION_Y, 32767},
                                   {EV_KEY, BTN_TOUCH, 1},
                                   {EV_KEY, BTN_TOOL_FINGER, 0},
                                   {EV_KEY, BTN_TOOL_DOUBLETAP, 0},
                                   {EV_KEY, BTN_TOOL_TRIPLETAP, 1},
                                   {EV_KEY, BTN_TOOL_QUADTAP, 0},
                                   {EV_ABS, ABS_X, 0},
                                   {EV_ABS, ABS_Y, 0},
                                   {EV_SYN, SYN_REPORT, 0}};
    EXPECT_EQ(*three, wantThree);

    const auto lifted = VirtualTrackpad::events({{0, 0, 0}, {3, 1, 1}}, {});
    ASSERT_TRUE(lifted);
    const std::vector<E> wantLifted{{EV_ABS, ABS_MT_SLOT, 0},        {EV_ABS, ABS_MT_TRACKING_ID, -1},
                                    {EV_ABS, ABS_MT_SLOT, 3},        {EV_ABS, ABS_MT_TRACKING_ID, -1},
                                    {EV_KEY, BTN_TOUCH, 0},          {EV_KEY, BTN_TOOL_FINGER, 0},
                                    {EV_KEY, BTN_TOOL_DOUBLETAP, 0}, {EV_KEY, BTN_TOOL_TRIPLETAP, 0},
                                    {EV_KEY, BTN_TOOL_QUADTAP, 0},   {EV_SYN, SYN_REPORT, 0}};
    EXPECT_EQ(*lifted, wantLifted);
}

TEST(VirtualTrackpad, TheDeviceNeedsUinput) {
    if (access("/dev/uinput", W_OK) != 0) {
        EXPECT_FALSE(VirtualTrackpad::open());
        GTEST_SKIP() << "no writable /dev/uinput on this machine: the device itself cannot be made here";
    }
    auto device = VirtualTrackpad::open();
    ASSERT_TRUE(device);
    EXPECT_TRUE((*device)->send({{0, 0.5, 0.5}, {1, 0.6, 0.5}, {2, 0.7, 0.5}}));
    EXPECT_FALSE((*device)->send({{7, 0.5, 0.5}}));
    EXPECT_TRUE((*device)->send({}));
}

}  // namespace
}  // namespace vexa::screen
