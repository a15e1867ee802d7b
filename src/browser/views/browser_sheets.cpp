/*
 * Builds the browser's GTK sheets: a page's allowed ports, trust in authorities, browsing settings
 * with data clearing, and the dialogs a web page asks for. A click goes to the tab, store,
 * preferences or dialogs object behind the view, and a change notice from there redraws it. Work
 * that outlasts a click runs as a coroutine or a posted main loop task; it holds a weak pointer to
 * the view's alive_ and touches the view only while that has not expired, or carries just a
 * request's id. Confirmations and alerts leave their member before they are hidden, so a nested
 * call finds nothing to close.
 */
#include "browser/views/browser_sheets.h"

#include <algorithm>

#include "base/error.h"
#include "base/main_loop.h"
#include "base/settled.h"
#include "base/strings.h"
#include "ui/widgets.h"

namespace vexa::browser::views {
namespace {

Gtk::Label* headerLabel(const std::string& text) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->add_css_class("heading");
    label->set_halign(Gtk::Align::START);
    return label;
}

// Removing a managed child drops the box's reference and normally destroys it, so raw pointers to
// the old rows must be forgotten before this is called.
void clearBox(Gtk::Box& box) {
    while (auto* child = box.get_first_child()) box.remove(*child);
}

// Rethrows the stored exception to learn its type, which needs a non-null pointer. A KeyedError
// gives its localized text, another standard exception its what(), and anything else a question
// mark.
std::string textOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const KeyedError& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {}
    return "?";
}

// A button showing a symbol before its text (an icon name alone would replace the text).
void symbolAndText(Gtk::Button& button, const char* icon, const std::string& text) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(icon);
    box->append(*image);
    box->append(*Gtk::make_managed<Gtk::Label>(text));
    button.set_child(*box);
}

// Settings shared by the sheets here. With hide on close, closing only hides the window and the
// C++ owner decides when it is destroyed. A null parent is allowed and leaves the sheet without a
// window to stay above.
void makeSheet(Gtk::Window& sheet, Gtk::Window* parent, const std::string& title) {
    sheet.set_title(title);
    sheet.set_modal(true);
    if (parent) sheet.set_transient_for(*parent);
    sheet.set_hide_on_close(true);
}

}  // namespace

// --- ports -------------------------------------------------------------------------------------------------

std::optional<std::uint16_t> BrowserPortSettingsView::parsedPort(const std::string& text,
                                                                 std::optional<std::uint16_t> pagePort,
                                                                 const std::vector<std::uint16_t>& allowed) {
    // Empty text is simply no port yet. The result is the same as for bad input, so callers can
    // only tell whether the text may be added, not why it may not.
    if (text.empty()) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        // Digits only: signs, spaces and separators are refused, while leading zeros pass, so
        // "0080" gives 80.
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + unsigned(c - '0');
        // Checked after every digit, so the value never exceeds 655359 and a long run of digits
        // cannot overflow it. For "65536" the value goes 6, 65, 655, 6553, 65536 and the last step
        // is refused.
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    const auto port = static_cast<std::uint16_t>(value);
    // The page's own port and ports already on the list are refused, so an accepted port is always
    // a new one.
    if (pagePort && *pagePort == port) return std::nullopt;
    if (std::find(allowed.begin(), allowed.end(), port) != allowed.end()) return std::nullopt;
    return port;
}

// Builds the widgets once; refresh() later only shows, hides and fills them. The sheet shares
// ownership of the tab, so the tab stays valid while the sheet is open.
BrowserPortSettingsView::BrowserPortSettingsView(std::shared_ptr<RemoteBrowserWebTab> tab, Gtk::Window* parent)
    : tab_(std::move(tab)) {
    makeSheet(*this, parent, localized("browser.ports.title"));
    set_name("browser.ports");
    set_default_size(440, 400);
    set_size_request(360, 300);
    auto* header = Gtk::make_managed<Gtk::HeaderBar>();
    header->set_show_title_buttons(false);
    auto* done = Gtk::make_managed<Gtk::Button>(localized("action.done"));
    ui::identify(*done, "action.done", localized("action.done"));
    ui::stylePrimary(*done, true);
    done->signal_clicked().connect([this] { close(); });
    header->pack_end(*done);
    set_titlebar(*header);

    form_.set_margin(16);
    inactive_.set_text(localized("browser.ports.inactive"));
    inactive_.set_wrap(true);
    ui::identify(inactive_, "browser.ports.inactive", inactive_.get_text());
    form_.append(inactive_);

    suggested_.append(*headerLabel(localized("browser.ports.suggested")));
    suggested_.append(suggestedRows_);
    form_.append(suggested_);

    auto* originSection = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    originHeader_.add_css_class("heading");
    originHeader_.set_halign(Gtk::Align::START);
    originSection->append(originHeader_);
    field_.set_placeholder_text(localized("browser.ports.new"));
    field_.set_hexpand(true);
    ui::identify(field_, "browser.ports.new", localized("browser.ports.new"));
    field_.signal_changed().connect([this] { fieldChanged(); });
    // Enter in the field does the same as the button, but it is not blocked when the button is
    // insensitive, so addPort checks the input itself.
    field_.signal_activate().connect([this] { addPort(); });
    add_.set_label(localized("browser.ports.add"));
    ui::identify(add_, "browser.ports.add", localized("browser.ports.add"));
    add_.signal_clicked().connect([this] { addPort(); });
    fieldRow_.append(field_);
    fieldRow_.append(add_);
    originSection->append(fieldRow_);
    form_.append(*originSection);

    allowed_.append(*headerLabel(localized("browser.ports.allowed")));
    allowed_.append(allowedRows_);
    symbolAndText(reload_, "view-refresh-symbolic", localized("browser.reload"));
    ui::identify(reload_, "browser.reload", localized("browser.reload"));
    reload_.set_halign(Gtk::Align::START);
    reload_.signal_clicked().connect([this] { reloadPage(); });
    allowed_.append(reload_);
    form_.append(allowed_);

    error_.add_css_class("error");
    error_.set_wrap(true);
    error_.set_halign(Gtk::Align::START);
    ui::identify(error_, "browser.ports.error");
    form_.append(error_);

    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_child(form_);
    scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    set_child(*scroller);
    // From here each change of the tab redraws the sheet. The call after it draws the first state,
    // once all the widgets it touches are in place.
    changed_ = tab_->changed.connect([this] { refresh(); });
    refresh();
}

