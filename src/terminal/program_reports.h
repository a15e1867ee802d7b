#pragma once
// The per-tab store of program status reports ("state=working:id=build:app=claude-code:title=..."),
// one record per reported task, and the record that decides the tab's status.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/program_status.h"

namespace vexa::terminal {

struct TerminalProgramReports {
    struct Record {
        std::string id;
        TerminalProgramStatus status = TerminalProgramStatus::idle;
        std::optional<std::string> app;
        std::optional<std::string> title;
        bool operator==(const Record&) const = default;
    };
    enum class Field { app, title };

    std::vector<Record> records;

    static std::optional<std::map<std::string, std::string>> parseFields(std::string_view report);
    // Applies one report; the status to announce, if any.
    std::optional<TerminalProgramStatus> parse(std::string_view report);
    std::optional<Record> current() const;
    std::optional<std::string> currentValue(Field field) const;
    std::string agentName(const std::string& processName) const;
    // Keeps only done and error records.
    void keepFinished();
    // Removes done and error records.
    void removeFinished();
    bool empty() const { return records.empty(); }
};

}  // namespace vexa::terminal
