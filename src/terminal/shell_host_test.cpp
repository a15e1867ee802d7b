/*
 * Checks ShellHost against small shell scripts that play its helper program, and checks the
 * payloads, names and environment it builds without starting that helper. ShellHostTest writes a
 * script into a temporary helper folder, starts a host on it and turns the main loop until the
 * callbacks have filled the fixture's output, title and exit records. ShellHostEnvironment calls
 * buildEnvironment directly and compares the resulting map, in one test by running bash under it.
 * Both fixtures set the process-wide helper folder override, and the second also sets
 * VEXA_SHARE_DIR, so each TearDown must undo what its SetUp did before another test runs.
 */
#include "terminal/shell_host.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/main_loop.h"

namespace vexa::terminal {
namespace {

using Kind = ShellHost::ExitCause::Kind;

// Callbacks only record into the members; the tests judge the records after turning the main loop.
// A host's callbacks hold a plain pointer to the fixture, so a host must not outlive the test that
// made it.
class ShellHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        char* dir = g_dir_make_tmp("shellhost-XXXXXX", nullptr);
        helpers_ = dir;
        g_free(dir);
        ShellHost::setHelperDirectoryOverride(helpers_);
        defaults_ = UserDefaults::inMemory();
    }
    void TearDown() override {
        ShellHost::setHelperDirectoryOverride(std::nullopt);
        std::filesystem::remove_all(helpers_);
    }
    // A stand-in for vexa-shell: a shell script that writes the given printf text to its output.
    void fakeProgram(const std::string& script) {
        auto path = helpers_ / "vexa-shell";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // and no longer open for writing when it is executed. Each call replaces the previous
        // script.
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        chmod(path.c_str(), 0755);
    }
    // The callbacks are in place before the start, so no early frame can be missed. Nothing here
    // turns the main loop between the start and setTerminalOpen, which lets a test choose the
    // state the first frame meets.
    std::shared_ptr<ShellHost> started(bool open = true) {
        auto host = ShellHost::create();
        host->onOutput = [this](const Bytes& b) { output_.insert(output_.end(), b.begin(), b.end()); };
        host->onTitle = [this](const std::string& t) { titles_.push_back(t); };
        host->onExit = [this](const ShellHost::ExitCause& c) { exits_.push_back(c); };
        // The script gets this small PATH instead of the test runner's environment; it needs it to
        // find sleep.
        host->start(helpers_, Environment{{"PATH", "/usr/bin:/bin"}}, false, *defaults_, std::nullopt);
        host->setTerminalOpen(open);
        return host;
    }
    // Ten seconds is more than the longest five-second sleep in the scripts that wait for an exit,
    // so a missed frame shows up as a wrong exit cause and not only as a timeout.
    bool waitForExit() {
        return MainLoop::runUntil([&] { return !exits_.empty(); }, std::chrono::seconds(10));
    }

    std::filesystem::path helpers_;
    std::shared_ptr<UserDefaults> defaults_;
    Bytes output_;
    std::vector<std::string> titles_;
    std::vector<ShellHost::ExitCause> exits_;
};

