// The services panel of a paired device under the test display: a host session model paired with a
// viewer whose file end lists what the host shares, folders chosen through a scripted chooser, displays
// from a scripted list; pictures of each layout in both looks.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include "base/strings.h"
#include "files/testing/linked_sessions.h"
#include "files/views/gatekeeper_check_toggle.h"
#include "screen/peer_screen_hosting.h"
#include "screen/testing/served_screen.h"
#include "settings/views/browser_permission_control.h"
#include "settings/views/receiver_services.h"
#include "ui/appearance.h"
#include "ui/style_sheet.h"
#include "ui/testing/png_capture.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"
#include "transport/testing/scripted_link.h"
#include "ui/testing/x11_driver.h"

namespace vexa::settings::views {
namespace {

namespace fs = std::filesystem;
using files::FileTransferAccess;
using Layout = MacReceiverServices::Layout;

// Each case works on the host's side of a linked pair of sessions: `peer` names the viewer's
// device, `show` puts a panel for it in a window, and the cases compare the widgets with the
// records read back from `host.model`. Scripted parts keep their state here and capture `this`, so
// the fixture has to outlive the panel.
class ReceiverServicesTest : public files::testing::FileSessions {
protected:
    void SetUp() override {
        // `gtk_init_check` returns false without a display where `gtk_init` would end the process;
        // the assertion then leaves SetUp and the test body is skipped. No Gtk::Application is
        // made here, so the gtkmm wrappers are set up by the next call, before the first widget.
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
        FileSessions::SetUp();
        peer = viewer.identity->fingerprint();
        // The folder the fixture shares is not part of these cases.
        files::setSharedFolderGrants(*host.model, {}, peer);
        settle();
    }
    void TearDown() override {
        // The window goes first because it owns the panel, which holds the host's model and
        // subscriptions to it. Left to the member's destructor, the panel would outlive the
        // teardown of the sessions it watches.
        window.reset();
        FileSessions::TearDown();
    }

    // One open request of the folder controls, kept until `answer` calls its `done`. An empty
    // `choice` means no chooser is waiting, which the cases use to prove that a step opened none.
    struct Choice {
        bool multiple = false;
        std::string message;
        MacSharedFolderControls::Chosen done;
    };
    // The chooser the user would see: the test answers it.
    std::optional<Choice> choice;
    // Ends the open request the way a user would: nullopt is a cancel, a list is the confirmed
    // folders. `done` is moved out and `choice` cleared before the call, so a chooser opened from
    // inside `done` would stay recorded instead of being wiped.
    void answer(std::optional<std::vector<fs::path>> folders) {
        ASSERT_TRUE(choice) << "no chooser open";
        auto done = std::move(choice->done);
        choice.reset();
        std::optional<std::vector<std::string>> paths;
        if (folders) {
            // Engaged before the loop, so that an empty selection stays distinct from a cancel.
            paths.emplace();
            for (const auto& f : *folders) paths->push_back(f.string());
        }
        done(paths);
        settle();
    }

