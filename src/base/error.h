#pragma once
// Typed failures carry a case, a string-catalogue key and an optional detail; operating-system failures
// keep their errno.
#include <stdexcept>
#include <string>

namespace vexa {

// What every keyed failure shares, so that one catch shows any of them.
class KeyedError : public std::runtime_error {
public:
    explicit KeyedError(std::string key, std::string detail = {})
        : std::runtime_error(detail.empty() ? key : key + " (" + detail + ")"),
          key_(std::move(key)),
          detail_(std::move(detail)) {}
    const std::string& key() const { return key_; }
    const std::string& detail() const { return detail_; }
    // The user-visible text: the catalogue's text for the key, then the detail in parentheses.
    virtual std::string localizedDescription() const;

private:
    std::string key_;
    std::string detail_;
};

// A keyed failure with the case it stands for. Errors with their own fields derive from it:
//   enum class TerminalSendFailure { congested };
//   class TerminalSendError : public CaseError<TerminalSendFailure> { ... };
template <class Enum>
class CaseError : public KeyedError {
public:
    using Case = Enum;
    CaseError(Enum which, std::string key, std::string detail = {})
        : KeyedError(std::move(key), std::move(detail)), case_(which) {}
    Enum which() const noexcept { return case_; }

private:
    Enum case_;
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
