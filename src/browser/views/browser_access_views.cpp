/*
 * Shows the stored certificate authorities and lets the user import one from a file or delete one,
 * asking for confirmation each time. An import passes through chooseFile(), importFile(),
 * showSheet() and confirmShare(); a removal through askToRemove(), showRemoval() and
 * confirmRemove(). The authority being decided on waits in pending_ or removing_, and an empty
 * optional means that no decision is open. Confirming changes only the store, whose observer then
 * rebuilds the rows. Failure messages and the removal question share alert_, so showing one
 * replaces the other.
 */
#include "browser/views/browser_access_views.h"

#include <glibmm/markup.h>

#include <fstream>

#include "base/strings.h"
#include "ui/style_sheet.h"
#include "ui/widgets.h"

namespace vexa::browser::views {
namespace {

// Null while the widget is not inside a window, which is why callers test the result before
// setting a parent.
Gtk::Window* windowOf(Gtk::Widget& widget) { return dynamic_cast<Gtk::Window*>(widget.get_root()); }

Gtk::Label* boldLabel(const std::string& text) {
    auto* label = Gtk::make_managed<Gtk::Label>();
    // Escaped because the text is parsed as markup: a bare ampersand in a certificate's name would
    // make it invalid.
    label->set_markup("<b>" + Glib::Markup::escape_text(text) + "</b>");
    label->set_halign(Gtk::Align::START);
    label->set_wrap(true);
    return label;
}

// The fingerprint block in the caption font: its caption in the secondary style, then the id, monospaced,
// selectable and wrapped.
Gtk::Box* fingerprintBlock(const BrowserAuthority& authority) {
    ui::installStyles();
    auto* block = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    block->set_halign(Gtk::Align::START);
    auto* caption = Gtk::make_managed<Gtk::Label>(localized("browser.certificate.fingerprint"));
    caption->add_css_class("vexa-caption");
    caption->add_css_class("vexa-secondary-text");
    caption->set_halign(Gtk::Align::START);
    block->append(*caption);
    auto* id = Gtk::make_managed<Gtk::Label>(authority.id);
    id->add_css_class("vexa-caption");
    id->add_css_class("monospace");
    id->set_halign(Gtk::Align::START);
    id->set_xalign(0);
    id->set_wrap(true);
    // CHAR permits a break between any two characters, so a long id without spaces still wraps.
    id->set_wrap_mode(Pango::WrapMode::CHAR);
    id->set_selectable(true);
    id->set_name("browser.ca.fingerprint");
    block->append(*id);
    return block;
}

}  // namespace

// --- the authority section -----------------------------------------------------------------------------------

MacBrowserAuthoritySettings::MacBrowserAuthoritySettings(MacBrowserAuthorities& store)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8), store_(store) {
    header_.set_markup("<b>" + Glib::Markup::escape_text(localized("browser.ca.distribute")) + "</b>");
    header_.set_halign(Gtk::Align::START);
    append(header_);
    append(entries_);

    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* addIcon = Gtk::make_managed<Gtk::Image>();
    addIcon->set_from_icon_name("list-add-symbolic");  // the string constructor would read a file
    content->append(*addIcon);
    content->append(*Gtk::make_managed<Gtk::Label>(localized("browser.ca.import")));
    importButton_.set_child(*content);
    ui::identify(importButton_, "browser.ca.import", localized("browser.ca.import"));
    importButton_.set_halign(Gtk::Align::START);
    importButton_.signal_clicked().connect([this] { chooseFile(); });
    append(importButton_);

    footer_.set_text(localized("browser.ca.distribute.hint"));
    footer_.set_wrap(true);
    footer_.set_xalign(0);
    footer_.add_css_class("caption");
    footer_.add_css_class("dim-label");
    append(footer_);

    itemsChanged_ = store_.items.observe([this](const auto&) { rebuild(); });
    // Called directly as well, so the first list does not depend on the observer being run at
    // registration.
    rebuild();
}

MacBrowserAuthoritySettings::~MacBrowserAuthoritySettings() {
    // The sheet and the alert are windows of their own, not children of this box, and their
    // handlers use this object, so they must not stay open after it.
    if (sheet_) sheet_->hide();
    if (alert_) alert_->hide();
}

