// The terminal text actions: the size and clipboard-type rules as tables, the image file rules on disk,
// and copy and paste on a real terminal page with a local bash under the test display.
#include "app/views/text_actions.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>

#include "base/app_identity.h"
#include "base/bytes.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "files/host/terminal_image.h"
#include "terminal/views/testing/jpeg_pictures.h"
#include "terminal/views/testing/terminal_e2e_fixture.h"
#include "ui/testing/clipboard.h"
#include "ui/testing/png_capture.h"
#include "workspace/testing/workspace_fixture.h"

namespace vexa::app::views {
namespace {

using terminal::testing::jpegHeaderClaiming;
using terminal::testing::jpegOf;

// Sizes already outside the range have to come back into it rather than move one step from where
// they stand, whichever command is used.
TEST(TerminalTextSize, EnlargingAndReducingStayWithinFourToThirtyTwo) {
    struct Case {
        int size, enlarged, reduced;
    };
    // From 40 both commands give 32: 41 and 39 are each above the upper bound. From 1 both give 4,
    // since 2 and 0 are each below the lower one. 31 and 32 show that the upper bound itself can
    // be reached and is then kept.
    const Case cases[] = {{13, 14, 12}, {32, 32, 31}, {4, 5, 4}, {40, 32, 32}, {1, 4, 4}, {31, 32, 30}};
    for (const auto& c : cases) {
        EXPECT_EQ(enlargedTextSize(c.size), c.enlarged) << c.size;
        EXPECT_EQ(reducedTextSize(c.size), c.reduced) << c.size;
    }
}

TEST(PasteboardImage, PNGThenTIFFThenTheFirstOtherImage) {
    struct Case {
        std::vector<std::string> types;
        std::optional<std::string> chosen;
    };
    // PNG and TIFF win wherever they stand in the list, while among the other image types the
    // order offered decides: JPEG before BMP. A bare "image/" names no format, so it counts as no
    // image, like an empty list.
    const Case cases[] = {
        {{"text/plain", "image/tiff", "image/png"}, "image/png"},
        {{"image/jpeg", "image/tiff"}, "image/tiff"},
        {{"text/plain", "image/jpeg", "image/bmp"}, "image/jpeg"},
        {{"text/plain;charset=utf-8", "text/uri-list"}, std::nullopt},
        {{"image/"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pasteboardImageType(c.types), c.chosen);
}

// Every byte is 0x80, so the picture is one half-transparent grey. The result is the encoder's own
// output, which lets the tests compare a stored file with it byte for byte.
Bytes pngOf(int width, int height) {
    // The cast comes first so that the whole product is computed as size_t and not as int.
    std::vector<guchar> pixels(static_cast<std::size_t>(width) * height * 4, 0x80);
    GBytes* bytes = g_bytes_new(pixels.data(), pixels.size());
    GdkTexture* texture = gdk_memory_texture_new(width, height, GDK_MEMORY_R8G8B8A8, bytes, width * 4);
    // The texture holds its own reference to the pixel data, so this one can go before the texture
    // is encoded.
    g_bytes_unref(bytes);
    GBytes* png = gdk_texture_save_to_png_bytes(texture);
    g_object_unref(texture);
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(png, &size));
    Bytes out(data, data + size);
    g_bytes_unref(png);
    return out;
}

// "VEXA-" + an upper-case UUID + ".png".
bool isPastedImageName(const std::string& name) {
    const std::string prefix = "VEXA-", suffix = ".png";
    // No tail of the prefix equals a start of the suffix, so a name passing both checks has at
    // least 9 characters and the length computed below cannot wrap. "VEXA-.png" leaves an empty
    // middle, which then has to fail as a UUID.
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    const auto middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const auto id = Uuid::parse(middle);
    // Parsing alone could accept another spelling of the same id; comparing with its printed form
    // accepts just the canonical one.
    return id && id->string() == middle;
}

// Emptied before use, because a run that stopped early may have left files behind and the tests
// count what is in the folder. Each caller passes a name of its own and removes the folder at its
// end.
std::filesystem::path scratchFolder(const char* name) {
    auto folder = std::filesystem::path(g_get_user_runtime_dir()) / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

TEST(TerminalImageFiles, EachPasteWritesANewUniquelyNamedPNG) {
    const auto folder = scratchFolder("vexa-text-actions-files");
    // The same picture is written twice, so the names cannot come from its content: each write
    // needs a fresh id.
    const Bytes image = pngOf(3, 2);
    const auto first = writeTerminalImage(image, folder);
    const auto second = writeTerminalImage(image, folder);
    EXPECT_NE(first, second);
    for (const auto& file : {first, second}) {
        EXPECT_TRUE(isPastedImageName(file.filename().string())) << file;
        std::ifstream in(file, std::ios::binary);
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), image);
    }
    std::filesystem::remove_all(folder);
}

TEST(TerminalImageFiles, DataThatIsNoImageWritesNothing) {
    const auto folder = scratchFolder("vexa-text-actions-bad");
    // The third input is a run of zero bytes, three fewer than a small PNG has, and not a
    // shortened PNG: the parentheses choose the count-and-value constructor.
    const std::optional<Bytes> inputs[] = {std::nullopt, Bytes{'n', 'o', 'p', 'e'}, Bytes(pngOf(2, 2).size() - 3, 0)};
    for (const auto& input : inputs) EXPECT_ANY_THROW(writeTerminalImage(input, folder));
    // A refused input must leave no empty or half-written file either, so the data has to be
    // accepted before a file remains in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::filesystem::remove_all(folder);
}

TEST(TerminalImageFiles, TheFolderIsPrivateUnderTheCacheFolderAndTheBundleIdentifier) {
    const auto cache = scratchFolder("vexa-text-actions-cache");
    const char* saved = std::getenv("XDG_CACHE_HOME");
    // Copied because the pointer from getenv may no longer be valid after setenv. Afterwards
    // `saved` serves only to tell whether the variable was set at all.
    const std::string before = saved ? saved : "";
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    const auto folder = terminalImagesDirectory();
    // Restored before the first check, since a failing ASSERT leaves the test at once and later
    // tests in the process would see the scratch folder.
    if (saved) setenv("XDG_CACHE_HOME", before.c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(folder, cache / bundleIdentifier() / "TerminalImages");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions:
    // everything for the owner, nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::filesystem::remove_all(cache);
}

Bytes tiffOf(int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x3080c0ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    // The first nullptr declines the error details, the second ends the list of save options. The
    // buffer is allocated by the library and is released with g_free once copied.
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "tiff", nullptr, nullptr));
    g_object_unref(pixbuf);
    Bytes tiff(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return tiff;
}

// The pixbuf is a reference the receiver must release; it stays null when the loader produced no
// picture.
struct Decoded {
    int width = 0, height = 0;
    GdkPixbuf* pixbuf = nullptr;
};
Decoded decodePNG(const Bytes& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    Decoded out;
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
        // The loader owns the pixbuf it hands out, so a reference is taken here to keep the pixels
        // alive after the loader is released below.
        out = {gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), GDK_PIXBUF(g_object_ref(pixbuf))};
    }
    g_object_unref(loader);
    return out;
}

