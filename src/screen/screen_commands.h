#pragma once
// The key commands a viewer can send to the host from its menu, with their titles and chords.
#include <optional>
#include <string>
#include <vector>

#include "protocol/guest_input_frame.h"

namespace vexa::screen {

struct ScreenCommand {
    std::string id;
    std::string title;
    std::optional<std::string> chord;
    protocol::GuestInputFrame frame;

    // The title, two spaces and the chord.
    std::string menuLabel() const { return chord ? title + "  " + *chord : title; }
    bool operator==(const ScreenCommand&) const = default;

    // Built once, on first use; titles in the language of that moment.
    static const std::vector<ScreenCommand>& system();
    static const std::vector<ScreenCommand>& editing();
    static const std::vector<ScreenCommand>& application();
};

}  // namespace vexa::screen
