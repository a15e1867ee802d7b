#pragma once
// The rules behind the per-device service controls, free of widgets: how a shared folder is named, how
// displays are labelled and which one the screen controls act on, and the screen level change with the
// order of its two actions. The screen state is view state: it lives as long as its block and is never
// stored. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/signal.h"
#include "base/task.h"
#include "files/host/shared_folder_grant.h"
#include "platform/capture/x11_displays.h"
#include "settings/views/service_level.h"

namespace vexa::settings::views {

using platform::capture::GuestScreenDisplayOption;

// --- shared folders ---------------------------------------------------------------------------------

// The real path of $HOME (symbolic links resolved); $HOME itself when it cannot be resolved.
std::string homeRealPath();
// "~" for home, "~/rest" below it (for a home longer than "/"), else the selected path; the folder's
// name when no path was recorded.
std::string displayPath(const files::MacSharedFolderGrant& grant, const std::string& home);
std::string displayPath(const files::MacSharedFolderGrant& grant);
// The last `keep` components after "…/" when more than keep + 1 remain (a leading "~" not counted);
// a result over 28 user-perceived characters falls back to the last component alone.
std::string shortenedPath(std::string_view path, int keep);
// User-perceived characters (grapheme clusters).
std::size_t graphemeCount(std::string_view text);

// --- displays ---------------------------------------------------------------------------------------

// The main display reads "display.main.name"; others sharing one name (the main display aside) are
// numbered from 1 in list order.
std::string displayLabel(const GuestScreenDisplayOption& display, const std::vector<GuestScreenDisplayOption>& displays);

// What the screen controls are given by their owner on each render.
struct ScreenInputs {
    using SetDisplay = std::function<Task<void>(std::optional<std::uint32_t>)>;
    using SetControl = std::function<Task<void>(bool)>;
    bool enabled = false;
    std::optional<std::uint32_t> displayID;
    bool allowsControl = false;
    bool preparing = false;
    bool allowsDisplayChangeWhileSharing = true;
    // Share the display (start or switch), none stops; allow or withdraw control. Both may suspend.
    SetDisplay setDisplay;
    SetControl setControl;
};

MacServiceLevel screenLevel(bool enabled, bool allowsControl);

// The shared display when the owner knows it (none when not listed); none while sharing an unknown
// one; else the picked one when listed; else the main display, else the first.
std::optional<GuestScreenDisplayOption> currentDisplay(const ScreenInputs& inputs,
                                                       const std::vector<GuestScreenDisplayOption>& displays,
                                                       std::optional<std::uint32_t> selection);

// The system's checks for a permission and its request (which may prompt). X11 grants both.
struct PermissionAccess {
    std::function<bool(ReceiverPermissionIssue)> check;
    std::function<bool(ReceiverPermissionIssue)> request;
    static PermissionAccess live();
};

// "permission.screen.recording.reopen.hint" or "permission.accessibility.required".
std::string issueMessageKey(ReceiverPermissionIssue issue);

// The view state of one block of screen controls and its level changes.
class ReceiverScreenState : public std::enable_shared_from_this<ReceiverScreenState> {
public:
    static std::shared_ptr<ReceiverScreenState> create(PermissionAccess access = PermissionAccess::live());

    const std::vector<GuestScreenDisplayOption>& displays() const { return displays_; }
    std::optional<std::uint32_t> selection() const { return selection_; }
    std::optional<ReceiverPermissionIssue> permissionIssue() const { return permissionIssue_; }
    bool changing() const { return changing_; }
    // Announced after any of the above changed.
    ChangeSignal& changed() { return changed_; }

    // The user picks a level. Ignored while changing or preparing; checks the permissions the level
    // needs, then runs in a task: off shares no display (nothing else); view or interact shares the
    // current display first when nothing is shared yet, then sets control (true for interact only).
    void changeLevel(const ScreenInputs& inputs, MacServiceLevel level);
    // The user picks a display: remembered; while sharing (when allowed) it is shared at once.
    void selectDisplay(const ScreenInputs& inputs, std::optional<std::uint32_t> display);
    // A new list of shareable displays; a picked display no longer listed is forgotten.
    void refreshDisplays(std::vector<GuestScreenDisplayOption> displays);
    // The user may have granted the missing permission meanwhile.
    void recheckPermissionIssue();

private:
    explicit ReceiverScreenState(PermissionAccess access) : access_(std::move(access)) {}
    static Task<void> runLevel(std::weak_ptr<ReceiverScreenState> weak, ScreenInputs inputs, MacServiceLevel level,
                               std::optional<std::uint32_t> display);
    static Task<void> runDisplay(ScreenInputs::SetDisplay setDisplay, std::uint32_t display);
    bool granted(ReceiverPermissionIssue issue) const;

    PermissionAccess access_;
    std::vector<GuestScreenDisplayOption> displays_;
    std::optional<std::uint32_t> selection_;
    std::optional<ReceiverPermissionIssue> permissionIssue_;
    bool changing_ = false;
    ChangeSignal changed_;
};

}  // namespace vexa::settings::views
