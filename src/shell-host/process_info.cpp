#include "process_info.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vexa::shellhost {

namespace {

// Reads a whole small /proc file; false when it cannot be opened or read.
bool read_small_file(const char* path, char* buffer, size_t size, size_t* length) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t total = 0;
    while (total < size) {
        const ssize_t got = read(fd, buffer + total, size - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    close(fd);
    *length = total;
    return true;
}

// Parses a decimal field at *p (with an optional '-') and moves past it and one blank.
bool take_number(const char*& p, const char* end, long long* value) {
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    if (p >= end || *p < '0' || *p > '9') return false;
    long long v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        if (v > 0xffffffffLL) return false;
        ++p;
    }
    if (p < end && *p == ' ') ++p;
    *value = negative ? -v : v;
    return true;
}

bool all_digits(const char* s) {
    if (*s == '\0') return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

bool parse_process_stat(const char* text, size_t length, process_info* info) {
    const char* end = text + length;
    const char* close_paren = nullptr;
    for (const char* p = text; p < end; ++p)
        if (*p == ')') close_paren = p;
    // ") S ppid pgrp session tty_nr"
    if (close_paren == nullptr || end - close_paren < 4 || close_paren[1] != ' ') return false;
    const char* p = close_paren + 2;
    const char state = *p++;
    if (p >= end || *p != ' ') return false;
    ++p;
    long long parent = 0, group = 0, session = 0, terminal = 0;
    if (!take_number(p, end, &parent) || !take_number(p, end, &group) || !take_number(p, end, &session) ||
        !take_number(p, end, &terminal))
        return false;
    info->state = state;
    info->process_group = static_cast<int32_t>(group);
    info->session = static_cast<int32_t>(session);
    info->terminal = static_cast<int32_t>(static_cast<uint32_t>(terminal));
    return true;
}

bool read_process_info(pid_t pid, process_info* info) {
    char path[40];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char text[1024];
    size_t length = 0;
    if (!read_small_file(path, text, sizeof text, &length)) return false;
    return parse_process_stat(text, length, info);
}

int32_t terminal_device_number(dev_t device) {
    // The kernel's tty_nr: minor bits 0-7 and 20-31, major bits 8-19.
    const uint32_t major_part = major(device) & 0xfff;
    const uint32_t minor_part = minor(device);
    return static_cast<int32_t>((minor_part & 0xff) | (major_part << 8) | ((minor_part & ~0xffu) << 12));
}

bool read_executable_path(pid_t pid, char* buffer, size_t size) {
    if (size < 2) return false;
    char path[40];
    snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    const ssize_t length = readlink(path, buffer, size - 1);
    if (length <= 0) return false;
    buffer[length] = '\0';
    // An executable replaced or removed while it runs is shown with this suffix; the program is the same.
    static const char deleted[] = " (deleted)";
    const size_t suffix = sizeof deleted - 1;
    struct stat status;
    if (static_cast<size_t>(length) > suffix && strcmp(buffer + length - suffix, deleted) == 0 &&
        lstat(buffer, &status) != 0)
        buffer[length - suffix] = '\0';
    return true;
}

bool read_process_name(pid_t pid, char* buffer, size_t size) {
    if (size < 2) return false;
    char path[40];
    snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    size_t length = 0;
    if (!read_small_file(path, buffer, size - 1, &length) || length == 0) return false;
    if (buffer[length - 1] == '\n') --length;
    buffer[length] = '\0';
    return length > 0;
}

process_list terminal_processes(int32_t terminal, pid_t session) {
    process_list list{nullptr, 0};
    if (terminal == -1 && session <= 0) return list;
    const int directory = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return list;
    size_t capacity = 0;
    bool too_large = false;
    alignas(8) char entries[8192];
    for (;;) {
        const ssize_t got = getdents64(directory, entries, sizeof entries);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
            at += entry->d_reclen;
            if (!all_digits(entry->d_name)) continue;
            const pid_t pid = static_cast<pid_t>(strtol(entry->d_name, nullptr, 10));
            process_info info;
            if (!read_process_info(pid, &info)) continue;
            const bool on_terminal = terminal != -1 && info.terminal == terminal;
            const bool in_session = session > 0 && info.session == session;
            if (!on_terminal && !in_session) continue;
            if (list.count == capacity) {
                const size_t grown = capacity == 0 ? 64 : capacity * 2;
                if (grown * sizeof(int32_t) > max_process_list_bytes) {
                    too_large = true;
                    break;
                }
                auto* ids = static_cast<int32_t*>(realloc(list.ids, grown * sizeof(int32_t)));
                if (ids == nullptr) {
                    too_large = true;
                    break;
                }
                list.ids = ids;
                capacity = grown;
            }
            list.ids[list.count++] = static_cast<int32_t>(pid);
        }
        if (too_large) break;
    }
    close(directory);
    if (too_large) release(list);
    return list;
}

void release(process_list& list) {
    free(list.ids);
    list.ids = nullptr;
    list.count = 0;
}

}  // namespace vexa::shellhost
