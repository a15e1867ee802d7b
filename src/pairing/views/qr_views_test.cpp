/*
 * Checks the QR display, scanner, reader and camera in real windows, with pipelines that run for
 * real and a clock the tests move by hand. The part cycle and the start limit follow that clock,
 * while cameras work on their own threads and are waited for with MainLoop::runUntil. Three kinds
 * of source stand behind the camera: one that stays silent and can be made to report an error, one
 * that is fed picture by picture, and recorded images played in a loop. Codes are checked by
 * decoding what was drawn or recorded, and some tests need the command-line tools import, qrencode
 * and convert.
 */
#include "pairing/views/qr_views.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>

#include "base/strings.h"
#include "pairing/views/testing/views_fixture.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/x11_driver.h"

// Declared here: the X11 header's macros clash with the test framework's names.
extern "C" unsigned long gdk_x11_surface_get_xid(GdkSurface* surface);

namespace vexa::pairing::views {
namespace {

using namespace std::chrono_literals;
using testing::ViewsTest;

// A key-registration token whose body needs `parts` codes.
std::string registrationToken(std::size_t parts) {
    // One part gets a short body of 120 characters. More parts fill all chunks but the last and
    // leave 300 characters for that one, so two parts give chunk + 300.
    const std::size_t chunk = SignalQR::info(SignalQR::Kind::keyRegistration).chunkSize;
    std::string body;
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::size_t length = parts == 1 ? 120 : chunk * (parts - 1) + 300;
    // A fixed walk through the alphabet, the same on each run: i = 0, 1, 2, 3 picks the indices 0,
    // 7, 14, 22, which are A, H, O and W. The remainder by 64 stays clear of the array's closing
    // zero byte.
    for (std::size_t i = 0; i < length; ++i) body.push_back(alphabet[(i * 7 + i / 3) % 64]);
    return "VXXR1." + body;
}

// Decodes a PNG file.
std::vector<std::string> decodePng(const std::string& file) {
    // A file that cannot be loaded gives an empty list, and a picture the decoder fails on gives
    // "unreadable". Both differ from an expected code, and the test's message tells them apart.
    GError* error = nullptr;
    GdkTexture* texture = gdk_texture_new_from_filename(file.c_str(), &error);
    if (!texture) {
        g_clear_error(&error);
        return {};
    }
    const int width = gdk_texture_get_width(texture), height = gdk_texture_get_height(texture);
    // Four bytes per pixel, rows packed without padding. The grey value counts the green byte
    // twice, so white stays white: (255 + 2 × 255 + 255) / 4 = 255. The fourth byte is left out.
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
    gdk_texture_download(texture, bgra.data(), static_cast<gsize>(width) * 4);
    g_object_unref(texture);
    std::vector<std::uint8_t> gray(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < gray.size(); ++i)
        gray[i] = static_cast<std::uint8_t>((bgra[4 * i] + 2 * bgra[4 * i + 1] + bgra[4 * i + 2]) / 4);
    return decodeQRCodes(gray.data(), width, height, width).value_or(std::vector<std::string>{"unreadable"});
}

// Gives the shell's exit status, or -1 when the command did not end by exiting, for instance on a
// signal. A test that compares with 0 therefore fails in both cases.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ViewsTest, ABareTokenStaysAndATwoPartTokenCycles) {
    struct Case {
        const char* name;
        std::size_t parts;
        std::vector<int> shownParts;  // at 0, 0.55, 1.1 and 1.65 s
    };
    // A single text schedules no step, so the part stays 1 however far the clock moves. With two,
    // the index runs 0, 1, 0, 1 and the part is one more.
    const Case cases[] = {{"bare", 1, {1, 1, 1, 1}}, {"two-part", 2, {1, 2, 1, 2}}};
    for (const auto& c : cases) {
        auto& display = show(
            std::make_unique<SignalQRDisplay>(registrationToken(c.parts), SignalQR::Kind::keyRegistration, 448, clock),
            560);
        std::vector<int> seen{display.part()};
        for (int step = 0; step < 3; ++step) {
            // Exactly one interval: the step that falls due runs and schedules the next one from
            // there.
            clock->advance(550ms);
            seen.push_back(display.part());
        }
        EXPECT_EQ(seen, c.shownParts) << c.name;
        EXPECT_EQ(display.total(), static_cast<int>(c.parts)) << c.name;
        EXPECT_FALSE(display.error()) << c.name;
        EXPECT_TRUE(snapshot(std::string("pairing-qr-display-") + c.name + ".png"));
    }
}

TEST_F(ViewsTest, ATokenOfAnotherKindShowsTheHintInPlaceOfACode) {
    auto& display = show(std::make_unique<SignalQRDisplay>("VQI2.abc", SignalQR::Kind::keyRegistration, 448, clock));
    EXPECT_EQ(display.error(), localized("qr.scan.connection.hint"));
    // The kind is refused while the token is split into texts, before anything is drawn, so the
    // factor keeps its initial 0.
    EXPECT_EQ(display.pixelFactor(), 0);
    EXPECT_TRUE(snapshot("pairing-qr-display-invalid.png"));
}

// The code on screen, as the X server holds it, decodes to the text shown, at this run's GDK_SCALE.
TEST_F(ViewsTest, AScreenshotOfTheShownCodeDecodesToIt) {
    auto& display =
        show(std::make_unique<SignalQRDisplay>(registrationToken(2), SignalQR::Kind::keyRegistration, 300, clock), 560);
    catchUp();
    // What it drew has reached the server, where another client takes the screenshot.
    gdk_display_sync(gdk_display_get_default());
    // Read from the environment, so the same test serves at either scale: unset means 1, and the
    // scale-two test below runs it again with 2.
    const char* scale = std::getenv("GDK_SCALE");
    EXPECT_EQ(display.get_scale_factor(), scale ? std::atoi(scale) : 1);
    auto surface = window_->get_surface();
    // The window id can be asked only of an X11 surface, so any other backend stops the test here,
    // before the call.
    ASSERT_STREQ(G_OBJECT_TYPE_NAME(surface->gobj()), "GdkX11Toplevel");
    const auto xid = gdk_x11_surface_get_xid(surface->gobj());
    const auto file =
        (ui::testing::artifacts() / ("pairing-qr-screenshot-scale" + std::string(scale ? scale : "1") + ".png"))
            .string();
    ASSERT_EQ(run("import -window " + std::to_string(xid) + " " + file), 0);
    // The expected text comes from the display itself. The clock stands still, so the cycle cannot
    // move on between the screenshot and this comparison.
    EXPECT_EQ(decodePng(file), std::vector<std::string>{display.shownText()});
    EXPECT_GE(display.pixelFactor(), 1);
}

TEST(QRDisplayScale, AScreenshotDecodesAtScaleTwo) {
    // The scale is settled when GDK starts, so another one needs a new process. The link is
    // resolved here because within the shell command /proc/self would mean another process. The
    // filter picks just the screenshot test, which keeps the child from starting itself again. It
    // must follow that test's name, since a run that matches no test also exits with 0.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(run("GDK_SCALE=2 " + self + " --gtest_filter=ViewsTest.AScreenshotOfTheShownCodeDecodesToIt >/dev/null"),
              0);
}

