// Shell frames: one type letter, a 4-byte big-endian payload length, then the payload.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>

namespace vexa::shellhost {

constexpr size_t frame_header_size = 5;
constexpr uint32_t max_payload = 16384;

// One frame in flight. As input frame: fill = bytes of the frame held so far, offset = next payload byte
// to write to the terminal (0 = nothing waits). As output frame: fill = length of the pending frame
// (0 = none), offset = bytes of it already written.
struct frame_buffer {
    unsigned char bytes[frame_header_size + max_payload];
    size_t fill;
    size_t offset;
};

inline void clear(frame_buffer& buffer) {
    buffer.fill = 0;
    buffer.offset = 0;
}

inline unsigned char* payload(frame_buffer& buffer) { return buffer.bytes + frame_header_size; }

// Length field of a buffer that holds at least the header.
uint32_t payload_length(const frame_buffer& buffer);

// Makes the buffer a pending output frame whose payload (length bytes) is already in place.
void queue_frame(frame_buffer& buffer, char type, size_t length);

// One write of the bytes from offset to fill. EAGAIN and EINTR are tolerated; any other failure,
// or a write of 0 bytes, is false. The buffer empties once everything is written.
bool write_pending(int fd, frame_buffer& buffer);

// Window size of an "O" or "R" payload: 4 bytes (columns, rows) or 8 bytes (with pixel width and height),
// each unsigned 16-bit big-endian.
bool parse_window_size(const unsigned char* data, size_t length, struct winsize* size);

bool set_nonblocking(int fd);
bool is_retryable_error();

}  // namespace vexa::shellhost
