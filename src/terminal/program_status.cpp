/*
 * Gives each program status its icon, color and wording, remembers which completions have been
 * viewed, and works out what a status badge shows over time. makeStatusBadge combines a status
 * with its start time, label and titledLabelAlternatives turn the badge into text of different
 * widths, and nextDate says when that text or its dimming next changes. Times are seconds held as
 * doubles. The mark of 6000 seconds, or 100 minutes, is shared: the badge dims there, and the full
 * and compact times part there.
 */
#include "terminal/program_status.h"

#include <array>
#include <cmath>
#include <limits>

#include "base/strings.h"

namespace vexa::terminal {

namespace {
struct StatusRow {
    TerminalProgramStatus status;
    bool running;
    std::string_view icon;
    BadgeColor color;
};
// Looked up by the numeric value of the status, so the rows must stay in the order in which the
// enumeration declares them, and a new status needs its row at the same position. The four blocked
// states count as running, so they show an elapsed time too.
constexpr std::array<StatusRow, 8> kStatuses{{
    {TerminalProgramStatus::idle, false, "circle", BadgeColor::muted},
    {TerminalProgramStatus::working, true, "ellipsis.circle.fill", BadgeColor::orange},
    {TerminalProgramStatus::waiting, true, "pause.circle.fill", BadgeColor::blue},
    {TerminalProgramStatus::permission, true, "hand.raised.fill", BadgeColor::blue},
    {TerminalProgramStatus::question, true, "questionmark.circle.fill", BadgeColor::blue},
    {TerminalProgramStatus::auth, true, "lock.fill", BadgeColor::blue},
    {TerminalProgramStatus::done, false, "checkmark.circle.fill", BadgeColor::success},
    {TerminalProgramStatus::error, false, "exclamationmark.circle.fill", BadgeColor::red},
}};
const StatusRow& row(TerminalProgramStatus s) { return kStatuses[static_cast<std::size_t>(s)]; }
}  // namespace

bool isRunning(TerminalProgramStatus status) { return row(status).running; }
std::string titleKey(TerminalProgramStatus status) { return "terminal.status." + std::string(rawValue(status)); }
std::string title(TerminalProgramStatus status) { return localized(titleKey(status)); }
// Viewing changes the wording of done only; other statuses ignore the flag.
std::string displayTitle(TerminalProgramStatus status, bool viewed) {
    if (status == TerminalProgramStatus::done && viewed) return localized("terminal.status.done.viewed");
    return title(status);
}
std::string iconName(TerminalProgramStatus status) { return std::string(row(status).icon); }
BadgeColor statusColor(TerminalProgramStatus status) { return row(status).color; }

Rgb rgbOf(BadgeColor color, bool dark) {
    switch (color) {
        case BadgeColor::muted:
            return dark ? Rgb{0xA2, 0xAB, 0xA7} : Rgb{0x51, 0x5B, 0x56};
        case BadgeColor::orange:
            return dark ? Rgb{255, 159, 10} : Rgb{255, 149, 0};
        case BadgeColor::blue:
            return dark ? Rgb{10, 132, 255} : Rgb{0, 122, 255};
        case BadgeColor::success:
            return Rgb{114, 236, 122};
        case BadgeColor::red:
            return dark ? Rgb{255, 69, 58} : Rgb{255, 59, 48};
        case BadgeColor::tint:
            return Rgb{0, 0, 0};
    }
    // Reached only by a value outside the enumeration.
    return Rgb{0, 0, 0};
}

static double normalZero(double v) { return v == 0 ? 0.0 : v; }

bool TerminalCompletion::operator==(const TerminalCompletion& other) const {
    return tabID == other.tabID && startedAt == other.startedAt;
}
// Orders by tab, then entries without a start time before those with one, then by time. The set of
// viewed completions relies on this order, so it has to agree with equality: two entries of one
// tab without a start time are equivalent, hence the false.
bool TerminalCompletion::operator<(const TerminalCompletion& other) const {
    if (tabID != other.tabID) return tabID < other.tabID;
    if (startedAt.has_value() != other.startedAt.has_value()) return !startedAt.has_value();
    if (!startedAt) return false;
    return normalZero(*startedAt) < normalZero(*other.startedAt);
}

bool ViewedTerminalCompletions::isViewed(const TerminalTabInfo& tab) const {
    if (tab.status != TerminalProgramStatus::done) return false;
    // The start time is part of the key, so a later completion in the same tab counts as not
    // viewed.
    return viewed_.count(TerminalCompletion{tab.id, tab.statusStartedAt}) > 0;
}

void ViewedTerminalCompletions::markViewed(const TerminalCompletion& completion) {
    viewed_.insert(completion);
    // Emitted even when the completion was already in the set.
    changed_.emit();
}

// Keeps the entries that some tab still shows as done with the same start time. An entry goes once
// its tab is closed, runs again or finishes anew.
void ViewedTerminalCompletions::prune(const std::vector<TerminalTabInfo>& tabs) {
    if (viewed_.empty()) return;
    std::set<TerminalCompletion> kept;
    for (const auto& c : viewed_) {
        for (const auto& tab : tabs) {
            if (tab.status == TerminalProgramStatus::done && TerminalCompletion{tab.id, tab.statusStartedAt} == c) {
                kept.insert(c);
                break;
            }
        }
    }
    viewed_ = std::move(kept);
    // Comes after the swap, so listeners see the pruned set. It fires even if nothing was dropped;
    // only an empty set returns without it.
    changed_.emit();
}

BadgeColor TerminalStatusBadge::color() const {
    // Muted takes precedence over the tint. Dimming mutes only done and working: a blocked or
    // failed program keeps its color however long it lasts.
    if ((status == TerminalProgramStatus::done && viewed) ||
        (dimmed && (status == TerminalProgramStatus::done || status == TerminalProgramStatus::working))) {
        return BadgeColor::muted;
    }
    if (hasTint) return BadgeColor::tint;
    return statusColor(status);
}

TerminalStatusBadge::Label TerminalStatusBadge::label(Style style) const {
    Label out;
    const bool icon = style != Style::compactNoIcon && style != Style::titleOnly;
    if (icon) out.icon = iconName(status);
    if (style != Style::iconOnly) out.title = title(status);
    if (style == Style::full) out.time = elapsed;
    if (style == Style::compact || style == Style::compactNoIcon) out.time = shortText;
    out.accessibility = displayTitle(status, viewed);
    // The spoken text carries the full elapsed time whatever the style, even where the visible
    // label has no time.
    if (elapsed) out.accessibility += ", " + *elapsed;
    return out;
}

std::vector<TitledLabelAlternative> titledLabelAlternatives(bool hasTitle, const TerminalStatusBadge& badge) {
    using Style = TerminalStatusBadge::Style;
    // The compact time differs from the full one once the badge is dimmed.
    const bool shorter = badge.elapsed != badge.shortText;
    // Runs from the most detailed form to the least. The last entry does not depend on any
    // condition, so the list is never empty. A badge at "5m" that is not dimmed, with a title,
    // gets three forms: full, compact without icon, and compact without the title.
    std::vector<TitledLabelAlternative> out;
    if (hasTitle) out.push_back({true, Style::full, false});
    if (hasTitle && shorter) out.push_back({true, Style::compact, false});
    if (hasTitle && badge.elapsed) out.push_back({true, Style::compactNoIcon, false});
    if (shorter) out.push_back({false, Style::full, false});
    out.push_back({false, Style::compact, true});
    return out;
}

TerminalStatusBadge makeStatusBadge(TerminalProgramStatus status, std::optional<double> startedAt, bool viewed,
                                    bool hasTint, double now) {
    TerminalStatusBadge badge;
    badge.status = status;
    badge.viewed = viewed;
    badge.hasTint = hasTint;
    // A finished, unviewed badge follows the clock only for its dimming; the elapsed text is left
    // to running states.
    const bool timeline = startedAt && (isRunning(status) || (status == TerminalProgramStatus::done && !viewed));
    if (!timeline) return badge;
    badge.dimmed = now >= *startedAt + 6000;
    if (isRunning(status)) {
        badge.elapsed = TerminalStatusClock::elapsedText(now, false, *startedAt);
        // The two texts first differ at 6000 seconds: "1h 40m" in full, "100m" in short.
        badge.shortText = badge.dimmed ? TerminalStatusClock::elapsedText(now, true, *startedAt) : badge.elapsed;
    }
    return badge;
}

// Returns the next moment after d at which the badge must be drawn again, or nothing when no
// further one is due.
std::optional<double> TerminalStatusClock::nextDate(double d, bool& distantFutureSent) const {
    const double s = startedAt;
    if (showsElapsed) {
        const double e = std::max(0.0, std::floor(d - s));
        double step;
        // Steps by the smallest unit on display. With a start of 0 and d at 125.5, e is 125 and
        // the step 60, so the next date is 60 * 3 = 180, when "2m" turns into "3m".
        if (e >= 86400) step = 3600;
        else if (e >= 60) step = 60;
        else step = lowFrequency ? 60 : 1;
        double next = s + step * (std::trunc(e / step) + 1);
        // Rounding could put the result at or before d, and a caller asking again would then make
        // no progress.
        if (!(next > d)) next = d + 1;
        return next;
    }
    // Without elapsed text the only change is the dimming. After it, infinity is given once and
    // then nothing; the caller holds the flag, so it must use the same one for the whole series.
    if (d < s + 6000) return s + 6000;
    if (!distantFutureSent) {
        distantFutureSent = true;
        return std::numeric_limits<double>::infinity();
    }
    return std::nullopt;
}

std::string TerminalStatusClock::elapsedText(double now, bool compact, double startedAt) {
    // A start time in the future counts as zero seconds.
    const long long e = std::max<long long>(0, static_cast<long long>(std::floor(now - startedAt)));
    // Leaves out parts that are zero, so 7200 seconds read "2h" and not "2h 0m". If every part is
    // zero, the last unit is shown, as in "0s".
    auto join = [](std::vector<std::pair<long long, const char*>> parts) {
        std::string out;
        for (auto& [value, unit] : parts) {
            if (value == 0) continue;
            if (!out.empty()) out += ' ';
            out += std::to_string(value) + unit;
        }
        return out.empty() ? std::string("0") + parts.back().second : out;
    };
    if (e < 60) return join({{e, "s"}});
    // Minutes run up to 99 in full and up to 1439 in the compact form, which changes to hours only
    // after a day.
    if (e < 6000 || (compact && e < 86400)) return join({{e / 60, "m"}});
    if (e >= 86400) {
        // 90000 seconds give "25h" in the compact form and "1d 1h" in full.
        if (compact) return join({{e / 3600, "h"}});
        return join({{e / 86400, "d"}, {(e % 86400) / 3600, "h"}});
    }
    return join({{e / 3600, "h"}, {(e % 3600) / 60, "m"}});
}

double secondsSince1970(std::chrono::system_clock::time_point date) {
    // The double keeps fractions of a second.
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

}  // namespace vexa::terminal