// --- scanner ---------------------------------------------------------------------------------------------------

// A source that never produces a frame, kept so that a test can make it report an error. The camera
// makes it on its own queue, before the pipeline around it and its bus handler exist.
struct SilentSource {
    // Written on the camera's queue and read by the test, hence atomic.
    std::atomic<GstElement*> element = nullptr;
    CameraSource source() {
        CameraSource s;
        s.make = [this] {
            GstElement* made = gst_element_factory_make("appsrc", nullptr);
            g_object_set(made, "is-live", TRUE, nullptr);
            // The extra reference belongs to this struct and is given back in its destructor; the
            // one the element was made with goes to the camera. So the test can still use the
            // element after the camera has let go of its pipeline.
            element = GST_ELEMENT(gst_object_ref(made));
            return made;
        };
        return s;
    }
    // True once the camera set its pipeline going: the bus handler is in place before that, so an error
    // posted from now on reaches it (one posted earlier is lost with no bus to take it).
    bool started() const {
        GstElement* e = element.load();
        if (!e) return false;
        GstState state = GST_STATE_NULL;
        // A timeout of zero asks for the present state without waiting, so this can be polled from
        // the main loop.
        gst_element_get_state(e, &state, nullptr, 0);
        return state != GST_STATE_NULL;
    }
    ~SilentSource() {
        // Null when the camera did not get as far as making its source.
        if (GstElement* e = element.load()) gst_object_unref(e);
    }
};

