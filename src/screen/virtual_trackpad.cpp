#include "screen/virtual_trackpad.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

namespace vexa::screen {

namespace {

constexpr std::size_t maximumContacts = 4;

bool valid(const std::vector<VirtualTrackpad::Contact>& contacts) {
    if (contacts.size() > maximumContacts) return false;
    std::set<std::uint8_t> ids;
    for (const auto& c : contacts) {
        if (c.id > 3 || !ids.insert(c.id).second) return false;
        if (!(c.x >= 0 && c.x <= 1) || !(c.y >= 0 && c.y <= 1)) return false;
    }
    return true;
}

std::vector<VirtualTrackpad::Contact> lifted(const std::vector<VirtualTrackpad::Contact>& previous,
                                             const std::vector<VirtualTrackpad::Contact>& contacts) {
    std::vector<VirtualTrackpad::Contact> out;
    for (const auto& p : previous)
        if (std::ranges::none_of(contacts, [&](const auto& c) { return c.id == p.id; })) out.push_back(p);
    return out;
}

std::uint16_t scaled(double unit) {
    return static_cast<std::uint16_t>(std::lround(unit * VirtualTrackpad::axisMaximum));
}

void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

std::expected<Bytes, VirtualTrackpad::DeviceError> VirtualTrackpad::report(const std::vector<Contact>& previous,
                                                                           const std::vector<Contact>& contacts,
                                                                           std::uint64_t uptimeNanos) {
    if (!valid(contacts)) return std::unexpected(DeviceError::invalidContacts);
    Bytes out{1};
    std::size_t slots = 0;
    const auto slot = [&](const Contact& c, std::uint8_t flags) {
        out.push_back(flags);
        out.push_back(c.id);
        put16(out, scaled(c.x));
        put16(out, scaled(c.y));
        ++slots;
    };
    for (const auto& c : contacts) slot(c, 3);
    for (const auto& c : lifted(previous, contacts)) slot(c, 2);
    out.resize(25, 0);
    out.push_back(static_cast<std::uint8_t>(slots));
    put16(out, static_cast<std::uint16_t>((uptimeNanos / 100000) & 0xffff));
    return out;
}

std::expected<std::vector<VirtualTrackpad::Event>, VirtualTrackpad::DeviceError> VirtualTrackpad::events(
    const std::vector<Contact>& previous, const std::vector<Contact>& contacts) {
    if (!valid(contacts)) return std::unexpected(DeviceError::invalidContacts);
    std::vector<Event> out;
    for (const auto& c : contacts) {
        out.push_back({EV_ABS, ABS_MT_SLOT, c.id});
        out.push_back({EV_ABS, ABS_MT_TRACKING_ID, c.id});
        out.push_back({EV_ABS, ABS_MT_POSITION_X, scaled(c.x)});
        out.push_back({EV_ABS, ABS_MT_POSITION_Y, scaled(c.y)});
    }
    for (const auto& c : lifted(previous, contacts)) {
        out.push_back({EV_ABS, ABS_MT_SLOT, c.id});
        out.push_back({EV_ABS, ABS_MT_TRACKING_ID, -1});
    }
    const auto n = contacts.size();
    out.push_back({EV_KEY, BTN_TOUCH, n > 0});
    out.push_back({EV_KEY, BTN_TOOL_FINGER, n == 1});
    out.push_back({EV_KEY, BTN_TOOL_DOUBLETAP, n == 2});
    out.push_back({EV_KEY, BTN_TOOL_TRIPLETAP, n == 3});
    out.push_back({EV_KEY, BTN_TOOL_QUADTAP, n == 4});
    if (n > 0) {
        out.push_back({EV_ABS, ABS_X, scaled(contacts.front().x)});
        out.push_back({EV_ABS, ABS_Y, scaled(contacts.front().y)});
    }
    out.push_back({EV_SYN, SYN_REPORT, 0});
    return out;
}

std::expected<std::unique_ptr<VirtualTrackpad>, VirtualTrackpad::Failure> VirtualTrackpad::open(
    const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(Failure{
            errno == EACCES || errno == EPERM ? DeviceError::missingEntitlement : DeviceError::unavailable, errno});
    const auto fail = [fd](int code) {
        ::close(fd);
        return std::unexpected(Failure{DeviceError::dispatchFailed, code});
    };
    bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0 &&
              ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0 && ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_POINTER) == 0 &&
              ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_BUTTONPAD) == 0;
    for (int key : {BTN_LEFT, BTN_TOUCH, BTN_TOOL_FINGER, BTN_TOOL_DOUBLETAP, BTN_TOOL_TRIPLETAP, BTN_TOOL_QUADTAP})
        ok = ok && ioctl(fd, UI_SET_KEYBIT, key) == 0;
    const auto axis = [&](int code, int maximum) {
        uinput_abs_setup setup{};
        setup.code = static_cast<std::uint16_t>(code);
        setup.absinfo.maximum = maximum;
        setup.absinfo.resolution = code == ABS_MT_SLOT ? 0 : 300;
        return ioctl(fd, UI_SET_ABSBIT, code) == 0 && ioctl(fd, UI_ABS_SETUP, &setup) == 0;
    };
    ok = ok && axis(ABS_X, axisMaximum) && axis(ABS_Y, axisMaximum) && axis(ABS_MT_SLOT, 3) &&
         axis(ABS_MT_TRACKING_ID, 65535) && axis(ABS_MT_POSITION_X, axisMaximum) &&
         axis(ABS_MT_POSITION_Y, axisMaximum);
    if (!ok) return fail(errno);
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    std::strncpy(setup.name, "VEXA trackpad", UINPUT_MAX_NAME_SIZE - 1);
    if (ioctl(fd, UI_DEV_SETUP, &setup) != 0 || ioctl(fd, UI_DEV_CREATE) != 0) return fail(errno);
    return std::unique_ptr<VirtualTrackpad>(new VirtualTrackpad(fd));
}

VirtualTrackpad::~VirtualTrackpad() {
    if (fd_ < 0) return;
    if (!previous_.empty()) (void)send({});
    ioctl(fd_, UI_DEV_DESTROY);
    ::close(fd_);
}

std::expected<void, VirtualTrackpad::Failure> VirtualTrackpad::send(const std::vector<Contact>& contacts) {
    if (fd_ < 0) return std::unexpected(Failure{DeviceError::unavailable});
    auto list = events(previous_, contacts);
    if (!list) return std::unexpected(Failure{list.error()});
    std::vector<input_event> raw;
    for (const auto& e : *list) {
        input_event ev{};
        ev.type = e.type;
        ev.code = e.code;
        ev.value = e.value;
        raw.push_back(ev);
    }
    const auto bytes = static_cast<ssize_t>(raw.size() * sizeof(input_event));
    if (::write(fd_, raw.data(), static_cast<std::size_t>(bytes)) != bytes)
        return std::unexpected(Failure{DeviceError::dispatchFailed, errno});
    previous_ = contacts;
    return {};
}

}  // namespace vexa::screen
