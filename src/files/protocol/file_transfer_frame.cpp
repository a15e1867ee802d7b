/*
 * Converts file channel messages between their C++ values and the JSON text or document that
 * travels between peers. Small typed readers check each JSON value and throw on a mismatch; the
 * request, response and frame converters are built from them. Writing goes through a frame's JSON
 * document, except for chunk and write frames, whose text is assembled directly around their
 * Base64 data. Reading mirrors this: text in the data frame form is turned straight into bytes,
 * and other text is parsed and then decoded by the one key that names its case.
 */
#include "files/protocol/file_transfer_frame.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/strings.h"

namespace vexa::files {

using wire::Json;

namespace {

// The position of a name is the numeric value of its FileTransferAccess enumerator, and both
// lookups rely on that. Reordering either side alone would turn one access level into another on
// the wire.
constexpr std::array<std::string_view, 3> accessNames = {"off", "readOnly", "readWrite"};
// Indexed by FileTransferRequest::Kind when writing and cast back to it when reading, so the order
// must match the enum: "write" at index 5 is Kind::write.
constexpr std::array<std::string_view, 8> requestNames = {
    "list", "openRead", "read", "openWrite", "openTerminalImage", "write", "finish", "cancel"};
// Same order as FileTransferResponse::Kind; "chunk" at index 2 becomes Kind::chunk.
constexpr std::array<std::string_view, 6> responseNames = {"listing", "opened", "chunk", "savedTerminalImage",
                                                           "ok",      "failure"};
// The order here fixes the case numbers in FileTransferFrame::decode, where 5 is "permission".
// json() spells these names out again, so a renamed frame has to change in both places.
constexpr std::array<std::string_view, 9> frameNames = {"presentationSupported",
                                                        "cancelPresentation",
                                                        "fileReturn",
                                                        "present",
                                                        "presentationResult",
                                                        "permission",
                                                        "request",
                                                        "response",
                                                        "cancel"};

// Marked noreturn because callers dereference a value right after the check that calls this, with
// no return path of their own.
[[noreturn]] void mismatch(std::string_view what) { throw FileTransferDecodingError("type mismatch: " + std::string(what)); }

// The one key that names a case; other keys are ignored.
template <std::size_t N>
std::pair<std::size_t, const Json*> caseOf(const Json& json, const std::array<std::string_view, N>& names) {
    if (!json.is_object()) mismatch("expected an object");
    std::optional<std::size_t> found;
    const Json* value = nullptr;
    // The scan goes on after a match so that a second known key is noticed: {"list":{},"read":{}}
    // throws instead of being taken as "list". An object with no known key throws the same error.
    for (std::size_t n = 0; n < N; ++n) {
        auto it = json.find(std::string(names[n]));
        if (it == json.end()) continue;
        if (found) throw FileTransferDecodingError(invalidKeyCountMessage);
        found = n;
        value = &*it;
    }
    if (!found) throw FileTransferDecodingError(invalidKeyCountMessage);
    // A known key counts as found even when its value is null, and is then refused here, since
    // even cases without fields need an object.
    if (!value->is_object()) mismatch(names[*found]);
    // The pointer refers into the caller's document, which must outlive its use.
    return {*found, value};
}

// Treats an explicit null like an absent key. The result points into the object and is valid only
// as long as that object is.
const Json* field(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}
// Because it goes through field(), a key whose value is null is reported as missing, not as a type
// mismatch.
const Json& required(const Json& object, const char* key) {
    const Json* v = field(object, key);
    if (!v) throw FileTransferDecodingError(std::string("missing key ") + key);
    return *v;
}
std::string stringOf(const Json& v, const char* key) {
    if (!v.is_string()) mismatch(key);
    return v.get<std::string>();
}
// Any value that wire::int64Of cannot give as an integer is a mismatch. The range is not limited
// further, so negative offsets and sizes pass through to the caller.
std::int64_t integerOf(const Json& v, const char* key) {
    auto n = wire::int64Of(v);
    if (!n) mismatch(key);
    return *n;
}
bool boolOf(const Json& v, const char* key) {
    if (!v.is_boolean()) mismatch(key);
    return v.get<bool>();
}
Uuid uuidOf(const Json& v, const char* key) {
    auto u = Uuid::parse(stringOf(v, key));
    if (!u) mismatch(key);
    return *u;
}
// The Base64 text is read by reference, so it is not copied before decoding. Text that does not
// decode is reported as a mismatch of the key.
Bytes dataOf(const Json& v, const char* key) {
    if (!v.is_string()) mismatch(key);
    auto b = base64Decode(v.get_ref<const std::string&>());
    if (!b) mismatch(key);
    // The dereferenced optional is an lvalue, so without the move the decoded bytes would be
    // copied.
    return std::move(*b);
}
std::vector<std::string> stringsOf(const Json& v, const char* key) {
    if (!v.is_array()) mismatch(key);
    std::vector<std::string> out;
    out.reserve(v.size());
    // One element that is not a string fails the whole array; no partial list is returned.
    for (const auto& s : v) out.push_back(stringOf(s, key));
    return out;
}
// This and the three readers after it share one rule: an absent or null key gives nothing, but a
// value that is present with the wrong type still throws.
std::optional<std::vector<std::string>> optionalStrings(const Json& o, const char* key) {
    if (const Json* v = field(o, key)) return stringsOf(*v, key);
    return std::nullopt;
}
std::optional<Uuid> optionalUuid(const Json& o, const char* key) {
    if (const Json* v = field(o, key)) return uuidOf(*v, key);
    return std::nullopt;
}
std::optional<std::string> optionalString(const Json& o, const char* key) {
    if (const Json* v = field(o, key)) return stringOf(*v, key);
    return std::nullopt;
}
std::optional<bool> optionalBool(const Json& o, const char* key) {
    if (const Json* v = field(o, key)) return boolOf(*v, key);
    return std::nullopt;
}

// Standard Base64 with padding into `out`, which has room; the index after the last character written.
// Written in place: a chunk's text is built once, without a second buffer to copy from.
std::size_t writeBase64(const Bytes& data, char* out) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::uint8_t* in = data.data();
    char* p = out;
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3, p += 4) {
        // Three bytes are packed into 24 bits and cut into four 6-bit indexes. For "Man", 4D 61 6E
        // gives 19, 22, 5 and 46, written as "TWFu".
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        // No mask is needed here, because v has at most 24 bits and the shift leaves six.
        p[0] = alphabet[v >> 18];
        p[1] = alphabet[(v >> 12) & 63];
        p[2] = alphabet[(v >> 6) & 63];
        p[3] = alphabet[v & 63];
    }
    // One or two bytes are left over, and the missing ones count as zero bits. "M" becomes "TQ=="
    // and "Ma" becomes "TWE=". With nothing left over, as for empty data, no padding is written.
    if (const std::size_t rest = data.size() - i; rest > 0) {
        // The second byte is read only when it exists; with one byte left, in[i + 1] would lie
        // past the end.
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (rest == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
        p[0] = alphabet[v >> 18];
        p[1] = alphabet[(v >> 12) & 63];
        p[2] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        p[3] = '=';
        p += 4;
    }
    return std::size_t(p - out);
}

Json pathJson(const std::vector<std::string>& path) { return Json(path); }

// Built member by member: a listing holds thousands of entries, and an initializer list copies each
// key and value through a temporary array first.
Json entryJson(const FileTransferEntry& e) {
    Json j = Json::object();
    j["name"] = e.name;
    j["isDirectory"] = e.isDirectory;
    j["size"] = e.size;
    // The key is left out when there is no date, and entryOf reads its absence back as an empty
    // optional.
    if (e.modified) j["modified"] = secondsSinceReferenceDate(*e.modified);
    return j;
}
FileTransferEntry entryOf(const Json& j) {
    if (!j.is_object()) mismatch("entry");
    FileTransferEntry e;
    e.name = stringOf(required(j, "name"), "name");
    e.isDirectory = boolOf(required(j, "isDirectory"), "isDirectory");
    e.size = integerOf(required(j, "size"), "size");
    if (const Json* m = field(j, "modified")) {
        if (!m->is_number()) mismatch("modified");
        e.modified = dateFromReferenceSeconds(m->get<double>());
        // A number alone is not enough: one that dateFromReferenceSeconds cannot turn into a date
        // also fails the entry.
        if (!e.modified) mismatch("modified");
    }
    return e;
}

Json rootJson(const SharedFileRoot& r) {
    Json j = {{"grant", r.grant.string()}, {"name", r.name}};
    if (r.terminalPaths) j["terminalPaths"] = *r.terminalPaths;
    return j;
}
SharedFileRoot rootOf(const Json& j) {
    if (!j.is_object()) mismatch("root");
    // Braced initialisers are evaluated from left to right, so with several bad fields the grant's
    // error is thrown first.
    return {uuidOf(required(j, "grant"), "grant"), stringOf(required(j, "name"), "name"),
            optionalStrings(j, "terminalPaths")};
}

// Writes only the fields that belong to the request's kind. Values set in other members do not
// reach the wire, so they are lost in a round trip.
Json requestJson(const FileTransferRequest& r) {
    using K = FileTransferRequest::Kind;
    const std::string name(requestNames[std::size_t(r.kind)]);
    switch (r.kind) {
        case K::list:
            return wire::encodeCase(name, {{"path", pathJson(r.path)}, {"offset", r.offset}});
        case K::openRead:
            return wire::encodeCase(name, {{"path", pathJson(r.path)}});
        case K::openWrite:
            return wire::encodeCase(name, {{"path", pathJson(r.path)}, {"size", r.size}});
        case K::openTerminalImage:
            return wire::encodeCase(name, {{"size", r.size}});
        case K::write:
            // The bytes travel as Base64 text in the unnamed field, which requestOf reads back
            // under the key "_0".
            return wire::encodeUnnamed(name, base64Encode(r.data));
        case K::read:
        case K::finish:
        case K::cancel:
            return wire::encodeCase(name);
    }
    // Reached only if kind holds a value outside the enum; the result is then a null document.
    return {};
}
FileTransferRequest requestOf(const Json& json) {
    using K = FileTransferRequest::Kind;
    auto [index, fields] = caseOf(json, requestNames);
    // The cast is in range because caseOf returns only an index into requestNames, which has one
    // name for each kind.
    FileTransferRequest r = FileTransferRequest::of(K(index));
    switch (r.kind) {
        case K::list:
            r.path = stringsOf(required(*fields, "path"), "path");
            r.offset = integerOf(required(*fields, "offset"), "offset");
            break;
        case K::openRead:
            r.path = stringsOf(required(*fields, "path"), "path");
            break;
        case K::openWrite:
            r.path = stringsOf(required(*fields, "path"), "path");
            r.size = integerOf(required(*fields, "size"), "size");
            break;
        case K::openTerminalImage:
            r.size = integerOf(required(*fields, "size"), "size");
            break;
        case K::write:
            r.data = dataOf(required(*fields, "_0"), "_0");
            break;
        // read, finish and cancel carry no data, so whatever their object holds is ignored.
        default:
            break;
    }
    return r;
}

Json responseJson(const FileTransferResponse& r) {
    using K = FileTransferResponse::Kind;
    const std::string name(responseNames[std::size_t(r.kind)]);
    switch (r.kind) {
        case K::listing: {
            Json entries = Json::array();
            // The JSON value has no reserve of its own, so the space is reserved on the array it
            // holds, before thousands of entries are added.
            entries.get_ref<Json::array_t&>().reserve(r.entries.size());
            for (const auto& e : r.entries) entries.push_back(entryJson(e));
            Json fields = {{"_0", std::move(entries)}};
            // An absent key tells the reader that there is no next value; it is not written as
            // null or zero.
            if (r.next) fields["next"] = *r.next;
            return wire::encodeCase(name, std::move(fields));
        }
        case K::opened:
            return wire::encodeCase(name, {{"size", r.size}});
        case K::chunk:
            return wire::encodeUnnamed(name, base64Encode(r.data));
        case K::savedTerminalImage:
            return wire::encodeCase(name, {{"path", r.text}});
        case K::ok:
            return wire::encodeCase(name);
        case K::failure:
            // The failure text uses the same member as the path of a saved image; kind decides
            // which of the two it is.
            return wire::encodeUnnamed(name, r.text);
    }
    return {};
}
FileTransferResponse responseOf(const Json& json) {
    using K = FileTransferResponse::Kind;
    auto [index, fields] = caseOf(json, responseNames);
    FileTransferResponse r;
    r.kind = K(index);
    switch (r.kind) {
        case K::listing: {
            const Json& list = required(*fields, "_0");
            if (!list.is_array()) mismatch("_0");
            // An entry that does not decode throws out of the loop, so a listing arrives complete
            // or not at all.
            for (const auto& e : list) r.entries.push_back(entryOf(e));
            // Absent and null both leave next empty, while a value that is not an integer throws.
            if (const Json* n = field(*fields, "next")) r.next = integerOf(*n, "next");
            break;
        }
        case K::opened:
            r.size = integerOf(required(*fields, "size"), "size");
            break;
        case K::chunk:
            r.data = dataOf(required(*fields, "_0"), "_0");
            break;
        case K::savedTerminalImage:
            r.text = stringOf(required(*fields, "path"), "path");
            break;
        case K::failure:
            r.text = stringOf(required(*fields, "_0"), "_0");
            break;
        case K::ok:
            break;
    }
    return r;
}

}  // namespace

