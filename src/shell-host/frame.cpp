#include "frame.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace vexa::shellhost {

namespace {

unsigned read_be16(const unsigned char* p) { return (unsigned(p[0]) << 8) | unsigned(p[1]); }

}  // namespace

uint32_t payload_length(const frame_buffer& buffer) {
    const unsigned char* p = buffer.bytes + 1;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void queue_frame(frame_buffer& buffer, char type, size_t length) {
    buffer.bytes[0] = static_cast<unsigned char>(type);
    buffer.bytes[1] = static_cast<unsigned char>(length >> 24);
    buffer.bytes[2] = static_cast<unsigned char>(length >> 16);
    buffer.bytes[3] = static_cast<unsigned char>(length >> 8);
    buffer.bytes[4] = static_cast<unsigned char>(length);
    buffer.fill = frame_header_size + length;
    buffer.offset = 0;
}

bool write_pending(int fd, frame_buffer& buffer) {
    const ssize_t written = write(fd, buffer.bytes + buffer.offset, buffer.fill - buffer.offset);
    if (written < 0) return is_retryable_error();
    if (written == 0) return false;
    buffer.offset += static_cast<size_t>(written);
    if (buffer.offset >= buffer.fill) clear(buffer);
    return true;
}

bool parse_window_size(const unsigned char* data, size_t length, struct winsize* size) {
    if (length != 4 && length != 8) return false;
    const unsigned columns = read_be16(data);
    const unsigned rows = read_be16(data + 2);
    if (columns < 1 || columns > 500 || rows < 1 || rows > 300) return false;
    unsigned width = 0;
    unsigned height = 0;
    if (length == 8) {
        width = read_be16(data + 4);
        height = read_be16(data + 6);
        if (width == 0 || height == 0) return false;
    }
    size->ws_row = static_cast<unsigned short>(rows);
    size->ws_col = static_cast<unsigned short>(columns);
    size->ws_xpixel = static_cast<unsigned short>(width);
    size->ws_ypixel = static_cast<unsigned short>(height);
    return true;
}

bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool is_retryable_error() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace vexa::shellhost
