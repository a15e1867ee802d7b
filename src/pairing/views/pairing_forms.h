#pragma once
// The pairing screens bound to a session model: the method picker, the decision buttons, fingerprint
// rows, the registration comparison, the push registration form with which this computer joins another
// device's invitation, and the add-device sheet with which it shows one. They keep only view state and
// follow the model's published registration state; a late join result after a reset changes nothing.
// Widget names are the accessibility identifiers. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/signal.h"
#include "base/task.h"
#include "keyexchange/invite.h"
#include "pairing/views/qr_views.h"
#include "pairing/views/widgets.h"
#include "session/link_status.h"
#include "session/own_device.h"

namespace vexa::pairing::views {

using keyexchange::KeyRegistrationMethod;

// Calls `refresh` on the next turn of the main loop after the model announced a change, once per turn.
class ModelObserver {
public:
    ModelObserver(session::LinkStatus& model, std::function<void()> refresh);
    ~ModelObserver();

private:
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<bool> pending_ = std::make_shared<bool>(false);
    Subscription subscription_;
};

// Two segments, QR and code; a press reports its method, also when it is already the selected one.
class RegistrationMethodPicker : public Gtk::Box {
public:
    RegistrationMethodPicker(const std::string& qrTitle, std::optional<KeyRegistrationMethod> selected,
                             std::function<void(KeyRegistrationMethod)> select);
    void setSelected(std::optional<KeyRegistrationMethod> selected);
    Gtk::Button& segment(KeyRegistrationMethod method) { return method == KeyRegistrationMethod::qr ? qr_ : code_; }
    bool isSelected(KeyRegistrationMethod method) const;

private:
    std::optional<KeyRegistrationMethod> selected_;
    std::function<void(KeyRegistrationMethod)> select_;
    Gtk::Button qr_, code_;
};

// Cancel and confirm at the trailing edge, or stacked with confirm on top when the row does not fit.
class PairingDecisionButtons : public ui::FirstThatFits {
public:
    PairingDecisionButtons(const std::string& title, const std::string& confirmIdentifier,
                           const std::string& cancelIdentifier, std::function<void()> confirm,
                           std::function<void()> cancel);
    void setSensitive(bool sensitive);

private:
    Gtk::Box row_{Gtk::Orientation::HORIZONTAL, 8};
    Gtk::Box column_{Gtk::Orientation::VERTICAL, 8};
    Gtk::Button rowConfirm_, rowCancel_, columnConfirm_, columnCancel_;
};

// A labelled, selectable fingerprint in groups of four.
class Fingerprint : public Gtk::Box {
public:
    Fingerprint(const std::string& label, const std::string& value);
    void setValue(const std::string& value);

private:
    Gtk::Label label_, value_;
};

// The comparison step of a registration: nothing while the model holds no fingerprint check.
class RegistrationFingerprintConfirmation : public Gtk::Box {
public:
    RegistrationFingerprintConfirmation(std::shared_ptr<session::OwnDevice> model, std::function<void()> onCancel,
                                        std::shared_ptr<Clock> clock = Clock::system());
    void refresh();
    // The comparison on show; none without a check.
    PairingCodePanel* panel() { return panel_.get(); }

private:
    void cancel();
    std::shared_ptr<session::OwnDevice> model_;
    std::function<void()> onCancel_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<GuestExchangeCountdown> countdown_;
    std::unique_ptr<PairingCodePanel> panel_;
    Gtk::Expander fingerprints_;
    Gtk::Box fingerprintRows_{Gtk::Orientation::VERTICAL, 8};
    Fingerprint local_, remote_;
    PairingDecisionButtons decision_;
    ui::BusyRow waiting_;
    Gtk::Button waitingCancel_;
    ModelObserver observer_;
};

// The comparison step of pairing two of this person's own devices found through the personal directory.
// The approval and the dismissal go to the directory through `approve` and `cancel`.
class PersonalPairingConfirmation : public Gtk::Box {
public:
    PersonalPairingConfirmation(std::shared_ptr<session::OwnDevice> model, std::function<void()> approve,
                                std::function<void()> cancel, std::shared_ptr<Clock> clock = Clock::system());
    void refresh();
    PairingDecisionButtons& decision() { return decision_; }
    Gtk::Button& cancelButton() { return cancel_; }
    PairingCodePanel* panel() { return panel_.get(); }
    ui::DeviceConnectionDiagram& waitingDiagram() { return waitingDiagram_; }

private:
    std::shared_ptr<session::OwnDevice> model_;
    std::function<void()> approve_, cancelPairing_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<GuestExchangeCountdown> countdown_;
    std::unique_ptr<PairingCodePanel> panel_;
    std::unique_ptr<PairingDecisionButtons> trustDecision_;
    PairingDecisionButtons decision_;
    ui::BusyRow approvedRow_;
    ui::DeviceConnectionDiagram waitingDiagram_;
    ui::BusyRow waitingRow_;
    Gtk::Button cancel_;
    ModelObserver observer_;
};

// What a sheet shows while no push gateway is set: that pushing needs one, the command that sets one up,
// and the gateway's settings to fill in here (its address, and the authority file when it has its own),
// with a link to the same rows in Settings once the sheet is given a way there.
class PushGatewayRows : public Gtk::Box {
public:
    // Stores the settings and starts registering; the text of a refusal, or none when set. `authorityPEM`
    // is the text of the authority file named in the rows (read off the main thread), none for no file.
    using Apply = std::function<std::optional<std::string>(const std::string& address,
                                                           const std::optional<std::string>& authorityPEM)>;