// A PNG of exactly `size` bytes: a small picture with a text chunk that fills it up (text is never read).
Bytes pngOfSize(std::size_t size) {
    Bytes png = pngOf(4, 4);
    // A PNG ends with the IEND chunk, which is 12 bytes: length, type and checksum of 4 each, and
    // no data. The filler goes in front of it, as nothing may follow IEND.
    const std::size_t iend = png.size() - 12;
    // The new chunk costs 12 bytes besides its data. If the picture took 100 bytes and 1000 were
    // wanted, the fill would be 888 and the chunk 900. The size asked for must exceed the picture
    // by at least 14, or the subtraction wraps or the keyword below has no room.
    const std::size_t fill = size - png.size() - 12;
    // PNG stores the length with the highest byte first, and it counts the data alone, without
    // type and checksum.
    Bytes chunk = {std::uint8_t(fill >> 24), std::uint8_t(fill >> 16), std::uint8_t(fill >> 8), std::uint8_t(fill),
                   't', 'E', 'X', 't'};
    chunk.resize(chunk.size() + fill, 'a');
    // Offset 8 is the first data byte, after length and type. A tEXt chunk must begin with a
    // keyword and a zero byte, here the one-letter keyword "k".
    chunk[8] = 'k';
    chunk[9] = 0;
    // The checksum covers type and data but not the length, hence the 4 bytes skipped. The inner
    // call returns zlib's starting value.
    const auto crc = crc32(crc32(0, nullptr, 0), chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
    for (int shift : {24, 16, 8, 0}) chunk.push_back(std::uint8_t(crc >> shift));
    png.insert(png.begin() + static_cast<std::ptrdiff_t>(iend), chunk.begin(), chunk.end());
    return png;
}

// Turns each outcome into a word so that one table can hold successes and refusals alike. An
// exception of any other kind passes through and fails the test.
std::string failureKey(const std::optional<Bytes>& data, const std::shared_ptr<CancelState>& cancel = nullptr) {
    try {
        convertTerminalImage(data, cancel);
        return "converted";
    } catch (const KeyedError& e) {
        return e.key();
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const std::system_error&) {
        return "system";
    }
}

TEST(TerminalImageConversion, RefusalsNameTheirReasonAndAHugePictureIsRefusedFromItsHeaderAlone) {
    auto cancelled = std::make_shared<CancelState>();
    // Set before the conversion begins, so a picture that would otherwise convert must end in the
    // cancellation.
    cancelled->cancel();
    const Bytes picture = jpegOf(64, 48);
    const Bytes png = pngOf(64, 64);
    struct Case {
        const char* name;
        std::optional<Bytes> data;
        std::shared_ptr<CancelState> cancel;
        std::string key;
    };
    // 8001 x 5000 is 40,005,000 pixels, just over the limit, and the swapped sides show that the
    // product counts. The PNG cut at 60 bytes still has its whole header, as signature and IHDR
    // take 33, so a readable header is not enough. The two large PNGs show that the byte limit is
    // inclusive: 33,554,432 passes and one more is refused.
    const Case cases[] = {
        {"absent data", std::nullopt, nullptr, "system"},
        {"no picture", Bytes{'G', 'I', 'F', '8', '?'}, nullptr, "paste.image.unreadable"},
        {"a PNG cut short", Bytes(png.begin(), png.begin() + 60), nullptr, "paste.image.unreadable"},
        {"a JPEG cut short", Bytes(picture.begin(), picture.begin() + 400), nullptr, "paste.image.unreadable"},
        // Only its header exists: read in full first, it would be unreadable instead.
        {"8001 x 5000 header", jpegHeaderClaiming(8001, 5000), nullptr, "paste.image.dimensions.too.large"},
        {"5000 x 8001 header", jpegHeaderClaiming(5000, 8001), nullptr, "paste.image.dimensions.too.large"},
        {"a small JPEG", picture, nullptr, "converted"},
        {"a TIFF, as image editors offer one", tiffOf(30, 20), nullptr, "converted"},
        {"a cancelled paste", picture, cancelled, "cancelled"},
        {"a PNG of 32 MiB", pngOfSize(kMaximumTerminalImageBytes), nullptr, "converted"},
        {"a PNG one byte over", pngOfSize(kMaximumTerminalImageBytes + 1), nullptr, "files.terminal.image.too.large"},
    };
    for (const auto& c : cases) EXPECT_EQ(failureKey(c.data, c.cancel), c.key) << c.name;
}

TEST(TerminalImageConversion, APhotographIsTurnedUprightAtItsFullSize) {
    struct Case {
        std::optional<int> orientation;
        int width, height;
        bool stacked;   // the halves lie above each other, else side by side
        bool redFirst;  // red on top or on the left
    };
    // 6: the camera was turned a quarter clockwise; 8: a quarter the other way; 1: upright already.
    const Case cases[] = {{std::nullopt, 40, 20, false, true},
                          {1, 40, 20, false, true},
                          {6, 20, 40, true, true},
                          {8, 20, 40, true, false}};
    for (const auto& c : cases) {
        // The stored picture is 40 x 20 with red on the left and blue on the right. Tag 6 moves
        // its left edge to the top, tag 8 to the bottom, and both swap the sides to 20 x 40.
        const Bytes png = convertTerminalImage(jpegOf(40, 20, c.orientation));
        // The result must also pass the check of the files module, the one for terminal images on
        // the host side.
        ASSERT_TRUE(files::isAcceptableTerminalImage(png));
        const auto decoded = decodePNG(png);
        ASSERT_TRUE(decoded.pixbuf);
        EXPECT_EQ(decoded.width, c.width) << c.orientation.value_or(0);
        EXPECT_EQ(decoded.height, c.height) << c.orientation.value_or(0);
        // Both come from the pixbuf because the PNG may or may not carry alpha and its rows may be
        // padded.
        const int channels = gdk_pixbuf_get_n_channels(decoded.pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(decoded.pixbuf);
        const guchar* pixels = gdk_pixbuf_get_pixels(decoded.pixbuf);
        // The first corner, and the corner across the red and blue halves from it.
        const guchar* first = pixels + 2 * stride + 2 * channels;
        // Side by side, 40 x 20 gives the point (37, 2); stacked, 20 x 40 gives (2, 37). Staying
        // two pixels inside keeps clear of the edges.
        const int farX = c.stacked ? 2 : decoded.width - 3, farY = c.stacked ? decoded.height - 3 : 2;
        const guchar* far = pixels + farY * stride + farX * channels;
        // JPEG is lossy, so the test asks which of red (channel 0) and blue (channel 2) is
        // stronger instead of expecting exact values.
        EXPECT_EQ(first[0] > first[2], c.redFirst) << c.orientation.value_or(0);
        EXPECT_EQ(far[2] > far[0], c.redFirst) << c.orientation.value_or(0);
        g_object_unref(decoded.pixbuf);
    }
}

TEST(TerminalImageConversion, FortyMillionPixelsAreConverted) {
    // Exactly 40,000,000 pixels, so the limit is inclusive. The picture is complete, unlike the
    // bare headers above, and therefore takes the full path of decoding and encoding.
    const Bytes png = convertTerminalImage(jpegOf(8000, 5000));
    const auto decoded = decodePNG(png);
    ASSERT_TRUE(decoded.pixbuf);
    EXPECT_EQ(decoded.width, 8000);
    EXPECT_EQ(decoded.height, 5000);
    g_object_unref(decoded.pixbuf);
}

class TextActionsFind : public workspace::testing::WorkspaceFixture {};

TEST_F(TextActionsFind, FindGoesToTheBrowserWithAPageOrElseToTheTerminalWithADisplay) {
    auto w = window();
    // Captured by reference below, so the test changes what the next command finds without
    // creating the actions again.
    std::optional<TerminalTextActions::BrowserFindTarget> browser;
    int browserTabs = 0;
    const auto application = UserDefaults::inMemory();
    auto actions = TerminalTextActions::create({
        .workspace = [&] { return w; },
        .selectedBrowserTabs = [&] { return browser; },
        .application = application,
    });
    std::vector<std::pair<std::string, std::string>> posts;  // (name, action), on the application's centre
    std::vector<const void*> objects;
    auto record = [&](const char* name) {
        // `name` is captured by value because it is a parameter of this lambda and would be gone
        // when a notification arrives; the lists outlive the observers and are captured by
        // reference.
        return application->notifications().observe(name, nullptr, [&, name](const Notification& n) {
            // The cast throws unless the user information is exactly a FindAction, so the
            // payload's type is checked along with its word.
            posts.emplace_back(name, std::any_cast<FindAction>(n.userInfo).at("action"));
            objects.push_back(n.object);
        });
    };
    auto terminalPosts = record(kTerminalSearchAction);
    auto browserPosts = record(kBrowserFindAction);

    // A workspace exists but has no terminal yet, and that alone must not cause a post.
    actions->showFind();
    EXPECT_TRUE(posts.empty()) << "no selected terminal";
    addIdleShells(*w, 2);
    w->selectTab(w->tabs.get()[0].id());
    ASSERT_TRUE(w->selectedDisplay());
    actions->showFind();
    actions->findNext();
    actions->findPrevious();
    // A selected browser without a page takes the command and drops it: the list below has no
    // entry for this step, so it does not fall back to the terminal although one has a display.
    browser = TerminalTextActions::BrowserFindTarget{&browserTabs, false};
    actions->findNext();
    browser->hasPage = true;
    actions->findNext();
    const std::vector<std::pair<std::string, std::string>> expected = {{kTerminalSearchAction, "show"},
                                                                       {kTerminalSearchAction, "next"},
                                                                       {kTerminalSearchAction, "previous"},
                                                                       {kBrowserFindAction, "next"}};
    EXPECT_EQ(posts, expected);
    // The object tells observers whose find bar is meant: the workspace for a terminal, the tabs
    // pointer for a browser. Only its address is compared, so a plain int can stand for the tabs.
    EXPECT_EQ(objects, (std::vector<const void*>{w.get(), w.get(), w.get(), &browserTabs}));

    // Two tabs, starting at the first: one step forward and one back, neither going past an end.
    actions->nextTab();
    EXPECT_EQ(w->selectedTabID.get(), w->tabs.get()[1].id());
    actions->previousTab();
    EXPECT_EQ(w->selectedTabID.get(), w->tabs.get()[0].id());
}

class TextActionsE2E : public terminal::TerminalE2E {
protected:
    void SetUp() override {
        // The base comes first because the window and the profile store handed to the actions
        // below belong to it. The session is looked up at each call instead, since a test opens
        // its tab later.
        TerminalE2E::SetUp();
        clipboard_ = gdk_display_get_clipboard(gdk_display_get_default());
        images_ = home_ / "images";
        actions_ = TerminalTextActions::create({
            .selected = [this]() -> std::optional<TerminalTextTarget> {
                if (!session_) return std::nullopt;
                return TerminalTextTarget{TerminalTextTarget::Kind::local, session_->display()};
            },
            .window = [this] { return window_; },
            .clipboard = clipboard_,
            .imagesFolder =
                [this] {
                    std::filesystem::create_directories(images_);
                    return images_;
                },
            .profiles = store_,
        });
    }
    void TearDown() override {
        // Released first, as its callbacks point into this fixture and its window.
        actions_.reset();
        TerminalE2E::TearDown();
    }
    std::optional<std::string> clipboardText() { return ui::testing::clipboardText(clipboard_); }
    std::vector<std::filesystem::path> images() {
        std::vector<std::filesystem::path> found;
        // The folder is created only when a paste asks for it, so a missing one means that no
        // image was stored.
        if (std::filesystem::exists(images_))
            for (const auto& entry : std::filesystem::directory_iterator(images_)) found.push_back(entry.path());
        return found;
    }
    // Focus is asked for again until the page reports it, since the commands reach the page only
    // while it has the focus. ASSERT_TRUE returns from the function it stands in, which therefore
    // has to be void.
    void focusTerminal() {
        ASSERT_TRUE(
            MainLoop::runUntil([&] { return page().takeFocus() && page().hasFocus(); }, std::chrono::seconds(10)));
    }

    GdkClipboard* clipboard_ = nullptr;
    std::filesystem::path images_;
    std::shared_ptr<TerminalTextActions> actions_;
};

TEST_F(TextActionsE2E, CopyTakesTheSelectionAndNothingWithoutOne) {
    openTab();
    ASSERT_TRUE(waitForScreen("vexa-prompt>"));
    focusTerminal();
    // A marker text: had the copy written anything, even an empty string, it would be gone.
    gdk_clipboard_set_text(clipboard_, "kept");
    ASSERT_EQ(clipboardText(), "kept");
    actions_->copyFromSelection();
    // That nothing happens cannot be waited for, so the test allows a fixed time for a late copy
    // to show.
    pause(std::chrono::milliseconds(500));
    EXPECT_EQ(clipboardText(), "kept");

    type("echo copied-words\r");
    // The leading newline matches the output line and not the typed command, where the word
    // follows "echo ".
    ASSERT_TRUE(waitForScreen("\ncopied-words"));
    actions_->selectAllText();
    // Gives the page time to make the selection before the copy asks for it.
    pause(std::chrono::milliseconds(300));
    actions_->copyFromSelection();
    // The page's selection reaches the clipboard some time after the call, so it is polled. Select
    // all takes the prompt and the command too, hence a search and not an equality.
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            auto text = clipboardText();
            return text && text->find("copied-words") != std::string::npos;
        },
        std::chrono::seconds(10)));
    gtk_widget_queue_draw(GTK_WIDGET(window_));
    ui::testing::savePng(GTK_WIDGET(window_), terminal::artifacts() / "text-actions-copy.png");

    // Without the focus in the terminal the command goes to the focused widget, not the page.
    page().dropFocus();
    // The test has not cleared the page's selection, so a copy that still went to the page would
    // replace this text.
    gdk_clipboard_set_text(clipboard_, "kept again");
    actions_->copyFromSelection();
    pause(std::chrono::milliseconds(500));
    EXPECT_EQ(clipboardText(), "kept again");
}