// Builds the list anew from the store. Taking the first child until none is left avoids stepping
// through the children while they are being removed.
void MacBrowserAuthoritySettings::rebuild() {
    while (auto* child = entries_.get_first_child()) entries_.remove(*child);
    for (const auto& item : store_.items.get()) {
        auto* entry = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        auto* name = boldLabel(item.name);
        // boldLabel() turns wrapping on; a row keeps the name on one line instead and shortens it
        // at the end. The expanding name also pushes the delete button to the far edge.
        name->set_wrap(false);
        name->set_ellipsize(Pango::EllipsizeMode::END);
        name->set_xalign(0);
        name->set_hexpand(true);
        row->append(*name);
        auto* remove = Gtk::make_managed<Gtk::Button>(localized("action.delete"));
        remove->add_css_class("destructive-action");
        remove->set_name("browser.ca.delete." + item.id);
        // The handler owns a copy of the item, since a reference into the store's list could be
        // stale by the time of the click.
        remove->signal_clicked().connect([this, item] { askToRemove(item); });
        row->append(*remove);
        entry->append(*row);
        entry->append(*fingerprintBlock(item));
        entries_.append(*entry);
    }
    // Hidden when empty, so the outer box spends no spacing on it.
    entries_.set_visible(!store_.items.get().empty());
}

void MacBrowserAuthoritySettings::chooseFile() {
    // Held in a member because a native chooser is not a widget owned by a parent; without a
    // reference it would vanish while open.
    chooser_ = Gtk::FileChooserNative::create(localized("browser.ca.import"), Gtk::FileChooser::Action::OPEN);
    if (auto* window = windowOf(*this)) chooser_->set_transient_for(*window);
    chooser_->set_modal(true);
    chooser_->signal_response().connect([this](int response) {
        // This extra reference keeps the chooser alive until the handler returns, even if chooser_
        // is replaced meanwhile.
        auto chooser = chooser_;
        if (response != GTK_RESPONSE_ACCEPT) return;
        auto file = chooser->get_file();
        // A file without a local path, such as one on a remote location, becomes nullopt and ends
        // in the read failure message.
        importFile(file && !file->get_path().empty() ? std::optional<std::string>(file->get_path()) : std::nullopt);
    });
    chooser_->show();
}

void MacBrowserAuthoritySettings::importFile(std::optional<std::string> path) {
    if (!path) return showFailure("browser.ca.read");
    std::ifstream in(*path, std::ios::binary);
    if (!in) return showFailure("browser.ca.read");
    // The buffer size caps how much of the file is read, however large it is.
    Bytes bytes(maximumImportBytes);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets the fail and end flags in normal use, so only bad()
    // counts as a read error. gcount() then gives the real length.
    if (in.bad()) return showFailure("browser.ca.read");
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    auto authority = BrowserAuthority::fromData(bytes);
    if (!authority) return showFailure("browser.ca.invalid");
    pending_ = std::move(*authority);
    showSheet();
}

// Needs pending_ to be set, as importFile() does just before the call; the name and the
// fingerprint are taken from it.
void MacBrowserAuthoritySettings::showSheet() {
    sheet_ = std::make_unique<Gtk::Window>();
    sheet_->set_name("browser.ca.share.sheet");
    sheet_->set_modal(true);
    if (auto* window = windowOf(*this)) sheet_->set_transient_for(*window);
    // The height of -1 leaves the height to the content.
    sheet_->set_default_size(460, -1);
    sheet_->set_resizable(false);
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
    box->set_margin(24);
    auto* headline = Gtk::make_managed<Gtk::Label>(localized("browser.ca.share.confirm"));
    headline->add_css_class("vexa-headline");
    headline->set_halign(Gtk::Align::START);
    box->append(*headline);
    box->append(*boldLabel(pending_->name));
    box->append(*fingerprintBlock(*pending_));
    auto* hint = Gtk::make_managed<Gtk::Label>(localized("browser.ca.distribute.hint"));
    hint->set_wrap(true);
    hint->set_xalign(0);
    box->append(*hint);
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* cancel = Gtk::make_managed<Gtk::Button>(localized("action.cancel"));
    cancel->signal_clicked().connect([this] { cancelShare(); });
    buttons->append(*cancel);
    // An empty expanding box takes the spare width, which puts cancel at one end and share at the
    // other.
    auto* space = Gtk::make_managed<Gtk::Box>();
    space->set_hexpand(true);
    buttons->append(*space);
    auto* share = Gtk::make_managed<Gtk::Button>(localized("browser.ca.share"));
    share->add_css_class("suggested-action");
    share->set_name("browser.ca.share");
    share->signal_clicked().connect([this] { confirmShare(); });
    buttons->append(*share);
    box->append(*buttons);
    sheet_->set_child(*box);
    auto escape = Gtk::ShortcutController::create();
    escape->add_shortcut(
        Gtk::Shortcut::create(Gtk::KeyvalTrigger::create(GDK_KEY_Escape),
                              Gtk::CallbackAction::create([this](Gtk::Widget&, const Glib::VariantBase&) {
                                  cancelShare();
                                  return true;
                              })));
    sheet_->add_controller(escape);
    // Covers closing through the window frame: the pending authority is dropped, and returning
    // false lets the default handler close the window. The last argument runs this handler before
    // the default one.
    sheet_->signal_close_request().connect(
        [this] {
            pending_.reset();
            return false;
        },
        false);
    sheet_->present();
}