    // Identifiers 11 and 12 travel through the scripted lookups below as "UUID-11" and "UUID-12".
    // The panel gets a function that reads this member at each call, so a case can change the list
    // while the panel is shown.
    std::vector<GuestScreenDisplayOption> displays = {{11, "Main", true}, {12, "Side", false}};
    MacReceiverServices::Parts parts() {
        MacReceiverServices::Parts p;
        // The device's browser level, kept here as its store would: each change announced.
        p.browserControl = [this](const MacReceiverServices::Model&, const std::string&) -> Gtk::Widget* {
            // The three functions read the level, write it and subscribe to its changes. The
            // control holds no copy that the test has to keep in step: a write from either side
            // goes through `setBrowserLevel` and comes back by the signal.
            MacBrowserPermissionControl::Level level{
                [this] { return browserLevel; },
                [this](bool enabled) { setBrowserLevel(enabled); },
                [this](std::function<void()> changed) { return browserLevelChanged.connect(std::move(changed)); }};
            return Gtk::make_managed<MacBrowserPermissionControl>(std::move(level));
        };
        p.gatekeeper = [](const std::shared_ptr<UserDefaults>& defaults, const Uuid& registration) -> Gtk::Widget* {
            return Gtk::make_managed<files::views::GatekeeperCheckToggle>(defaults, registration, true);
        };
        p.notifications = [](const MacReceiverServices::Model&, const MacReceiverServices::Session&,
                             const std::string&) -> Gtk::Widget* {
            // A bare switch is enough, since the cases check where the panel puts it and not what
            // it stores.
            auto* toggle = Gtk::make_managed<Gtk::Switch>();
            toggle->set_name("receive.terminal.notifications");
            return toggle;
        };
        p.hosting = [](const session::LinkStatus& serving) {
            // Hosting is a feature of a session model, so a status object of another type yields
            // null, which the panel takes as no screen served.
            const auto* model = dynamic_cast<const session::SessionModel*>(&serving);
            return model ? model->feature<screen::PeerScreenHosting>() : nullptr;
        };
        p.screen.displays = [this] { return displays; };
        p.displayUUID = [](std::uint32_t id) -> std::optional<std::string> { return "UUID-" + std::to_string(id); };
        // Reverses `displayUUID`: "UUID-12" loses its five-character prefix and gives 12. Text
        // without the prefix names no display; text with it must go on with a number, because
        // `stoul` throws otherwise.
        p.displayID = [](const std::string& text) -> std::optional<std::uint32_t> {
            if (!text.starts_with("UUID-")) return std::nullopt;
            return std::uint32_t(std::stoul(text.substr(5)));
        };
        // Records the request and returns at once, which leaves the controls in their waiting
        // state until the test calls `answer`.
        p.chooser = [this](Gtk::Widget&, bool multiple, const std::string& message, MacSharedFolderControls::Chosen done) {
            choice = Choice{multiple, message, std::move(done)};
        };
        return p;
    }
    // Builds a fresh panel from the current `peer` and `host.model`, so a case that needs another
    // device changes `peer` first. A second call replaces the window and destroys the earlier
    // panel with it; references taken from the first call must not be used after that.
    MacReceiverServices& show(Layout layout, int width = 700) {
        MacReceiverServices::Options options;
        options.layout = layout;
        options.showsColumnLabels = layout == Layout::columns;
        options.showsDisplayPicker = layout != Layout::popover;
        // Managed by its parent: the box owns the panel and the window owns the box, so `panel` is
        // a plain pointer that is valid as long as this window.
        panel = Gtk::make_managed<MacReceiverServices>(host.model, peer, options, parts());
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(width, -1);
        auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
        frame->set_margin(20);
        frame->append(*panel);
        window->set_child(*frame);
        window->present();
        settle();
        return *panel;
    }
    void settle() {
        // Before `show` there is no window and nothing to lay out, so the call from SetUp returns
        // at once.
        if (window) ui::testing::settleWindow(GTK_WIDGET(window->gobj()));
    }
    // A user's pick of a segment, as the pointer's click toggles it.
    void pick(MacPermissionPicker& picker, int index) {
        // Activating the segment sends the same toggled signal as a click. A segment that is
        // already active sends none, so picking the current level again counts as no choice.
        picker.segment(index).set_active(true);
        settle();
    }
    // Copies the host's record of `peer` as it is now, so it has to be called again after each
    // change. Without a record it returns a default device rather than failing.
    notifications::TerminalPerson::Device device() {
        for (const auto& person : host.model->terminalAccess.terminalPeople.get())
            for (const auto& d : person.devices)
                if (d.id == peer) return d;
        return {};
    }
    // Reads the grants from the host's policy and not from the controls, so a level that is shown
    // but was not stored fails the case.
    std::vector<files::MacSharedFolderGrant> stored() {
        return files::FileSharingPolicy::people()->sharedFolderGrants(*host.model, peer);
    }
    std::vector<std::string> storedNames() {
        std::vector<std::string> names;
        for (const auto& g : stored()) names.push_back(g.name);
        return names;
    }
    // Makes the folder on disk under the fixture's `top`, so that a grant can name a real
    // directory. A name used before is fine, as creating an existing directory is no error.
    fs::path folder(const std::string& name) {
        auto path = top / name;
        fs::create_directories(path);
        return path;
    }
    // Saves one picture per look, for example "receiver-services-columns-light.png" and then
    // "receiver-services-columns-dark.png". The panel's own `snapshot()` is something else: it
    // returns permissions.
    void snapshot(const std::string& name) {
        for (bool dark : {false, true}) {
            auto look = Gtk::CssProvider::create();
            look->load_from_data(ui::paletteCSS(dark));
            auto display = Gdk::Display::get_default();
            // One step below application priority, so rules installed by the application at its
            // own priority still win over this palette.
            Gtk::StyleContext::add_provider_for_display(display, look, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION - 1);
            Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = dark;
            settle();
            EXPECT_TRUE(ui::testing::savePng(*window, ui::testing::artifacts() / ("receiver-services-" + name + "-" +
                                                                                  (dark ? "dark" : "light") + ".png")));
            // The provider belongs to the display and not to the window; left in place, it would
            // still apply when the next look or case is drawn.
            Gtk::StyleContext::remove_provider_for_display(display, look);
        }
        // The loop ends on the dark look and the setting is shared by the whole process, so it is
        // put back for the cases that follow.
        Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = false;
    }

