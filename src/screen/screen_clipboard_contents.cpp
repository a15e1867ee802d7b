#include "screen/screen_clipboard_contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/app_identity.h"
#include "base/main_loop.h"
#include "files/host/received_file_mark.h"
#include "files/protocol/file_names.h"
#include "protocol/clipboard_payload.h"

namespace vexa::screen::ScreenClipboardContents {

namespace {

using platform::clipboard::BoardItem;
using platform::clipboard::ClipboardBoard;
using protocol::ScreenClipboardError;
using protocol::ScreenClipboardItem;
using Failure = protocol::ScreenClipboardFailure;
namespace limits = protocol::clipboard_limits;

[[noreturn]] void fail(Failure failure) { throw ScreenClipboardError(failure); }

void checkCancelled(const Cancelled& cancelled) {
    if (cancelled.load()) throw CancellationError();
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Opens (making it 0700 when missing) the folder `name` inside `parent`, without following a link; a
// folder of another owner, or one that others may enter, is refused.
Fd privateFolderAt(int parent, const std::string& name) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) fail(Failure::transfer);
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail(Failure::transfer);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) fail(Failure::transfer);
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) fail(Failure::transfer);
    return fd;
}

std::map<std::string, std::filesystem::path>& receivedFolders() {
    static std::map<std::string, std::filesystem::path> table;
    return table;
}

void removeFolder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool hasMarker(const std::vector<std::vector<std::string>>& items) {
    for (const auto& types : items)
        for (const auto& type : types)
            if (protocol::isClipboardMarkerType(type)) return true;
    return false;
}

// The acceptance of one received item, with the running byte counter of the payload.
void acceptObject(const std::vector<Representation>& reps, std::int64_t& counter) {
    if (reps.empty() || reps.size() > limits::representations) fail(Failure::unsupported);
    for (std::size_t i = 0; i < reps.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j)
            if (reps[j].type == reps[i].type) fail(Failure::unsupported);
        if (!protocol::isCarriedClipboardType(reps[i].type) || !protocol::isValidClipboardData(reps[i].data, reps[i].type))
            fail(Failure::unsupported);
    }
    for (const auto& rep : reps) {
        if (std::int64_t(rep.data.size()) > limits::dataBytes - counter) fail(Failure::tooLarge);
        counter += std::int64_t(rep.data.size());
    }
}

// A peer's file name is created here only when it is fit to be shown and pasted as a path: no
// separator, no control, format or line-separator characters.
void acceptFile(const ScreenClipboardItem::File& file, std::int64_t& counter) {
    if (!files::isSafeNewFileName(file.name) || file.name.size() > limits::typeBytes) fail(Failure::unsupported);
    if (std::int64_t(file.data.size()) > limits::dataBytes - counter) fail(Failure::tooLarge);
    counter += std::int64_t(file.data.size());
}

void writeAll(int fd, const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(Failure::transfer);
        done += std::size_t(n);
    }
}

}  // namespace

std::optional<std::filesystem::path> receivedClipboardFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return std::nullopt;
    return std::filesystem::path(runtime) / bundleIdentifier() / "Clipboard";
}

void Prepared::discard() const {
    if (directory) removeFolder(*directory);
}

std::string fileURL(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path.string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::optional<std::filesystem::path> localFilePath(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
    url.remove_prefix(scheme.size());
    const auto slash = url.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto host = url.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    std::string path;
    for (std::size_t i = slash; i < url.size(); ++i) {
        const char c = url[i];
        if (c == '?' || c == '#') return std::nullopt;
        if (c != '%') {
            path.push_back(c);
            continue;
        }
        if (i + 2 >= url.size() || hexValue(url[i + 1]) < 0 || hexValue(url[i + 2]) < 0) return std::nullopt;
        path.push_back(char(hexValue(url[i + 1]) * 16 + hexValue(url[i + 2])));
        i += 2;
    }
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(path);
}

Task<std::optional<std::vector<Source>>> capture(ClipboardBoard& board) {
    MainLoop::expectMainThread("ScreenClipboardContents::capture");
    const auto types = board.itemTypes();
    if (!types || hasMarker(*types)) co_return std::nullopt;
    auto items = co_await board.readItems(std::size_t(limits::dataBytes));
    if (!items) co_return std::nullopt;
    std::vector<std::vector<std::string>> readTypes;
    for (const auto& item : *items) readTypes.push_back(item.types());
    if (hasMarker(readTypes)) co_return std::nullopt;
    if (items->size() > limits::items) fail(Failure::tooLarge);

    std::vector<Source> sources;
    std::int64_t counter = 0;
    for (const auto& item : *items) {
        const auto itemTypes = item.types();
        if (std::find(itemTypes.begin(), itemTypes.end(), protocol::fileURLClipboardType) != itemTypes.end()) {
            const auto* url = item.dataFor(protocol::fileURLClipboardType);
            auto path = url ? localFilePath(textOf(*url)) : std::nullopt;
            if (!path) fail(Failure::unsupported);
            sources.push_back({std::move(*path)});
            continue;
        }
        std::vector<Representation> taken;
        for (const auto& rep : item.representations) {
            if (!rep.data || !protocol::isCarriedClipboardType(rep.type) ||
                !protocol::isValidClipboardData(*rep.data, rep.type))
                continue;
            bool twice = false;
            for (const auto& t : taken) twice = twice || t.type == rep.type;
            if (twice) continue;
            if (taken.size() == limits::representations) fail(Failure::tooLarge);
            if (std::int64_t(rep.data->size()) > limits::dataBytes - counter) fail(Failure::tooLarge);
            counter += std::int64_t(rep.data->size());
            taken.push_back({rep.type, *rep.data});
        }
        if (taken.empty()) fail(Failure::unsupported);
        sources.push_back({std::move(taken)});
    }
    co_return std::move(sources);
}

Bytes prepare(const std::vector<Source>& sources, const Cancelled& cancelled) {
    std::vector<ScreenClipboardItem> items;
    std::int64_t counter = 0;
    for (const auto& source : sources) {
        checkCancelled(cancelled);
        if (const auto* reps = source.representations()) {
            for (const auto& rep : *reps) counter += std::int64_t(rep.data.size());
            if (counter > limits::dataBytes) fail(Failure::tooLarge);
            items.push_back(ScreenClipboardItem::object(*reps));
            continue;
        }
        const auto& path = *source.file();
        Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) fail(Failure::unsupported);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) fail(Failure::unsupported);
        if (st.st_size < 0 || st.st_size > limits::dataBytes - counter) fail(Failure::tooLarge);
        const auto size = std::size_t(st.st_size);
        Bytes data(size + 1);
        std::size_t read = 0;
        while (read < data.size()) {
            const auto n = ::read(fd.get(), data.data() + read, data.size() - read);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "clipboard file read");
            if (n == 0) break;
            read += std::size_t(n);
        }
        if (read != size) fail(Failure::transfer);
        data.resize(size);
        counter += std::int64_t(size);
        items.push_back(ScreenClipboardItem::file(path.filename().string(), std::move(data)));
    }
    return protocol::encodeClipboardPayload(items);
}

