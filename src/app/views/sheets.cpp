/*
 * Shows the modal sheets and alerts of a window. A sheet follows published state: when that
 * changes, an update step builds the sheet, keeps it or takes it down. A person's dismissal goes
 * the other way: it clears or cancels the state, and the resulting change brings update round to
 * release the window. Two wrappers carry this, one owning a plain GTK window, the other keeping a
 * message dialog alive until it is answered. Handlers of the registration and joining sheets post
 * their work to a later main-loop turn, because it may destroy the sheet they run in.
 */
#include "app/views/sheets.h"
#include "app/views/paired_mac_page.h"
#include "app/links/session_links.h"

#include <algorithm>

#include "base/main_loop.h"
#include "base/strings.h"
#include "base/task.h"
#include "browser/distributed_authorities.h"
#include "files/session/file_sharing_policy.h"
#include "guest/guest_session_channels.h"
#include "guest/views/guest_connection_view.h"
#include "pairing/views/pairing_forms.h"
#include "session/own_device.h"
#include "session/session_types.h"
#include "settings/connection_routes.h"
#include "terminal/local_terminal_session.h"
#include "ui/widgets.h"
#include "workspace/navigation.h"
#include "workspace/terminal_workspace.h"

namespace vexa::app::views {

bool showsPersonalPairingSheet(bool isMainWindow, bool hasPrompt) { return isMainWindow && hasPrompt; }

std::string personalPairingTitleKey(bool hasComparisonCode) {
    return hasComparisonCode ? "exchange.codes.compare" : "pairing.device.action";
}

// The two ids are compared as optionals, so two empty ones match. With a check pending in the main
// window, empty against empty shows the sheet and id A against id A shows it, but A against B or A
// against empty does not.
bool showsFingerprintSheet(bool isMainWindow, const std::optional<Uuid>& commandPairing,
                           const std::optional<Uuid>& registrationGeneration, bool hasFingerprintCheck) {
    return isMainWindow && commandPairing == registrationGeneration && hasFingerprintCheck;
}

ConfirmationTexts closeLocalTabTexts(int number, const std::string& title) {
    return {localizedFormat("terminal.tab.close.confirm", {std::to_string(number), title}),
            localized("terminal.tab.close.shell.hint"), "terminal.tab.close", "terminal.tab.close.alert"};
}

ConfirmationTexts closeRemoteTabTexts(const std::string& title) {
    return {localizedFormat("terminal.tab.confirm.close.named", {title}), localized("terminal.control.disconnect.hint"),
            "terminal.tab.close", "terminal.tab.close.alert"};
}

ConfirmationTexts quitTexts() {
    return {localized("quit.confirm.title"), localized("quit.confirm.hint"), "menu.quit.app", "quit.confirm"};
}

namespace {
// Both texts go through a "%s" format, because GTK reads these arguments as printf patterns. A tab
// titled "50%s" would otherwise make it fetch an argument that was never passed.
GtkWidget* messageDialog(GtkWindow* parent, const std::string& message, const std::string& hint) {
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", message.c_str());
    if (!hint.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", hint.c_str());
    return dialog;
}

// One key serves twice, localized as the label and raw as the widget name, so the name does not
// change with the language.
GtkWidget* addButton(GtkWidget* dialog, const std::string& key, int response) {
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), localized(key).c_str(), response);
    gtk_widget_set_name(button, key.c_str());
    return button;
}
}  // namespace

// The returned pointer may be dropped: keepAlive_ makes the alert own itself until finish() lets
// go, which also keeps the raw pointer given to the response signal valid while the dialog is
// open. done gets true for the confirm button and false for Cancel, Escape or dismiss().
std::shared_ptr<Alert> Alert::confirm(GtkWindow* parent, const ConfirmationTexts& texts,
                                      std::function<void(bool)> done) {
    std::shared_ptr<Alert> alert(new Alert());
    alert->self_ = alert;
    alert->keepAlive_ = alert;
    alert->done_ = std::move(done);
    alert->dialog_ = messageDialog(parent, texts.message, texts.hint);
    gtk_widget_set_name(alert->dialog_, texts.identifier.c_str());
    GtkWidget* cancel = addButton(alert->dialog_, "action.cancel", GTK_RESPONSE_CANCEL);
    GtkWidget* confirm = addButton(alert->dialog_, texts.confirmKey, GTK_RESPONSE_ACCEPT);
    gtk_widget_add_css_class(confirm, "destructive-action");
    // Cancel is the default and holds the focus: Return cancels, and Escape closes the alert.
    gtk_dialog_set_default_response(GTK_DIALOG(alert->dialog_), GTK_RESPONSE_CANCEL);
    gtk_window_set_default_widget(GTK_WINDOW(alert->dialog_), cancel);
    g_signal_connect(alert->dialog_, "response", G_CALLBACK(onResponse), alert.get());
    gtk_window_present(GTK_WINDOW(alert->dialog_));
    gtk_widget_grab_focus(cancel);
    return alert;
}

