/*
 * Turns shared folders and displays into the names a user reads, and carries a chosen screen level
 * through to the owner's callbacks. The path and display functions keep no state, while
 * `ReceiverScreenState` holds the listed displays, the pick, the refused permission and the busy
 * flag. `changeLevel` settles the display and the permissions synchronously, then hands copies to
 * the `runLevel` coroutine, which awaits the callbacks and clears the busy flag. `refreshDisplays`
 * has to supply a list before an idle screen can be shared, because `currentDisplay` finds nothing
 * in an empty one.
 */
#include "settings/views/receiver_rules.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "base/strings.h"

namespace vexa::settings::views {

// --- shared folders ---------------------------------------------------------------------------------

std::string homeRealPath() {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME gives an empty string, which `displayPath` takes as no home, so paths
    // are then shown in full.
    if (!home || !*home) return {};
    char resolved[PATH_MAX];
    if (::realpath(home, resolved)) return resolved;
    return home;
}

std::string displayPath(const files::MacSharedFolderGrant& grant, const std::string& home) {
    if (!grant.selectedPath) return grant.name;
    const std::string& path = *grant.selectedPath;
    if (!home.empty() && path == home) return "~";
    // The separator test keeps a sibling out: with home "/home/user", "/home/username" has the
    // same first characters but 'n' where a '/' must be. `substr` starts at that slash, so
    // "/home/user/Documents" becomes "~" plus "/Documents".
    if (home.size() > 1 && path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
        path[home.size()] == '/')
        return "~" + path.substr(home.size());
    return path;
}

// Looks up the environment and resolves links on each call; a caller with many grants can get home
// once and pass it to the other overload.
std::string displayPath(const files::MacSharedFolderGrant& grant) { return displayPath(grant, homeRealPath()); }

std::size_t graphemeCount(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator the count falls back to code points, which can be higher: an "e"
    // followed by a combining accent counts as two instead of one.
    if (U_FAILURE(status) || !breaks) return static_cast<std::size_t>(unicode.countChar32());
    breaks->setText(unicode);
    std::size_t count = 0;
    // Each `next()` moves to the boundary that ends one cluster, so the number of moves is the
    // number of characters; empty text returns DONE at once and counts 0.
    for (auto at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) ++count;
    return count;
}

std::string shortenedPath(std::string_view path, int keep) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        // Empty pieces are dropped, so a leading, doubled or trailing slash adds no component, and
        // "/" has none at all.
        if (end > start) components.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    int counted = static_cast<int>(components.size());
    if (!components.empty() && components.front() == "~") --counted;
    // Cutting a single component would only trade it for the ellipsis, so that path stays whole.
    // With keep 2, "~/Documents/Work" counts 2 and is returned unchanged, while
    // "/Volumes/Data/Team/Shared" counts 4 and becomes "…/Team/Shared". Passing this test also
    // guarantees that `end() - keep` below stays inside the vector.
    if (keep < 1 || keep + 1 >= counted) return std::string(path);
    std::string result = "\u2026/";
    for (auto it = components.end() - keep; it != components.end(); ++it) {
        if (it != components.end() - keep) result += '/';
        result += *it;
    }
    // Exactly 28 characters still fit. The `keep != 1` test ends the recursion, so one very long
    // last component is returned at its full length.
    if (keep != 1 && graphemeCount(result) > 28) return shortenedPath(path, 1);
    return result;
}

// --- displays ---------------------------------------------------------------------------------------

std::string displayLabel(const GuestScreenDisplayOption& display, const std::vector<GuestScreenDisplayOption>& displays) {
    if (display.isMain) return localized("display.main.name");
    std::vector<const GuestScreenDisplayOption*> named;
    for (const auto& d : displays)
        if (!d.isMain && d.name == display.name) named.push_back(&d);
    if (named.size() < 2) return display.name;
    // The number is the position among the same-named displays, not in the whole list, so it can
    // change when the list is reordered. A display equal to no entry falls through to its plain
    // name.
    for (std::size_t i = 0; i < named.size(); ++i)
        if (*named[i] == display) return localizedFormat("display.name.number", {display.name, std::to_string(i + 1)});
    return display.name;
}

MacServiceLevel screenLevel(bool enabled, bool allowsControl) {
    // Control without sharing means nothing here: `screenLevel(false, true)` is off.
    if (!enabled) return MacServiceLevel::off;
    return allowsControl ? MacServiceLevel::interact : MacServiceLevel::view;
}

std::optional<GuestScreenDisplayOption> currentDisplay(const ScreenInputs& inputs,
                                                       const std::vector<GuestScreenDisplayOption>& displays,
                                                       std::optional<std::uint32_t> selection) {
    auto listed = [&](std::uint32_t id) -> std::optional<GuestScreenDisplayOption> {
        for (const auto& d : displays)
            if (d.id == id) return d;
        return std::nullopt;
    };
    // The owner's id wins even while `enabled` is false, and an unlisted id yields none instead of
    // some other display.
    if (inputs.displayID) return listed(*inputs.displayID);
    if (inputs.enabled) return std::nullopt;
    // A pick that is not listed does not fall back to the main display here; `refreshDisplays`
    // forgets such a pick, which lets the fallback apply again.
    if (selection) return listed(*selection);
    for (const auto& d : displays)
        if (d.isMain) return d;
    if (!displays.empty()) return displays.front();
    return std::nullopt;
}

