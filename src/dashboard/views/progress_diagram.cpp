/*
 * Assembles the progress card once and then keeps it in step with each new progress value. update
 * stores the value and decides whether the picture has to be rebuilt or can be updated in place,
 * after which refresh rewrites the texts, glyph, dots and accessibility strings. The picture is
 * either a signal map or a hotspot diagram over a backdrop. pictureContent_ owns whichever is
 * present, while signalMap_ and hotspot_ merely point into it.
 */
#include "dashboard/views/progress_diagram.h"

#include "dashboard/palette.h"
#include "ui/style_sheet.h"
#include "ui/widgets.h"

namespace vexa::dashboard::views {

namespace {
const ConnectionGlyph::Colours stageColours{palette::activeTint, palette::activeTint, palette::activeTint, 0.09, 0.17};
}

// glyph_ is initialised from progress_, not from the parameter that has been moved from, so
// progress_ must stay declared before glyph_ in the class.
ConnectionProgressDiagram::ConnectionProgressDiagram(ConnectionProgress progress, std::string peerName,
                                                     std::string peerSymbol, std::optional<bool> accessibilitySize)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      progress_(std::move(progress)),
      peerName_(std::move(peerName)),
      peerSymbol_(std::move(peerSymbol)),
      glyph_(stageSymbol(progress_.stage), 30, stageColours) {
    ui::installStyles();
    add_css_class("status-card");
    set_overflow(Gtk::Overflow::HIDDEN);
    set_name("connection.progress.diagram");
    picture_.set_hexpand(true);
    append(picture_);
    divider_.add_css_class("status-divider");
    append(divider_);

    row_.set_valign(Gtk::Align::START);
    row_.set_margin(12);
    glyph_.set_valign(Gtk::Align::START);
    row_.append(glyph_);
    title_.add_css_class("status-stage-title");
    title_.add_css_class("vexa-subheadline");
    fallback_.add_css_class("vexa-caption");
    fallback_.set_name("connection.progress.fallback");
    {
        Pango::AttrList medium;
        auto weight = Pango::Attribute::create_attr_weight(Pango::Weight::MEDIUM);
        medium.insert(weight);
        fallback_.set_attributes(medium);
    }
    hint_.add_css_class("vexa-caption");
    hint_.add_css_class("status-muted");
    for (auto* label : {&title_, &fallback_, &hint_}) {
        label->set_xalign(0);
        label->set_wrap(true);
        texts_.append(*label);
    }
    texts_.set_hexpand(true);
    row_.append(texts_);
    // The text size is read once, here, unless the caller passes a value. A card that starts
    // without dots never gains them later.
    const bool accessible = accessibilitySize.value_or(ui::isAccessibilitySize(ui::textScalingFactor()));
    if (!accessible) {
        // The width is 38: five dots of 4, 6 more for the current one, which is 10 wide, and four
        // gaps of 3. A change to the sizes in the draw function has to be made here too.
        dots_ = Gtk::make_managed<DrawnArea>(5 * 4 + 6 + 4 * 3, 4, nullptr);
        dots_->set_valign(Gtk::Align::START);
        dots_->set_margin_top(8);
        // Reads progress_ at drawing time, so a queued redraw is enough to show a new stage. With
        // step 2 the dots start at 0, 7, 14, 27 and 34. The first three are green, the third is
        // the wide one, and the last ends at 38.
        dots_->setDraw([this](GtkSnapshot* snapshot, double, double) {
            const int step = stageStepIndex(progress_.stage);
            double x = 0;
            for (int i = 0; i < 5; ++i) {
                const double w = i == step ? 10 : 4;
                const auto colour = paletteColour(*this, i <= step ? palette::connectedGreen : palette::strongBorder);
                drawRoundedBox(snapshot, x, 0, w, 4, 2, colour, colour, 0);
                x += w + 3;
            }
        });
        ui::hideFromAccessibility(*dots_);
        row_.append(*dots_);
    }
    append(row_);
    // Assistive technology gets the whole state from the label and value that refresh sets on the
    // card, so the parts are hidden to keep them from being read out as well.
    for (Gtk::Widget* child : {static_cast<Gtk::Widget*>(&picture_), static_cast<Gtk::Widget*>(&row_)})
        ui::hideFromAccessibility(*child);
    rebuildPicture();
    refresh();
}

std::optional<std::string> ConnectionProgressDiagram::fallback() const {
    if (!fallback_.get_visible()) return std::nullopt;
    return fallback_.get_text();
}

void ConnectionProgressDiagram::update(ConnectionProgress progress, std::string peerName, std::string peerSymbol) {
    // The comparison has to come before progress_ is overwritten, or it would compare the new
    // value with itself. A change of peer name or symbol alone leaves this false, and the running
    // picture is updated without restarting.
    const bool newPicture = progress.stage != progress_.stage || progress.method != progress_.method ||
                            progress.usesSTUN != progress_.usesSTUN;
    progress_ = std::move(progress);
    peerName_ = std::move(peerName);
    peerSymbol_ = std::move(peerSymbol);
    if (newPicture) {
        rebuildPicture();
    } else if (signalMap_) {
        signalMap_->update(progress_, peerName_, peerSymbol_);
    } else if (hotspot_) {
        // The dereference relies on rebuildPicture, which sets hotspot_ only when the method has a
        // localRoute. A differing method takes the rebuild branch above and does not get here.
        hotspot_->update({progress_.stage, peerName_, peerSymbol_, *progress_.method.localRoute, {}, {}});
    }
    refresh();
}

void ConnectionProgressDiagram::rebuildPicture() {
    // The stage is the picture's identity: a new one starts its animation afresh.
    if (pictureContent_) picture_.remove(*pictureContent_);
    // Destroying the old content takes the widgets inside it along, so both plain pointers are
    // cleared at once. Just one of them is set again below.
    pictureContent_.reset();
    signalMap_ = nullptr;
    hotspot_ = nullptr;
    // Both conditions are needed: a local method that has no route yet gets the signal map.
    if (progress_.method.kind == OutgoingSignalingMethod::Kind::local && progress_.method.localRoute) {
        auto overlay = std::make_unique<Gtk::Overlay>();
        auto* backdrop = Gtk::make_managed<DrawnArea>(1, 1, nullptr);
        // The raw pointer is captured by a function that the backdrop itself holds, and it
        // supplies the widget the drawing takes its context from.
        backdrop->setDraw(
            [backdrop](GtkSnapshot* s, double w, double h) { drawSignalMapBackdrop(s, *backdrop, w, h); });
        backdrop->set_hexpand(true);
        backdrop->set_vexpand(true);
        overlay->set_child(*backdrop);
        hotspot_ = Gtk::make_managed<HotspotPeerDiagram>(
            HotspotPeerDiagram::Inputs{progress_.stage, peerName_, peerSymbol_, *progress_.method.localRoute, {}, {}});
        hotspot_->set_hexpand(true);
        overlay->add_overlay(*hotspot_);
        // An overlay normally takes its size from its main child alone, here a backdrop that asks
        // for 1 by 1. Measuring the hotspot diagram too gives the picture the height it needs.
        overlay->set_measure_overlay(*hotspot_, true);
        pictureContent_ = std::move(overlay);
    } else {
        auto map = std::make_unique<SignalMapView>(progress_, peerName_, peerSymbol_);
        signalMap_ = map.get();
        pictureContent_ = std::move(map);
    }
    pictureContent_->set_hexpand(true);
    picture_.append(*pictureContent_);
}

void ConnectionProgressDiagram::refresh() {
    glyph_.set(stageSymbol(progress_.stage), stageColours);
    title_.set_text(stageTitle(progress_.stage));
    const auto line = fallbackLine(progress_);
    fallback_.set_text(line.value_or(""));
    // Hiding the empty label keeps it from taking up a row, and this flag is also what fallback()
    // reads to tell no line from a line of text.
    fallback_.set_visible(line.has_value());
    hint_.set_text(stageHint(progress_));
    if (dots_) dots_->queue_draw();
    ui::accessibleLabel(*this, progressAccessibilityLabel(peerName_));
    ui::accessibleValue(*this, progressAccessibilityValue(progress_));
}

}  // namespace vexa::dashboard::views
