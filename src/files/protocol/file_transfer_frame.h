#pragma once
// The file channel's messages in both directions: folder requests and their responses, the host's
// permission announcement, presentations and file returns (their payloads pass through as JSON), and
// the error every file operation raises.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/wire.h"
#include "protocol/file_transfer_error.h"
#include "protocol/peer_frames.h"

namespace vexa::files {

using protocol::FileTransferError;
using protocol::FileTransferFailure;
using protocol::remoteFailureMessage;

inline constexpr std::size_t chunkSize = 32'768;
inline constexpr std::size_t maximumBatch = 256;

enum class FileTransferAccess { off, readOnly, readWrite };
std::string_view accessName(FileTransferAccess access);
std::optional<FileTransferAccess> accessNamed(std::string_view name);

struct FileTransferEntry {
    std::string name;
    bool isDirectory = false;
    std::int64_t size = 0;
    std::optional<Date> modified;
    bool operator==(const FileTransferEntry&) const = default;
};

struct SharedFileRoot {
    Uuid grant;
    std::string name;
    std::optional<std::vector<std::string>> terminalPaths;
    bool operator==(const SharedFileRoot&) const = default;
};

struct FileTransferRequest {
    enum class Kind { list, openRead, read, openWrite, openTerminalImage, write, finish, cancel };
    Kind kind = Kind::read;
    std::vector<std::string> path;  // list, openRead, openWrite
    std::int64_t offset = 0;        // list
    std::int64_t size = 0;          // openWrite, openTerminalImage
    Bytes data;                     // write

    static FileTransferRequest list(std::vector<std::string> path, std::int64_t offset);
    static FileTransferRequest openRead(std::vector<std::string> path);
    static FileTransferRequest openWrite(std::vector<std::string> path, std::int64_t size);
    static FileTransferRequest openTerminalImage(std::int64_t size);
    static FileTransferRequest write(Bytes data);
    static FileTransferRequest of(Kind kind) { return FileTransferRequest{kind, {}, 0, 0, {}}; }
    // list, openRead, openWrite and openTerminalImage open an operation; the others continue one.
    bool opensOperation() const;
    bool operator==(const FileTransferRequest&) const = default;
};

struct FileTransferResponse {
    enum class Kind { listing, opened, chunk, savedTerminalImage, ok, failure };
    Kind kind = Kind::ok;
    std::vector<FileTransferEntry> entries;  // listing
    std::optional<std::int64_t> next;        // listing
    std::int64_t size = 0;                   // opened
    Bytes data;                              // chunk
    std::string text;                        // savedTerminalImage (path), failure

    static FileTransferResponse listing(std::vector<FileTransferEntry> entries, std::optional<std::int64_t> next);
    static FileTransferResponse opened(std::int64_t size);
    static FileTransferResponse chunk(Bytes data);
    static FileTransferResponse savedTerminalImage(std::string path);
    static FileTransferResponse ok() { return {}; }
    static FileTransferResponse failure(std::string text);
    bool operator==(const FileTransferResponse&) const = default;
};

namespace frames {
struct PresentationSupported {
    std::optional<bool> offeredFiles;
    std::optional<bool> secureLocalhost;
    bool operator==(const PresentationSupported&) const = default;
};
struct CancelPresentation {
    Uuid id;
    bool operator==(const CancelPresentation&) const = default;
};
struct FileReturn {
    wire::Json payload;
    bool operator==(const FileReturn&) const = default;
};
struct Present {
    Uuid id;
    wire::Json content;
    bool operator==(const Present&) const = default;
};
struct PresentationResult {
    Uuid id;
    wire::Json state;
    bool operator==(const PresentationResult&) const = default;
};
struct Permission {
    Uuid grant;
    FileTransferAccess access = FileTransferAccess::off;
    std::string name;
    std::optional<Uuid> terminalImageGrant;
    std::optional<std::vector<std::string>> terminalPathRoots;
    std::optional<std::vector<SharedFileRoot>> additionalFolders;
    std::optional<std::string> terminalHome;
    bool operator==(const Permission&) const = default;
};
struct Request {
    Uuid grant;
    Uuid operation;
    Uuid id;
    FileTransferRequest body;
    bool operator==(const Request&) const = default;
};
struct Response {
    Uuid id;
    FileTransferResponse body;
    bool operator==(const Response&) const = default;
};
struct Cancel {
    Uuid operation;
    bool operator==(const Cancel&) const = default;
};
}  // namespace frames

struct FileTransferFrame {
    using Value =
        std::variant<frames::PresentationSupported, frames::CancelPresentation, frames::FileReturn, frames::Present,
                     frames::PresentationResult, frames::Permission, frames::Request, frames::Response, frames::Cancel>;
    Value value;
    bool operator==(const FileTransferFrame&) const = default;

    wire::Json json() const;
    // The same text as dumping json(); data frames are written directly, without a document.
    std::string encoded() const;
    // Structure and JSON types only; limits are the receiving operation's. Throws FileTransferDecodingError.
    static FileTransferFrame decode(const wire::Json& json);
    // A frame's text as the channel carries it (one key that names a case; other keys are ignored);
    // nothing for anything else. Data frames in the form `encoded` writes are read straight to their bytes.
    static std::optional<FileTransferFrame> decodeText(std::string_view text);

    // As the transport carries it: data frames as the text they were written as, the others as their document.
    protocol::FileFrameEnvelope envelope() const;
    // Throws FileTransferDecodingError, as decode does.
    static FileTransferFrame fromEnvelope(const protocol::FileFrameEnvelope& envelope);
};

class FileTransferDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
inline constexpr const char* invalidKeyCountMessage = "Invalid number of keys found, expected one.";

}  // namespace vexa::files
