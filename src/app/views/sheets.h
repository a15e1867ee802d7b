#pragma once
// The alerts and sheets of a workspace window: confirmations before closing a busy tab or quitting, the
// failure alerts of a guest start and of a tab action, and modal sheets attached to the window. Alerts
// are message dialogs whose Cancel is the default button, so Return and Escape both cancel. Main thread
// only; widget names are the accessibility identifiers.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/signal.h"

namespace vexa::workspace {
class TerminalWorkspace;
class MacWindowNavigation;
}  // namespace vexa::workspace

namespace vexa::app::views {

// --- which sheet a window shows, as rules on plain inputs ---

// The personal pairing sheet shows only in the main window.
bool showsPersonalPairingSheet(bool isMainWindow, bool hasPrompt);
std::string personalPairingTitleKey(bool hasComparisonCode);
// Two absent generations count as equal, one absent and one present as different.
bool showsFingerprintSheet(bool isMainWindow, const std::optional<Uuid>& commandPairing,
                           const std::optional<Uuid>& registrationGeneration, bool hasFingerprintCheck);

// --- confirmations ---

struct ConfirmationTexts {
    std::string message;
    std::string hint;
    std::string confirmKey;  // the destructive button's text key
    std::string identifier;  // the dialog's widget name
};
ConfirmationTexts closeLocalTabTexts(int number, const std::string& title);
ConfirmationTexts closeRemoteTabTexts(const std::string& title);
ConfirmationTexts quitTexts();

// A modal alert over `parent`. `done` runs once with true only when the destructive button was chosen.
class Alert {
public:
    static std::shared_ptr<Alert> confirm(GtkWindow* parent, const ConfirmationTexts& texts,
                                          std::function<void(bool confirmed)> done);
    // One "action.close" button; `message` is shown as it stands.
    static std::shared_ptr<Alert> failure(GtkWindow* parent, const std::string& titleKey, const std::string& message,
                                          std::function<void()> dismissed);
    ~Alert();

    GtkWidget* dialog() const { return dialog_; }
    bool isOpen() const { return dialog_ != nullptr; }
    // Ends the alert as a cancel would.
    void dismiss();

private:
    Alert() = default;
    void finish(int response);
    static void onResponse(GtkDialog* dialog, int response, gpointer self);

    GtkWidget* dialog_ = nullptr;
    std::function<void(bool)> done_;
    std::weak_ptr<Alert> self_;
    std::shared_ptr<Alert> keepAlive_;
};

// Asks before closing a local or remote tab of `workspace` shown in `window`. A tool tab closes at once.
// The alert goes away by itself when the tab does. `closed` runs after a confirmed or immediate close,
// with whether the workspace is left without tabs.
std::shared_ptr<Alert> confirmCloseTab(GtkWindow* window,
                                       const std::shared_ptr<workspace::TerminalWorkspace>& workspace, const Uuid& tab,
                                       std::function<void(bool noTabsLeft)> closed);

// Shows the tab action alert while the workspace's tab creation error is present; closing it clears
// the error.
class TabActionAlert {
public:
    TabActionAlert(GtkWindow* window, std::shared_ptr<workspace::TerminalWorkspace> workspace);
    const std::shared_ptr<Alert>& alert() const { return alert_; }

private:
    void update(const std::optional<std::string>& error);
    GtkWindow* window_;
    std::weak_ptr<workspace::TerminalWorkspace> workspace_;
    std::shared_ptr<Alert> alert_;
    Subscription observation_;
};

// Shows the guest start alert while the window's guest error is present; closing it clears the error.
class GuestStartAlert {
public:
    GuestStartAlert(GtkWindow* window, std::shared_ptr<workspace::MacWindowNavigation> navigation);
    const std::shared_ptr<Alert>& alert() const { return alert_; }

private:
    void update(const std::optional<std::string>& error);
    GtkWindow* window_;
    std::weak_ptr<workspace::MacWindowNavigation> navigation_;
    std::shared_ptr<Alert> alert_;
    Subscription observation_;
};

// A modal window shown over `window` (an alert or a sheet) is attached to it.
bool hasAttachedSheet(GtkWindow* window);
// A modal window attached to another.
bool isSheet(GtkWindow* window);

// --- sheets ---

// A modal window attached to `parent` holding `content` on the card surface. The user's dismissal (Escape
// or the window's close) runs `dismissed`; close() does not.
class Sheet {
public:
    Sheet(GtkWindow* parent, GtkWidget* content, const std::string& identifier, std::function<void()> dismissed);
    ~Sheet();
    Sheet(const Sheet&) = delete;
    Sheet& operator=(const Sheet&) = delete;

    GtkWindow* window() const { return window_; }
    void close();

private:
    static gboolean onCloseRequest(GtkWindow* window, gpointer self);
    GtkWindow* window_ = nullptr;
    std::function<void()> dismissed_;
};

// The personal pairing sheet's frame: the title above `confirmation`, 20 points of padding, 440 wide.
GtkWidget* personalPairingContent(bool hasComparisonCode, GtkWidget* confirmation);

}  // namespace vexa::app::views

namespace vexa::session {
struct PersonalPairingPrompt;
}