TEST_F(ViewsTest, ScannerFailuresOnAFailingSource) {
    struct Case {
        const char* name;
        bool device;
        GQuark domain;
        int code;
        const char* message;
        const char* debug;
        std::string expected;
    };
    const std::string root = "VEXA";
    // Three ways to fail: no device at all, a device that refuses to open for want of permission,
    // and an error while running. The second is known by its code and debug text and gets the
    // settings hint; the third carries the pipeline's own message in its text.
    const Case cases[] = {
        {"no-device", false, 0, 0, "", "", localized("camera.none.available")},
        {"permission", true, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ_WRITE,
         "Could not open device '/dev/video0' for reading and writing.", "system error: Permission denied",
         localizedFormat("permission.camera.system.settings.hint", {applicationDisplayName()})},
        {"runtime", true, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Internal data stream error.", "",
         localizedFormat("camera.unavailable.reason", {"Internal data stream error."})},
    };
    for (const auto& c : cases) {
        SilentSource silent;
        auto source = silent.source();
        // Set on the copy of the source before the scanner takes it. It refers to the case of this
        // turn of the loop.
        source.hasDevice = [&] { return c.device; };
        auto& scanner = show(std::make_unique<QRScanner>(nullptr, source, clock), 400);
        scanner.set_size_request(360, 240);
        ASSERT_TRUE(MainLoop::runUntil([&] { return scanner.windowVisible(); }, 5s)) << c.name;
        // The domain 0 marks the case with nothing to post: the missing device alone has to bring
        // the failure.
        if (c.domain) {
            ASSERT_TRUE(MainLoop::runUntil([&] { return silent.started(); }, 5s));
            GstElement* element = silent.element.load();
            GError* error = g_error_new_literal(c.domain, c.code, c.message);
            // The message takes its own copy of the error, which is why the error is freed below,
            // while posting hands the message itself over.
            gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), error, c.debug));
            g_error_free(error);
        }
        ASSERT_TRUE(MainLoop::runUntil([&] { return scanner.status().kind == CameraStatusKind::failed; }, 5s))
            << c.name;
        EXPECT_EQ(scanner.status().message, c.expected) << c.name;
        // handle() stops the camera as soon as a failed status arrives, so the two are seen
        // together.
        EXPECT_FALSE(scanner.cameraRunning()) << c.name;
        // Try Again is a plain bordered button: its text is the button's, not the black page's white (which
        // on a light button cannot be read).
        auto* retry = dynamic_cast<Gtk::Button*>(ui::testing::findNamed(&scanner, "camera.retry", true));
        ASSERT_NE(retry, nullptr) << c.name;
        EXPECT_FALSE(retry->has_css_class("suggested-action")) << c.name;
        EXPECT_TRUE(retry->get_has_frame()) << c.name;
        auto* text = retry->get_child();
        ASSERT_NE(text, nullptr) << c.name;
        const auto button = retry->get_style_context()->get_color(), label = text->get_style_context()->get_color();
        EXPECT_TRUE(button.get_red() == label.get_red() && button.get_green() == label.get_green() &&
                    button.get_blue() == label.get_blue())
            << c.name << ": the label is " << label.to_string() << " on a button of " << button.to_string();
        EXPECT_TRUE(snapshot(std::string("pairing-scanner-") + c.name + ".png"));
    }
}