TEST_F(TextActionsE2E, PastingTextTypesItExactly) {
    openTab();
    ASSERT_TRUE(waitForScreen("vexa-prompt>"));
    focusTerminal();
    gdk_clipboard_set_text(clipboard_, "echo pasted-$((6*7))");
    actions_->pasteIntoSelection();
    // The expression must stand on the command line unevaluated: the paste neither changes it nor
    // runs it. Enter is sent separately, and only then does 42 appear.
    ASSERT_TRUE(waitForScreen("echo pasted-$((6*7))"));
    type("\r");
    EXPECT_TRUE(waitForScreen("\npasted-42"));
    EXPECT_TRUE(images().empty());
}

TEST_F(TextActionsE2E, APastedPNGBecomesAFileWhosePathIsTypedAndASecondPasteMeanwhileDoesNothing) {
    openTab();
    ASSERT_TRUE(waitForScreen("vexa-prompt>"));
    focusTerminal();
    // The command is left unfinished so that the pasted path becomes its argument, and the shell
    // itself then prints what it received.
    type("printf 'got:%s\\n' ");
    ASSERT_TRUE(waitForScreen("printf"));
    const Bytes png = pngOf(8, 8);
    GBytes* bytes = g_bytes_new(png.data(), png.size());
    GdkContentProvider* provider = gdk_content_provider_new_for_bytes("image/png", bytes);
    g_bytes_unref(bytes);
    gdk_clipboard_set_content(clipboard_, provider);
    g_object_unref(provider);

    actions_->pasteIntoSelection();
    // Checked without running the main loop in between: the flag must be set before the paste call
    // returns, as it is what turns away the second paste on the next line.
    EXPECT_TRUE(session_->display()->uploadingTerminalImage().get());
    actions_->pasteIntoSelection();
    ASSERT_TRUE(MainLoop::runUntil([&] { return !session_->display()->uploadingTerminalImage().get(); },
                                   std::chrono::seconds(20)));
    // Leaves time for the path to be typed and for a wrongly started second file to appear before
    // the files are counted.
    pause(std::chrono::milliseconds(500));
    const auto files = images();
    ASSERT_EQ(files.size(), 1u);
    const auto name = files[0].filename().string();
    EXPECT_TRUE(isPastedImageName(name)) << name;
    std::ifstream in(files[0], std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), png);
    type("\r");
    EXPECT_TRUE(waitForScreen("got:" + files[0].string()));
    EXPECT_FALSE(session_->display()->imagePasteError().get());
    ui::testing::savePng(GTK_WIDGET(window_), terminal::artifacts() / "text-actions-image-paste.png");
}

