#pragma once
// The guest sessions this Mac joins as a viewer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/signal.h"
#include "guest/guest_connection_model.h"

namespace vexa::guest {

struct OutgoingGuest {
    Uuid id;
    std::int64_t number = 0;
    std::string method;
    std::shared_ptr<GuestConnectionModel> model;
    std::optional<std::string> stunURL;
    bool operator==(const OutgoingGuest&) const = default;
};

class OutgoingGuests {
public:
    Published<std::vector<OutgoingGuest>> sessions;
};

}  // namespace vexa::guest