    // The new level is stored before the signal, because listeners read it back through
    // `browserLevel`. An empty level is not equal to false, so a first explicit "off" is stored
    // and announced, while repeating a level does nothing.
    void setBrowserLevel(bool enabled) {
        if (browserLevel == enabled) return;
        browserLevel = enabled;
        browserLevelChanged.emit();
    }

    std::string peer;
    std::unique_ptr<Gtk::Window> window;
    // Not owned; see `show` for how long it stays valid.
    MacReceiverServices* panel = nullptr;
    // Empty until a level is chosen, which the control shows as off.
    std::optional<bool> browserLevel;
    Signal<> browserLevelChanged;
};

// The picker's three positions map to two stored fields, enabled and input: 0 is false and false,
// 1 is true and false, 2 is true and true. Image paste is a third field that the level governs in
// the switch's sensitivity but does not overwrite.
TEST_F(ReceiverServicesTest, TerminalLevelsStoreBothFieldsAndImagePasteWaitsForInput) {
    auto& services = show(Layout::columns);
    // Set in the record and not through the switch, which is insensitive at this level. Starting
    // from true lets the later checks tell a kept value from one that was cleared.
    host.model->updateTerminalPeople(peer, notifications::deviceChanges::imagePaste(true));
    pick(services.terminalPicker(), 1);
    EXPECT_EQ(device().terminalEnabled, true);
    EXPECT_EQ(device().terminalInputAllowed, false);
    EXPECT_EQ(services.terminalPicker().selection(), 1);
    // Below interact the switch shows the stored value and cannot change it.
    EXPECT_TRUE(services.imagePaste().get_active());
    EXPECT_FALSE(services.imagePaste().is_sensitive());

    pick(services.terminalPicker(), 2);
    EXPECT_EQ(device().terminalInputAllowed, true);
    EXPECT_TRUE(services.imagePaste().is_sensitive());
    EXPECT_TRUE(services.imagePaste().get_active()) << "enabling does not change it";
    services.imagePaste().set_active(false);
    settle();
    EXPECT_EQ(device().terminalImagePasteAllowed, false);
    // Back to true before switching off: a stored false could not show whether off keeps the value
    // or resets it.
    services.imagePaste().set_active(true);
    settle();

    pick(services.terminalPicker(), 0);
    EXPECT_EQ(device().terminalEnabled, false);
    EXPECT_EQ(device().terminalInputAllowed, false);
    EXPECT_EQ(device().terminalImagePasteAllowed, true) << "off keeps the stored image paste";
    EXPECT_FALSE(services.imagePaste().is_sensitive());
    EXPECT_EQ(std::string(services.terminalPicker().get_tooltip_text()), localized("terminal.level.off.hint"));
}

// One long sequence in which each step starts from the grants the step before left, so steps
// cannot be reordered or dropped without changing the expected names and counts further down.
TEST_F(ReceiverServicesTest, FoldersAreChosenSharedReplacedAndRemovedThroughTheSessionModel) {
    auto& services = show(Layout::columns);
    auto& folders = services.folders();
    EXPECT_TRUE(folders.unselected().is_visible());
    EXPECT_TRUE(ui::testing::showsInTextStyle(&folders.unselected(), localized("files.folder.unselected"), "vexa-caption"));

    // Read-only without a folder opens the chooser for several; a cancel leaves off and stores nothing.
    pick(folders.picker(), 1);
    ASSERT_TRUE(choice);
    EXPECT_TRUE(choice->multiple);
    EXPECT_EQ(choice->message, localized("files.folder.choose.read.only"));
    EXPECT_FALSE(folders.is_sensitive()) << "insensitive while the chooser is open";
    // Insensitivity stops the pointer but not `set_active`, so this pick does reach the controls
    // and they have to turn it down themselves. The first request is still the one in `choice`,
    // and the cancel below answers it.
    pick(folders.picker(), 2);
    EXPECT_EQ(folders.picker().selection(), 0) << "no second chooser, no change";
    answer(std::nullopt);
    EXPECT_EQ(folders.picker().selection(), 0);
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(folders.is_sensitive());

    // Two shared read-only reach the viewer's list.
    pick(folders.picker(), 1);
    answer(std::vector<fs::path>{folder("Alpha"), folder("Beta")});
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"Alpha", "Beta"}));
    // The access comes from the level picked before the chooser opened: position 1 gives read-only
    // to each folder chosen.
    EXPECT_EQ(stored().front().access, FileTransferAccess::readOnly);
    // The list crosses the session to the viewer, which settling the window does not wait for;
    // hence the loop with a limit of five seconds.
    EXPECT_TRUE(MainLoop::runUntil([&] { return viewer.viewerEnd().sharedFolders.get().size() == 2; },
                                   std::chrono::seconds(5)));
    EXPECT_TRUE(folders.folderMenu().is_visible());
    EXPECT_EQ(std::string(folders.folderMenu().get_tooltip_text()), localized("files.folder.shared"));

    // Read and write changes every folder and opens nothing.
    pick(folders.picker(), 2);
    EXPECT_FALSE(choice);
    for (const auto& g : stored()) EXPECT_EQ(g.access, FileTransferAccess::readWrite);

    // A third, then the second replaced: the others keep their places.
    folders.addFolders();
    ASSERT_TRUE(choice);
    answer(std::vector<fs::path>{folder("Gamma")});
    // Index 1 is Beta in Alpha, Beta, Gamma. Delta takes that same place instead of going to the
    // end, and it is asked for with the read and write message because that is the current level.
    folders.replaceFolder(1);
    ASSERT_TRUE(choice);
    EXPECT_FALSE(choice->multiple);
    EXPECT_EQ(choice->message, localized("files.folder.choose.read.write"));
    answer(std::vector<fs::path>{folder("Delta")});
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"Alpha", "Delta", "Gamma"}));

    // Changed elsewhere while the chooser was open: refused, the other change stays.
    folders.addFolders();
    files::setSharedFolderGrants(*host.model, {stored().front()}, peer);
    // The answer was chosen against three folders, but the record now holds Alpha alone. Merging
    // it would bring in Epsilon on top of a list the user had not seen.
    answer(std::vector<fs::path>{folder("Epsilon")});
    ASSERT_TRUE(folders.error());
    EXPECT_EQ(*folders.error(), localized("files.folder.open.failed"));
    EXPECT_EQ(storedNames(), std::vector<std::string>{"Alpha"});
    ASSERT_TRUE(folders.alert());
    folders.alert()->response(Gtk::ResponseType::OK);
    settle();
    EXPECT_FALSE(folders.error());

    // One folder: its shortened path is the title, the full one the tooltip.
    EXPECT_EQ(std::string(folders.folderMenu().get_tooltip_text()), displayPath(stored().front()));

    // A thirteenth distinct folder is over the limit.
    std::vector<files::MacSharedFolderGrant> twelve;
    // F0 to F11 fill the limit of twelve exactly. The folder added next would make thirteen, so
    // the addition is refused and the twelve stay as they were.
    for (int i = 0; i < 12; ++i)
        twelve.push_back(files::MacSharedFolderGrant::make(folder("F" + std::to_string(i)), FileTransferAccess::readWrite));
    files::setSharedFolderGrants(*host.model, twelve, peer);
    settle();
    folders.addFolders();
    answer(std::vector<fs::path>{folder("Thirteenth")});
    ASSERT_TRUE(folders.error());
    EXPECT_EQ(*folders.error(), localized("files.folder.share.limit"));
    EXPECT_EQ(stored().size(), 12u);
    folders.dismissAlert();

    // Removing one acts at once; off removes them all.
    folders.removeFolder(0);
    // Twelve less one, with no chooser and no question in between.
    EXPECT_EQ(stored().size(), 11u);
    pick(folders.picker(), 0);
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(folders.unselected().is_visible());
    EXPECT_TRUE(MainLoop::runUntil([&] { return viewer.viewerEnd().sharedFolders.get().empty(); },
                                   std::chrono::seconds(5)));
}

