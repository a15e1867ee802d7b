// The screen page shown with 1920 × 1080 pictures replaced at 60 per second, beside a plain picture
// widget given the same pictures in the same run: the frames each window painted per second. The page
// should paint at least 0.9 of the plain picture's rate. Needs a display: run under scripts/test-env.
//   stream view: <f> frames/s
//   plain picture: <f> frames/s
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/main_loop.h"
#include "base/user_defaults.h"
#include "screen/views/screen_stream_view.h"
#include "screen/views/testing/scripted_stream.h"

namespace {

using namespace vexa;
using namespace std::chrono_literals;

// Each picture is a gradient shifted by its index, so neighbours in the cycle differ and showing
// the next one changes what is drawn. The casts keep the low eight bits: at x = 250 in picture 1
// the first byte is 266, stored as 10.
std::vector<Glib::RefPtr<Gdk::Texture>> pictures(int count) {
    std::vector<Glib::RefPtr<Gdk::Texture>> out;
    constexpr int width = 1920, height = 1080;
    for (int n = 0; n < count; ++n) {
        std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                auto* p = &pixels[(std::size_t(y) * width + x) * 4];
                p[0] = std::uint8_t(x + n * 16);
                p[1] = std::uint8_t(y + n * 8);
                p[2] = std::uint8_t((x ^ y) + n);
                p[3] = 255;
            }
        // The row stride is 1920 × 4 = 7680 bytes, with no padding. Glib::Bytes::create copies the
        // pixels, so the texture doesn't depend on the vector, which is freed at the end of this
        // pass.
        out.push_back(Gdk::MemoryTexture::create(width, height, Gdk::MemoryTexture::Format::B8G8R8A8_PREMULTIPLIED,
                                                 Glib::Bytes::create(pixels.data(), pixels.size()), width * 4));
    }
    return out;
}

// Counts one window's finished frames. The frame clock emits on the main thread, which also reads
// the total, so a plain int is enough.
struct PaintCount {
    int frames = 0;
    static void after(GdkFrameClock*, gpointer data) { ++static_cast<PaintCount*>(data)->frames; }
};

}  // namespace

int main() {
    if (!gtk_init_check()) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    Gtk::init_gtkmm_internals();
    MainLoop::adoptCurrentThread();

    auto stream = std::make_shared<screen::views::testing::ScriptedStream>();
    const auto textures = pictures(8);
    stream->image.set(textures[0]);
    stream->controlChanged.emit();

    Gtk::Window pageWindow;
    pageWindow.set_default_size(960, 600);
    auto* page = Gtk::make_managed<screen::views::ScreenStreamView>(stream, UserDefaults::inMemory(),
                                                                    screen::views::ScreenStreamView::Options{});
    pageWindow.set_child(*page);
    pageWindow.present();

    Gtk::Window pictureWindow;
    pictureWindow.set_default_size(960, 600);
    Gtk::Picture picture;
    picture.set_paintable(textures[0]);
    pictureWindow.set_child(picture);
    pictureWindow.present();
    // The condition is never true, so this turns the loop for the full half second. Both windows
    // can then appear and settle before counting starts.
    MainLoop::runUntil([] { return false; }, 500ms);

    PaintCount pageFrames, pictureFrames;
    // A widget has a frame clock only once it is realized, so this comes after the windows are
    // presented, and null is still checked.
    auto* pageClock = gtk_widget_get_frame_clock(GTK_WIDGET(pageWindow.gobj()));
    auto* pictureClock = gtk_widget_get_frame_clock(GTK_WIDGET(pictureWindow.gobj()));
    if (!pageClock || !pictureClock) {
        std::fprintf(stderr, "no frame clock\n");
        return 1;
    }
    g_signal_connect(pageClock, "after-paint", G_CALLBACK(PaintCount::after), &pageFrames);
    g_signal_connect(pictureClock, "after-paint", G_CALLBACK(PaintCount::after), &pictureFrames);

    // Starts at 1 because picture 0 is already shown in both windows; the index then runs 2, 3 and
    // so on to 7, and back to 0.
    std::size_t next = 1;
    // One timer feeds both windows the same texture in the same callback, so neither gets more
    // changes than the other. The interval is whole milliseconds: 1000 / 60 gives 16.
    auto replace = Glib::signal_timeout().connect(
        [&] {
            const auto& texture = textures[next++ % textures.size()];
            stream->image.set(texture);
            picture.set_paintable(texture);
            return true;
        },
        1000 / 60);
    const auto start = std::chrono::steady_clock::now();
    MainLoop::runUntil([] { return false; }, 10s);
    // The rates divide by the time that really passed, not the nominal ten seconds: 590 frames in
    // 10.02 s print as 58.9.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    replace.disconnect();
    // The handlers hold pointers to counters on this stack frame, so they go before the counters
    // do; the data pointer picks out the handler.
    g_signal_handlers_disconnect_by_data(pageClock, &pageFrames);
    g_signal_handlers_disconnect_by_data(pictureClock, &pictureFrames);

    std::printf("stream view: %.1f frames/s\n", pageFrames.frames / seconds);
    std::printf("plain picture: %.1f frames/s\n", pictureFrames.frames / seconds);
    return 0;
}
