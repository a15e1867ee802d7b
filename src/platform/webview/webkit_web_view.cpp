/*
 * Shows a WebKitGTK page inside a GTK window: it loads pages, runs scripts, and reports messages,
 * navigation, window changes and dropped image files through callbacks. GTK and WebKit signals
 * reach static handlers with the view object as their data, and these call the matching callback
 * if one is set. Script calls go the other way, each carrying a heap record to one shared
 * completion handler that turns the result into JSON. The watched window follows the widget's
 * root. On destruction, scripts are cancelled and signals cut before the objects are released.
 */
#include "platform/webview/webkit_web_view.h"

#include <gdk/x11/gdkx.h>
#include <gio/gio.h>
#include <webkit/webkit.h>

#include <cmath>
#include <string>
#include <tuple>

#include "base/stage_trace.h"
#include "platform/monitors/monitors.h"
#include "platform/webview/webkit_snapshot.h"

namespace vexa::platform::webview {

// Arguments become constants ahead of the body: {"cols": 80} with "return cols;" gives "const cols
// = 80;", a line break, then "return cols;". Each key must therefore be a valid JavaScript name
// that the body does not declare again. Arguments that are not an object add nothing.
std::string asyncFunctionSource(const std::string& body, const Json& arguments) {
    std::string out;
    if (arguments.is_object()) {
        for (auto it = arguments.begin(); it != arguments.end(); ++it) {
            // The replace handler swaps bytes that are not UTF-8 for the replacement character;
            // the default handler would throw here.
            out +=
                "const " + it.key() + " = " + it.value().dump(-1, ' ', false, Json::error_handler_t::replace) + ";\n";
        }
    }
    // The constants must come first, since a const cannot be read before its declaration has run.
    return out + body;
}

namespace {

// Key of the mark that markTerminalGridWindow sets on a window and gridWindowPlacement looks for.
constexpr const char* kGridWindowKey = "vexa-terminal-grid-window";

// Goes through JSON text to get from the engine's value to ours. Undefined, null, values without a
// JSON form and text that does not parse all come out as JSON null, so a caller cannot tell them
// apart.
Json jsonOfValue(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return nullptr;
    char* text = jsc_value_to_json(value, 0);
    if (!text) return nullptr;
    // The last argument turns exceptions off: a parse error gives a discarded value, which is
    // tested below once the text is freed.
    Json out = Json::parse(text, nullptr, false);
    g_free(text);
    if (out.is_discarded()) return nullptr;
    return out;
}

// What one script call needs when it completes. It holds no pointer to the view object, so a
// completion that arrives after the view is destroyed still has valid data.
struct PendingScript {
    ScriptCompletion done;
    // Chooses the finish function: WebKit's two ways of starting a script each have their own, and
    // the result must go to the matching one.
    bool async = false;
};

// Signal handlers and a weak pointer hold the address of this object, so it must stay at one place
// in memory from construction to destruction.
class WebKitView final : public WebView {
public:
    explicit WebKitView(const WebViewConfiguration& configuration) {
        cancellable_ = g_cancellable_new();
        content_ = webkit_user_content_manager_new();
        for (const auto& source : configuration.userScripts) {
            // Scripts run in the top frame only, before the page's own scripts. The two null lists
            // set no limit on which addresses get them.
            WebKitUserScript* script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content_, script);
            // The content manager keeps its own reference to the script, so ours is dropped at
            // once.
            webkit_user_script_unref(script);
        }
        for (const auto& name : configuration.messageHandlers) {
            webkit_user_content_manager_register_script_message_handler(content_, name.c_str(), nullptr);
            // The signal's detail is the handler name, so this connection fires only for messages
            // posted to that name.
            const std::string signal = "script-message-received::" + name;
            g_signal_connect(content_, signal.c_str(), G_CALLBACK(&WebKitView::onScriptMessage), this);
            handlers_.push_back(name);
        }
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        webkit_settings_set_enable_page_cache(settings, FALSE);
        // Only the "off" case is forced here; otherwise the engine's default policy stays until
        // setComposited chooses one.
        if (!configuration.composited)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // A hidden terminal keeps taking output at full speed: no timer throttling, nothing suspended.
        WebKitFeatureList* features = webkit_settings_get_all_features();
        // Features are found by their identifier at run time, so one that the installed WebKit
        // lacks is passed over without an error.
        for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
            WebKitFeature* feature = webkit_feature_list_get(features, i);
            const std::string id = webkit_feature_get_identifier(feature);
            if (id == "HiddenPageDOMTimerThrottling" || id == "HiddenPageDOMTimerThrottlingAutoIncreases" ||
                id == "HiddenPageCSSAnimationSuspension" || id == "DOMTimersThrottling") {
                webkit_settings_set_feature_enabled(settings, feature, FALSE);
            }
        }
        webkit_feature_list_unref(features);

