#pragma once
// A peer session the tests steer by hand: its phase, permissions and catalogue, with a record of what
// the workspace asked of it.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "workspace/peer_session.h"

namespace vexa::workspace::testing {

class FakeAttachment : public PeerAttachment {
public:
    Published<std::optional<Uuid>>& tabID() override { return tabID_; }
    Published<protocol::TerminalState>& state() override { return state_; }
    std::shared_ptr<terminal::TerminalDisplay> display() override { return display_; }
    void open(const protocol::TerminalTabInfo& shell) override {
        opened.push_back(shell.id);
        tabID_.set(shell.id);
        state_.set(protocol::TerminalState::active());
    }
    void detachAndReset(bool sendClose) override {
        if (sendClose && tabID_.get()) closesSent.push_back(*tabID_.get());
        tabID_.set(std::nullopt);
        state_.set(protocol::TerminalState::idle());
        ++resets;
    }

    ChangeSignal& changed() override { return changed_; }
    bool canTakeSizeControl() const override { return sizeControlOffered; }
    void takeSizeControl() override { ++sizeControlTaken; }
    void sendInput(const Bytes& bytes) override { input.push_back(bytes); }
    void resize(int columns, int rows, int stableColumns, int stableRows) override {
        resizes.push_back({columns, rows, stableColumns, stableRows});
    }
    void endWithFailure(const std::string& message) override {
        if (tabID_.get()) closesSent.push_back(*tabID_.get());
        failures.push_back(message);
        state_.set(protocol::TerminalState::closed(message));
    }

    // Gives it a display, for views that show one.
    void setDisplay(std::shared_ptr<terminal::TerminalDisplay> display) { display_ = std::move(display); }
    void setState(protocol::TerminalState state) {
        state_.set(std::move(state));
        changed_.emit();
    }
    void offerSizeControl(bool offered) {
        sizeControlOffered = offered;
        changed_.emit();
    }

    std::vector<Uuid> opened;
    std::vector<Uuid> closesSent;
    int resets = 0;
    bool sizeControlOffered = false;
    int sizeControlTaken = 0;
    std::vector<Bytes> input;
    std::vector<std::array<int, 4>> resizes;
    std::vector<std::string> failures;

private:
    Published<std::optional<Uuid>> tabID_;
    Published<protocol::TerminalState> state_;
    std::shared_ptr<terminal::TerminalDisplay> display_;
    ChangeSignal changed_;
};

// It is its own terminal sharing: what the workspace asks of either face is recorded on it.
class FakePeerSession : public PeerSession, public session::SharedTerminals {
public:
    // A viewer connected to a peer that allows its terminal, with the channel ready.
    static std::shared_ptr<FakePeerSession> connectedViewer(int attachmentLimit = 2) {
        auto s = std::make_shared<FakePeerSession>();
        s->phase_.set(session::Phase::connected);
        s->connecting_.set(true);
        s->allowed_.set(true);
        s->ready_.set(true);
        s->input_.set(true);
        s->limit = attachmentLimit;
        return s;
    }

    // --- local side ---
    bool isGuestTerminal() const override { return guestTerminal; }
    session::SharedTerminals& terminals() override { return *this; }
    void updateLocalTerminals(const std::vector<std::shared_ptr<terminal::LocalTerminalSession>>& shells,
                              bool hasCapacity) override {
        localTerminals = shells;
        localCapacity = hasCapacity;
        ++localUpdates;
    }

    // --- peer side ---
    Published<session::Phase>& phase() override { return phase_; }
    Published<std::optional<std::string>>& error() override { return error_; }
    Published<std::optional<std::string>>& errorText() { return error_; }
    Published<bool>& isConnectingToPeer() override { return connecting_; }
    Published<bool>& remoteTerminalAllowed() override { return allowed_; }
    Published<bool>& terminalChannelReady() override { return ready_; }
    Published<bool>& remoteTerminalInputAllowed() override { return input_; }
    Published<bool>& remoteTerminalTabsAvailable() override { return available_; }
    Published<std::vector<protocol::TerminalTabInfo>>& remoteTerminalTabs() override { return tabs_; }
    Published<std::optional<std::string>>& remoteTabCreationError() override { return creationError_; }
    bool remoteTerminalRequested() const override { return requested; }
    int remoteAttachmentLimit() const override { return limit; }
    bool hasConnectionRejectionReason() const override { return rejected; }
    void setWorkspaceManagesTerminalSelection(bool managed) override { workspaceManages = managed; }
    void setPreferredTerminalTabOnReconnect(std::optional<Uuid> shell) override { preferredOnReconnect = shell; }

