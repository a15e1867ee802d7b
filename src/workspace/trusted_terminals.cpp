/*
 * Keeps a list of shell tabs with weak references to their sessions, so being listed does not keep
 * a session alive. Both changes go through dropEntries, which also clears out entries whose
 * session has ended. The queries filter through liveEntries instead and leave the stored list as
 * it is.
 */
#include "workspace/trusted_terminals.h"

#include <algorithm>

namespace vexa::workspace {

void TrustedTerminals::dropEntries(const Uuid& tab) {
    entries.modify([&](std::vector<Entry>& list) {
        std::erase_if(list, [&](const Entry& e) { return e.id == tab || !e.isLive(); });
    });
}

void TrustedTerminals::registerTab(const Uuid& tab, pid_t process,
                                   std::weak_ptr<terminal::LocalTerminalSession> session) {
    // Dropping first keeps one entry per id; a tab registered again moves to the end with its new
    // process id.
    dropEntries(tab);
    entries.modify([&](std::vector<Entry>& list) { list.push_back({tab, process, std::move(session)}); });
}

void TrustedTerminals::remove(const Uuid& tab) { dropEntries(tab); }

std::vector<TrustedTerminals::Entry> TrustedTerminals::liveEntries() const {
    std::vector<Entry> live;
    for (const auto& e : entries.get())
        if (e.isLive()) live.push_back(e);
    return live;
}

bool TrustedTerminals::contains(const Uuid& tab) const {
    const auto live = liveEntries();
    return std::any_of(live.begin(), live.end(), [&](const Entry& e) { return e.id == tab; });
}

namespace {
std::shared_ptr<terminal::LocalTerminalSession> liveSession(const std::vector<TrustedTerminals::Entry>& live,
                                                           const Uuid& tab) {
    for (const auto& e : live)
        if (e.id == tab) return e.terminal.lock();
    return nullptr;
}
}  // namespace

bool TrustedTerminals::vouchesFor(const Uuid& tab) const {
    const auto session = liveSession(liveEntries(), tab);
    // An unknown or ended tab gives false here and in receivedOutsideInput too, so neither answer
    // is the negation of the other.
    return session && !session->receivedOutsideInput();
}

bool TrustedTerminals::receivedOutsideInput(const Uuid& tab) const {
    const auto session = liveSession(liveEntries(), tab);
    return session && session->receivedOutsideInput();
}

}  // namespace vexa::workspace