        // The ephemeral session is new and belongs to us, while the default one is only borrowed.
        // That is why the unref after the view is built depends on the same flag.
        WebKitNetworkSession* session =
            configuration.ephemeral ? webkit_network_session_new_ephemeral() : webkit_network_session_get_default();
        // Session and content manager can only be given at construction, hence g_object_new with
        // properties in place of setters afterwards.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, "user-content-manager",
                                             content_, "settings", settings, nullptr));
        // A new widget has a floating reference. Sinking it makes the reference ours, so the
        // widget outlives being taken out of a container.
        g_object_ref_sink(view_);
        if (configuration.ephemeral) g_object_unref(session);
        g_object_unref(settings);
        if (configuration.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(view_, &clear);
            transparent_ = true;
        }
        gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
        gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);

        // Handlers given this object as data must be disconnected in the destructor, because the
        // widget may live on if something else holds a reference.
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitView::onDecidePolicy), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitView::onLoadChanged), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(&WebKitView::onLoadFailed), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebKitView::onTerminated), this);
        g_signal_connect(view_, "context-menu",
                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, gpointer) -> gboolean {
                             return TRUE;  // the terminal has no page context menu
                         }),
                         nullptr);
        // The window is not known yet at construction. This fires whenever the widget enters or
        // leaves a window, and onRootChanged then moves the window handlers along.
        g_signal_connect(view_, "notify::root", G_CALLBACK(&WebKitView::onRootChanged), this);
        g_signal_connect(view_, "map", G_CALLBACK(&WebKitView::onMapChanged), this);
        g_signal_connect(view_, "unmap", G_CALLBACK(&WebKitView::onMapChanged), this);
        installDropTarget();
        if (stagetrace::enabled()) traceKeysAndPaints();
    }

    ~WebKitView() override {
        // Cancelling makes scripts still running complete with an error. Their callbacks may run
        // later, which is fine as they use only their own record.
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
        // The window handlers and the weak pointer refer to this object, so they go before any of
        // its fields do.
        detachWindow();
        // Disconnecting comes before stopping the load and unparenting: both can emit signals,
        // which would otherwise call back into an object being destroyed.
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(content_, this);
        if (drop_) g_signal_handlers_disconnect_by_data(drop_, this);
        webkit_web_view_stop_loading(view_);
        if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_))) {
            (void)parent;
            // The parent holds a reference of its own. Unparenting gives that up, so the unref
            // below is not left with a widget still sitting in the container.
            gtk_widget_unparent(GTK_WIDGET(view_));
        }
        g_object_unref(view_);
        g_object_unref(content_);
    }

    GtkWidget* widget() { return GTK_WIDGET(view_); }

    // A key as GTK hands it to the view, and the start and end of each frame GTK paints once the view is shown.
    void traceKeysAndPaints() {
        // The capture phase sees the key before the web view handles it, and returning FALSE lets
        // it travel on. The trace handlers take no object data, so they need no disconnecting when
        // the view is destroyed.
        GtkEventController* keys = gtk_event_controller_key_new();
        gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
        g_signal_connect(keys, "key-pressed",
                         G_CALLBACK(+[](GtkEventControllerKey*, guint, guint, GdkModifierType, gpointer) -> gboolean {
                             stagetrace::mark("gtk.key");
                             return FALSE;
                         }),
                         nullptr);
        gtk_widget_add_controller(GTK_WIDGET(view_), keys);
        // A widget has no frame clock until it is realized, so the clock is looked up in this
        // signal.
        g_signal_connect(
            view_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                // One mark per frame: a window's web views share its clock.
                GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
                // Any non-null pointer serves as the mark; the clock itself is just at hand. A
                // second view in the window, or this one realized again, finds the mark and
                // connects nothing.
                if (clock && !g_object_get_data(G_OBJECT(clock), "vexa-stage-traced")) {
                    g_object_set_data(G_OBJECT(clock), "vexa-stage-traced", clock);
                    g_signal_connect(clock, "before-paint",
                                     G_CALLBACK(+[](GdkFrameClock*, gpointer) { stagetrace::mark("gtk.frame"); }),
                                     nullptr);
                    g_signal_connect(clock, "after-paint",
                                     G_CALLBACK(+[](GdkFrameClock*, gpointer) { stagetrace::mark("gtk.paint"); }),
                                     nullptr);
                }
            }),
            nullptr);
    }

    void loadFile(const std::filesystem::path& file) override {
        // Only an absolute path can become a file URI. For a relative one this returns null, and
        // the failure is reported before loadFile returns, unlike load errors, which come later by
        // signal.
        char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        if (!uri) {
            if (onFailNavigation) onFailNavigation("bad file path");
            return;
        }
        webkit_web_view_load_uri(view_, uri);
        g_free(uri);
    }

    // Without a base address the page counts as about:blank, so relative links in the HTML have
    // nothing to resolve against.
    void loadHTML(const std::string& html) override { webkit_web_view_load_html(view_, html.c_str(), nullptr); }

    void stopLoading() override { webkit_web_view_stop_loading(view_); }

    // Unlike the constructor, which leaves the default for a composited view, this asks for
    // acceleration always or never. A call that changes nothing leaves the settings alone.
    void setComposited(bool composited) override {
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        const auto policy =
            composited ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
        if (webkit_settings_get_hardware_acceleration_policy(settings) != policy)
            webkit_settings_set_hardware_acceleration_policy(settings, policy);
    }

    void evaluate(const std::string& script, ScriptCompletion done) override {
        // The record is owned by the pending call; onScriptDone takes it back and frees it.
        auto* pending = new PendingScript{std::move(done), false};
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            cancellable_, &WebKitView::onScriptDone, pending);
    }

    // The body runs as a function body, so it may use return and await, and the completion waits
    // for a returned promise. The arguments are written into the source, so the engine's own
    // argument parameter stays null.
    void callAsync(const std::string& body, const Json& arguments, ScriptCompletion done) override {
        auto* pending = new PendingScript{std::move(done), true};
        const std::string source = asyncFunctionSource(body, arguments);
        webkit_web_view_call_async_javascript_function(view_, source.c_str(), static_cast<gssize>(source.size()),
                                                       nullptr, nullptr, nullptr, cancellable_,
                                                       &WebKitView::onScriptDone, pending);
    }

    // Texts travel as engine arguments instead of being quoted into the source. Two texts put
    // "const texts = [vexaText0, vexaText1];" before the body, and an empty list gives an empty
    // array. The keys in arguments must not be texts or one of the vexaText names, since declaring
    // a name twice is a syntax error.
    void callAsyncWithTexts(const std::string& body, const Json& arguments, const std::vector<std::string>& texts,
                            ScriptCompletion done) override {
        auto* pending = new PendingScript{std::move(done), true};
        // The engine takes strings, not arrays of them, as arguments: each text is one, and the array is
        // put together in the script.
        std::string list = "const texts = [";
        GVariantBuilder named;
        g_variant_builder_init(&named, G_VARIANT_TYPE_VARDICT);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::string name = "vexaText" + std::to_string(i);
            list += (i ? ", " : "") + name;
            // A text that is not UTF-8 (or holds a NUL) makes no string: it goes as an empty one.
            const auto& text = texts[i];
            const bool valid = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
            g_variant_builder_add(&named, "{sv}", name.c_str(), g_variant_new_string(valid ? text.c_str() : ""));
        }
        // The source ends up as the argument constants, then the texts array, then the body, so
        // the body can use both.
        const std::string source = asyncFunctionSource(list + "];\n" + body, arguments);
        // WebKit takes no ownership of a floating argument: without this reference the texts leak.
        GVariant* named_arguments = g_variant_ref_sink(g_variant_builder_end(&named));
        webkit_web_view_call_async_javascript_function(view_, source.c_str(), static_cast<gssize>(source.size()),
                                                       named_arguments, nullptr, nullptr, cancellable_,
                                                       &WebKitView::onScriptDone, pending);
        g_variant_unref(named_arguments);
    }

    void removeMessageHandler(const std::string& name) override {
        webkit_user_content_manager_unregister_script_message_handler(content_, name.c_str(), nullptr);
    }

    // The end of the process comes back through the web-process-terminated signal, so
    // onWebProcessTerminated also runs for a stop asked for here.
    void terminateWebProcess() override { webkit_web_view_terminate_web_process(view_); }

    bool isInWindow() const override { return window() != nullptr; }

    // Speaks of the window, not of this view: after setHidden(true) it can still be true. A window
    // covered by others counts as visible; a minimized one does not.
    bool isWindowVisible() const override {
        GtkWindow* w = window();
        if (!w || !gtk_widget_get_visible(GTK_WIDGET(w)) || !gtk_widget_get_mapped(GTK_WIDGET(w))) return false;
        if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w)); surface && GDK_IS_TOPLEVEL(surface)) {
            if (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) return false;
        }
        return true;
    }

    // Hiding a view that is on screen unmaps it, so onWindowChange may run before this call
    // returns.
    void setHidden(bool hidden) override { gtk_widget_set_visible(GTK_WIDGET(view_), !hidden); }

    bool takeFocus() override { return gtk_widget_grab_focus(GTK_WIDGET(view_)); }

    // Clears the window's focus only when it lies in this view, so a focused field elsewhere in
    // the window keeps it.
    void dropFocus() override {
        if (!hasFocus()) return;
        if (GtkWindow* w = window()) gtk_root_set_focus(GTK_ROOT(w), nullptr);
    }

    bool hasFocus() const override {
        GtkWindow* w = window();
        if (!w) return false;
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(w));
        // Focus on a widget inside the web view counts as focus on the view.
        return focus && (focus == GTK_WIDGET(view_) || gtk_widget_is_ancestor(focus, GTK_WIDGET(view_)));
    }

    // In a GtkEntry the focus sits on the inner GtkText, which is itself editable, so the focused
    // widget can be tested without walking up its parents.
    bool windowFocusIsInText() const override {
        GtkWindow* w = window();
        GtkWidget* focus = w ? gtk_root_get_focus(GTK_ROOT(w)) : nullptr;
        // A field just hidden (the find bar that closed) may still hold the focus: it is not being edited.
        return focus && gtk_widget_get_mapped(focus) && (GTK_IS_EDITABLE(focus) || GTK_IS_TEXT_VIEW(focus));
    }

    // A sheet here is a visible modal window whose transient parent is this window. Modal windows
    // that belong to other windows do not count.
    bool windowHasSheet() const override {
        GtkWindow* w = window();
        if (!w) return false;
        GListModel* toplevels = gtk_window_get_toplevels();
        const guint count = g_list_model_get_n_items(toplevels);
        bool found = false;
        for (guint i = 0; i < count && !found; ++i) {
            // The list hands out a new reference for each item, which the unref at the end of the
            // pass gives back.
            auto* other = GTK_WINDOW(g_list_model_get_item(toplevels, i));
            found = gtk_window_get_transient_for(other) == w && gtk_window_get_modal(other) &&
                    gtk_widget_get_visible(GTK_WIDGET(other));
            g_object_unref(other);
        }
        return found;
    }

    // Zero by zero until GTK has laid the widget out; gridWindowPlacement relies on that to hold
    // back an answer.
    std::pair<double, double> size() const override {
        return {static_cast<double>(gtk_widget_get_width(GTK_WIDGET(view_))),
                static_cast<double>(gtk_widget_get_height(GTK_WIDGET(view_)))};
    }

    // Gives nothing unless the window carries the grid mark, is visible, has a view with a size
    // and stands on a known monitor. The results use a y axis that grows upwards, as
    // setGridWindowFrame expects them.
    std::optional<GridWindowPlacement> gridWindowPlacement() const override {
        GtkWindow* w = window();
        if (!w || !g_object_get_data(G_OBJECT(w), kGridWindowKey) || !isWindowVisible()) return std::nullopt;
        const auto [viewWidth, viewHeight] = size();
        if (viewWidth <= 0 || viewHeight <= 0) return std::nullopt;
        const auto monitor = monitors::monitorOfWindow(w);
        if (!monitor) return std::nullopt;
        const auto& screen = monitor->frame;
        const auto& area = monitor->workArea;
        // The window system's rows count down from the top; the frames count up from the screen's bottom.
        const double bottom = screen.y + screen.height;
        // On a screen with y 0 and height 1080, a window with top 132 and height 600 gets y = 1080
        // - (132 + 600) = 348, the distance from the screen's bottom to the window's lower edge.
        auto flipped = [bottom](double x, double top, double width, double height) {
            return WindowFrame{x, bottom - (top + height), width, height};
        };
        GridWindowPlacement placement;
        placement.visible = flipped(area.x, area.y, area.width, area.height);
        // These are the whole window's sizes; the view's own size was needed only for the test
        // above.
        const double width = gtk_widget_get_width(GTK_WIDGET(w));
        const double height = gtk_widget_get_height(GTK_WIDGET(w));
        // Only X11 tells where a window stands; elsewhere it counts as standing at the area's corner,
        // where nothing moves it.
        double left = area.x, top = area.y;
        if (const auto origin = monitors::windowOrigin(w)) std::tie(left, top) = *origin;
        placement.frame = flipped(left, top, width, height);
        // A maximized or fullscreen window is reported as fixed, because its frame is then set by
        // that state.
        placement.fixed = gtk_window_is_maximized(w) || gtk_window_is_fullscreen(w);
        return placement;
    }

    // Takes frames in the form gridWindowPlacement returns and turns y back: with screen height
    // 1080, y 348 and height 600, the top is 1080 - (348 + 600) = 132.
    void setGridWindowFrame(const WindowFrame& frame) override {
        GtkWindow* w = window();
        if (!w) return;
        // The size is set before the monitor is looked up, so on an unknown monitor the window is
        // resized but not moved. In GTK 4 a new default size also resizes a window already shown.
        // Sizes are cut to whole numbers, while positions are rounded.
        gtk_window_set_default_size(w, static_cast<int>(frame.width), static_cast<int>(frame.height));
        const auto monitor = monitors::monitorOfWindow(w);
        if (!monitor) return;
        const double top = monitor->frame.y + monitor->frame.height - (frame.y + frame.height);
        monitors::moveWindow(w, static_cast<int>(std::lround(frame.x)), static_cast<int>(std::lround(top)));
    }

    bool drawsTransparentBackground() const override { return transparent_; }

    WebKitWebView* webView() { return view_; }

