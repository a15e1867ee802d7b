#include "settings/views/terminal_settings_page.h"

#include <cmath>

#include "base/strings.h"
#include "protocol/text_rules.h"
#include "settings/settings_keys.h"
#include "terminal/shell_host.h"

namespace vexa::settings::views {

using terminal::TerminalAppearance;
using terminal::TerminalCursorStyle;

namespace {

constexpr TerminalCursorStyle cursorStyles[] = {TerminalCursorStyle::block, TerminalCursorStyle::underline,
                                                TerminalCursorStyle::bar};

// A switch on one Boolean field of the profile.
void bindProfileSwitch(Gtk::Switch& toggle, terminal::TerminalProfileStore& store, const bool& refreshing,
                       bool TerminalAppearance::*field) {
    toggle.property_active().signal_changed().connect([&toggle, &store, &refreshing, field] {
        if (refreshing) return;
        const bool on = toggle.get_active();
        editProfile(store, [field, on](TerminalAppearance& p) { p.*field = on; });
    });
}

}  // namespace

bool terminalSettingsAtDefaults(const TerminalAppearance& profile, bool skipShell, bool addCommandToPath) {
    return profile == TerminalAppearance{} && skipShell && addCommandToPath;
}

TerminalSettingsPage::TerminalSettingsPage(std::shared_ptr<terminal::TerminalProfileStore> store,
                                           std::shared_ptr<UserDefaults> defaults)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 18), store_(std::move(store)), defaults_(std::move(defaults)) {
    set_name("terminal.settings");
    build();
    profileChanges_ = store_->profile().observe([this](const TerminalAppearance&) { refresh(); });
    inlineImagesChanges_ = store_->inlineImagesEnabled().observe([this](const bool&) { refresh(); });
    storeChanges_ = defaults_->changed().connect([this](const std::string& key) {
        if (key == keys::skipShell.key || key == terminal::kAddCommandToPathKey.key) refresh();
    });
    refresh();
}

TerminalSettingsPage::~TerminalSettingsPage() {
    profileChanges_.cancel();
    inlineImagesChanges_.cancel();
    storeChanges_.cancel();
}

