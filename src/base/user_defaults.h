#pragma once
// The user's settings: one JSON object per domain in $XDG_CONFIG_HOME/vexa/<domain>.json, written
// atomically on every change, safe from any thread. Keys keep the system's own names.
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/notification_center.h"
#include "base/signal.h"

namespace vexa {

class UserDefaults {
public:
    using Json = nlohmann::json;

    // The application's own domain, named by the bundle identifier.
    static std::shared_ptr<UserDefaults> standard();
    // The folder that holds the domain files.
    static std::filesystem::path settingsDirectory();
    static std::string standardDomainName();

    // Persistent store in `file` (read now; a corrupt file is moved aside and the store starts empty).
    explicit UserDefaults(std::filesystem::path file);
    // A store that never touches disk (tests, previews).
    static std::shared_ptr<UserDefaults> inMemory();

    std::optional<Json> object(const std::string& key) const;
    bool has(const std::string& key) const;
    void set(const std::string& key, Json value);
    void remove(const std::string& key);

    // Typed reads: nothing when absent or of another type.
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<std::int64_t> integer(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
    std::optional<Bytes> data(const std::string& key) const;
    void setData(const std::string& key, const Bytes& bytes);

    // false when absent or not a boolean.
    bool boolValue(const std::string& key) const { return boolean(key).value_or(false); }

    std::vector<std::string> keys() const;
    Json dictionary() const;
    // The stored domain `name` (a file in the settings folder); nothing when that domain does not exist.
    std::optional<Json> persistentDomain(const std::string& name) const;

    // Set when loading found a corrupt file: where it was moved, for the app to log.
    std::optional<std::string> loadProblem() const;

    // Emitted after each change with the key, on the main thread: at once for a main-thread write, at
    // the main loop's next turn for a write from another thread (and not when the store is gone by then).
    Signal<std::string>& changed() { return *changed_; }

    // Where this store's settings announce their changes, and what the application run that owns the
    // store posts for itself: another store's observers never hear them.
    NotificationCenter& notifications() const { return notifications_; }

private:
    UserDefaults() = default;
    void load();
    void saveLocked();
    void announce(const std::string& key);

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> file_;
    Json values_ = Json::object();
    std::optional<std::string> loadProblem_;
    // Shared so that an announcement handed to the main loop can tell whether the store still exists.
    std::shared_ptr<Signal<std::string>> changed_ = std::make_shared<Signal<std::string>>();
    mutable NotificationCenter notifications_;
};

}  // namespace vexa
