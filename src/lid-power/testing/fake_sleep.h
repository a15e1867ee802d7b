#pragma once
// A scripted stand-in for the system's sleep inhibition, for tests of the state and the daemon.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lid-power/state.h"

namespace vexa::lidpower::testing {

struct FakeSleep {
    bool disabled = false;      // what the system reports
    bool readFails = false;     // reads are undetermined
    bool setFails = false;      // changes fail
    bool setIgnored = false;    // changes "succeed" but the system does not follow
    bool confirmFails = false;  // confirmations time out
    int reads = 0, sets = 0, confirms = 0;
    std::vector<std::string> lines;  // failed steps reported

    SleepControl control() {
        return {[this]() -> std::optional<bool> {
                    ++reads;
                    if (readFails) return std::nullopt;
                    return disabled;
                },
                [this](bool value) {
                    ++sets;
                    if (setFails) return false;
                    if (!setIgnored) disabled = value;
                    return true;
                },
                [this](bool expected) {
                    ++confirms;
                    return !confirmFails && !readFails && disabled == expected;
                }};
    }
    std::function<void(const std::string&)> reporter() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

}  // namespace vexa::lidpower::testing
