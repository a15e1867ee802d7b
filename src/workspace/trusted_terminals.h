#pragma once
// This computer's local shell tabs whose programs may use the command-line tool, each with the process
// id of the tab's `vexa-shell`; programs started in the shell descend from that process.
#include <sys/types.h>

#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/signal.h"
#include "terminal/local_terminal_session.h"

namespace vexa::workspace {

class TrustedTerminals : public terminal::TrustedTerminalList {
public:
    struct Entry {
        Uuid id;
        pid_t processID = 0;
        std::weak_ptr<terminal::LocalTerminalSession> terminal;
        bool isLive() const { return !terminal.expired(); }
    };

    // Stored entries in registration order; entries of sessions that have gone stay until the next change.
    Published<std::vector<Entry>> entries;

    void registerTab(const Uuid& tab, pid_t process, std::weak_ptr<terminal::LocalTerminalSession> session) override;
    void remove(const Uuid& tab) override;
    std::vector<Entry> liveEntries() const;
    bool contains(const Uuid& tab) const;
    // A live tab whose shell took input only from its own page: its programs' requests need no question.
    bool vouchesFor(const Uuid& tab) const;
    // A live tab whose shell took input from a viewer or an agent.
    bool receivedOutsideInput(const Uuid& tab) const;

private:
    void dropEntries(const Uuid& tab);
};

}  // namespace vexa::workspace