TEST_F(TextActionsE2E, ARefusedPictureTypesNothingAndSaysWhyOnTheDisplay) {
    openTab();
    ASSERT_TRUE(waitForScreen("vexa-prompt>"));
    focusTerminal();
    struct Case {
        const char* name;
        std::string type;
        Bytes data;
        std::string shown;
    };
    const Case cases[] = {
        {"a JPEG too large, known from its header", "image/jpeg", jpegHeaderClaiming(8001, 5000),
         localized("paste.image.dimensions.too.large")},
        {"no picture at all", "image/tiff", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'},
         localized("paste.image.unreadable")},
    };
    auto display = session_->display();
    for (const auto& c : cases) {
        GBytes* bytes = g_bytes_new(c.data.data(), c.data.size());
        GdkContentProvider* provider = gdk_content_provider_new_for_bytes(c.type.c_str(), bytes);
        g_bytes_unref(bytes);
        gdk_clipboard_set_content(clipboard_, provider);
        g_object_unref(provider);
        actions_->pasteIntoSelection();
        // The message is set later from the main loop, once the clipboard has been read and the
        // conversion has failed. The upload flag must be down by then, or further pastes would be
        // turned away.
        ASSERT_TRUE(MainLoop::runUntil([&] { return display->imagePasteError().get().has_value(); },
                                       std::chrono::seconds(20)))
            << c.name;
        EXPECT_EQ(display->imagePasteError().get(), c.shown) << c.name;
        EXPECT_FALSE(display->uploadingTerminalImage().get()) << c.name;
        // Cleared so that the next case waits for its own message and is not satisfied by this
        // one.
        display->imagePasteError().set(std::nullopt);
    }
    EXPECT_TRUE(images().empty());
}

// No tab is opened here, so the size commands have to work through the profile store with no
// terminal selected.
TEST_F(TextActionsE2E, TextSizeChangesTheSharedProfileWithinItsBounds) {
    struct Step {
        void (TerminalTextActions::*action)();
        int before, after;
    };
    const Step steps[] = {
        {&TerminalTextActions::enlargeText, 13, 14},   {&TerminalTextActions::enlargeText, 32, 32},
        {&TerminalTextActions::reduceText, 4, 4},      {&TerminalTextActions::reduceText, 32, 31},
        {&TerminalTextActions::resetTextSize, 27, 13},
    };
    for (const auto& step : steps) {
        // A copy of the stored profile is changed and handed back through updateProfile, so each
        // step begins at its own size whatever the previous one left.
        auto profile = store_->profile().get();
        profile.fontSize = step.before;
        store_->updateProfile(profile);
        ((*actions_).*step.action)();
        EXPECT_EQ(store_->profile().get().fontSize, step.after) << step.before;
    }
}

}  // namespace
}  // namespace vexa::app::views
