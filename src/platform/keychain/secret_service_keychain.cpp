// Keychain items on the Secret Service (libsecret).
//
// One Secret Service item per (service, account). Its secret holds the generic attribute and the value
// together, so that a write is one SetSecret call and a read sees both from one GetSecrets call, never from
// a cached property. The Secret Service has no conditional write, so adding, updating and removing take an
// exclusive flock on a lock file in $XDG_RUNTIME_DIR around the read-compare-write.
//
// Locked items and collections are unlocked only on the keychain queue, and before a write takes the lock
// file: a prompt left open holds neither the main thread nor the writers of other threads and processes.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <libsecret/secret.h>

#include "keychain.h"

namespace vexa::platform::keychain {

namespace {

const SecretSchema* itemSchema() {
    static const SecretSchema schema = {
        "dev.quenmor.vexa.KeychainItem",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

// Stored secret: "VXK1", a flags byte (bit 0: generic attribute present), when present the attribute's
// length as 4 bytes big-endian and its bytes, then the value.
constexpr char envelopeMagic[] = {'V', 'X', 'K', '1'};

Bytes encodeEnvelope(const Bytes& data, const std::optional<Bytes>& generic) {
    Bytes out(envelopeMagic, envelopeMagic + 4);
    out.push_back(generic ? 1 : 0);
    if (generic) {
        const auto n = static_cast<std::uint32_t>(generic->size());
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
        out.insert(out.end(), generic->begin(), generic->end());
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<Item> decodeEnvelope(const std::uint8_t* p, std::size_t size) {
    if (size < 5 || std::memcmp(p, envelopeMagic, 4) != 0 || p[4] > 1) return std::nullopt;
    Item item;
    std::size_t offset = 5;
    if (p[4] == 1) {
        if (size < offset + 4) return std::nullopt;
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n = (n << 8) | p[offset + i];
        offset += 4;
        if (size - offset < n) return std::nullopt;
        item.generic = Bytes(p + offset, p + offset + n);
        offset += n;
    }
    item.data.assign(p + offset, p + size);
    return item;
}

void wipe(Bytes& bytes) {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    Status status() const {
        if (error && error->domain == SECRET_ERROR) {
            if (error->code == SECRET_ERROR_IS_LOCKED) return Status::interactionNotAllowed;
            if (error->code == SECRET_ERROR_NO_SUCH_OBJECT) return Status::itemNotFound;
        }
        return Status::notAvailable;
    }
};

template <typename T>
struct GObjectRef {
    T* p = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* object) : p(object) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    GObjectRef(GObjectRef&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
    ~GObjectRef() {
        if (p) g_object_unref(p);
    }
};

// Whether this call may wait for the user to unlock the keyring.
bool mayPrompt() { return keychainQueue().isCurrent(); }

// Asks the user to unlock the objects (items or collections), where this call may; whether it asked and
// the prompt ended without an error. The caller reads the objects' state again: a Secret Service may
// answer with the collection it unlocked rather than with the items asked for.
bool unlockObjects(SecretService* service, GList* objects) {
    if (!mayPrompt()) return false;
    ErrorHolder error;
    GList* unlocked = nullptr;
    secret_service_unlock_sync(service, objects, nullptr, &unlocked, &error.error);
    g_list_free_full(unlocked, g_object_unref);
    return !error.error;
}

class WriteLock {
public:
    WriteLock() {
        const std::string path = std::string(g_get_user_runtime_dir()) + "/vexa-keychain.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        int rc;
        do rc = ::flock(fd_, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~WriteLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct StoredItem {
    GObjectRef<SecretItem> handle;
    Item item;
};

class SecretServiceKeychain final : public Keychain {
public:
    Result<Item> find(const Query& query) override {
        if (!wellFormed(query.service, query.account)) return std::unexpected(Status::param);
        auto found = search(query);
        if (!found) return std::unexpected(found.error());
        if (found->empty()) return std::unexpected(Status::itemNotFound);
        return std::move(found->front().item);
    }

    Status add(const std::string& service, const std::string& account, const Item& item) override {
        if (!wellFormed(service, account)) return Status::param;
        GObjectRef<SecretService> secretService;
        if (Status s = connect(secretService); s != Status::success) return s;
        if (Status s = unlockDefaultCollection(secretService.p); s != Status::success) return s;
        if (mayPrompt()) search({service, account, std::nullopt});  // unlocks a locked namesake first
        WriteLock lock;
        if (!lock.held()) return Status::notAvailable;
        auto found = search({service, account, std::nullopt});
        if (!found) return found.error();
        if (!found->empty()) return Status::duplicateItem;

        Bytes envelope = encodeEnvelope(item.data, item.generic);
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(envelope.data()),
                                              static_cast<gssize>(envelope.size()), "application/octet-stream");
        wipe(envelope);
        GHashTable* attributes = attributesOf(service, account);
        const std::string label = "VEXA " + service + " " + account;
        ErrorHolder error;
        const gboolean stored =
            secret_service_store_sync(secretService.p, itemSchema(), attributes, SECRET_COLLECTION_DEFAULT,
                                      label.c_str(), value, nullptr, &error.error);
        g_hash_table_unref(attributes);
        secret_value_unref(value);
        return stored ? Status::success : error.status();
    }

    Status update(const Query& query, const Bytes& data, const std::optional<Bytes>& generic) override {
        if (!wellFormed(query.service, query.account)) return Status::param;
        if (mayPrompt()) search(query);  // unlocks before the lock file is held
        WriteLock lock;
        if (!lock.held()) return Status::notAvailable;
        auto found = search(query);
        if (!found) return found.error();
        if (found->empty()) return Status::itemNotFound;
        StoredItem& target = found->front();

        Bytes envelope = encodeEnvelope(data, generic ? generic : target.item.generic);
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(envelope.data()),
                                              static_cast<gssize>(envelope.size()), "application/octet-stream");
        wipe(envelope);
        ErrorHolder error;
        const gboolean set = secret_item_set_secret_sync(target.handle.p, value, nullptr, &error.error);
        secret_value_unref(value);
        return set ? Status::success : error.status();
    }

    Status remove(const Query& query) override {
        if (!wellFormed(query.service, query.account)) return Status::param;
        if (mayPrompt()) search(query);  // unlocks before the lock file is held
        WriteLock lock;
        if (!lock.held()) return Status::notAvailable;
        auto found = search(query);
        if (!found) return found.error();
        if (found->empty()) return Status::itemNotFound;
        for (auto& stored : *found) {
            ErrorHolder error;
            if (!secret_item_delete_sync(stored.handle.p, nullptr, &error.error) &&
                error.status() != Status::itemNotFound)
                return error.status();
        }
        return Status::success;
    }

private:
    static bool wellFormed(const std::string& service, const std::string& account) {
        return !service.empty() && !account.empty();
    }

    static GHashTable* attributesOf(const std::string& service, const std::string& account) {
        GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
        g_hash_table_insert(attributes, const_cast<char*>("service"), g_strdup(service.c_str()));
        g_hash_table_insert(attributes, const_cast<char*>("account"), g_strdup(account.c_str()));
        return attributes;
    }

    static Status connect(GObjectRef<SecretService>& out) {
        ErrorHolder error;
        // libsecret keeps one service per process and hands out references to it.
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
        if (service == nullptr) return Status::notAvailable;
        out.p = service;
        return Status::success;
    }

    // The default collection unlocked, or Status::interactionNotAllowed. Without one the store would make
    // one, which asks the user for a password: only on the keychain queue.
    static Status unlockDefaultCollection(SecretService* service) {
        for (bool asked = false;; asked = true) {
            ErrorHolder error;
            GObjectRef<SecretCollection> collection(secret_collection_for_alias_sync(
                service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error.error));
            if (error.error) return error.status();
            if (collection.p == nullptr) return mayPrompt() ? Status::success : Status::interactionNotAllowed;
            if (!secret_collection_get_locked(collection.p)) return Status::success;
            GList one{collection.p, nullptr, nullptr};
            if (asked || !unlockObjects(service, &one)) return Status::interactionNotAllowed;
        }
    }

    // The matching items, their secrets loaded where they are unlocked. Locked ones are unlocked first
    // where this call may ask (then searched again, for their new state).
    static GList* searchItems(SecretService* service, const Query& query, ErrorHolder& error) {
        GHashTable* attributes = attributesOf(query.service, query.account);
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
        GList* items = secret_service_search_sync(service, itemSchema(), attributes, flags, nullptr, &error.error);
        GList* locked = nullptr;
        for (GList* l = items; l != nullptr; l = l->next)
            if (secret_item_get_locked(SECRET_ITEM(l->data))) locked = g_list_append(locked, l->data);
        if (locked && unlockObjects(service, locked)) {
            g_list_free_full(items, g_object_unref);
            items = secret_service_search_sync(service, itemSchema(), attributes, flags, nullptr, &error.error);
        }
        g_list_free(locked);
        g_hash_table_unref(attributes);
        return items;
    }

    // Items of the query's service and account whose attribute matches, with their secrets loaded.
    static Result<std::vector<StoredItem>> search(const Query& query) {
        GObjectRef<SecretService> secretService;
        if (Status s = connect(secretService); s != Status::success) return std::unexpected(s);
        ErrorHolder error;
        GList* items = searchItems(secretService.p, query, error);
        if (error.error) {
            g_list_free_full(items, g_object_unref);
            return std::unexpected(error.status());
        }

        std::vector<StoredItem> found;
        std::optional<Status> failure;
        for (GList* l = items; l != nullptr; l = l->next) {
            auto* handle = SECRET_ITEM(l->data);
            if (failure) continue;
            if (secret_item_get_locked(handle)) {
                failure = Status::interactionNotAllowed;
                continue;
            }
            SecretValue* value = secret_item_get_secret(handle);
            if (value == nullptr) {
                failure = Status::decode;
                continue;
            }
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            auto item = decodeEnvelope(reinterpret_cast<const std::uint8_t*>(bytes), length);
            secret_value_unref(value);
            if (!item) {
                failure = Status::decode;
                continue;
            }
            if (query.generic && item->generic != query.generic) {
                wipe(item->data);
                continue;
            }
            found.push_back({GObjectRef<SecretItem>(SECRET_ITEM(g_object_ref(handle))), std::move(*item)});
        }
        g_list_free_full(items, g_object_unref);
        if (failure) return std::unexpected(*failure);
        return found;
    }
};

}  // namespace

std::shared_ptr<Keychain> systemKeychain() {
    static const std::shared_ptr<Keychain> keychain = std::make_shared<SecretServiceKeychain>();
    return keychain;
}

SerialQueue& keychainQueue() {
    // Never destroyed: its destructor would join a worker that may wait at a prompt.
    static SerialQueue* const queue = new SerialQueue("dev.quenmor.vexa.keychain");
    return *queue;
}

}  // namespace vexa::platform::keychain
