/*
 * Assembles a header and the caller's entries into one body widget and parents that body directly
 * to the panel. GTK's measuring and allocation then go through the overrides here: measuring asks
 * the body and adjusts its natural size for the kind of layout, and allocation decides whether the
 * history's list scrolls before placing the body over the whole panel. The stored scale feeds both
 * the preferred width and the list's limit. The body is detached by release(), which the destroy
 * signal and the destructor share.
 */
#include "ui/viewer_menu_panel.h"

#include <algorithm>

#include "base/strings.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::ui {

namespace {

constexpr int rowHeight = 44;
// Margin on all four sides of the stack; size_allocate_vfunc takes it off the width twice, so both
// places must use the same value.
constexpr int padding = 6;

// A symbol without an icon gives an empty image instead of a failure. The image is hidden from the
// screen reader because the button around it carries the name.
Gtk::Image& symbolImage(const std::string& symbol) {
    auto& image = *Gtk::make_managed<Gtk::Image>();
    if (ui::hasIconForSymbol(symbol)) image.set_from_icon_name(ui::iconForSymbol(symbol));
    ui::hideFromAccessibility(image);
    return image;
}

void squareButton(Gtk::Button& button, const std::string& symbol) {
    button.set_child(symbolImage(symbol));
    button.set_size_request(rowHeight, rowHeight);
    button.add_css_class("flat");
    // Centring keeps the button square when the header is taller than 44.
    button.set_valign(Gtk::Align::CENTER);
}

}  // namespace

ViewerMenuAction::ViewerMenuAction(const std::string& titleKey, const std::string& symbol, const std::string& id,
                                   std::function<void()> perform) {
    auto& row = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    row.set_margin_start(12);
    row.set_margin_end(12);
    row.append(symbolImage(symbol));
    auto& label = *Gtk::make_managed<Gtk::Label>(localized(titleKey));
    label.set_halign(Gtk::Align::START);
    label.set_hexpand(true);
    label.set_xalign(0);
    row.append(label);
    set_child(row);
    add_css_class("flat");
    set_hexpand(true);
    set_size_request(-1, rowHeight);
    // The spoken name is read back from the label, so it is the translated text on screen and not
    // the key.
    ui::identify(*this, id, label.get_text());
    signal_clicked().connect([perform = std::move(perform)] {
        // An empty function would throw when called; with this check the click does nothing.
        if (perform) perform();
    });
}

ViewerMenuBackButton::ViewerMenuBackButton(const std::string& labelKey, const std::string& id,
                                           std::function<void()> action) {
    squareButton(*this, "chevron.backward");
    ui::identify(*this, id, localized(labelKey));
    signal_clicked().connect([action = std::move(action)] {
        if (action) action();
    });
}

// The layout and the close action are moved into members, so the body below must read layout_ and
// close_, not the emptied parameters. A given text scale replaces the desktop's.
ViewerMenuPanel::ViewerMenuPanel(ViewerMenuLayout layout, std::optional<Back> back, const std::string& closeID,
                                 std::function<void()> close, Gtk::Widget& content, std::optional<double> textScale)
    : Glib::ObjectBase("VexaViewerMenuPanel"),
      layout_(std::move(layout)),
      close_(std::move(close)),
      scale_(textScale.value_or(ui::textScalingFactor())) {
    ui::installStyles();
    const bool history = layout_.kind == ViewerMenuLayout::Kind::pasteHistory;

    auto& header = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    header.set_valign(Gtk::Align::CENTER);
    if (back) {
        backButton_ = Gtk::make_managed<ViewerMenuBackButton>(back->labelKey, back->id, std::move(back->action));
        header.append(*backButton_);
    }
    // The role is fixed when a widget is made.
    const auto titleText = localized(history ? "paste.history.title" : layout_.titleKey);
    title_ = Gtk::manage(Glib::wrap(GTK_LABEL(g_object_new(GTK_TYPE_LABEL, "label", titleText.c_str(),
                                                           "accessible-role", GTK_ACCESSIBLE_ROLE_HEADING, nullptr))));
    title_->add_css_class("vexa-headline");
    title_->set_xalign(0);
    // Without a back button the title starts 12 in, the same margin an entry's row has.
    title_->set_margin_start(back ? 0 : 12);
    header.append(*title_);
    // An empty box that takes the spare width and so pushes the close button to the far end.
    auto& space = *Gtk::make_managed<Gtk::Box>();
    space.set_hexpand(true);
    header.append(space);
    closeButton_ = Gtk::make_managed<Gtk::Button>();
    squareButton(*closeButton_, "xmark");
    ui::identify(*closeButton_, closeID, localized("action.close"));
    closeButton_->signal_clicked().connect([this] {
        if (close_) close_();
    });
    header.append(*closeButton_);

    auto& stack = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    stack.append(header);
    stack.append(*Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL));
    content.set_hexpand(true);
    content.set_halign(Gtk::Align::FILL);
    if (history) {
        list_ = Gtk::make_managed<Gtk::ScrolledWindow>();
        // As tall as the entries, up to the limit; beyond it the list scrolls (see size_allocate_vfunc).
        list_->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::NEVER);
        // Without this the scrolled window would not pass the entries' natural height on as its
        // own.
        list_->set_propagate_natural_height(true);
        list_->set_max_content_height(listLimit());
        list_->set_child(content);
        // Set in this branch alone, together with list_; the null pointers of a menu make
        // size_allocate_vfunc skip the scrolling decision.
        content_ = &content;
        stack.append(*list_);
        stack.set_margin(padding);
        auto& surface = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
        surface.add_css_class("vexa-surface");
        surface.add_css_class("vexa-primary-text");
        surface.append(stack);
        body_ = &surface;
    } else {
        stack.append(content);
        stack.set_margin(padding);
        auto& scroller = *Gtk::make_managed<Gtk::ScrolledWindow>();
        scroller.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
        scroller.set_child(stack);
        body_ = &scroller;
    }
    // The panel is a bare widget without a child slot, so it parents the body itself and has to
    // unparent it in release().
    body_->set_parent(*this);

    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [this](guint key, guint, Gdk::ModifierType) {
            // Other keys travel on. Escape is consumed even when there is no close action.
            if (key != GDK_KEY_Escape) return false;
            if (close_) close_();
            return true;
        },
        false);
    add_controller(keys);
    // GTK may dispose of the widget while the wrapper still exists, and the body has to be
    // detached by then.
    signal_destroy().connect([this] { release(); });
}

