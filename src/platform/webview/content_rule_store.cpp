/*
 * Keeps compiled content rule lists in a WebKit filter store on disk and hands each one out as a
 * reference-counted object. `compile` and `remove` wrap WebKit's callback-style calls as
 * coroutines: a heap-allocated resolver travels as the user data and resumes the awaiting frame
 * once. Both take the store as a shared pointer by value, so the coroutine frame keeps it alive
 * while WebKit works.
 */
#include "platform/webview/content_rule_store.h"

#include <webkit/webkit.h>

#include <system_error>

#include "base/private_folder.h"

namespace vexa::platform::webview {

ContentRuleList::ContentRuleList(WebKitUserContentFilter* filter) : filter_(filter) {}
ContentRuleList::ContentRuleList(std::string identifier) : filter_(nullptr), identifier_(std::move(identifier)) {}
ContentRuleList::~ContentRuleList() {
    if (filter_) webkit_user_content_filter_unref(filter_);
}
std::string ContentRuleList::identifier() const {
    // The engine's own name wins when there is a filter; `identifier_` is only filled for a list
    // by name.
    return filter_ ? webkit_user_content_filter_get_identifier(filter_) : identifier_;
}

std::filesystem::path ContentRuleStore::defaultFolder() {
    return std::filesystem::path(g_get_user_cache_dir()) / "vexa" / "content-rules";
}

std::shared_ptr<ContentRuleStore> DeferredContentRuleStore::get() {
    // The folder is emptied just once, since later calls share the store. When the constructor
    // throws, `store_` stays empty.
    if (!store_) store_ = std::make_shared<ContentRuleStore>(folder_);
    return store_;
}

// Two stores on one folder must not be made: the second would delete the files of the first.
ContentRuleStore::ContentRuleStore(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    if (!createPrivateFolders(folder, error)) throw std::system_error(error, folder.string());
    store_ = webkit_user_content_filter_store_new(folder.c_str());
}

ContentRuleStore::~ContentRuleStore() { g_object_unref(store_); }

namespace {

// Carries the filter through the resolver without owning it; the reference passes to the
// `ContentRuleList` at the end of `compile`.
struct Compiled {
    WebKitUserContentFilter* filter = nullptr;
    std::string error;
};

}  // namespace

Task<std::shared_ptr<ContentRuleList>> ContentRuleStore::compile(std::shared_ptr<ContentRuleStore> store,
                                                                 std::string identifier, std::string json) {
    auto* raw = store->store_;
    // Copies the text; this reference must last until the save is over, so it is given back after
    // the await on both paths.
    GBytes* source = g_bytes_new(json.data(), json.size());
    auto waiting = suspendWith<Compiled>([raw, identifier, source](Resolver<Compiled> resolver) {
        webkit_user_content_filter_store_save(
            raw, identifier.c_str(), source, nullptr,
            +[](GObject* object, GAsyncResult* result, gpointer data) {
                // Takes the resolver back from the user data, so it is freed when the callback
                // returns.
                std::unique_ptr<Resolver<Compiled>> r(static_cast<Resolver<Compiled>*>(data));
                GError* error = nullptr;
                Compiled compiled;
                compiled.filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(object),
                                                                               result, &error);
                if (error) compiled.error = error->message;
                g_clear_error(&error);
                r->resolve(compiled);
            },
            new Resolver<Compiled>(resolver));
    });
    Compiled compiled;
    try {
        compiled = co_await waiting;
    } catch (...) {
        g_bytes_unref(source);
        throw;
    }
    g_bytes_unref(source);
    if (!compiled.filter) throw ContentRuleError(compiled.error.empty() ? "no list" : compiled.error);
    co_return std::make_shared<ContentRuleList>(compiled.filter);
}

Task<bool> ContentRuleStore::remove(std::shared_ptr<ContentRuleStore> store, std::string identifier) {
    auto* raw = store->store_;
    auto waiting = suspendWith<bool>([raw, identifier](Resolver<bool> resolver) {
        webkit_user_content_filter_store_remove(
            raw, identifier.c_str(), nullptr,
            +[](GObject* object, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Resolver<bool>> r(static_cast<Resolver<bool>*>(data));
                GError* error = nullptr;
                // A failure reads as false too: its error is dropped, not thrown.
                const bool removed = webkit_user_content_filter_store_remove_finish(
                    WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &error);
                g_clear_error(&error);
                r->resolve(removed);
            },
            new Resolver<bool>(resolver));
    });
    const bool removed = co_await waiting;
    co_return removed;
}

}  // namespace vexa::platform::webview
