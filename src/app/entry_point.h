#pragma once
// The program's entry: the microphone renderer mode, a command of the command-line tool, or the application.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/user_defaults.h"

namespace vexa::app {

// The renderer mode is asked for only by the first argument after the program path.
bool isRendererMode(int argc, const char* const* argv);

// Before the application object exists: says in the debug log (and on standard error) when the
// settings file was unreadable and moved aside, then runs the first-launch migration.
void prepareLaunch(UserDefaults& defaults, const std::optional<std::string>& bundleIdentifier);

// `vexa --set-push-gateway URL [--trust PEM]`: points this device at a push gateway (PEM is a file, or
// "-" for standard input) and exits; 0 when set, 2 for a wrong use or a refused address or authority.
bool isSetPushGatewayMode(int argc, const char* const* argv);
int setPushGateway(const std::vector<std::string>& arguments, UserDefaults& defaults, std::istream& in,
                   std::ostream& out, std::ostream& err);

// Any first argument but the app's own (the renderer mode, --set-push-gateway, --autostart and the bus's
// --gapplication-service) is a command of the command-line tool, which shares the name `vexa`.
bool isToolCommand(int argc, const char* const* argv);
// The tool beside an installed or built app: <prefix>/libexec/vexa/vexa.
std::filesystem::path toolProgram();
// What `vexa --help` adds after the tool's own help.
extern const char* const kApplicationUsage;

int runMain(int argc, char** argv);

}  // namespace vexa::app