private:
    // Null while the widget is in no container tree, and also when the root of the tree is not a
    // GtkWindow.
    GtkWindow* window() const {
        GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view_));
        return root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
    }

    // Does nothing when no window is watched, so it can be called repeatedly. The weak pointer
    // must be removed too, or GObject would later write null to a field of a destroyed view.
    void detachWindow() {
        if (observedWindow_) {
            g_signal_handlers_disconnect_by_data(observedWindow_, this);
            g_object_remove_weak_pointer(G_OBJECT(observedWindow_), reinterpret_cast<gpointer*>(&observedWindow_));
            observedWindow_ = nullptr;
        }
    }

    void installDropTarget() {
        GType types[] = {GDK_TYPE_FILE_LIST};
        // The type is left invalid here because the accepted types are given as a list on the next
        // line.
        drop_ = gtk_drop_target_new(G_TYPE_INVALID, GDK_ACTION_COPY);
        gtk_drop_target_set_gtypes(drop_, types, 1);
        // Preloading fetches the files while the drag hovers, which is what lets onDropMotion look
        // at them before the drop.
        gtk_drop_target_set_preload(drop_, TRUE);
        // In the capture phase this target sees the drag before the web view's own drop handling
        // does.
        gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drop_), GTK_PHASE_CAPTURE);
        g_signal_connect(drop_, "enter", G_CALLBACK(&WebKitView::onDropMotion), this);
        g_signal_connect(drop_, "motion", G_CALLBACK(&WebKitView::onDropMotion), this);
        g_signal_connect(drop_, "drop", G_CALLBACK(&WebKitView::onDrop), this);
        // The widget takes over the controller, so drop_ is a borrowed pointer and is never
        // unreferenced here.
        gtk_widget_add_controller(GTK_WIDGET(view_), GTK_EVENT_CONTROLLER(drop_));
    }

    // Serves both enter and motion. Returning no action tells the source that the drop is refused
    // at this point.
    static GdkDragAction onDropMotion(GtkDropTarget* target, double, double, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (!self->canDropImageFile || !self->canDropImageFile()) return static_cast<GdkDragAction>(0);
        // The dragged files are read as the drag enters; until they are in, the drop itself checks them.
        const GValue* value = gtk_drop_target_get_value(target);
        if (value && !droppableImageFile(value)) return static_cast<GdkDragAction>(0);
        return GDK_ACTION_COPY;
    }

    // Asks everything again: canDropImageFile may answer differently by now, and during the motion
    // the files may not have been read yet. The returned value tells GTK whether the drop was
    // taken.
    static gboolean onDrop(GtkDropTarget*, const GValue* value, double, double, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (!self->canDropImageFile || !self->canDropImageFile()) return FALSE;
        auto file = droppableImageFile(value);
        if (!file || !self->onImageFileDrop) return FALSE;
        return self->onImageFileDrop(*file) ? TRUE : FALSE;
    }

    static void onScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
        // Owning the record from the start frees it on every way out, even when no completion was
        // set.
        std::unique_ptr<PendingScript> pending(static_cast<PendingScript*>(data));
        GError* error = nullptr;
        JSCValue* value =
            pending->async
                ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)
                : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        ScriptResult outcome;
        // A script that throws arrives here as an error just as a cancelled call does. A script
        // that returns nothing is a success with a null value.
        if (error) {
            outcome.error = error->message;
            g_error_free(error);
        } else {
            outcome.ok = true;
            outcome.value = jsonOfValue(value);
        }
        if (value) g_object_unref(value);
        if (pending->done) pending->done(outcome);
    }

    // The handler name is not passed on, so messages for all registered names reach the same
    // onMessage.
    static void onScriptMessage(WebKitUserContentManager*, JSCValue* value, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (!self->onMessage) return;
        self->onMessage(jsonOfValue(value), true);
    }

    // Decides at once, within the signal. Responses are left to WebKit's default handling,
    // requests for a new window are refused, and other navigations are put to decidePolicy.
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // This cast holds only because responses, which use another decision class, have already
        // returned above.
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        NavigationAction nav;
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        if (const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr) nav.url = uri;
        nav.mainFrame = webkit_navigation_action_get_frame_name(action) == nullptr;
        switch (webkit_navigation_action_get_navigation_type(action)) {
            case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
                nav.type = NavigationType::linkClicked;
                break;
            case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
                nav.type = NavigationType::formSubmitted;
                break;
            case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
                nav.type = NavigationType::backForward;
                break;
            case WEBKIT_NAVIGATION_TYPE_RELOAD:
                nav.type = NavigationType::reload;
                break;
            case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
                nav.type = NavigationType::formResubmitted;
                break;
            default:
                nav.type = NavigationType::other;
                break;
        }
        // Without a decidePolicy callback every navigation that gets this far is allowed.
        const bool allow = self->decidePolicy ? self->decidePolicy(nav) : true;
        if (allow) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        // TRUE says the decision is made and keeps WebKit's default handler from making another.
        return TRUE;
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (event == WEBKIT_LOAD_FINISHED && !self->failed_ && self->onFinishNavigation) self->onFinishNavigation();
    }

    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        // Our own refusals and stops are no failures of the page.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
            // Returning before the failure is recorded means that stopLoading, or a navigation
            // refused in onDecidePolicy, reports nothing.
            return FALSE;
        }
        self->failed_ = true;
        if (self->onFailNavigation) self->onFailNavigation(error ? error->message : "load failed");
        // FALSE leaves WebKit's default handling of the failed load in place.
        return FALSE;
    }

    // The reason is not looked at: a crash, a memory limit and a call to terminateWebProcess all
    // reach the same callback.
    static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (self->onWebProcessTerminated) self->onWebProcessTerminated();
    }

    // The old window is let go first, or its signals would go on reporting for a view that has
    // left it. Leaving a window without entering another is reported too, with no window watched
    // afterwards.
    static void onRootChanged(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        self->detachWindow();
        if (GtkWindow* w = self->window()) {
            self->observedWindow_ = w;
            // If the window is finalized first, GObject sets the field to null, so detachWindow
            // never touches a dead window.
            g_object_add_weak_pointer(G_OBJECT(w), reinterpret_cast<gpointer*>(&self->observedWindow_));
            g_signal_connect(w, "notify::visible", G_CALLBACK(&WebKitView::onWindowStateChanged), self);
            g_signal_connect(w, "notify::is-active", G_CALLBACK(&WebKitView::onWindowStateChanged), self);
            g_signal_connect(w, "map", G_CALLBACK(&WebKitView::onWindowMapChanged), self);
            g_signal_connect(w, "unmap", G_CALLBACK(&WebKitView::onWindowMapChanged), self);
        }
        if (self->onWindowChange) self->onWindowChange();
    }

    static void onWindowStateChanged(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (self->onWindowChange) self->onWindowChange();
    }
    // Kept apart from the notify handler because map and unmap pass no GParamSpec; with a shared
    // signature the data would be read from the wrong argument.
    static void onWindowMapChanged(GtkWidget*, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (self->onWindowChange) self->onWindowChange();
    }
    static void onMapChanged(GtkWidget*, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (self->onWindowChange) self->onWindowChange();
    }

    // Holds our own reference from the constructor to the destructor, whether or not the widget is
    // in a container.
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    // Shared by all script calls of this view, so one cancel in the destructor ends them together.
    GCancellable* cancellable_ = nullptr;
    GtkDropTarget* drop_ = nullptr;
    // The window whose signals are connected, held weakly: the view does not keep it alive.
    GtkWindow* observedWindow_ = nullptr;
    std::vector<std::string> handlers_;
    bool transparent_ = false;
    bool failed_ = false;
};

}  // namespace

