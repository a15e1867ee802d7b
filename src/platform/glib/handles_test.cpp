#include "platform/glib/handles.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>

namespace vexa::platform::glib {
namespace {

guint references(gpointer object) { return G_OBJECT(object)->ref_count; }

TEST(HandlesTest, RefCountsEveryOwnerAndReleasesOnce) {
    auto* raw = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
    bool finalized = false;
    g_object_weak_ref(
        raw, [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
    {
        auto owner = GObjectRef<GObject>::adopt(raw);  // takes the reference g_object_new gave
        EXPECT_EQ(references(raw), 1u);
        auto retained = GObjectRef<GObject>::retain(raw);
        EXPECT_EQ(references(raw), 2u);
        std::function<void()> posted = [copy = retained] {};  // a copy is a reference of its own
        EXPECT_EQ(references(raw), 3u);
        posted = nullptr;
        auto moved = std::move(retained);
        EXPECT_FALSE(retained);
        EXPECT_EQ(references(raw), 2u);
        moved.reset();
        moved.reset();  // twice: released once
        EXPECT_EQ(references(raw), 1u);
        owner = GObjectRef<GObject>::adopt(owner.release());  // handed over and back: no count changes
        EXPECT_EQ(references(raw), 1u);
        EXPECT_FALSE(finalized);
    }
    EXPECT_TRUE(finalized);
    EXPECT_FALSE(GObjectRef<GObject>::retain(nullptr));
}

TEST(HandlesTest, OutParametersOwnWhatTheCallFilledIn) {
    ErrorPtr error;
    auto* file = g_file_new_for_path("/nonexistent/vexa/handles");
    auto owned = GObjectRef<GFile>::adopt(file);
    char* contents = nullptr;
    EXPECT_FALSE(g_file_load_contents(owned.get(), nullptr, &contents, nullptr, nullptr, out(error)));
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
    // A call that fills nothing in leaves the handle empty, releasing what it held before.
    GError** slot = nullptr;
    {
        auto parameter = out(error);
        slot = parameter;
        EXPECT_EQ(*slot, nullptr);
    }
    EXPECT_FALSE(error);
}

}  // namespace
}  // namespace vexa::platform::glib
