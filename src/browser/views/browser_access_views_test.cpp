/*
 * Runs the authority settings section in a real GTK window, from choosing a file to sharing,
 * refusing and deleting an authority. Files makes the certificates with the openssl command, so
 * that tool must be installed. The single test is one story over one store: the root shared at the
 * start is the duplicate of a later case and the entry deleted at the end, so its steps cannot be
 * reordered. settle() stands between an action and checks on what is on screen, and the section's
 * own accessors show its state.
 */
#include "browser/views/browser_access_views.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/main_loop.h"
#include "base/strings.h"
#include "browser/testing/run_tool.h"
#include "browser/tunnel_session.h"
#include "ui/style_sheet.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "ui/testing/x11_driver.h"

namespace vexa::browser::views {
namespace {

// Files an import may be handed: two authorities made by the openssl tool, a leaf, an empty file and
// one over the size limit.
class Files {
public:
    // Everything is written under a fresh temporary directory, so runs at the same time do not
    // meet.
    Files() {
        char* dir = g_dir_make_tmp("ca-import-XXXXXX", nullptr);
        dir_ = dir;
        g_free(dir);
        // The request section needs a distinguished name section, but that one may stay empty
        // because make() passes the subject on the command line. Using this file also keeps the
        // machine's own openssl configuration out of the result.
        std::ofstream(dir_ + "/req.cnf") << "[req]\ndistinguished_name = dn\n[dn]\n";
        make("root", "/CN=Import Test Root/O=Vexa Tests", "basicConstraints=critical,CA:TRUE");
        make("second", "/CN=Second Root", "basicConstraints=critical,CA:TRUE");
        // The leaf is made exactly as the two roots are except for CA:FALSE, so its refusal below
        // rests on that constraint and not on a malformed file.
        make("leaf", "/CN=localhost", "basicConstraints=critical,CA:FALSE");
        // The temporary stream creates the file and closes it at once, leaving zero bytes.
        std::ofstream(path("empty"));
        // Exactly 65537 bytes, one more than the 65536 an authority may have, so this is the
        // smallest file that is too long.
        std::ofstream(path("huge")) << std::string(maximumImportBytes, 'A');
    }
    // Removes the files before the directory, because g_rmdir only removes an empty one. Listing
    // the directory also catches the .key files and req.cnf, which path() does not name.
    ~Files() {
        GDir* d = g_dir_open(dir_.c_str(), 0, nullptr);
        while (const char* name = g_dir_read_name(d)) g_remove((dir_ + "/" + name).c_str());
        g_dir_close(d);
        g_rmdir(dir_.c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name + ".pem"; }

private:
    // Writes a self-signed certificate to path(name) and its key beside it. -nodes leaves the key
    // unencrypted, since openssl would otherwise stop to ask for a passphrase.
    void make(const std::string& name, const std::string& subject, const std::string& constraints) {
        auto run = testing::runTool({"openssl",
                                     "req",
                                     "-x509",
                                     "-config",
                                     dir_ + "/req.cnf",
                                     "-newkey",
                                     "ec",
                                     "-pkeyopt",
                                     "ec_paramgen_curve:P-256",
                                     "-nodes",
                                     "-days",
                                     "30",
                                     "-keyout",
                                     dir_ + "/" + name + ".key",
                                     "-out",
                                     path(name),
                                     "-subj",
                                     subject,
                                     "-addext",
                                     constraints});
        // A failed run is reported with the tool's output but does not stop the constructor, so
        // later failures in the test may stem from this one.
        EXPECT_EQ(run.status, 0) << run.output;
    }
    std::string dir_;
};

class BrowserAccessViews : public ui::testing::WindowTest {
protected:
    // Puts the widget in a padded window of fixed width and natural height, then settles so that
    // it is mapped before the test looks for its children.
    template <class W>
    W& show(W* widget) {
        window_ = std::make_unique<Gtk::Window>();
        window_->set_default_size(520, -1);
        auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
        frame->set_margin(20);
        frame->append(*widget);
        window_->set_child(*frame);
        window_->present();
        settle();
        return *widget;
    }
    bool snapshot(Gtk::Window& window, const std::string& name) {
        settle();
        return ui::testing::savePng(window, ui::testing::artifacts() / name);
    }
};

TEST_F(BrowserAccessViews, ImportingConfirmsSharesAndDeletesAuthorities) {
    ui::installStyles();  // as the application does at its start
    Files files;
    auto defaults = UserDefaults::inMemory();
    MacBrowserAuthorities store(defaults);
    auto& section = show(Gtk::make_managed<MacBrowserAuthoritySettings>(store));
    EXPECT_EQ(std::string(section.importButton().get_name()), "browser.ca.import");
    EXPECT_FALSE(section.entries().get_first_child());

    section.importFile(files.path("root"));
    settle();
    ASSERT_TRUE(section.pending());
    EXPECT_EQ(section.pending()->name.find("Import Test Root") != std::string::npos, true) << section.pending()->name;
    ASSERT_TRUE(section.sheet() && section.sheet()->is_visible());
    // The fingerprint is captioned as such, in the sheet and then in the authority's entry.
    const auto expectFingerprintBlock = [&](Gtk::Widget& within) {
        auto* id = dynamic_cast<Gtk::Label*>(ui::testing::findMapped(&within, "browser.ca.fingerprint"));
        // A fatal assertion returns from this lambda only, so the test itself goes on after a
        // failure here.
        ASSERT_TRUE(id);
        // While an authority is pending the label belongs to the sheet and shows its id; once
        // shared, the same id is read from the store's first item.
        EXPECT_EQ(std::string(id->get_text()), section.pending() ? section.pending()->id : store.items.get()[0].id);
        auto* caption = dynamic_cast<Gtk::Label*>(id->get_prev_sibling());
        ASSERT_TRUE(caption);
        EXPECT_EQ(std::string(caption->get_text()), localized("browser.certificate.fingerprint"));
        EXPECT_TRUE(caption->has_css_class("vexa-secondary-text"));
    };
    expectFingerprintBlock(*section.sheet());
    EXPECT_TRUE(snapshot(*section.sheet(), "browser-ca-share-sheet.png"));
    ui::testing::expectTextStyles(section.sheet(), {{localized("browser.ca.share.confirm"), "vexa-headline"},
                                                    {section.pending()->id, "vexa-caption"}});
    section.confirmShare();
    settle();
    EXPECT_FALSE(section.pending());
    // Sharing hides the sheet but leaves the object in place, which is why it can still be asked
    // whether it is visible.
    EXPECT_FALSE(section.sheet()->is_visible());
    ASSERT_EQ(store.items.get().size(), 1u);
    EXPECT_TRUE(section.entries().get_first_child()) << "an entry for the shared authority";
    expectFingerprintBlock(section.entries());

    section.importFile(files.path("second"));
    section.cancelShare();
    EXPECT_EQ(store.items.get().size(), 1u) << "a cancelled share adds nothing";

    struct Case {
        const char* name;
        // No path stands for a chooser that failed, as opposed to a path that cannot be read; both
        // end in the same failure key.
        std::optional<std::string> path;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"already shared", files.path("root"), "browser.ca.duplicate"},
        {"not an authority", files.path("leaf"), "browser.ca.invalid"},
        {"an empty file", files.path("empty"), "browser.ca.invalid"},
        {"too long", files.path("huge"), "browser.ca.invalid"},
        {"a file that is not there", files.path("missing"), "browser.ca.read"},
        {"the chooser failed", std::nullopt, "browser.ca.read"},
    };
    for (const auto& c : cases) {
        section.importFile(c.path);
        // A file may be refused on import or only when it is shared. Confirming whenever something
        // is pending lets one loop cover both, and pending() is read with no settle in between, so
        // importFile must have set it by the time it returns.
        if (section.pending()) section.confirmShare();
        settle();
        EXPECT_EQ(section.failure(), std::optional<std::string>(c.failure)) << c.name;
        ASSERT_TRUE(section.alert() && section.alert()->is_visible()) << c.name;
        if (std::string(c.failure) == "browser.ca.duplicate") {
            EXPECT_TRUE(snapshot(*section.alert(), "browser-ca-error.png"));
        }
        // Emits what a press of OK would. The failure must be gone when this returns, because the
        // next check does not settle first.
        section.alert()->response(Gtk::ResponseType::OK);
        EXPECT_FALSE(section.failure()) << c.name;
        // Only the root shared earlier remains, so a refused file neither adds an entry nor
        // replaces one.
        EXPECT_EQ(store.items.get().size(), 1u) << c.name;
    }
    EXPECT_TRUE(snapshot(*window_, "browser-ca-section.png"));

    // A copy, because the entry it came from leaves the store's list further down while the item
    // is still in use.
    const auto item = store.items.get()[0];
    section.askToRemove(item);
    settle();
    ASSERT_TRUE(section.alert() && section.alert()->is_visible());
    EXPECT_EQ(std::string(section.alert()->property_secondary_text().get_value()), item.name) << "the name as it is";
    // Cancelling must forget the authority as well as keep it, so the second request below starts
    // afresh.
    section.alert()->response(Gtk::ResponseType::CANCEL);
    EXPECT_EQ(store.items.get().size(), 1u);
    EXPECT_FALSE(section.removing());
    section.askToRemove(item);
    section.alert()->response(Gtk::ResponseType::ACCEPT);
    EXPECT_TRUE(store.items.get().empty());
    settle();
    EXPECT_FALSE(section.entries().get_first_child());
}

}  // namespace
}  // namespace vexa::browser::views