TEST_F(ShellHostTest, programFramesReachTheCallbacksInOrder) {
    struct Case {
        const char* name;
        const char* script;
        // Whether the terminal counts as open when the frames arrive. It changes the verdict on
        // the same bytes: an empty exit frame is a shellExit when open and a failure before that.
        bool open;
        std::string output;
        std::vector<std::string> titles;
        ShellHost::ExitCause exit;
    };
    // A frame is a type letter, a four-byte length with the high byte first, then the payload;
    // D\000\000\000\002hi carries two bytes. The lengths \002\001 and \100\001 are 513 and 16385,
    // one past the limits for exit and data, and no payload follows, so the header alone must be
    // refused. The trailing sleep keeps the pipe open, so the exit cause has to come from the
    // frame; the first case omits it to test end of file. In the titles case \303\050 is invalid
    // UTF-8, and "top" after it shows that a dropped title does not end the session.
    const std::vector<Case> cases = {
        {"data then end of file",
         R"(printf 'D\000\000\000\002hiD\000\000\000\001!')",
         true,
         "hi!",
         {},
         {Kind::failure, "terminal.helper.disconnected"}},
        {"empty exit while open",
         R"(printf 'D\000\000\000\001xE\000\000\000\000'; sleep 5)",
         true,
         "x",
         {},
         {Kind::shellExit, "terminal.closed.message"}},
        {"empty exit before open",
         R"(printf 'E\000\000\000\000'; sleep 5)",
         false,
         "",
         {},
         {Kind::failure, "terminal.closed.message"}},
        {"exit with a message", R"(printf 'E\000\000\000\004gone'; sleep 5)", true, "", {}, {Kind::shellExit, "gone"}},
        {"exit with invalid utf-8",
         R"(printf 'E\000\000\000\001\377'; sleep 5)",
         true,
         "",
         {},
         {Kind::failure, "terminal.closed.message"}},
        {"exit over 512 bytes",
         R"(printf 'E\000\000\002\001'; sleep 5)",
         true,
         "",
         {},
         {Kind::failure, "terminal.response.invalid"}},
        {"data before open",
         R"(printf 'D\000\000\000\001x'; sleep 5)",
         false,
         "",
         {},
         {Kind::failure, "terminal.response.invalid"}},
        {"empty data",
         R"(printf 'D\000\000\000\000'; sleep 5)",
         true,
         "",
         {},
         {Kind::failure, "terminal.response.invalid"}},
        {"data over 16384",
         R"(printf 'D\000\000\100\001'; sleep 5)",
         true,
         "",
         {},
         {Kind::failure, "terminal.response.invalid"}},
        {"a frame type the app never reads",
         R"(printf 'I\000\000\000\001x'; sleep 5)",
         true,
         "",
         {},
         {Kind::failure, "terminal.response.invalid"}},
        {"titles cleaned and dropped",
         R"(printf 'T\000\000\000\005 vim T\000\000\000\001.T\000\000\000\002..T\000\000\000\003a/bT\000\000\000\003a\nbT\000\000\000\002\303\050T\000\000\000\003topE\000\000\000\000'; sleep 5)",
         true,
         "",
         {"vim", "top"},
         {Kind::shellExit, "terminal.closed.message"}},
        {"title before open is dropped",
         R"(printf 'T\000\000\000\003vimE\000\000\000\000'; sleep 5)",
         false,
         "",
         {},
         {Kind::failure, "terminal.closed.message"}},
    };
    for (const auto& c : cases) {
        // The records belong to the fixture and would otherwise carry over from the previous case.
        output_.clear();
        titles_.clear();
        exits_.clear();
        fakeProgram(c.script);
        auto host = started(c.open);
        ASSERT_TRUE(waitForExit()) << c.name;
        // Turns the loop once more so that a second exit or a late frame would be recorded before
        // the exact counts below are checked.
        MainLoop::drain();
        EXPECT_EQ(textOf(output_), c.output) << c.name;
        EXPECT_EQ(titles_, c.titles) << c.name;
        ASSERT_EQ(exits_.size(), 1u) << c.name;
        EXPECT_EQ(exits_[0], c.exit) << c.name;
        EXPECT_FALSE(host->isReady()) << c.name;
    }
}

TEST_F(ShellHostTest, aTitleOf256BytesIsIgnored) {
    // The length bytes \001\000 below are 256. The later title "b" proves that the ignored payload
    // was skipped in full: had any of it been left behind, the parser would have taken an 'a' for
    // a frame type.
    std::string title(256, 'a');
    fakeProgram("printf 'T\\000\\000\\001\\000" + title + "T\\000\\000\\000\\001bE\\000\\000\\000\\000'; sleep 5");
    // The host is not used again, but holding it keeps it alive while the loop runs.
    auto host = started();
    ASSERT_TRUE(waitForExit());
    EXPECT_EQ(titles_, std::vector<std::string>{"b"});
}

// Uses one host throughout, so it also shows that a start refused for a missing helper leaves the
// host able to start later, and that a second start leaves the running process in place.
TEST_F(ShellHostTest, startFailures) {
    auto host = ShellHost::create();
    try {
        host->start(helpers_, std::nullopt, false, *defaults_, std::nullopt);
        FAIL() << "started without a helper";
    } catch (const ShellHostError& e) {
        EXPECT_EQ(e.key(), "terminal.helper.missing");
    }
    fakeProgram("sleep 5");
    host->start(helpers_, std::nullopt, false, *defaults_, std::nullopt);
    const pid_t first = host->processID();
    try {
        host->start(helpers_, std::nullopt, false, *defaults_, std::nullopt);
        FAIL() << "started twice";
    } catch (const ShellHostError& e) {
        EXPECT_EQ(e.key(), "terminal.already.running");
    }
    EXPECT_EQ(host->processID(), first);
    EXPECT_TRUE(host->isReady());
    host->stop();
    // Stopping takes away the input side, so a later send throws and does not silently drop the
    // frame.
    EXPECT_THROW(host->send(ShellHost::FrameType::input, bytesOf("x")), ShellHostError);
}

