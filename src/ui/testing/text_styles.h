#pragma once
// Whether a view shows a text in a named text style: the label showing it is set at the size of a label of
// that style's class, and at least as heavy. What is compared is the font the label's
// style gives, so a class that no rule sizes, or a view's own rule that undoes it, counts as the body. The
// style sheet is the one installed before the view was shown (ui::installStyles), as in the application.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <string>
#include <vector>

namespace vexa::ui::testing {

// The labels under `root` whose text is `text`, or, when none is, those whose text holds it (a text made
// from a format with arguments).
inline std::vector<Gtk::Label*> labelsShowing(Gtk::Widget* root, const std::string& text) {
    std::vector<Gtk::Label*> exact, holding;
    auto walk = [&](auto& self, Gtk::Widget* widget) -> void {
        if (auto* label = dynamic_cast<Gtk::Label*>(widget)) {
            const std::string shown = label->get_text();
            if (shown == text) exact.push_back(label);
            else if (!text.empty() && shown.find(text) != std::string::npos) holding.push_back(label);
        }
        for (auto* child = widget->get_first_child(); child; child = child->get_next_sibling()) self(self, child);
    };
    if (root) walk(walk, root);
    return exact.empty() ? holding : exact;
}

struct ShownFont {
    int size = -1;  // Pango units
    int weight = 0;
};

inline ShownFont shownFont(Gtk::Widget& widget) {
    const auto font = widget.get_pango_context()->get_font_description();
    return {font.get_size(), static_cast<int>(font.get_weight())};
}

// The font of the text style `styleClass` (for instance "vexa-callout"): every text style sets its own size,
// so a label of it standing alone shows it as it shows anywhere.
inline ShownFont textStyleFont(const char* styleClass) {
    Gtk::Label probe("probe");
    probe.add_css_class(styleClass);
    return shownFont(probe);
}

// Every label under `root` showing `text` is set in the text style `styleClass`.
inline ::testing::AssertionResult showsInTextStyle(Gtk::Widget* root, const std::string& text,
                                                   const char* styleClass) {
    const auto labels = labelsShowing(root, text);
    if (labels.empty()) return ::testing::AssertionFailure() << "no label shows \"" << text << "\"";
    Gtk::Label body("probe");
    const ShownFont plain = shownFont(body), styled = textStyleFont(styleClass);
    if (plain.size == styled.size && plain.weight == styled.weight)
        return ::testing::AssertionFailure() << "no rule of the style sheet sets " << styleClass;
    for (auto* label : labels) {
        const ShownFont shown = shownFont(*label);
        if (shown.size != styled.size || shown.weight < styled.weight)
            return ::testing::AssertionFailure()
                   << "\"" << text << "\" is set at " << shown.size / double(PANGO_SCALE) << " weight "
                   << shown.weight << ", " << styleClass << " at " << styled.size / double(PANGO_SCALE)
                   << " weight " << styled.weight;
    }
    return ::testing::AssertionSuccess();
}

// A row of a table of texts and the styles they show in.
struct TextStyleCase {
    std::string text;
    const char* styleClass;
};

inline void expectTextStyles(Gtk::Widget* root, const std::vector<TextStyleCase>& cases) {
    for (const auto& c : cases) EXPECT_TRUE(showsInTextStyle(root, c.text, c.styleClass));
}

}  // namespace vexa::ui::testing
