// What the agent tools share: paths inside shared folders, the display picture, the waits for a peer,
// passed files, modifier names and notices.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

extern "C" {
#include <libswscale/swscale.h>
}

#include "agent/mcp_failure.h"
#include "agent/mcp_service.h"
#include "files/protocol/file_names.h"
#include "session/shared_terminals.h"

namespace vexa::agent {

namespace {
// Turns loosely typed tool arguments, pictures, file descriptors and peer states into checked
// values, mostly reporting bad input as an MCPFailure whose text names the problem. The argument
// helpers build on one another, and so do the waits: identifierArgument reads through
// stringArgument, and waitForAttachment polls through waitForPeer. Nothing changeable is kept
// between calls, so the functions can be called in any order. Two cases differ from the usual
// failure: an expired service ends in CancellationError, and unknown modifier names are dropped.
constexpr int maximumDisplaySide = 1600;
constexpr int jpegQuality = 85;
constexpr std::size_t maximumComponents = 128;
constexpr std::size_t maximumComponentBytes = 1024;
// The pause between two polls in waitForPeer, so a condition that becomes true is noticed roughly
// 50 ms later at worst.
constexpr Duration pass = std::chrono::milliseconds(50);
}  // namespace

// An absent key, a value that is not a string and an empty string all give the same "Missing"
// failure, so callers never receive an empty result.
std::string stringArgument(const char* key, const nlohmann::json& arguments) {
    const auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string() || found->get<std::string>().empty())
        throw MCPFailure(std::string("Missing ") + key + ".");
    return found->get<std::string>();
}

// Absence is reported by stringArgument as "Missing"; "Invalid" is left for text that is present
// but does not parse.
Uuid identifierArgument(const char* key, const nlohmann::json& arguments) {
    const auto id = Uuid::parse(stringArgument(key, arguments));
    if (!id) throw MCPFailure(std::string("Invalid ") + key + ".");
    return *id;
}

// The returned pointer keeps the service alive for as long as the caller holds it, so holding it
// across a long wait delays the service's end.
std::shared_ptr<MacMCPService> requireService(const std::weak_ptr<MacMCPService>& weak) {
    auto service = weak.lock();
    if (!service) throw CancellationError();
    return service;
}

// Splits at each slash and keeps empty pieces, so that the check below can refuse them: "a/b"
// gives two components, while "/a", "a/" and "a//b" each yield an empty one and fail. An empty
// path is accepted only with allowEmpty, and then gives an empty list.
std::vector<std::string> relativePathComponents(const std::string& path, bool allowEmpty) {
    if (allowEmpty && path.empty()) return {};
    std::vector<std::string> components;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        components.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        // Checked while splitting, so an overlong path stops at its 129th component instead of
        // filling the list first.
        if (components.size() > maximumComponents) throw MCPFailure("Invalid relative path.");
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // "." and ".." would let a path step outside its plain downward route, and a NUL would cut the
    // name short in C file calls. A component of 1024 bytes still passes.
    for (const auto& component : components)
        if (component.empty() || component == "." || component == ".." ||
            component.find('\0') != std::string::npos || component.size() > maximumComponentBytes)
            throw MCPFailure("Invalid relative path.");
    return components;
}

// Fits the longer side into 1600 without enlarging: 3200x1000 becomes 1600x500, and 800x600 stays
// as it is. For 10000x1 the height rounds down to 0 and is raised to 1, since neither the scaler
// nor the encoder can work with an empty side.
std::pair<int, int> displayImageSize(int width, int height) {
    const double scale = std::min(double(maximumDisplaySide) / double(std::max(width, height)), 1.0);
    return {std::max(1, int(std::floor(width * scale))), std::max(1, int(std::floor(height * scale)))};
}

Bytes encodeDisplayImage(const platform::video::VideoImage& image) {
    // The sides are widened before multiplying, so a large picture cannot overflow int. The buffer
    // must hold four bytes per pixel in rows without padding, as the stride below assumes; extra
    // bytes at the end are ignored.
    if (image.width <= 0 || image.height <= 0 ||
        image.bgra.size() < std::size_t(image.width) * std::size_t(image.height) * 4)
        throw MCPFailure("Failed to resize display image.");
    const auto [width, height] = displayImageSize(image.width, image.height);
    // Packed RGB, the picture's alpha dropped.
    std::vector<std::uint8_t> rgb(std::size_t(width) * std::size_t(height) * 3);
    SwsContext* scaler = sws_getContext(image.width, image.height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_RGB24,
                                        SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!scaler) throw MCPFailure("Failed to resize display image.");
    const std::uint8_t* source[] = {image.bgra.data()};
    const int sourceStride[] = {image.width * 4};
    std::uint8_t* target[] = {rgb.data()};
    const int targetStride[] = {width * 3};
    const int rows = sws_scale(scaler, source, sourceStride, 0, image.height, target, targetStride);
    // Freed before the row count is judged, so a failed scaling does not leak the context.
    sws_freeContext(scaler);
    if (rows != height) throw MCPFailure("Failed to resize display image.");

    tjhandle encoder = tjInitCompress();
    if (!encoder) throw MCPFailure("Failed to encode display image.");
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0 the library allocates the output itself, which is why it must
    // be released with tjFree.
    const int failed = tjCompress2(encoder, rgb.data(), width, width * 3, height, TJPF_RGB, &jpeg, &size, TJSAMP_420,
                                   jpegQuality, TJFLAG_ACCURATEDCT);
    Bytes bytes;
    // The bytes are copied out before the buffer is freed, and the failure is thrown only after
    // both buffer and encoder are released.
    if (!failed && jpeg) bytes.assign(jpeg, jpeg + size);
    if (jpeg) tjFree(jpeg);
    tjDestroy(encoder);
    if (failed || bytes.empty()) throw MCPFailure("Failed to encode display image.");
    return bytes;
}

