/*
 * Provides the port, key and user of an SSH server for tests, either one named by the environment
 * or one started through the shell scripts. An empty `port` afterwards means there is no server to
 * use.
 */
#include "base/testing/private_sshd.h"

#include <signal.h>
#include <stdio.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/testing/build_tree.h"

namespace vexa::testing {

namespace {
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}
}  // namespace

PrivateSshd::PrivateSshd(const std::filesystem::path& work) {
    port = environment("VEXA_TEST_SSHD_PORT");
    key = environment("VEXA_TEST_SSH_KEY");
    user = environment("VEXA_TEST_SSH_USER");
    // Leaves `services_` empty, which tells the destructor that this server is not its to stop.
    if (!port.empty() && !key.empty() && !user.empty()) return;
    port.clear();
    services_ = work / "sshd-services";
    std::filesystem::create_directories(services_);
    // The service scripts are written for the environment's bash, which sources the ports' helpers first.
    const std::string scripts = sourceDir() + "/scripts/test-services.d";
    // The scripts folder is passed after the command text, so bash sees it as `$0`.
    const std::string command = "env -u VEXA_TEST_SSHD_PORT VEXA_TEST_SSHD=1 VEXA_TEST_SERVICES='" +
                                services_.string() + "' bash -c '. \"$0/00-ports.sh\"; . \"$0/sshd.sh\"; " +
                                "echo \"$VEXA_TEST_SSHD_PORT $VEXA_TEST_SSH_KEY $VEXA_TEST_SSH_USER\"' '" + scripts +
                                "'";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[1024] = {};
        // Expects one line of three words parted by spaces: port, key, user.
        if (std::fgets(line, sizeof line, pipe)) std::istringstream(line) >> port >> key >> user;
        ::pclose(pipe);
    }
    if (key.empty() || user.empty()) port.clear();
}

PrivateSshd::~PrivateSshd() {
    if (services_.empty()) return;
    std::ifstream pids(services_ / "pids");
    // Stops at the end of the list, and does nothing when the file is absent.
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGTERM);
}

}  // namespace vexa::testing
