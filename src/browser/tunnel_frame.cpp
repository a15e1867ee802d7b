/*
 * Turns frames into JSON text and back, with a shortcut for data frames that builds no JSON
 * document. encodeText writes data frames through dataText and the others through encode, while
 * decodeText tries readDataText first and falls back to parsing and decode. Both routes must agree
 * on the text. Unreadable input gives an empty optional, and the host and port rules are separate
 * checks that decoding does not apply.
 */
#include "browser/tunnel_frame.h"

#include <array>
#include <cmath>
#include <string_view>

#include "browser/url_error.h"

namespace vexa::browser {
namespace {

using Json = wire::Json;

// The position of a key selects the decoder in the switch of decode, from 0 for permission to 7
// for reset, so the order here and the case numbers there must change together. encode spells the
// keys itself.
constexpr std::array<const char*, 8> caseKeys = {
    "permission", "open", "openSecureLoopback", "opened", "data", "consumed", "finish", "reset"};

// 36 characters are 32 hex digits and 4 hyphens, so a UUID that lacks one hyphen has 35 and is
// refused before parsing.
std::optional<Uuid> uuidOf(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    const auto& text = v.get_ref<const std::string&>();
    if (text.size() != 36) return std::nullopt;
    return Uuid::parse(text);
}

std::optional<Bytes> bytesOfBase64(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    return base64Decode(v.get_ref<const std::string&>());
}

// Takes a whole number in either JSON form: 80 and 80.0 both give 80, while 80.5 differs from its
// floor and is refused. The range is checked before the cast, which would otherwise wrap 65536 to
// 0. Port 0 passes, since this asks only whether the number fits.
std::optional<std::uint16_t> portOf(const Json& v) {
    if (v.is_number_integer()) {
        auto n = wire::int64Of(v);
        if (!n || *n < 0 || *n > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(*n);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d < 0 || d > 65535 || std::floor(d) != d) return std::nullopt;
        return static_cast<std::uint16_t>(d);
    }
    return std::nullopt;
}

// A required member: present, not null, of the right type.
const Json* member(const Json& fields, const char* key) {
    auto it = fields.find(key);
    if (it == fields.end() || it->is_null()) return nullptr;
    return &*it;
}

// Serves both open cases. The braces fill the struct by position, so both must keep their members
// in the order id, grant, host, port.
template <class Frame>
std::optional<Frame> decodeOpen(const Json& fields) {
    auto id = member(fields, "id");
    auto grant = member(fields, "grant");
    auto host = member(fields, "host");
    auto port = member(fields, "port");
    if (!id || !grant || !host || !port || !host->is_string()) return std::nullopt;
    auto i = uuidOf(*id);
    auto g = uuidOf(*grant);
    auto p = portOf(*port);
    if (!i || !g || !p) return std::nullopt;
    return Frame{*i, *g, host->get<std::string>(), *p};
}

template <class Frame>
std::optional<Frame> decodeID(const Json& fields) {
    auto id = member(fields, "id");
    if (!id) return std::nullopt;
    auto i = uuidOf(*id);
    if (!i) return std::nullopt;
    return Frame{*i};
}

// An absent or null member stays empty, but one that is present and malformed refuses the whole
// frame. Dropping a broken grant instead would turn it into a frame without a grant, which has a
// meaning of its own.
std::optional<BrowserTunnelFrame::Permission> decodePermission(const Json& fields) {
    BrowserTunnelFrame::Permission p;
    if (auto g = member(fields, "grant")) {
        p.grant = uuidOf(*g);
        if (!p.grant) return std::nullopt;
    }
    if (auto s = member(fields, "secureLoopback")) {
        if (!s->is_boolean()) return std::nullopt;
        p.secureLoopback = s->get<bool>();
    }
    if (auto a = member(fields, "authorities")) {
        if (!a->is_array()) return std::nullopt;
        // An empty array yields a list that is present but empty, which differs from no list. One
        // entry that is not Base64 discards the frame.
        std::vector<Bytes> list;
        for (const auto& entry : *a) {
            auto bytes = bytesOfBase64(entry);
            if (!bytes) return std::nullopt;
            list.push_back(std::move(*bytes));
        }
        p.authorities = std::move(list);
    }
    return p;
}

// A data frame's text as the generic writer lays it out (members in name order, no spaces; Base64 needs
// no escapes). Chunks are most of the channel's traffic, and a document of a 16 KiB string costs far more
// to write and read character by character than the chunk itself.
constexpr std::string_view dataHead = R"({"data":{"bytes":")";
constexpr std::string_view dataIDHead = R"(","id":")";
constexpr std::string_view dataTail = R"("}})";
constexpr std::size_t uuidTextBytes = 36;