ViewerMenuPanel::~ViewerMenuPanel() { release(); }

// The width is settled first and the height measured for it, so entries that wrap are counted at
// their real width.
Gtk::SizeRequestMode ViewerMenuPanel::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }

void ViewerMenuPanel::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                                    int& minimumBaseline, int& naturalBaseline) const {
    minimumBaseline = naturalBaseline = -1;
    minimum = natural = 0;
    // After release() the panel measures as 0 by 0.
    if (!body_) return;
    int ignored = 0;
    body_->measure(orientation, forSize, minimum, natural, ignored, ignored);
    const bool history = layout_.kind == ViewerMenuLayout::Kind::pasteHistory;
    if (orientation == Gtk::Orientation::HORIZONTAL) {
        // A history at an accessibility scale of 2 prefers 320 * 2 = 640; a menu, or a scale below
        // those sizes, stays at 320. The 0.5 rounds to the nearest whole number.
        const double widthScale = history && ui::isAccessibilitySize(scale_) ? scale_ : 1;
        natural = std::max(minimum, int(idealWidth * widthScale + 0.5));
    } else if (!history) {
        // The body's minimum wins over the requested height: with a minimum of 300 and a height of
        // 200 the panel asks for 300. The history keeps the body's own natural height.
        natural = std::max(minimum, layout_.height);
    }
}

// 264 at ordinary sizes; an accessibility scale of 1.5 gives 396. The constructor and the
// allocation share it so that the cap and the start of scrolling agree.
int ViewerMenuPanel::listLimit() const {
    const double scale = ui::isAccessibilitySize(scale_) ? scale_ : 1;
    return int(historyListLimit * scale + 0.5);
}

void ViewerMenuPanel::size_allocate_vfunc(int width, int height, int baseline) {
    if (list_ && content_) {
        // A scroll bar's own minimum would hold a short list taller than its entries: the list scrolls only
        // once the entries pass the limit.
        int minimum = 0, natural = 0, ignored = 0;
        // The entries are measured at the width they get inside the padding: 320 leaves 308. The
        // lower bound of 0 matters because GTK reads -1 as no width given.
        content_->measure(Gtk::Orientation::VERTICAL, std::max(0, width - 2 * padding), minimum, natural, ignored,
                          ignored);
        contentHeight_ = natural;
        // Entries exactly at the limit still fit: 264 does not scroll, 265 does.
        const auto policy = natural > listLimit() ? Gtk::PolicyType::AUTOMATIC : Gtk::PolicyType::NEVER;
        Gtk::PolicyType h, v;
        list_->get_policy(h, v);
        // A new policy asks for another layout, so it is set on a change and not at every
        // allocation.
        if (v != policy) list_->set_policy(Gtk::PolicyType::NEVER, policy);
    }
    if (body_) body_->size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
}

// Clearing body_ makes a second call harmless, whichever of the destroy signal and the destructor
// comes first.
void ViewerMenuPanel::release() {
    // Destroyed with its parent, the object may be gone before the wrapper.
    if (!gobj() || !GTK_IS_WIDGET(gobj())) return;
    if (body_) body_->unparent();
    body_ = nullptr;
}

}  // namespace vexa::ui
