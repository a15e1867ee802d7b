/*
 * Shows web pages in a WebKitGTK view and reports what happens there through callbacks that the
 * owner sets. The constructor builds the content manager, the settings and the widget, then
 * connects the engine's signals to static handlers, which get the object back from their user
 * data. Questions that the owner may answer later, such as a navigation, a page dialog or a file
 * choice, are wrapped in held objects that reference the engine's request and settle it at most
 * once. The network session belongs to the shared data store, so what is done on the session
 * reaches beyond this one view. The destructor disconnects the signals before it takes anything
 * apart.
 */
#include "platform/webview/webkit_browsing_view.h"

#include <webkit/webkit.h>

#include "platform/webview/webkit_snapshot.h"

namespace vexa::platform::webview {
namespace {

// The policy error of a load the content rules refused, which the engine's headers do not name.
constexpr int blockedByContentRules = 104;

// Only a null pointer is nothing; an empty string stays a value, and `url` and `title` filter that
// out themselves.
std::optional<std::string> text(const char* value) {
    if (!value) return std::nullopt;
    return std::string(value);
}

// `g_object_get` hands out a reference to the byte array, released here after the copy. The
// certificate must not be null; one without DER data gives empty bytes.
Bytes derOf(GTlsCertificate* certificate) {
    GByteArray* der = nullptr;
    g_object_get(certificate, "certificate", &der, nullptr);
    Bytes out;
    if (der) out.assign(der->data, der->data + der->len);
    if (der) g_byte_array_unref(der);
    return out;
}

NavigationType typeOf(WebKitNavigationType type) {
    switch (type) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationType::linkClicked;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationType::formSubmitted;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationType::backForward;
        case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationType::reload;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationType::formResubmitted;
        default: return NavigationType::other;
    }
}

// A decision held until the tab answers; answered as cancel when dropped unanswered.
struct HeldDecision {
    WebKitPolicyDecision* decision;
    bool answered = false;
    // The engine lets go of the decision after the signal unless someone references it, and the
    // answer may come much later.
    explicit HeldDecision(WebKitPolicyDecision* d) : decision(WEBKIT_POLICY_DECISION(g_object_ref(d))) {}
    ~HeldDecision() {
        if (!answered) webkit_policy_decision_ignore(decision);
        g_object_unref(decision);
    }
    void answer(bool allow) {
        // The first answer counts; later ones are ignored, so the engine is never told twice.
        if (answered) return;
        answered = true;
        allow ? webkit_policy_decision_use(decision) : webkit_policy_decision_ignore(decision);
    }
};

Decision decisionOf(WebKitPolicyDecision* decision) {
    // Shared, because the returned function may be copied: all copies answer the same decision,
    // and it is dropped only when the last of them is gone.
    auto held = std::make_shared<HeldDecision>(decision);
    return [held](bool allow) { held->answer(allow); };
}

// A page dialog held until answered; closed as cancelled when dropped unanswered. One answered while
// its signal still runs is not closed: the engine completes it when the signal returns.
struct HeldDialog {
    WebKitScriptDialog* dialog;
    bool answered = false;
    // True from the start, since the object is made inside the signal handler; `onScriptDialog`
    // clears it when it is about to return.
    bool inSignal = true;
    explicit HeldDialog(WebKitScriptDialog* d) : dialog(webkit_script_dialog_ref(d)) {}
    ~HeldDialog() {
        if (!answered && !inSignal) webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
    }
    // Nothing means cancelled, and any text means accepted, even an empty one. For a confirm
    // dialog, "" sets true and nothing sets false. For a prompt, "" is handed to the page as its
    // text, while nothing leaves the text unset. An alert has no result to set and is only closed.
    void answer(const std::optional<std::string>& text) {
        if (answered) return;
        answered = true;
        const auto type = webkit_script_dialog_get_dialog_type(dialog);
        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(dialog, text.has_value());
        else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && text)
            webkit_script_dialog_prompt_set_text(dialog, text->c_str());
        // Must follow the result set above, as closing lets the page's script go on with it.
        if (!inSignal) webkit_script_dialog_close(dialog);
    }
};