BrowserPortSettingsView::~BrowserPortSettingsView() { *alive_ = false; }

// Brings the sheet in line with the tab. It runs on tab changes and around each port change, so it
// must be cheap to repeat and must leave alone what has not changed.
void BrowserPortSettingsView::refresh() {
    const auto origin = tab_->pageOrigin();
    // One update at a time: the whole form is greyed out while the tab is updating its ports.
    form_.set_sensitive(!tab_->updatingPorts());
    // Without a page origin only the notice is left, since ports are allowed for a particular
    // origin. The lists keep their rows while hidden, and the early return below leaves the shown
    // lists matching them.
    inactive_.set_visible(!origin);
    for (Gtk::Widget* part : {static_cast<Gtk::Widget*>(&suggested_), static_cast<Gtk::Widget*>(&allowed_),
                              static_cast<Gtk::Widget*>(fieldRow_.get_parent())})
        part->set_visible(bool(origin));
    error_.set_visible(origin && errorText_);
    if (errorText_) error_.set_text(*errorText_);
    if (!origin) return;
    originHeader_.set_text(origin->hostText() + ":" + std::to_string(origin->port));

    const auto suggested = tab_->suggestedPorts();
    suggested_.set_visible(!suggested.empty());
    // Rows are rebuilt only when the list differs from the one on screen, so an unrelated refresh
    // does not replace a button that has the focus or is being pressed. Otherwise the loop below
    // runs over an empty list.
    const bool suggestedChanged = shownSuggested_ != suggested;
    if (suggestedChanged) clearBox(suggestedRows_);
    shownSuggested_ = suggested;
    for (auto port : suggestedChanged ? suggested : std::vector<std::uint16_t>{}) {
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        auto* number = Gtk::make_managed<Gtk::Label>(std::to_string(port));
        number->set_hexpand(true);
        number->set_halign(Gtk::Align::START);
        auto* allow = Gtk::make_managed<Gtk::Button>(localized("browser.ports.allow"));
        ui::identify(*allow, "browser.ports.allow", localized("browser.ports.allow"));
        ui::accessibleValue(*allow, std::to_string(port));
        // The port is captured by value, because the button outlives the loop and the local list.
        allow->signal_clicked().connect([this, port] { change(port, true); });
        row->append(*number);
        row->append(*allow);
        suggestedRows_.append(*row);
    }
    const auto& allowed = tab_->additionalPorts();
    allowed_.set_visible(!allowed.empty());
    const bool allowedChanged = shownAllowed_ != allowed;
    if (allowedChanged) clearBox(allowedRows_);
    // Remembered after the comparison and before the rows are made. Going from 3000 and 8080 to
    // 3000 alone clears both rows and builds one again; a further refresh with 3000 builds
    // nothing.
    shownAllowed_ = allowed;
    for (auto port : allowedChanged ? allowed : std::vector<std::uint16_t>{}) {
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        auto* number = Gtk::make_managed<Gtk::Label>(std::to_string(port));
        number->set_hexpand(true);
        number->set_halign(Gtk::Align::START);
        auto* remove = Gtk::make_managed<Gtk::Button>(localized("browser.ports.remove"));
        ui::identify(*remove, "browser.ports.remove", localized("browser.ports.remove"));
        ui::accessibleValue(*remove, std::to_string(port));
        ui::styleSecondary(*remove, true);
        remove->signal_clicked().connect([this, port] { change(port, false); });
        row->append(*number);
        row->append(*remove);
        allowedRows_.append(*row);
    }
    // The allowed ports and the origin decide whether the typed text may be added, so the button
    // is judged again even though the text is the same.
    fieldChanged();
}

void BrowserPortSettingsView::fieldChanged() {
    const auto origin = tab_->pageOrigin();
    add_.set_sensitive(origin && parsedPort(field_.get_text(), origin->port, tab_->additionalPorts()));
}

// Checks everything anew, because the origin, the list or the update state may have changed since
// the button was last judged. Unusable text is ignored and stays in the field.
void BrowserPortSettingsView::addPort() {
    const auto origin = tab_->pageOrigin();
    if (!origin || tab_->updatingPorts()) return;
    const auto port = parsedPort(field_.get_text(), origin->port, tab_->additionalPorts());
    if (!port) return;
    change(*port, true);
}