TEST_F(ViewsTest, ScannerGivesUpAfterTwelveSecondsRetriesAndStopsWhenHidden) {
    SilentSource silent;
    auto& scanner = show(std::make_unique<QRScanner>(nullptr, silent.source(), clock), 400);
    scanner.set_size_request(360, 240);
    ASSERT_TRUE(MainLoop::runUntil([&] { return scanner.cameraRunning(); }, 5s));
    EXPECT_EQ(scanner.status().kind, CameraStatusKind::starting);
    EXPECT_TRUE(snapshot("pairing-scanner-starting.png"));
    // One second short of the limit, and then exactly on it: the deadline falls due at 12 s, not
    // after.
    clock->advance(11s);
    EXPECT_EQ(scanner.status().kind, CameraStatusKind::starting);
    clock->advance(1s);
    EXPECT_EQ(scanner.status(), (CameraStatus{CameraStatusKind::failed, localized("camera.start.retry")}));
    EXPECT_FALSE(scanner.cameraRunning());
    EXPECT_TRUE(snapshot("pairing-scanner-start-limit.png"));

    // The retry runs at once because the window is visible, with a new camera and a deadline of
    // its own.
    press(scanner.retryButton());
    EXPECT_EQ(scanner.status().kind, CameraStatusKind::starting);
    EXPECT_TRUE(scanner.cameraRunning());
    EXPECT_EQ(scanner.retryCount(), 1);

    window_->hide();
    MainLoop::runUntil([&] { return !scanner.cameraRunning(); }, 10s);
    EXPECT_FALSE(scanner.cameraRunning());
    EXPECT_EQ(scanner.status().kind, CameraStatusKind::starting) << "hiding keeps the status";
    // Well past 12 s. Hiding cancelled the deadline along with the camera; had it stayed, the
    // status would turn to failed here.
    clock->advance(20s);
    EXPECT_EQ(scanner.status().kind, CameraStatusKind::starting) << "no limit runs while hidden";
    // Showing the window maps the scanner again, which starts a camera without a retry.
    window_->present();
    ASSERT_TRUE(MainLoop::runUntil([&] { return scanner.cameraRunning(); }, 5s));
}

TEST_F(ViewsTest, ARemovedDeviceInterruptsAndItsReturnStartsAgain) {
    SilentSource silent;
    auto source = silent.source();
    std::function<void(bool)> changed;
    bool stopped = false;
    // Stands in for the device monitor: the test keeps the scanner's callback and calls it itself.
    // The returned function records that the scanner stopped watching.
    source.watchDevices = [&](std::function<void(bool)> notify) -> std::function<void()> {
        changed = std::move(notify);
        return [&] { stopped = true; };
    };
    {
        auto& scanner = show(std::make_unique<QRScanner>(nullptr, source, clock), 400);
        ASSERT_TRUE(MainLoop::runUntil([&] { return scanner.cameraRunning(); }, 5s));
        // The calls run on the test's own thread, which is the main one, so the status can be read
        // right after each.
        changed(false);
        EXPECT_EQ(scanner.status().kind, CameraStatusKind::interrupted);
        EXPECT_FALSE(scanner.cameraRunning());
        EXPECT_TRUE(snapshot("pairing-scanner-interrupted.png"));
        changed(true);
        EXPECT_EQ(scanner.status().kind, CameraStatusKind::starting);
        EXPECT_TRUE(scanner.cameraRunning());
    }
    // Destroys the window and the scanner in it, whose destructor must stop the watching. The
    // inner block has ended by then, so the reference to the scanner is out of reach.
    window_.reset();
    EXPECT_TRUE(stopped);
}