// The program does not read its input, so everything queues; the cap refuses, whole, a frame that
// would pass it, and keeps what is queued.
TEST_F(ShellHostTest, aFrameBeyondTheInputCapIsRefusedWhole) {
    fakeProgram("sleep 30");
    auto host = started();
    const Bytes chunk(16384, 'a');
    // The 5 is the frame header, which counts towards the cap. If every frame stays counted, 255
    // frames of 16389 bytes fit, 4179195 in all, and one more would pass 4194304.
    while (host->queuedInputBytes() + 5 + chunk.size() <= ShellHost::kInputCap)
        host->send(ShellHost::FrameType::input, chunk);
    // With those numbers the room is 4194304 - 4179195 - 5 = 15104. The loop's end condition keeps
    // it below 16384, so the filling frame is still within the largest payload.
    const std::size_t room = ShellHost::kInputCap - host->queuedInputBytes() - 5;
    host->send(ShellHost::FrameType::input, Bytes(room, 'b'));  // exactly at the cap
    EXPECT_EQ(host->queuedInputBytes(), ShellHost::kInputCap);
    // The smallest input frame takes 6 bytes and this resize frame 9. Both must be refused, as
    // resize has no reserve beyond the cap.
    for (const auto& [type, payload] :
         {std::pair{ShellHost::FrameType::input, Bytes(1, 'c')},
          std::pair{ShellHost::FrameType::resize, ShellHost::dimensionPayload(80, 24, std::nullopt)}}) {
        try {
            host->send(type, payload);
            ADD_FAILURE() << "a frame past the cap was queued";
        } catch (const ShellHostError& e) {
            EXPECT_EQ(e.key(), "terminal.input.queue.full");
        }
    }
    // A refused frame is an error for the caller only: the session stays up and the queue keeps
    // its size. Draining the loop then gives a delayed failure the chance to appear.
    EXPECT_TRUE(host->isReady());
    EXPECT_EQ(host->queuedInputBytes(), ShellHost::kInputCap);
    MainLoop::drain();
    EXPECT_TRUE(exits_.empty());
}

// The script writes "b" about a second after "a", which leaves time to pause the host between the
// two.
TEST_F(ShellHostTest, resumeReadsOnlyFromTheScheduledTask) {
    fakeProgram(R"(printf 'D\000\000\000\001a'; sleep 1; printf 'D\000\000\000\001b'; sleep 5)");
    auto host = started();
    ASSERT_TRUE(MainLoop::runUntil([&] { return output_.size() == 1; }));
    host->setOutputPaused(true);
    // Let the second frame arrive in the pipe while paused.
    g_usleep(1'300'000);
    // The sleep above blocks this thread without turning the loop, so this is the first chance to
    // read the waiting frame. The output staying at "a" is therefore due to the pause.
    MainLoop::drain();
    EXPECT_EQ(textOf(output_), "a");
    // Resuming, pausing and resuming again before the loop turns must leave the host reading: the
    // pause in between may not cancel the last resume.
    host->setOutputPaused(false);
    host->setOutputPaused(true);
    host->setOutputPaused(false);
    EXPECT_EQ(textOf(output_), "a");  // nothing synchronous
    ASSERT_TRUE(MainLoop::runUntil([&] { return output_.size() == 2; }));
    EXPECT_EQ(textOf(output_), "ab");
}

// Each number takes two bytes, high byte first: 500 is 01 F4 and 300 is 01 2C. Pixel sizes add
// four bytes and are cut, not rounded, so 799.9 becomes 799, or 03 1F.
TEST(ShellHostPayload, dimensions) {
    EXPECT_EQ(ShellHost::dimensionPayload(500, 300, std::nullopt), (Bytes{0x01, 0xF4, 0x01, 0x2C}));
    EXPECT_EQ(ShellHost::dimensionPayload(80, 24, std::pair{799.9, 480.0}),
              (Bytes{0, 80, 0, 24, 0x03, 0x1F, 0x01, 0xE0}));
    EXPECT_EQ(ShellHost::dimensionPayload(1, 1, std::pair{65535.0, 1.0}).size(), 8u);
    // Just outside the ranges: columns run from 1 to 500, rows from 1 to 300 and pixels from 1 to
    // 65535. A pixel size of 0.5 is refused because it would be sent as 0.
    for (auto [c, r, px] : std::vector<std::tuple<long, long, std::optional<std::pair<double, double>>>>{
             {501, 24, std::nullopt},
             {80, 0, std::nullopt},
             {0, 24, std::nullopt},
             {80, 301, std::nullopt},
             {80, 24, std::pair{0.0, 10.0}},
             {80, 24, std::pair{65536.0, 10.0}},
             {80, 24, std::pair{10.0, 0.5}}}) {
        try {
            ShellHost::dimensionPayload(c, r, px);
            ADD_FAILURE() << c << "x" << r;
        } catch (const ShellHostError& e) {
            EXPECT_EQ(e.key(), "terminal.dimensions.invalid");
        }
    }
}

