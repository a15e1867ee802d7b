// The frame format and the poll loop, seen from the application's side of the pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "shell_host_harness.h"

namespace shellhost_e2e {
namespace {

class Frames : public ::testing::Test {
protected:
    HostOptions options(const std::string& shell = "/bin/sh") { return {clean_environment(home_, shell), {}, {}}; }
    TempDir home_;
};

TEST_F(Frames, FramesArrivingOneByteAtATimeAreAssembled) {
    ShellHost host(options());
    const std::string bytes = frame('O', window_size(91, 33)) + frame('I', "echo \"$(stty size)\"-\"\"done\n");
    for (char byte : bytes) {
        ASSERT_TRUE(host.write(std::string_view(&byte, 1)));
        std::this_thread::sleep_for(2ms);  // lets each byte arrive in its own read
    }
    ASSERT_TRUE(host.wait_for_output("33 91-done"));
}

TEST_F(Frames, FramesWrittenInOnePieceAreHandledInTurn) {
    ShellHost host(options());
    // Each frame must be read without taking bytes of the next one: the resize has to land before the
    // input that reads it, and both inputs must reach the shell whole and in order.
    ASSERT_TRUE(host.write(frame('O', window_size(80, 24)) + frame('R', window_size(120, 40)) +
                           frame('I', "echo \"$(stty size)\"-\"\"first\n") + frame('I', "echo second-\"\"one\n")));
    ASSERT_TRUE(host.wait_for_output("40 120-first"));
    ASSERT_TRUE(host.wait_for_output("second-one"));
    EXPECT_LT(host.output().find("40 120-first"), host.output().find("second-one"));
}

// The largest payload reaches the terminal unchanged; one byte more is refused from its header alone.
TEST_F(Frames, PayloadLengthBoundary) {
    ShellHost host(options());
    ASSERT_TRUE(host.open());
    const std::string received = home_.file("received");
    // Raw input before the payload comes: a canonical line holds only 4096 bytes.
    ASSERT_TRUE(
        host.type("stty -icanon -echo min 1; echo rea\"\"dy; head -c 16384 > " + received + "; echo count-\"\"done\n"));
    ASSERT_TRUE(host.wait_for_output("ready"));
    std::string payload;
    for (int i = 0; i < 16384; ++i) payload.push_back(static_cast<char>('a' + i % 26));
    payload[16383] = 'Z';
    ASSERT_TRUE(host.type(payload));
    ASSERT_TRUE(host.wait_for_output("count-done"));
    std::ifstream file(received, std::ios::binary);
    const std::string arrived((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(arrived == payload) << "received " << arrived.size() << " bytes";

    ASSERT_TRUE(host.write(frame_header('I', 16385)));
    EXPECT_EQ(host.wait_exit(), 1);
}

struct InvalidCase {
    const char* name;
    bool shell_first;   // open a running shell before the bytes
    std::string bytes;  // written in one piece
    int status;
};

std::ostream& operator<<(std::ostream& out, const InvalidCase& c) { return out << c.name; }

class InvalidFrames : public Frames, public ::testing::WithParamInterface<InvalidCase> {};

// Before "O" no shell may start (the probe leaves a marker when it runs); after "O" the running shell is
// hung up before the exit.
TEST_P(InvalidFrames, StopWithTheirStatus) {
    const InvalidCase& c = GetParam();
    if (!c.shell_first) {
        HostOptions o = options(probe_path());
        o.environment.push_back("SHELLHOST_PROBE_MARKER=" + home_.file("started"));
        ShellHost host(o);
        if (c.bytes.empty()) host.close_input();
        else ASSERT_TRUE(host.write(c.bytes));
        EXPECT_EQ(host.wait_exit(), c.status);
        EXPECT_TRUE(host.frames().empty());
        struct stat ignored;
        EXPECT_NE(stat(home_.file("started").c_str(), &ignored), 0) << "a shell was started";
        return;
    }
    ShellHost host(options());
    ASSERT_TRUE(host.open());
    const auto shell = host.query("$$");
    ASSERT_TRUE(shell);
    if (c.bytes.empty()) host.close_input();
    else ASSERT_TRUE(host.write(c.bytes));
    EXPECT_EQ(host.wait_exit(), c.status);
    EXPECT_TRUE(process_ends(std::stoi(*shell)));
    EXPECT_EQ(host.exit_frames(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidFrames,
    ::testing::Values(InvalidCase{"EndOfInputBeforeOpen", false, "", 0},
                      InvalidCase{"ResizeBeforeOpen", false, frame('R', window_size(80, 24)), 1},
                      InvalidCase{"InputBeforeOpen", false, frame('I', "ls\n"), 1},
                      InvalidCase{"UnknownType", false, frame('X', ""), 1},
                      InvalidCase{"LowerCaseOpen", false, frame('o', window_size(80, 24)), 1},
                      InvalidCase{"OversizedHeaderAlone", false, frame_header('O', 16385), 1},
                      InvalidCase{"OpenEmpty", false, frame('O', ""), 1},
                      InvalidCase{"OpenSixBytes", false, frame('O', window_size(80, 24) + std::string(2, '\1')), 1},
                      InvalidCase{"OpenNoColumns", false, frame('O', window_size(0, 24)), 1},
                      InvalidCase{"OpenTooManyColumns", false, frame('O', window_size(501, 24)), 1},
                      InvalidCase{"OpenNoRows", false, frame('O', window_size(80, 0)), 1},
                      InvalidCase{"OpenTooManyRows", false, frame('O', window_size(80, 301)), 1},
                      InvalidCase{"OpenZeroPixelWidth", false, frame('O', window_size(80, 24, 0, 480)), 1},
                      InvalidCase{"OpenZeroPixelHeight", false, frame('O', window_size(80, 24, 640, 0)), 1},
                      InvalidCase{"EndOfInputWhileRunning", true, "", 0},
                      InvalidCase{"SecondOpen", true, frame('O', window_size(80, 24)), 1},
                      InvalidCase{"EmptyInput", true, frame('I', ""), 1},
                      InvalidCase{"OversizedInputHeaderAlone", true, frame_header('I', 16385), 1},
                      InvalidCase{"HugeLength", true, frame_header('I', 0xffffffffu), 1},
                      InvalidCase{"ResizeTooManyColumns", true, frame('R', window_size(501, 24)), 1},
                      InvalidCase{"ResizeSixBytes", true, frame('R', window_size(80, 24) + std::string(2, '\1')), 1},
                      InvalidCase{"ResizeZeroPixelHeight", true, frame('R', window_size(80, 24, 640, 0)), 1},
                      InvalidCase{"ProgramSideType", true, frame('D', "x"), 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct SizeCase {
    const char* name;
    std::string payload;
    std::string stty;    // what `stty size` prints: rows and columns
    std::string pixels;  // rows,columns,width,height as the terminal holds them
};

std::ostream& operator<<(std::ostream& out, const SizeCase& c) { return out << c.name; }

class WindowSizes : public Frames, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(WindowSizes, ReachTheTerminalThroughOpen) {
    const SizeCase& c = GetParam();
    ShellHost host(options());
    ASSERT_TRUE(host.send('O', c.payload));
    EXPECT_EQ(host.query("$(stty size)"), c.stty);
    EXPECT_EQ(host.query("$(\"$SHELLHOST_PROBE\" winsize)"), c.pixels);
}

TEST_P(WindowSizes, ReachTheTerminalThroughResize) {
    const SizeCase& c = GetParam();
    ShellHost host(options());
    ASSERT_TRUE(host.open(77, 22));
    ASSERT_TRUE(host.sync());
    ASSERT_TRUE(host.send('R', c.payload));
    EXPECT_EQ(host.query("$(stty size)"), c.stty);
    EXPECT_EQ(host.query("$(\"$SHELLHOST_PROBE\" winsize)"), c.pixels);
}

INSTANTIATE_TEST_SUITE_P(Ranges, WindowSizes,
                         ::testing::Values(SizeCase{"Smallest", window_size(1, 1), "1 1", "1,1,0,0"},
                                           SizeCase{"Usual", window_size(80, 24), "24 80", "24,80,0,0"},
                                           SizeCase{"Largest", window_size(500, 300), "300 500", "300,500,0,0"},
                                           SizeCase{"PixelsSmallest", window_size(2, 3, 1, 1), "3 2", "3,2,1,1"},
                                           SizeCase{"PixelsLargest", window_size(500, 300, 65535, 65535), "300 500",
                                                    "300,500,65535,65535"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The shell's "D" output must wait for a reader: one frame in flight, then the terminal is not read, so
// the shell blocks on its own output; nothing is lost once reading resumes.
TEST_F(Frames, AReaderThatStopsBlocksTheShellWithoutLoss) {
    ShellHost host(options());
    ASSERT_TRUE(host.open());
    ASSERT_TRUE(host.sync());
    const std::string done = home_.file("done");
    const std::string before = host.output();
    ASSERT_TRUE(host.type("stty -echo; echo BEGIN\"\"-; seq 1 200000; echo END\"\"-; : > " + done + "\n"));

    // Not reading: the output pipe fills and then nothing moves any more.
    std::this_thread::sleep_for(1500ms);
    struct stat ignored;
    EXPECT_NE(stat(done.c_str(), &ignored), 0) << "the shell ran on although nobody read its output";

    ASSERT_TRUE(host.wait_for_output("END-"));
    const std::string text = host.output();
    const size_t begin = text.find("BEGIN-\r\n");
    const size_t end = text.find("END-");
    ASSERT_NE(begin, std::string::npos);
    std::string expected;
    for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\r\n";
    EXPECT_TRUE(text.compare(begin + 8, end - begin - 8, expected) == 0) << "the sequence arrived damaged";
    EXPECT_TRUE(host.wait_for([&] { return stat(done.c_str(), &ignored) == 0; }));
}

}  // namespace
}  // namespace shellhost_e2e