PermissionAccess PermissionAccess::live() {
    // X11 lets every client capture the screen and send input.
    return {[](ReceiverPermissionIssue issue) { return permissionGranted(issue); },
            [](ReceiverPermissionIssue issue) { return permissionGranted(issue); }};
}

std::string issueMessageKey(ReceiverPermissionIssue issue) {
    return issue == ReceiverPermissionIssue::screenRecording ? "permission.screen.recording.reopen.hint"
                                                             : "permission.accessibility.required";
}

// --- the screen state ---------------------------------------------------------------------------------

std::shared_ptr<ReceiverScreenState> ReceiverScreenState::create(PermissionAccess access) {
    // The constructor is private, which `std::make_shared` could not call. Shared ownership is
    // required, since `changeLevel` uses `weak_from_this()` and `runLevel` could not clear
    // `changing_` through an empty weak pointer.
    return std::shared_ptr<ReceiverScreenState>(new ReceiverScreenState(std::move(access)));
}

bool ReceiverScreenState::granted(ReceiverPermissionIssue issue) const {
    // A missing check counts as granted, and a passing one returns before any request is made.
    if (!access_.check || access_.check(issue)) return true;
    // The request may show the system's prompt; its answer counts only for screen recording.
    const bool requested = access_.request ? access_.request(issue) : false;
    if (requested && issue == ReceiverPermissionIssue::screenRecording) return true;
    return access_.check(issue);
}

void ReceiverScreenState::changeLevel(const ScreenInputs& inputs, MacServiceLevel level) {
    if (changing_ || inputs.preparing) return;
    // Remembered because the issue is cleared before the display lookup; if that finds nothing,
    // listeners must still hear that the old issue is gone.
    const bool hadIssue = permissionIssue_.has_value();
    permissionIssue_.reset();
    std::optional<std::uint32_t> display;
    if (level != MacServiceLevel::off) {
        if (!inputs.enabled) {
            const auto current = currentDisplay(inputs, displays_, selection_);
            if (!current) {
                if (hadIssue) changed_.emit();
                return;
            }
            if (!granted(ReceiverPermissionIssue::screenRecording)) {
                permissionIssue_ = ReceiverPermissionIssue::screenRecording;
                changed_.emit();
                return;
            }
            // Set only when sharing has to start. While already enabled it stays empty, which
            // tells `runLevel` to leave the display alone.
            display = current->id;
        }
        // Tested before anything is spawned, so a refused interact does not leave the screen
        // shared at view.
        if (level == MacServiceLevel::interact && !granted(ReceiverPermissionIssue::accessibility)) {
            permissionIssue_ = ReceiverPermissionIssue::accessibility;
            changed_.emit();
            return;
        }
    }
    // Set before the signal and the task: a listener that calls `changeLevel` again is turned
    // away, and a task that finishes without suspending cannot have its reset overwritten.
    changing_ = true;
    changed_.emit();
    spawn(runLevel(weak_from_this(), inputs, level, display));
}

// Static with parameters by value, because the caller's inputs may be gone when the coroutine
// resumes. The weak pointer lets the state be destroyed while an action is still pending.
Task<void> ReceiverScreenState::runLevel(std::weak_ptr<ReceiverScreenState> weak, ScreenInputs inputs,
                                         MacServiceLevel level, std::optional<std::uint32_t> display) {
    try {
        if (level == MacServiceLevel::off) {
            if (inputs.setDisplay) {
                const std::optional<std::uint32_t> none;
                co_await inputs.setDisplay(none);
            }
        } else {
            // Sharing already on: only control changes, so view and interact never restart capture.
            if (display && inputs.setDisplay) co_await inputs.setDisplay(display);
            if (inputs.setControl) {
                const bool control = level == MacServiceLevel::interact;
                co_await inputs.setControl(control);
            }
        }
    } catch (const CancellationError&) {
    }
    // Also reached after a cancellation, so a cancelled action does not leave the controls busy.
    if (auto self = weak.lock()) {
        self->changing_ = false;
        self->changed_.emit();
    }
}

// Takes the callback by value so that the coroutine frame keeps it alive until the awaited call
// ends. It leaves `changing_` alone, so a level change can begin meanwhile.
Task<void> ReceiverScreenState::runDisplay(ScreenInputs::SetDisplay setDisplay, std::uint32_t display) {
    const std::optional<std::uint32_t> chosen = display;
    co_await setDisplay(chosen);
}

void ReceiverScreenState::selectDisplay(const ScreenInputs& inputs, std::optional<std::uint32_t> display) {
    selection_ = display;
    changed_.emit();
    if (inputs.enabled && display && inputs.allowsDisplayChangeWhileSharing && inputs.setDisplay)
        spawn(runDisplay(inputs.setDisplay, *display));
}

void ReceiverScreenState::refreshDisplays(std::vector<GuestScreenDisplayOption> displays) {
    displays_ = std::move(displays);
    if (selection_) {
        bool listed = false;
        for (const auto& d : displays_) listed = listed || d.id == *selection_;
        if (!listed) selection_.reset();
    }
    changed_.emit();
}

void ReceiverScreenState::recheckPermissionIssue() {
    // Uses the check alone, so no prompt is requested. It only clears the issue; the refused level
    // has to be chosen again.
    if (!permissionIssue_ || !access_.check || !access_.check(*permissionIssue_)) return;
    permissionIssue_.reset();
    changed_.emit();
}

}  // namespace vexa::settings::views