std::string dataText(const BrowserTunnelFrame::Data& f) {
    const auto id = f.id.string();
    std::string text;
    // Base64 writes 4 characters for every 3 bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
    // Reserving the exact size avoids reallocation while appending.
    text.reserve(dataHead.size() + (f.bytes.size() + 2) / 3 * 4 + dataIDHead.size() + id.size() + dataTail.size());
    text += dataHead;
    text += base64Encode(f.bytes);
    text += dataIDHead;
    text += id;
    text += dataTail;
    return text;
}

// The data frame of a text in exactly that layout; anything else is left to the generic reader.
std::optional<BrowserTunnelFrame> readDataText(std::string_view text) {
    // The fixed parts take 18 + 8 + 36 + 3 = 65 characters. Requiring at least that many keeps the
    // subtractions below from wrapping and the parts from overlapping.
    const std::size_t fixed = dataHead.size() + dataIDHead.size() + uuidTextBytes + dataTail.size();
    if (text.size() < fixed || !text.starts_with(dataHead) || !text.ends_with(dataTail)) return std::nullopt;
    // The id is found from the end because only the Base64 varies in length. For 3 bytes the text
    // has 69 characters: the id starts at 69 - 3 - 36 = 30, its marker at 22, and the Base64 fills
    // 18 to 21.
    const auto idAt = text.size() - dataTail.size() - uuidTextBytes;
    if (text.substr(idAt - dataIDHead.size(), dataIDHead.size()) != dataIDHead) return std::nullopt;
    auto id = Uuid::parse(text.substr(idAt, uuidTextBytes));
    if (!id) return std::nullopt;
    // A quote or backslash inside fails the strict decode, so no other layout is read as this one.
    auto bytes = base64Decode(text.substr(dataHead.size(), idAt - dataIDHead.size() - dataHead.size()));
    if (!bytes) return std::nullopt;
    return BrowserTunnelFrame{BrowserTunnelFrame::Data{*id, std::move(*bytes)}};
}

template <class Frame>
Json encodeOpen(const Frame& f) {
    return Json{{"id", f.id.string()}, {"grant", f.grant.string()}, {"host", f.host}, {"port", f.port}};
}

}  // namespace

Json BrowserTunnelFrame::encode() const {
    // There is one overload per case and no catch-all, so a case added to the variant does not
    // compile until it is handled here.
    struct Visitor {
        Json operator()(const Permission& p) const {
            // Starting from an object makes an empty permission `{}`; decode refuses a case value
            // that is not an object.
            Json fields = Json::object();
            if (p.grant) fields["grant"] = p.grant->string();
            if (p.secureLoopback) fields["secureLoopback"] = *p.secureLoopback;
            if (p.authorities) {
                Json list = Json::array();
                for (const auto& der : *p.authorities) list.push_back(base64Encode(der));
                fields["authorities"] = std::move(list);
            }
            return wire::encodeCase("permission", std::move(fields));
        }
        Json operator()(const Open& f) const { return wire::encodeCase("open", encodeOpen(f)); }
        Json operator()(const OpenSecureLoopback& f) const {
            return wire::encodeCase("openSecureLoopback", encodeOpen(f));
        }
        Json operator()(const Opened& f) const { return wire::encodeCase("opened", Json{{"id", f.id.string()}}); }
        Json operator()(const Data& f) const {
            return wire::encodeCase("data", Json{{"id", f.id.string()}, {"bytes", base64Encode(f.bytes)}});
        }
        Json operator()(const Consumed& f) const { return wire::encodeCase("consumed", Json{{"id", f.id.string()}}); }
        Json operator()(const Finish& f) const { return wire::encodeCase("finish", Json{{"id", f.id.string()}}); }
        Json operator()(const Reset& f) const { return wire::encodeCase("reset", Json{{"id", f.id.string()}}); }
    };
    return std::visit(Visitor{}, value);
}

