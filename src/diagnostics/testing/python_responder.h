#pragma once
// A scripted router for the tests: a Python program that prints the port it listens on, plays its part,
// then prints what it saw.

#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/helper_process.h"

namespace vexa::diagnostics::testing {

struct PythonResponder {
    vexa::testing::HelperProcess process;
    std::uint16_t port = 0;  // 0 when the program did not start or printed no port

    PythonResponder(const std::string& code, const std::vector<std::string>& arguments);
    // What it printed after the port, once it has ended.
    std::string finish();
};

}  // namespace vexa::diagnostics::testing
