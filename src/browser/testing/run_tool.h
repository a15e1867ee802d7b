#pragma once
// Runs a command-line tool (curl, openssl) while the main loop keeps turning, so that servers of the
// test process answer it; returns its exit status and its standard output and error, merged.
#include <string>
#include <vector>

namespace vexa::browser::testing {

struct ToolRun {
    int status = -1;
    std::string output;
};

ToolRun runTool(const std::vector<std::string>& argv, const std::string& input = {}, int timeoutSeconds = 30);

}  // namespace vexa::browser::testing