// Common path for allowing and removing a port. The origin is taken now and travels with the
// request, so the change is tied to the page seen at the click even if the tab moves on meanwhile.
void BrowserPortSettingsView::change(std::uint16_t port, bool allowed) {
    const auto origin = tab_->pageOrigin();
    if (!origin) return;
    // The previous error goes before the new attempt starts, so an old message is not taken for
    // the new result.
    errorText_.reset();
    refresh();
    spawn(runChange(tab_, alive_, this, port, allowed, *origin));
}

// Runs the change without keeping the tab or the sheet alive: both come as weak pointers, and the
// raw sheet pointer may be used only after the check below. The origin is a copy in the
// coroutine's frame, so it survives the wait.
Task<void> BrowserPortSettingsView::runChange(std::weak_ptr<RemoteBrowserWebTab> tab, std::weak_ptr<bool> alive,
                                              BrowserPortSettingsView* sheet, std::uint16_t port, bool allowed,
                                              BrowserLoopbackOrigin origin) {
    std::exception_ptr failure;
    try {
        auto changing = RemoteBrowserWebTab::setPortAllowed(tab, port, allowed, origin);
        co_await std::move(changing);
    } catch (...) {
        // The exception is kept and handled after the block, so that success and failure pass
        // through the same check for a closed sheet.
        failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    if (!failure) {
        // Clearing the field emits its changed signal, which disables the add button. This also
        // happens after a port was allowed or removed from a row.
        sheet->field_.set_text("");
    } else if (!holds<CancellationError>(failure)) {
        // A cancelled change shows no error and keeps the typed text; only a real failure leaves a
        // message.
        sheet->errorText_ = textOf(failure);
    }
    sheet->refresh();
}

void BrowserPortSettingsView::reloadPage() {
    tab_->reload();
    close();
}

// --- authorities ---------------------------------------------------------------------------------------

BrowserAuthoritySettings::BrowserAuthoritySettings(std::shared_ptr<BrowserAuthorities> store,
                                                   std::optional<std::string> peerName)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), store_(std::move(store)), peerName_(std::move(peerName)) {
    // This name is also the key of the page's title, which the link in the settings sheet uses
    // too.
    set_name("browser.ca.title");
    sections_.set_margin(16);
    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_child(sections_);
    scroller->set_vexpand(true);
    scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    append(*scroller);
    // The list is watched first and drawn once below, so the page does not depend on a first
    // change to have content.
    items_ = store_->items.observe([this](const std::vector<BrowserAuthority>&) { rebuild(); });
    rebuild();
}

// The sheet's buttons call back into this page, so an open confirmation is taken down with it.
BrowserAuthoritySettings::~BrowserAuthoritySettings() { closeConfirmation(); }

// Redraws the whole list from the store; no row is kept between calls. An open confirmation
// survives as long as its authority is still listed.
void BrowserAuthoritySettings::rebuild() {
    const auto& items = store_->items.get();
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.id);
    // A pending authority that left the list can no longer be trusted here.
    if (ids != shownIds_ && pending_ &&
        std::find(ids.begin(), ids.end(), pending_->id) == ids.end()) {
        // Forgotten before the sheet closes, so nothing can confirm an authority that is gone.
        pending_.reset();
        closeConfirmation();
    }
    shownIds_ = ids;
    // Set while switches are created or moved by code, so their handler does not take that for a
    // click by the user.
    rebuilding_ = true;
    // These are raw pointers to the switches that the next line destroys, so they must go first.
    toggles_.clear();
    clearBox(sections_);
    auto* first = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    if (peerName_) {
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        auto* label = Gtk::make_managed<Gtk::Label>(localized("browser.ca.peer"));
        label->set_hexpand(true);
        label->set_halign(Gtk::Align::START);
        auto* value = Gtk::make_managed<Gtk::Label>(*peerName_);
        ui::identify(*value, "browser.ca.peer", *peerName_);
        row->append(*label);
        row->append(*value);
        first->append(*row);
    }
    if (items.empty()) {
        auto* empty = Gtk::make_managed<Gtk::Label>(localized("browser.ca.empty"));
        empty->add_css_class("dim-label");
        empty->set_halign(Gtk::Align::START);
        ui::identify(*empty, "browser.ca.empty", empty->get_text());
        first->append(*empty);
    }
    auto* footer = Gtk::make_managed<Gtk::Label>(localized("browser.ca.scope"));
    footer->add_css_class("caption");
    footer->add_css_class("dim-label");
    footer->set_wrap(true);
    footer->set_xalign(0);
    ui::identify(*footer, "browser.ca.scope", footer->get_text());
    first->append(*footer);
    sections_.append(*first);

    for (const auto& item : items) {
        auto* section = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        auto* name = Gtk::make_managed<Gtk::Label>(item.name);
        name->set_hexpand(true);
        name->set_halign(Gtk::Align::START);
        name->set_wrap(true);
        auto* toggle = Gtk::make_managed<Gtk::Switch>();
        // Set before the handler is connected, so GTK's own handler runs and both the knob and the
        // underlying state take the stored value.
        toggle->set_active(item.enabled);
        toggle->set_valign(Gtk::Align::CENTER);
        ui::identify(*toggle, "browser.ca.switch", item.name);
        ui::accessibleValue(*toggle, item.id);
        // Copied, because the item belongs to the store's list, which may change long before the
        // switch is used.
        const std::string id = item.id;
        toggle->signal_state_set().connect(
            [this, id](bool on) {
                // Returning true stops GTK's default handler, which would make the state follow
                // the knob. That is why showStoredValues sets the state itself.
                if (rebuilding_) return true;
                switched(id, on);
                // The switch shows the store's value, not the click: a click that left the store as it was
                // (its confirmation waits, or the store refused) moves the knob back once it is handled.
                MainLoop::post([this, alive = std::weak_ptr<bool>(alive_)] {
                    if (!alive.expired()) showStoredValues();
                });
                return true;
            },
            false);
        toggles_.emplace_back(item.id, toggle);
        row->append(*name);
        row->append(*toggle);
        section->append(*row);
        auto* caption = Gtk::make_managed<Gtk::Label>(localized("browser.certificate.fingerprint"));
        caption->add_css_class("vexa-caption");
        caption->add_css_class("dim-label");
        caption->set_halign(Gtk::Align::START);
        section->append(*caption);
        auto* fingerprint = Gtk::make_managed<Gtk::Label>(item.id);
        fingerprint->add_css_class("vexa-caption");
        fingerprint->add_css_class("monospace");
        fingerprint->set_selectable(true);
        fingerprint->set_wrap(true);
        fingerprint->set_wrap_mode(Pango::WrapMode::CHAR);
        fingerprint->set_xalign(0);
        section->append(*fingerprint);
        sections_.append(*section);
    }
    rebuilding_ = false;
}

