#pragma once
// The daemon's crash journal: a private directory, locked for the life of the process, holding an empty
// marker file while this daemon keeps sleep inhibited. A later start finds the marker and undoes the hold.
#include <sys/types.h>

#include <memory>
#include <string>

namespace vexa::lidpower {

enum class MarkerState { present, absent, undetermined };

class LidPowerJournal {
public:
    static constexpr const char* markerName = "restore-sleep";

    // Opens (creating with mode 0700 when missing) `parent`/`name`, checks owners and modes and takes an
    // exclusive lock. Null on any failure, with the reason in `why`.
    static std::unique_ptr<LidPowerJournal> open(const std::string& parent, const std::string& name, uid_t owner,
                                                 std::string* why = nullptr);
    ~LidPowerJournal();
    LidPowerJournal(const LidPowerJournal&) = delete;
    LidPowerJournal& operator=(const LidPowerJournal&) = delete;

    int directory() const { return directory_; }
    uid_t owner() const { return owner_; }
    MarkerState markerState() const;

    // Creates the marker and makes it and its directory entry durable. False (with `why`) on failure; a
    // marker created before a failing sync stays, and is owed.
    bool createMarker(std::string* why);
    // Removes the marker and syncs the directory.
    bool removeMarker(std::string* why);

private:
    LidPowerJournal(int directory, uid_t owner) : directory_(directory), owner_(owner) {}
    int directory_;
    uid_t owner_;
};

}  // namespace vexa::lidpower
