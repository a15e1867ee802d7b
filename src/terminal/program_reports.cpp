/*
 * Turns the status reports of programs in a terminal into a list of records, one per task id, and
 * picks the record that decides the tab's status. parseFields splits and checks a report, parse
 * applies it and returns a status only when the change should be announced, and the other methods
 * read or filter the list. Ids are slash-separated paths: "a" is an ancestor of "a/b", and the
 * empty id is the root above them all. The list runs from the least to the most recently reported
 * task, and both eviction and the choice between equal ranks depend on that order.
 */
#include "terminal/program_reports.h"

#include <algorithm>
#include <cctype>

#include "base/bytes.h"
#include "protocol/text_rules.h"

namespace vexa::terminal {

namespace {
// The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
bool isNameByte(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == '_';
}
// Wider than a name byte: "/" separates id segments and occurs in Base64, and "=" is Base64
// padding.
bool isValueByte(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' ||
           c == '_' || c == '=';
}
// A higher rank wins the tab. The default covers the four blocked states, which share the top
// rank, so among them the most recent report decides.
int rank(TerminalProgramStatus s) {
    switch (s) {
        case TerminalProgramStatus::idle:
            return 0;
        case TerminalProgramStatus::working:
            return 1;
        case TerminalProgramStatus::done:
            return 2;
        case TerminalProgramStatus::error:
            return 3;
        default:
            return 4;
    }
}
bool isFinished(TerminalProgramStatus s) {
    return s == TerminalProgramStatus::done || s == TerminalProgramStatus::error;
}

// Base64 with optional missing padding; the decoded text must be clean UTF-8.
std::optional<std::string> decodeText(const std::string& value, std::size_t maxChars, std::size_t maxBytes) {
    // Checked before decoding, to bound the work. The two limits fit together: 192 bytes encode to
    // 256 characters, and 2048 bytes to 683 groups of four, which is 2732.
    if (value.size() > maxChars) return std::nullopt;
    std::string padded = value;
    // Padding may be left out entirely, but once a "=" appears the length must already be a
    // multiple of four.
    if (value.find('=') != std::string::npos) {
        if (value.size() % 4 != 0) return std::nullopt;
    } else {
        while (padded.size() % 4 != 0) padded += '=';
    }
    auto bytes = base64Decode(padded);
    // Encoding again must give the same text, so each value has one accepted spelling. "YR=="
    // carries stray bits after the byte for "a", whose proper form is "YQ==", and is refused.
    if (!bytes || base64Encode(*bytes) != padded || bytes->size() > maxBytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (!protocol::isValidUtf8(text) || protocol::stringContainsScalar(text, protocol::isControlScalar))
        return std::nullopt;
    return text;
}
}  // namespace

std::optional<std::map<std::string, std::string>> TerminalProgramReports::parseFields(std::string_view report) {
    if (report.size() >= 4088) return std::nullopt;
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    // After the last field, start becomes size + 1, which ends the loop. With "<=" a report ending
    // in ":" yields one more, empty field, which is skipped.
    while (start <= report.size()) {
        auto colon = report.find(':', start);
        std::string_view field =
            report.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        start = colon == std::string_view::npos ? report.size() + 1 : colon + 1;
        if (field.empty()) continue;
        // Splits at the first "=", so padding at the end of a Base64 value stays in the value.
        auto eq = field.find('=');
        if (eq == std::string_view::npos) continue;
        // Blanks around a key or value go; a line break stays and spoils what holds it.
        std::string key = protocol::trimWhitespace(field.substr(0, eq));
        std::string value = protocol::trimWhitespace(field.substr(eq + 1));
        // From here on, returning nothing rejects the whole report, while continue drops just this
        // field. The length is tested before the letters, so an overlong key rejects the report
        // whatever it consists of.
        if (key.size() > 16) return std::nullopt;
        if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; })) continue;
        if (!std::all_of(value.begin(), value.end(), isValueByte)) {
            // Dropping a bad id would turn the report into one about the root task, so the whole
            // report has to go.
            if (key == "id") return std::nullopt;
            continue;
        }
        if (key == "id" && value.size() > 128) return std::nullopt;
        if (key == "app" && value.size() > 32) return std::nullopt;
        // Decoded only as a check: the map keeps the encoded text, and parse decodes the title
        // again.
        if (key == "title" && !decodeText(value, 256, 192)) return std::nullopt;
        if (key == "msg" && !decodeText(value, 2732, 2048)) return std::nullopt;
        if (key != "state" && key != "kind" && key != "id" && key != "app" && key != "title" && key != "msg") continue;
        // If a key is repeated, its last accepted value wins.
        fields[key] = value;
    }
    return fields;
}

