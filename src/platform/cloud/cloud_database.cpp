#include "platform/cloud/cloud_database.h"

#include <glib.h>

#include <filesystem>
#include <set>

#include "base/main_loop.h"
#include "base/unicode.h"
#include "platform/cloud/folder_cloud_database.h"
#include "platform/cloud/webdav_cloud_database.h"

namespace vexa::platform::cloud {

CloudError::CloudError(CloudErrorCode code, std::string description, std::optional<double> retryAfter,
                       std::map<std::string, std::exception_ptr> partialErrors)
    : std::runtime_error(description),
      code_(static_cast<int>(code)),
      description_(std::move(description)),
      retryAfter_(retryAfter),
      partialErrors_(std::move(partialErrors)) {}

CloudError CloudError::withCode(int code, std::string description, std::optional<double> retryAfter) {
    CloudError error(CloudErrorCode::internalError, std::move(description), retryAfter);
    error.code_ = code;
    return error;
}

const CloudError* asCloudError(const std::exception_ptr& error) {
    if (!error) return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const CloudError& e) {
        return &e;  // lives in the exception object that `error` keeps
    } catch (...) {
        return nullptr;
    }
}

bool isValidRecordName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name.front() == '.') return false;
    for (unsigned char c : name)
        if (!g_ascii_isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

const CloudValue* CloudRecord::value(const std::string& key) const {
    auto it = fields_.find(key);
    return it == fields_.end() ? nullptr : &it->second;
}

namespace {

struct Configuration {
    enum class Kind { none, folder, webdav, unknown } kind = Kind::none;
    std::string backendName;
    std::filesystem::path folder;
    bool defaultFolder = false;
    std::string account;  // folder account or WebDAV user
    std::string url;
    bool operator==(const Configuration&) const = default;
};

// A setting as the person typed it, without white space and line breaks at its ends.
std::string settingText(const std::string& value) {
    return encodeUtf8(trimWhitespaceAndNewlines(decodeUtf8Lossy(value)));
}

Configuration readConfiguration(const UserDefaults& defaults) {
    Configuration c;
    c.backendName = settingText(settings::backend.get(defaults));
    if (c.backendName.empty() || c.backendName == "folder") {
        c.account = settingText(settings::folderAccount.get(defaults));
        if (c.account.empty()) return c;
        c.kind = Configuration::Kind::folder;
        auto path = settingText(settings::folderPath.get(defaults));
        c.defaultFolder = path.empty();
        c.folder = c.defaultFolder ? std::filesystem::path(g_get_user_data_dir()) / "vexa" / "cloud"
                                   : std::filesystem::path(path);
    } else if (c.backendName == "webdav") {
        c.url = settingText(settings::webdavURL.get(defaults));
        c.account = settingText(settings::webdavUser.get(defaults));
        if (c.url.empty() || c.account.empty()) return c;
        c.kind = Configuration::Kind::webdav;
    } else {
        c.kind = Configuration::Kind::unknown;
    }
    return c;
}

CloudError unusable(const Configuration& c) {
    if (c.kind == Configuration::Kind::unknown)
        return CloudError(CloudErrorCode::badContainer, "Unknown cloud database \"" + c.backendName + "\"");
    return CloudError(CloudErrorCode::notAuthenticated, "No cloud database account is set up");
}

// Follows the settings: every operation goes to the backend that they describe at that moment.
class ConfiguredCloudDatabase final : public CloudDatabase {
public:
    ConfiguredCloudDatabase(std::string container, std::shared_ptr<UserDefaults> defaults, std::shared_ptr<Clock> clock)
        : container_(std::move(container)), defaults_(std::move(defaults)), clock_(std::move(clock)) {}

    const std::string& containerIdentifier() const override { return container_; }

    Task<AccountStatus> accountStatus() override {
        auto c = readConfiguration(*defaults_);
        if (c.kind == Configuration::Kind::none) return ready(AccountStatus::noAccount);
        auto backend = current(c);
        if (!backend) return failed<AccountStatus>(unusable(c));
        return pinned(backend, backend->accountStatus());
    }
    Task<std::string> userRecordID() override {
        auto c = readConfiguration(*defaults_);
        auto backend = current(c);
        if (!backend) return failed<std::string>(unusable(c));
        return pinned(backend, backend->userRecordID());
    }
    Task<CloudRecord> fetchRecord(RecordID id) override {
        auto c = readConfiguration(*defaults_);
        auto backend = current(c);
        if (!backend) return failed<CloudRecord>(unusable(c));
        return pinned(backend, backend->fetchRecord(std::move(id)));
    }
    Task<SaveResults> saveRecords(std::vector<CloudRecord> records) override {
        auto c = readConfiguration(*defaults_);
        auto backend = current(c);
        if (!backend) return failed<SaveResults>(unusable(c));
        return pinned(backend, backend->saveRecords(std::move(records)));
    }

private:
    // The returned task keeps the backend alive while it runs.
    template <typename T>
    static Task<T> pinned(std::shared_ptr<CloudDatabase> backend, Task<T> task) {
        auto keep = std::move(backend);
        co_return co_await std::move(task);
    }
    template <typename T>
    static Task<T> ready(T value) {
        co_return value;
    }
    template <typename T>
    static Task<T> failed(CloudError error) {
        co_await checkCancellation();
        throw error;
    }

    std::shared_ptr<CloudDatabase> current(const Configuration& c) {
        if (c.kind == Configuration::Kind::none || c.kind == Configuration::Kind::unknown) return nullptr;
        if (!backend_ || !(c == configuration_)) {
            configuration_ = c;
            if (c.kind == Configuration::Kind::folder)
                backend_ = std::make_shared<FolderCloudDatabase>(container_, c.folder, c.account, c.defaultFolder);
            else backend_ = std::make_shared<WebDavCloudDatabase>(container_, c.url, c.account, clock_);
        }
        return backend_;
    }

    std::string container_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<Clock> clock_;
    Configuration configuration_;
    std::shared_ptr<CloudDatabase> backend_;
};

}  // namespace

bool isCloudDatabaseConfigured(const UserDefaults& defaults) {
    auto kind = readConfiguration(defaults).kind;
    return kind == Configuration::Kind::folder || kind == Configuration::Kind::webdav;
}

std::shared_ptr<CloudDatabase> openCloudDatabase(std::string containerIdentifier,
                                                 std::shared_ptr<UserDefaults> defaults, std::shared_ptr<Clock> clock) {
    return std::make_shared<ConfiguredCloudDatabase>(std::move(containerIdentifier), std::move(defaults),
                                                     std::move(clock));
}

Subscription observeCloudAccountChanges(const std::shared_ptr<UserDefaults>& defaults, std::function<void()> changed) {
    static const std::set<std::string> accountKeys = {settings::backend.key, settings::folderPath.key,
                                                      settings::folderAccount.key, settings::webdavURL.key,
                                                      settings::webdavUser.key};
    struct Live {
        std::function<void()> changed;
    };
    auto live = std::make_shared<Live>(Live{std::move(changed)});
    std::weak_ptr<Live> weak = live;
    // Settings may change on any thread; the handler runs on the main thread, and not after cancelling.
    auto inner = std::make_shared<Subscription>(defaults->changed().connect([weak](const std::string& key) {
        if (!accountKeys.contains(key)) return;
        MainLoop::post([weak] {
            if (auto l = weak.lock()) l->changed();
        });
    }));
    return Subscription([live, inner]() mutable {
        inner->cancel();
        live.reset();
    });
}

}  // namespace vexa::platform::cloud