    explicit PushGatewayRows(Apply apply);

    Gtk::Entry& addressEntry() { return address_; }
    Gtk::Entry& authorityEntry() { return authority_; }
    Gtk::Button& useButton() { return use_; }
    Gtk::Label& problemText() { return problem_; }
    Gtk::Button& settingsButton() { return settings_; }
    // Applies the rows; a file named as the authority is read off the main thread first, and the Use
    // button waits meanwhile.
    void submit();
    bool submitting() const { return reading_; }
    // What the rows say is missing, in place of the pairing sheets' words.
    void setIntro(const std::string& text) { intro_.set_text(text); }
    // Shows the link to the gateway's rows in Settings, which calls `open`.
    void setOpenSettings(std::function<void()> open);
    // The one command that sets a gateway up on a host, as the sheets show it.
    static constexpr const char* setupCommand = "sudo vexa-push-gateway setup --host NAME --enable";

    // Pushing has a gateway in this build's push environment.
    static bool configured(const signaling::PushGateway& gateway);
    // The standard form of `Apply`: the authority file's text copied into the app's folder, the
    // settings in `defaults` and in `gateway`.
    static std::optional<std::string> applyToDefaults(UserDefaults& defaults, signaling::PushGateway& gateway,
                                                      const std::string& address,
                                                      const std::optional<std::string>& authorityPEM);

private:
    Apply apply_;
    Gtk::Label intro_, command_, then_;
    Gtk::Grid rows_;
    Gtk::Label addressLabel_, authorityLabel_;
    Gtk::Entry address_, authority_;
    Gtk::Label problem_;
    Gtk::Button use_;
    Gtk::Button settings_;
    std::function<void()> openSettings_;
    bool reading_ = false;  // the authority file, before `apply_`
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The link from a sheet to the gateway's rows in Settings: hidden until it has somewhere to go.
class GatewaySettingsLink : public Gtk::Button {
public:
    GatewaySettingsLink();
    void setOpen(std::function<void()> open);

private:
    std::function<void()> open_;
};

// This computer joins a registration another device started, by scanning its QR code or pasting its code.
class PushRegistrationForm : public Gtk::Box {
public:
    struct Submission {
        KeyRegistrationMethod method;
        std::string token;
        bool operator==(const Submission&) const = default;
    };
    enum class Page { comparison, failure, joining, entry, noGateway };

    PushRegistrationForm(std::shared_ptr<session::OwnDevice> model, int cameraHeight,
                         std::optional<KeyRegistrationMethod> initialMethod, std::function<void()> didRegister,
                         CameraSource camera = CameraSource::defaultCamera(),
                         std::shared_ptr<Clock> clock = Clock::system());
    ~PushRegistrationForm() override;

