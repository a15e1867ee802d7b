#include <gtest/gtest.h>

#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::ui {
namespace {

TEST(AccessibilitySizes, FromOneAndAHalf) {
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
    EXPECT_EQ(iconForSymbol("no.such.symbol"), "image-missing");
}

}  // namespace
}  // namespace vexa::ui
