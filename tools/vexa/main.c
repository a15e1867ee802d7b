// vexa: the command-line tool of the VEXA application. `vexa mcp` is what a coding agent runs as its
// stdio tool server: it joins the agent's standard input and output to the application's agent socket.
// The C library alone: an agent may start it many times, and it must start at once.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Goes to standard output for --help, and to standard error after the message of a usage error.
// The options and page names listed here are repeated in read_options, check_open and command, and
// have to be changed together with them.
static const char usage[] =
    "usage: vexa mcp\n"
    "       vexa list\n"
    "       vexa notify [--to DEVICE] [--open WHAT] [--tab] MESSAGE\n"
    "       vexa notifications on|off|status [--to DEVICE]\n"
    "       vexa browser URL [--to DEVICE]\n"
    "       vexa open FILE [--to DEVICE]\n"
    "       vexa send FILE [--to DEVICE] [--folder NAME_OR_ID]\n"
    "\n"
    "  mcp            serve this computer's VEXA to a coding agent on standard input and output\n"
    "  list           the paired devices a command can reach: STATUS, LINK, SEND, NOTIFY, DELIVERY,\n"
    "                 PEER ID and NAME\n"
    "  notify         send a terminal notification; --open home, screen, files, terminal or an\n"
    "                 http(s) address says what opening it shows; --tab ties it to this tab\n"
    "  notifications  turn terminal notifications of a device (--to) or of this tab on or off, or\n"
    "                 show how they reach it\n"
    "  browser        open a web address (a loopback server of this computer too) in the browser of\n"
    "                 the device that controls this computer\n"
    "  open           preview a file (at most 64 MiB) on the device that controls this computer\n"
    "  send           send a file back to the controlling device, or into a writable folder that a\n"
    "                 device shares (--folder by name or id when it shares several)\n"
    "\n"
    "DEVICE is a device's name (case ignored) or its full peer id, as `vexa list` shows them.\n"
    "Requests from outside VEXA's own terminal tabs are asked on this computer first.\n"
    "Exit status: 0 done, 1 refused or failed (or VEXA not running), 2 usage error.\n";

// "<runtime folder>/<bundle identifier>.command.sock", as the application builds it. An agent starts its
// tool servers with a bare environment (often no XDG_RUNTIME_DIR), so the runtime folder falls back to
// the one the system makes for the user, /run/user/<uid>.
static int socket_path(char* path, size_t size) {
    const char* folder = getenv("XDG_RUNTIME_DIR");
    char fallback[64];
    if (folder == NULL || folder[0] == '\0') {
        snprintf(fallback, sizeof fallback, "/run/user/%u", (unsigned)getuid());
        folder = fallback;
    }
    // A variable that is set but empty counts as unset, here as for the runtime folder.
    const char* identifier = getenv("VEXA_BUNDLE_IDENTIFIER");
    if (identifier == NULL || identifier[0] == '\0') identifier = "dev.quenmor.vexa";
    const int built = snprintf(path, size, "%s/%s.command.sock", folder, identifier);
    // snprintf returns the length the whole path needs, so a result of `size` or more means it was
    // cut. With the 108 bytes of sun_path on Linux, 107 characters fit and 108 do not, as the
    // terminator needs a place.
    return built > 0 && (size_t)built < size ? 0 : -1;
}