// Puts knob and state back to what the store holds. If an off switch is clicked and its
// confirmation waits, the knob is on while state and store are off, so only the knob moves back.
// If the store took the click, the knob is right and only the state has to follow.
void BrowserAuthoritySettings::showStoredValues() {
    rebuilding_ = true;
    for (const auto& [id, toggle] : toggles_) {
        const auto& items = store_->items.get();
        auto it = std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.id == id; });
        // An authority that is no longer in the list counts as off.
        const bool enabled = it != items.end() && it->enabled;
        if (toggle->get_active() != enabled) toggle->set_active(enabled);
        if (toggle->get_state() != enabled) toggle->set_state(enabled);
    }
    rebuilding_ = false;
}

// Turning trust off takes effect at once, while turning it on only opens the confirmation; the
// store is not told until confirm(). An id that has left the list is ignored.
void BrowserAuthoritySettings::switched(const std::string& id, bool on) {
    const auto& items = store_->items.get();
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.id == id; });
    if (it == items.end()) return;
    if (!on) {
        store_->setEnabled(false, id);
        return;
    }
    // A copy, so the sheet can show the authority and confirm() can name it whatever happens to
    // the list meanwhile.
    pending_ = *it;
    showConfirmation();
}

void BrowserAuthoritySettings::showConfirmation() {
    // At most one sheet is open: an earlier one goes first. This does not clear pending_, which
    // already holds the new authority.
    closeConfirmation();
    if (!pending_) return;
    auto sheet = std::make_unique<Gtk::Window>();
    // The root is null or not a window when the page is not shown in one; the cast then gives
    // null, which makeSheet accepts.
    makeSheet(*sheet, dynamic_cast<Gtk::Window*>(get_root()), localized("browser.ca.confirm"));
    sheet->set_name("browser.ca.confirm");
    sheet->set_default_size(460, 380);
    sheet->set_resizable(false);
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
    box->set_margin(24);
    auto* title = Gtk::make_managed<Gtk::Label>(localized("browser.ca.confirm"));
    title->add_css_class("vexa-headline");
    title->set_halign(Gtk::Align::START);
    box->append(*title);
    auto* details = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    if (peerName_) {
        auto* row = Gtk::make_managed<Gtk::Label>(localized("browser.ca.peer") + "  " + *peerName_);
        row->set_halign(Gtk::Align::START);
        details->append(*row);
    }
    auto* name = Gtk::make_managed<Gtk::Label>();
    // The name comes from the certificate and is placed inside markup, so it must be escaped.
    // Unescaped, a name such as "A & B" would be invalid markup and the label would not show it.
    name->set_markup("<b>" + Glib::Markup::escape_text(pending_->name) + "</b>");
    name->set_halign(Gtk::Align::START);
    name->set_wrap(true);
    details->append(*name);
    auto* caption = Gtk::make_managed<Gtk::Label>(localized("browser.certificate.fingerprint"));
    caption->add_css_class("vexa-caption");
    caption->add_css_class("dim-label");
    caption->set_halign(Gtk::Align::START);
    details->append(*caption);
    auto* fingerprint = Gtk::make_managed<Gtk::Label>(pending_->id);
    fingerprint->add_css_class("vexa-caption");
    fingerprint->add_css_class("monospace");
    fingerprint->set_selectable(true);
    fingerprint->set_wrap(true);
    fingerprint->set_wrap_mode(Pango::WrapMode::CHAR);
    fingerprint->set_xalign(0);
    details->append(*fingerprint);
    auto* warning = Gtk::make_managed<Gtk::Label>(localized("browser.ca.warning"));
    warning->set_wrap(true);
    warning->set_xalign(0);
    ui::identify(*warning, "browser.ca.warning", warning->get_text());
    details->append(*warning);
    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_child(*details);
    scroller->set_vexpand(true);
    scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::ALWAYS);
    box->append(*scroller);
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* cancel = Gtk::make_managed<Gtk::Button>(localized("action.cancel"));
    ui::identify(*cancel, "action.cancel", localized("action.cancel"));
    cancel->signal_clicked().connect([this] { cancelConfirmation(); });
    auto* spacer = Gtk::make_managed<Gtk::Box>();
    spacer->set_hexpand(true);
    auto* trust = Gtk::make_managed<Gtk::Button>(localized("browser.ca.trust"));
    ui::identify(*trust, "browser.ca.trust", localized("browser.ca.trust"));
    ui::stylePrimary(*trust);
    trust->signal_clicked().connect([this] { confirm(); });
    buttons->append(*cancel);
    buttons->append(*spacer);
    buttons->append(*trust);
    box->append(*buttons);
    sheet->set_child(*box);
    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [this](guint key, guint, Gdk::ModifierType) {
            // Escape counts as cancel and goes no further; other keys carry on to the focused
            // widget.
            if (key != GDK_KEY_Escape) return false;
            cancelConfirmation();
            return true;
        },
        false);
    sheet->add_controller(keys);
    sheet->signal_close_request().connect(
        [this] {
            // Closing through the window manager also withdraws the request. Returning false lets
            // the default handler hide the sheet, whose object stays until the next confirmation
            // or the page's end.
            pending_.reset();
            return false;
        },
        false);
    confirmation_ = std::move(sheet);
    confirmation_->present();
}

