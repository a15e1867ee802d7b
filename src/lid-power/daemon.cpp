/*
 * Answers hold and release requests from bus connections and restores sleep when holds end. Work
 * from outside is put on one serial queue, so the client map and the flags need no lock. A sender
 * is admitted through the uid and console hooks, and its map entry then carries its holder id. A
 * failed change or restore arms one delayed retry, which travels over the main loop and the clock
 * back to the queue.
 */
#include "lid-power/daemon.h"

#include "base/main_loop.h"

namespace vexa::lidpower {

LidPowerDaemon::LidPowerDaemon(LidPowerState& state, std::shared_ptr<Clock> clock, Hooks hooks)
    : state_(state), clock_(std::move(clock)), hooks_(std::move(hooks)) {}

void LidPowerDaemon::report(const std::string& line) const {
    if (hooks_.report) hooks_.report(line);
}

void LidPowerDaemon::startUp() {
    queue_.sync([this] { restoreOrRetry(); });
}

void LidPowerDaemon::request(const std::string& sender, bool held, std::function<void(Reply)> reply) {
    queue_.async([this, sender, held, reply = std::move(reply)] { handle(sender, held, reply); });
}

void LidPowerDaemon::handle(const std::string& sender, bool held, const std::function<void(Reply)>& reply) {
    if (terminated_) return reply(Reply::no);
    auto found = clients_.find(sender);
    if (found == clients_.end()) {
        std::string why;
        const auto uid = hooks_.callerUid(sender, &why);
        if (!uid || !hooks_.isConsoleUser(*uid, &why)) {
            report("refused " + sender + (uid ? " uid=" + std::to_string(*uid) : std::string()) + ": " + why);
            return reply(Reply::refused);
        }
        found = clients_.emplace(sender, Client{Uuid::random(), *uid, false}).first;
    }
    Client& client = found->second;
    if (client.closed) return reply(Reply::no);
    // The seat may have changed hands since admission, so a hold checks the console again; a
    // release skips this, so a former console user can still let go.
    if (held) {
        std::string why;
        if (!hooks_.isConsoleUser(client.uid, &why)) {
            report("hold refused for " + sender + " uid=" + std::to_string(client.uid) + ": " + why);
            return reply(Reply::no);
        }
    }
    const bool done = state_.set(held, client.id);
    if (!done) scheduleRetry();
    reply(done ? Reply::yes : Reply::no);
}

void LidPowerDaemon::connectionEnded(const std::string& sender) {
    queue_.async([this, sender] {
        auto& client = clients_[sender];  // one that never asked is remembered closed all the same
        if (client.closed) return;
        // The entry stays in the map, so a late request finds it closed instead of being admitted
        // anew.
        client.closed = true;
        state_.removeHolder(client.id);
        restoreOrRetry();
    });
}

void LidPowerDaemon::terminate(std::function<void(bool)> done) {
    queue_.async([this, done = std::move(done)] {
        // Set before the restore so that a retry already waiting does nothing when it fires.
        terminated_ = true;
        state_.clearHolders();
        done(state_.restore());
    });
}

void LidPowerDaemon::restoreOrRetry() {
    if (!state_.restore()) scheduleRetry();
}

void LidPowerDaemon::scheduleRetry() {
    if (retryPending_ || terminated_) return;
    retryPending_ = true;
    std::weak_ptr<LidPowerDaemon> weak = weak_from_this();
    auto clock = clock_;
    MainLoop::post([weak, clock] {
        clock->schedule(restoreRetryDelay, [weak] {
            auto self = weak.lock();
            if (!self) return;
            // Capturing self instead could make the queued work the last owner, and the queue
            // would then be joined from its own thread.
            LidPowerDaemon* daemon = self.get();  // the queue is a member: its work never outlives the daemon
            daemon->queue_.async([daemon] {
                // Cleared first, or a restore that fails again could not schedule the next retry.
                daemon->retryPending_ = false;
                if (!daemon->terminated_) daemon->restoreOrRetry();
            });
        });
    });
}

}  // namespace vexa::lidpower