// Indexes without a check, so access must be one of the three enumerators.
std::string_view accessName(FileTransferAccess access) { return accessNames[std::size_t(access)]; }
// The match is exact and case-sensitive: "readOnly" gives the enumerator with value 1, and
// "readonly" gives nothing, which decode turns into an error.
std::optional<FileTransferAccess> accessNamed(std::string_view name) {
    for (std::size_t n = 0; n < accessNames.size(); ++n)
        if (accessNames[n] == name) return FileTransferAccess(n);
    return std::nullopt;
}

// The factories start from of(), which leaves the members of other kinds at their defaults. The
// defaulted equality compares every member, so a stray value would make two otherwise equal
// requests differ.
FileTransferRequest FileTransferRequest::list(std::vector<std::string> path, std::int64_t offset) {
    FileTransferRequest r = of(Kind::list);
    r.path = std::move(path);
    r.offset = offset;
    return r;
}
FileTransferRequest FileTransferRequest::openRead(std::vector<std::string> path) {
    FileTransferRequest r = of(Kind::openRead);
    r.path = std::move(path);
    return r;
}
FileTransferRequest FileTransferRequest::openWrite(std::vector<std::string> path, std::int64_t size) {
    FileTransferRequest r = of(Kind::openWrite);
    r.path = std::move(path);
    r.size = size;
    return r;
}
FileTransferRequest FileTransferRequest::openTerminalImage(std::int64_t size) {
    FileTransferRequest r = of(Kind::openTerminalImage);
    r.size = size;
    return r;
}
FileTransferRequest FileTransferRequest::write(Bytes data) {
    FileTransferRequest r = of(Kind::write);
    r.data = std::move(data);
    return r;
}
// A new kind that starts an operation must be added here, since any kind not named counts as
// continuing one.
bool FileTransferRequest::opensOperation() const {
    return kind == Kind::list || kind == Kind::openRead || kind == Kind::openWrite || kind == Kind::openTerminalImage;
}