// Grey pictures the test pushes one by one into a real pipeline, each stamped 0.1 s after the last.
struct PushedPictures {
    // A multiple of four, so GRAY8 rows need no padding and a whole picture is exactly 64 × 64 =
    // 4096 bytes.
    static constexpr int side = 64;
    std::atomic<GstElement*> element = nullptr;
    CameraSource source() {
        CameraSource s;
        s.make = [this] {
            GstElement* made = gst_element_factory_make("appsrc", nullptr);
            GstCaps* caps =
                gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "GRAY8", "width", G_TYPE_INT, side,
                                    "height", G_TYPE_INT, side, "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
            // Time format makes the pipeline go by the stamps that push() sets; the frame rate of
            // 0/1 declares that pictures come at no fixed rate.
            g_object_set(made, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", caps, nullptr);
            gst_caps_unref(caps);
            element = GST_ELEMENT(gst_object_ref(made));
            return made;
        };
        return s;
    }
    bool playing() const {
        GstElement* e = element.load();
        GstState state = GST_STATE_NULL;
        // Asks without waiting. A null element counts as not playing, so this can be polled before
        // the camera has made its source.
        return e && gst_element_get_state(e, &state, nullptr, 0) != GST_STATE_CHANGE_FAILURE &&
               state == GST_STATE_PLAYING;
    }
    // A blank picture of `bytes` bytes: fewer than side × side is a buffer shorter than its caps say.
    void push(std::size_t bytes) {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
        gst_buffer_memset(buffer, 0, 255, bytes);
        // Stamps run 0, 100, 200 ms and so on. The step must stay above the 0.08 s the camera
        // keeps between decoded frames, or some pictures would be passed over and the count of
        // analysed frames would fall behind.
        GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = pushed++ * 100 * GST_MSECOND;
        GstFlowReturn flow = GST_FLOW_OK;
        // The signal leaves the caller's reference alone, so the buffer is released here.
        g_signal_emit_by_name(element.load(), "push-buffer", buffer, &flow);
        gst_buffer_unref(buffer);
    }
    ~PushedPictures() {
        if (GstElement* e = element.load()) gst_object_unref(e);
    }
    GstClockTime pushed = 0;
};

TEST_F(ViewsTest, TenPicturesInARowThatCannotBeAnalysedFailTheCameraOnce) {
    PushedPictures pictures;
    std::vector<CameraStatus> statuses;
    // The camera is used without a scanner, so nothing stops it on failure and it goes on
    // analysing the pictures that follow. Events come on the main thread, so the list needs no
    // lock.
    auto camera = QRCamera::make(pictures.source(), [&](QRCamera&, const QRCamera::Event& event) {
        if (const auto* status = std::get_if<CameraStatus>(&event.value)) statuses.push_back(*status);
    });
    camera->start();
    ASSERT_TRUE(MainLoop::runUntil([&] { return pictures.playing(); }, 5s));
    const CameraStatus unreadable{CameraStatusKind::failed, localized("camera.image.unreadable")};
    // "s": a buffer a tenth the size its caps say, which cannot be mapped; "b": a whole blank picture, read
    // and holding no code, which resets the count.
    const std::string sequence = std::string(9, 's') + "b" + std::string(10, 's') + "sss" + "b" + std::string(9, 's');
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        const std::size_t whole = PushedPictures::side * PushedPictures::side;
        // 4096 / 10 = 409 bytes for a short picture. Positions 0 to 8 fail, 9 is read, 10 to 19
        // fail, and 19 is the tenth in a row. Three more failures, a read at 23 and nine failures
        // up to 32 add no second report.
        pictures.push(sequence[i] == 's' ? whole / 10 : whole);
        // Each picture is finished before the next is pushed, so position i always answers to i +
        // 1 analysed frames. The drain that follows lets the events reach the handler before they
        // are counted.
        ASSERT_TRUE(MainLoop::runUntil([&] { return camera->analysedFrames() == int(i + 1); }, 5s)) << i;
        MainLoop::drain();
        // Nine failures, a read, then the tenth failure in a row is told once; nine more after a read are not.
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), unreadable), i >= 19 ? 1 : 0) << i;
    }
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front().kind, CameraStatusKind::ready);
    camera->stop();
}

// The camera asks its source for 1920 × 1080, then 1280 × 720, and otherwise takes the source's own size.
TEST_F(ViewsTest, TheCameraAsksForTheLargerOfTwoPictureSizes) {
    struct Case {
        const char* source;  // a test picture limited to what the camera may choose from
        int width, height;
    };
    // The first source can give any size asked for. The second stops at 1280 × 720, so the larger
    // request cannot be met. The third has one fixed size that fits neither request, so its own is
    // taken.
    const Case cases[] = {
        {"videotestsrc is-live=true", 1920, 1080},
        {"videotestsrc is-live=true ! capsfilter caps=\"video/x-raw,width=[1,1280],height=[1,720]\"", 1280, 720},
        {"videotestsrc is-live=true ! capsfilter caps=\"video/x-raw,width=640,height=480\"", 640, 480},
    };
    for (const auto& c : cases) {
        CameraSource source;
        source.make = [&c] {
            GError* error = nullptr;
            // TRUE gives the bin outer pads for its unlinked ends, so the camera can link it like
            // a single element. A description that cannot be parsed gives null, which the camera
            // gets as a source that could not be made.
            GstElement* bin = gst_parse_bin_from_description(c.source, TRUE, &error);
            g_clear_error(&error);
            return bin;
        };
        // Only the first preview's size is kept. A failure text is kept beside it, so that a
        // timeout can say why no preview came.
        std::optional<std::pair<int, int>> seen;
        std::string failure;
        auto camera = QRCamera::make(source, [&](QRCamera&, const QRCamera::Event& event) {
            if (const auto* texture = std::get_if<Glib::RefPtr<Gdk::Texture>>(&event.value); texture && !seen)
                seen = std::pair{(*texture)->get_width(), (*texture)->get_height()};
            if (const auto* status = std::get_if<CameraStatus>(&event.value)) failure = status->message;
        });
        camera->start();
        ASSERT_TRUE(MainLoop::runUntil([&] { return seen.has_value(); }, 5s)) << c.source << ": " << failure;
        EXPECT_EQ(*seen, (std::pair{c.width, c.height})) << c.source;
        camera->stop();
    }
}

