#pragma once
// Typed failures carry a string-catalogue key; operating-system failures keep their errno.
#include <stdexcept>
#include <string>

namespace vexa {

class KeyedError : public std::runtime_error {
public:
    explicit KeyedError(std::string key, std::string detail = {})
        : std::runtime_error(detail.empty() ? key : key + " (" + detail + ")"),
          key_(std::move(key)),
          detail_(std::move(detail)) {}
    const std::string& key() const { return key_; }
    const std::string& detail() const { return detail_; }
    // The user-visible text: the catalogue's text for the key, then the detail in parentheses.
    std::string localizedDescription() const;

private:
    std::string key_;
    std::string detail_;
};

class SystemError : public std::runtime_error {
public:
    SystemError(int code, const std::string& what);
    int code() const { return code_; }

private:
    int code_;
};

// Throws SystemError with errno and `what` when `result` is negative; returns `result` otherwise.
long checkSystem(long result, const char* what);

}  // namespace vexa