Prepared decode(const Bytes& payload, const std::optional<std::string>& originMark, const Cancelled& cancelled) {
    const auto items = protocol::decodeClipboardPayload(payload);
    Prepared prepared;
    Fd folder;
    try {
        std::int64_t counter = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            checkCancelled(cancelled);
            if (const auto* reps = items[i].representations()) {
                acceptObject(*reps, counter);
                prepared.items.push_back({*reps});
                continue;
            }
            const auto& file = *items[i].asFile();
            acceptFile(file, counter);
            if (!folder) {
                const auto root = receivedClipboardFolder();
                if (!root) fail(Failure::transfer);
                Fd runtime(::open(root->parent_path().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!runtime) fail(Failure::transfer);
                auto app = privateFolderAt(runtime.get(), root->parent_path().filename());
                auto clipboard = privateFolderAt(app.get(), root->filename());
                const auto name = Uuid::random().string();
                folder = privateFolderAt(clipboard.get(), name);
                prepared.directory = *root / name;
            }
            const auto position = std::to_string(i);
            auto sub = privateFolderAt(folder.get(), position);
            Fd out(::openat(sub.get(), file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!out) fail(Failure::transfer);
            writeAll(out.get(), file.data);
            if (originMark) files::markReceivedFile(out.get(), *originMark, "");
            prepared.items.push_back({*prepared.directory / position / file.name});
        }
    } catch (...) {
        prepared.discard();
        throw;
    }
    return prepared;
}

void write(const Prepared& prepared, ClipboardBoard& board) {
    std::vector<BoardItem> items;
    for (const auto& source : prepared.items) {
        BoardItem item;
        if (const auto* path = source.file()) {
            item.representations.push_back({std::string(protocol::fileURLClipboardType), bytesOf(fileURL(*path))});
        } else {
            for (const auto& rep : *source.representations()) item.representations.push_back({rep.type, rep.data});
        }
        item.representations.push_back({std::string(protocol::clipboardMarkerType), Bytes{}});
        items.push_back(std::move(item));
    }
    if (!board.write(items)) fail(Failure::transfer);
}

void recordWritten(ClipboardBoard& board, const Prepared& prepared) {
    MainLoop::expectMainThread("ScreenClipboardContents::recordWritten");
    auto& table = receivedFolders();
    if (const auto found = table.find(board.name()); found != table.end()) {
        removeFolder(found->second);
        table.erase(found);
    }
    if (prepared.directory) table[board.name()] = *prepared.directory;
}

void removeReceivedFiles() {
    MainLoop::expectMainThread("ScreenClipboardContents::removeReceivedFiles");
    auto& table = receivedFolders();
    for (auto entry = table.begin(); entry != table.end();) {
        const auto board = platform::clipboard::boardNamed(entry->first);
        const auto urls = board ? board->knownFileURLs() : std::nullopt;
        if (!urls) {
            ++entry;
            continue;
        }
        std::error_code ec;
        const auto prefix = std::filesystem::canonical(entry->second, ec).string() + "/";
        bool inUse = false;
        for (const auto& url : *urls) {
            const auto path = localFilePath(url);
            if (!path) continue;
            std::error_code pathError;
            const auto resolved = std::filesystem::weakly_canonical(*path, pathError).string();
            if (!ec && !pathError && resolved.starts_with(prefix)) inUse = true;
        }
        if (inUse) {
            ++entry;
            continue;
        }
        removeFolder(entry->second);
        entry = table.erase(entry);
    }
}

}  // namespace vexa::screen::ScreenClipboardContents