// --- recorded images --------------------------------------------------------------------------------------------

class RecordedImages : public ViewsTest {
protected:
    void SetUp() override {
        ViewsTest::SetUp();
        // The process id keeps test processes that run at the same time out of each other's
        // pictures.
        dir = std::filesystem::path(g_get_user_runtime_dir()) / ("vexa-qr-frames-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        ViewsTest::TearDown();
        // The files go last, after the base class has torn down, because a pipeline may loop over
        // them until then.
        std::filesystem::remove_all(dir);
    }
    // frame-NN.png: `text` as a QR code, changed by ImageMagick `effect`, on a 1024 × 1024 white canvas.
    void frame(const std::string& text, const std::string& effect) {
        const auto raw = dir / "raw.png";
        {
            std::ofstream out(dir / "text");
            // The text reaches qrencode through a file, so none of its characters can be taken by
            // the shell.
            out << text;
        }
        ASSERT_EQ(run("qrencode -l M -m 4 -s 4 -o " + raw.string() + " -r " + (dir / "text").string()), 0);
        char name[32];
        // Numbers run from 00 without a gap, as the source's frame-%02d pattern expects when it
        // steps from file to file.
        std::snprintf(name, sizeof name, "frame-%02d.png", frames++);
        // Rotating and resizing change the picture's size. The common canvas and colour type bring
        // the images back to one form, so the stream keeps its format from one to the next.
        ASSERT_EQ(run("convert " + raw.string() + " -background white " + effect +
                      " -gravity center -extent 1024x1024 -colorspace sRGB -type TrueColor " + (dir / name).string()),
                  0)
            << effect;
    }
    // The images play in real time, each for half a second, as a camera's pictures come: unpaced, they
    // came as fast as they decode, and a decoder that takes two pictures' time saw every other image
    // only, so a loop of four never showed it the rest.
    CameraSource source() {
        CameraSource s;
        const std::string pipeline = "multifilesrc location=" + (dir / "frame-%02d.png").string() +
                                     " loop=true caps=image/png,framerate=2/1 ! pngdec ! videoconvert"
                                     " ! identity sync=true";
        s.make = [pipeline] {
            GError* error = nullptr;
            GstElement* bin = gst_parse_bin_from_description(pipeline.c_str(), TRUE, &error);
            g_clear_error(&error);
            return bin;
        };
        return s;
    }

    std::filesystem::path dir;
    int frames = 0;
};

TEST_F(RecordedImages, EveryPartDecodesAndAfterTheTokenNothingMoreIsCalled) {
    // Three parts and one foreign code make four images, each altered in a different way or left
    // plain, so a round takes two seconds.
    const auto token = registrationToken(3);
    const auto parts = SignalQR::frames(token, SignalQR::Kind::keyRegistration);
    ASSERT_EQ(parts.size(), 3u);
    frame("VQI2.abcdef", "");  // a guest invitation: another kind
    frame(parts[0], "-rotate 17");
    frame(parts[1], "-resize 150%");
    frame(parts[2], "-attenuate 0.4 +noise Gaussian");
    // The recorded images themselves hold every code.
    const std::vector<std::string> expected{"VQI2.abcdef", parts[0], parts[1], parts[2]};
    // Decoded straight from the files first, so that a damaged image shows up here and not as a
    // camera that reads nothing.
    for (int i = 0; i < frames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame-%02d.png", i);
        EXPECT_EQ(decodePng((dir / name).string()), std::vector<std::string>{expected[static_cast<std::size_t>(i)]})
            << i;
    }
    std::vector<std::string> received;
    std::vector<std::string> messages;
    // Built but not yet shown, so its camera is not running. The listener on the line is in place
    // before the first code can arrive and misses no text.
    auto made = std::make_unique<SignalQRReader>(
        SignalQR::Kind::keyRegistration, 240, "Scan the code",
        [&](const std::string& text, SignalQR::Kind) { received.push_back(text); }, source(), clock);
    // The wrong kind is named on the reader's line before the parts complete the token.
    auto lines = made->line().property_label().signal_changed().connect(
        [&, line = &made->line()] { messages.push_back(line->get_text()); });
    auto& reader = show(std::move(made), 520);
    // Thirty seconds leave room for many rounds of the loop, since a code missed in one round
    // comes again in the next.
    ASSERT_TRUE(MainLoop::runUntil([&] { return !received.empty(); }, 30s));
    lines.disconnect();
    EXPECT_EQ(received, std::vector<std::string>{token});
    const auto named =
        localizedFormat("qr.scan.named.instructions", {SignalQR::title(SignalQR::Kind::guestInvitation)});
    EXPECT_NE(std::find(messages.begin(), messages.end(), named), messages.end());
    EXPECT_TRUE(reader.submitted());
    // Completing the token does not stop the scanner; the reader just turns away what follows.
    EXPECT_EQ(reader.scanner().status().kind, CameraStatusKind::ready);
    EXPECT_TRUE(snapshot("pairing-qr-reader-complete.png"));
    // The images keep looping: nothing further reaches the receiver in this time.
    settle(1500ms);
    // The 1.5 s waited cover about three more images. The count stays at 1 because receive()
    // returns early once the token was submitted.
    EXPECT_EQ(received.size(), 1u);
}

TEST_F(ViewsTest, TheCodesLinesShowInTheirTextStyles) {
    auto& cycling =
        show(std::make_unique<SignalQRDisplay>(registrationToken(2), SignalQR::Kind::keyRegistration, 300, clock));
    EXPECT_TRUE(ui::testing::showsInTextStyle(&cycling, localizedFormat("qr.scan.part.progress", {"1", "2"}),
                                              "vexa-footnote"));
    auto& refused = show(std::make_unique<SignalQRDisplay>("VQI2.abc", SignalQR::Kind::keyRegistration, 448, clock));
    EXPECT_TRUE(ui::testing::showsInTextStyle(&refused, localized("qr.scan.connection.hint"), "vexa-callout"));
    SilentSource silent;
    auto& reader = show(std::make_unique<SignalQRReader>(
        SignalQR::Kind::keyRegistration, 200, "", [](const std::string&, SignalQR::Kind) {}, silent.source(), clock));
    // Given to the reader directly, as the scanner would do it. One part of two puts the progress
    // text on a line that was hidden for want of an instruction.
    reader.receive(SignalQR::frames(registrationToken(2), SignalQR::Kind::keyRegistration)[0]);
    EXPECT_TRUE(ui::testing::showsInTextStyle(&reader, localizedFormat("qr.scan.progress", {"1", "2"}), "vexa-callout"));
}

TEST_F(ViewsTest, ReaderNamesAPartOfAnotherKindAndCountsParts) {
    const auto parts = SignalQR::frames(registrationToken(2), SignalQR::Kind::keyRegistration);
    SilentSource silent;
    int calls = 0;
    auto& reader = show(std::make_unique<SignalQRReader>(
        SignalQR::Kind::keyRegistration, 200, "", [&](const std::string&, SignalQR::Kind) { ++calls; }, silent.source(),
        clock));
    // A code of another kind is refused and does not count: after the first proper part the
    // message is gone and the line says 1 of 2.
    reader.receive("VQI2.abcdef");
    EXPECT_EQ(reader.line().get_text().raw(),
              localizedFormat("qr.scan.named.instructions", {SignalQR::title(SignalQR::Kind::guestInvitation)}));
    reader.receive(parts[0]);
    EXPECT_FALSE(reader.message());
    EXPECT_EQ(reader.line().get_text().raw(), localizedFormat("qr.scan.progress", {"1", "2"}));
    EXPECT_TRUE(snapshot("pairing-qr-reader-progress.png"));
    reader.receive(parts[1]);
    // The token was complete with the call before. A second full set of parts must not hand it on
    // again.
    reader.receive(parts[0]);
    reader.receive(parts[1]);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vexa::pairing::views
