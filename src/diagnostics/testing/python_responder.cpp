/*
 * Starts the program and reads its output byte by byte up to the first newline, so what follows
 * the port is left for finish().
 */
#include "diagnostics/testing/python_responder.h"

#include <unistd.h>

namespace vexa::diagnostics::testing {

PythonResponder::PythonResponder(const std::string& code, const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"-c", code};
    all.insert(all.end(), arguments.begin(), arguments.end());
    process = vexa::testing::startHelperProcess("/usr/bin/python3", all);
    std::string line;
    char c;
    while (process.pid > 0 && ::read(process.out, &c, 1) == 1 && c != '\n') line += c;
    // Five digits at most keep stoi within range; an empty line or other text leaves the port at
    // 0.
    if (!line.empty() && line.size() <= 5 && line.find_first_not_of("0123456789") == std::string::npos)
        port = static_cast<std::uint16_t>(std::stoi(line));
}

std::string PythonResponder::finish() { return vexa::testing::finishHelperProcess(process).output; }

}  // namespace vexa::diagnostics::testing
