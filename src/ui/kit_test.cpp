/*
 * Checks the text-scale threshold for accessibility sizes and the mapping from symbol names to
 * icons. The symbol tests work in two steps: names must have an icon at all, and the symbols that
 * one control switches between must lead to different icons. Both are driven by tables, so
 * covering a new symbol or state means adding an entry.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::ui {
namespace {

TEST(AccessibilitySizes, FromOneAndAHalf) {
    // The threshold itself counts as an accessibility size: 1.49 is still below it and 1.5 is in.
    EXPECT_FALSE(isAccessibilitySize(1.0));
    EXPECT_FALSE(isAccessibilitySize(1.49));
    EXPECT_TRUE(isAccessibilitySize(1.5));
    EXPECT_TRUE(isAccessibilitySize(2));
}

TEST(Symbols, EverySymbolTheViewsUseHasAnIcon) {
    for (const char* symbol : {"timer",
                               "doc.on.clipboard",
                               "doc.on.doc",
                               "checkmark",
                               "checkmark.circle",
                               "checkmark.circle.fill",
                               "info.circle",
                               "desktopcomputer",
                               "laptopcomputer",
                               "rectangle.connected.to.line.below",
                               "ellipsis",
                               "questionmark",
                               "lock",
                               "xmark",
                               "exclamationmark.shield",
                               "qrcode",
                               "qrcode.viewfinder",
                               "chevron.backward",
                               "chevron.forward",
                               "chevron.down",
                               "clock"})
        EXPECT_TRUE(hasIconForSymbol(symbol)) << symbol;
    // An unknown name still yields an icon name, so the result of iconForSymbol alone does not
    // tell whether a symbol is mapped; hasIconForSymbol does.
    EXPECT_EQ(iconForSymbol("no.such.symbol"), "image-missing");
}

// The symbols one control shows in its different states: each has an icon, and no two of them share one,
// or the states look alike.
TEST(Symbols, TheStatesOfOneControlShowDifferentIcons) {
    // The name serves only the failure message, where it tells which row broke.
    struct Control {
        const char* name;
        std::vector<const char*> symbols;
    };
    // A control that gains a state needs its symbol added to its row. Symbols may recur in
    // different rows, as "globe" does, but not within one row.
    const Control controls[] = {
        {"terminal bell, on and off", {"bell.fill", "bell"}},
        {"device notification toggle, routed or not", {"bell.fill", "bell"}},
        {"copy button, copied or not", {"checkmark", "doc.on.doc"}},
        {"disclosure, open or closed", {"chevron.down", "chevron.forward"}},
        {"microphone toggle", {"mic.fill", "mic.slash"}},
        {"screen audio toggle", {"speaker.wave.2.fill", "speaker.slash"}},
        {"bookmark button, saved or not", {"bookmark.fill", "bookmark"}},
        {"browser tab pin, pinned or not", {"pin.fill", "pin"}},
        {"stop or reload", {"xmark", "arrow.clockwise"}},
        {"address security", {"lock.fill", "globe", "exclamationmark.triangle.fill", "desktopcomputer"}},
        {"NAT summary",
         {"checkmark.circle.fill", "arrow.left.arrow.right.circle.fill", "line.3.horizontal.decrease.circle",
          "arrow.triangle.branch", "questionmark.circle", "globe", "exclamationmark.circle", "arrow.clockwise"}},
        {"allowed network status", {"checkmark.circle.fill", "minus.circle"}},
        {"connection progress token", {"network", "doc.text", "ellipsis", "lock", "lock.fill"}},
        {"pairing link badge", {"ellipsis", "questionmark", "lock", "xmark"}},
        {"exchange method glyph", {"doc.on.clipboard", "qrcode"}},
        {"invitation method", {"qrcode", "ticket", "doc.on.doc"}},
        {"connection peer", {"rectangle.connected.to.line.below", "desktopcomputer", "iphone"}},
        {"connected badge", {"iphone", "laptopcomputer", "display.2", "person", "rectangle.connected.to.line.below"}},
        {"browser tab title", {"doc", "globe"}},
        {"tool tab kind", {"display", "globe", "folder"}},
    };
    for (const auto& control : controls) {
        // The set starts empty for each control, so two controls may share an icon and only a
        // clash inside one row fails.
        std::set<std::string> icons;
        for (const char* symbol : control.symbols) {
            // Needed beside the uniqueness check: a single unmapped symbol would get the fallback
            // icon, which differs from the others in its row and would pass as distinct.
            EXPECT_TRUE(hasIconForSymbol(symbol)) << control.name << ": " << symbol;
            // insert reports false in second when the icon is already in the set. If "bell.fill"
            // and "bell" led to the same icon, the first would go in and the second would fail
            // here, with the message naming the symbol and the shared icon.
            EXPECT_TRUE(icons.insert(iconForSymbol(symbol)).second)
                << control.name << ": " << symbol << " shows " << iconForSymbol(symbol) << " as another state does";
        }
    }
}

}  // namespace
}  // namespace vexa::ui
