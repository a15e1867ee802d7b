/*
 * Connects a TerminalDisplay with the web page that draws it. Updates queued in the display are
 * taken by pump and passed to the page as script calls, whose completions report consumed output
 * and call pump again; the page's own messages come back through handleMessage, which checks them
 * before they reach the display, the link handler or the window. Settings and visibility that
 * change before the page reports ready are only stored, and onReady then sends them all ahead of
 * the first output. Callbacks hold weak pointers, so a late one finds the surface gone. The first
 * failure of the page switches the surface off for good through invalidate, after which messages
 * and queued updates are left alone.
 */
#include "terminal/terminal_surface.h"

#include <gio/gio.h>

#include <cmath>
#include <utility>

#include "base/main_loop.h"
#include "base/stage_trace.h"
#include "base/strings.h"
#include "protocol/text_rules.h"
#include "terminal/shared_path.h"
#include "terminal/terminal_display.h"
#include "terminal/window_fitting.h"

namespace vexa::terminal {

using platform::webview::Json;
using platform::webview::ScriptResult;

namespace {

// The most output handed to the page in one call.
constexpr std::size_t kLargestWrite = 262144;

// A function-local static, so it is built on first use and does not depend on the order in which
// globals are initialised. start reads it once, so a replaced factory affects surfaces created
// afterwards.
platform::webview::WebViewFactory& factorySlot() {
    static platform::webview::WebViewFactory factory = platform::webview::defaultWebViewFactory();
    return factory;
}
// Shared by all surfaces and empty until a handler is set; until then the copySelection message
// has no effect.
std::function<bool(const std::string&)>& copySlot() {
    static std::function<bool(const std::string&)> handler;
    return handler;
}
// The page finds each text under the same key that localized() is asked for, so a key renamed here
// has to be renamed in the page too.
const char* const kLabelKeys[] = {"keyboard.backspace",
                                  "keyboard.command",
                                  "keyboard.control.hint",
                                  "keyboard.cursor.pad",
                                  "keyboard.custom.open",
                                  "keyboard.custom.title",
                                  "keyboard.definition.unavailable",
                                  "keyboard.definition.host.unsupported",
                                  "keyboard.dictation",
                                  "keyboard.down",
                                  "keyboard.escape",
                                  "keyboard.hide",
                                  "keyboard.left",
                                  "keyboard.menu",
                                  "keyboard.modifier.hint",
                                  "keyboard.modifier.locked.suffix",
                                  "keyboard.modifier.once.suffix",
                                  "keyboard.number.row",
                                  "keyboard.page.pad",
                                  "keyboard.password.input.hold",
                                  "keyboard.return",
                                  "keyboard.right",
                                  "keyboard.shift.tab",
                                  "keyboard.shortcuts",
                                  "keyboard.shortcuts.hold",
                                  "keyboard.show",
                                  "keyboard.space",
                                  "keyboard.system.open",
                                  "keyboard.tab",
                                  "keyboard.terminal.keys",
                                  "keyboard.up",
                                  "terminal.mac.title"};

// Spells the JavaScript literal, because the result is spliced straight into script text.
std::string boolText(bool v) { return v ? "true" : "false"; }

// The type is checked first: a number held as floating point is refused even when it is whole, and
// the bounds themselves are allowed.
bool isIntegerIn(const Json& v, std::int64_t low, std::int64_t high) {
    if (!v.is_number_integer()) return false;
    auto i = v.get<std::int64_t>();
    return i >= low && i <= high;
}
}  // namespace

// Accepts http and https addresses that have a host and carry no user name or password. The scheme
// is lowered before the comparison, so "HTTPS" counts as "https". Text that does not parse as a
// URI is refused.
bool isWebURL(const std::string& address) {
    GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return false;
    std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char* host = g_uri_get_host(uri);
    // Worked out before the unref below, since the host and user strings belong to the parsed URI
    // and go with it.
    const bool ok =
        (scheme == "http" || scheme == "https") && host && *host && !g_uri_get_user(uri) && !g_uri_get_password(uri);
    g_uri_unref(uri);
    return ok;
}

// An empty factory brings back the default one, so a test can undo its replacement by passing
// nullptr.
void TerminalSurface::setWebViewFactory(platform::webview::WebViewFactory factory) {
    factorySlot() = factory ? std::move(factory) : platform::webview::defaultWebViewFactory();
}
void TerminalSurface::setCopyHandler(std::function<bool(const std::string&)> handler) {
    copySlot() = std::move(handler);
}

std::optional<std::filesystem::path> TerminalSurface::pageFile() {
    auto page = resourceDirectory() / "terminal" / "terminal.html";
    std::error_code ec;
    // The overload with an error code reports a missing or unreadable path as "no file" and does
    // not throw; start turns that into a load failure.
    if (!std::filesystem::is_regular_file(page, ec)) return std::nullopt;
    return page;
}

// Built once per process, so a language changed later does not reach pages opened after it. The
// script runs as a user script and leaves the labels in a global for the page to read.
const std::string& TerminalSurface::labelsScript() {
    static const std::string script = [] {
        std::string json;
        try {
            Json labels = Json::object();
            for (const char* key : kLabelKeys) labels[key] = localized(key);
            const char* const* languages = g_get_language_names();
            std::string lang = languages && languages[0] ? languages[0] : "en";
            if (lang == "C" || lang == "POSIX") lang = "en";
            // Cuts the locale down to its language: "de_DE.UTF-8" ends at the underscore and gives
            // "de". A name without any of these marks is kept whole, as the search then returns
            // npos.
            lang = lang.substr(0, lang.find_first_of("_.@"));
            labels["lang"] = lang;
            json = labels.dump();
        } catch (...) {
            // An empty object keeps the assignment below valid script, so a failed lookup costs
            // the labels and not the page.
            json = "{}";
        }
        return "window.vexaTerminalLabels = " + json;
    }();
    return script;
}

std::shared_ptr<TerminalSurface> TerminalSurface::create(const std::shared_ptr<TerminalDisplay>& display) {
    std::shared_ptr<TerminalSurface> surface(new TerminalSurface(display));
    // Kept apart from the constructor because start calls weak_from_this, which gives an empty
    // pointer until a shared_ptr owns the object.
    surface->start();
    return surface;
}

// The display is held weakly, so each use has to lock it and allow for its absence. Whether it is
// a host is copied, so that answer outlasts the display.
TerminalSurface::TerminalSurface(const std::shared_ptr<TerminalDisplay>& display)
    : display_(display), isHost_(display->isHost()) {}

// The callbacks lock weak pointers that no longer succeed at this point; clearing them also
// releases the closures if the view is still held elsewhere.
TerminalSurface::~TerminalSurface() {
    if (webView_) {
        webView_->onMessage = nullptr;
        webView_->decidePolicy = nullptr;
        webView_->onFinishNavigation = nullptr;
        webView_->onFailNavigation = nullptr;
        webView_->onWebProcessTerminated = nullptr;
        webView_->onWindowChange = nullptr;
        webView_->canDropImageFile = nullptr;
        webView_->onImageFileDrop = nullptr;
    }
}

// Creates the view, attaches observers and callbacks, and loads the page last, so that no event of
// the load finds its callback missing.
void TerminalSurface::start() {
    page_ = pageFile();
    platform::webview::WebViewConfiguration configuration;
    configuration.userScripts = {labelsScript()};
    configuration.messageHandlers = {"terminalEvents"};
    configuration.ephemeral = true;
    // The page stays transparent so that a later opacity below 100 shows the window through; whether it
    // is composited follows the opacity (sendAppearance keeps it so), starting as the profile has it.
    configuration.transparent = true;
    // Used without a null check: the caller of create passes a shared pointer, which keeps the
    // display alive until start returns.
    const auto display = display_.lock();
    auto& profiles = *display->profiles();
    configuration.composited = profiles.profile().get().backgroundOpacity < 100;
    webView_ = factorySlot()(configuration);

    std::weak_ptr<TerminalSurface> weak = weak_from_this();
    inlineImagesObservation_ = profiles.inlineImagesEnabled().observeInitial([weak](const bool& enabled) {
        auto self = weak.lock();
        if (!self) return;
        self->inlineImagesEnabled_ = enabled;
        // Before the page is ready there is no object to call, so the value is just stored and
        // onReady sends it.
        if (self->ready_) self->sendInlineImages();
    });
    profileObservation_ = profiles.profile().observeInitial([weak](const TerminalAppearance& profile) {
        auto self = weak.lock();
        // invalidate cancels the inline-images observation but not this one, so the check of
        // valid_ is what stops calls into a page that has failed.
        if (!self || !self->valid_) return;
        if (profile == self->appearance_) return;
        self->appearance_ = profile;
        if (self->ready_) self->sendAppearance();
    });

    webView_->onWindowChange = [weak] {
        if (auto self = weak.lock()) self->updateActivity();
    };
    webView_->canDropImageFile = [weak] {
        auto self = weak.lock();
        return self && self->canDropImageFile();
    };
    webView_->onImageFileDrop = [weak](const std::filesystem::path& file) {
        auto self = weak.lock();
        return self && self->dropImageFile(file);
    };
    webView_->onMessage = [weak](const Json& body, bool mainFrame) {
        auto self = weak.lock();
        // Messages from embedded frames are dropped; what handleMessage sees comes from the main
        // frame.
        if (!self || !mainFrame) return;
        self->handleMessage(body);
    };
    // Lets the view navigate to its own page file and nowhere else: new windows, subframes and
    // every navigation type but `other` are refused, and so is everything when the page file was
    // not found.
    webView_->decidePolicy = [weak](const platform::webview::NavigationAction& action) {
        auto self = weak.lock();
        if (!self || !self->page_ || !action.mainFrame || action.newWindow) return false;
        if (action.type != platform::webview::NavigationType::other) return false;
        GFile* target = g_file_new_for_uri(action.url.c_str());
        char* path = g_file_get_path(target);
        g_object_unref(target);
        // The path is null for an address that has no local file, which refuses it. Both sides are
        // normalised as text, so "/a/./b" equals "/a/b"; symbolic links are not resolved.
        const bool same = path && std::filesystem::path(path).lexically_normal() == self->page_->lexically_normal();
        g_free(path);
        return same;
    };
    webView_->onFinishNavigation = [weak] {
        auto self = weak.lock();
        if (!self) return;
        // A finished load does not prove that the page's script ran, so the object that all later
        // calls go through is looked for explicitly.
        self->webView_->evaluate("typeof window.peerTerminal === 'object'", [weak](const ScriptResult& result) {
            if (auto s = weak.lock()) s->checkPageObject(result);
        });
    };
    webView_->onFailNavigation = [weak](const std::string&) {
        if (auto self = weak.lock()) self->failLoad();
    };
    webView_->onWebProcessTerminated = [weak] {
        if (auto self = weak.lock()) self->failLoad();
    };

    // The page is not ready yet, so this records the visible and enabled states without calling
    // into it.
    updateActivity();
    if (!page_) {
        // Put off to the main loop so that create has returned the surface before the display
        // hears of the failure.
        MainLoop::post([weak] {
            if (auto self = weak.lock()) self->failLoad();
        });
    } else {
        webView_->loadFile(*page_);
    }
}

// A script error, a value that is not a boolean and a plain false all count as a failed load.
void TerminalSurface::checkPageObject(const ScriptResult& result) {
    if (result.ok && result.value.is_boolean() && result.value.get<bool>()) return;
    if (!valid_) return;
    invalidate();
    if (auto display = display_.lock()) display->fail(localized("terminal.load.failed"));
}

// Navigation errors, a dead web process and a missing file meet here. Several can follow one
// another, and the check of valid_ lets the first alone reach the display.
void TerminalSurface::failLoad() {
    if (!valid_) return;
    // The surface is switched off before the display is told, so whatever fail sets in motion
    // already finds it inactive.
    invalidate();
    if (auto display = display_.lock()) display->fail(localized("terminal.load.failed"));
}

// Nothing here sets valid_ back, so this is final. onMessage stays attached, but handleMessage
// tests valid_ before anything else.
void TerminalSurface::invalidate() {
    if (!valid_) return;
    valid_ = false;
    inlineImagesObservation_.cancel();
    webView_->stopLoading();
    webView_->decidePolicy = nullptr;
    webView_->onFinishNavigation = nullptr;
    webView_->onFailNavigation = nullptr;
    webView_->removeMessageHandler("terminalEvents");
}

// Works out anew whether the terminal is visible and whether it takes input, so it has to run
// again whenever `selected`, `running` or the window changes. The page hears of visibility when it
// flips and not at each call.
void TerminalSurface::updateActivity() {
    if (!valid_) return;
    const bool visible = selected && webView_->isInWindow();
    if (visible) {
        applyHostViewport();
        if (!viewportVisible_) {
            viewportVisible_ = true;
            if (ready_) {
                sendViewportActive();
                sendLinks();
            }
        }
    } else {
        // A window size asked for by a terminal that is now hidden is forgotten, so it cannot
        // resize the window when the tab is shown again.
        pendingHostViewport_.reset();
        if (viewportVisible_) {
            viewportVisible_ = false;
            if (ready_) {
                sendViewportActive();
                sendLinks();
            }
        }
    }
    if (!isHost_) {
        setActive(visible && running, false);
    } else if (auto display = display_.lock()) {
        // Replies depend on the shell alone: a hidden host terminal with a running shell gets
        // enabled = false and replies = true, so its input is dropped while the page's answers
        // still reach the program. A viewer's terminal does not send replies.
        setActive(visible && display->isHostRunning(), display->isHostRunning());
    } else {
        setActive(false, false);
    }
}

// Returns early when neither flag changes, so repeated updateActivity calls do not take the focus
// again.
void TerminalSurface::setActive(bool enabled, bool replies) {
    if (enabled == enabled_ && replies == backgroundReplies_) return;
    const bool wasEnabled = enabled_;
    // An image paste under way belongs to the terminal in use, so it is cancelled and the focus
    // given up before the flag changes.
    if (wasEnabled && !enabled) {
        if (auto display = display_.lock()) display->cancelImagePaste();
        webView_->dropFocus();
    }
    enabled_ = enabled;
    backgroundReplies_ = replies;
    if (ready_) sendActive();
    // Resize messages that arrive while the terminal is disabled update the stored grid without
    // announcing it; this makes up for them.
    if (!wasEnabled && enabled) {
        if (auto display = display_.lock()) display->notifyResize();
    }
}

void TerminalSurface::sendActive() {
    std::string script = "peerTerminal.setActive(" + boolText(enabled_) + ", " + boolText(backgroundReplies_) + ")";
    if (!enabled_) script += "; peerTerminal.hideKeyboard()";
    webView_->evaluate(script, nullptr);
    if (enabled_) focusSoon();
}

// The focus is taken on a later turn of the main loop, when the current change is complete. focus
// checks the conditions again, since the terminal may have been disabled meanwhile.
void TerminalSurface::focusSoon() {
    std::weak_ptr<TerminalSurface> weak = weak_from_this();
    MainLoop::post([weak] {
        if (auto self = weak.lock()) self->focus();
    });
}

void TerminalSurface::focus() {
    if (!valid_ || !enabled_ || !webView_->isInWindow()) return;
    // The on-screen keyboard is asked for only if the view did get the focus.
    if (webView_->takeFocus()) webView_->evaluate("peerTerminal.showKeyboard()", nullptr);
}

// The handler is kept weakly, so the caller must hold it for links to go on working.
void TerminalSurface::setLinkHandler(const std::shared_ptr<TerminalLinkHandler>& handler) {
    const bool links = handler && static_cast<bool>(handler->openURL);
    std::vector<std::string> roots;
    std::optional<std::string> home;
    if (handler && handler->fileLinks) {
        roots = handler->fileLinks->roots;
        home = handler->fileLinks->home;
    }
    // Compared before the moves below empty `roots` and `home`. The handler itself is replaced
    // even when all three match, since its callbacks can differ while the page needs no new call.
    const bool same = links == linksEnabled_ && roots == sharedPathRoots_ && home == sharedPathHome_;
    linksEnabled_ = links;
    sharedPathRoots_ = std::move(roots);
    sharedPathHome_ = std::move(home);
    linkHandler_ = handler;
    if (ready_ && !same) sendLinks();
}

// A hidden terminal is sent no web links, no roots and an empty home; showing it again sends the
// stored values. They travel as arguments and not as script text, so a path with quotes needs no
// escaping.
void TerminalSurface::sendLinks() {
    Json roots = viewportVisible_ ? Json(sharedPathRoots_) : Json::array();
    std::string home = viewportVisible_ ? sharedPathHome_.value_or("") : "";
    webView_->callAsync("peerTerminal.setWebLinksEnabled(web); peerTerminal.setSharedPathRoots(roots, home)",
                        Json{{"web", viewportVisible_ && linksEnabled_}, {"roots", roots}, {"home", home}}, nullptr);
}

void TerminalSurface::sendAppearance() {
    // A fully opaque terminal paints its own background, so that the page can be painted without
    // compositing (a frame sooner); one the window shows through needs the compositor, as an unclearing
    // repaint of a see-through page leaves stale pixels behind.
    const bool seeThrough = webView_->drawsTransparentBackground() && appearance_.backgroundOpacity < 100;
    webView_->setComposited(seeThrough);
    Json ansi = Json::array();
    for (auto colour : ansiPalette(appearance_.theme)) ansi.push_back(std::string(colour));
    Json options = {{"theme", std::string(rawValue(appearance_.theme))},
                    {"ansi", ansi},
                    {"fontFamily", fontStack(appearance_.fontFamily)},
                    {"scrollback", appearance_.scrollback},
                    {"cursorStyle", std::string(rawValue(appearance_.cursorStyle))},
                    {"cursorBlink", appearance_.cursorBlink},
                    {"optionAsMeta", appearance_.optionAsMeta},
                    {"visualBell", appearance_.visualBell},
                    {"nativeBackground", seeThrough}};
    webView_->callAsync("peerTerminal.setAppearance(fontSize, foreground, background, options)",
                        Json{{"fontSize", appearance_.fontSize},
                             {"foreground", appearance_.foreground},
                             {"background", appearance_.background},
                             {"options", options}},
                        nullptr);
}

void TerminalSurface::sendInlineImages() {
    webView_->evaluate("peerTerminal.setInlineImages(" + boolText(inlineImagesEnabled_) + ")", nullptr);
}

void TerminalSurface::sendViewportActive() {
    webView_->evaluate("peerTerminal.setViewportActive(" + boolText(viewportVisible_) + ")", nullptr);
}

// ready_ comes first, because pump does nothing without it. All settings stored during the load
// are sent before pump, so the first output meets a page that already has its appearance and role.
void TerminalSurface::onReady() {
    ready_ = true;
    webView_->evaluate(std::string("peerTerminal.setHost(") + boolText(isHost_) + ", false)", nullptr);
    if (stagetrace::enabled()) webView_->evaluate("peerTerminal.setStageTrace(true)", nullptr);
    sendAppearance();
    sendLinks();
    sendInlineImages();
    sendViewportActive();
    sendActive();
    pump();
}

// Called after every completion and stops by itself when nothing may go. With output, grid, output
// queued, the first output is sent, the grid waits until no write is in flight, and the second
// output waits until the grid call has completed.
void TerminalSurface::pump() {
    while (valid_ && ready_ && !settling_) {
        auto display = display_.lock();
        if (!display || display->pending().empty()) return;
        using Kind = TerminalDisplay::Update::Kind;
        const auto kind = display->pending().front().kind;
        // Output calls overlap, so the page parses one while the next is on its way; a grid change or a
        // snapshot waits for the output before it and holds back what follows.
        if (kind == Kind::output ? writesInFlight_ >= kWritesInFlight : writesInFlight_ > 0) return;
        auto next = display->takeNext();
        if (kind == Kind::output) {
            sendOutput(*display, std::move(next->bytes));
        } else {
            // Set before the call because the call's completion is what clears it; until then the
            // loop condition holds back everything behind this update.
            settling_ = true;
            sendSettling(std::move(*next));
        }
    }
}

void TerminalSurface::sendOutput(TerminalDisplay& display, Bytes bytes) {
    using Kind = TerminalDisplay::Update::Kind;
    // Every call into the page is a round trip to its process: the output queued behind this piece goes
    // along in the same call.
    while (bytes.size() < kLargestWrite && !display.pending().empty() &&
           display.pending().front().kind == Kind::output) {
        auto more = display.takeNext();
        bytes.insert(bytes.end(), more->bytes.begin(), more->bytes.end());
    }
    // The raw byte count is remembered for outputConsumed, since the parts sent to the page can be
    // longer through base64.
    const std::size_t count = bytes.size();
    ++writesInFlight_;
    stagetrace::mark("app.page-call");
    std::weak_ptr<TerminalSurface> weak = weak_from_this();
    webView_->callAsyncWithTexts("return await peerTerminal.writeParts(texts)", Json::object(), pageOutputParts(bytes),
                                 [weak, count](const ScriptResult& result) {
                                     auto self = weak.lock();
                                     // Nothing is counted down for a surface that is gone or has
                                     // failed; pump would not run on it anyway.
                                     if (!self || !self->valid_) return;
                                     auto display = self->display_.lock();
                                     if (!result.ok) {
                                         self->invalidate();
                                         if (display) display->fail(localized("terminal.load.failed"));
                                         return;
                                     }
                                     --self->writesInFlight_;
                                     stagetrace::mark("app.page-done");
                                     // Reported once the page's write has completed and not when
                                     // it was handed over, so unconfirmed output still includes
                                     // what the page is working on.
                                     if (display) display->outputConsumed(count);
                                     self->pump();
                                 });
}

// Sends a snapshot or a grid change, with settling_ already set by pump. A failed snapshot is
// reported to whoever asked and the queue goes on; a failed grid change ends the surface, since
// later output would meet a page of unknown size.
void TerminalSurface::sendSettling(TerminalDisplay::Update next) {
    std::weak_ptr<TerminalSurface> weak = weak_from_this();
    if (next.kind == TerminalDisplay::Update::Kind::snapshot) {
        auto completion = std::move(next.completion);
        // The page may still hold output it took but has not parsed: the screen is read after it.
        const std::string body = "await peerTerminal.whenParsed(); return peerTerminal.serialize()";
        webView_->callAsync(body, Json::object(), [weak, completion](const ScriptResult& result) {
            auto self = weak.lock();
            // A serialised screen of up to 512,000 bytes is accepted. A missing surface, a script
            // error, a wrong type or a larger text all lead to the same error.
            const bool usable = self && self->valid_ && result.ok && result.value.is_string() &&
                                result.value.get_ref<const std::string&>().size() < 512001;
            if (usable) {
                completion(bytesOf(result.value.get_ref<const std::string&>()));
            } else {
                // The completion is called on this path too, even when the surface is gone, so the
                // one waiting for the snapshot gets an answer.
                completion(std::make_exception_ptr(TerminalSnapshotError()));
            }
            if (self) {
                self->settling_ = false;
                self->pump();
            }
        });
        return;
    }
    // An absent column or row count is passed as null, so the page can tell it from a number.
    Json arguments{{"cols", next.columns ? Json(*next.columns) : Json(nullptr)},
                   {"rows", next.rows ? Json(*next.rows) : Json(nullptr)},
                   {"sharedViewport", next.sharedViewport}};
    // The output before the change is parsed in the grid it was written for.
    webView_->callAsync(
        "await peerTerminal.whenParsed(); peerTerminal.setGrid(cols, rows, sharedViewport); return true", arguments,
        [weak](const ScriptResult& result) {
            auto self = weak.lock();
            if (!self || !self->valid_) return;
            if (!result.ok) {
                self->invalidate();
                if (auto display = self->display_.lock()) display->fail(localized("terminal.load.failed"));
                return;
            }
            self->settling_ = false;
            self->pump();
        });
}

namespace {

// The length of the character at `p` when it is one the terminal's UTF-8 decoder takes as it would take
// the same text (no NUL, no overlong form, surrogate or byte-order mark, nothing above U+10FFFF), else 0.
std::size_t textCharacter(const std::uint8_t* p, std::size_t available) {
    // Read without a check, so the caller must offer at least one byte.
    const std::uint8_t lead = p[0];
    if (lead == 0) return 0;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t code = 0;
    if ((lead & 0xE0) == 0xC0) {
        // The lead byte gives the length and the top bits, and each following byte adds six. C3 A9
        // starts with 3 and becomes 3 x 64 + 0x29 = 0xE9.
        length = 2;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
    } else {
        // A continuation byte without a lead, 0x80 to 0xBF, and the bytes from 0xF8 up cannot
        // start a character.
        return 0;
    }
    // A character cut off by the end of the output counts as no text, so its bytes travel as
    // base64 and the decoder can join them to the next call.
    if (available < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    // Refuses values that a shorter form could hold: C1 81 decodes to 0x41, which is the single
    // byte "A".
    if (length == 2 && code < 0x80) return 0;
    if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFEFF)) return 0;
    if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return 0;
    return length;
}

// Text this short between bytes that are not text goes with those bytes: one part each would cost more.
constexpr std::size_t kShortestTextPart = 64;

}  // namespace