    Page page() const { return page_; }
    KeyRegistrationMethod method() const { return method_; }
    const std::optional<Submission>& submission() const { return submission_; }
    const std::optional<std::string>& failure() const { return failure_; }
    void submitCode(const std::string& text);
    void reset();
    void retry();
    // The reader's handler, for the camera's scans.
    void receiveScanned(const std::string& token);
    TokenInput& codeInput() { return codeInput_; }
    Gtk::Button& verifyButton() { return verify_; }
    Gtk::Button& manualToggle() { return manualToggle_; }
    Gtk::Button& retryButton() { return retryButton_; }
    Gtk::Label& failureText() { return failureText_; }
    Gtk::Label& pushStatusText() { return pushStatus_; }
    Gtk::Button& pushRetryButton() { return pushRetry_; }
    PushGatewayRows& gatewayRows() { return gatewayRows_; }
    Gtk::Button& gatewaySettingsButton() { return gatewaySettings_; }
    // Asks the push layer to register again (the push retry and a gateway set in the rows).
    std::function<void()> requestPushRegistration;
    // Opens Settings at the gateway's rows (from the rows and beside the push retry).
    void setOpenGatewaySettings(const std::function<void()>& open);
    SignalQRReader* reader() { return reader_.get(); }
    RegistrationMethodPicker& picker() { return picker_; }

private:
    void refresh();
    void setMethod(KeyRegistrationMethod method);
    void startJoin();
    static Task<void> join(std::weak_ptr<session::OwnDevice> model, std::shared_ptr<bool> alive,
                           PushRegistrationForm* form, Submission submission);

    std::shared_ptr<session::OwnDevice> model_;
    std::function<void()> didRegister_;
    CameraSource camera_;
    std::shared_ptr<Clock> clock_;
    int cameraHeight_;
    KeyRegistrationMethod method_;
    bool typingCode_;
    std::optional<Submission> submission_;
    std::optional<std::string> failure_;
    Page page_ = Page::entry;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    TaskHandle joinTask_;

    Gtk::Stack pages_;
    RegistrationFingerprintConfirmation comparison_;
    Gtk::Box failurePage_{Gtk::Orientation::VERTICAL, 16};
    ui::DeviceConnectionDiagram failureDiagram_;
    Gtk::Label failureTitle_;
    Gtk::Expander failureDetails_;
    Gtk::Label failureText_;
    Gtk::Button retryButton_;
    Gtk::Box joiningPage_{Gtk::Orientation::VERTICAL, 16};
    ui::DeviceConnectionDiagram joiningDiagram_;
    ui::BusyRow joiningRow_;
    Gtk::Box entryPage_{Gtk::Orientation::VERTICAL, 16};
    RegistrationMethodPicker picker_;
    Gtk::Box qrEntry_{Gtk::Orientation::VERTICAL, 16};
    std::unique_ptr<SignalQRReader> reader_;
    ExchangeInstructions qrInstructions_;
    Gtk::Box codeEntry_{Gtk::Orientation::VERTICAL, 12};
    InvitationPastePanel pastePanel_;
    Gtk::Button manualToggle_;
    Gtk::Box manualContent_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Image manualChevron_;
    Gtk::Label manualText_;
    Gtk::Box typedGroup_{Gtk::Orientation::VERTICAL, 8};
    TokenInput codeInput_;
    Gtk::Button verify_;
    Gtk::Box pushTrouble_{Gtk::Orientation::VERTICAL, 8};
    Gtk::Label pushStatus_;
    Gtk::Button pushRetry_;
    GatewaySettingsLink gatewaySettings_;
    PushGatewayRows gatewayRows_;
    ModelObserver observer_;
};

// The sheet that adds a device to this computer: the method, then the invitation as a code or a QR code,
// the comparison and the device that was added. A modal window, closed by Escape.
class MacDeviceRegistrationSheet : public Gtk::Window {
public:
    enum class Page {
        method,
        completion,
        registered,
        comparison,
        failure,
        busy,
        identityFailure,
        code,
        qr,
        personalPairing,
        invitationButton,
        preparing,
        disconnectFirst,
        pushFailure,
        pushRegistering,
        noGateway
    };

    MacDeviceRegistrationSheet(std::shared_ptr<session::OwnDevice> model,
                               std::optional<KeyRegistrationMethod> method,
                               std::function<void(const std::string&)> openPermissions,
                               std::function<void(const std::string&)> unregister,
                               std::shared_ptr<Clock> clock = Clock::system());
    ~MacDeviceRegistrationSheet() override;