// Writes all of `size` bytes; -1 when the other side is gone.
static int write_all(int fd, const char* bytes, size_t size, int is_socket) {
    // A call may take just part of the bytes, so the loop moves on by what went. send is for
    // sockets alone, and standard output may be a pipe or a file, hence the flag. A result of 0
    // counts as failure, which keeps the loop from spinning.
    while (size > 0) {
        const ssize_t wrote = is_socket ? send(fd, bytes, size, MSG_NOSIGNAL) : write(fd, bytes, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return -1;
        bytes += wrote;
        size -= (size_t)wrote;
    }
    return 0;
}

// Connects and sends the mode byte, with `file` (when not -1) passed beside it.
static int connect_agent_socket(char mode, int file) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (socket_path(address.sun_path, sizeof address.sun_path) != 0) {
        fprintf(stderr, "vexa: the agent socket's path is too long\n");
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "vexa: socket: %s\n", strerror(errno));
        return -1;
    }
    if (connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) {
        fprintf(stderr, "vexa: VEXA is not running for this user (no agent socket at %s: %s)\n", address.sun_path,
                strerror(errno));
        close(fd);
        return -1;
    }
    // The mode is one byte of ordinary data. A stream socket needs at least one such byte to carry
    // a descriptor beside it.
    struct iovec vector = {&mode, 1};
    // The cmsghdr member is there for its alignment, which a plain char array would not promise.
    union {
        char bytes[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    // Without a file the control fields stay zero from the memset, and just the mode byte is sent.
    if (file >= 0) {
        message.msg_control = control.bytes;
        message.msg_controllen = sizeof control.bytes;
        struct cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // The length leaves out the padding at the end, while the buffer includes it: on 64-bit
        // Linux CMSG_LEN gives 16 + 4 = 20 bytes and CMSG_SPACE 24.
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &file, sizeof(int));
    }
    ssize_t sent;
    do {
        sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // One byte was offered, so 1 is the one good result.
    if (sent != 1) {
        fprintf(stderr, "vexa: VEXA closed the agent socket\n");
        close(fd);
        return -1;
    }
    return fd;
}

// A growing request line.
struct line {
    // NULL until the first append, then a string ending in a NUL that `size` does not count. The
    // owner frees it.
    char* bytes;
    size_t size;
    size_t capacity;
};

static void append(struct line* line, const char* bytes, size_t size) {
    // The extra 1 is for the terminator. With 250 bytes held in 256, adding 300 needs 551, so the
    // capacity doubles to 512 and then to 1024. Running out of memory ends the program, so callers
    // have no failure to check.
    if (line->size + size + 1 > line->capacity) {
        size_t capacity = line->capacity ? line->capacity : 256;
        while (line->size + size + 1 > capacity) capacity *= 2;
        char* grown = realloc(line->bytes, capacity);
        if (grown == NULL) {
            fputs("vexa: out of memory\n", stderr);
            exit(1);
        }
        line->bytes = grown;
        line->capacity = capacity;
    }
    memcpy(line->bytes + line->size, bytes, size);
    line->size += size;
    line->bytes[line->size] = '\0';
}

static void append_json_string(struct line* line, const char* text) {
    append(line, "\"", 1);
    // Read as unsigned: where char is signed, the bytes of an accented letter would be negative
    // and fall into the branch for control characters.
    for (const unsigned char* c = (const unsigned char*)text; *c; ++c) {
        if (*c == '"' || *c == '\\') {
            const char escaped[2] = {'\\', (char)*c};
            append(line, escaped, 2);
        } else if (*c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", *c);
            append(line, escaped, 6);
        } else {
            append(line, (const char*)c, 1);
        }
    }
    append(line, "\"", 1);
}

// Adds "key": "value" to the object being built; nothing when `value` is NULL.
static void put(struct line* line, const char* key, const char* value) {
    if (value == NULL) return;
    // Expects the line to hold the opening brace already. At size 1 there is just the brace and no
    // comma is due; from the second pair on there is.
    append(line, line->size > 1 ? "," : "", line->size > 1 ? 1 : 0);
    append_json_string(line, key);
    append(line, ":", 1);
    append_json_string(line, value);
}

// Writes the scalar as one to four bytes and moves `*out` past them. 0x20AC takes the three-byte
// branch and becomes E2 82 AC.
static void append_utf8(char** out, unsigned long scalar) {
    unsigned char* p = (unsigned char*)*out;
    if (scalar < 0x80) {
        *p++ = (unsigned char)scalar;
    } else if (scalar < 0x800) {
        *p++ = (unsigned char)(0xC0 | (scalar >> 6));
        *p++ = (unsigned char)(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        *p++ = (unsigned char)(0xE0 | (scalar >> 12));
        *p++ = (unsigned char)(0x80 | ((scalar >> 6) & 0x3F));
        *p++ = (unsigned char)(0x80 | (scalar & 0x3F));
    } else {
        *p++ = (unsigned char)(0xF0 | (scalar >> 18));
        *p++ = (unsigned char)(0x80 | ((scalar >> 12) & 0x3F));
        *p++ = (unsigned char)(0x80 | ((scalar >> 6) & 0x3F));
        *p++ = (unsigned char)(0x80 | (scalar & 0x3F));
    }
    *out = (char*)p;
}

// Decodes the JSON string starting at `*at` (its opening quote) in place; NULL when malformed.
static char* json_string(char** at) {
    char* in = *at;
    if (*in != '"') return NULL;
    char* start = ++in;
    char* out = start;
    while (*in && *in != '"') {
        if (*in != '\\') {
            *out++ = *in++;
            continue;
        }
        ++in;
        switch (*in) {
            case 'n': *out++ = '\n'; break;
            case 't': *out++ = '\t'; break;
            case 'r': *out++ = '\r'; break;
            case 'b': *out++ = '\b'; break;
            case 'f': *out++ = '\f'; break;
            case 'u': {
                unsigned long scalar = 0;
                if (sscanf(in + 1, "%4lx", &scalar) != 1) return NULL;
                in += 4;
                // `in` is on the last hex digit here, so a second escape would start at in[1].
                if (scalar >= 0xD800 && scalar < 0xDC00 && in[1] == '\\' && in[2] == 'u') {
                    unsigned long low = 0;
                    if (sscanf(in + 3, "%4lx", &low) == 1 && low >= 0xDC00 && low < 0xE000) {
                        scalar = 0x10000 + ((scalar - 0xD800) << 10) + (low - 0xDC00);
                        in += 6;
                    }
                }
                append_utf8(&out, scalar);
                break;
            }
            // A backslash at the very end: returning here keeps the step below from passing the
            // terminator.
            case '\0': return NULL;
            // Covers the quote, the backslash and the slash, which stand for themselves.
            default: *out++ = *in; break;
        }
        ++in;
    }
    if (*in != '"') return NULL;
    *out = '\0';
    *at = in + 1;
    return start;
}

// One request line out, one reply line in: {"<key>": text} prints the text, {"error": text} fails with it.
static int request(char mode, int file, const struct line* body) {
    const int agent = connect_agent_socket(mode, file);
    // The message carries its own reference to the open file, so this copy can go. It is closed
    // after a failed connection too: the caller gives the descriptor up with the call.
    if (file >= 0) close(file);
    if (agent < 0) return 1;
    if (write_all(agent, body->bytes, body->size, 1) != 0 || write_all(agent, "\n", 1, 1) != 0) {
        fprintf(stderr, "vexa: VEXA closed the agent socket\n");
        close(agent);
        return 1;
    }
    struct line reply = {NULL, 0, 0};
    char chunk[8192];
    for (;;) {
        const ssize_t got = read(agent, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        append(&reply, chunk, (size_t)got);
        // Looking at the newest chunk is enough, since an earlier newline would have ended the
        // loop. The end of the stream or a read error ends it as well, and what has come by then
        // is still parsed.
        if (memchr(chunk, '\n', (size_t)got) != NULL) break;
    }
    close(agent);
    // The first pair after the brace is read and the rest ignored. No white space is skipped
    // around the key and the colon, so the reply has to be compact, as in {"text":"done"}.
    char* at = reply.bytes ? strchr(reply.bytes, '{') : NULL;
    char* key = NULL;
    char* value = NULL;
    if (at != NULL) {
        ++at;
        key = json_string(&at);
        if (key != NULL && *at == ':') {
            ++at;
            value = json_string(&at);
        }
    }
    if (value == NULL) {
        fprintf(stderr, "vexa: VEXA gave no answer\n");
        free(reply.bytes);
        return 1;
    }
    // A value is there only if its key was decoded, so `key` is not NULL here.
    const int failed = strcmp(key, "error") == 0;
    fprintf(failed ? stderr : stdout, failed ? "vexa: %s\n" : "%s\n", value);
    // `key` and `value` point into this buffer, so it is freed after the printing.
    free(reply.bytes);
    return failed ? 1 : 0;
}

// A usage error: what was wrong, naming the argument, then the usage.
static int usage_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Returns 2, the exit status for usage errors, so callers can pass the result straight on.
static int usage_error(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    fputs("vexa: ", stderr);
    vfprintf(stderr, format, arguments);
    fputs("\n\n", stderr);
    va_end(arguments);
    fputs(usage, stderr);
    return 2;
}

// The options a command takes, anywhere after its name ("--" ends them), and the remaining words.
struct options {
    const char* to;
    const char* folder;
    const char* open;
    int tab;
    char** words;
    int count;
};

// 0, or 2 after saying which option was unknown or lacked its value.
static int read_options(int argc, char** argv, struct options* options, char** words) {
    // The caller's `words` needs room for argc - 2 pointers. They point into argv and are not
    // copies.
    memset(options, 0, sizeof *options);
    options->words = words;
    int ended = 0;
    for (int i = 2; i < argc; ++i) {
        const char* word = argv[i];
        // A lone "-" is a word, not an option. For `vexa send a.txt --to desk -- -b` the words are
        // a.txt and -b, and `to` is desk.
        if (ended || word[0] != '-' || word[1] == '\0') {
            words[options->count++] = argv[i];
            continue;
        }
        if (strcmp(word, "--") == 0) {
            ended = 1;
            continue;
        }
        if (strcmp(word, "--tab") == 0) {
            options->tab = 1;
            continue;
        }
        // An option that is given twice keeps its last value.
        const char** slot = strcmp(word, "--to") == 0       ? &options->to
                            : strcmp(word, "--folder") == 0 ? &options->folder
                            : strcmp(word, "--open") == 0   ? &options->open
                                                            : NULL;
        if (slot == NULL) return usage_error("unknown option '%s'", word);
        // The next argument is taken as the value whatever it looks like: in `--to --tab` the
        // device is called --tab.
        if (i + 1 >= argc) return usage_error("%s needs a value", word);
        *slot = argv[++i];
    }
    return 0;
}

// The options `name` was given that it does not take (a list of "to", "folder", "open" and "tab"); 0 or 2.
static int refuse_options(const char* name, const struct options* options, const char* takes) {
    // Options that were not given are NULL and are skipped below. One given with an empty value
    // still counts as given.
    const char* given[] = {options->to ? "to" : NULL, options->folder ? "folder" : NULL,
                           options->open ? "open" : NULL, options->tab ? "tab" : NULL};
    for (size_t i = 0; i < sizeof given / sizeof *given; ++i) {
        if (given[i] == NULL) continue;
        // A plain substring search is enough because none of the four names is contained in
        // another. A new option has to keep to that, or the test needs whole words.
        const char* found = strstr(takes, given[i]);
        if (found == NULL) return usage_error("%s does not take --%s", name, given[i]);
    }
    return 0;
}

// `wanted` words (what they are, for the message); 0 or 2 naming the first extra word or the missing one.
static int expect_words(const char* name, const struct options* options, int wanted, const char* what) {
    // The words count from 0, so words[wanted] is the first one too many: for `vexa notify build
    // done` one is wanted, and words[1], "done", is named.
    if (options->count > wanted)
        return usage_error("%s takes %s; '%s' is one word too many", name, wanted ? what : "no words",
                           options->words[wanted]);
    if (options->count < wanted) return usage_error("%s needs %s", name, what);
    return 0;
}

static int starts_with_folded(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// What opening a notification shows: a page's name, or a web address with its scheme (a bare word would
// be taken for a host name).
static int check_open(const char* open) {
    static const char* const pages[] = {"home", "screen", "files", "terminal"};
    for (size_t i = 0; i < sizeof pages / sizeof *pages; ++i)
        if (strcmp(open, pages[i]) == 0) return 0;
    if ((starts_with_folded(open, "http://") && open[7] != '\0') ||
        (starts_with_folded(open, "https://") && open[8] != '\0'))
        return 0;
    return usage_error("--open takes home, screen, files, terminal or an http(s) address, not '%s'", open);
}

// Read-only; a FIFO opens without waiting for a writer (VEXA refuses anything but a regular file).
static int open_file(const char* path) {
    const int file = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0) {
        fprintf(stderr, "vexa: %s: %s\n", path, strerror(errno));
        return -1;
    }
    // The status flags belong to the open file, which the passed descriptor shares, so VEXA would
    // inherit non-blocking reads if the flag were left on.
    const int flags = fcntl(file, F_GETFL);
    if (flags >= 0) fcntl(file, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

static int command(int argc, char** argv) {
    const char* name = argv[1];
    struct options options;
    // There cannot be more words than arguments, so argc slots are enough.
    char** words = calloc((size_t)argc, sizeof *words);
    if (words == NULL) return 1;
    struct line body = {NULL, 0, 0};
    append(&body, "{", 1);
    char mode = 0;
    int file = -1;
    int status = 0;
    // Checked before the options, so that a mistyped command is named rather than one of its
    // options. The last branch below also relies on it: what reaches that branch can only be
    // `send`.
    if (strcmp(name, "list") != 0 && strcmp(name, "notifications") != 0 && strcmp(name, "notify") != 0 &&
        strcmp(name, "browser") != 0 && strcmp(name, "open") != 0 && strcmp(name, "send") != 0) {
        status = name[0] == '-' ? usage_error("unknown option '%s'", name) : usage_error("unknown command '%s'", name);
        goto done;
    }
    // Fills `options`, which holds nothing usable before this; the jump above goes past its uses.
    if ((status = read_options(argc, argv, &options, words)) != 0) goto done;
    if (strcmp(name, "list") == 0) {
        if ((status = refuse_options(name, &options, "")) != 0 || (status = expect_words(name, &options, 0, "")) != 0)
            goto done;
        mode = 'L';
    } else if (strcmp(name, "notifications") == 0) {
        if ((status = refuse_options(name, &options, "to")) != 0 ||
            (status = expect_words(name, &options, 1, "one of on, off or status")) != 0)
            goto done;
        const char* action = options.words[0];
        if (strcmp(action, "on") != 0 && strcmp(action, "off") != 0 && strcmp(action, "status") != 0) {
            status = usage_error("notifications takes on, off or status, not '%s'", action);
            goto done;
        }
        mode = 'A';
        put(&body, "action", action);
        if (options.to) {
            put(&body, "target", options.to);
        } else {
            // Outside a VEXA tab the variable is missing and put adds nothing, so the request
            // holds the action alone.
            put(&body, "tab", getenv("VEXA_TAB_ID"));
        }
    } else if (strcmp(name, "notify") == 0) {
        if ((status = refuse_options(name, &options, "to open tab")) != 0 ||
            (status = expect_words(name, &options, 1, "one MESSAGE (quote it when it has spaces)")) != 0 ||
            (options.open && (status = check_open(options.open)) != 0))
            goto done;
        mode = 'N';
        if (options.tab) {
            // Unlike for `notifications`, a missing tab is an error here, because --tab asked for
            // one.
            const char* tab = getenv("VEXA_TAB_ID");
            if (tab == NULL || tab[0] == '\0') {
                status = usage_error("--tab works only inside a VEXA terminal tab");
                goto done;
            }
            put(&body, "tab", tab);
        }
        put(&body, "message", options.words[0]);
        // `open` and `to` are NULL when not given, and put leaves their keys out.
        put(&body, "open", options.open);
        put(&body, "target", options.to);
    } else if (strcmp(name, "browser") == 0) {
        if ((status = refuse_options(name, &options, "to")) != 0 ||
            (status = expect_words(name, &options, 1, "one URL")) != 0)
            goto done;
        mode = 'B';
        put(&body, "url", options.words[0]);
        put(&body, "target", options.to);
    } else if (strcmp(name, "open") == 0) {
        if ((status = refuse_options(name, &options, "to")) != 0 ||
            (status = expect_words(name, &options, 1, "one FILE")) != 0)
            goto done;
        mode = 'O';
        // The file is opened before the connection is made, so a wrong path is reported by its own
        // name, with status 1 and not the usage status. VEXA gets the descriptor; the path is not
        // in the request.
        if ((file = open_file(options.words[0])) < 0) {
            status = 1;
            goto done;
        }
        put(&body, "target", options.to);
    } else {
        if ((status = refuse_options(name, &options, "to folder")) != 0 ||
            (status = expect_words(name, &options, 1, "one FILE")) != 0)
            goto done;
        mode = 'S';
        if ((file = open_file(options.words[0])) < 0) {
            status = 1;
            goto done;
        }
        put(&body, "target", options.to);
        put(&body, "folder", options.folder);
    }
    append(&body, "}", 1);
    // For `vexa notify --to desk done` the socket gets N, then {"message":"done","target":"desk"}
    // and a newline. request closes `file` itself, which is why the cleanup below does not.
    status = request(mode, file, &body);
done:
    free(body.bytes);
    free(words);
    return status;
}

// Relays both ways, each read passed on as it comes; ends when either side ends.
static int relay(int agent) {
    static char buffer[65536];
    struct pollfd ends[2] = {{STDIN_FILENO, POLLIN, 0}, {agent, POLLIN, 0}};
    for (;;) {
        if (poll(ends, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        // Both ends are looked at after one poll, so a busy side does not shut out the other.
        for (int i = 0; i < 2; ++i) {
            // Errors and hang-ups show up in revents without being asked for. They go to read as
            // well, which gives the bytes still waiting, or the end.
            if (ends[i].revents == 0) continue;
            const ssize_t got = read(ends[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            // The end of either side counts as a normal finish with status 0. Only a failing poll
            // gives 1.
            if (got <= 0) return 0;
            // Input 0 is standard input, whose bytes go to the socket; the other direction writes
            // to standard output, which need not be a socket.
            if (write_all(i == 0 ? agent : STDOUT_FILENO, buffer, (size_t)got, i == 0) != 0) return 0;
        }
    }
}

int main(int argc, char** argv) {
    // With the signal ignored, a write to a closed pipe fails with EPIPE, and write_all reports it
    // instead of the process being killed.
    signal(SIGPIPE, SIG_IGN);  // a closed standard output is an end like any other
    if (argc == 2 && strcmp(argv[1], "mcp") == 0) {
        // No request line follows this mode byte: after it the socket carries the agent's own
        // bytes both ways.
        const int agent = connect_agent_socket('M', -1);
        if (agent < 0) return 1;
        const int status = relay(agent);
        close(agent);
        return status;
    }
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc >= 2) return command(argc, argv);
    return usage_error("no command given");
}