TEST(ShellHostNames, cleanProcessName) {
    // Spaces are trimmed at the ends and kept inside, while a slash, newline or tab rejects the
    // whole name. Names that are empty after trimming give nullopt as well.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"vim", "vim"},        {"  vim ", "vim"},      {".", std::nullopt},    {"..", std::nullopt},
        {"a/b", std::nullopt}, {"a\nb", std::nullopt}, {"a\tb", std::nullopt}, {"   ", std::nullopt},
        {"", std::nullopt},    {"node 20", "node 20"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(ShellHost::cleanProcessName(in), out) << in;
    EXPECT_EQ(ShellHost::shellName(Environment{{"SHELL", "/usr/local/bin/fish"}}), "fish");
    // Trailing slashes are ignored, so the last real path component is the name and not an empty
    // string.
    EXPECT_EQ(ShellHost::shellName(Environment{{"SHELL", "/bin//"}}), "bin");
}

// GoogleTest builds a new fixture for each test, so settings stored in defaults_ do not leak from
// one test to the next.
class ShellHostEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder need not exist: these tests only compare the text that ends up in the
        // environment.
        ShellHost::setHelperDirectoryOverride("/opt/vexa/libexec");
        char* dir = g_dir_make_tmp("share-XXXXXX", nullptr);
        share_ = dir;
        g_free(dir);
        g_setenv("VEXA_SHARE_DIR", share_.c_str(), TRUE);
    }
    void TearDown() override {
        ShellHost::setHelperDirectoryOverride(std::nullopt);
        g_unsetenv("VEXA_SHARE_DIR");
        std::filesystem::remove_all(share_);
    }
    // Passes env as a given environment even when it is empty, so the test runner's own variables
    // are not inherited. The map is returned by value, and reading a missing name with [] yields
    // an empty string, which is why absence is tested with count.
    Environment build(Environment env, bool inline_ = false, std::optional<Uuid> tab = std::nullopt,
                      const std::string& app = "dev.quenmor.vexa") {
        return ShellHost::buildEnvironment(env, inline_, *defaults_, tab, sixel_, app);
    }
    std::filesystem::path share_;
    std::shared_ptr<UserDefaults> defaults_ = UserDefaults::inMemory();
    // Written by each build: it goes back to false when a later build has inline images off.
    bool sixel_ = false;
};

