// A test's own classes, keys and colours are its own: nothing here is flagged.
TEST(DemoView, Draws) {
    view.add_css_class("demo-test-only");
    EXPECT_EQ(localized("demo.test.only"), "demo.test.only");
    cr->set_source_rgb(1, 0, 0);
}
