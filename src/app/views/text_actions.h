#pragma once
// The terminal commands of the Edit and View menus: copy, paste of text and images, select all,
// clear, scrolling and text size, sent to the selected terminal's page, and the ordinary widget
// actions when no terminal holds the focus. Main thread only.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task.h"
#include "terminal/terminal_display.h"
#include "workspace/views/find_bar.h"

namespace vexa::workspace {
class TerminalWorkspace;
class PeerSession;
}

namespace vexa::app::views {

inline constexpr int kSmallestTextSize = 4;
inline constexpr int kLargestTextSize = 32;
inline constexpr int kDefaultTextSize = 13;
int enlargedTextSize(int size);
int reducedTextSize(int size);

// The clipboard format to read an image from: PNG, else TIFF, else the first other image type.
std::optional<std::string> pasteboardImageType(const std::vector<std::string>& mimeTypes);

// "VEXA-<UUID>.png".
std::string terminalImageFileName(const Uuid& id);
// $XDG_CACHE_HOME/dev.quenmor.vexa/TerminalImages, made 0700; throws the file system's error.
std::filesystem::path terminalImagesDirectory();
enum class TerminalImageReadFailure { unreadable, dimensionsTooLarge };
class TerminalImageReadError : public CaseError<TerminalImageReadFailure> {
public:
    explicit TerminalImageReadError(TerminalImageReadFailure which);
};

inline constexpr std::size_t kMaximumTerminalImageBytes = 33'554'432;

// The PNG to store for pasted image data. A PNG is kept as it is once it decodes; any other image is
// measured before a pixel is decoded, refused over 40,000,000 pixels, turned upright by its orientation
// tag and written as PNG. Throws TerminalImageReadError ("paste.image.unreadable",
// "paste.image.dimensions.too.large"), FileTransferError imageTooLarge for more than 32 MiB of PNG, a
// system error for absent data, and CancellationError once `cancel` is set. CPU-bound: call it off the
// main thread.
Bytes convertTerminalImage(const std::optional<Bytes>& data, const std::shared_ptr<CancelState>& cancel = nullptr);
// convertTerminalImage on the paste worker; cancelling the awaiting task stops the conversion.
SuspendWith<Bytes> convertTerminalImageOffMainThread(std::optional<Bytes> data, std::shared_ptr<CancelState> cancel);
// An image file read and converted on the paste worker, as convertTerminalImage does; cancelling the
// awaiting task stops the work.
SuspendWith<Bytes> convertTerminalImageFileOffMainThread(std::filesystem::path file,
                                                         std::shared_ptr<CancelState> cancel);
// Converts and writes a new file (never replacing one) in `folder`; returns its path.
std::filesystem::path writeTerminalImage(const std::optional<Bytes>& data, const std::filesystem::path& folder,
                                         const std::shared_ptr<CancelState>& cancel = nullptr);
// The text an image paste's failure shows.
std::string describeImagePasteFailure(std::exception_ptr error);

// What the commands act on: the selected terminal of the active window.
struct TerminalTextTarget {
    enum class Kind { local, remote, tool };
    Kind kind = Kind::local;
    std::shared_ptr<terminal::TerminalDisplay> display;  // none for a tool tab
    std::shared_ptr<workspace::PeerSession> peer;        // the peer of a remote tab
};
std::optional<TerminalTextTarget> selectedTextTarget(const workspace::TerminalWorkspace& workspace);

// The find notifications' names; their user information is a FindAction.
// The terminal's is the one its find bar listens for.
inline constexpr const char* kTerminalSearchAction = workspace::views::kTerminalSearchNotification;
inline constexpr const char* kBrowserFindAction = "VEXA.browserFindAction";
using FindAction = workspace::views::TerminalSearchInfo;  // {"action": "show" | "next" | "previous"}

class TerminalTextActions : public std::enable_shared_from_this<TerminalTextActions> {
public:
    // The browser tabs of the current window's selected browser tool, and whether its tab shows a page.
    struct BrowserFindTarget {
        const void* tabs = nullptr;
        bool hasPage = false;
    };
    struct Inputs {
        std::function<std::optional<TerminalTextTarget>()> selected;
        std::function<std::shared_ptr<workspace::TerminalWorkspace>()> workspace;
        std::function<std::optional<BrowserFindTarget>()> selectedBrowserTabs;
        // Runs a workspace window's own close command; false for any other window.
        std::function<bool(GtkWindow*)> closeWorkspaceTabOrWindow;
        std::function<GtkWindow*()> window;
        GdkClipboard* clipboard = nullptr;  // the display's clipboard when none
        std::function<std::filesystem::path()> imagesFolder = terminalImagesDirectory;
        // Where the text size is kept; none: the size commands do nothing.
        std::shared_ptr<terminal::TerminalProfileStore> profiles;
        // The application's store: the find commands go out on its centre; none: they go nowhere.
        std::shared_ptr<UserDefaults> application;
    };
    static std::shared_ptr<TerminalTextActions> create(Inputs inputs);

    // The selected terminal when its page holds the keyboard focus.
    std::optional<TerminalTextTarget> focusedTarget() const;

    void copyFromSelection();
    void pasteIntoSelection();
    void selectAllText();
    void clearTerminalDisplay();
    void scrollToTerminalTop();
    void scrollToTerminalBottom();
    void enlargeText();
    void reduceText();
    void resetTextSize();
    void showFind() { find("show"); }
    void findNext() { find("next"); }
    void findPrevious() { find("previous"); }
    void nextTab();
    void previousTab();
    // Nothing without a window, while one is attached to it, or when it is itself attached to another.
    void closeTabOrWindow();

    // Calls "peerTerminal.paste(text)" with the clipboard's text, when it holds text.
    static void pasteStringIntoTerminal(GdkClipboard* clipboard,
                                        const std::shared_ptr<terminal::TerminalDisplay>& display);
    // Puts the page's selected text on the clipboard, when some is selected.
    static void copyTerminalSelection(GdkClipboard* clipboard,
                                      const std::shared_ptr<terminal::TerminalDisplay>& display);

private:
    explicit TerminalTextActions(Inputs inputs);
    GdkClipboard* clipboard() const;
    void sendToFocusWidget(const char* action);
    void runScript(const char* script);
    void find(const std::string& word);
    void pasteImage(const std::shared_ptr<terminal::TerminalDisplay>& display, const std::string& type);
    // Into the peer's terminal image folder, through the pane's connection; the path the peer saved it at
    // is what the shell gets. A second paste while one uploads says so.
    void pasteRemoteImage(const std::shared_ptr<terminal::TerminalDisplay>& display, const std::string& type);

    Inputs inputs_;
};

// Hands a screen viewer's input to every terminal page shown from now on, while the page takes it: the
// viewer's text goes into the page as if typed there, and its paste and copy shortcuts use this computer's
// clipboard.
void installInjectedTerminalInput();

}  // namespace vexa::app::views