// Polls until the condition holds or the time is up; check runs before each test and can end the
// wait by throwing. The parameters are taken by value because the coroutine still uses them after
// it has been suspended.
Task<void> waitForPeer(std::shared_ptr<Clock> clock, int seconds, std::function<void()> check,
                       std::function<bool()> condition) {
    const Duration deadline = clock->continuousNow() + std::chrono::seconds(seconds);
    while (true) {
        check();
        if (condition()) co_return;
        // Tested after the condition, so even a wait of 0 seconds looks once, and a condition met
        // during the last pause still succeeds.
        if (clock->continuousNow() >= deadline) break;
        co_await sleepFor(*clock, pass);
    }
    throw MCPFailure("Timed out waiting for the peer.");
}

Task<void> waitForAttachment(std::shared_ptr<Clock> clock, int seconds, std::function<void()> check,
                             std::shared_ptr<session::SharedTerminal> attachment) {
    // The copy of the pointer keeps the attachment alive until the wait is over.
    std::function<bool()> active = [attachment] {
        return attachment->state().get().kind == protocol::TerminalState::Kind::active;
    };
    // The predicate and the task are named before the co_await, the form that the lint fixture's
    // await-temp rule leaves unflagged.
    Task<void> waiting = waitForPeer(std::move(clock), seconds, std::move(check), std::move(active));
    co_await std::move(waiting);
}

// Judges the open descriptor, not a path from the caller, so type and size belong to the file
// actually opened. The descriptor is not closed here, and the size is the one at the time of the
// call.
CheckedFile regularFile(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) throw MCPFailure("Choose a regular file.");
    auto path = files::descriptorPath(fd);
    if (!path) throw MCPFailure("Choose a regular file.");
    // A file removed since it was opened still has its old path, marked so; a live file may carry the
    // same words in its name.
    constexpr std::string_view deleted = " (deleted)";
    // With no links left, "/a/b.txt (deleted)" becomes "/a/b.txt"; this must come before the name
    // is cut out below, or the mark would end up in it.
    if (status.st_nlink == 0 && path->ends_with(deleted)) path->resize(path->size() - deleted.size());
    const auto slash = path->rfind('/');
    std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
    if (!files::isValidFileName(name)) throw MCPFailure("Invalid file name.");
    return {*path, std::move(name), std::int64_t(status.st_size)};
}

// Order and repeats are kept and unknown names are skipped without an error: "shift", "other",
// "shift" gives shift twice.
std::vector<protocol::GuestInputFrame::Modifier> parseModifiers(const std::vector<std::string>& names) {
    using Modifier = protocol::GuestInputFrame::Modifier;
    static const std::map<std::string, Modifier, std::less<>> known{
        {"shift", Modifier::shift}, {"control", Modifier::control}, {"option", Modifier::option},
        {"command", Modifier::command}};
    std::vector<Modifier> modifiers;
    for (const auto& name : names)
        if (const auto found = known.find(name); found != known.end()) modifiers.push_back(found->second);
    return modifiers;
}

namespace {
// "home", "screen", "files", else an acceptable browser address.
std::optional<protocol::NotificationDestination> parseDestination(const std::string& name) {
    using Kind = protocol::NotificationDestination::Kind;
    protocol::NotificationDestination destination;
    // "terminal" needs a tab; the destination rules would read it as a bare host name.
    if (name == "terminal") return std::nullopt;
    if (name == "home") destination.kind = Kind::home;
    else if (name == "screen") destination.kind = Kind::screen;
    else if (name == "files") destination.kind = Kind::files;
    else {
        // Any other word is tried as an address, and isValid() below decides whether it is
        // acceptable.
        destination.kind = Kind::browser;
        destination.address = name;
    }
    if (!destination.isValid()) return std::nullopt;
    return destination;
}
}  // namespace

// A notice leads either to a tab or to a destination. With tabID, open may only be absent or
// "terminal"; without it, open defaults to "home", and "terminal" is refused by parseDestination.
protocol::TerminalNotice makeNotice(const std::optional<std::string>& message, const std::optional<std::string>& open,
                                    const std::optional<std::string>& tabID) {
    protocol::TerminalNotice notice;
    notice.id = Uuid::random();
    notice.status = protocol::TerminalProgramStatus::done;
    notice.message = message;
    if (tabID) {
        const auto tab = Uuid::parse(*tabID);
        if ((open && *open != "terminal") || !tab) throw MCPFailure("Use a valid tab_id only with a terminal notification.");
        notice.tab = tab;
    } else {
        auto destination = parseDestination(open.value_or("home"));
        if (!destination)
            throw MCPFailure("Choose home, screen, files, an HTTP(S) URL, or terminal with an existing VEXA tab.");
        notice.action = std::move(destination);
    }
    // The message is optional in the signature but required here. As this check comes last, a bad
    // tab or destination is reported before a bad message.
    if (!notice.message || !notice.isValid()) throw MCPFailure("Use a nonempty, single-line message of at most 320 UTF-8 bytes.");
    return notice;
}

}  // namespace vexa::agent