// A record may hold more folders than can be chosen here (written by another window or an earlier
// version): a new level still reaches every one of them, in order, and the picker has nothing to report.
TEST_F(ReceiverServicesTest, AnAccessLevelReachesEveryStoredFolderAndNeverAlerts) {
    // The thirteen grants are written into the record as JSON, past the limit that applies to
    // folders added through the controls, and before `show`, so the panel meets them on its first
    // read and starts at position 1.
    std::vector<notifications::SharedFolderGrant> records;
    for (int i = 0; i < 13; ++i)
        records.push_back({files::MacSharedFolderGrant::make(folder("F" + std::to_string(i)), FileTransferAccess::readOnly)
                               .json()});
    ASSERT_TRUE(host.model->updateTerminalPeople(peer, [&](auto& d) { d.setFileShares(records); }));
    auto& services = show(Layout::columns);
    auto& folders = services.folders();
    ASSERT_EQ(folders.picker().selection(), 1);
    // Counts the announcements of a permission change. One for thirteen folders shows that the new
    // level is written as a single change and not folder by folder.
    int posted = 0;
    auto observing = host.model->cloudPreferences()->notifications().observe(
        files::fileTransferPermissionChanged, nullptr, [&](const Notification&) { ++posted; });

    pick(folders.picker(), 2);
    EXPECT_FALSE(choice) << "folders are there: no chooser";
    EXPECT_FALSE(folders.error());
    EXPECT_FALSE(folders.alert());
    EXPECT_EQ(posted, 1);
    const auto now = stored();
    ASSERT_EQ(now.size(), 13u);
    for (std::size_t i = 0; i < now.size(); ++i) {
        EXPECT_EQ(now[i].access, FileTransferAccess::readWrite);
        EXPECT_EQ(now[i].name, "F" + std::to_string(i));
    }
    EXPECT_EQ(folders.picker().selection(), 2);

    // Off goes beyond the limit as well: all thirteen grants are removed, not just the first
    // twelve.
    pick(folders.picker(), 0);
    EXPECT_FALSE(folders.alert());
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(folders.unselected().is_visible());
}