// A file choice held until answered. The page's request is cancelled when the last holder drops it
// unanswered.
struct HeldChooser {
    WebKitFileChooserRequest* request;
    bool answered = false;
    explicit HeldChooser(WebKitFileChooserRequest* r)
        : request(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(r))) {}
    ~HeldChooser() {
        if (!answered) webkit_file_chooser_request_cancel(request);
        g_object_unref(request);
    }
    void answer(const std::optional<std::vector<std::string>>& paths) {
        if (answered) return;
        answered = true;
        // An empty selection counts as cancelled, so the engine never gets an empty list.
        if (!paths || paths->empty()) return webkit_file_chooser_request_cancel(request);
        std::vector<const char*> list;
        for (const auto& path : *paths) list.push_back(path.c_str());
        // WebKit reads the array up to a null pointer. The entries point into `paths`, which
        // outlives the call.
        list.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, list.data());
    }
};

// The caller's handle to an added script. It owns the reference from the script's creation, while
// the content manager holds another, so dropping the handle does not take the script out of the
// view.
class WebKitPageScript final : public PageScript {
public:
    explicit WebKitPageScript(WebKitUserScript* script) : script(script) {}
    ~WebKitPageScript() override { webkit_user_script_unref(script); }
    WebKitUserScript* script;
};

// Nothing is returned only for a null pointer. Undefined, null and values that JSON can't express,
// such as a function, all read as "null". A number 5 gives the text 5, and a string keeps its JSON
// quotes.
std::optional<std::string> jsonOf(JSCValue* value) {
    if (!value) return std::nullopt;
    if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) return std::string("null");
    char* json = jsc_value_to_json(value, 0);
    if (!json) return std::string("null");
    std::string out(json);
    g_free(json);
    return out;
}

