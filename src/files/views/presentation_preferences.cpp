/*
 * Shows two menus, one for pages and one for files, each bound to its own policy key in the shared
 * defaults store. The constructor builds both rows, selects the stored policies and then
 * subscribes to the store, so that later changes to either key run refresh(). A choice in a menu
 * is written straight back by the handler that row() connects. The refreshing_ flag keeps
 * selections made by refresh() from being stored as choices.
 */
#include "files/views/presentation_preferences.h"

#include "base/strings.h"
#include "ui/widgets.h"

namespace vexa::files::views {

namespace {
// The menus list the policies in this order.
constexpr PeerPresentationPolicy policies[] = {PeerPresentationPolicy::ask, PeerPresentationPolicy::allow,
                                               PeerPresentationPolicy::deny};
}  // namespace

PeerPresentationPreferences::PeerPresentationPreferences(std::shared_ptr<UserDefaults> defaults, Uuid registrationID)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 10), defaults_(std::move(defaults)), registrationID_(registrationID) {
    set_name("mcp.viewer.presentations");
    set_hexpand(true);
    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
    // A heading for assistive technology: the role can only be given when the label is made.
    auto* title = Gtk::manage(
        Glib::wrap(GTK_LABEL(g_object_new(GTK_TYPE_LABEL, "accessible-role", GTK_ACCESSIBLE_ROLE_HEADING, nullptr))));
    title->set_text(localized("mcp.viewer.incoming"));
    title->set_xalign(0);
    title->add_css_class("heading");
    auto* hint = Gtk::make_managed<Gtk::Label>(localized("mcp.viewer.open.hint"));
    hint->set_xalign(0);
    hint->set_wrap(true);
    hint->add_css_class("vexa-callout");
    hint->add_css_class("dim-label");
    header->append(*title);
    header->append(*hint);
    append(*header);
    // Both rows come before refresh(), which can select an entry only once the menu has its model.
    row("globe", "browser.title", browser_, true);
    row("doc", "mcp.viewer.files", file_, false);
    refresh();
    const std::string browserKey = presentationPolicyKey(registrationID_, true);
    const std::string fileKey = presentationPolicyKey(registrationID_, false);
    changes_ = defaults_->changed().connect([this, browserKey, fileKey](const std::string& changed) {
        if (changed == browserKey || changed == fileKey) refresh();
    });
}

void PeerPresentationPreferences::row(const char* symbol, const char* title, Gtk::DropDown& picker, bool browser) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    box->set_size_request(-1, 30);
    box->append(*Gtk::make_managed<ui::ConnectionGlyph>(symbol, 26, ui::ConnectionGlyph::Tone::accent));
    auto* label = Gtk::make_managed<Gtk::Label>(localized(title));
    label->set_xalign(0);
    label->set_hexpand(true);
    label->set_margin_end(12);
    box->append(*label);
    std::vector<Glib::ustring> names;
    for (auto policy : policies) names.push_back(localized("mcp.viewer." + std::string(policyName(policy))));
    // The model is set before the handler below is connected, so the first entry that a new model
    // selects is not stored as a choice.
    picker.set_model(Gtk::StringList::create(names));
    picker.set_hexpand(false);
    picker.set_valign(Gtk::Align::CENTER);
    ui::identify(picker, browser ? "mcp.viewer.browser" : "mcp.viewer.file", localized(title));
    // The picker is captured by reference, so it must live as long as its handler; both callers
    // pass a member of this view.
    picker.property_selected().signal_changed().connect([this, &picker, browser] {
        const auto index = picker.get_selected();
        // An empty selection is reported as GTK_INVALID_LIST_POSITION, the largest guint, and the
        // range check stops it before it indexes the array.
        if (refreshing_ || index >= std::size(policies)) return;
        storePolicy(*defaults_, presentationPolicyKey(registrationID_, browser), policies[index]);
    });
    box->append(picker);
    append(*box);
}

// Turns each stored policy into its position in the policies array, the same order the menus use:
// deny is at position 2, so entry 2 is selected. Both menus are set even when only one key
// changed.
void PeerPresentationPreferences::refresh() {
    refreshing_ = true;
    for (bool browser : {true, false}) {
        const auto stored = storedPolicy(*defaults_, presentationPolicyKey(registrationID_, browser));
        for (guint n = 0; n < std::size(policies); ++n)
            if (policies[n] == stored) picker(browser).set_selected(n);
    }
    refreshing_ = false;
}

}  // namespace vexa::files::views
