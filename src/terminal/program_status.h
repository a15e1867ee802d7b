#pragma once
// What the program in a terminal tab is doing, finished runs the user has seen, and the values a
// status badge shows (colour, dimming, elapsed time).
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/signal.h"
#include "protocol/terminal_frame.h"

namespace vexa::terminal {

using protocol::programStatusFromRaw;
using protocol::rawValue;
using protocol::TerminalProgramStatus;
using protocol::TerminalTabInfo;

// Running statuses count their elapsed time: working, waiting, permission, question, auth.
bool isRunning(TerminalProgramStatus status);
std::string titleKey(TerminalProgramStatus status);
std::string title(TerminalProgramStatus status);
std::string displayTitle(TerminalProgramStatus status, bool viewed);
std::string iconName(TerminalProgramStatus status);

// One run of a program that ended with status done; start in seconds since 1970.
struct TerminalCompletion {
    Uuid tabID;
    std::optional<double> startedAt;
    bool operator==(const TerminalCompletion& other) const;
    bool operator<(const TerminalCompletion& other) const;
};

class ViewedTerminalCompletions {
public:
    const std::set<TerminalCompletion>& viewed() const { return viewed_; }
    bool isViewed(const TerminalTabInfo& tab) const;
    void markViewed(const TerminalCompletion& completion);
    void prune(const std::vector<TerminalTabInfo>& tabs);
    ChangeSignal& changed() { return changed_; }

private:
    std::set<TerminalCompletion> viewed_;
    ChangeSignal changed_;
};

enum class BadgeColor { muted, orange, blue, success, red, tint };
// sRGB colours of the badge colours (the tint is the caller's own).
struct Rgb {
    int r, g, b;
};
Rgb rgbOf(BadgeColor color, bool darkAppearance);
BadgeColor statusColor(TerminalProgramStatus status);

struct TerminalStatusBadge {
    TerminalProgramStatus status = TerminalProgramStatus::idle;
    bool viewed = false;
    bool hasTint = false;
    bool dimmed = false;
    std::optional<std::string> elapsed;
    std::optional<std::string> shortText;

    enum class Style { full, compact, compactNoIcon, noTime, titleOnly, iconOnly };
    BadgeColor color() const;
    // The parts the label shows in `style`: icon name (empty: none), title (empty: none), time text.
    struct Label {
        std::string icon;
        std::string title;
        std::optional<std::string> time;
        std::string accessibility;
    };
    Label label(Style style) const;
};

// What a status label beside a title (a tab's program) can show, best first, for a container that shows
// the first that fits its width: with the title or not, in which style; the last may shrink.
struct TitledLabelAlternative {
    bool withTitle = false;
    TerminalStatusBadge::Style style = TerminalStatusBadge::Style::compact;
    bool mayShrink = false;
    bool operator==(const TitledLabelAlternative&) const = default;
};
std::vector<TitledLabelAlternative> titledLabelAlternatives(bool hasTitle, const TerminalStatusBadge& badge);

// Badge values at `now` for a status line (start in seconds since 1970).
TerminalStatusBadge makeStatusBadge(TerminalProgramStatus status, std::optional<double> startedAt, bool viewed,
                                    bool hasTint, double now);

struct TerminalStatusClock {
    double startedAt = 0;
    bool showsElapsed = false;
    bool lowFrequency = false;
    // The next refresh after `date`; nothing when no more refreshes come (infinity: the distant future).
    std::optional<double> nextDate(double date, bool& distantFutureSent) const;
    static std::string elapsedText(double now, bool compact, double startedAt);
};

// Seconds since 1970 of the wall clock.
double secondsSince1970(std::chrono::system_clock::time_point date);

}  // namespace vexa::terminal