TEST_F(ShellHostEnvironment, pathGetsTheHelperFolderOnceAtTheEnd) {
    // Empty entries are kept, as a shell reads them as the current directory. A helper folder
    // already listed is moved to the end, even when spelled with a trailing slash.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a::/b", "/a::/b:/opt/vexa/libexec"},
        {"/opt/vexa/libexec:/usr/bin", "/usr/bin:/opt/vexa/libexec"},
        {"/usr/bin:/opt/vexa/libexec/", "/usr/bin:/opt/vexa/libexec"},
        {"", ":/opt/vexa/libexec"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(build({{"PATH", in}})["PATH"], out) << in;
    EXPECT_EQ(build({})["PATH"], "/usr/bin:/bin:/usr/sbin:/sbin:/opt/vexa/libexec");
    defaults_->set("mac.terminal.addCommandToPath", "false");  // a string is no Boolean false
    EXPECT_EQ(build({{"PATH", "/x"}})["PATH"], "/x:/opt/vexa/libexec");
    defaults_->set("mac.terminal.addCommandToPath", false);
    EXPECT_EQ(build({{"PATH", "/x"}})["PATH"], "/x");
}

// A login profile may set PATH outright; bash's first prompt puts the helper folder back and leaves the
// profile's own prompt commands standing. Run by a real bash, the startup files played by `profile`.
TEST_F(ShellHostEnvironment, theFirstPromptPutsTheHelperFolderBackAfterTheProfile) {
    struct Case {
        const char* name;
        const char* profile;
        // The environment handed to buildEnvironment, before the profile runs.
        Environment given;
        const char* path;
        const char* promptCommand;
        const char* printed;
    };
    const std::vector<Case> cases = {
        {"profile sets PATH", "PATH=/usr/bin:/bin", {{"PATH", "/x"}}, "/usr/bin:/bin:/opt/vexa/libexec", ":", ""},
        {"profile keeps PATH", "true", {{"PATH", "/x"}}, "/x:/opt/vexa/libexec", ":", ""},
        {"profile adds before", "PATH=/bin; PROMPT_COMMAND=\"echo before; $PROMPT_COMMAND\"", {{"PATH", "/x"}},
         "/bin:/opt/vexa/libexec", "echo before; :", "before\n"},
        {"profile adds after", "PATH=/bin; PROMPT_COMMAND=\"$PROMPT_COMMAND; echo after\"", {{"PATH", "/x"}},
         "/bin:/opt/vexa/libexec", ":; echo after", "after\n"},
        {"inherited prompt command", "PATH=/bin", {{"PATH", "/x"}, {"PROMPT_COMMAND", "echo 'it''s inherited'"}},
         "/bin:/opt/vexa/libexec", ":\necho 'it''s inherited'", "its inherited\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto env = build(c.given);
        std::vector<std::string> entries;
        for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
        std::vector<char*> envp;
        // Takes pointers into the strings, so entries must be complete by now; growing the vector
        // afterwards could move them. The list has to end with a null pointer.
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // A bash run with -c shows no prompt, so eval plays the first one. The form ${NAME-gone}
        // prints "gone" only for an unset variable, so "gonegone" proves that both helper
        // variables were removed and not merely emptied.
        const std::string script = std::string(c.profile) +
                                   "\neval \"$PROMPT_COMMAND\"; printf '|%s|%s|%s' \"$PATH\" \"$PROMPT_COMMAND\" "
                                   "\"${VEXA_PATH_HOOK-gone}${VEXA_HELPER_FOLDER-gone}\"";
        // The two options keep the machine's own startup files from changing PATH or
        // PROMPT_COMMAND.
        const char* argv[] = {"/bin/bash", "--noprofile", "--norc", "-c", script.c_str(), nullptr};
        gchar* out = nullptr;
        gint status = -1;
        ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char**>(argv), envp.data(), G_SPAWN_DEFAULT, nullptr, nullptr,
                                 &out, nullptr, &status, nullptr));
        const std::string printed = out;
        g_free(out);
        EXPECT_EQ(printed, std::string(c.printed) + "|" + c.path + "|" + c.promptCommand + "|gonegone");
    }
    defaults_->set("mac.terminal.addCommandToPath", false);
    const auto off = build({{"PATH", "/x"}});
    EXPECT_FALSE(off.count("PROMPT_COMMAND") || off.count("VEXA_PATH_HOOK") || off.count("VEXA_HELPER_FOLDER"));
}

TEST_F(ShellHostEnvironment, tabIdLangAndSixel) {
    auto tab = Uuid::random();
    auto env = build({{"VEXA_TAB_ID", "old"}, {"TERM_PROGRAM", "x"}}, true, tab);
    EXPECT_EQ(env["VEXA_TAB_ID"], tab.string());
    EXPECT_FALSE(env.count("LANG"));  // a given environment gets no LANG
    // No terminfo folder: nothing of the sixel set happens.
    EXPECT_FALSE(sixel_);
    EXPECT_FALSE(env.count("VEXA_SIXEL_TTY"));
    EXPECT_FALSE(env.count("TERMINFO_DIRS"));
    EXPECT_EQ(env["TERM_PROGRAM"], "x");
    // Without a tab, an id taken over from the given environment is removed, so a shell cannot
    // claim another tab's id.
    EXPECT_FALSE(build({{"VEXA_TAB_ID", "old"}}).count("VEXA_TAB_ID"));
    // An app under another identifier names it to its tabs' `vexa` command; the default goes unsaid,
    // and an identifier the app inherited but does not run under never passes.
    EXPECT_FALSE(build({{"VEXA_BUNDLE_IDENTIFIER", "x.y"}}).count("VEXA_BUNDLE_IDENTIFIER"));
    EXPECT_EQ(build({{"VEXA_BUNDLE_IDENTIFIER", "x.y"}}, false, std::nullopt, "dev.quenmor.vexa.lab-a")
                  ["VEXA_BUNDLE_IDENTIFIER"],
              "dev.quenmor.vexa.lab-a");

    // An empty folder is enough: sixel depends on its presence and on the inline images setting,
    // and both must hold.
    std::filesystem::create_directory(share_ / "terminfo");
    env = build({{"TERM_PROGRAM", "x"}}, true);
    EXPECT_TRUE(sixel_);
    EXPECT_EQ(env["VEXA_SIXEL_TTY"], "1");
    // The trailing colon leaves an empty entry, which ncurses reads as its default locations, so
    // other terminal descriptions can still be found. When a value was given, it follows the colon
    // instead.
    EXPECT_EQ(env["TERMINFO_DIRS"], (share_ / "terminfo").string() + ":");
    EXPECT_FALSE(env.count("TERM_PROGRAM"));
    env = build({{"TERMINFO_DIRS", "/usr/share/terminfo"}}, true);
    EXPECT_EQ(env["TERMINFO_DIRS"], (share_ / "terminfo").string() + ":/usr/share/terminfo");
    env = build({}, false);
    EXPECT_FALSE(sixel_);
    EXPECT_FALSE(env.count("VEXA_SIXEL_TTY"));
}