class WebKitBrowsingView final : public BrowsingView {
public:
    explicit WebKitBrowsingView(const BrowsingConfiguration& configuration) : store_(configuration.store) {
        content_ = webkit_user_content_manager_new();
        // Added before the view exists, so the rules already hold for the first load. A list by
        // name only has no filter and is passed over.
        if (configuration.rules && configuration.rules->filter()) webkit_user_content_manager_add_filter(content_, configuration.rules->filter());
        // Kept as a member, because `setUserAgent` changes the same object later, when the view is
        // in use.
        settings_ = webkit_settings_new();
        webkit_settings_set_enable_webgl(settings_, FALSE);
        webkit_settings_set_enable_webaudio(settings_, FALSE);
        webkit_settings_set_enable_media_stream(settings_, FALSE);
        webkit_settings_set_enable_encrypted_media(settings_, FALSE);
        webkit_settings_set_enable_developer_extras(settings_, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings_, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings_, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
        webkit_settings_set_allow_top_navigation_to_data_urls(settings_, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings_, FALSE);
        // The session and the content manager can only be given while the view is constructed, so
        // they have to be ready by now.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", store_->session(),
                                             "user-content-manager", content_, "settings", settings_, nullptr));
        // A new widget has a floating reference. Sinking it makes this object an owner, so the
        // widget survives being taken out of its container.
        g_object_ref_sink(view_);
        gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
        gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);

        // The handlers get a bare `this`, which keeps nothing alive; each object connected here
        // must be disconnected in the destructor.
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitBrowsingView::onDecidePolicy), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitBrowsingView::onLoadChanged), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(&WebKitBrowsingView::onLoadFailed), this);
        g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(&WebKitBrowsingView::onTLSErrors), this);
        g_signal_connect(view_, "insecure-content-detected", G_CALLBACK(&WebKitBrowsingView::onInsecureContent), this);
        for (const char* property : {"notify::uri", "notify::title", "notify::is-loading", "notify::estimated-load-progress"})
            g_signal_connect(view_, property, G_CALLBACK(&WebKitBrowsingView::onNotify), this);
        g_signal_connect(webkit_web_view_get_back_forward_list(view_), "changed",
                         G_CALLBACK(&WebKitBrowsingView::onHistoryChanged), this);
        g_signal_connect(view_, "script-dialog", G_CALLBACK(&WebKitBrowsingView::onScriptDialog), this);
        g_signal_connect(view_, "run-file-chooser", G_CALLBACK(&WebKitBrowsingView::onFileChooser), this);
        // The session is shared with other views of the same store, so this signal also arrives
        // for their downloads; the handler sorts them out.
        g_signal_connect(store_->session(), "download-started", G_CALLBACK(&WebKitBrowsingView::onDownloadStarted),
                         this);
    }

    ~WebKitBrowsingView() override {
        // Disconnecting comes first: stopping the load or removing the widget further down can
        // emit signals, and these must not reach an object being destroyed.
        g_signal_handlers_disconnect_by_data(store_->session(), this);
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(view_), this);
        g_signal_handlers_disconnect_by_data(view_, this);
        // These signals carry a `Handler` as their data, not `this`, so the disconnects above
        // don't find them and each goes by its own number.
        for (const auto& handler : handlers_) g_signal_handler_disconnect(content_, handler->signal);
        webkit_web_view_stop_loading(view_);
        // Taken out the way its container expects, so that the container keeps no pointer to it.
        if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_))) {
            if (GTK_IS_WINDOW(parent)) gtk_window_set_child(GTK_WINDOW(parent), nullptr);
            else if (GTK_IS_BOX(parent)) gtk_box_remove(GTK_BOX(parent), GTK_WIDGET(view_));
            else gtk_widget_unparent(GTK_WIDGET(view_));
        }
        // Comes after the removal from the parent, which still needs the widget.
        g_object_unref(view_);
        g_object_unref(settings_);
        g_object_unref(content_);
    }

    WebKitWebView* webView() const { return view_; }

    void load(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }
    void loadEmpty() override { webkit_web_view_load_html(view_, "", nullptr); }
    void reload() override { webkit_web_view_reload(view_); }
    void stopLoading() override { webkit_web_view_stop_loading(view_); }

    std::optional<std::string> historyURL(bool forward) const override {
        WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view_);
        WebKitBackForwardListItem* item =
            forward ? webkit_back_forward_list_get_forward_item(list) : webkit_back_forward_list_get_back_item(list);
        // No entry on that side, as at either end of the history.
        if (!item) return std::nullopt;
        return text(webkit_back_forward_list_item_get_uri(item));
    }
    void go(bool forward) override { forward ? webkit_web_view_go_forward(view_) : webkit_web_view_go_back(view_); }
    bool hasCurrentItem() const override {
        return webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view_)) != nullptr;
    }
    std::optional<std::string> currentItemURL() const override {
        auto* item = webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view_));
        if (!item) return std::nullopt;
        return text(webkit_back_forward_list_item_get_uri(item));
    }

    std::optional<std::string> url() const override {
        auto uri = text(webkit_web_view_get_uri(view_));
        if (uri && uri->empty()) return std::nullopt;
        return uri;
    }
    std::optional<std::string> title() const override {
        auto value = text(webkit_web_view_get_title(view_));
        if (value && value->empty()) return std::nullopt;
        return value;
    }
    bool isLoading() const override { return webkit_web_view_is_loading(view_); }
    double progress() const override { return webkit_web_view_get_estimated_load_progress(view_); }
    bool canGoBack() const override { return webkit_web_view_can_go_back(view_); }
    bool canGoForward() const override { return webkit_web_view_can_go_forward(view_); }

    std::optional<Bytes> serverCertificate() const override {
        GTlsCertificate* certificate = nullptr;
        GTlsCertificateFlags errors{};
        // Fails for a page that did not come over TLS. The certificate is only borrowed from the
        // view, so it is not released here.
        if (!webkit_web_view_get_tls_info(view_, &certificate, &errors) || !certificate) return std::nullopt;
        return derOf(certificate);
    }
    // Tells only that no insecure content was reported since the last commit, so it is true before
    // the first load as well. Whether the page itself came over TLS has to be asked of
    // `serverCertificate`.
    bool hasOnlySecureContent() const override { return !insecureContent_; }

    void addRules(const std::shared_ptr<ContentRuleList>& rules) override {
        if (rules && rules->filter()) webkit_user_content_manager_add_filter(content_, rules->filter());
    }
    void removeRules(const std::shared_ptr<ContentRuleList>& rules) override {
        if (rules && rules->filter()) webkit_user_content_manager_remove_filter(content_, rules->filter());
    }
    void setUserAgent(const std::optional<std::string>& agent) override {
        // Null brings back WebKit's default user agent.
        webkit_settings_set_user_agent(settings_, agent ? agent->c_str() : nullptr);
    }
    // Rebuilds a certificate from its DER bytes and allows it for this one host. The exception is
    // stored in the network session, so it holds for every view that shares the store, not just
    // for this one.
    void allowCertificate(const Bytes& der, const std::string& host) override {
        GByteArray* bytes = g_byte_array_new();
        g_byte_array_append(bytes, der.data(), static_cast<guint>(der.size()));
        GError* error = nullptr;
        auto* certificate = static_cast<GTlsCertificate*>(
            g_initable_new(g_tls_backend_get_certificate_type(g_tls_backend_get_default()), nullptr, &error,
                           "certificate", bytes, nullptr));
        g_byte_array_unref(bytes);
        g_clear_error(&error);
        // Bytes that don't form a certificate allow nothing, and the caller is not told.
        if (!certificate) return;
        webkit_network_session_allow_tls_certificate_for_host(store_->session(), certificate, host.c_str());
        g_object_unref(certificate);
    }

    // The script runs in the top frame only, before the page's own scripts, and on pages loaded
    // from now on. An empty `world` means the page's own script world; a name keeps the script's
    // variables apart from the page's. The two null lists limit it to no particular addresses.
    std::shared_ptr<PageScript> addScript(const std::string& source, const std::string& world) override {
        const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
        const auto start = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
        WebKitUserScript* script =
            world.empty() ? webkit_user_script_new(source.c_str(), frames, start, nullptr, nullptr)
                          : webkit_user_script_new_for_world(source.c_str(), frames, start, world.c_str(), nullptr, nullptr);
        if (!script) return nullptr;
        webkit_user_content_manager_add_script(content_, script);
        return std::make_shared<WebKitPageScript>(script);
    }
    void removeScript(const std::shared_ptr<PageScript>& script) override {
        // A null handle or one of another view implementation is ignored. Removal affects later
        // loads; what the script already did in the present page stays.
        if (auto* own = dynamic_cast<WebKitPageScript*>(script.get()))
            webkit_user_content_manager_remove_script(content_, own->script);
    }
    void addMessageHandler(const std::string& name, const std::string& world,
                           std::function<void(const std::string& json)> receive) override {
        // Allocated on its own because the signal keeps its address: `handlers_` may move its
        // elements when it grows, but the handler itself stays in place.
        auto handler = std::make_unique<Handler>(Handler{std::move(receive), 0});
        const std::string signal = "script-message-received::" + name;
        // Connected before the name is registered, so that no message can arrive without a
        // receiver. The signal's detail is the name, so each handler hears only its own messages.
        handler->signal = g_signal_connect(content_, signal.c_str(), G_CALLBACK(&WebKitBrowsingView::onMessage),
                                           handler.get());
        webkit_user_content_manager_register_script_message_handler(content_, name.c_str(),
                                                                    world.empty() ? nullptr : world.c_str());
        handlers_.push_back(std::move(handler));
    }
    // Calls `done` once, later, from the main loop: with nothing and the message on failure, or
    // with the JSON text and an empty error on success. A script without a result gives "null".
    // The callback uses only its own arguments, not this object.
    void evaluate(const std::string& source, const std::string& world,
                  std::function<void(std::optional<std::string> json, std::string error)> done) override {
        using Done = std::function<void(std::optional<std::string>, std::string)>;
        webkit_web_view_evaluate_javascript(
            view_, source.c_str(), gssize(source.size()), world.empty() ? nullptr : world.c_str(), nullptr, nullptr,
            +[](GObject* object, GAsyncResult* result, gpointer data) {
                // Owns the heap copy of `done`, so both ways out of the callback free it.
                std::unique_ptr<Done> finish(static_cast<Done*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
                if (error) {
                    std::string message = error->message ? error->message : "";
                    g_error_free(error);
                    if (value) g_object_unref(value);
                    (*finish)(std::nullopt, message);
                    return;
                }
                // The JSON has to be read before the value is released.
                auto json = jsonOf(value);
                if (value) g_object_unref(value);
                (*finish)(json ? json : std::optional<std::string>("null"), "");
            },
            new Done(std::move(done)));
    }

private:
    // A receiver and the number of its signal connection, which the destructor needs to disconnect
    // it.
    struct Handler {
        std::function<void(const std::string&)> receive;
        gulong signal;
    };

    static void onMessage(WebKitUserContentManager*, JSCValue* value, gpointer data) {
        // The data is the `Handler`, unlike in the other signal handlers, where it is the view.
        auto* handler = static_cast<Handler*>(data);
        if (handler->receive) handler->receive(jsonOf(value).value_or("null"));
    }

    // Turns the engine's dialog into a `PageDialog` for the owner. Returning TRUE keeps WebKit
    // from showing its own; the held reference lets the answer come after this handler has
    // returned.
    static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
        auto* self = static_cast<WebKitBrowsingView*>(data);
        const auto type = webkit_script_dialog_get_dialog_type(dialog);
        auto held = std::make_shared<HeldDialog>(dialog);
        // Leaving a page is never held up by it.
        if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
            // An empty text and not nothing: for this kind any text confirms, so the page is left.
            held->answer(std::string());
            return TRUE;
        }
        PageDialog asked;
        asked.kind = type == WEBKIT_SCRIPT_DIALOG_CONFIRM  ? PageDialog::Kind::confirm
                     : type == WEBKIT_SCRIPT_DIALOG_PROMPT ? PageDialog::Kind::prompt
                                                           : PageDialog::Kind::alert;
        if (const char* message = webkit_script_dialog_get_message(dialog)) asked.message = message;
        // The default text may be asked of a prompt only, so the kind is checked first.
        if (type == WEBKIT_SCRIPT_DIALOG_PROMPT)
            if (const char* text = webkit_script_dialog_prompt_get_default_text(dialog)) asked.defaultText = text;
        asked.answer = [held](std::optional<std::string> text) { held->answer(text); };
        if (self->onDialog) self->onDialog(std::move(asked));
        else held->answer(std::nullopt);
        // Has to come after `onDialog`. An answer given inside that call finds `inSignal` true and
        // only stores its result, and the engine finishes the dialog on return. An answer given
        // later finds it false and closes the dialog itself. If the owner has already dropped the
        // question unanswered, the local `held` is the last holder and closes it when this
        // function ends.
        held->inSignal = false;
        return TRUE;
    }

    // Works like the dialog handler: TRUE takes the request over from WebKit, and without an
    // owner's callback it is cancelled at once.
    static gboolean onFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
        auto* self = static_cast<WebKitBrowsingView*>(data);
        auto held = std::make_shared<HeldChooser>(request);
        FileChoice choice;
        choice.multiple = webkit_file_chooser_request_get_select_multiple(request);
        choice.answer = [held](std::optional<std::vector<std::string>> paths) { held->answer(paths); };
        if (self->onFileChoice) self->onFileChoice(std::move(choice));
        else held->answer(std::nullopt);
        return TRUE;
    }

    // Asked before a navigation, before a new window, and once a response's headers are known.
    // TRUE means the decision is taken over and may be answered later; FALSE leaves it to WebKit's
    // default.
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
        auto* self = static_cast<WebKitBrowsingView*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
            BrowsingResponse seen;
            seen.url = webkit_uri_response_get_uri(answer) ? webkit_uri_response_get_uri(answer) : "";
            seen.mainFrame = webkit_response_policy_decision_is_main_frame_main_resource(response);
            seen.canShow = webkit_response_policy_decision_is_mime_type_supported(response);
            seen.status = static_cast<int>(webkit_uri_response_get_status_code(answer));
            // Without a callback, a response the view can show goes to the default, and one it
            // can't show is refused here. Example: with `canShow` false the decision is ignored
            // and TRUE is returned.
            if (!self->decideResponse) {
                if (!seen.canShow) webkit_policy_decision_ignore(decision);
                return !seen.canShow;
            }
            self->decideResponse(seen, decisionOf(decision));
            return TRUE;
        }
        // The two remaining types, navigation and new window, share this decision class, so the
        // cast holds for both.
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        BrowsingAction seen;
        seen.url = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
        if (const char* method = webkit_uri_request_get_http_method(request)) seen.method = method;
        seen.type = typeOf(webkit_navigation_action_get_navigation_type(action));
        seen.newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        // Stricter than for responses: with no one to ask, every navigation is refused.
        if (!self->decideAction) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        self->decideAction(seen, decisionOf(decision));
        return TRUE;
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebKitBrowsingView*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            if (self->onStarted) self->onStarted();
        } else if (event == WEBKIT_LOAD_COMMITTED) {
            // Reset before the callbacks, so that they already read the state of the new page. A
            // commit is the point where the new page replaces the old one.
            self->insecureContent_ = false;
            if (self->onCommitted) self->onCommitted();
            if (self->onSecurityChange) self->onSecurityChange();
        }
        // Runs for every load event, also for redirects and the finish, which have no callback of
        // their own here.
        if (self->onChange) self->onChange();
    }

    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
        auto* self = static_cast<WebKitBrowsingView*>(data);
        BrowsingFailure failure;
        if (error) {
            failure.message = error->message;
            // Errors are told apart by domain and code, because the message is text for people.
            // One that matches none of these keeps the default kind of `BrowsingFailure` and is
            // reported with its message alone.
            if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
                failure.kind = BrowsingFailure::Kind::cancelled;
            else if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                                     WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
                failure.kind = BrowsingFailure::Kind::interrupted;
            else if (g_error_matches(error, WEBKIT_POLICY_ERROR, blockedByContentRules))
                failure.kind = BrowsingFailure::Kind::blocked;
        }
        if (self->onFailed) self->onFailed(failure);
        return TRUE;  // the tab shows its own page error
    }

    static gboolean onTLSErrors(WebKitWebView*, gchar* failingURI, GTlsCertificate* certificate, GTlsCertificateFlags,
                                gpointer data) {
        auto* self = static_cast<WebKitBrowsingView*>(data);
        std::vector<Bytes> chain;
        // Collects the server's own certificate first and then its issuers upwards: a server, an
        // intermediate and a root certificate give three entries. The limit of 16 also ends a
        // chain that loops. The issuers are borrowed, so none is released.
        for (GTlsCertificate* link = certificate; link && chain.size() < 16; link = g_tls_certificate_get_issuer(link))
            chain.push_back(derOf(link));
        // Stays empty when the address does not parse or names no host. The host and an entry of
        // the chain have the form that `allowCertificate` takes.
        std::string host;
        if (GUri* uri = g_uri_parse(failingURI, G_URI_FLAGS_NONE, nullptr)) {
            if (const char* h = g_uri_get_host(uri)) host = h;
            g_uri_unref(uri);
        }
        if (self->onCertificateFailure) self->onCertificateFailure(failingURI ? failingURI : "", host, chain);
        return TRUE;
    }

    static void onInsecureContent(WebKitWebView*, WebKitInsecureContentEvent, gpointer data) {
        auto* self = static_cast<WebKitBrowsingView*>(data);
        // Stays set until the next page is committed, however the present one goes on.
        self->insecureContent_ = true;
        if (self->onSecurityChange) self->onSecurityChange();
    }

    // Doesn't pass on which property changed, so the owner reads the address, title, loading state
    // and progress anew.
    static void onNotify(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<WebKitBrowsingView*>(data);
        if (self->onChange) self->onChange();
    }

    static void onHistoryChanged(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer data) {
        auto* self = static_cast<WebKitBrowsingView*>(data);
        if (self->onChange) self->onChange();
    }

    static void onDownloadStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
        auto* self = static_cast<WebKitBrowsingView*>(data);
        // The session announces the downloads of all its views; only the view that started this
        // one may act on it.
        if (webkit_download_get_web_view(download) != self->view_) return;
        // A download is never carried out here: it is cancelled first, and then the owner is told
        // that there was one.
        webkit_download_cancel(download);
        if (self->onDownload) self->onDownload();
    }

    // Keeps the session alive as long as the view. The destructor's body still uses it to
    // disconnect, before the members go.
    std::shared_ptr<WebsiteDataStore> store_;
    WebKitUserContentManager* content_;
    WebKitSettings* settings_;
    WebKitWebView* view_;
    // Must live until the destructor has disconnected their signals, which hold plain pointers to
    // them.
    std::vector<std::unique_ptr<Handler>> handlers_;
    bool insecureContent_ = false;
};

}  // namespace

std::unique_ptr<BrowsingView> makeWebKitBrowsingView(const BrowsingConfiguration& configuration) {
    return std::make_unique<WebKitBrowsingView>(configuration);
}

BrowsingViewFactory defaultBrowsingViewFactory() { return makeWebKitBrowsingView; }

// Null for a view of another implementation. The widget stays owned by the view, so the caller
// must reference it to keep it longer.
GtkWidget* widgetOf(BrowsingView& view) {
    auto* webkit = dynamic_cast<WebKitBrowsingView*>(&view);
    return webkit ? GTK_WIDGET(webkit->webView()) : nullptr;
}

void snapshotToPng(BrowsingView& view, const std::filesystem::path& file, std::function<void(bool)> done) {
    auto* webkit = dynamic_cast<WebKitBrowsingView*>(&view);
    if (!webkit) {
        // For another kind of view, `done` is called right here, before this function returns, so
        // a caller must be ready for that.
        done(false);
        return;
    }
    saveVisibleSnapshot(webkit->webView(), file, std::move(done));
}

}  // namespace vexa::platform::webview