// Hides and destroys the sheet but leaves pending_ alone, so callers that drop the request reset
// it themselves. With no sheet it does nothing.
void BrowserAuthoritySettings::closeConfirmation() {
    if (!confirmation_) return;
    auto sheet = std::move(confirmation_);
    sheet->hide();
}

// The id is copied out and the request dropped before the store is called. The store's change runs
// rebuild(), which then finds nothing pending and no sheet to deal with. A second press has
// nothing left to confirm.
void BrowserAuthoritySettings::confirm() {
    if (!pending_) return;
    const auto id = pending_->id;
    pending_.reset();
    closeConfirmation();
    store_->setEnabled(true, id);
}

void BrowserAuthoritySettings::cancelConfirmation() {
    pending_.reset();
    closeConfirmation();
}

// --- settings ------------------------------------------------------------------------------------------

BrowserSettingsView::BrowserSettingsView(std::shared_ptr<BrowserAuthorities> authorities,
                                         std::optional<std::string> peerName, ClearData clearData,
                                         BrowserPreferences& preferences, Gtk::Window* parent)
    : authorities_(std::move(authorities)),
      peerName_(std::move(peerName)),
      clearData_(std::move(clearData)),
      preferences_(preferences) {
    makeSheet(*this, parent, localized("browser.settings.title"));
    set_name("browser.settings");
    set_default_size(480, 510);
    set_size_request(360, 400);
    header_.set_show_title_buttons(false);
    back_.set_icon_name("go-previous-symbolic");
    ui::identify(back_, "browser.settings.back", localized("browser.settings.title"));
    back_.signal_clicked().connect([this] { showSettings(); });
    // Shown only on the authorities page; showAuthorities and showSettings switch it together with
    // the title.
    back_.set_visible(false);
    header_.pack_start(back_);
    done_.set_label(localized("action.done"));
    ui::identify(done_, "browser.settings.done", localized("action.done"));
    ui::stylePrimary(done_, true);
    done_.signal_clicked().connect([this] { close(); });
    header_.pack_end(done_);
    set_titlebar(header_);

    auto footer = [](const char* key) {
        auto* label = Gtk::make_managed<Gtk::Label>(localized(key));
        label->add_css_class("caption");
        label->add_css_class("dim-label");
        label->set_wrap(true);
        label->set_xalign(0);
        return label;
    };
    form_.set_margin(16);
    auto* agentSection = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    auto* agentRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* agentTitle = Gtk::make_managed<Gtk::Label>(localized("browser.settings.user.agent"));
    agentTitle->set_hexpand(true);
    agentTitle->set_halign(Gtk::Align::START);
    picker_.set_model(Gtk::StringList::create({localized("browser.settings.user.agent.system"), "Safari", "Mobile Safari"}));
    ui::identify(picker_, "browser.settings.user.agent", localized("browser.settings.user.agent"));
    picker_.property_selected().signal_changed().connect([this] {
        // The selection also changes when the preferences are followed further down; without this
        // check that change would be written back as if the user had made it.
        if (picking_) return;
        // The position in the model above is the value: 1 is Safari, 2 is Mobile Safari, and 0 or
        // no selection is the system's own. The follower below uses the same numbers, so a new
        // entry must be added in all three places.
        const auto index = picker_.get_selected();
        preferences_.setUserAgent(index == 1   ? BrowserUserAgent::safari
                                  : index == 2 ? BrowserUserAgent::mobileSafari
                                               : BrowserUserAgent::system);
    });
    agentRow->append(*agentTitle);
    agentRow->append(picker_);
    agentSection->append(*agentRow);
    agentSection->append(*footer("browser.settings.user.agent.hint"));
    form_.append(*agentSection);

    // Without a store there is neither a link here nor a page in the stack, and showAuthorities
    // does nothing.
    if (authorities_) {
        auto* label = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        auto* icon = Gtk::make_managed<Gtk::Image>();
        icon->set_from_icon_name("security-high-symbolic");
        auto* text = Gtk::make_managed<Gtk::Label>(localized("browser.ca.title"));
        text->set_hexpand(true);
        text->set_halign(Gtk::Align::START);
        auto* chevron = Gtk::make_managed<Gtk::Image>();
        chevron->set_from_icon_name("go-next-symbolic");
        label->append(*icon);
        label->append(*text);
        label->append(*chevron);
        authoritiesLink_.set_child(*label);
        ui::identify(authoritiesLink_, "browser.ca.title", localized("browser.ca.title"));
        authoritiesLink_.signal_clicked().connect([this] { showAuthorities(); });
        form_.append(authoritiesLink_);
    }

    auto* cacheSection = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    symbolAndText(cache_, "view-refresh-symbolic", localized("browser.settings.cache.clear"));
    ui::identify(cache_, "browser.settings.cache", localized("browser.settings.cache.clear"));
    cache_.set_halign(Gtk::Align::START);
    cache_.signal_clicked().connect([this] { clear(BrowserWebsiteData::Kind::cache); });
    cacheSection->append(cache_);
    cacheSection->append(*footer("browser.settings.cache.hint"));
    form_.append(*cacheSection);

    auto* allSection = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    symbolAndText(clearAll_, "user-trash-symbolic", localized("browser.settings.data.clear"));
    ui::identify(clearAll_, "browser.settings.clearAll", localized("browser.settings.data.clear"));
    ui::styleSecondary(clearAll_, true);
    clearAll_.set_halign(Gtk::Align::START);
    clearAll_.signal_clicked().connect([this] { askToClearAll(); });
    allSection->append(clearAll_);
    allSection->append(*footer("browser.settings.data.hint"));
    form_.append(*allSection);

    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_child(form_);
    scroller->set_vexpand(true);
    scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    // The status line is added to the page and not to the form, so it stays readable while the
    // form is greyed out and does not scroll away.
    page_.append(*scroller);
    statusLine_.set_halign(Gtk::Align::CENTER);
    statusLine_.set_margin(8);
    statusLine_.append(spinner_);
    statusLine_.append(statusIcon_);
    status_.add_css_class("vexa-callout");
    ui::identify(status_, "browser.settings.status");
    statusLine_.append(status_);
    page_.append(statusLine_);
    stack_.add(page_, "settings");
    if (authorities_) {
        // Made once and kept in the stack, so it goes on following the store while the settings
        // page is in front.
        authorityPage_ = std::make_unique<BrowserAuthoritySettings>(authorities_, peerName_);
        stack_.add(*authorityPage_, "authorities");
    }
    stack_.set_visible_child("settings");
    set_child(stack_);

    // Changes made elsewhere move the picker too. The flag covers just the assignment, so the next
    // choice by the user is stored as usual.
    agent_ = preferences_.follow([this](BrowserUserAgent agent) {
        picking_ = true;
        picker_.set_selected(agent == BrowserUserAgent::safari ? 1 : agent == BrowserUserAgent::mobileSafari ? 2 : 0);
        picking_ = false;
    });
    showStatus();
}