// As with the other response factories, unused members stay at their defaults, so a decoded
// response compares equal to one built here from the same values.
FileTransferResponse FileTransferResponse::listing(std::vector<FileTransferEntry> entries,
                                                   std::optional<std::int64_t> next) {
    FileTransferResponse r;
    r.kind = Kind::listing;
    r.entries = std::move(entries);
    r.next = next;
    return r;
}
FileTransferResponse FileTransferResponse::opened(std::int64_t size) {
    FileTransferResponse r;
    r.kind = Kind::opened;
    r.size = size;
    return r;
}
FileTransferResponse FileTransferResponse::chunk(Bytes data) {
    FileTransferResponse r;
    r.kind = Kind::chunk;
    r.data = std::move(data);
    return r;
}
FileTransferResponse FileTransferResponse::savedTerminalImage(std::string path) {
    FileTransferResponse r;
    r.kind = Kind::savedTerminalImage;
    r.text = std::move(path);
    return r;
}
FileTransferResponse FileTransferResponse::failure(std::string text) {
    FileTransferResponse r;
    r.kind = Kind::failure;
    r.text = std::move(text);
    return r;
}

Json FileTransferFrame::json() const {
    return std::visit(
        [](const auto& f) -> Json {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, frames::PresentationSupported>) {
                Json o = Json::object();
                // Each flag has three states: true, false and not stated. The key is written for
                // the first two only, so false is not confused with silence.
                if (f.offeredFiles) o["offeredFiles"] = *f.offeredFiles;
                if (f.secureLocalhost) o["secureLocalhost"] = *f.secureLocalhost;
                return wire::encodeCase("presentationSupported", std::move(o));
            } else if constexpr (std::is_same_v<T, frames::CancelPresentation>) {
                return wire::encodeCase("cancelPresentation", {{"id", f.id.string()}});
            } else if constexpr (std::is_same_v<T, frames::FileReturn>) {
                return wire::encodeUnnamed("fileReturn", f.payload);
            } else if constexpr (std::is_same_v<T, frames::Present>) {
                return wire::encodeCase("present", {{"id", f.id.string()}, {"content", f.content}});
            } else if constexpr (std::is_same_v<T, frames::PresentationResult>) {
                return wire::encodeCase("presentationResult", {{"id", f.id.string()}, {"state", f.state}});
            } else if constexpr (std::is_same_v<T, frames::Permission>) {
                Json o = {{"grant", f.grant.string()}, {"access", accessName(f.access)}, {"name", f.name}};
                if (f.terminalImageGrant) o["terminalImageGrant"] = f.terminalImageGrant->string();
                if (f.terminalPathRoots) o["terminalPathRoots"] = *f.terminalPathRoots;
                // An empty list is still written, as [], and decodes to an empty list; only an
                // absent one drops the key.
                if (f.additionalFolders) {
                    Json list = Json::array();
                    for (const auto& r : *f.additionalFolders) list.push_back(rootJson(r));
                    o["additionalFolders"] = std::move(list);
                }
                if (f.terminalHome) o["terminalHome"] = *f.terminalHome;
                return wire::encodeCase("permission", std::move(o));
            } else if constexpr (std::is_same_v<T, frames::Request>) {
                return wire::encodeCase("request", {{"grant", f.grant.string()},
                                                    {"operation", f.operation.string()},
                                                    {"id", f.id.string()},
                                                    {"body", requestJson(f.body)}});
            } else if constexpr (std::is_same_v<T, frames::Response>) {
                return wire::encodeCase("response", {{"id", f.id.string()}, {"body", responseJson(f.body)}});
            } else {
                // The last branch takes whatever alternative is not named above, which is Cancel.
                // A new alternative needs its own branch before this one; if it happened to have
                // an operation member, it would compile and be sent as a cancel.
                return wire::encodeCase("cancel", {{"operation", f.operation.string()}});
            }
        },
        value);
}