// Takes the same path as confirm() but offers one button with the cancelling response, so the bool
// given to done_ carries nothing and is ignored. dismissed runs after a click, after Escape and
// after a dismiss() by the program alike, so callers must expect it for their own dismissals too.
std::shared_ptr<Alert> Alert::failure(GtkWindow* parent, const std::string& titleKey, const std::string& message,
                                      std::function<void()> dismissed) {
    std::shared_ptr<Alert> alert(new Alert());
    alert->self_ = alert;
    alert->keepAlive_ = alert;
    alert->done_ = [dismissed = std::move(dismissed)](bool) {
        if (dismissed) dismissed();
    };
    alert->dialog_ = messageDialog(parent, localized(titleKey), message);
    gtk_widget_set_name(alert->dialog_, titleKey.c_str());
    GtkWidget* close = addButton(alert->dialog_, "action.close", GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(alert->dialog_), GTK_RESPONSE_CANCEL);
    gtk_window_set_default_widget(GTK_WINDOW(alert->dialog_), close);
    g_signal_connect(alert->dialog_, "response", G_CALLBACK(onResponse), alert.get());
    gtk_window_present(GTK_WINDOW(alert->dialog_));
    gtk_widget_grab_focus(close);
    return alert;
}

Alert::~Alert() {
    if (dialog_) {
        g_signal_handlers_disconnect_by_data(dialog_, this);
        gtk_window_destroy(GTK_WINDOW(dialog_));
    }
}

void Alert::onResponse(GtkDialog*, int response, gpointer self) { static_cast<Alert*>(self)->finish(response); }

void Alert::dismiss() {
    if (dialog_) finish(GTK_RESPONSE_CANCEL);
}

// Works once per alert: dialog_ is cleared before the window is destroyed and the callback runs,
// so a nested dismiss() returns at the first test. A response other than GTK_RESPONSE_ACCEPT
// counts as a no, including the delete event that GTK sends for Escape.
void Alert::finish(int response) {
    if (!dialog_) return;
    // This local may now hold the last reference, so the members used below stay valid until the
    // function ends.
    auto keep = std::move(keepAlive_);
    GtkWidget* dialog = dialog_;
    dialog_ = nullptr;
    g_signal_handlers_disconnect_by_data(dialog, this);
    gtk_window_destroy(GTK_WINDOW(dialog));
    // The callback is moved out and called last, when the window is gone, so it can open another
    // alert or drop its pointer to this one.
    if (auto done = std::move(done_)) done(response == GTK_RESPONSE_ACCEPT);
}

namespace {
bool holdsTab(const std::vector<workspace::TerminalWorkspace::Tab>& tabs, const Uuid& id) {
    return std::any_of(tabs.begin(), tabs.end(), [&](const auto& tab) { return tab.id() == id; });
}
}  // namespace

// Null means that no question is open, for one of two reasons: the tab was not found, and then
// closed is not called, or it was a tool tab, which closes at once and does call closed. The bool
// passed to closed says whether the workspace has no tabs left.
std::shared_ptr<Alert> confirmCloseTab(GtkWindow* window,
                                       const std::shared_ptr<workspace::TerminalWorkspace>& workspace, const Uuid& tab,
                                       std::function<void(bool)> closed) {
    const auto& tabs = workspace->tabs.get();
    auto found = std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id() == tab; });
    if (found == tabs.end()) return nullptr;
    if (found->toolTab()) {
        workspace->closeTab(tab);
        if (closed) closed(workspace->tabs.get().empty());
        return nullptr;
    }
    ConfirmationTexts texts;
    if (auto* local = found->localSession()) texts = closeLocalTabTexts(local->number(), local->title().get());
    else texts = closeRemoteTabTexts(workspace->remoteTabTitle(*found->remoteTab()));

    // The watch of the tabs lives as long as the alert; a tab that goes away by itself ends the alert.
    auto watch = std::make_shared<Subscription>();
    std::weak_ptr<workspace::TerminalWorkspace> weak = workspace;
    // watch is still empty here and is filled below, because the observer needs the alert and the
    // alert's callback needs the watch. The observer points back weakly, so the two do not keep
    // each other alive.
    auto alert = Alert::confirm(window, texts, [weak, tab, watch, closed](bool confirmed) {
        // Releasing the subscription waits for a later turn, so it is not torn down while
        // closeTab() below may be notifying it. A dismiss() that the observer posts then finds the
        // alert finished or gone.
        MainLoop::post([watch] { *watch = Subscription(); });
        auto workspace = weak.lock();
        // The tab or the workspace may have gone while the question was open, so both are looked
        // up again before the close.
        if (!confirmed || !workspace || !holdsTab(workspace->tabs.get(), tab)) return;
        workspace->closeTab(tab);
        if (closed) closed(workspace->tabs.get().empty());
    });
    std::weak_ptr<Alert> weakAlert = alert;
    *watch = workspace->tabs.observe([weakAlert, tab](const std::vector<workspace::TerminalWorkspace::Tab>& now) {
        if (holdsTab(now, tab)) return;
        if (auto alert = weakAlert.lock())
            MainLoop::post([weakAlert] {
                if (auto a = weakAlert.lock()) a->dismiss();
            });
    });
    return alert;
}

