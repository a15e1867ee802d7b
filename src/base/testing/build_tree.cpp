/*
 * Works out the build and source folders once each, on first use, and keeps them for the life of
 * the program. The source lookup reads the cache file in the folder that the build lookup found,
 * and both throw when they find nothing.
 */
#include "base/testing/build_tree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vexa::testing {
namespace {

std::string fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and an empty one look the same to callers, who then search.
    return value ? std::string(value) : std::string();
}

std::string findBinaryDir() {
    if (auto dir = fromEnvironment("VEXA_BINARY_DIR"); !dir.empty()) return dir;
    std::error_code error;
    auto dir = std::filesystem::canonical("/proc/self/exe", error).parent_path();
    if (error) throw std::runtime_error("the test program cannot find its own path");
    // For a program at /b/src/base/t this tries /b/src/base, /b/src, then /b; the root itself is
    // not tried.
    for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (std::filesystem::exists(dir / "CMakeCache.txt")) return dir.string();
    }
    throw std::runtime_error("the test program is not inside a build folder (no CMakeCache.txt above it)");
}

std::string findSourceDir() {
    if (auto dir = fromEnvironment("VEXA_SOURCE_DIR"); !dir.empty()) return dir;
    std::ifstream cache(binaryDir() + "/CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);) {
        if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    }
    throw std::runtime_error("CMakeCache.txt names no source folder");
}

}  // namespace

const std::string& binaryDir() {
    // If the search throws, the static stays uninitialised and the next call searches again.
    static const std::string dir = findBinaryDir();
    return dir;
}

const std::string& sourceDir() {
    static const std::string dir = findSourceDir();
    return dir;
}

}  // namespace vexa::testing
