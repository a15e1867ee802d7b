#pragma once
// Paired devices with fixed ids and registrations, the same in every process of a test.
#include <cstdio>
#include <string>

#include "notifications/terminal_person.h"

namespace vexa::notifications::testing {

inline std::string numberedDeviceID(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%032X", n);
    return text;
}

inline Uuid numberedRegistration(int n, int generation = 0) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-%04X-0000-%012X", generation, n);
    return *Uuid::parse(text);
}

inline PairedRegistrations numberedDevices(int count) {
    PairedRegistrations paired;
    for (int i = 0; i < count; ++i) paired[numberedDeviceID(i)] = numberedRegistration(i);
    return paired;
}

}  // namespace vexa::notifications::testing
