#include "app/entry_point.h"

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string_view>

#include "app/views/application.h"
#include "base/app_identity.h"
#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "diagnostics/gateway_mapping_session.h"
#include "screen/screen_microphone.h"
#include "settings/connection_routes.h"
#include "settings/settings_keys.h"
#include "signaling/client.h"
#include "signaling/push_gateway_choice.h"

namespace vexa::app {

bool isRendererMode(int argc, const char* const* argv) {
    return argc > 1 && argv[1] && std::string_view(argv[1]) == screen::kRendererModeArgument;
}

void prepareLaunch(UserDefaults& defaults, const std::optional<std::string>& bundleIdentifier) {
    if (auto problem = defaults.loadProblem()) {
        // The store reports either where it moved the damaged file or that it could not read it.
        const std::string unreadable = "unreadable ";
        if (problem->rfind(unreadable, 0) == 0) {
            DebugLogStore::shared().append("settings.defaults.unreadable file=" + problem->substr(unreadable.size()));
        } else {
            DebugLogStore::shared().append("settings.defaults.corrupt moved-to=" + *problem);
        }
        g_message("the settings file could not be read (%s); starting with default settings", problem->c_str());
    }
    settings::migrateSkipShellSetting(defaults, bundleIdentifier);
    settings::settleCloudDefaults(defaults);
}

constexpr std::string_view setPushGatewayArgument = "--set-push-gateway";

bool isSetPushGatewayMode(int argc, const char* const* argv) {
    return argc > 1 && argv[1] && std::string_view(argv[1]) == setPushGatewayArgument;
}

int setPushGateway(const std::vector<std::string>& arguments, UserDefaults& defaults, std::istream& in,
                   std::ostream& out, std::ostream& err) {
    std::optional<std::string> address, trust, stun;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--trust" && i + 1 < arguments.size() && !trust) {
            trust = arguments[++i];
        } else if (arguments[i] == "--stun" && i + 1 < arguments.size() && !stun) {
            stun = arguments[++i];
        } else if (!arguments[i].starts_with("--") && !address) {
            address = arguments[i];
        } else {
            address.reset();
            break;
        }
    }
    if (!address) {
        err << "usage: vexa --set-push-gateway URL [--stun STUN] [--trust PEM]\n"
               "  URL   the gateway, as 'vexa-push-gateway setup' prints it (https://HOST[:PORT])\n"
               "  STUN  the STUN server connections ask (stun:HOST[:PORT]); empty text removes it\n"
               "  PEM   the gateway's authority: a file, or - for standard input\n";
        return 2;
    }
    std::optional<std::string> pem;
    if (trust) {
        auto text = *trust == "-" ? signaling::readAuthorityText(in, "-") : signaling::readAuthorityFile(*trust);
        if (!text) {
            err << "vexa: " << text.error() << "\n";
            return 2;
        }
        pem = std::move(*text);
    }
    // Checked before anything is written, so that a refused line changes nothing.
    if (stun) {
        auto scratch = UserDefaults::inMemory();
        if (auto problem = diagnostics::GatewayMappingSession::setSTUNServer(*scratch, *stun)) {
            err << "vexa: " << *problem << "\n";
            return 2;
        }
    }
    const auto folder = signaling::GatewaySettings::authorityFolder();
    const auto settings = signaling::GatewaySettings::configure(defaults, *address, pem, folder);
    if (!settings) {
        err << "vexa: " << settings.error() << "\n";
        return 2;
    }
    out << "Push gateway set to " << settings->production << ".\n";
    if (settings->trustedAuthorities) out << "Its authority is kept in " << *settings->trustedAuthorities << ".\n";
    if (stun) {
        diagnostics::GatewayMappingSession::setSTUNServer(defaults, *stun);
        const auto url = diagnostics::GatewayMappingSession::defaultSTUNURL(defaults);
        out << (url.empty() ? std::string("No STUN server is set.\n") : "STUN server set to " + url + ".\n");
    }
    out << "Restart VEXA if it is running.\n";
    return 0;
}

bool isToolCommand(int argc, const char* const* argv) {
    if (argc < 2 || !argv[1]) return false;
    const std::string_view first = argv[1];
    return first != screen::kRendererModeArgument && first != setPushGatewayArgument &&
           first != views::kAutostartArgument && first != views::kServiceArgument;
}

std::filesystem::path toolProgram() {
    return (executableDirectory() / ".." / "libexec" / "vexa" / "vexa").lexically_normal();
}

const char* const kApplicationUsage =
    "\n"
    "Without a command, vexa starts the VEXA application, or shows the window of the one running:\n"
    "       vexa\n"
    "       vexa --autostart\n"
    "       vexa --set-push-gateway URL [--trust PEM]\n"
    "\n"
    "  --autostart         start without a window, as at log-in\n"
    "  --set-push-gateway  point this device at a push gateway (the line 'vexa-push-gateway setup'\n"
    "                      prints; PEM is its authority, a file or - for standard input) and exit\n";

namespace {

// The tool in place of this process, with the same arguments; 1 when it cannot start.
int runTool(char** argv) {
    const auto tool = toolProgram();
    ::execv(tool.c_str(), argv);
    std::cerr << "vexa: cannot run the command-line tool " << tool.string() << ": " << std::strerror(errno) << "\n";
    return 1;
}

// The tool's help, then the app's own options.
int printHelp() {
    const auto tool = toolProgram();
    std::cout.flush();
    const pid_t child = ::fork();
    if (child == 0) {
        char* arguments[] = {const_cast<char*>("vexa"), const_cast<char*>("--help"), nullptr};
        ::execv(tool.c_str(), arguments);
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "vexa: cannot run the command-line tool " << tool.string() << "\n";
        return 1;
    }
    std::cout << kApplicationUsage;
    return 0;
}

}  // namespace

int runMain(int argc, char** argv) {
    // Writes to a peer that went away must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (isRendererMode(argc, argv)) return screen::ScreenMicrophoneDevice::runRenderer();
    if (isToolCommand(argc, argv)) {
        const std::string_view first = argv[1];
        if (argc == 2 && (first == "--help" || first == "-h")) return printHelp();
        return runTool(argv);
    }

    if (isSetPushGatewayMode(argc, argv)) {
        auto defaults = UserDefaults::standard();
        return setPushGateway(std::vector<std::string>(argv + 2, argv + argc), *defaults, std::cin, std::cout,
                              std::cerr);
    }

    MainLoop::adoptCurrentThread();
    auto defaults = UserDefaults::standard();
    prepareLaunch(*defaults, bundleIdentifier());
    auto services = Services::application(defaults);
    const bool autostart = argc > 1 && argv[1] && std::string_view(argv[1]) == views::kAutostartArgument;
    const bool service = argc > 1 && argv[1] && std::string_view(argv[1]) == views::kServiceArgument;
    return views::runApplication(std::move(services), argc > 0 ? argv[0] : "vexa", autostart, service);
}

}  // namespace vexa::app
