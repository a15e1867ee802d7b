#pragma once
// A touchpad of the host's own that replays a viewer's finger contacts, so that the desktop's gesture
// handling sees the viewer's fingers. The reports and the input events they become are plain functions;
// the device itself is a uinput device, when the system has one. Nothing in the application makes one.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace vexa::screen {

class VirtualTrackpad {
public:
    struct Contact {
        std::uint8_t id = 0;
        double x = 0;  // 0...1 of the surface
        double y = 0;
        bool operator==(const Contact&) const = default;
    };
    enum class DeviceError { dispatchFailed, missingEntitlement, unavailable, invalidContacts };
    struct Failure {
        DeviceError error;
        int code = 0;  // dispatchFailed: the system's error number
    };

    // One 28-byte multitouch report: id 1, four 6-byte slots (new contacts touching, then the
    // previous ones lifted), the slot count and the scan time in 100 µs units (low 16 bits).
    static std::expected<Bytes, DeviceError> report(const std::vector<Contact>& previous,
                                                    const std::vector<Contact>& contacts, std::uint64_t uptimeNanos);

    // One kernel input event.
    struct Event {
        std::uint16_t type = 0;
        std::uint16_t code = 0;
        std::int32_t value = 0;
        bool operator==(const Event&) const = default;
    };
    // Surface units per axis of the device.
    static constexpr std::int32_t axisMaximum = 32767;
    // The events of one report: each slot's tracking id and position (ended for a lifted finger), the
    // touch and finger-count buttons, then the frame's end.
    static std::expected<std::vector<Event>, DeviceError> events(const std::vector<Contact>& previous,
                                                                 const std::vector<Contact>& contacts);

    // The device on /dev/uinput; `unavailable` without one (or without the right to open it).
    static std::expected<std::unique_ptr<VirtualTrackpad>, Failure> open(const std::string& path = "/dev/uinput");
    // Lifts every finger still down and removes the device.
    ~VirtualTrackpad();
    VirtualTrackpad(const VirtualTrackpad&) = delete;
    VirtualTrackpad& operator=(const VirtualTrackpad&) = delete;

    std::expected<void, Failure> send(const std::vector<Contact>& contacts);

private:
    explicit VirtualTrackpad(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::vector<Contact> previous_;
};

}  // namespace vexa::screen