    std::shared_ptr<PeerAttachment> primaryTerminal() override {
        if (!primary) primary = std::make_shared<FakeAttachment>();
        return primary;
    }
    std::shared_ptr<PeerAttachment> openWindowTerminal() override {
        if (int(windowTerminals.size()) + 1 >= limit) return nullptr;
        auto a = std::make_shared<FakeAttachment>();
        windowTerminals.push_back(a);
        return a;
    }
    void releaseWindowTerminal(const std::shared_ptr<PeerAttachment>& attachment) override {
        attachment->detachAndReset(ready_.get());
        std::erase(windowTerminals, std::static_pointer_cast<FakeAttachment>(attachment));
        ++releases;
    }
    // The first attachment that shows that shell and is active.
    std::shared_ptr<PeerAttachment> activeTerminal(const Uuid& shell) override {
        std::vector<std::shared_ptr<FakeAttachment>> all{primary};
        all.insert(all.end(), windowTerminals.begin(), windowTerminals.end());
        for (auto& a : all)
            if (a && a->tabID().get() == shell && a->state().get().kind == protocol::TerminalState::Kind::active)
                return a;
        return nullptr;
    }
    void openRemoteTab(const protocol::TerminalTabInfo& shell) override { primaryTerminal()->open(shell); }
    void openRemoteTerminal(int columns, int rows) override {
        requested = true;
        terminalRequests.emplace_back(columns, rows);
    }
    void closeRemoteTerminal() override {
        requested = false;
        ++closes;
        if (primary) primary->detachAndReset(false);
        for (auto& a : windowTerminals) a->detachAndReset(false);
        windowTerminals.clear();
    }
    void requestRemoteTerminalTabsIfNeeded() override { ++tabRequests; }
    bool canCreateRemoteTab() const override {
        return phase_.get() == session::Phase::connected && connecting_.get() && ready_.get() && requested &&
               available_.get() && input_.get() && allowsCreation && !pendingCreation && tabs_->size() < 20;
    }
    void createRemoteTab(std::function<void(const Uuid&)> created) override {
        if (!canCreateRemoteTab()) return;
        pendingCreation = std::move(created);
        ++creations;
    }
    // The peer opened a shell: it joins the catalogue, then the pending creation learns its id.
    void finishCreation(const protocol::TerminalTabInfo& shell) {
        auto list = tabs_.get();
        list.push_back(shell);
        tabs_.set(list);
        if (auto done = std::exchange(pendingCreation, nullptr)) done(shell.id);
    }

    Uuid liveAlertChannel() const override { return alertChannel; }
    bool isConnectedToPairedPeer() const override { return phase_.get() == session::Phase::connected && paired; }
    void requestAlertTabs() override { ++alertTabRequests; }

    Published<bool>& canRequestPeerScreen() override { return screen_; }
    Published<bool>& browserAllowed() override { return browser_; }
    Published<bool>& filesAvailable() override { return files_; }
    ChangeSignal& viewedCompletionsChanged() override { return viewedChanged; }
    bool completionViewed(const Uuid& shell, std::optional<double> startedAt) const override {
        for (const auto& [id, at] : viewed)
            if (id == shell && at == startedAt) return true;
        return false;
    }
    void markCompletionViewed(const Uuid& shell, std::optional<double> startedAt) override {
        viewed.emplace_back(shell, startedAt);
        viewedChanged.emit();
    }

    // Lists the catalogue and marks it available.
    void setCatalogue(std::vector<protocol::TerminalTabInfo> tabs) {
        tabs_.set(std::move(tabs));
        if (!available_.get()) available_.set(true);
    }

    bool guestTerminal = false;
    std::vector<std::shared_ptr<terminal::LocalTerminalSession>> localTerminals;
    bool localCapacity = true;
    int localUpdates = 0;
    bool requested = false;
    int limit = 2;
    bool rejected = false;
    bool workspaceManages = false;
    std::optional<Uuid> preferredOnReconnect;
    std::shared_ptr<FakeAttachment> primary;
    std::vector<std::shared_ptr<FakeAttachment>> windowTerminals;
    int releases = 0;
    int closes = 0;
    int tabRequests = 0;
    int creations = 0;
    bool allowsCreation = true;
    std::function<void(const Uuid&)> pendingCreation;
    std::vector<std::pair<int, int>> terminalRequests;
    Uuid alertChannel = Uuid::random();
    bool paired = true;
    int alertTabRequests = 0;
    std::vector<std::pair<Uuid, std::optional<double>>> viewed;
    ChangeSignal viewedChanged;

    Published<session::Phase> phase_{session::Phase::idle};
    Published<std::optional<std::string>> error_;
    Published<bool> connecting_{false};
    Published<bool> allowed_{false};
    Published<bool> ready_{false};
    Published<bool> input_{false};
    Published<bool> available_{false};
    Published<std::vector<protocol::TerminalTabInfo>> tabs_;
    Published<std::optional<std::string>> creationError_;
    Published<bool> screen_{false};
    Published<bool> browser_{false};
    Published<bool> files_{false};
};

}  // namespace vexa::workspace::testing