TabActionAlert::TabActionAlert(GtkWindow* window, std::shared_ptr<workspace::TerminalWorkspace> workspace)
    : window_(window), workspace_(workspace) {
    observation_ = workspace->tabCreationError.observeInitial([this](const auto& error) { update(error); });
}

// Mirrors tabCreationError in an alert. When the person closes the alert, its callback clears the
// error, which comes back here as an empty value and drops alert_. When the error is cleared
// first, dismiss() runs the same callback, which finds nothing to clear. Neither path loops.
void TabActionAlert::update(const std::optional<std::string>& error) {
    if (!error) {
        if (alert_) alert_->dismiss();
        alert_.reset();
        return;
    }
    // An open alert keeps its first text: a second error that arrives meanwhile builds no second
    // dialog.
    if (alert_ && alert_->isOpen()) return;
    std::weak_ptr<workspace::TerminalWorkspace> weak = workspace_;
    alert_ = Alert::failure(window_, "terminal.tab.action.failed", *error, [weak] {
        if (auto workspace = weak.lock(); workspace && workspace->tabCreationError.get())
            workspace->tabCreationError.set(std::nullopt);
    });
}

GuestStartAlert::GuestStartAlert(GtkWindow* window, std::shared_ptr<workspace::MacWindowNavigation> navigation)
    : window_(window), navigation_(navigation) {
    observation_ = navigation->guestError.observeInitial([this](const auto& error) { update(error); });
}

// Works as TabActionAlert::update() does, with guestError as the value it mirrors: an empty value
// dismisses, a new error opens one alert, and closing that alert writes the empty value back.
void GuestStartAlert::update(const std::optional<std::string>& error) {
    if (!error) {
        if (alert_) alert_->dismiss();
        alert_.reset();
        return;
    }
    if (alert_ && alert_->isOpen()) return;
    std::weak_ptr<workspace::MacWindowNavigation> weak = navigation_;
    alert_ = Alert::failure(window_, "guest.connection.start.failed", *error, [weak] {
        if (auto navigation = weak.lock(); navigation && navigation->guestError.get())
            navigation->guestError.set(std::nullopt);
    });
}

// A window counts as a sheet only while it is modal, has a parent and is visible. An Alert dialog
// with a parent qualifies too, and a sheet hidden by Sheet::close() no longer does.
bool isSheet(GtkWindow* window) {
    return window && gtk_window_get_modal(window) && gtk_window_get_transient_for(window) &&
           gtk_widget_get_visible(GTK_WIDGET(window));
}

// Stops at the first permission found: terminal or screen, then the browser level, then a folder
// grant. The level counts only when it equals true and a grant only when its access is not off, so
// a device whose sole records are two grants that are both off gives false.
bool keepsPermissions(const session::DeviceTrust& trust, const std::string& device) {
    const auto permissions = trust.receiverPermissions(device);
    if (permissions.terminal || permissions.screen) return true;
    if (browser::browserLevel(trust, device) == true) return true;
    for (const auto& grant : files::FileSharingPolicy::people()->sharedFolderGrants(trust, device))
        if (grant.access != files::FileTransferAccess::off) return true;
    return false;
}

bool hasAttachedSheet(GtkWindow* window) {
    if (!window) return false;
    GListModel* toplevels = gtk_window_get_toplevels();
    const guint count = g_list_model_get_n_items(toplevels);
    bool attached = false;
    for (guint i = 0; i < count && !attached; ++i) {
        // g_list_model_get_item gives a new reference, so the item is released below after its
        // last use; the loop ends at the first sheet found.
        auto* other = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        attached = other != window && gtk_window_get_transient_for(other) == window && isSheet(other);
        g_object_unref(other);
    }
    return attached;
}

// Builds a modal child window around content and shows it at once. With hide-on-close set, closing
// hides the window and leaves its destruction to the C++ object, while dismissed tells the owner
// that the person closed it.
Sheet::Sheet(GtkWindow* parent, GtkWidget* content, const std::string& identifier, std::function<void()> dismissed)
    : dismissed_(std::move(dismissed)) {
    window_ = GTK_WINDOW(gtk_window_new());
    // GTK owns a toplevel and lets it go when the parent is destroyed. This extra reference keeps
    // window_ a valid object until the destructor has used it.
    g_object_ref(window_);
    gtk_widget_set_name(GTK_WIDGET(window_), identifier.c_str());
    gtk_window_set_transient_for(window_, parent);
    gtk_window_set_modal(window_, TRUE);
    gtk_window_set_destroy_with_parent(window_, TRUE);
    gtk_window_set_hide_on_close(window_, TRUE);
    gtk_window_set_resizable(window_, FALSE);
    gtk_widget_add_css_class(GTK_WIDGET(window_), "vexa-surface");
    gtk_window_set_child(window_, content);
    // Escape runs the window.close action, which raises close-request, so the key and the window's
    // close button take the same path through onCloseRequest().
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                         gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                                                          gtk_named_action_new("window.close")));
    gtk_widget_add_controller(GTK_WIDGET(window_), keys);
    g_signal_connect(window_, "close-request", G_CALLBACK(onCloseRequest), this);
    gtk_window_present(window_);
}