void MacBrowserAuthoritySettings::cancelShare() {
    pending_.reset();
    // Hidden rather than destroyed, because this runs from a button or shortcut of the sheet
    // itself. The object stays until the next showSheet() replaces it.
    if (sheet_) sheet_->hide();
}

void MacBrowserAuthoritySettings::confirmShare() {
    if (!pending_) return;
    auto authority = std::move(*pending_);
    // Moving the value out leaves the optional engaged, so it is emptied explicitly; a second
    // click then stops at the guard above.
    pending_.reset();
    if (sheet_) sheet_->hide();
    // A refusal comes back as a localization key and is shown after the sheet is hidden. On
    // success nothing more is done here.
    if (auto refusal = store_.add(std::move(authority))) showFailure(*refusal);
}

void MacBrowserAuthoritySettings::showFailure(std::string key) {
    failure_ = key;
    alert_ = std::make_unique<Gtk::MessageDialog>(localized("browser.ca.error"), false, Gtk::MessageType::ERROR,
                                                  Gtk::ButtonsType::NONE, true);
    if (auto* window = windowOf(*this)) alert_->set_transient_for(*window);
    alert_->set_secondary_text(localized(key));
    alert_->add_button(localized("action.done"), Gtk::ResponseType::OK);
    // The response value is ignored, so closing the dialog dismisses the failure just as the
    // button does.
    alert_->signal_response().connect([this](int) { dismissFailure(); });
    alert_->present();
}

void MacBrowserAuthoritySettings::dismissFailure() {
    failure_.reset();
    if (alert_) alert_->hide();
}

void MacBrowserAuthoritySettings::askToRemove(const BrowserAuthority& authority) {
    // Stored as a copy, so the question keeps its subject even if the rows are rebuilt while it is
    // open.
    removing_ = authority;
    showRemoval();
}

void MacBrowserAuthoritySettings::showRemoval() {
    alert_ = std::make_unique<Gtk::MessageDialog>(localized("browser.ca.delete"), false, Gtk::MessageType::WARNING,
                                                  Gtk::ButtonsType::NONE, true);
    if (auto* window = windowOf(*this)) alert_->set_transient_for(*window);
    // The name is the certificate's own, shown as it is.
    alert_->set_secondary_text(removing_->name);
    alert_->add_button(localized("action.cancel"), Gtk::ResponseType::CANCEL);
    if (auto* remove = alert_->add_button(localized("action.delete"), Gtk::ResponseType::ACCEPT))
        remove->add_css_class("destructive-action");
    alert_->signal_response().connect([this](int response) {
        // Only the delete button answers ACCEPT; cancel and closing the dialog both forget the
        // choice and leave the store alone.
        if (response == static_cast<int>(Gtk::ResponseType::ACCEPT)) {
            confirmRemove();
        } else {
            removing_.reset();
            if (alert_) alert_->hide();
        }
    });
    alert_->present();
}

void MacBrowserAuthoritySettings::confirmRemove() {
    if (!removing_) return;
    // Copied first, because the reset on the next line destroys the authority that holds the id.
    const auto id = removing_->id;
    removing_.reset();
    if (alert_) alert_->hide();
    // Comes last, so the question is already settled and hidden when the store's change rebuilds
    // the list.
    store_.remove(id);
}

}  // namespace vexa::browser::views