// Splits output into alternating parts: those at even indexes, from 0, are plain text and those at
// odd indexes are base64. The text part may be empty to keep the alternation, so FF 41 gives ""
// and "/0E=". The page must read the parts by position.
std::vector<std::string> pageOutputParts(const Bytes& bytes) {
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    auto character = [&](std::size_t at) { return textCharacter(data + at, size - at); };
    std::vector<std::string> parts(1);
    parts.back().reserve(size);
    std::size_t at = 0;
    while (at < size) {
        std::size_t end = at;
        while (end < size) {
            // Plain ASCII is taken without calling the decoder; NUL is left to `character`, which
            // refuses it.
            if (data[end] != 0 && data[end] < 0x80) {
                ++end;
            } else if (const std::size_t length = character(end)) {
                end += length;
            } else {
                break;
            }
        }
        parts.back().append(reinterpret_cast<const char*>(data + at), end - at);
        at = end;
        if (at >= size) break;
        const std::size_t start = at;
        // Extends the part that is not text until a worthwhile run of text follows. Ten letters
        // between two FF bytes stay with them; a run that reaches 64 bytes, or the end of the
        // output, closes the part.
        for (;;) {
            while (at < size && character(at) == 0) ++at;
            if (at >= size) break;
            std::size_t text = at;
            while (text < size && text - at < kShortestTextPart) {
                const std::size_t length = character(text);
                if (length == 0) break;
                text += length;
            }
            if (text < size && text - at < kShortestTextPart) {
                at = text;
                continue;
            }
            // The bytes may end inside a sequence that the decoder keeps for what comes next: one whole
            // character more settles it exactly as the bytes alone would have.
            at += character(at);
            break;
        }
        parts.push_back(base64Encode(Bytes(data + start, data + at)));
        parts.emplace_back();
    }
    // Drops the empty text part opened after trailing base64. Empty input keeps its single empty
    // part, so the result is never an empty list.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// Called when the page asks for a size and again when the terminal becomes visible, so a request
// made too early is caught up later.
void TerminalSurface::applyHostViewport() {
    if (!pendingHostViewport_ || !selected || !isHost_) return;
    // Kept until the window can be sized: shown, on a screen, its view laid out.
    const auto placement = webView_->gridWindowPlacement();
    if (!placement) return;
    // Cleared before it is carried out, so one request resizes the window at most once; for a
    // fixed window it is used up without any effect.
    const auto viewport = *std::exchange(pendingHostViewport_, std::nullopt);
    if (placement->fixed) return;
    const auto [viewWidth, viewHeight] = webView_->size();
    const auto& frame = placement->frame;
    const WindowRect current{frame.x, frame.y, frame.width, frame.height};
    // The window grows by what the view lacks, which leaves its borders and bars as they are. With
    // a 900 x 650 window, an 880 x 600 view and 1000 x 620 asked for, this gives 1020 x 670.
    const WindowSize wanted{frame.width + (viewport.first - viewWidth), frame.height + (viewport.second - viewHeight)};
    const auto& area = placement->visible;
    const WindowRect fitted = fittedFrame(current, wanted, {area.x, area.y, area.width, area.height});
    if (fitted == current) return;
    webView_->setGridWindowFrame({fitted.x, fitted.y, fitted.width, fitted.height});
}

// Every field is checked for presence, type and range before use, and a message that does not fit
// is ignored without an answer. The display may be gone, so the branches test it too.
void TerminalSurface::handleMessage(const Json& body) {
    if (!valid_ || !body.is_object() || body.empty()) return;
    auto typeIt = body.find("type");
    if (typeIt == body.end() || !typeIt->is_string()) return;
    const std::string type = typeIt->get<std::string>();
    auto display = display_.lock();
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = body.find(key);
        if (it == body.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto bytesOfValue = [&]() -> std::optional<Bytes> {
        auto value = text("value");
        // 1024 bytes make 1368 characters of base64 (342 groups of four), so longer text is turned
        // away before it is decoded. Empty input is refused as well.
        if (!value || value->size() > 1368) return std::nullopt;
        auto decoded = base64Decode(*value);
        if (!decoded || decoded->empty() || decoded->size() > 1024) return std::nullopt;
        return decoded;
    };

    if (type == "ready") {
        onReady();
    } else if (type == "windowTitle") {
        if (!isHost_ || !ready_) return;
        auto value = text("value");
        // Counted in UTF-16 units, as the page counts its strings, and not in the bytes of the
        // UTF-8 text.
        if (!value || protocol::utf16Length(*value) > 512) return;
        if (display && display->onWindowTitle) display->onWindowTitle(*value);
    } else if (type == "programStatus") {
        if (!isHost_ || !ready_) return;
        auto value = text("value");
        if (!value || value->size() > 4087) return;
        if (display && display->onProgramReport) display->onProgramReport(*value);
    } else if (type == "programPrompt") {
        if (!isHost_ || !ready_) return;
        // An empty optional goes through the same callback as a report, so the handler can tell a
        // prompt from a report with empty text.
        if (display && display->onProgramReport) display->onProgramReport(std::nullopt);
    } else if (type == "stage") {
        auto at = body.find("at");
        if (auto stage = text("stage"); stage && at != body.end() && at->is_number_integer() && stagetrace::enabled())
            stagetrace::markAt("page." + *stage, at->get<std::int64_t>());
    } else if (type == "input" || type == "reply") {
        if (type == "input") stagetrace::mark("app.input");
        // The two kinds have separate gates: typed input needs the enabled terminal, while a reply
        // passes in the background as long as replies are on.
        if (type == "input" ? !enabled_ : !backgroundReplies_) return;
        auto bytes = bytesOfValue();
        if (bytes && display && display->onInput) display->onInput(*bytes);
    } else if (type == "openURL" || type == "openSharedPath") {
        // Links open from a viewer's terminal alone, and just while it is the selected one in a
        // visible window.
        if (!ready_ || isHost_ || !webView_->isInWindow() || !selected || !webView_->isWindowVisible()) return;
        auto handler = linkHandler_.lock();
        if (type == "openURL") {
            auto url = text("url");
            if (!url || url->size() > 32768 || !isWebURL(*url)) return;
            if (handler && handler->openURL) handler->openURL(*url);
        } else {
            auto path = text("path");
            if (!path || !handler || !handler->fileLinks || !handler->fileLinks->open) return;
            // The page's check is by text; this one is by components, against the roots it was given.
            const auto admitted = admittedSharedPath(*path, handler->fileLinks->roots, handler->fileLinks->home);
            if (admitted) handler->fileLinks->open(*admitted);
        }
    } else if (type == "terminalFocused") {
        // Only the shown, enabled terminal of a visible window takes the keyboard this way.
        if (!ready_ || !enabled_ || !webView_->isWindowVisible() || webView_->hasFocus()) return;
        webView_->takeFocus();
    } else if (type == "copySelection") {
        if (!ready_ || !webView_->isInWindow()) return;
        auto value = text("text");
        if (!value) return;
        if (selected && webView_->isWindowVisible() && !value->empty() && copySlot()) copySlot()(*value);
    } else if (type == "selection") {
        auto it = body.find("selected");
        if (it == body.end() || !it->is_boolean()) return;
        if (display) display->setHasTextSelection(it->get<bool>());
    } else if (type == "resize") {
        auto field = [&](const char* key) -> const Json* {
            auto it = body.find(key);
            return it == body.end() || it->is_null() ? nullptr : &*it;
        };
        const Json* cols = field("cols");
        const Json* rows = field("rows");
        if (!cols || !rows || !isIntegerIn(*cols, 2, 500) || !isIntegerIn(*rows, 1, 250)) return;
        const Json* stableCols = field("stableCols");
        const Json* stableRows = field("stableRows");
        // A missing or null stable size falls back to the current one below, but one that is
        // present and out of range rejects the whole message.
        if (stableCols && !isIntegerIn(*stableCols, 2, 500)) return;
        if (stableRows && !isIntegerIn(*stableRows, 1, 250)) return;
        const int c = cols->get<int>();
        const int r = rows->get<int>();
        std::pair<int, int> stable{stableCols ? stableCols->get<int>() : c, stableRows ? stableRows->get<int>() : r};
        std::optional<std::pair<double, double>> cell;
        if (isHost_) {
            const Json* w = field("cellWidth");
            const Json* h = field("cellHeight");
            if (w && h && w->is_number() && h->is_number()) {
                const double cw = w->get<double>(), ch = h->get<double>();
                // A cell size outside 1 to 128 is left out on its own; the grid is still taken
                // over.
                if (cw >= 1 && cw <= 128 && ch >= 1 && ch <= 128) cell = std::pair{cw, ch};
            }
        }
        if (!display) return;
        display->setGrid(c, r, stable, cell);
        if (enabled_) display->notifyResize();
    } else if (type == "hostGridSize") {
        if (!isHost_ || !selected) return;
        auto it = body.find("width");
        auto ht = body.find("height");
        if (it == body.end() || ht == body.end() || !it->is_number() || !ht->is_number()) return;
        const double w = it->get<double>(), h = ht->get<double>();
        if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) return;
        // Stored first and then tried, so a window that cannot be sized yet leaves the request
        // waiting for updateActivity.
        pendingHostViewport_ = std::pair{w, h};
        applyHostViewport();
    } else if (type == "hostGridReleased") {
        pendingHostViewport_.reset();
    }
}

// Refuses while another image is uploading or the window shows a sheet. A host needs nothing more;
// a viewer also needs a live session that can take the image for this display.
bool TerminalSurface::canDropImageFile() {
    auto display = display_.lock();
    if (!display || !display->isInteractive() || display->uploadingTerminalImage().get()) return false;
    if (!webView_->isWindowVisible() || webView_->windowHasSheet()) return false;
    if (isHost_) return true;
    // A viewer page sends images through its connection, which the viewer's views hand in.
    auto session = imagePasteSession_.lock();
    return session && session->canPasteImage(*display);
}

bool TerminalSurface::dropImageFile(const std::filesystem::path& file) {
    // Asked again because things can have changed between hovering and dropping.
    if (!canDropImageFile()) return false;
    auto display = display_.lock();
    if (!display) return false;
    if (!isHost_) {
        auto session = imagePasteSession_.lock();
        if (!session || !session->uploadImageFile(display, file)) return false;
        focusSoon();
        return true;
    }
    // The state at the moment of the drop is noted here. The check passed along compares the
    // presentation number later, so a path that is ready after the terminal was presented anew is
    // not pasted.
    const auto revision = display->revision().get();
    const auto generation = display->imagePastePresentation();
    std::weak_ptr<TerminalSurface> weak = weak_from_this();
    std::weak_ptr<TerminalDisplay> weakDisplay = display;
    spawn(TerminalDisplay::pasteImagePath(weakDisplay, file.string(), revision, [weak, weakDisplay, generation] {
        auto s = weak.lock();
        auto d = weakDisplay.lock();
        return s && d && s->canDropImageFile() && d->imagePastePresentation() == generation;
    }));
    focusSoon();
    return true;
}

SuspendWith<ScriptResult> TerminalSurface::call(std::string body, Json arguments) {
    std::weak_ptr<TerminalSurface> weak = weak_from_this();
    return suspendWith<ScriptResult>(
        [weak, body = std::move(body), arguments = std::move(arguments)](Resolver<ScriptResult> resolver) {
            auto self = weak.lock();
            if (!self) {
                // A surface that is already gone still resolves with a default result, so the
                // awaiting caller is resumed and not left suspended.
                resolver.resolve(ScriptResult{});
                return;
            }
            self->webView_->callAsync(body, arguments, [resolver](const ScriptResult& r) { resolver.resolve(r); });
        });
}

}  // namespace vexa::terminal