Sheet::~Sheet() {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_window_destroy(window_);
    g_object_unref(window_);
}

gboolean Sheet::onCloseRequest(GtkWindow*, gpointer self) {
    auto* sheet = static_cast<Sheet*>(self);
    // The callback is copied because it may delete this Sheet: cancelling a pairing can clear the
    // prompt, and the owner's update() then resets sheet_. The copy keeps the running function
    // alive, and sheet is not touched after it. Returning FALSE then lets GTK's own handler hide
    // the window.
    if (auto dismissed = sheet->dismissed_) dismissed();
    return FALSE;
}

// The program's way of closing: with the handler gone, dismissed_ does not run, so an owner that
// closes the sheet from its update() does not take that for a cancellation by the person.
void Sheet::close() {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_set_visible(GTK_WIDGET(window_), FALSE);
}

// The title must stay the first child, since PersonalPairingSheet::update() finds it there to
// change its text later. A null confirmation is left out.
GtkWidget* personalPairingContent(bool hasComparisonCode, GtkWidget* confirmation) {
    GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_name(stack, "pairing.personal.sheet");
    gtk_widget_set_halign(stack, GTK_ALIGN_FILL);
    for (auto set : {gtk_widget_set_margin_top, gtk_widget_set_margin_bottom, gtk_widget_set_margin_start,
                     gtk_widget_set_margin_end})
        set(stack, 20);
    // The sheet aims at a width of 440: 400 requested here plus the margins of 20 at the start and
    // the end.
    gtk_widget_set_size_request(stack, 440 - 40, -1);
    GtkWidget* title = gtk_label_new(localized(personalPairingTitleKey(hasComparisonCode)).c_str());
    gtk_widget_set_name(title, "pairing.personal.title");
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_widget_add_css_class(title, "vexa-title-3");
    gtk_widget_add_css_class(title, "vexa-semibold");
    gtk_box_append(GTK_BOX(stack), title);
    if (confirmation) gtk_box_append(GTK_BOX(stack), confirmation);
    return stack;
}

}  // namespace vexa::app::views

namespace vexa::app::views {

PersonalPairingSheet::PersonalPairingSheet(GtkWindow* window, bool isMainWindow,
                                           Published<std::optional<session::PersonalPairingPrompt>>& prompt,
                                           std::function<GtkWidget*()> confirmation, std::function<void()> cancel)
    : window_(window),
      isMainWindow_(isMainWindow),
      prompt_(prompt),
      confirmation_(std::move(confirmation)),
      cancel_(std::move(cancel)) {
    observation_ = prompt_.observeInitial([this](const auto&) { update(); });
}

PersonalPairingSheet::~PersonalPairingSheet() { observation_ = Subscription(); }

// No prompt, or a window that is not the main one, closes the sheet; a prompt with a sheet open
// only changes the title; a prompt without one builds the sheet. For example, an empty comparison
// code opens it under pairing.device.action, and when a code arrives the same window switches to
// exchange.codes.compare.
void PersonalPairingSheet::update() {
    const auto& prompt = prompt_.get();
    if (!showsPersonalPairingSheet(isMainWindow_, prompt.has_value())) {
        if (sheet_) sheet_->close();
        sheet_.reset();
        // title_ is a bare pointer to a label inside the sheet, so it must be forgotten together
        // with the window.
        title_ = nullptr;
        return;
    }
    const bool hasCode = !prompt->comparisonCode.empty();
    if (sheet_) {
        gtk_label_set_text(GTK_LABEL(title_), localized(personalPairingTitleKey(hasCode)).c_str());
        return;
    }
    GtkWidget* content = personalPairingContent(hasCode, confirmation_ ? confirmation_() : nullptr);
    title_ = gtk_widget_get_first_child(content);
    sheet_ = std::make_unique<Sheet>(window_, content, "pairing.personal", [this] {
        // The user's dismissal: the pairing still shown is cancelled; the sheet itself goes after this.
        if (isMainWindow_ && prompt_.get() && cancel_) cancel_();
    });
}

}  // namespace vexa::app::views

