/*
 * Builds the permission pickers, their notes and the row for a missing system permission. A picker
 * never adopts a click by itself: the click is undone on screen, the picked index is posted to the
 * owner, and the picker changes once the owner calls setSelection. That call and the constructor
 * both end in restyle, which gives each segment the style class of its state. Because setSelection
 * fires the same toggled signals as a user, a flag tells the two apart.
 */
#include "settings/views/permission_picker.h"

#include "base/main_loop.h"
#include "base/strings.h"
#include "ui/style_sheet.h"

namespace vexa::settings::views {

namespace {

// In pixels: the size at which a title is measured to decide whether its segment gets the
// "condensed" class.
constexpr double segmentFontSize = 11;

// The names must match the style sheet's classes. Plain has no class and gives nullptr, which
// restyle takes as nothing to add.
const char* stateClass(SegmentState state) {
    switch (state) {
        case SegmentState::selectedFirst:
            return "selected-first";
        case SegmentState::selectedSolid:
            return "selected-solid";
        case SegmentState::selectedTinted:
            return "selected-tinted";
        case SegmentState::plain:
            break;
    }
    return nullptr;
}

// Whether `title`, set at `size` pixels semibold in the label's font, fits one of `count` equal segments.
bool fitsSegment(Gtk::Label& label, const std::string& title, int count, double size) {
    // The track's padding and border, then each segment's padding and border (the style sheet's).
    const int room = (pickerWidth - 2 * 2 - 2 * 1) / std::max(count, 1) - 2 * 2 - 2 * 1;
    // With three segments the room is (146 - 4 - 2) / 3 = 46, less 6, so 40 pixels; with two it is
    // 70 - 6 = 64. The measuring is done on a layout of its own, so the label keeps its font.
    auto layout = label.create_pango_layout(title);
    auto font = label.get_pango_context()->get_font_description();
    // Pango takes the absolute size in its own units, PANGO_SCALE to a pixel.
    font.set_absolute_size(size * PANGO_SCALE);
    font.set_weight(Pango::Weight::SEMIBOLD);
    layout->set_font_description(font);
    int width = 0, height = 0;
    layout->get_pixel_size(width, height);
    return width <= room;
}

}  // namespace

// Of three segments the selected one is drawn as first, tinted or solid for index 0, 1 or 2. Of
// two, index 1 stays tinted, because solid needs more than two. A selection of -1 matches no
// index, so all are plain.
SegmentState segmentState(int index, int count, int selected) {
    if (index != selected) return SegmentState::plain;
    if (index == 0) return SegmentState::selectedFirst;
    if (index == count - 1 && count > 2) return SegmentState::selectedSolid;
    return SegmentState::selectedTinted;
}

MacPermissionPicker::MacPermissionPicker(const std::string& title, const std::vector<std::string>& options, Pick pick)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL), pick_(std::move(pick)) {
    ui::installStyles();
    add_css_class("vexa-picker");
    add_css_class("linked");
    // Equal segments across the fixed width: a title too long for its share is set smaller, down to 0.8 of
    // its size, and beyond that truncated.
    set_homogeneous(true);
    set_size_request(pickerWidth, -1);
    set_hexpand(false);
    set_halign(Gtk::Align::CENTER);
    gtk_accessible_update_property(GTK_ACCESSIBLE(gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, title.c_str(), -1);
    for (std::size_t i = 0; i < options.size(); ++i) {
        auto segment = std::make_unique<Gtk::ToggleButton>(options[i]);
        segment->set_hexpand(true);
        if (auto* label = dynamic_cast<Gtk::Label*>(segment->get_child())) {
            label->set_single_line_mode(true);
            label->set_ellipsize(Pango::EllipsizeMode::END);
            label->set_max_width_chars(1);  // its natural width never widens the picker
            if (!fitsSegment(*label, options[i], static_cast<int>(options.size()), segmentFontSize))
                segment->add_css_class("condensed");
        }
        // All segments join the first one's group, so activating one deactivates the other. Both
        // changes fire toggled, and the handler ignores the one that became inactive.
        if (!segments_.empty()) segment->set_group(*segments_.front());
        const int index = static_cast<int>(i);
        segment->signal_toggled().connect([this, index] { toggled(index); });
        append(*segment);
        segments_.push_back(std::move(segment));
    }
    restyle();
}

void MacPermissionPicker::setSelection(int index) {
    // Any index outside the options, not just -1, clears the selection.
    selection_ = index >= 0 && index < count() ? index : -1;
    // set_active fires toggled before it returns; without the flag, showing the owner's value
    // would be reported back to the owner as a new pick.
    updating_ = true;
    for (int i = 0; i < count(); ++i) segment(i).set_active(i == selection_);
    updating_ = false;
    restyle();
}

void MacPermissionPicker::toggled(int index) {
    if (updating_ || !segment(index).get_active()) return;
    // The owner's value decides what is shown: until it answers, the old selection stays.
    const int shown = selection_;
    // If 0 is selected and segment 2 is clicked, GTK has already activated 2; this puts 0 back,
    // and pick(2) follows on the next turn.
    setSelection(shown);
    // The posted task holds a copy of the callback and not `this`, so it can still run after the
    // picker is destroyed. An empty callback is allowed.
    auto pick = pick_;
    MainLoop::post([pick, index] {
        if (pick) pick(index);
    });
}

void MacPermissionPicker::restyle() {
    for (int i = 0; i < count(); ++i) {
        auto& s = segment(i);
        // All three classes come off first, since a segment may still carry the one from its
        // previous state.
        for (auto state : {SegmentState::selectedFirst, SegmentState::selectedSolid, SegmentState::selectedTinted})
            s.remove_css_class(stateClass(state));
        if (const char* name = stateClass(segmentState(i, count(), selection_))) s.add_css_class(name);
    }
}

MacServicePicker::MacServicePicker(const std::string& title, const std::string& interaction, Write write)
    : MacPermissionPicker(title, {localized("setting.off"), localized("control.view"), interaction},
                          [write](int index) {
                              // An index that maps to no level is dropped. setLevel goes the other
                              // way by casting the level to an index, so the order of the three
                              // options has to match the enum's values.
                              if (auto level = serviceLevel(index); level && write) write(*level);
                          }) {}

MacPermissionNote::MacPermissionNote(const std::string& key, bool strong)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 4), label_(localized(key)) {
    ui::installStyles();
    add_css_class("vexa-note");
    add_css_class("vexa-caption");
    if (strong) add_css_class("strong");
    set_size_request(pickerWidth, -1);
    set_halign(Gtk::Align::START);
    set_valign(Gtk::Align::START);
    if (strong) {
        symbol_.set_from_icon_name("dialog-warning-symbolic");
        // The icon only repeats what the strong style says, so it is hidden from assistive
        // technology and the text alone is read.
        gtk_accessible_update_state(GTK_ACCESSIBLE(symbol_.gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
        append(symbol_);
    }
    label_.set_wrap(true);
    // Keeps the natural width tiny, so a long text wraps at the picker's width instead of widening
    // the column.
    label_.set_max_width_chars(1);
    label_.set_hexpand(true);
    label_.set_xalign(0);
    append(label_);
}

ReceiverPermissionIssueRow::ReceiverPermissionIssueRow(ReceiverPermissionIssue issue, const std::string& text)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 6), label_(text) {
    label_.set_wrap(true);
    label_.set_xalign(0);
    append(label_);
    if (const auto url = settingsURL(issue)) {
        link_ = std::make_unique<Gtk::LinkButton>(*url, localized("settings.system.open"));
        // The false below connects the handler ahead of the button's default one, and returning
        // true stops that one, so the page is not opened twice.
        link_->signal_activate_link().connect(
            [page = *url] {
                openSettingsPage(page);
                return true;
            },
            false);
        append(*link_);
    }
}

}  // namespace vexa::settings::views