namespace vexa::app::views {

// Presents the personal pairing sheet in the main window while a prompt is present, its title following
// the comparison code; the user's dismissal of a prompt still present runs `cancel`, a prompt that goes
// away closes the sheet by itself.
class PersonalPairingSheet {
public:
    PersonalPairingSheet(GtkWindow* window, bool isMainWindow,
                         Published<std::optional<session::PersonalPairingPrompt>>& prompt,
                         std::function<GtkWidget*()> confirmation, std::function<void()> cancel);
    ~PersonalPairingSheet();
    Sheet* sheet() const { return sheet_.get(); }

private:
    void update();
    GtkWindow* window_;
    bool isMainWindow_;
    Published<std::optional<session::PersonalPairingPrompt>>& prompt_;
    std::function<GtkWidget*()> confirmation_;
    std::function<void()> cancel_;
    std::unique_ptr<Sheet> sheet_;
    GtkWidget* title_ = nullptr;
    Subscription observation_;
};

}  // namespace vexa::app::views

namespace vexa::session {
class DeviceTrust;
class OwnDevice;
class SessionModel;
}
namespace vexa::app::views {
// Whether a device that was just added still holds permissions from before: the terminal or a display,
// the browser, or a shared folder with access.
bool keepsPermissions(const session::DeviceTrust& trust, const std::string& device);
}  // namespace vexa::app::views
namespace vexa::pairing::views {
class MacDeviceRegistrationSheet;
}

namespace vexa::app::views {

// What the window's registration, fingerprint and joining sheets reach beyond the session model.
// Gives the focus to the gateway's address row in Settings once the window shows it (which scrolls the
// page to the rows).
void focusGatewayRows(GtkWindow* window);

struct SheetActions {
    // Ends the outgoing link to a peer (after its removal).
    std::function<void(const std::string& peerID)> disconnectOutgoing;
    // The ids of the devices the permissions page lists.
    std::function<std::vector<std::string>()> permissionDeviceIDs;
    // Drops the joined guests whose connection is idle or ended.
    std::function<void()> removeFinishedGuests;
    // Registers for push again (the sheets' retry, and a gateway set in them).
    std::function<void()> requestPushRegistration;
};

// The registration sheet, presented while the window's `registration` is set: the add-device sheet for
// `share`, the push registration form for `connect`. However it closes, the model's registration is
// cancelled.
class RegistrationSheet {
public:
    RegistrationSheet(GtkWindow* window, std::shared_ptr<workspace::MacWindowNavigation> navigation,
                      std::shared_ptr<session::OwnDevice> model, SheetActions actions);
    ~RegistrationSheet();
    RegistrationSheet(const RegistrationSheet&) = delete;
    RegistrationSheet& operator=(const RegistrationSheet&) = delete;

    // The sheet's window while it is shown.
    GtkWindow* shown() const;

private:
    void update();
    void close();
    // Closes the sheet and shows Settings at the gateway's rows.
    void openGatewaySettings();
    void unregister(const std::string& deviceID);

    GtkWindow* window_;
    std::weak_ptr<workspace::MacWindowNavigation> navigation_;
    std::shared_ptr<session::OwnDevice> model_;
    SheetActions actions_;
    std::unique_ptr<pairing::views::MacDeviceRegistrationSheet> share_;
    std::unique_ptr<Sheet> connect_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Subscription observation_;
};

// The fingerprint sheet of a pairing a command started, in the main window while its generation is the
// model's and a comparison is pending; the user's dismissal then cancels the registration.
class FingerprintSheet {
public:
    FingerprintSheet(GtkWindow* window, bool isMainWindow, std::shared_ptr<workspace::MacWindowNavigation> navigation,
                     std::shared_ptr<session::OwnDevice> model);
    ~FingerprintSheet();
    Sheet* sheet() const { return sheet_.get(); }

private:
    bool applies() const;
    void update();
    GtkWindow* window_;
    bool isMainWindow_;
    std::shared_ptr<workspace::MacWindowNavigation> navigation_;
    std::shared_ptr<session::OwnDevice> model_;
    std::unique_ptr<Sheet> sheet_;
    std::vector<Subscription> observations_;
};

// The joining sheet while the window joins a guest session; its dismissal drops the finished sessions.
class JoiningSheet {
public:
    // `model` reads and opens the invitations a joining guest takes in.
    JoiningSheet(GtkWindow* window, std::shared_ptr<workspace::MacWindowNavigation> navigation,
                 std::function<void()> removeFinishedGuests, std::shared_ptr<session::SessionModel> model = nullptr);
    ~JoiningSheet();
    Sheet* sheet() const { return sheet_.get(); }

private:
    void update();
    GtkWindow* window_;
    std::shared_ptr<workspace::MacWindowNavigation> navigation_;
    std::function<void()> removeFinished_;
    std::shared_ptr<session::SessionModel> model_;
    std::unique_ptr<Sheet> sheet_;
    Uuid shownGuest_;  // the session the sheet shows
    Subscription observation_;
    // The shown session's connection: connected or ended closes the sheet as the navigation decides.
    Subscription phaseObservation_;
};

// Every sheet and the guest start alert of a window, in their order of presentation.
class WindowSheets {
public:
    WindowSheets(GtkWindow* window, bool isMainWindow, std::shared_ptr<workspace::MacWindowNavigation> navigation,
                 std::shared_ptr<session::SessionModel> model, SheetActions actions);
    ~WindowSheets();
    PersonalPairingSheet& personal() { return *personal_; }
    RegistrationSheet& registration() { return *registration_; }
    FingerprintSheet& fingerprint() { return *fingerprint_; }
    JoiningSheet& joining() { return *joining_; }
    GuestStartAlert& guestAlert() { return *guestAlert_; }
    // One of them is up.
    bool isShowing() const;

private:
    std::unique_ptr<PersonalPairingSheet> personal_;
    std::unique_ptr<RegistrationSheet> registration_;
    std::unique_ptr<FingerprintSheet> fingerprint_;
    std::unique_ptr<JoiningSheet> joining_;
    std::unique_ptr<GuestStartAlert> guestAlert_;
};

}  // namespace vexa::app::views
