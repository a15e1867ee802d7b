#pragma once
// Signaling through the private cloud database, beside the session core: a Mac's listener for the offers
// of its paired peers, the exchanges it answers (on its own model or a concurrent incoming session), the
// offering side of a link, and the clean-up of their records.
//
// Owned by its model (made in `SessionModel::create`), main thread only. Its coroutines hold the model
// weakly and reach the model's exchange state through this object; the exchange generation stays the
// model's.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "pairing/pairing_identity.h"
#include "session/session_state.h"
#include "session/session_types.h"
#include "signaling/cloud_signal_store.h"

namespace vexa::session {

class SessionModel;

// A cloud database record of one exchange.
struct CloudRecord {
    std::shared_ptr<CloudSignalStore> store;
    std::string pair;
    Uuid id;
};

class CloudExchange {
public:
    // Starts the listener for cloud offers of these peers; cancelling the handle stops it.
    using ListenerStarter = std::function<TaskHandle(std::weak_ptr<SessionModel>, std::set<std::string>)>;
    // The work of one cloud exchange, run by `answer`; it may fail.
    using Work = std::function<Task<void>()>;

    // None for `starter`: the listener that polls the records of the watched peers. Its published
    // properties announce themselves on `signal`. `exchange` is the model's, which it writes.
    CloudExchange(SessionModel& model, ExchangeState& exchange, ListenerStarter starter, ChangeSignal& signal,
                  std::vector<Subscription>& announcements);
    ~CloudExchange();
    CloudExchange(const CloudExchange&) = delete;
    CloudExchange& operator=(const CloudExchange&) = delete;

    // --- what it shows ------------------------------------------------------------------------------------
    const Published<std::optional<std::string>>& status() const { return status_; }
    const Published<bool>& listening() const { return listening_; }
    // An exchange runs under the cloud runner.
    const Published<bool>& busy() const { return busy_; }
    [[nodiscard]] Subscription observeStatus(std::function<void(const std::optional<std::string>&)> handler) {
        return status_.observe(std::move(handler));
    }
    [[nodiscard]] Subscription observeListening(std::function<void(const bool&)> handler) {
        return listening_.observe(std::move(handler));
    }
    [[nodiscard]] Subscription observeBusy(std::function<void(const bool&)> handler) {
        return busy_.observe(std::move(handler));
    }
    // The status worth showing beside a listening Mac: none while it just waits.
    std::optional<std::string> statusText() const;
    // Whether the peer of the exchange answered here was confirmed as one of this person's own devices.
    IncomingCloudAccount incomingAccount() const { return incomingAccount_; }
    // The record of the exchange under way, if any.
    const std::optional<CloudRecord>& record() const { return record_; }
    // The exchange under way uses the record of this pair.
    bool usesPair(const std::string& pair) const { return busy_.get() && record_ && record_->pair == pair; }

    // --- listening ----------------------------------------------------------------------------------------
    // The application lets this device's own model listen; others never do.
    bool automaticListening() const { return automaticListening_; }
    void setAutomaticListening(bool enabled) { automaticListening_ = enabled; }
    bool canListen() const;
    // Listens for the offers of the registered peers when it may, restarting when they changed.
    void refreshListening();
    void stopListening();
    // Refreshes listening when it may run, stops it otherwise.
    void followListening();
    // Another cloud account: the listener and what it saw end, and no peer stays taken for an own device.
    void handleAccountChange();
    // The pair's offers are no longer remembered as seen (its peer was unpaired).
    void forgetPair(const std::string& pair) { lastSeenOffers_.erase(pair); }

    // --- exchanges ------------------------------------------------------------------------------------------
    // The injected store, else a new store on the configured cloud database.
    std::shared_ptr<CloudSignalStore> store() const;
    // Marks the model busy and runs `work` under a deadline (at most 300 s away); `outgoing` is true on
    // the offering side. Returns at once.
    void answer(Date deadline, bool outgoing, Work work);
    // Cancels the exchange and its deadline; starts deleting the record when asked.
    void end(bool deleteRecord);
    // Ends a busy cloud exchange as failed with `message`; nothing when none is busy.
    static Task<void> fail(std::weak_ptr<SessionModel> weak, std::string message);
    // Removes a record in the background; a failure leaves it to expire.
    static void clearRecord(CloudRecord record);
    // The listener's intake of one record; true when the offer was taken (answered, refused or handed
    // to a concurrent session).
    bool handleOffer(const CloudSignal& signal, const std::string& pair, const std::string& peer,
                     const std::shared_ptr<CloudSignalStore>& store);
    // Writes the prepared answer into the record and settles the incoming account.
    static Task<void> sendAnswer(std::weak_ptr<SessionModel> weak, Uuid offer, std::string pair,
                                 std::shared_ptr<CloudSignalStore> store);
    // On a link model: offers through the pair's cloud record and waits for the answer.
    void connect(std::optional<LocalDirectRoute> fallbackFrom);