std::string FileTransferFrame::encoded() const {
    // Chunks and writes carry up to 32 KiB each: Base64 and canonical UUIDs need no escaping.
    auto direct = [](std::string_view head, const Bytes& data, std::string_view tail) {
        // The exact length is reserved up front, since writeBase64 does not check for room. A full
        // chunk of 32768 bytes needs (32768 + 2) / 3 = 10923 groups, which is 43692 characters
        // between head and tail.
        std::string out(head.size() + (data.size() + 2) / 3 * 4 + tail.size(), '\0');
        std::memcpy(out.data(), head.data(), head.size());
        // writeBase64 returns a count from its own start, so the head's length is added to find
        // where the tail goes.
        const std::size_t end = head.size() + writeBase64(data, out.data() + head.size());
        std::memcpy(out.data() + end, tail.data(), tail.size());
        return out;
    };
    // The head ends with the quote that opens the Base64 string and the tail starts with the one
    // that closes it. Keys stand in sorted order, body before id, as in a dumped document. A
    // change to this frame's fields in json() has to be repeated here.
    if (const auto* r = std::get_if<frames::Response>(&value); r && r->body.kind == FileTransferResponse::Kind::chunk)
        return direct(R"({"response":{"body":{"chunk":{"_0":")", r->body.data,
                      R"("}},"id":")" + r->id.string() + "\"}}");
    // The same for writes, with body, grant, id and operation in sorted order. Both data forms
    // must also stay readable by protocol::splitFileDataFrame, or decodeText falls back to parsing
    // the whole document.
    if (const auto* q = std::get_if<frames::Request>(&value); q && q->body.kind == FileTransferRequest::Kind::write)
        return direct(R"({"request":{"body":{"write":{"_0":")", q->body.data,
                      R"("}},"grant":")" + q->grant.string() + R"(","id":")" + q->id.string() + R"(","operation":")" +
                          q->operation.string() + "\"}}");
    return wire::dump(json());
}

