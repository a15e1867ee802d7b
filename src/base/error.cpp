/*
 * Builds the messages of failures: a keyed one looks its text up on request, while a system one
 * fixes its text when thrown, as in "open: No such file or directory" for ENOENT.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace vexa {

std::string KeyedError::localizedDescription() const {
    std::string text = localized(key_);
    if (!detail_.empty()) text += " (" + detail_ + ")";
    return text;
}

SystemError::SystemError(int code, const std::string& what)
    : std::runtime_error(what + ": " + std::strerror(code)), code_(code) {}

long checkSystem(long result, const char* what) {
    if (result < 0) throw SystemError(errno, what);
    return result;
}

}  // namespace vexa
