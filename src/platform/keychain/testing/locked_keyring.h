#pragma once
// A session bus of its own with a gnome-keyring whose login collection is locked, for tests of what goes on
// while the user is asked to unlock it: the prompt opens on $DISPLAY and nobody answers it.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace vexa::platform::keychain::testing {

class LockedKeyring {
public:
    // `item`: the attributes of an item stored before the collection is locked; none: it stays empty.
    explicit LockedKeyring(const std::map<std::string, std::string>& item = {});
    ~LockedKeyring();  // ends the keyring and the bus, and with the bus the prompt
    LockedKeyring(const LockedKeyring&) = delete;
    LockedKeyring& operator=(const LockedKeyring&) = delete;

    // False when a step failed; `problem` says which.
    bool ready() const { return problem.empty(); }
    std::string problem;
    // "NAME=value" entries that put a program on this bus, and so on this keyring.
    std::vector<std::string> environment() const;
    std::string busAddress() const;
    // Whether the keyring has asked for the unlock prompt (its prompter came up on the bus).
    bool prompted() const;

private:
    std::string root_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
};

}  // namespace vexa::platform::keychain::testing