// Given or inherited from the app, the launcher's tokens and the app's switches stay behind.
TEST_F(ShellHostEnvironment, theLaunchersTokensAndTheAppsSwitchesStayBehind) {
    std::filesystem::create_directory(share_ / "terminfo");
    // VEXAX has the same first letters but no underscore; it must survive, so removal cannot go by
    // the bare letters VEXA.
    const Environment app = {
        {"DESKTOP_STARTUP_ID", "vexa-1"},
        {"XDG_ACTIVATION_TOKEN", "t"},
        {"GIO_LAUNCHED_DESKTOP_FILE", "/a.desktop"},
        {"GIO_LAUNCHED_DESKTOP_FILE_PID", "1"},
        {"VEXA_SHARE_DIR", share_.string()},
        {"VEXA_BUNDLE_IDENTIFIER", "dev.quenmor.vexa"},
        {"VEXA_APS_ENVIRONMENT", "development"},
        {"VEXA_SIXEL_TTY", "1"},
        {"VEXA_TAB_ID", "old"},
        {"VEXAX", "kept"},
    };
    const auto tab = Uuid::random();
    struct Case {
        const char* name;
        bool inlineImages;
        std::optional<Uuid> tab;
        Environment kept;
    };
    const std::vector<Case> cases = {
        {"tab and sixel", true, tab, {{"VEXA_TAB_ID", tab.string()}, {"VEXA_SIXEL_TTY", "1"}, {"VEXAX", "kept"}}},
        {"neither", false, std::nullopt, {{"VEXAX", "kept"}}},
    };
    for (const auto& c : cases) {
        for (const bool inherited : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (inherited ? ", inherited" : ", given"));
            if (inherited)
                for (const auto& [name, value] : app) g_setenv(name.c_str(), value.c_str(), TRUE);
            const auto env = ShellHost::buildEnvironment(inherited ? std::nullopt : std::optional<Environment>(app),
                                                         c.inlineImages, *defaults_, c.tab, sixel_,
                                                         "dev.quenmor.vexa");
            if (inherited) {
                for (const auto& [name, value] : app) g_unsetenv(name.c_str());
                // The loop above also removed the VEXA_SHARE_DIR from SetUp, through which the
                // terminfo folder is found, so it is put back for the next round.
                g_setenv("VEXA_SHARE_DIR", share_.c_str(), TRUE);
            }
            // Only the names listed in app are compared, since the result also holds entries such
            // as PATH and, when inherited, the rest of the machine's environment. VEXA_TAB_ID may
            // appear only with the new tab's id.
            Environment seen;
            for (const auto& [name, value] : env)
                if (app.count(name)) seen[name] = value;
            EXPECT_EQ(seen, c.kept);
        }
    }
}

// Any non-empty value counts as a choice, even "C", and yields nullopt so that it is left alone.
// An empty LANG counts as unset and gets a locale; which one is not checked here.
TEST(ShellHostLocale, keepsAnExistingLocale) {
    EXPECT_EQ(ShellHost::preferredLocale({{"LC_ALL", "de_DE.UTF-8"}}), std::nullopt);
    EXPECT_EQ(ShellHost::preferredLocale({{"LANG", "C"}}), std::nullopt);
    EXPECT_TRUE(ShellHost::preferredLocale({{"LANG", ""}}).has_value());
}

}  // namespace
}  // namespace vexa::terminal
