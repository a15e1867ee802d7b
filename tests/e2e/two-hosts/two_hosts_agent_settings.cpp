// The agent settings of one lab host, written as its person would switch them in the settings window,
// while its application is not running (it reads them when it starts). A paired device is named by its
// fingerprint; the settings key it by this host's registration of it, read from this host's keyring.
//   two_hosts_agent_settings [--common A,B] [--device FINGERPRINT=A,B] [--export PATH] [--viewer-browser]
//                            [--viewer-file] [--receiver FINGERPRINT[=FOLDER]]
// --receiver lets the device use this host's terminals with input and read FOLDER, as the receiver
// permissions do.
// Prints "registration FINGERPRINT ID" for each device named, then "agent settings written".
#include <cstdio>
#include <string>
#include <vector>

#include "agent/mcp_settings.h"
#include "agent/mcp_tool.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "base/user_defaults.h"
#include "notifications/terminal_person.h"
#include "pairing/pairing_identity.h"

using namespace vexa;

namespace {

std::vector<std::string> names(const std::string& list) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start <= list.size()) {
        const auto end = list.find(',', start);
        const auto item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!item.empty()) out.push_back(item);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

int run(int argc, char** argv) {
    auto defaults = UserDefaults::standard();
    pairing::PairingIdentity::LoadOptions options;
    options.defaults = defaults;
    const auto identity = pairing::PairingIdentity::load(options);
    agent::MCPSettings settings(defaults);
    settings.setEnabled(true);
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool valued =
            option == "--common" || option == "--device" || option == "--export" || option == "--receiver";
        if (valued && i + 1 >= argc) throw std::runtime_error(option + " needs a value");
        if (option == "--common") {
            for (const auto& name : names(argv[++i])) {
                const auto access = agent::parseMCPCommonAccess(name);
                if (!access) throw std::runtime_error("no common permission " + name);
                settings.setCommonAccess(*access, true);
            }
        } else if (option == "--device") {
            const std::string value = argv[++i];
            const auto equals = value.find('=');
            const std::string fingerprint = value.substr(0, equals);
            const auto registration = identity->registrationID(fingerprint);
            if (!registration) throw std::runtime_error(fingerprint + " is not paired");
            const std::string device = registration->string();
            settings.setDeviceEnabled(true, device);
            for (const auto& name : names(equals == std::string::npos ? "" : value.substr(equals + 1))) {
                const auto access = agent::parseMCPAccess(name);
                if (!access) throw std::runtime_error("no device permission " + name);
                settings.setAccess(*access, true, device);
            }
            std::printf("registration %s %s\n", fingerprint.c_str(), device.c_str());
        } else if (option == "--export") {
            settings.setExportFolder(files::MacSharedFolderGrant::make(argv[++i], files::FileTransferAccess::readOnly));
        } else if (option == "--receiver") {
            const std::string value = argv[++i];
            const auto equals = value.find('=');
            const std::string fingerprint = value.substr(0, equals);
            std::vector<notifications::SharedFolderGrant> shares;
            if (equals != std::string::npos)
                shares.push_back(
                    {files::MacSharedFolderGrant::make(value.substr(equals + 1), files::FileTransferAccess::readOnly).json()});
            bool found = false;
            notifications::TerminalPeopleStore(*identity).updateStored(
                identity->registrationIDsByFingerprint(), {}, [&](notifications::TerminalPeople& people) {
                    found = notifications::changeTerminalDevice(people, fingerprint, [&](auto& device) {
                        notifications::deviceChanges::terminalAccess(true, true)(device);
                        if (!shares.empty()) device.setFileShares(shares);
                    });
                });
            if (!found) throw std::runtime_error(fingerprint + " is no paired device");
        } else if (option == "--viewer-browser") {
            settings.setAllowViewerBrowser(true);
        } else if (option == "--viewer-file") {
            settings.setAllowViewerFile(true);
        } else {
            throw std::runtime_error("unknown option " + option);
        }
    }
    std::printf("agent settings written\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    MainLoop::adoptCurrentThread();
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "two_hosts_agent_settings: %s\n", e.what());
        return 70;
    }
}