void TerminalSettingsPage::build() {
    auto& startup = formSection(*this, localized("startup.title"));
    skipShell_ = std::make_unique<BoundSwitch>(defaults_, keys::skipShell, localized("startup.skip.shell"),
                                               localized("startup.show.home.hint"),
                                               "terminal.settings.skipShellOnLaunch");
    startup.append(skipShell_->row());
    commandPath_ = std::make_unique<BoundSwitch>(defaults_, terminal::kAddCommandToPathKey,
                                                 localized("terminal.command.path"), std::string(),
                                                 "terminal.settings.addCommandToPath");
    startup.append(commandPath_->row());

    auto& images = formSection(*this);
    inlineImages_.set_name("terminal.settings.inlineImages");
    inlineImages_.property_active().signal_changed().connect([this] {
        if (!refreshing_) store_->setInlineImagesEnabled(inlineImages_.get_active());
    });
    images.append(
        *labelledRow(localized("terminal.inline.images"), localized("terminal.inline.images.mac.hint"), inlineImages_)
             .row);

    auto& appearance = formSection(*this, localized("appearance.title"));
    appearance_ = Gtk::make_managed<TerminalAppearanceEditor>(store_);
    appearance.append(*appearance_);

    auto& cursor = formSection(*this, localized("terminal.cursor.keyboard.title"));
    std::vector<Glib::ustring> cursorTitles;
    for (auto style : cursorStyles) cursorTitles.push_back(localized(terminal::cursorStyleTitleKey(style)));
    setUpPicker(cursor_, cursorTitles, "terminal.settings.cursorStyle", refreshing_, [this](guint row) {
        editProfile(*store_, [style = cursorStyles[row]](TerminalAppearance& p) { p.cursorStyle = style; });
    });
    cursor.append(*labelledRow(localized("terminal.cursor.shape"), {}, cursor_).row);
    const struct {
        Gtk::Switch* toggle;
        const char* title;
        const char* identifier;
        bool TerminalAppearance::*field;
    } profileSwitches[] = {
        {&blink_, "terminal.cursor.blink", "terminal.settings.cursorBlink", &TerminalAppearance::cursorBlink},
        {&meta_, "terminal.keyboard.option.meta", "terminal.settings.optionMeta", &TerminalAppearance::optionAsMeta},
        {&bell_, "terminal.bell.flash", "terminal.settings.visualBell", &TerminalAppearance::visualBell},
    };
    for (const auto& s : profileSwitches) {
        s.toggle->set_name(s.identifier);
        bindProfileSwitch(*s.toggle, *store_, refreshing_, s.field);
        cursor.append(*labelledRow(localized(s.title), {}, *s.toggle).row);
    }

    auto& scrollback = formSection(*this, localized("terminal.scrollback.title"));
    // Wider than the store keeps, so that a number past its bound is bounded by the store and shown so.
    scrollback_.set_range(0, 1e9);
    scrollback_.set_increments(1000, 10000);
    scrollback_.set_digits(0);
    scrollback_.set_numeric(true);
    gtk_editable_set_alignment(GTK_EDITABLE(scrollback_.gobj()), 1.0f);
    scrollback_.set_width_chars(7);
    scrollback_.set_name("terminal.settings.scrollback");
    // Only a whole number is taken; any other text leaves the stored value as it is.
    scrollback_.signal_input().connect(
        [this](double& value) {
            const auto digits = protocol::trimWhitespaceAndNewlines(scrollback_.get_text().raw());
            const bool whole = !digits.empty() && digits.size() <= 12 &&
                               digits.find_first_not_of("0123456789", digits[0] == '-' ? 1 : 0) == std::string::npos &&
                               digits != "-";
            value = whole ? std::stod(digits) : scrollback_.get_value();
            return true;
        },
        false);
    scrollback_.signal_value_changed().connect([this] {
        if (refreshing_) return;
        const auto lines = static_cast<std::int64_t>(std::llround(scrollback_.get_value()));
        editProfile(*store_, [lines](TerminalAppearance& p) { p.scrollback = lines; });
        // The store may have bounded it, or kept it as it was.
        refresh();
    });
    auto* unit = Gtk::make_managed<Gtk::Label>(localized("terminal.scrollback.lines.unit"));
    unit->add_css_class("dim-label");
    scrollbackRow_.append(scrollback_);
    scrollbackRow_.append(*unit);
    const auto lines = labelledRow(localized("terminal.scrollback.limit"), {}, scrollbackRow_);
    gtk_accessible_update_property(GTK_ACCESSIBLE(scrollback_.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   localized("terminal.scrollback.lines.label").c_str(), -1);
    scrollback.append(*lines.row);
    scrollback.append(note(localized("terminal.scrollback.help")));

    auto& resetSection = formSection(*this);
    reset_.set_label(localized("terminal.settings.reset"));
    reset_.set_name("terminal.settings.reset");
    reset_.set_halign(Gtk::Align::START);
    reset_.signal_clicked().connect([this] { reset(); });
    resetSection.append(reset_);
}

void TerminalSettingsPage::reset() {
    keys::skipShell.set(*defaults_, true);
    terminal::kAddCommandToPathKey.set(*defaults_, true);
    store_->updateProfile(TerminalAppearance{});
}

void TerminalSettingsPage::refresh() {
    const auto p = store_->profile().get();
    whileRefreshing(refreshing_, [&] {
        inlineImages_.set_active(store_->inlineImagesEnabled().get());
        for (guint i = 0; i < std::size(cursorStyles); ++i)
            if (cursorStyles[i] == p.cursorStyle) cursor_.set_selected(i);
        blink_.set_active(p.cursorBlink);
        meta_.set_active(p.optionAsMeta);
        bell_.set_active(p.visualBell);
        scrollback_.set_value(static_cast<double>(p.scrollback));
    });
    reset_.set_sensitive(!terminalSettingsAtDefaults(p, keys::skipShell.get(*defaults_),
                                                     terminal::kAddCommandToPathKey.get(*defaults_)));
}

}  // namespace vexa::settings::views