// A shared screen is stored as the display's UUID text plus a control flag. Position 0 has no
// display, position 1 has a display without control and position 2 has both.
TEST_F(ReceiverServicesTest, ScreenLevelsAssignTheChosenDisplayAndControl) {
    auto& services = show(Layout::columns);
    auto& screen = services.screen();
    ASSERT_TRUE(screen.displayPicker()) << "two displays: the picker shows";
    // The second display, picked before sharing, is the one shared.
    screen.displayPicker()->set_selected(1);
    settle();
    // Row 1 of the picker is the display with identifier 12, stored as "UUID-12"; `snapshot()`
    // then resolves that text back to 12 through `displayID`.
    pick(screen.levelPicker(), 1);
    EXPECT_EQ(device().screenDisplayUUID, "UUID-12");
    EXPECT_EQ(device().screenControlAllowed, false);
    EXPECT_EQ(services.snapshot().displayID, 12u);

    pick(screen.levelPicker(), 2);
    EXPECT_EQ(device().screenControlAllowed, true);
    EXPECT_EQ(screen.levelPicker().selection(), 2);

    // Another display while sharing: switched at once, control kept.
    screen.displayPicker()->set_selected(0);
    settle();
    EXPECT_EQ(device().screenDisplayUUID, "UUID-11");

    // Off clears the display and the control flag together, so sharing again at position 1 does
    // not bring back control.
    pick(screen.levelPicker(), 0);
    EXPECT_FALSE(device().screenDisplayUUID);
    EXPECT_EQ(device().screenControlAllowed, false);

    // A display that is not shareable is never assigned.
    displays = {{11, "Main", true}};
    // Changing the member tells the panel nothing. The controls fetch the list anew first, and
    // then the refresh shows the permissions against it.
    screen.refreshDisplays();
    services.refresh();
    EXPECT_FALSE(screen.displayPicker()) << "one display and nothing shared: no picker";
    pick(screen.levelPicker(), 1);
    EXPECT_EQ(device().screenDisplayUUID, "UUID-11");
}

