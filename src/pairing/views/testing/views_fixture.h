#pragma once
// The pairing views in a window of the test display: the window fixture with GStreamer started too, for
// the camera scanner.
#include <gst/gst.h>

#include "ui/testing/window_fixture.h"

namespace vexa::pairing::views::testing {

class ViewsTest : public ui::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        gst_init(nullptr, nullptr);
    }
};

}  // namespace vexa::pairing::views::testing
