/*
 * Keeps settings as one JSON object in memory and writes the whole of it to the file on each
 * change. mutex_ guards the values: a write changes and saves them under the lock, then announces
 * the key after releasing it. Typed reads go through object(), which hands out a copy, so no
 * caller holds a reference into the shared values. A store without a file works the same way but
 * skips the saving.
 */
#include "base/user_defaults.h"

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/app_identity.h"
#include "base/main_loop.h"
#include "base/private_folder.h"

namespace vexa {

namespace {
// JSON has no type for bytes, so they are stored as an object with this single key and base64 text
// as its value.
constexpr const char* kDataTag = "$data";
}

std::filesystem::path UserDefaults::settingsDirectory() {
    return std::filesystem::path(g_get_user_config_dir()) / "vexa";
}

std::string UserDefaults::standardDomainName() { return bundleIdentifier(); }

std::shared_ptr<UserDefaults> UserDefaults::standard() {
    // Made on the first call, which also reads the file; later calls share the one store.
    static std::shared_ptr<UserDefaults> instance =
        std::make_shared<UserDefaults>(settingsDirectory() / (standardDomainName() + ".json"));
    return instance;
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) { load(); }

// The default constructor is private, which rules out make_shared. It leaves file_ unset, and
// saveLocked then returns at once.
std::shared_ptr<UserDefaults> UserDefaults::inMemory() { return std::shared_ptr<UserDefaults>(new UserDefaults()); }

// Called from the constructor, before another thread can know the store, so it takes no lock. A
// file that does not exist is no problem to report: the store starts empty.
void UserDefaults::load() {
    std::error_code ec;
    if (!std::filesystem::exists(*file_, ec)) return;
    std::ifstream in(*file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // With false as the last argument a syntax error gives a discarded value instead of an
    // exception. That value fails is_object(), as does valid JSON of another shape, such as a
    // list.
    auto json = Json::parse(text.str(), nullptr, false);
    if (!in.bad() && json.is_object()) {
        values_ = std::move(json);
        return;
    }
    // Keep the damaged file for the user, start with defaults.
    const auto stamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto aside = *file_;
    aside += ".corrupt-" + std::to_string(stamp);
    // Must come before the first save, which would replace the damaged file. When the rename
    // fails, loadProblem_ names the file where it still lies.
    std::filesystem::rename(*file_, aside, ec);
    loadProblem_ = ec ? ("unreadable " + file_->string()) : aside.string();
}

// The caller holds mutex_, which is not recursive, so nothing in here may call a method that locks
// it.
void UserDefaults::saveLocked() {
    if (!file_) return;
    std::error_code ec;
    createPrivateFolders(file_->parent_path(), ec);
    const std::string text = values_.dump(2);
    GError* error = nullptr;
    // GLib writes a temporary file and renames it over the old one, so a reader finds the old
    // settings or the new, not half of them. When that fails the change stays in memory, and the
    // next save writes it along with the rest.
    if (!g_file_set_contents_full(file_->c_str(), text.data(), gssize(text.size()), G_FILE_SET_CONTENTS_CONSISTENT,
                                  0600, &error)) {
        g_warning("vexa: cannot write settings %s: %s", file_->c_str(), error->message);
        g_error_free(error);
    }
}

std::optional<UserDefaults::Json> UserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

bool UserDefaults::has(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

void UserDefaults::set(const std::string& key, Json value) {
    {
        std::lock_guard lock(mutex_);
        values_[key] = std::move(value);
        saveLocked();
    }
    // Outside the lock, because an observer called here may read the store, which would lock
    // mutex_ a second time on this thread.
    announce(key);
}

void UserDefaults::remove(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        // Removing an absent key neither writes the file nor announces a change, whereas set()
        // does both even for an equal value.
        if (values_.erase(key) == 0) return;
        saveLocked();
    }
    announce(key);
}

void UserDefaults::announce(const std::string& key) {
    // Signals are main-thread objects: emitting from a worker would race a main-thread connect.
    if (MainLoop::isMainThread()) {
        changed_->emit(key);
        return;
    }
    std::weak_ptr<Signal<std::string>> weak = changed_;
    MainLoop::post([weak, key] {
        if (auto signal = weak.lock()) signal->emit(key);
    });
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
    auto v = object(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    auto v = object(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::int64_t> UserDefaults::integer(const std::string& key) const {
    auto v = object(key);
    // Tests the stored type, not the value: 3 is an integer, 3.0 is not, while number() takes
    // both.
    if (!v || !v->is_number_integer()) return std::nullopt;
    return v->get<std::int64_t>();
}

std::optional<double> UserDefaults::number(const std::string& key) const {
    auto v = object(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<Bytes> UserDefaults::data(const std::string& key) const {
    auto v = object(key);
    // An object with further keys beside the tag is an ordinary setting, not bytes.
    if (!v || !v->is_object() || v->size() != 1 || !v->contains(kDataTag) || !(*v)[kDataTag].is_string())
        return std::nullopt;
    return base64Decode((*v)[kDataTag].get<std::string>());
}

void UserDefaults::setData(const std::string& key, const Bytes& bytes) {
    set(key, Json{{kDataTag, base64Encode(bytes)}});
}

std::vector<std::string> UserDefaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [k, v] : values_.items()) out.push_back(k);
    return out;
}

UserDefaults::Json UserDefaults::dictionary() const {
    std::lock_guard lock(mutex_);
    return values_;
}

// Takes no lock of its own, since dictionary() does; file_ does not change after construction.
std::optional<UserDefaults::Json> UserDefaults::persistentDomain(const std::string& name) const {
    if (!file_) {
        // An in-memory store stands for its own domain.
        if (name != standardDomainName()) return std::nullopt;
        return dictionary();
    }
    // The store's own domain is answered from memory: stem() drops only the last extension, so
    // "a.b.json" is the domain "a.b".
    if (file_->stem() == name) {
        std::error_code ec;
        if (!std::filesystem::exists(*file_, ec) && dictionary().empty()) return std::nullopt;
        return dictionary();
    }
    // The name becomes a file name, so one with a slash or a leading dot, such as "../x", is
    // refused before a path is built.
    if (name.empty() || name.find('/') != std::string::npos || name.starts_with(".")) return std::nullopt;
    auto path = file_->parent_path() / (name + ".json");
    // Other domains are read anew on each call. Unlike in load(), a damaged file stays where it is
    // and counts as no domain.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto json = Json::parse(text.str(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    return json;
}

std::optional<std::string> UserDefaults::loadProblem() const {
    std::lock_guard lock(mutex_);
    return loadProblem_;
}

}  // namespace vexa