std::optional<TerminalProgramStatus> TerminalProgramReports::parse(std::string_view report) {
    auto fields = parseFields(report);
    if (!fields || !fields->count("state")) return std::nullopt;
    const std::string id = fields->count("id") ? (*fields)["id"] : "";
    if (!id.empty()) {
        // Accepts one to eight segments of 1 to 32 name bytes each. An empty segment, as in "a//b"
        // or "a/", fails.
        std::size_t parts = 0, start = 0;
        while (true) {
            auto slash = id.find('/', start);
            std::string part = id.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (part.empty() || part.size() > 32 || !std::all_of(part.begin(), part.end(), isNameByte))
                return std::nullopt;
            if (++parts > 8) return std::nullopt;
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    }
    const std::string& state = (*fields)["state"];
    if (state == "clear") {
        // Clears the task and everything below it. The added slash keeps "a" from clearing "ab";
        // without an id, everything goes.
        std::erase_if(records,
                      [&](const Record& r) { return id.empty() || r.id == id || r.id.rfind(id + "/", 0) == 0; });
        return std::nullopt;
    }
    TerminalProgramStatus status;
    if (state == "idle") status = TerminalProgramStatus::idle;
    else if (state == "working") status = TerminalProgramStatus::working;
    else if (state == "done") status = TerminalProgramStatus::done;
    else if (state == "error") status = TerminalProgramStatus::error;
    else if (state == "blocked") {
        const std::string kind = fields->count("kind") ? (*fields)["kind"] : "";
        status = kind == "permission" ? TerminalProgramStatus::permission
                 : kind == "question" ? TerminalProgramStatus::question
                 : kind == "auth"     ? TerminalProgramStatus::auth
                                      : TerminalProgramStatus::waiting;
    } else {
        // An unknown state leaves before the list is touched.
        return std::nullopt;
    }
    // The old record is removed and the new one appended, which moves the task to the recent end;
    // its old status is kept to tell a change from a repeat.
    std::optional<TerminalProgramStatus> previous;
    if (auto it = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.id == id; });
        it != records.end()) {
        previous = it->status;
        records.erase(it);
    }
    // Comes after the removal, so updating a known task in a full list evicts nobody. A new task
    // pushes out the one reported longest ago.
    if (records.size() >= 256) records.erase(records.begin());
    // The app and title of the replaced record are not carried over; a report has to state them
    // again.
    Record record{id, status, std::nullopt, std::nullopt};
    // An app name with other characters, such as "a/b", is left out, but the report still counts.
    if (auto app = fields->find("app"); app != fields->end() && !app->second.empty() && app->second.size() <= 32 &&
                                        std::all_of(app->second.begin(), app->second.end(), isNameByte)) {
        record.app = app->second;
    }
    if (auto title = fields->find("title"); title != fields->end()) record.title = decodeText(title->second, 256, 192);
    records.push_back(record);
    const bool blocked = status == TerminalProgramStatus::waiting || status == TerminalProgramStatus::permission ||
                         status == TerminalProgramStatus::question || status == TerminalProgramStatus::auth;
    // A blocked state is announced for any task, and going from permission to question counts as a
    // change. A finished state is announced only for the root task.
    if (blocked && previous != status) return status;
    if (isFinished(status) && previous != status && id.empty()) return status;
    return std::nullopt;
}

std::optional<TerminalProgramReports::Record> TerminalProgramReports::current() const {
    if (records.empty()) return std::nullopt;
    // Walks from the newest record back and replaces the choice only for a strictly higher rank,
    // so the newest wins a tie.
    const Record* best = &records.back();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (rank(it->status) > rank(best->status)) best = &*it;
    }
    return *best;
}

std::optional<std::string> TerminalProgramReports::currentValue(Field field) const {
    auto deciding = current();
    if (!deciding) return std::nullopt;
    const Record* taken = nullptr;
    for (const auto& r : records) {
        const auto& value = field == Field::app ? r.app : r.title;
        if (!value) continue;
        // Only the deciding record, its ancestors and the root may supply the value. If "a/b"
        // decides without a title, a title on "a" is used before one on the root.
        const bool ancestor = r.id.empty() || r.id == deciding->id || deciding->id.rfind(r.id + "/", 0) == 0;
        if (!ancestor) continue;
        // All candidates lie on one path, so the longest id is the nearest.
        if (!taken || r.id.size() > taken->id.size()) taken = &r;
    }
    if (!taken) return std::nullopt;
    return field == Field::app ? taken->app : taken->title;
}

std::string TerminalProgramReports::agentName(const std::string& processName) const {
    auto app = currentValue(Field::app);
    const bool runtime = processName == "node" || processName == "bun";
    if (runtime && app == "codex") return "codex";
    if (app == "claude-code") {
        // Counts the runs of digits between dots: "2.1.4" has three and passes, "2.1" has two and
        // does not. An empty run, as in "2..4", ends the loop as no version.
        int runs = 0;
        bool version = !processName.empty();
        std::size_t start = 0;
        while (version) {
            auto dot = processName.find('.', start);
            auto run = processName.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            version = !run.empty() && std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
            ++runs;
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        if ((version && runs == 3) || runtime) return "claude";
    }
    return processName;
}

// Filtering keeps the order of the remaining records, which current() relies on.
void TerminalProgramReports::keepFinished() {
    std::erase_if(records, [](const Record& r) { return !isFinished(r.status); });
}
void TerminalProgramReports::removeFinished() {
    std::erase_if(records, [](const Record& r) { return isFinished(r.status); });
}

}  // namespace vexa::terminal