    // --- session teardown -------------------------------------------------------------------------------
    // An ended connection answered here leaves no account binding.
    void forgetIncomingAccount() { incomingAccount_ = IncomingCloudAccount::unrelated; }

    // --- test-visible -----------------------------------------------------------------------------------
    // Stands in for an exchange under way, or its end.
    void setBusyForTesting(bool busy) { busy_.set(busy); }
    void setStatusForTesting(std::optional<std::string> status) { status_.set(std::move(status)); }
    void setListeningForTesting(bool listening) { listening_.set(listening); }
    bool hasSeenOffersOf(const std::string& pair) const { return lastSeenOffers_.contains(pair); }
    bool remembersSeenOffers() const { return !lastSeenOffers_.empty(); }
    void markOfferSeenForTesting(const std::string& pair, const Uuid& offer) { lastSeenOffers_[pair] = offer; }
    const TaskHandle& listenerTask() const { return listener_; }
    void setListenerForTesting(TaskHandle listener) { listener_ = std::move(listener); }
    void setRecordForTesting(std::optional<CloudRecord> record) { record_ = std::move(record); }
    void setIncomingAccountForTesting(IncomingCloudAccount account) { incomingAccount_ = account; }
    void stopObservingAccountChangesForTesting() { accountChanges_ = {}; }

private:
    friend class SessionModel;

    // This device's own model follows the account of the configured cloud database.
    void observeAccountChanges(std::weak_ptr<SessionModel> weak);

    // The exchange of the model behind `weak`, with the model; none when it went away.
    static std::pair<std::shared_ptr<SessionModel>, CloudExchange*> lock(const std::weak_ptr<SessionModel>& weak);
    void setStatus(const std::string& text);
    TaskHandle startListener(std::set<std::string> peers);
    // The end of an exchange: its tasks are cancelled, it is no longer busy; hands back its record, if any.
    std::optional<CloudRecord> reset();
    void take(const CloudSignal& signal, const std::string& pair, const std::string& peer,
              const std::shared_ptr<CloudSignalStore>& store);
    void receiveConcurrent(const CloudSignal& signal, const std::string& pair, const std::string& peer,
                           const std::shared_ptr<CloudSignalStore>& store);
    static Task<void> deleteRecord(CloudRecord record);
    static Task<void> runListener(std::weak_ptr<SessionModel> weak, std::shared_ptr<CloudSignalStore> store,
                                  std::vector<std::pair<std::string, std::string>> watched);
    static Task<void> runDeadline(std::weak_ptr<SessionModel> weak, Date deadline);
    static Task<void> runExchange(std::weak_ptr<SessionModel> weak, Work work);
    static Task<void> runOutgoing(std::weak_ptr<SessionModel> weak, std::string pair,
                                  std::shared_ptr<CloudSignalStore> store);
    static Task<void> answerTaken(std::weak_ptr<SessionModel> weak, CloudSignal signal, std::string pair,
                                  std::string peer, std::shared_ptr<CloudSignalStore> store);
    static Task<void> answerConcurrent(std::weak_ptr<SessionModel> weak,
                                       std::shared_ptr<pairing::PairingIdentity> identity, pairing::VerifiedOffer offer,
                                       std::string peer, std::string pair, std::shared_ptr<CloudSignalStore> store);
    static Task<void> writeRejection(std::shared_ptr<UserDefaults> preferences, std::shared_ptr<CloudSignalStore> store,
                                     std::string token, Uuid offer, std::string pair);

    SessionModel& model_;
    ExchangeState& exchangeState_;
    ListenerStarter starter_;
    Published<std::optional<std::string>> status_;
    Published<bool> listening_{false};
    Published<bool> busy_{false};
    bool automaticListening_ = false;
    TaskHandle listener_;
    std::set<std::string> listeningPeers_;
    TaskHandle exchange_;
    TaskHandle deadline_;
    std::optional<CloudRecord> record_;
    std::map<std::string, Uuid> lastSeenOffers_;
    IncomingCloudAccount incomingAccount_ = IncomingCloudAccount::unrelated;
    Subscription accountChanges_;
};

}  // namespace vexa::session