// The browser's level is a permission picker like the other services': off and enabled, 146 wide, its title
// beside it once (the picker's own is told to assistive technologies only), its hint as its tooltip.
TEST_F(ReceiverServicesTest, TheBrowserLevelIsAPickerOfItsOwn) {
    auto& services = show(Layout::popover, 420);
    auto* control = dynamic_cast<MacBrowserPermissionControl*>(ui::testing::findNamed(services, "receive.browser"));
    ASSERT_TRUE(control);
    graphene_rect_t bounds;
    // Measured against the control itself, so the result is its own width whatever its place in
    // the popover; it is rounded because bounds are floating point.
    ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(control->gobj()), GTK_WIDGET(control->gobj()), &bounds));
    EXPECT_EQ(std::lround(bounds.size.width), pickerWidth);
    ASSERT_EQ(control->count(), 2);
    EXPECT_EQ(std::string(control->segment(0).get_label()), localized("setting.off"));
    EXPECT_EQ(std::string(control->segment(1).get_label()), localized("setting.enabled"));
    int titles = 0;
    // Walks the whole widget tree and counts labels that are mapped, so a title kept in a hidden
    // label does not count. It is a `std::function` because the lambda has to call itself.
    std::function<void(Gtk::Widget&)> count = [&](Gtk::Widget& w) {
        if (auto* label = dynamic_cast<Gtk::Label*>(&w); label && label->get_mapped())
            titles += std::string(label->get_text()) == localized("browser.title");
        for (auto* child = w.get_first_child(); child; child = child->get_next_sibling()) count(*child);
    };
    count(services);
    EXPECT_EQ(titles, 1);

    const auto level = [&] { return browserLevel; };
    struct Step {
        const char* name;
        int picked;
        std::optional<bool> stored;
        const char* hint;
    };
    // The order matters: off is already shown at the start, so picking it changes something only
    // after enabled. The second row then expects a stored false, not the empty level the case
    // began with.
    const Step steps[] = {
        {"enabled", 1, true, "browser.level.enabled.hint"},
        {"off again", 0, false, "browser.level.off.hint"},
    };
    EXPECT_EQ(control->selection(), 0);
    EXPECT_EQ(std::string(control->get_tooltip_text()), localized("browser.level.off.hint"));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        pick(*control, step.picked);
        EXPECT_EQ(level(), step.stored);
        EXPECT_EQ(control->selection(), step.picked);
        EXPECT_EQ(std::string(control->get_tooltip_text()), localized(step.hint));
    }
    // A change made elsewhere shows at once.
    setBrowserLevel(true);
    // The store held false after the last step, so setting true is a real change and is announced
    // without a pick.
    settle();
    EXPECT_EQ(control->selection(), 1);
    snapshot("browser-level");
}