namespace vexa::app::views {

namespace {
// An absent method stays absent; of the given ones, qr maps to qr and the rest to code.
std::optional<keyexchange::KeyRegistrationMethod> keyMethod(std::optional<workspace::KeyRegistrationMethod> method) {
    if (!method) return std::nullopt;
    return *method == workspace::KeyRegistrationMethod::qr ? keyexchange::KeyRegistrationMethod::qr
                                                           : keyexchange::KeyRegistrationMethod::code;
}

void padded(GtkWidget* widget, int padding) {
    for (auto set : {gtk_widget_set_margin_top, gtk_widget_set_margin_bottom, gtk_widget_set_margin_start,
                     gtk_widget_set_margin_end})
        set(widget, padding);
}

// The removal of a device from the add-device sheet, then its outgoing link, whatever the removal gave.
Task<void> removeDevice(std::weak_ptr<session::OwnDevice> model, std::string deviceID,
                        std::function<void(const std::string&)> disconnect) {
    // A model that has already gone skips only the removal: disconnect still runs below. The
    // arguments come by value, the model weakly, because the coroutine can outlive its caller's
    // variables.
    if (auto owner = model.lock()) {
        Task<std::optional<std::string>> removing = owner->unpair(deviceID, true);
        // The removal holds the model weakly across its waits.
        owner.reset();
        co_await std::move(removing);
    }
    if (disconnect) disconnect(deviceID);
}
}  // namespace

RegistrationSheet::RegistrationSheet(GtkWindow* window, std::shared_ptr<workspace::MacWindowNavigation> navigation,
                                     std::shared_ptr<session::OwnDevice> model, SheetActions actions)
    : window_(window), navigation_(navigation), model_(std::move(model)), actions_(std::move(actions)) {
    observation_ = navigation->registration.observeInitial([this](const auto&) { update(); });
}

// Posted callbacks hold only a weak copy of alive_, so they see it expire with this object and do
// not touch it. The observation is dropped before the sheets, so no change can build a new one
// midway.
RegistrationSheet::~RegistrationSheet() {
    *alive_ = false;
    observation_ = Subscription();
    share_.reset();
    connect_.reset();
}

// At most one of the two exists, because update() drops both before it builds one.
GtkWindow* RegistrationSheet::shown() const {
    if (share_) return GTK_WINDOW(share_->gobj());
    if (connect_) return connect_->window();
    return nullptr;
}

// Touches no window: it empties the navigation's value, and the observer's update() then takes
// down the sheet and cancels the exchange. Handlers inside a sheet therefore post this call, or
// they would destroy the sheet under themselves.
void RegistrationSheet::close() {
    if (auto navigation = navigation_.lock()) navigation->registration.set(std::nullopt);
}

namespace {

// The first widget of that name in the tree, given the focus.
bool focusNamed(GtkWidget* widget, const char* name) {
    // The answer is whether the focus was taken, not whether the name was found: a match that
    // refuses the focus gives false, and the search goes on with the next sibling.
    if (std::string_view(gtk_widget_get_name(widget)) == name) return gtk_widget_grab_focus(widget);
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        if (focusNamed(child, name)) return true;
    return false;
}

}  // namespace

void focusGatewayRows(GtkWindow* window) {
    // The settings page is placed by the navigation's change: after it.
    GObject* held = G_OBJECT(g_object_ref(window));
    MainLoop::post([held] {
        focusNamed(GTK_WIDGET(held), "settings.gateway.address");
        g_object_unref(held);
    });
}

// The order matters: the modal sheet goes first, then the settings page opens, and the focus is
// asked for in a later turn.
void RegistrationSheet::openGatewaySettings() {
    close();
    auto navigation = navigation_.lock();
    if (!navigation) return;
    navigation->openConnectionSettings();
    focusGatewayRows(window_);
}

void RegistrationSheet::unregister(const std::string& deviceID) {
    // The sheet closes before the removal starts.
    close();
    std::string id = deviceID;
    auto disconnect = actions_.disconnectOutgoing;
    // The task gets its own id and callback and the model as a weak pointer. It captures nothing
    // of this object, so it can finish after the sheets have gone.
    spawn(removeDevice(model_, std::move(id), std::move(disconnect)));
}

// Rebuilds on every change: what is shown is closed and its exchange cancelled, even when one kind
// of sheet replaces the other, and only then is the new item's sheet built. A call that finds
// nothing shown cancels nothing, so an exchange already running is left alone.
void RegistrationSheet::update() {
    auto navigation = navigation_.lock();
    std::optional<workspace::MacRegistrationSheet> item;
    if (navigation) item = navigation->registration.get();
    const bool wasShown = share_ || connect_;
    if (wasShown) {
        // The sheets' own handlers hand their changes to the next turn, so none of them runs now.
        if (share_) {
            share_->set_visible(false);
            share_.reset();
        }
        if (connect_) {
            connect_->close();
            connect_.reset();
        }
        // However the sheet closed, the registration it showed ends with it.
        model_->registrationExchange().cancel();
    }
    if (!item) return;
    if (item->kind == workspace::MacRegistrationSheet::Kind::share) {
        // The callbacks below that use this follow one pattern: they post, then test alive.
        // Posting lets the sheet's handler return before update() deletes that sheet, and the test
        // belongs in the later turn because this object may have been destroyed in between.
        std::weak_ptr<bool> alive = alive_;
        share_ = std::make_unique<pairing::views::MacDeviceRegistrationSheet>(
            model_, keyMethod(item->method),
            [this, alive](const std::string& deviceID) {
                MainLoop::post([this, alive, deviceID] {
                    if (alive.expired()) return;
                    auto navigation = navigation_.lock();
                    if (!navigation) return;
                    navigation->openPermissionsForDevice(deviceID, actions_.permissionDeviceIDs
                                                                       ? actions_.permissionDeviceIDs()
                                                                       : std::vector<std::string>{});
                });
            },
            [this, alive](const std::string& deviceID) {
                MainLoop::post([this, alive, deviceID] {
                    if (!alive.expired()) unregister(deviceID);
                });
            });
        share_->permissionsKept = [model = model_](const std::string& device) {
            return keepsPermissions(*model, device);
        };
        share_->requestPushRegistration = actions_.requestPushRegistration;
        share_->setOpenGatewaySettings([this, alive] {
            MainLoop::post([this, alive] {
                if (!alive.expired()) openGatewaySettings();
            });
        });
        gtk_window_set_transient_for(GTK_WINDOW(share_->gobj()), window_);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(share_->gobj()), TRUE);
        // Connected ahead of GTK's default handler and returning true, this stops GTK from closing
        // the window itself. The posted close() empties the navigation's value, and update() then
        // hides and deletes the sheet.
        share_->signal_close_request().connect(
            [this, alive] {
                if (!alive.expired())
                    MainLoop::post([this, alive] {
                        if (!alive.expired()) close();
                    });
                return true;
            },
            false);
        share_->present();
        return;
    }
    // The title bar on the surface, a divider, then the form.
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(content, "registration.outgoing.sheet");
    gtk_widget_set_size_request(content, 400, -1);
    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_set_name(header, "registration.outgoing.title");
    gtk_widget_add_css_class(header, "vexa-surface");
    padded(header, 16);
    auto* glyph = Gtk::make_managed<ui::ConnectionGlyph>("qrcode.viewfinder", 32, ui::ConnectionGlyph::Tone::accent);
    gtk_box_append(GTK_BOX(header), GTK_WIDGET(glyph->gobj()));
    GtkWidget* title = gtk_label_new(localized("device.add.mac").c_str());
    gtk_widget_add_css_class(title, "vexa-title-3");
    gtk_widget_add_css_class(title, "vexa-semibold");
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_widget_set_hexpand(title, TRUE);
    gtk_box_append(GTK_BOX(header), title);
    GtkWidget* closeButton = gtk_button_new_with_label(localized("action.close").c_str());
    gtk_widget_set_name(closeButton, "registration.outgoing.close");
    // The plus turns the captureless lambda into the plain function pointer that G_CALLBACK casts,
    // and the swapped connection passes this as the first argument instead of the button.
    g_signal_connect_swapped(closeButton, "clicked", G_CALLBACK(+[](RegistrationSheet* self) {
                                 std::weak_ptr<bool> alive = self->alive_;
                                 MainLoop::post([self, alive] {
                                     if (!alive.expired()) self->close();
                                 });
                             }),
                             this);
    gtk_box_append(GTK_BOX(header), closeButton);
    gtk_box_append(GTK_BOX(content), header);
    gtk_box_append(GTK_BOX(content), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
    GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    padded(body, 18);
    gtk_widget_set_size_request(body, -1, 130);
    gtk_box_append(GTK_BOX(content), body);
    std::weak_ptr<bool> alive = alive_;
    // A join that succeeded ends the sheet: the pairing is done and the form has nothing more to show.
    auto joined = [this, alive] {
        MainLoop::post([this, alive] {
            if (!alive.expired()) close();
        });
    };
    auto* form = Gtk::make_managed<pairing::views::PushRegistrationForm>(model_, 240, keyMethod(item->method),
                                                                         std::move(joined));
    form->requestPushRegistration = actions_.requestPushRegistration;
    form->setOpenGatewaySettings([this, alive] {
        MainLoop::post([this, alive] {
            if (!alive.expired()) openGatewaySettings();
        });
    });
    gtk_box_append(GTK_BOX(body), GTK_WIDGET(form->gobj()));
    // GTK hides the window right after this callback; the posted close() then clears the
    // navigation's value, so that update() deletes the sheet and cancels the exchange.
    connect_ = std::make_unique<Sheet>(window_, content, "registration.outgoing", [this, alive] {
        if (!alive.expired())
            MainLoop::post([this, alive] {
                if (!alive.expired()) close();
            });
    });
    gtk_window_set_title(connect_->window(), localized("device.add.mac").c_str());
}

FingerprintSheet::FingerprintSheet(GtkWindow* window, bool isMainWindow,
                                   std::shared_ptr<workspace::MacWindowNavigation> navigation,
                                   std::shared_ptr<session::OwnDevice> model)
    : window_(window), isMainWindow_(isMainWindow), navigation_(std::move(navigation)), model_(std::move(model)) {
    observations_.push_back(navigation_->navigation()->commandPairing.observe([this](const auto&) { update(); }));
    observations_.push_back(model_->registrationExchange().observeFingerprintCheck([this](const auto&) { update(); }));
    // Shows a check that was already pending when this object was made, without waiting for a
    // change.
    update();
}

FingerprintSheet::~FingerprintSheet() {
    observations_.clear();
    sheet_.reset();
}

// Reads the current values on each call, so the observers need not pass theirs on, and the
// dismissal callback can ask the same question again.
bool FingerprintSheet::applies() const {
    return showsFingerprintSheet(isMainWindow_, navigation_->navigation()->commandPairing.get(),
                                 model_->registrationExchange().generation(),
                                 model_->registrationExchange().fingerprintCheck().get().has_value());
}

void FingerprintSheet::update() {
    if (!applies()) {
        if (sheet_) sheet_->close();
        sheet_.reset();
        return;
    }
    if (sheet_) return;
    std::weak_ptr<workspace::MacWindowNavigation> weak = navigation_;
    auto* confirmation = Gtk::make_managed<pairing::views::RegistrationFingerprintConfirmation>(model_, [weak] {
        if (auto navigation = weak.lock()) navigation->cancelFingerprintConfirmation();
    });
    GtkWidget* content = GTK_WIDGET(confirmation->gobj());
    padded(content, 20);
    gtk_widget_set_size_request(content, 440 - 40, -1);
    sheet_ = std::make_unique<Sheet>(window_, content, "registration.fingerprint", [this] {
        // Cancels only while the check still applies. Closing from update() does not come through
        // here, so this is the person's own dismissal. The cancel may delete the sheet, which the
        // copy in onCloseRequest() allows for.
        if (applies()) model_->registrationExchange().cancel();
    });
}

JoiningSheet::JoiningSheet(GtkWindow* window, std::shared_ptr<workspace::MacWindowNavigation> navigation,
                           std::function<void()> removeFinishedGuests, std::shared_ptr<session::SessionModel> model)
    : window_(window),
      navigation_(std::move(navigation)),
      removeFinished_(std::move(removeFinishedGuests)),
      model_(std::move(model)) {
    observation_ = navigation_->navigation()->joiningGuest.observeInitial([this](const auto&) { update(); });
}

JoiningSheet::~JoiningSheet() {
    observation_ = Subscription();
    phaseObservation_ = Subscription();
    sheet_.reset();
}

// Keeps the sheet in step with joiningGuest by comparing ids. With guest A on show, another change
// for A leaves the sheet alone, guest B closes A's sheet and opens its own in the same call, and
// an empty value only closes.
void JoiningSheet::update() {
    const auto& joining = navigation_->navigation()->joiningGuest.get();
    // Another session's sheet gives way to the one now joining, as the person's dismissal would.
    if (sheet_ && (!joining || joining->id != shownGuest_)) {
        phaseObservation_ = Subscription();
        sheet_->close();
        sheet_.reset();
        if (removeFinished_) removeFinished_();
    }
    if (!joining || sheet_) return;
    shownGuest_ = joining->id;
    std::weak_ptr<workspace::MacWindowNavigation> weak = navigation_;
    // A name that methodNamed() does not know falls back to qr.
    const auto method = guest::methodNamed(joining->method).value_or(guest::GuestExchangeMethod::qr);
    guest::views::GuestConnectionParts parts;
    if (model_) {
        parts.parseInvite = guest::sessionInviteReader(links::ownDevice(model_));
        parts.openChannel = guest::sessionViewerChannel(links::ownDevice(model_), joining->stunURL);
        const auto& preferences = links::ownDevice(*model_).cloudPreferences();
        auto defaults = preferences ? preferences : UserDefaults::inMemory();
        addJoinedGuestParts(parts, defaults);
    }
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(content, "guest.joining.sheet");
    if (joining->model) {
        auto* screen = Gtk::make_managed<guest::views::GuestConnectionView>(false, joining->stunURL, method, true,
                                                                             joining->model, nullptr, std::move(parts));
        screen->dismiss = [weak] {
            MainLoop::post([weak] {
                if (auto n = weak.lock()) n->navigation()->joiningGuest.set(std::nullopt);
            });
        };
        gtk_widget_set_size_request(content, 580, 600);
        gtk_box_append(GTK_BOX(content), GTK_WIDGET(screen->gobj()));
        // After the change has reached every observer: the navigation's answer may close this sheet.
        auto last = std::make_shared<guest::GuestConnectionModel::Phase>(joining->model->phase.get());
        std::weak_ptr<session::SessionModel> weakModel = model_;
        const Uuid shown = joining->id;
        phaseObservation_ = joining->model->phase.observe([weak, weakModel, last, shown](const auto& phase) {
            using Phase = guest::GuestConnectionModel::Phase;
            // last starts at the phase the model had when the sheet was built, so a phase is acted
            // on when it is entered and not when it is reported again: connected followed by
            // connected calls joinedGuestConnected() once.
            if (phase == *last) return;
            *last = phase;
            if (phase != Phase::connected && phase != Phase::ended) return;
            MainLoop::post([weak, weakModel, phase, shown] {
                auto n = weak.lock();
                if (!n) return;
                // Before this turn the person may have dismissed the sheet, or another guest may
                // have taken its place. The id captured when the sheet was built exposes such a
                // stale answer, which is dropped.
                const auto& now = n->navigation()->joiningGuest.get();
                if (!now || now->id != shown) return;
                if (phase == Phase::connected) return n->joinedGuestConnected();
                auto model = weakModel.lock();
                const auto preferences = model ? links::ownDevice(*model).cloudPreferences() : nullptr;
                // Missing preferences count as both routes enabled, and so does a model that has
                // gone, because preferences is null then.
                const bool guestRoute =
                    !preferences || settings::isEnabled(settings::ConnectionRoute::guest, *preferences);
                const bool pushRoute = !preferences || settings::isEnabled(settings::ConnectionRoute::apns, *preferences);
                n->joinedGuestEnded(guestRoute, pushRoute);
            });
        });
    } else {
        padded(content, 20);
        gtk_widget_set_size_request(content, 440 - 40, -1);
        GtkWidget* label = gtk_label_new(localized("connection.mac.connecting").c_str());
        gtk_widget_add_css_class(label, "title-3");
        gtk_box_append(GTK_BOX(content), label);
    }
    // Only the navigation is captured, and weakly, so this callback needs no alive test, unlike
    // those of RegistrationSheet.
    sheet_ = std::make_unique<Sheet>(window_, content, "guest.joining", [weak] {
        if (auto navigation = weak.lock())
            MainLoop::post([weak] {
                if (auto n = weak.lock()) n->navigation()->joiningGuest.set(std::nullopt);
            });
    });
}

// isMainWindow reaches only the personal pairing and fingerprint sheets, which stay closed in
// other windows; the registration and joining sheets and the guest alert take no such flag.
WindowSheets::WindowSheets(GtkWindow* window, bool isMainWindow,
                           std::shared_ptr<workspace::MacWindowNavigation> navigation,
                           std::shared_ptr<session::SessionModel> model, SheetActions actions) {
    auto own = links::ownDevice(model);
    // The callbacks given to the personal sheet lock this at the moment of use, so they do not
    // keep the model alive and do nothing once it has gone.
    std::weak_ptr<session::OwnDevice> weakModel = own;
    personal_ = std::make_unique<PersonalPairingSheet>(
        window, isMainWindow, own->personalDirectory().pairingForSheet(),
        [weakModel]() -> GtkWidget* {
            auto model = weakModel.lock();
            if (!model) return nullptr;
            auto* confirmation = Gtk::make_managed<pairing::views::PersonalPairingConfirmation>(
                model,
                [weakModel] {
                    if (auto m = weakModel.lock()) m->personalDirectory().approvePairing();
                },
                [weakModel] {
                    if (auto m = weakModel.lock()) m->personalDirectory().cancelPairing();
                });
            return GTK_WIDGET(confirmation->gobj());
        },
        [weakModel] {
            if (auto m = weakModel.lock()) m->personalDirectory().cancelPairing();
        });
    // Copied out before actions is moved into the registration sheet, since the content of a
    // moved-from function can no longer be relied on.
    auto removeFinished = actions.removeFinishedGuests;
    registration_ = std::make_unique<RegistrationSheet>(window, navigation, own, std::move(actions));
    fingerprint_ = std::make_unique<FingerprintSheet>(window, isMainWindow, navigation, own);
    joining_ = std::make_unique<JoiningSheet>(window, navigation, std::move(removeFinished), model);
    guestAlert_ = std::make_unique<GuestStartAlert>(window, navigation);
}

// Takes the parts down in the reverse of the order in which the constructor built them.
WindowSheets::~WindowSheets() {
    guestAlert_.reset();
    joining_.reset();
    fingerprint_.reset();
    registration_.reset();
    personal_.reset();
}

// Counts only what this object owns: an alert from confirmCloseTab() or TabActionAlert is not seen
// here. The guest alert is also asked whether it is open, because a pointer alone does not say
// that its dialog is still up.
bool WindowSheets::isShowing() const {
    return personal_->sheet() || registration_->shown() || fingerprint_->sheet() || joining_->sheet() ||
           (guestAlert_->alert() && guestAlert_->alert()->isOpen());
}

}  // namespace vexa::app::views
