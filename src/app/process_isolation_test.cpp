// Each test process gets a settings folder of its own. ctest runs test cases in parallel processes, which
// would otherwise share the standard settings file: one delegate's launch would then take the renderer
// lock for, and clear, another's left-over-device flag.
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

void isolate(const char* variable) {
    const char* base = std::getenv(variable);
    if (base == nullptr || *base == '\0') return;
    const auto dir = std::filesystem::path(base) / ("app-tests-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    ::setenv(variable, dir.c_str(), 1);
}

const bool isolated = [] {
    isolate("XDG_CONFIG_HOME");
    g_reload_user_special_dirs_cache();
    return true;
}();

}  // namespace