FileTransferFrame FileTransferFrame::decode(const Json& json) {
    auto [index, fieldsPtr] = caseOf(json, frameNames);
    const Json& o = *fieldsPtr;
    // The numbers are positions in frameNames.
    switch (index) {
        case 0:
            return {frames::PresentationSupported{optionalBool(o, "offeredFiles"), optionalBool(o, "secureLocalhost")}};
        case 1:
            return {frames::CancelPresentation{uuidOf(required(o, "id"), "id")}};
        case 2:
            // The payload is kept as it came, whatever its JSON type, except that null counts as
            // missing and throws. The same holds for content and state below.
            return {frames::FileReturn{required(o, "_0")}};
        case 3:
            return {frames::Present{uuidOf(required(o, "id"), "id"), required(o, "content")}};
        case 4:
            return {frames::PresentationResult{uuidOf(required(o, "id"), "id"), required(o, "state")}};
        case 5: {
            frames::Permission p;
            p.grant = uuidOf(required(o, "grant"), "grant");
            auto access = accessNamed(stringOf(required(o, "access"), "access"));
            // An unknown access name rejects the whole frame; it is not read as "off".
            if (!access) mismatch("access");
            p.access = *access;
            p.name = stringOf(required(o, "name"), "name");
            p.terminalImageGrant = optionalUuid(o, "terminalImageGrant");
            p.terminalPathRoots = optionalStrings(o, "terminalPathRoots");
            if (const Json* list = field(o, "additionalFolders")) {
                if (!list->is_array()) mismatch("additionalFolders");
                std::vector<SharedFileRoot> roots;
                for (const auto& r : *list) roots.push_back(rootOf(r));
                // Assigned only when the key was present, so an empty array stays distinct from no
                // list.
                p.additionalFolders = std::move(roots);
            }
            p.terminalHome = optionalString(o, "terminalHome");
            return {std::move(p)};
        }
        case 6:
            return {frames::Request{uuidOf(required(o, "grant"), "grant"),
                                    uuidOf(required(o, "operation"), "operation"), uuidOf(required(o, "id"), "id"),
                                    requestOf(required(o, "body"))}};
        case 7:
            return {frames::Response{uuidOf(required(o, "id"), "id"), responseOf(required(o, "body"))}};
        // Only index 8, "cancel", gets here, because caseOf returns nothing above the last name.
        default:
            return {frames::Cancel{uuidOf(required(o, "operation"), "operation")}};
    }
}

