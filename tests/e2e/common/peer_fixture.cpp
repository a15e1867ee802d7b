/*
 * Makes throwaway device identities and runs peer programs as child processes whose results come
 * back through an exit status and an output file. A test makes keys here and writes them out as
 * hex; the child reads them back and rebuilds the same identity with its peers registered, so both
 * sides must agree on the key layout. Starting a process and finishing it belong together, since
 * finishing is what reaps the child. Text then passes from the child to the test as prefixed lines
 * of output, and from the test to the child as lines added to a command file.
 */
#include <glib.h>

#include "common/peer_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/crypto/keys.h"

namespace vexa::e2e {

namespace {
constexpr const char* identityService = "dev.quenmor.vexa.e2e.deviceIdentity.v1";

// The trust store is a fresh in-memory one for each identity, so pairings registered on it do not
// outlast the process.
std::shared_ptr<pairing::PairingIdentity> identityOn(const Bytes& keys, std::shared_ptr<UserDefaults> defaults) {
    return std::make_shared<pairing::PairingIdentity>(
        keys, std::move(defaults), [] { return Clock::system()->now(); }, pairing::ProtocolVersionList{1},
        identityService, ".trust.", std::make_shared<pairing::ProtectedTrustStore::Memory>());
}
}  // namespace

Device makeDevice() {
    Device d;
    // The signing key comes first and the agreement key is appended, 32 + 32 = 64 bytes, the
    // length readKeys insists on.
    d.keys = platform::crypto::Ed25519PrivateKey::generate().raw();
    const Bytes agreement = platform::crypto::X25519PrivateKey::generate().raw();
    d.keys.insert(d.keys.end(), agreement.begin(), agreement.end());
    d.keyText = identityOn(d.keys, UserDefaults::inMemory())->publicKeyText();
    return d;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path makeWorkFolder(const std::string& prefix) {
    const auto base = std::filesystem::path(g_get_user_runtime_dir());
    const auto folder = base / (prefix + "-" + Uuid::random().string());
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    return folder;
}

pid_t startPeer(std::vector<std::string> arguments, const std::filesystem::path& output, const Environment& environment,
                const std::string& hostName) {
    // Built before the fork: a child of a threaded process that allocates can wait forever for a lock.
    gchar** envp = g_get_environ();
    // Entries are applied in order and overwrite, so the last value for a name wins. The call may
    // move the array, hence the reassignment.
    for (const auto& [name, value] : environment) envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
    std::vector<char*> argv;
    // These pointers lead into the strings of `arguments`, taken by value, which must stay
    // unchanged until the child has called execve.
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Without the rights for a new namespace the name is skipped and the program still runs,
        // under the machine's own host name.
        if (!hostName.empty() && unshare(CLONE_NEWUTS) == 0) sethostname(hostName.data(), hostName.size());
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Exit status 126 means the output file could not be set up, 127 below that the program
        // could not be executed. _exit keeps the child from flushing stdio buffers copied from the
        // parent.
        if (out < 0 || dup2(out, 1) < 0) _exit(126);
        execve(argv[0], argv.data(), envp);
        _exit(127);
    }
    g_strfreev(envp);
    return pid;
}

int finishPeer(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // The process is polled before the clock is checked, so one that has already ended gives its
    // own status even when the limit has just passed.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be ignored, so this blocking wait ends soon and leaves no zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(50'000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> valuesOf(const std::string& output, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    return found;
}

void PeerProcess::start(std::vector<std::string> arguments, const Environment& environment,
                        const std::string& hostName) {
    // The bundle goes in first, so an entry of the same name in `environment` replaces it.
    Environment all = {{"VEXA_BUNDLE_IDENTIFIER", bundle}};
    all.insert(all.end(), environment.begin(), environment.end());
    pid = startPeer(std::move(arguments), output, all, hostName);
}

int PeerProcess::finish(std::chrono::seconds limit) {
    const int status = finishPeer(pid, limit);
    // PushPeers::TearDown finishes peers whose pid is above zero; resetting it keeps a reaped
    // process from being waited for twice.
    pid = -1;
    return status;
}

std::optional<Bytes> readKeys(const std::filesystem::path& path) {
    auto keys = hexDecode(readFile(path));
    if (!keys || keys->size() != 64) return std::nullopt;
    return keys;
}

std::shared_ptr<pairing::PairingIdentity> pairedIdentity(const Bytes& keys, std::shared_ptr<UserDefaults> defaults,
                                                         const std::vector<std::string>& peerKeyTexts) {
    auto identity = identityOn(keys, std::move(defaults));
    for (const auto& key : peerKeyTexts) identity->registerPeer(key);
    return identity;
}

std::vector<std::string> CommandFile::next() {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (!in.eof() || lines.size() <= seen_) return {};
    // With three lines read and seen_ at 2, the third alone is returned and seen_ becomes 3.
    std::vector<std::string> fresh(lines.begin() + std::ptrdiff_t(seen_), lines.end());
    seen_ = lines.size();
    return fresh;
}

}  // namespace vexa::e2e