std::optional<BrowserTunnelFrame> BrowserTunnelFrame::decode(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    std::optional<std::size_t> found;
    // The loop runs on after a match so that a second case key is noticed. Members that are not
    // case keys are ignored.
    for (std::size_t i = 0; i < caseKeys.size(); ++i) {
        if (!json.contains(caseKeys[i])) continue;
        if (found) return std::nullopt;  // two case keys
        found = i;
    }
    if (!found) return std::nullopt;
    const Json& fields = json.at(caseKeys[*found]);
    if (!fields.is_object()) return std::nullopt;
    auto wrap = [](auto frame) -> std::optional<BrowserTunnelFrame> {
        if (!frame) return std::nullopt;
        return BrowserTunnelFrame{std::move(*frame)};
    };
    switch (*found) {
        case 0:
            return wrap(decodePermission(fields));
        case 1:
            return wrap(decodeOpen<Open>(fields));
        case 2:
            return wrap(decodeOpen<OpenSecureLoopback>(fields));
        case 3:
            return wrap(decodeID<Opened>(fields));
        // Reached by data frames whose text differs from the layout of dataText, for example with
        // spaces, another member order or escapes.
        case 4: {
            auto id = member(fields, "id");
            auto bytes = member(fields, "bytes");
            if (!id || !bytes) return std::nullopt;
            auto i = uuidOf(*id);
            auto b = bytesOfBase64(*bytes);
            if (!i || !b) return std::nullopt;
            return BrowserTunnelFrame{Data{*i, std::move(*b)}};
        }
        case 5:
            return wrap(decodeID<Consumed>(fields));
        case 6:
            return wrap(decodeID<Finish>(fields));
        default:
            return wrap(decodeID<Reset>(fields));
    }
}

std::string BrowserTunnelFrame::encodeText() const {
    const auto* data = std::get_if<Data>(&value);
    auto text = data ? dataText(*data) : wire::dump(encode());
    // The limit applies to the finished text, not the payload. A data frame therefore holds at
    // most 15309 bytes: 20412 characters of Base64 plus 65 fixed ones make 20477, and one byte
    // more makes 20481.
    if (text.size() > maximumTextBytes) throw URLError(URLErrorCode::dataLengthExceedsMaximum);
    return text;
}

std::optional<BrowserTunnelFrame> BrowserTunnelFrame::decodeText(std::string_view text) {
    if (text.size() > maximumTextBytes) return std::nullopt;
    // Failure here is not final: the text may be another case or another layout, so the generic
    // reader decides.
    if (auto data = decodeDataText(text)) return data;
    auto json = wire::parse(text);
    if (!json) return std::nullopt;
    return decode(*json);
}

std::optional<BrowserTunnelFrame> BrowserTunnelFrame::decodeDataText(std::string_view text) {
    // Checked here too, because callers can use this without going through decodeText.
    if (text.size() > maximumTextBytes) return std::nullopt;
    return readDataText(text);
}

std::optional<Uuid> BrowserTunnelFrame::streamID() const {
    return std::visit(
        [](const auto& f) -> std::optional<Uuid> {
            // Permission has no id member, so the other branch must not be compiled for it; a
            // plain `if` would not build.
            if constexpr (std::is_same_v<std::decay_t<decltype(f)>, Permission>) {
                return std::nullopt;
            } else {
                return f.id;
            }
        },
        value);
}

// Checks length and characters only and does not parse the host. The colon admits IPv6 literals
// such as `::1`, while brackets, `%`, `/` and `@` are refused. Blocked ports are left to
// isAllowedPort, so port 22 passes here.
bool BrowserTunnelFrame::isValidTarget(std::string_view host, std::uint16_t port) {
    if (port == 0 || host.empty() || host.size() > 253) return false;
    for (unsigned char c : host) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

const std::unordered_set<std::uint16_t>& BrowserTunnelFrame::blockedPorts() {
    // Built on the first call and shared from then on, so the returned reference stays valid.
    static const std::unordered_set<std::uint16_t> ports = {
        1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,
        53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,
        119,  123,  135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,
        530,  531,  532,  540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719,
        1720, 1723, 2049, 3659, 4045, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080};
    return ports;
}

// 0 is not in the set and needs its own test.
bool BrowserTunnelFrame::isAllowedPort(std::uint16_t port) { return port != 0 && !blockedPorts().contains(port); }

}  // namespace vexa::browser
