/*
 * Turns pairing state into sizes and display texts, with no state of its own between calls. A
 * comparison code is first cut into groups and the groups then into rows; the side from qrSide
 * goes into SheetWidthInput, from which sheetWidth takes the width of the sheet. The remaining
 * functions pick the device a registration added, name it, join failure texts and word a
 * countdown.
 */
#include "pairing/views/pairing_layout.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"

namespace vexa::pairing::views {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::vector<std::string> codeGroups(std::string_view code) {
    std::vector<std::string> groups;
    std::string current;
    for (char c : code) {
        if (c == '-' || isSpace(c)) {
            if (!current.empty()) groups.push_back(std::move(current));
            // The move leaves current valid but with unspecified content, so clear() is what makes
            // it empty for the next group.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) groups.push_back(std::move(current));
    return groups;
}

std::vector<std::vector<std::string>> codeRows(const std::vector<std::string>& groups, std::size_t perRow) {
    std::vector<std::vector<std::string>> rows;
    // A step of zero would never advance start, so the loop below would not end.
    if (perRow == 0) return rows;
    // Seven groups at three per row start at 0, 3 and 6; min(9, 7) ends the last row after one
    // group.
    for (std::size_t start = 0; start < groups.size(); start += perRow)
        rows.emplace_back(groups.begin() + static_cast<std::ptrdiff_t>(start),
                          groups.begin() + static_cast<std::ptrdiff_t>(std::min(start + perRow, groups.size())));
    return rows;
}

double qrSide(std::optional<VisibleFrame> frame) {
    if (!frame) return 448;
    // A 600 x 500 frame gives min(448, 300, 305) = 300. The floor is applied last, so 400 x 300
    // gives 160 and not 100.
    return std::max(160.0, std::min({448.0, frame->width - 300, frame->height - 195}));
}

double sheetWidth(const SheetWidthInput& input) {
    switch (input.method) {
        case SheetMethod::none:
            return 400;
        case SheetMethod::code:
            return 508;
        case SheetMethod::qr:
            // Only an invitation still waiting to be scanned widens the sheet with its code: a
            // side of 300 gives 560.
            if (input.hasPushPairingQR && !input.registrationComplete && !input.hasFingerprintCheck &&
                !input.registrationBusy && !input.hasRegistrationError)
                return input.qrSide + 260;
            return 508;
    }
    return 508;
}

std::optional<std::string> newlyRegistered(const std::set<std::string>& known, const std::vector<std::string>& current,
                                           const std::optional<std::string>& peer) {
    std::vector<std::string> added;
    for (const auto& fingerprint : current)
        if (!known.contains(fingerprint)) added.push_back(fingerprint);
    // A single new fingerprint wins even over a different peer. One listed twice in current counts
    // as two here.
    if (added.size() == 1) return added.front();
    if (!peer || std::find(current.begin(), current.end(), *peer) == current.end()) return std::nullopt;
    if (!added.empty() && std::find(added.begin(), added.end(), *peer) == added.end()) return std::nullopt;
    return peer;
}

std::string registeredDeviceName(const std::string& fingerprint, const std::optional<std::string>& custom,
                                 const std::vector<std::pair<std::string, std::string>>& listed) {
    // A custom name that is present but empty is still returned.
    if (custom) return *custom;
    for (const auto& [id, name] : listed)
        if (id == fingerprint) return name;
    return localizedFormat("device.generated.name", {fingerprint.substr(0, 8)});
}

std::string joinedFailures(const std::vector<std::string>& failures) {
    std::string out;
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i) out += "\n\n";
        out += failures[i];
    }
    return out;
}

CountdownText countdownText(double secondsLeft) {
    CountdownText out;
    // 59.5 becomes 60 and so "1:00" without a warning. NaN fails the comparison and counts as 0.
    long whole = secondsLeft > 0 ? static_cast<long>(std::ceil(secondsLeft)) : 0;
    out.minutes = whole / 60;
    out.seconds = whole % 60;
    out.warning = whole <= 59;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld", out.minutes, out.seconds);
    out.text = buffer;
    // Only exactly 1 takes the singular, so zero reads "0 seconds".
    auto count = [](long n, const char* one, const char* many) {
        return n == 1 ? localized(one) : localizedFormat(many, {std::to_string(n)});
    };
    const auto minutes = count(out.minutes, "duration.minute", "duration.minutes");
    const auto seconds = count(out.seconds, "duration.second", "duration.seconds");
    // A part that is zero is left out, unless both are.
    if (out.minutes == 0)
        out.spoken = seconds;
    else if (out.seconds == 0)
        out.spoken = minutes;
    else
        out.spoken = localizedFormat("duration.minutes.seconds", {minutes, seconds});
    return out;
}

}  // namespace vexa::pairing::views