// Adapts a gateway to the callback the sheet takes. The callback holds the gateway weakly, so an
// open sheet does not keep it alive. Only the cache kind maps to the cache; the other kind clears
// everything.
BrowserSettingsView::ClearData BrowserSettingsView::clearingThrough(std::weak_ptr<BrowserLocalGateway> gateway) {
    return [gateway](BrowserWebsiteData::Kind kind) {
        return BrowserLocalGateway::clearWebsiteData(gateway, kind == BrowserWebsiteData::Kind::cache
                                                                  ? platform::webview::WebsiteDataKind::cache
                                                                  : platform::webview::WebsiteDataKind::all);
    };
}

BrowserSettingsView::~BrowserSettingsView() {
    *alive_ = false;
    // The dialog is transient for this sheet and its answer refers to it, so it does not stay on
    // screen once the sheet goes.
    if (confirming_) confirming_->hide();
}

// Refused while data is being cleared, so the page with the progress line stays in front until the
// result is known.
void BrowserSettingsView::showAuthorities() {
    if (!authorityPage_ || clearing_) return;
    stack_.set_visible_child("authorities");
    set_title(localized("browser.ca.title"));
    back_.set_visible(true);
}

void BrowserSettingsView::showSettings() {
    stack_.set_visible_child("settings");
    set_title(localized("browser.settings.title"));
    back_.set_visible(false);
}

// Draws one of three states: clearing, finished with a result, or nothing to report. Clearing
// comes first, so a result left from before could not hide the spinner.
void BrowserSettingsView::showStatus() {
    form_.set_sensitive(!clearing_);
    spinner_.set_visible(clearing_);
    clearing_ ? spinner_.start() : spinner_.stop();
    if (clearing_) {
        statusIcon_.set_visible(false);
        status_.set_text(localized("browser.settings.clearing"));
        status_.set_visible(true);
    } else if (completion_) {
        // completion_ holds a message key, which doubles as the outcome: the failure key selects
        // the warning icon, both success keys the check mark.
        const bool failed = *completion_ == "browser.settings.clear.failed";
        statusIcon_.set_from_icon_name(failed ? "dialog-warning-symbolic" : "object-select-symbolic");
        statusIcon_.set_visible(true);
        status_.set_text(localized(*completion_));
        status_.set_visible(true);
    } else {
        statusIcon_.set_visible(false);
        status_.set_visible(false);
    }
    // The whole line is hidden when idle, so its margin takes no room.
    statusLine_.set_visible(clearing_ || completion_);
}