// Each block shows its own window, which destroys the one before; the braces keep references to
// the old panel from being used afterwards.
TEST_F(ReceiverServicesTest, EachLayoutPlacesItsParts) {
    {
        auto& services = show(Layout::columns, 760);
        auto* grid = ui::testing::findNamed(services, "receive.services.columns");
        ASSERT_TRUE(grid);
        // One row of four columns, each at least 146 wide (the browser's own control is wider).
        EXPECT_GE(grid->get_width(), 4 * pickerWidth);
        std::vector<int> tops;
        for (auto* item = grid->get_first_child(); item; item = item->get_next_sibling()) {
            tops.push_back(item->get_allocation().get_y());
            EXPECT_GE(item->get_width(), pickerWidth);
        }
        // Comparing with four copies of the first top proves two things at once: there are exactly
        // four columns, and they stand in one row.
        EXPECT_EQ(tops, std::vector<int>(4, tops.front()));
        EXPECT_FALSE(services.gatekeeper());
        snapshot("columns");
    }
    {
        auto& services = show(Layout::popover, 420);
        ASSERT_TRUE(services.notifications());
        EXPECT_FALSE(services.gatekeeper()) << "no download check in the popover";
        auto* stack = services.get_first_child();
        EXPECT_EQ(stack->get_first_child(), services.notifications()) << "the notification switch first";
        EXPECT_FALSE(services.screen().displayPicker()) << "the popover shows no display picker";
        snapshot("popover");
    }
    {
        auto& services = show(Layout::detail, 1300);
        ASSERT_TRUE(services.gatekeeper());
        auto* toggle = dynamic_cast<files::views::GatekeeperCheckToggle*>(services.gatekeeper());
        ASSERT_TRUE(toggle);
        EXPECT_TRUE(toggle->toggle().get_active()) << "a device seen for the first time checks downloads";
        toggle->toggle().set_active(false);
        settle();
        // The registration exists because the devices are paired, and it forms the key of the
        // setting. Finding false under that key in the model's own settings proves that the panel
        // handed the switch the right store and the right device.
        const auto registration = host.identity->registrationID(peer);
        ASSERT_TRUE(registration);
        EXPECT_EQ(host.model->cloudPreferences()->boolean("gatekeeper." + registration->string()), false);
        // Wide: the four cards side by side.
        auto* flow = dynamic_cast<Gtk::FlowBox*>(ui::testing::findNamed(services, "receive.services.detail"));
        ASSERT_TRUE(flow);
        // The first and the last card share a top, so the flow has not wrapped.
        EXPECT_EQ(flow->get_child_at_index(0)->get_allocation().get_y(), flow->get_child_at_index(3)->get_allocation().get_y());
        // Each card is titled by a heading.
        for (int i = 0; i < 4; ++i) {
            auto* title = ui::testing::findNamed(*flow->get_child_at_index(i), "receive.services.card.title");
            ASSERT_TRUE(title) << i;
            EXPECT_EQ(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(title->gobj())), GTK_ACCESSIBLE_ROLE_HEADING) << i;
            EXPECT_TRUE(ui::testing::showsInTextStyle(title, dynamic_cast<Gtk::Label*>(title)->get_text(),
                                                      "vexa-subheadline"));
        }
        snapshot("detail-wide");
        // The frame's margins take 40 of the 300, leaving 260: room for one card of at least 220
        // but not for two, which would need 440. The second card therefore has to move below the
        // first.
        window->set_default_size(300, -1);
        settle();
        snapshot("detail-narrow");
        EXPECT_LT(flow->get_child_at_index(0)->get_allocation().get_y(), flow->get_child_at_index(1)->get_allocation().get_y())
            << "narrow: one column of cards";
        EXPECT_GE(flow->get_child_at_index(0)->get_width(), 220);
    }
}

// The host's session hosts screens: the one it serves the device now brings the audio note and the
// microphone controls (with their stop button) under the screen's level, and takes them when it ends.
class ReceiverServicesHosting : public ReceiverServicesTest {
protected:
    void SetUp() override {
        // Added before the base SetUp, because that is where the host's session is made with its
        // features.
        hostFeatures.push_back(screen::PeerScreenHosting::factory({}, {}));
        ReceiverServicesTest::SetUp();
    }
};

TEST_F(ReceiverServicesHosting, TheScreenServedToTheDeviceBringsItsAudioNoteAndMicrophoneControls) {
    auto hosting = host.model->feature<screen::PeerScreenHosting>();
    ASSERT_TRUE(hosting);
    auto& services = show(Layout::columns, 760);
    EXPECT_FALSE(services.screen().microphoneControls()) << "no screen served yet";

    auto screen = std::make_shared<screen::testing::ServedScreen>(
        transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>()));
    // Setting the served screen is the one event the panel gets here. The controls must appear
    // through its watch on the hosting, without a call to `refresh()`.
    hosting->hostedScreen.set(screen);
    settle();
    auto* controls = services.screen().microphoneControls();
    ASSERT_TRUE(controls) << "the served screen's microphone controls are missing";
    // A microphone the viewer asks for shows its stop button, which ends it on the host.
    screen->screen()->microphone->state.set(screen::ScreenMicrophoneSession::State::requesting);
    settle();
    EXPECT_TRUE(ui::testing::findNamed(&services, "host.screen.microphone.stop", true))
        << "no stop button shown for the viewer's microphone";

    // An empty screen ends the serving. The controls are then asked for again, because the pointer
    // taken earlier may refer to a widget that is gone.
    hosting->hostedScreen.set(nullptr);
    settle();
    EXPECT_FALSE(services.screen().microphoneControls()) << "the ended screen's controls stayed";
}

