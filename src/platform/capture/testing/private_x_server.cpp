/*
 * Runs a throwaway X display for tests and draws known pictures on it. Starting the server
 * rewrites DISPLAY, and the window, pointer and saver helpers connect through that variable, so
 * they reach the private server only while its object lives. Drawing and control requests are each
 * followed by a query whose reply is awaited: X handles one client's requests in order, so once
 * the reply is in, the earlier requests have been processed. Pictures are tightly packed BGRA,
 * four bytes a pixel.
 */
#include "platform/capture/testing/private_x_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace vexa::platform::capture::testing {

// Xvfb picks a free display number itself and writes it to the pipe, so the read below both learns
// the number and waits for startup. A 640 by 480 call asks for the screen "640x480x24", and an
// answer of "99" gives the display ":99".
std::unique_ptr<PrivateXServer> PrivateXServer::startXvfb(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd = std::to_string(fds[1]);
    const pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that dies
        close(fds[0]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        // -noreset: a server resets when its last client leaves, and a connection made meanwhile fails; the
        // code under test connects afresh for each question.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        // Reached only when Xvfb could not be executed. _exit skips the exit handlers and stdio
        // buffers inherited from the test process, and it closes the pipe, which ends the parent's
        // read.
        _exit(127);
    }
    // With the parent's write end still open, the read would never see end of file if Xvfb died
    // before answering.
    close(fds[1]);
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    std::unique_ptr<PrivateXServer> server(new PrivateXServer);
    // Set before the check for an empty number, so that the destructor also ends and reaps a child
    // that gave none.
    server->pid_ = pid;
    if (number.empty()) return nullptr;
    server->display_ = ":" + number;
    if (const char* old = std::getenv("DISPLAY")) {
        server->previous_ = old;
        server->hadPrevious_ = true;
    }
    setenv("DISPLAY", server->display_.c_str(), 1);
    return server;
}

// Each server puts back the DISPLAY it found, so nested ones have to go in reverse order of
// creation.
PrivateXServer::~PrivateXServer() {
    if (hadPrevious_) {
        setenv("DISPLAY", previous_.c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
    // A pid of -1 passed to kill would signal every process the user may signal. The wait leaves
    // no zombie behind.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

struct PatternWindow::State {
    xcb_connection_t* c = nullptr;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
    int width = 0, height = 0;
    std::uint8_t depth = 24;
};

// When the connection fails, the constructor returns early and ok() stays false.
PatternWindow::PatternWindow(const video::VideoImage& image, int x, int y) : state_(std::make_unique<State>()) {
    auto& s = *state_;
    int screenNumber = 0;
    s.c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(s.c)) return;
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(s.c)).data;
    s.depth = screen->root_depth;
    s.width = image.width;
    s.height = image.height;
    s.window = xcb_generate_id(s.c);
    // The values must follow the order of the mask's bits: background pixel first, then
    // override-redirect.
    const std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(s.c, XCB_COPY_FROM_PARENT, s.window, screen->root, std::int16_t(x), std::int16_t(y),
                      std::uint16_t(image.width), std::uint16_t(image.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    s.gc = xcb_generate_id(s.c);
    xcb_create_gc(s.c, s.gc, s.window, 0, nullptr);
    xcb_map_window(s.c, s.window);
    // The window has to be mapped before the picture is sent, since drawing into an unmapped
    // window is normally lost.
    free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));
    show(image);
    ok_ = true;
}

void PatternWindow::show(const video::VideoImage& image) {
    auto& s = *state_;
    // Keeps each request under the core protocol's limit of about 262,000 bytes. At width 640 that
    // is 93 rows, or 238,080 bytes, so 480 rows go out as five full strips and one of 15.
    const int rowsPerRequest = std::max(1, 60'000 / std::max(1, image.width));
    for (int row = 0; row < image.height; row += rowsPerRequest) {
        const int rows = std::min(rowsPerRequest, image.height - row);
        xcb_put_image(s.c, XCB_IMAGE_FORMAT_Z_PIXMAP, s.window, s.gc, std::uint16_t(image.width), std::uint16_t(rows),
                      0, std::int16_t(row), 0, s.depth, std::uint32_t(image.width * rows * 4),
                      &image.bgra[std::size_t(row) * image.width * 4]);
    }
    free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));
}

PatternWindow::~PatternWindow() {
    // xcb_connect returns an object even on failure, and that too must be disconnected; the window
    // id is still zero then.
    if (state_->c) {
        if (state_->window) xcb_destroy_window(state_->c, state_->window);
        xcb_flush(state_->c);
        xcb_disconnect(state_->c);
    }
}

void warpPointer(int x, int y) {
    int screenNumber = 0;
    auto* c = xcb_connect(nullptr, &screenNumber);
    if (!xcb_connection_has_error(c)) {
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        // With no source window the move is unconditional, and with the root as destination the
        // coordinates are absolute.
        xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, std::int16_t(x), std::int16_t(y));
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    xcb_disconnect(c);
}

void forceScreenSaver(bool on) {
    int screenNumber = 0;
    auto* c = xcb_connect(nullptr, &screenNumber);
    if (!xcb_connection_has_error(c)) {
        xcb_force_screen_saver(c, on ? XCB_SCREEN_SAVER_ACTIVE : XCB_SCREEN_SAVER_RESET);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    xcb_disconnect(c);
}

std::shared_ptr<video::VideoImage> testPattern(int w, int h, int shift) {
    auto image = std::make_shared<video::VideoImage>();
    image->width = w;
    image->height = h;
    image->bgra.resize(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            auto* p = &image->bgra[(std::size_t(y) * w + x) * 4];
            // Four vertical bands, moved left as shift grows. At width 640, x 160 is in band 1
            // with no shift, and x 0 is with a shift of 160.
            const int band = ((x + shift) * 4 / w) % 4;
            // Fixed values tell the bands apart and the ramps tell positions apart: at 640 by 480,
            // pixel (320, 240) is in band 2 with blue 127, green 200, red 60.
            p[0] = std::uint8_t(band == 0 ? 230 : band == 1 ? 40 : (y * 255 / h));
            p[1] = std::uint8_t(band == 2 ? 200 : (x * 255 / w));
            p[2] = std::uint8_t(band == 3 ? 220 : 60);
            p[3] = 255;
        }
    }
    return image;
}

}  // namespace vexa::platform::capture::testing