// Accepts a drag of exactly one regular image file with a local absolute path, and returns that
// path. An empty list, several files, a folder or a file without a local path gives nothing.
std::optional<std::filesystem::path> droppableImageFile(const GValue* value) {
    if (!value || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return std::nullopt;
    GSList* files = gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(value)));
    std::optional<std::filesystem::path> found;
    if (files && !files->next) {
        GFile* file = G_FILE(files->data);
        if (char* path = g_file_get_path(file)) {
            // Validity is checked before the loop below, since stepping from character to
            // character is only defined on valid UTF-8. A path with a control character, such as a
            // line break in the name, is refused.
            bool typable = path[0] == '/' && g_utf8_validate(path, -1, nullptr);
            for (const char* p = path; typable && *p; p = g_utf8_next_char(p))
                if (g_unichar_iscntrl(g_utf8_get_char(p))) typable = false;
            // Reads the file's details synchronously and only for a path that passed. Links are
            // followed, so a link to an image counts as the image.
            GFileInfo* info = typable ? g_file_query_info(file, "standard::type,standard::content-type",
                                                          G_FILE_QUERY_INFO_NONE, nullptr, nullptr)
                                      : nullptr;
            if (info) {
                const char* type = g_file_info_get_content_type(info);
                // The wildcard covers the image types as a group, so image/png and image/jpeg both
                // match.
                if (g_file_info_get_file_type(info) == G_FILE_TYPE_REGULAR && type &&
                    g_content_type_is_a(type, "image/*")) {
                    // Copies the path, so freeing the C string afterwards is fine.
                    found = path;
                }
                g_object_unref(info);
            }
            g_free(path);
        }
    }
    // Frees only the list cells; the files in them still belong to the GdkFileList.
    g_slist_free(files);
    return found;
}

