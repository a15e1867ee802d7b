#pragma once
// src/platform/mdns is the Avahi client: what the system asks of the local multicast-DNS responder.
//
// Address records that this machine itself registered with its mDNS responder (Avahi), for the
// multicast-DNS host names that stand for our own ICE host candidates. Never waits more than 700 ms.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "base/task.h"

namespace vexa::platform::mdns {

inline constexpr std::uint16_t recordTypeA = 1;
inline constexpr std::uint16_t recordTypeAAAA = 28;
inline constexpr std::uint16_t recordTypeAny = 255;

// The addresses (inet_ntop text) of the locally registered records of `name` ("<uuid>.local.") of the
// given type; any type (255) asks for A and AAAA together. Empty on any failure, after 700 ms without a
// complete answer, and when the calling task is cancelled.
Task<std::set<std::string>> localICERecords(std::string name, std::uint16_t type,
                                            std::chrono::milliseconds limit = std::chrono::milliseconds(700));

// The A and AAAA records of `name` asked together, so that both stay within one time-out; empty when
// the calling task is cancelled.
Task<std::set<std::string>> localICEAddresses(std::string name);

}  // namespace vexa::platform::mdns
