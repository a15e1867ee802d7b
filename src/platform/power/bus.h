#pragma once
// The bus connections of this library: "" is the system bus, anything else a bus address (tests run
// their own). Connections are made once per address and kept for the process.
#include <gio/gio.h>

#include <string>

namespace vexa::platform::power {

// A borrowed connection, or null (with `error` set when given) when the bus cannot be reached.
GDBusConnection* busConnection(const std::string& address, GError** error = nullptr);
// The session bus (for the screen saver), or null.
GDBusConnection* sessionBus(GError** error = nullptr);

}  // namespace vexa::platform::power