// The flag is set before the work starts, so a second request returns at once and two clearings
// from this sheet never overlap. The old result is dropped so that it is not shown beside the new
// run.
void BrowserSettingsView::clear(BrowserWebsiteData::Kind kind) {
    if (clearing_) return;
    clearing_ = true;
    completion_.reset();
    showStatus();
    spawn(runClear(clearData_, kind, alive_, this));
}

// The callback is taken by value, so it lives in the coroutine's frame and stays valid across the
// wait even if the sheet is destroyed. The clearing itself then runs on; only its report is
// dropped.
Task<void> BrowserSettingsView::runClear(ClearData clearData, BrowserWebsiteData::Kind kind, std::weak_ptr<bool> alive,
                                         BrowserSettingsView* sheet) {
    bool cleared = false;
    try {
        // An empty callback is not called and leaves the result false, so it is reported as a
        // failure. A thrown error ends the same way, without its text.
        if (clearData) {
            auto clearing = clearData(kind);
            cleared = co_await std::move(clearing);
        }
    } catch (...) {
        cleared = false;
    }
    if (alive.expired()) co_return;
    sheet->completion_ = !cleared                                  ? "browser.settings.clear.failed"
                         : kind == BrowserWebsiteData::Kind::cache ? "browser.settings.cache.cleared"
                                                                   : "browser.settings.data.cleared";
    // Both the result and the flag must be set before the status is drawn, which would otherwise
    // still show the spinner and keep the form disabled.
    sheet->clearing_ = false;
    sheet->showStatus();
}

void BrowserSettingsView::askToClearAll() {
    // confirming_ stays set until the question is answered, so repeated clicks do not stack
    // dialogs.
    if (clearing_ || confirming_) return;
    confirming_ = std::make_unique<Gtk::MessageDialog>(*this, localized("browser.settings.data.confirm"), false,
                                                       Gtk::MessageType::WARNING, Gtk::ButtonsType::NONE, true);
    confirming_->set_name("browser.settings.data.confirm");
    confirming_->set_hide_on_close(true);
    confirming_->set_secondary_text(localized("browser.settings.data.confirmation.message"));
    confirming_->add_button(localized("action.cancel"), Gtk::ResponseType::CANCEL);
    auto* destroy = confirming_->add_button(localized("browser.settings.data.clear"), Gtk::ResponseType::ACCEPT);
    destroy->add_css_class("destructive-action");
    // Enter cancels, so deleting all data takes a deliberate press on the other button.
    confirming_->set_default_response(Gtk::ResponseType::CANCEL);
    confirming_->signal_response().connect([this](int response) {
        // Answering destroys the dialog, so it waits for a later turn when the dialog's signal has
        // returned. The sheet may be gone by then, hence the check.
        MainLoop::post([alive = std::weak_ptr<bool>(alive_), this, response] {
            if (!alive.expired()) answerClearAll(response == Gtk::ResponseType::ACCEPT);
        });
    });
    confirming_->present();
}

// The first answer takes the dialog and a further one finds none. Any response but accept, such as
// closing the window, arrives as false and clears nothing.
void BrowserSettingsView::answerClearAll(bool clearAll) {
    if (!confirming_) return;
    auto dialog = std::move(confirming_);
    dialog->hide();
    if (clearAll) clear(BrowserWebsiteData::Kind::all);
}

// --- site dialogs --------------------------------------------------------------------------------------

BrowserSiteDialogPresenter::BrowserSiteDialogPresenter(BrowserSiteDialogs& dialogs, Gtk::Window& window)
    : dialogs_(dialogs), window_(window) {
    // Connects the page's requests to this window: alerts, questions and prompts come through the
    // observed request, file choosers through the two hooks. The hooks capture this object, so the
    // destructor must take them back.
    request_ = dialogs_.observeRequest([this](const auto&) { requestChanged(); });
    dialogs_.presentFileChooser = [this](const BrowserSiteDialogs::FileRequest& request) {
        return presentChooser(request);
    };
    dialogs_.closeFileChooser = [this] {
        // The id goes first, so a response arriving while the chooser is hidden is ignored by
        // fileChosen.
        chooserRequest_.reset();
        if (chooser_) chooser_->hide();
        chooser_.reset();
    };
    // Shows a request that was already waiting when this presenter was made.
    requestChanged();
}

BrowserSiteDialogPresenter::~BrowserSiteDialogPresenter() {
    // The order matters. No request change may reach this object from here on, and the hooks stay
    // in place while setAvailable runs, so a chooser can still be closed through them. Then they
    // are removed, as they would point to a destroyed object.
    request_.cancel();
    dialogs_.setAvailable(false);
    dialogs_.presentFileChooser = nullptr;
    dialogs_.closeFileChooser = nullptr;
    closeAlert();
}

void BrowserSiteDialogPresenter::setAvailable(bool available) { dialogs_.setAvailable(available); }