TEST_F(ReceiverServicesTest, ADeviceWithoutARecordShowsEverythingOff) {
    // No device is paired under this fingerprint. It is set before `show`, which hands it to the
    // panel.
    peer = std::string(64, 'a');
    auto& services = show(Layout::detail, 1100);
    EXPECT_EQ(services.terminalPicker().selection(), 0);
    EXPECT_FALSE(services.imagePaste().get_active());
    EXPECT_FALSE(services.imagePaste().is_sensitive());
    EXPECT_EQ(services.screen().levelPicker().selection(), 0);
    EXPECT_FALSE(services.gatekeeper()) << "not paired: no registration, no download check";
    // A folder for a device that is not paired is refused.
    pick(services.folders().picker(), 1);
    // The chooser still opens for an unknown device; the refusal comes when the chosen folder is
    // to be stored, as there is no record to hold it.
    answer(std::vector<fs::path>{folder("Alpha")});
    ASSERT_TRUE(services.folders().error());
    EXPECT_EQ(*services.folders().error(), localized("files.folder.open.failed"));
    services.folders().dismissAlert();
}

}  // namespace
}  // namespace vexa::settings::views

namespace vexa::settings::views {
namespace {

// Tests the screen controls alone, without a session or the panel: the inputs and the system are
// given directly, so the permission's answer can be changed in the middle of a case.
class ScreenPermissionRow : public ui::testing::WindowTest {};

TEST_F(ScreenPermissionRow, ARefusedCheckShowsTheRowUntilItPassesAndTheWindowIsActiveAgain) {
    bool granted = false;
    ReceiverScreenControls::System system;
    // The check reads `granted` by reference, so changing the variable later changes the next
    // answer. The second function answers false throughout.
    system.permissions = {[&](ReceiverPermissionIssue) { return granted; }, [](ReceiverPermissionIssue) { return false; }};
    system.displays = [] { return std::vector<GuestScreenDisplayOption>{{3, "Main", true}}; };
    system.defaults = UserDefaults::inMemory();
    int shares = 0;
    ScreenInputs inputs;
    // The counting is done in a plain lambda that returns a finished task, so a call counts at
    // once even if the task is not awaited. The inner coroutine captures nothing and so depends on
    // no lambda object staying alive.
    inputs.setDisplay = [&](std::optional<std::uint32_t>) -> Task<void> {
        ++shares;
        return []() -> Task<void> { co_return; }();
    };
    auto& controls = show(std::make_unique<ReceiverScreenControls>(ReceiverScreenControls::Options{true, true}, system), 320);
    controls.update(inputs);
    controls.levelPicker().segment(1).set_active(true);
    settle();
    // The check answers on a later turn; a slow build can take longer than the settling.
    MainLoop::runUntil([&] { return controls.issueRow().is_visible(); }, std::chrono::seconds(5));
    EXPECT_TRUE(controls.issueRow().is_visible());
    EXPECT_EQ(std::string(controls.issueLabel().get_text()), localized("permission.screen.recording.reopen.hint"));
    EXPECT_TRUE(ui::testing::showsInTextStyle(&controls.issueLabel(), controls.issueLabel().get_text(), "vexa-caption"));
    // The check comes before the sharing: the refused pick has not called `setDisplay`, and the
    // picker falls back to off.
    EXPECT_EQ(shares, 0) << "nothing shared without the permission";
    EXPECT_EQ(controls.levelPicker().selection(), 0);
    EXPECT_TRUE(ui::testing::saveWindowPng(*window_, ui::testing::artifacts() / "receiver-services-permission-issue.png"));

    // Granted meanwhile: the row goes once the window is active again, without another choice.
    granted = true;
    // A second window takes the focus, because the controls check again when their window becomes
    // active, and that needs it to be inactive first.
    Gtk::Window other;
    other.set_default_size(80, 80);
    other.present();
    settle();
    ASSERT_TRUE(ui::testing::focusWindow(other));
    settle();
    // The permission is already granted here, yet new inputs alone must leave the row in place;
    // this separates an update from the return of the focus.
    controls.update(inputs);
    EXPECT_TRUE(controls.issueRow().is_visible()) << "not checked again before the window is active";
    ASSERT_TRUE(ui::testing::focusWindow(*window_));
    // The repeated check also answers on a later turn, so the row's disappearance is waited for
    // and not read directly.
    ASSERT_TRUE(MainLoop::runUntil([&] { return !controls.issueRow().is_visible(); }, std::chrono::seconds(3)));
}

}  // namespace
}  // namespace vexa::settings::views
