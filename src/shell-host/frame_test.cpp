#include "frame.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace vexa::shellhost {
namespace {

std::vector<unsigned char> size_payload(std::vector<unsigned> fields) {
    std::vector<unsigned char> bytes;
    for (unsigned f : fields) {
        bytes.push_back(static_cast<unsigned char>(f >> 8));
        bytes.push_back(static_cast<unsigned char>(f));
    }
    return bytes;
}

struct WindowSizeCase {
    const char* name;
    std::vector<unsigned char> payload;
    bool valid;
    unsigned short rows, columns, width, height;
};

TEST(ParseWindowSize, AcceptsOnlyTheTwoFormsWithinRange) {
    const WindowSizeCase cases[] = {
        {"4-byte form has no pixels", size_payload({80, 24}), true, 24, 80, 0, 0},
        {"largest grid", size_payload({500, 300}), true, 300, 500, 0, 0},
        {"smallest grid", size_payload({1, 1}), true, 1, 1, 0, 0},
        {"8-byte form", size_payload({132, 43, 1056, 688}), true, 43, 132, 1056, 688},
        {"largest pixels", size_payload({1, 1, 65535, 65535}), true, 1, 1, 65535, 65535},
        {"no columns", size_payload({0, 24}), false},
        {"too many columns", size_payload({501, 24}), false},
        {"no rows", size_payload({80, 0}), false},
        {"too many rows", size_payload({80, 301}), false},
        {"zero pixel width", size_payload({80, 24, 0, 400}), false},
        {"zero pixel height", size_payload({80, 24, 640, 0}), false},
        {"6 bytes", size_payload({80, 24, 640}), false},
        {"empty", {}, false},
        {"3 bytes", {0, 80, 0}, false},
        {"10 bytes", size_payload({80, 24, 640, 480, 1}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct winsize size;
        memset(&size, 0xee, sizeof size);
        ASSERT_EQ(parse_window_size(c.payload.data(), c.payload.size(), &size), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(size.ws_row, c.rows);
        EXPECT_EQ(size.ws_col, c.columns);
        EXPECT_EQ(size.ws_xpixel, c.width);
        EXPECT_EQ(size.ws_ypixel, c.height);
    }
}

TEST(Frame, QueuedHeaderCarriesTypeAndBigEndianLength) {
    static frame_buffer buffer;
    queue_frame(buffer, 'D', 0x3a01);
    EXPECT_EQ(buffer.bytes[0], 'D');
    EXPECT_EQ(buffer.bytes[1], 0);
    EXPECT_EQ(buffer.bytes[2], 0);
    EXPECT_EQ(buffer.bytes[3], 0x3a);
    EXPECT_EQ(buffer.bytes[4], 0x01);
    EXPECT_EQ(payload_length(buffer), 0x3a01u);
    EXPECT_EQ(buffer.fill, frame_header_size + 0x3a01);
    EXPECT_EQ(buffer.offset, 0u);
}

class WritePending : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
        ASSERT_GT(fcntl(fds_[1], F_SETPIPE_SZ, 4096), 0);
    }
    void TearDown() override {
        if (fds_[0] >= 0) close(fds_[0]);
        close(fds_[1]);
    }
    size_t drain() {
        char sink[65536];
        const ssize_t got = read(fds_[0], sink, sizeof sink);
        return got > 0 ? static_cast<size_t>(got) : 0;
    }
    int fds_[2];
    static inline frame_buffer buffer_;
};

TEST_F(WritePending, AdvancesThroughPartialWritesAndEmptiesAtTheEnd) {
    memset(payload(buffer_), 'x', 10000);
    queue_frame(buffer_, 'D', 10000);
    ASSERT_TRUE(write_pending(fds_[1], buffer_));
    const size_t first = buffer_.offset;
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, buffer_.fill);

    // A full pipe would block: tolerated, nothing moves.
    ASSERT_TRUE(write_pending(fds_[1], buffer_));
    EXPECT_EQ(buffer_.offset, first);

    size_t received = drain();
    while (buffer_.fill != 0) {
        ASSERT_TRUE(write_pending(fds_[1], buffer_));
        received += drain();
    }
    EXPECT_EQ(received, frame_header_size + 10000);
    EXPECT_EQ(buffer_.offset, 0u);
}

TEST_F(WritePending, FailsWhenTheReaderIsGone) {
    signal(SIGPIPE, SIG_IGN);
    close(fds_[0]);
    fds_[0] = -1;
    queue_frame(buffer_, 'E', 0);
    errno = 0;
    EXPECT_FALSE(write_pending(fds_[1], buffer_));
    EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace vexa::shellhost