    Page page() const { return page_; }
    const std::optional<std::string>& registered() const { return registered_; }
    double currentSheetWidth() const;
    double currentQRSide() const;
    // The push retry: asks the push layer to register when the push route is on in the model's preferences.
    std::function<void()> requestPushRegistration;
    Gtk::Button& copyButton() { return *copy_; }
    Gtk::Button& unregisterButton() { return unregisterButton_; }
    Gtk::Button& pushRetryButton() { return pushRetry_; }
    const Gtk::Label& identityText() const { return identityText_; }
    const Gtk::Button& reloadKeysButton() const { return reloadKeys_; }
    PushGatewayRows& gatewayRows() { return gatewayRows_; }
    Gtk::Button& gatewaySettingsButton() { return gatewaySettings_; }
    // Opens Settings at the gateway's rows (from the rows and beside the push retry).
    void setOpenGatewaySettings(const std::function<void()>& open);
    RegistrationMethodPicker& picker() { return picker_; }
    void pushRetry();
    void back();
    // Whether the device's earlier permissions stay; none kept unless told.
    std::function<bool(const std::string&)> permissionsKept;
    // The removal confirmation, while it is open.
    Gtk::MessageDialog* removalDialog() { return removal_.get(); }

private:
    void refresh();
    void pick(KeyRegistrationMethod method);
    bool pushEnabled() const;
    bool canStartRegistration() const;
    std::vector<std::string> pairedFingerprints() const;
    std::string deviceName(const std::string& fingerprint) const;
    void showCompletion(const std::string& fingerprint);
    void confirmRemoval(const std::string& fingerprint);

    std::shared_ptr<session::OwnDevice> model_;
    std::optional<KeyRegistrationMethod> method_;
    bool needsInvitation_ = true;
    std::function<void(const std::string&)> openPermissions_, unregister_;
    std::shared_ptr<Clock> clock_;
    std::set<std::string> knownDevices_;
    std::optional<std::string> registered_;
    bool lastComplete_ = false;
    bool refreshing_ = false;
    Page page_ = Page::method;

    Gtk::Box frame_{Gtk::Orientation::VERTICAL, 0};
    Gtk::Box header_{Gtk::Orientation::HORIZONTAL, 10};
    Gtk::Button backButton_;
    ui::ConnectionGlyph headerGlyph_{"qrcode", 32, ui::ConnectionGlyph::Tone::accent};
    Gtk::Label title_;
    Gtk::Button close_;
    Gtk::Stack pages_;
    RegistrationMethodPicker picker_;
    Gtk::Box completion_{Gtk::Orientation::HORIZONTAL, 12};
    Gtk::Label completionName_, completionDetail_;
    Gtk::Button permissionsButton_, unregisterButton_;
    Gtk::Box registeredRow_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Label registeredLabel_;
    RegistrationFingerprintConfirmation comparison_;
    Gtk::Box failurePage_{Gtk::Orientation::VERTICAL, 12};
    Gtk::Label failureText_;
    Gtk::Button invitationButton_;
    ui::BusyRow busy_;
    Gtk::Box identityPage_{Gtk::Orientation::VERTICAL, 12};
    Gtk::Label identityText_;
    Gtk::Button reloadKeys_;
    Gtk::Box codePage_{Gtk::Orientation::VERTICAL, 12};
    Gtk::Label codeText_;
    std::unique_ptr<ui::CopyButton> copy_;
    Gtk::Label codeDeadlineText_;
    std::unique_ptr<GuestExchangeCountdown> codeCountdown_;
    Gtk::Box qrPage_{Gtk::Orientation::VERTICAL, 12};
    std::unique_ptr<SignalQRDisplay> qrDisplay_;
    Gtk::Box qrWaitingRow_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Label qrWaiting_;
    std::unique_ptr<GuestExchangeCountdown> qrCountdown_;
    Gtk::Label personalText_, disconnectText_;
    Gtk::Box invitationPage_{Gtk::Orientation::VERTICAL, 12};
    Gtk::Button invitationOnlyButton_;
    ui::BusyRow preparing_, pushRegistering_;
    Gtk::Box pushFailurePage_{Gtk::Orientation::VERTICAL, 12};
    Gtk::Label pushStatus_;
    Gtk::Button pushRetry_;
    GatewaySettingsLink gatewaySettings_;
    PushGatewayRows gatewayRows_;
    std::unique_ptr<Gtk::MessageDialog> removal_;
    ModelObserver observer_;
};

}  // namespace vexa::pairing::views