protocol::FileFrameEnvelope FileTransferFrame::envelope() const {
    const auto* r = std::get_if<frames::Response>(&value);
    const auto* q = std::get_if<frames::Request>(&value);
    // Chunks and writes go out as finished text with a null document; all other frames go out as a
    // document with empty text. Exactly one part is filled, and fromEnvelope relies on that to
    // choose how to read it.
    if ((r && r->body.kind == FileTransferResponse::Kind::chunk) ||
        (q && q->body.kind == FileTransferRequest::Kind::write))
        return {Json(), encoded()};
    return {json(), {}};
}

FileTransferFrame FileTransferFrame::fromEnvelope(const protocol::FileFrameEnvelope& envelope) {
    // Empty text marks a frame carried as a document. The text of a data frame is not empty even
    // when it carries no bytes, because the JSON around the data remains.
    if (envelope.text.empty()) return decode(envelope.message);
    auto json = wire::parse(envelope.text);
    if (!json) throw FileTransferDecodingError("not JSON");
    return decode(*json);
}

std::optional<FileTransferFrame> FileTransferFrame::decodeText(std::string_view text) {
    // Data frames go from their text to their bytes in one Base64 pass, without a document between.
    if (const auto parts = protocol::splitFileDataFrame(text)) {
        auto data = base64Decode(parts->data);
        const auto id = Uuid::parse(parts->id);
        if (!data || !id) return std::nullopt;
        // A chunk has only an id, so it returns before the grant and operation are parsed; those
        // belong to writes.
        if (parts->chunk) return FileTransferFrame{frames::Response{*id, FileTransferResponse::chunk(std::move(*data))}};
        const auto grant = Uuid::parse(parts->grant), operation = Uuid::parse(parts->operation);
        if (!grant || !operation) return std::nullopt;
        return FileTransferFrame{frames::Request{*grant, *operation, *id, FileTransferRequest::write(std::move(*data))}};
    }
    auto json = wire::parse(text);
    if (!json) return std::nullopt;
    // Turns decode's exception into an empty result, so callers handle malformed text without a
    // catch. Only decoding errors are caught; others, such as a failed allocation, still
    // propagate.
    try {
        return decode(*json);
    } catch (const FileTransferDecodingError&) {
        return std::nullopt;
    }
}

}  // namespace vexa::files