// Takes the alert off the screen without answering its request. field_ points to a child of the
// alert, so it is cleared before the alert is destroyed.
void BrowserSiteDialogPresenter::closeAlert() {
    field_ = nullptr;
    shown_.reset();
    if (!alert_) return;
    auto alert = std::move(alert_);
    alert->hide();
}

void BrowserSiteDialogPresenter::requestChanged() {
    const auto& request = dialogs_.request().get();
    if (!request) return closeAlert();
    // The same request may be announced again; its alert stays, along with the focus and the text
    // being typed.
    if (shown_ == request->id) return;
    closeAlert();
    using Kind = BrowserSiteDialogs::Request::Kind;
    // The title names the origin that asks, or a general word for a website when there is none.
    const std::string title = request->origin.value_or(localized("browser.dialog.website"));
    alert_ = std::make_unique<Gtk::MessageDialog>(window_, title, false, Gtk::MessageType::OTHER,
                                                  Gtk::ButtonsType::NONE, true);
    alert_->set_name("browser.dialog");
    alert_->set_hide_on_close(true);
    // The message is the page's own text, so it is shown as plain text and not read as markup.
    alert_->set_secondary_text(request->message, false);
    if (request->kind == Kind::prompt) {
        auto* field = Gtk::make_managed<Gtk::Entry>();
        field->set_placeholder_text(localized("browser.dialog.input"));
        // Filled before the signal is connected, so the starting text is not sent back as input.
        // From then on each edit goes to dialogs_, and accepting passes only the request's id.
        field->set_text(dialogs_.input());
        field->set_activates_default(true);
        ui::identify(*field, "browser.dialog.input", localized("browser.dialog.input"));
        field->signal_changed().connect([this, field] { dialogs_.setInput(field->get_text()); });
        alert_->get_message_area()->append(*field);
        field_ = field;
    }
    // An alert can only be acknowledged, so it gets no cancel button; a question and a prompt get
    // both.
    if (request->kind != Kind::alert) {
        auto* cancel = alert_->add_button(localized("action.cancel"), Gtk::ResponseType::CANCEL);
        ui::identify(*cancel, "action.cancel", localized("action.cancel"));
    }
    auto* ok = alert_->add_button(localized("browser.dialog.ok"), Gtk::ResponseType::OK);
    ui::identify(*ok, "browser.dialog.ok", localized("browser.dialog.ok"));
    alert_->set_default_response(Gtk::ResponseType::OK);
    // The answer carries the id of the request that was shown, so a late one cannot be taken for a
    // newer request that has replaced it.
    const Uuid id = request->id;
    shown_ = id;
    alert_->signal_response().connect([this, id](int response) {
        // Answered on a later turn: the dialog is not taken down inside its own signal.
        MainLoop::post([&dialogs = dialogs_, id, response] {
            if (response == Gtk::ResponseType::OK) dialogs.accept(id);
            else dialogs.finish(id, std::nullopt);
        });
    });
    alert_->present();
    // Only a prompt has a field. The focus is taken after the alert is presented, so the user can
    // type at once.
    if (field_) field_->grab_focus();
}

// Returns false without opening anything when the window is hidden, which tells the caller that
// nobody will answer. After true, the answer comes later through fileChosen.
bool BrowserSiteDialogPresenter::presentChooser(const BrowserSiteDialogs::FileRequest& request) {
    if (!window_.get_visible()) return false;
    chooserRequest_ = request.id;
    chooser_ = Gtk::FileChooserNative::create(localized("browser.dialog.website"), window_,
                                              Gtk::FileChooser::Action::OPEN);
    chooser_->set_select_multiple(request.multiple);
    chooser_->set_modal(true);
    chooser_->signal_response().connect([this](int response) {
        // No value means cancelled, while an accepted choice gives a list, even an empty one.
        std::optional<std::vector<std::string>> paths;
        if (response == Gtk::ResponseType::ACCEPT && chooser_) {
            std::vector<std::string> chosen;
            // The list and each item fetched from it come with a reference of their own, which is
            // why both are released below.
            GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(chooser_->gobj()));
            for (guint i = 0; files && i < g_list_model_get_n_items(files); ++i) {
                auto* file = static_cast<GFile*>(g_list_model_get_item(files, i));
                if (!file) continue;
                // A file without a local path is left out: choosing one local and one remote file
                // without such a path gives a list of one.
                if (char* path = g_file_get_path(file)) {
                    chosen.push_back(path);
                    g_free(path);
                }
                g_object_unref(file);
            }
            if (files) g_object_unref(files);
            paths = std::move(chosen);
        }
        fileChosen(std::move(paths));
    });
    chooser_->show();
    return true;
}

// Ends the chooser once. A response that comes after the hook closed it, or a second one, finds no
// id and is dropped.
void BrowserSiteDialogPresenter::fileChosen(std::optional<std::vector<std::string>> paths) {
    if (!chooserRequest_) return;
    // The id is taken and cleared before the chooser is hidden and the page is answered, so
    // nothing called from here can answer the same request again.
    const auto id = *std::exchange(chooserRequest_, std::nullopt);
    if (chooser_) chooser_->hide();
    chooser_.reset();
    dialogs_.finishFileChooser(id, std::move(paths));
}

}  // namespace vexa::browser::views
