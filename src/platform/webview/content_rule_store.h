#pragma once
// Compiled content rule lists (the web view's content blocker JSON) kept in a folder of their own.
// The application's folder is emptied when it is first used in a run: lists of an earlier run name
// tabs that no longer exist. A run keeps one `DeferredContentRuleStore` on `defaultFolder`.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/task.h"

typedef struct _WebKitUserContentFilterStore WebKitUserContentFilterStore;
typedef struct _WebKitUserContentFilter WebKitUserContentFilter;

namespace vexa::platform::webview {

// The list did not compile: the JSON or a pattern was refused.
class ContentRuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ContentRuleList {
public:
    explicit ContentRuleList(WebKitUserContentFilter* filter);  // takes the reference
    // A list by name only, with nothing for a web view to apply (views that are not WebKit's).
    explicit ContentRuleList(std::string identifier);
    ~ContentRuleList();
    ContentRuleList(const ContentRuleList&) = delete;
    ContentRuleList& operator=(const ContentRuleList&) = delete;
    std::string identifier() const;
    WebKitUserContentFilter* filter() const { return filter_; }

private:
    WebKitUserContentFilter* filter_;
    std::string identifier_;
};

class ContentRuleStore {
public:
    // $XDG_CACHE_HOME/vexa/content-rules (0700).
    static std::filesystem::path defaultFolder();
    // A store in `folder`, emptied first. Throws std::system_error when the folder cannot be made.
    explicit ContentRuleStore(const std::filesystem::path& folder);
    ~ContentRuleStore();
    ContentRuleStore(const ContentRuleStore&) = delete;
    ContentRuleStore& operator=(const ContentRuleStore&) = delete;

    // ContentRuleError with the web view's reason when the text does not compile.
    static Task<std::shared_ptr<ContentRuleList>> compile(std::shared_ptr<ContentRuleStore> store,
                                                          std::string identifier, std::string json);
    // Whether a list of that name was there to remove.
    static Task<bool> remove(std::shared_ptr<ContentRuleStore> store, std::string identifier);

private:
    WebKitUserContentFilterStore* store_;
};

// A store in a folder, made on first use: a run that compiles no list leaves the folder as it is.
class DeferredContentRuleStore {
public:
    explicit DeferredContentRuleStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
    // Throws as the store's constructor, and again on the next call.
    std::shared_ptr<ContentRuleStore> get();

private:
    std::filesystem::path folder_;
    std::shared_ptr<ContentRuleStore> store_;
};

}  // namespace vexa::platform::webview
