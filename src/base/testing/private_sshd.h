#pragma once
// The private SSH server that benchmarks measure their ssh anchors against (scripts/test-services.d/
// sshd.sh: loopback only, key login for the current account): the test environment's when it runs one
// (VEXA_TEST_SSHD=1 to scripts/test-env), else one started here for this run, which ends with the value.
#include <filesystem>
#include <string>

namespace vexa::testing {

class PrivateSshd {
public:
    // `work`: a folder of this run's own, where a server started here keeps its keys and log.
    explicit PrivateSshd(const std::filesystem::path& work);
    ~PrivateSshd();
    PrivateSshd(const PrivateSshd&) = delete;
    PrivateSshd& operator=(const PrivateSshd&) = delete;

    bool running() const { return !port.empty(); }
    // Empty when no server runs.
    std::string port, key, user;

private:
    std::filesystem::path services_;  // of a server started here: its pids file is in there
};

}  // namespace vexa::testing
