#pragma once
// A second process for tests that need two: started with arguments and extra environment entries, its
// standard output collected until it exits.
#include <sys/types.h>

#include <string>
#include <vector>

namespace vexa::testing {

struct HelperProcess {
    pid_t pid = -1;
    int out = -1;
};

struct HelperResult {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string output;
};

// Entries of `extraEnvironment` ("NAME=value") take precedence over the inherited ones. `pid` stays -1
// when the program could not be started.
HelperProcess startHelperProcess(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& extraEnvironment = {});

// Reads the output to its end and waits for the process.
HelperResult finishHelperProcess(HelperProcess process);

}  // namespace vexa::testing