std::unique_ptr<WebView> makeWebKitWebView(const WebViewConfiguration& configuration) {
    return std::make_unique<WebKitView>(configuration);
}

WebViewFactory defaultWebViewFactory() { return &makeWebKitWebView; }

// The pointer is borrowed from the view and must not be unreferenced by the caller. A view of
// another class gives null.
GtkWidget* widgetOf(WebView& view) {
    auto* webkit = dynamic_cast<WebKitView*>(&view);
    return webkit ? webkit->widget() : nullptr;
}

// The stored 1 only has to be non-null. Until this is called, gridWindowPlacement returns nothing
// for views in the window.
void markTerminalGridWindow(GtkWindow* window) {
    g_object_set_data(G_OBJECT(window), kGridWindowKey, GINT_TO_POINTER(1));
}

// Gives nothing before the window is realized, when it has no surface yet, and on other display
// systems such as Wayland.
std::optional<unsigned long> x11WindowOf(GtkWindow* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return std::nullopt;
    return static_cast<unsigned long>(gdk_x11_surface_get_xid(surface));
}

// Runs asynchronously with its own heap record, so file and completion stay valid after the caller
// returns. The completion is called without a test and must not be empty.
void saveVisibleSnapshot(WebKitWebView* view, const std::filesystem::path& file, std::function<void(bool)> done) {
    struct Request {
        std::filesystem::path file;
        std::function<void(bool)> done;
    };
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Request> request(static_cast<Request*>(data));
            GError* error = nullptr;
            GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            bool ok = false;
            if (texture) {
                // A failed snapshot leaves no texture and a failed write returns false here, so
                // both end in done(false).
                ok = gdk_texture_save_to_png(texture, request->file.c_str());
                g_object_unref(texture);
            }
            if (error) g_error_free(error);
            request->done(ok);
        },
        new Request{file, std::move(done)});
}

// For a view of another class the completion runs before this returns; otherwise it runs later,
// once the snapshot is finished.
void snapshotToPng(WebView& view, const std::filesystem::path& file, std::function<void(bool)> done) {
    auto* webkit = dynamic_cast<WebKitView*>(&view);
    if (!webkit) {
        done(false);
        return;
    }
    saveVisibleSnapshot(webkit->webView(), file, std::move(done));
}

}  // namespace vexa::platform::webview
