/*
 * Converts terminal channel frames between JSON text and typed values: a frame is an object in
 * which one recognised member names the case and holds its fields. decode first tries a direct
 * reader for input and output, then the JSON parser, and passes a frame on only if isValid accepts
 * it. Field readers throw Refused, which decode turns into none. encode mirrors this, with its own
 * direct path for input and output. The place of a case in the value variant links the name table,
 * decodeCase and caseName, so the three must keep one order.
 */
#include "protocol/terminal_frame.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <set>

#include "protocol/text_rules.h"

namespace vexa::protocol {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using namespace frames;

namespace {
// Indexed by the numeric value of TerminalProgramStatus in both directions, so the order here must
// follow the enumerators. "done" stands at place 6 and is read as the status with value 6.
constexpr std::array<std::string_view, 8> kStatusNames{"idle",     "working", "waiting", "permission",
                                                       "question", "auth",    "done",    "error"};
}  // namespace

std::string_view rawValue(TerminalProgramStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }
// The match is exact, case included; an unknown word gives none, which statusOf turns into a
// refusal of the frame.
std::optional<TerminalProgramStatus> programStatusFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
        if (kStatusNames[i] == raw) return static_cast<TerminalProgramStatus>(i);
    }
    return std::nullopt;
}

namespace {

// Place i names alternative i of TerminalFrame::Value: caseName looks up value_.index() here, and
// decode passes the found place to decodeCase. A new case needs the same place in the variant, in
// this table and in the switch.
constexpr std::array<const char*, 26> kCaseNames{"permission",
                                                 "alertSubscription",
                                                 "alertResult",
                                                 "requestAlertTabs",
                                                 "requestPermission",
                                                 "liveAlert",
                                                 "requestTabs",
                                                 "tabs",
                                                 "tabDetails",
                                                 "createTab",
                                                 "tabCreated",
                                                 "closeTab",
                                                 "tabCloseRejected",
                                                 "openTab",
                                                 "opened",
                                                 "appearance",
                                                 "input",
                                                 "outputFlow",
                                                 "output",
                                                 "outputConsumed",
                                                 "resize",
                                                 "grid",
                                                 "sizeControl",
                                                 "takeSizeControl",
                                                 "close",
                                                 "ended"};

// A failed read of a required field or a malformed optional one.
struct Refused {};

// Reads typed members of one JSON object. Nothing is converted between kinds: a number is not
// taken for text, and a wrong kind throws Refused even where the member is optional. The object is
// held by reference and must outlive the reader.
class Fields {
public:
    explicit Fields(const Json& object) : object_(object) {}

    // A null member counts as absent, so "tab":null reads like no tab at all, and a required
    // member given as null is refused.
    const Json* optionalValue(const char* key) const {
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    const Json& required(const char* key) const {
        auto v = optionalValue(key);
        if (!v) throw Refused{};
        return *v;
    }

    static bool boolOf(const Json& v) {
        if (!v.is_boolean()) throw Refused{};
        return v.get<bool>();
    }
    static std::int64_t intOf(const Json& v) {
        // The library also reports unsigned values as integers, so this test must come first. The
        // bound refuses 9223372036854775808, which the cast would otherwise turn negative.
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) throw Refused{};
            return static_cast<std::int64_t>(u);
        }
        // A number written with a fraction, such as 3.0, is stored as floating point and is
        // refused.
        if (v.is_number_integer()) return v.get<std::int64_t>();
        throw Refused{};
    }
    // Whole numbers are accepted as well and become doubles; the range is left to tabsValid.
    static double secondsOf(const Json& v) {
        if (!v.is_number()) throw Refused{};
        return v.get<double>();
    }
    static std::string textOf(const Json& v) {
        if (!v.is_string()) throw Refused{};
        return v.get<std::string>();
    }
    static Uuid uuidOf(const Json& v) {
        auto u = Uuid::parse(textOf(v));
        if (!u) throw Refused{};
        return *u;
    }
    static Bytes bytesOf(const Json& v) {
        auto b = base64Decode(textOf(v));
        if (!b) throw Refused{};
        return *b;
    }

    bool boolean(const char* k) const { return boolOf(required(k)); }
    std::int64_t integer(const char* k) const { return intOf(required(k)); }
    std::string text(const char* k) const { return textOf(required(k)); }
    Uuid uuid(const char* k) const { return uuidOf(required(k)); }
    Bytes bytes(const char* k) const { return bytesOf(required(k)); }
    std::optional<bool> optBoolean(const char* k) const {
        auto v = optionalValue(k);
        return v ? std::optional<bool>(boolOf(*v)) : std::nullopt;
    }
    std::optional<std::int64_t> optInteger(const char* k) const {
        auto v = optionalValue(k);
        return v ? std::optional<std::int64_t>(intOf(*v)) : std::nullopt;
    }
    std::optional<double> optSeconds(const char* k) const {
        auto v = optionalValue(k);
        return v ? std::optional<double>(secondsOf(*v)) : std::nullopt;
    }
    std::optional<std::string> optText(const char* k) const {
        auto v = optionalValue(k);
        return v ? std::optional<std::string>(textOf(*v)) : std::nullopt;
    }
    std::optional<Uuid> optUuid(const char* k) const {
        auto v = optionalValue(k);
        return v ? std::optional<Uuid>(uuidOf(*v)) : std::nullopt;
    }

private:
    const Json& object_;
};

const Json& objectOf(const Json& v) {
    if (!v.is_object()) throw Refused{};
    return v;
}

TerminalProgramStatus statusOf(const Json& v) {
    auto s = programStatusFromRaw(Fields::textOf(v));
    if (!s) throw Refused{};
    return *s;
}

// Exactly one recognised member must be present. {"home":{},"files":{}} counts two and is refused,
// while an unknown member beside "home" is skipped without being counted.
NotificationDestination destinationOf(const Json& v) {
    const Json& object = objectOf(v);
    int cases = 0;
    NotificationDestination out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        NotificationDestination d;
        if (key == "browser") {
            d.kind = NotificationDestination::Kind::browser;
            d.address = Fields(objectOf(it.value())).text("_0");
        } else if (key == "home" || key == "screen" || key == "files") {
            // These kinds have no fields, but their body must still be an object; the call is made
            // for its refusal.
            objectOf(it.value());
            d.kind = key == "home"     ? NotificationDestination::Kind::home
                     : key == "screen" ? NotificationDestination::Kind::screen
                                       : NotificationDestination::Kind::files;
        } else {
            continue;
        }
        out = d;
        ++cases;
    }
    if (cases != 1) throw Refused{};
    return out;
}

// Checks the shape only. Which status, tab, action and message may go together is decided by
// TerminalNotice::isValid, reached through the frame's own isValid.
TerminalNotice noticeOf(const Json& v) {
    Fields f(objectOf(v));
    TerminalNotice n;
    n.id = f.uuid("id");
    n.tab = f.optUuid("tab");
    if (auto a = f.optionalValue("action")) n.action = destinationOf(*a);
    n.status = statusOf(f.required("status"));
    n.message = f.optText("message");
    return n;
}

TerminalTabInfo tabInfoOf(const Json& v) {
    Fields f(objectOf(v));
    TerminalTabInfo t;
    t.id = f.uuid("id");
    t.number = f.integer("number");
    t.title = f.text("title");
    if (auto s = f.optionalValue("status")) t.status = statusOf(*s);
    t.statusStartedAt = f.optSeconds("statusStartedAt");
    return t;
}

// Builds the case at the given place of kCaseNames. The body must be an object even for cases
// without fields, so "requestTabs":{} is read and "requestTabs":null is refused. Ranges and
// combinations are not checked here but by isValid afterwards.
TerminalFrame::Value decodeCase(std::size_t index, const Json& body) {
    Fields f(objectOf(body));
    switch (index) {
        case 0:
            return Permission{f.boolean("_0"), f.optBoolean("allowsInput"), f.optBoolean("supportsSplit"),
                              f.optInteger("maximumAttachments"), f.optBoolean("supportsAlerts")};
        case 1: {
            AlertSubscription s{f.uuid("id"), std::nullopt};
            // The grant may be missing, but once given it needs both body and signature.
            if (auto g = f.optionalValue("grant")) {
                Fields gf(objectOf(*g));
                s.grant = AlertGrantEnvelope{gf.text("body"), gf.text("signature")};
            }
            return s;
        }
        case 2:
            return AlertResult{f.uuid("id"), f.boolean("accepted")};
        case 3:
            return RequestAlertTabs{};
        case 4:
            return RequestPermission{f.optBoolean("supportsLiveAlerts"), f.optBoolean("notificationActions"),
                                     f.optBoolean("wantsTabDetails")};
        case 5:
            return LiveAlert{noticeOf(f.required("_0"))};
        case 6:
            return RequestTabs{};
        case 7: {
            const Json& list = f.required("_0");
            // Looping over a JSON object would visit its values, so without this test an object of
            // tabs would pass for a list.
            if (!list.is_array()) throw Refused{};
            Tabs t;
            for (const auto& entry : list) t.tabs.push_back(tabInfoOf(entry));
            t.more = f.boolean("more");
            t.allowsCreation = f.boolean("allowsCreation");
            return t;
        }
        case 8: {
            Fields d(objectOf(f.required("details")));
            return TabDetails{f.uuid("tabID"), TerminalTabDetails{d.optText("title"), d.optText("directory")}};
        }
        case 9:
            return CreateTab{f.uuid("requestID")};
        case 10:
            return TabCreated{f.uuid("requestID"), f.optUuid("tabID")};
        case 11:
            return CloseTab{f.uuid("tabID")};
        case 12:
            return TabCloseRejected{f.uuid("tabID")};
        case 13:
            return OpenTab{f.uuid("id"),
                           f.uuid("tabID"),
                           f.integer("columns"),
                           f.integer("rows"),
                           f.optBoolean("supportsSharedSize"),
                           f.optBoolean("supportsOutputFlow")};
        case 14:
            return Opened{f.uuid("id")};
        case 15: {
            // fromJson may give none for a profile it cannot read; the limits on font size,
            // opacity, scrollback and colours follow in isValid.
            auto profile = TerminalAppearance::fromJson(objectOf(f.required("profile")));
            if (!profile) throw Refused{};
            return Appearance{f.uuid("id"), *profile};
        }
        case 16:
            return Input{f.uuid("id"), f.bytes("bytes")};
        case 17:
            return OutputFlow{f.uuid("id")};
        case 18:
            return Output{f.uuid("id"), f.bytes("bytes")};
        case 19:
            return OutputConsumed{f.uuid("id"), f.integer("bytes")};
        case 20:
            return Resize{f.uuid("id"), f.integer("columns"), f.integer("rows")};
        case 21:
            return Grid{f.uuid("id"), f.integer("columns"), f.integer("rows")};
        case 22:
            return SizeControl{f.uuid("id"), f.boolean("canResize"), f.boolean("shared")};
        case 23:
            return TakeSizeControl{f.uuid("id"), f.integer("columns"), f.integer("rows")};
        case 24:
            return Close{f.uuid("id")};
        case 25:
            return Ended{f.uuid("id"), f.text("reason")};
    }
    throw Refused{};
}

// Both ends are included, so 500 by 300 is the largest grid and 1 by 1 the smallest. OpenTab,
// Resize, Grid and TakeSizeControl share this rule.
bool gridInRange(std::int64_t columns, std::int64_t rows) {
    return columns >= 1 && columns <= 500 && rows >= 1 && rows <= 300;
}

// Ids and numbers must be unique within one frame; nothing here compares them with tabs of another
// frame.
bool tabsValid(const Tabs& t) {
    if (t.tabs.size() > TerminalFrame::kMaximumTabsPerFrame) return false;
    // An empty list is valid by itself but may not announce that more tabs follow.
    if (t.tabs.empty() && t.more) return false;
    std::set<Uuid> ids;
    std::set<std::int64_t> numbers;
    for (const auto& tab : t.tabs) {
        // insert reports false in second when the value was already there, so two tabs numbered 3
        // refuse the whole frame.
        if (!ids.insert(tab.id).second || !numbers.insert(tab.number).second) return false;
    }
    for (const auto& tab : t.tabs) {
        if (tab.statusStartedAt) {
            const double s = *tab.statusStartedAt;
            // A start time needs a status beside it. The range is written as a negation so that
            // NaN, for which each comparison is false, is refused too.
            if (!tab.status || !(s >= 0 && s < 253402300800.0)) return false;
        }
        if (tab.number < 1) return false;
        // The limit counts bytes, not characters: 48 characters of two bytes each fill it.
        if (tab.title.empty() || tab.title.size() > 96) return false;
        if (stringContainsScalar(tab.title, isTabTitleForbidden)) return false;
    }
    return true;
}

OJson uuidJson(const Uuid& u) { return u.string(); }

// Counterpart of noticeOf, and the member names must match it. The ordered JSON type keeps members
// in the order they are assigned, so the order of these statements is the order in the text.
OJson noticeJson(const TerminalNotice& n) {
    OJson j = OJson::object();
    j["id"] = uuidJson(n.id);
    if (n.tab) j["tab"] = uuidJson(*n.tab);
    if (n.action) {
        OJson a = OJson::object();
        switch (n.action->kind) {
            case NotificationDestination::Kind::browser:
                // A braced list of pairs that each start with a string becomes an object, here
                // {"_0": address}, the form destinationOf reads.
                a["browser"] = OJson{{"_0", n.action->address}};
                break;
            case NotificationDestination::Kind::home:
                a["home"] = OJson::object();
                break;
            case NotificationDestination::Kind::screen:
                a["screen"] = OJson::object();
                break;
            case NotificationDestination::Kind::files:
                a["files"] = OJson::object();
                break;
        }
        j["action"] = a;
    }
    j["status"] = rawValue(n.status);
    if (n.message) j["message"] = *n.message;
    return j;
}

// An empty optional leaves the member out instead of writing null; optionalValue treats both
// alike.
template <typename T>
void putOpt(OJson& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

// Writes the body that decodeCase reads, so member names must agree between the two. The branch is
// chosen at compile time from the variant's alternative, and nothing is validated on the way.
OJson encodeFields(const TerminalFrame::Value& value) {
    OJson j = OJson::object();
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Permission>) {
                j["_0"] = c.allowed;
                putOpt(j, "allowsInput", c.allowsInput);
                putOpt(j, "supportsSplit", c.supportsSplit);
                putOpt(j, "maximumAttachments", c.maximumAttachments);
                putOpt(j, "supportsAlerts", c.supportsAlerts);
            } else if constexpr (std::is_same_v<T, AlertSubscription>) {
                j["id"] = uuidJson(c.id);
                if (c.grant) j["grant"] = OJson{{"body", c.grant->body}, {"signature", c.grant->signature}};
            } else if constexpr (std::is_same_v<T, AlertResult>) {
                j["id"] = uuidJson(c.id);
                j["accepted"] = c.accepted;
            } else if constexpr (std::is_same_v<T, RequestPermission>) {
                putOpt(j, "supportsLiveAlerts", c.supportsLiveAlerts);
                putOpt(j, "notificationActions", c.notificationActions);
                putOpt(j, "wantsTabDetails", c.wantsTabDetails);
            } else if constexpr (std::is_same_v<T, LiveAlert>) {
                j["_0"] = noticeJson(c.notice);
            } else if constexpr (std::is_same_v<T, Tabs>) {
                OJson list = OJson::array();
                for (const auto& t : c.tabs) {
                    OJson e = OJson::object();
                    e["id"] = uuidJson(t.id);
                    e["number"] = t.number;
                    e["title"] = t.title;
                    if (t.status) e["status"] = rawValue(*t.status);
                    putOpt(e, "statusStartedAt", t.statusStartedAt);
                    list.push_back(std::move(e));
                }
                // The list is filled even when there are no tabs, as decodeCase requires an array
                // under "_0".
                j["_0"] = std::move(list);
                j["more"] = c.more;
                j["allowsCreation"] = c.allowsCreation;
            } else if constexpr (std::is_same_v<T, TabDetails>) {
                j["tabID"] = uuidJson(c.tabID);
                OJson d = OJson::object();
                putOpt(d, "title", c.details.title);
                putOpt(d, "directory", c.details.directory);
                j["details"] = std::move(d);
            } else if constexpr (std::is_same_v<T, CreateTab>) {
                j["requestID"] = uuidJson(c.requestID);
            } else if constexpr (std::is_same_v<T, TabCreated>) {
                j["requestID"] = uuidJson(c.requestID);
                if (c.tabID) j["tabID"] = uuidJson(*c.tabID);
            } else if constexpr (std::is_same_v<T, CloseTab> || std::is_same_v<T, TabCloseRejected>) {
                j["tabID"] = uuidJson(c.tabID);
            } else if constexpr (std::is_same_v<T, OpenTab>) {
                j["id"] = uuidJson(c.id);
                j["tabID"] = uuidJson(c.tabID);
                j["columns"] = c.columns;
                j["rows"] = c.rows;
                putOpt(j, "supportsSharedSize", c.supportsSharedSize);
                putOpt(j, "supportsOutputFlow", c.supportsOutputFlow);
            } else if constexpr (std::is_same_v<T, Appearance>) {
                j["id"] = uuidJson(c.id);
                j["profile"] = c.profile.toJson();
            } else if constexpr (std::is_same_v<T, Input> || std::is_same_v<T, Output>) {
                j["id"] = uuidJson(c.id);
                j["bytes"] = base64Encode(c.bytes);
            } else if constexpr (std::is_same_v<T, OutputConsumed>) {
                j["id"] = uuidJson(c.id);
                j["bytes"] = c.bytes;
            } else if constexpr (std::is_same_v<T, Resize> || std::is_same_v<T, Grid> ||
                                 std::is_same_v<T, TakeSizeControl>) {
                j["id"] = uuidJson(c.id);
                j["columns"] = c.columns;
                j["rows"] = c.rows;
            } else if constexpr (std::is_same_v<T, SizeControl>) {
                j["id"] = uuidJson(c.id);
                j["canResize"] = c.canResize;
                j["shared"] = c.shared;
            } else if constexpr (std::is_same_v<T, Ended>) {
                j["id"] = uuidJson(c.id);
                j["reason"] = c.reason;
            } else if constexpr (std::is_same_v<T, RequestAlertTabs> || std::is_same_v<T, RequestTabs>) {
            } else {
                // An alternative without a branch above ends up here. It fails to compile if it
                // has no id, but if it has one, its other fields would be left out unnoticed.
                j["id"] = uuidJson(c.id);  // opened, outputFlow, close
            }
        },
        value);
    return j;
}

}  // namespace

bool NotificationDestination::isValid() const {
    // The address is not looked at for the other kinds.
    if (kind != Kind::browser) return true;
    // No blank, control or bidirectional character anywhere, then the rule of a presentation's page
    // address: at most 4096 bytes, an HTTP or HTTPS URL with a host and no user or password. A text
    // without a scheme names no page.
    const auto unfit = [](char32_t c) { return isBidiControl(c) || isControlScalar(c) || isSpaceScalar(c, true); };
    // The cheap length test runs first, and the UTF-8 check precedes the scan that works on whole
    // characters.
    if (address.size() > 4096 || !isValidUtf8(address) || stringContainsScalar(address, unfit)) return false;
    // The password flag makes GLib split user and password, so each can be tested below. A text
    // that is no absolute URI gives null, and the reason is not asked for.
    GUri* uri = g_uri_parse(address.c_str(), GUriFlags(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_NON_DNS), nullptr);
    if (!uri) return false;
    std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const char* host = g_uri_get_host(uri);
    // The getters return pointers owned by the URI, so the verdict must be complete before the
    // unref. The test of *host refuses an empty host, which a null check would let through.
    const bool ok = (scheme == "http" || scheme == "https") && host && *host && !g_uri_get_user(uri) &&
                    !g_uri_get_password(uri);
    g_uri_unref(uri);
    return ok;
}

// Two forms are valid: a tab without an action, or an action without a tab. For a tab, a message
// is allowed only with status done, so a tab with permission passes without a message and fails
// with one. An action needs status done, with or without a message.
bool TerminalNotice::isValid() const {
    if (status == TerminalProgramStatus::idle || status == TerminalProgramStatus::working) return false;
    // Dereferences message without a check, so both uses first make sure that there is one.
    auto messageOk = [&] {
        const std::string& m = *message;
        return m.size() <= 320 && !trimWhitespaceAndNewlines(m).empty() && !containsControlOrSeparator(m);
    };
    if (tab) {
        if (action) return false;
        if (!message) return true;
        return status == TerminalProgramStatus::done && messageOk();
    }
    // Reached only without a tab; a notice with neither tab nor action is refused here.
    if (!action || status != TerminalProgramStatus::done) return false;
    if (!action->isValid()) return false;
    return !message || messageOk();
}

// Gives the trimmed text or none; it never shortens a text to fit.
static std::optional<std::string> cleanDetail(std::optional<std::string> text, std::size_t limit) {
    if (!text) return std::nullopt;
    // The length is taken before trimming and in UTF-16 units, where a character beyond U+FFFF
    // counts two. With a limit of 512, 510 letters followed by 3 spaces make 513 and give none,
    // although the trimmed text would fit.
    if (utf16Length(*text) > limit) return std::nullopt;
    if (containsControlOrSeparator(*text)) return std::nullopt;
    auto trimmed = trimWhitespaceAndNewlines(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

TerminalTabDetails TerminalTabDetails::cleaned(std::optional<std::string> title, std::optional<std::string> directory) {
    return {cleanDetail(std::move(title), 512), cleanDetail(std::move(directory), 1024)};
}

// Details are valid when cleaning would change nothing. " a" is refused because it cleans to "a",
// and an empty string because it cleans to none, while two absent fields are valid.
bool TerminalTabDetails::isValid() const { return cleaned(title, directory) == *this; }

std::string TerminalFrame::caseName() const { return kCaseNames[value_.index()]; }

namespace {

// Input and output carry nearly all of the channel's bytes; in the form peers write them they are read
// and written here without a document. A text in any other form goes through the parser, which decides.
constexpr std::uint8_t kUuidCharacter = 1, kBase64Character = 2;
// Built at compile time, one byte of flags per character: 'a' has both (3), 'g' only base64 (2),
// '-' only UUID (1). Quotes, backslashes and bytes from 128 up have none, which ends the loop in
// plainString.
constexpr std::array<std::uint8_t, 256> kCharacterKinds = [] {
    std::array<std::uint8_t, 256> kinds{};
    for (int c = 0; c < 256; ++c) {
        const bool digit = c >= '0' && c <= '9', upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
        if (digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == '-') kinds[c] |= kUuidCharacter;
        if (digit || upper || lower || c == '+' || c == '/' || c == '=') kinds[c] |= kBase64Character;
    }
    return kinds;
}();

// A quoted member at `at` holding only characters of `kind` ("\/" stands for a slash); advances past its
// closing quote.
std::optional<std::string> plainString(std::string_view text, std::size_t& at, std::uint8_t kind) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    // Nothing of the member lies past its closing quote: an escape is a backslash and a slash.
    const auto close = text.find('"', at + 1);
    // In a text with an escaped quote this finds that quote, but the backslash before it stops the
    // loop first, and the result is none.
    if (close == std::string_view::npos) return std::nullopt;
    const char* p = text.data() + at + 1;
    // The closing quote is kept within the range so that the loop meets it and can tell a complete
    // member from a refused character.
    const char* const end = text.data() + close + 1;
    std::optional<std::string> result;
    std::string out;
    // Fills the string without zeroing it first. The room suffices because an escape only shrinks:
    // "a\/b" has 4 characters between its quotes and gives the 3 of a/b. The returned count
    // becomes the string's length.
    out.resize_and_overwrite(close - at - 1, [&](char* o, std::size_t) {
        char* const start = o;
        while (p < end) {
            const char c = *p;
            if (kCharacterKinds[static_cast<unsigned char>(c)] & kind) {
                *o++ = c;
                ++p;
            } else if (c == '\\' && end - p >= 2 && p[1] == '/' && (kCharacterKinds['/'] & kind)) {
                *o++ = '/';
                p += 2;
            } else {
                if (c == '"') {
                    at = std::size_t(p + 1 - text.data());
                    // Only marks success, since the string is still being written inside this
                    // callback; its content is moved in afterwards. On a refused character both
                    // the mark and the position stay as they were.
                    result.emplace();
                }
                break;
            }
        }
        return std::size_t(o - start);
    });
    if (result) result = std::move(out);
    return result;
}

// The position moves only on a match, so a caller can try another literal at the same place. It
// must not lie past the end of the text, where substr throws; at the end itself the comparison
// merely fails.
bool skipLiteral(std::string_view text, std::size_t& at, std::string_view literal) {
    if (text.substr(at, literal.size()) != literal) return false;
    at += literal.size();
    return true;
}

// Reads {"input":{"id":"...","bytes":"..."}} or its output twin, with the two members in either
// order and no blanks. None means that the text has another form or does not hold up, not that it
// is finally refused: decode then hands it to the parser.
std::optional<TerminalFrame> decodeDataFrame(std::string_view text) {
    std::size_t at = 0;
    bool input = false;
    if (skipLiteral(text, at, "{\"input\":{")) input = true;
    else if (!skipLiteral(text, at, "{\"output\":{")) return std::nullopt;
    std::optional<std::string> id, data;
    for (int member = 0; member < 2; ++member) {
        if (member == 1 && !skipLiteral(text, at, ",")) return std::nullopt;
        // The tests for unset values keep a member from being read twice: with a second "id"
        // neither branch matches.
        if (!id && skipLiteral(text, at, "\"id\":")) id = plainString(text, at, kUuidCharacter);
        else if (!data && skipLiteral(text, at, "\"bytes\":")) data = plainString(text, at, kBase64Character);
        else return std::nullopt;
        // A literal may match while its string is refused, which leaves the value empty. After the
        // first member one value must be there, after the second both, so the dereferences below
        // hold.
        if (!(member == 0 ? (id || data) : (id && data))) return std::nullopt;
    }
    // Text after the closing braces, even a line break, sends the frame to the parser.
    if (!skipLiteral(text, at, "}}") || at != text.size()) return std::nullopt;
    auto uuid = Uuid::parse(*id);
    auto bytes = base64Decode(*data);
    if (!uuid || !bytes) return std::nullopt;
    TerminalFrame frame =
        input ? TerminalFrame(Input{*uuid, std::move(*bytes)}) : TerminalFrame(Output{*uuid, std::move(*bytes)});
    if (!frame.isValid()) return std::nullopt;
    return frame;
}

// Copies the stretches between slashes in one piece: a/b/c becomes a\/b\/c. The view is passed by
// value, so cutting it down does not affect the caller.
void appendEscapingSlashes(std::string& out, std::string_view text, SlashStyle slashes) {
    if (slashes == SlashStyle::plain) {
        out += text;
        return;
    }
    while (true) {
        const auto slash = text.find('/');
        if (slash == std::string_view::npos) break;
        out.append(text.substr(0, slash));
        out += "\\/";
        text.remove_prefix(slash + 1);
    }
    out += text;
}

}  // namespace

std::optional<TerminalFrame> TerminalFrame::decode(std::string_view text) {
    // Checked before any reading, so the work and memory spent on a text are bounded by its size
    // limit.
    if (text.size() > kMaximumTextBytes) return std::nullopt;
    if (auto frame = decodeDataFrame(text)) return frame;
    // With false as the last argument the parser reports a syntax error as a discarded value
    // instead of throwing.
    Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    std::optional<std::size_t> index;
    const Json* body = nullptr;
    // Members with unknown names are ignored, so a peer may add some beside the case. The body
    // pointer refers into json, which lives until the function returns.
    for (auto it = json.begin(); it != json.end(); ++it) {
        for (std::size_t i = 0; i < kCaseNames.size(); ++i) {
            if (it.key() != kCaseNames[i]) continue;
            if (index) return std::nullopt;  // two case members
            index = i;
            body = &it.value();
        }
    }
    if (!index) return std::nullopt;
    // Refused comes from the field readers, the library's exception from JSON access itself;
    // neither leaves this function.
    try {
        TerminalFrame frame(decodeCase(*index, *body));
        if (!frame.isValid()) return std::nullopt;
        return frame;
    } catch (const Refused&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Holds the limits on values, for decoded frames and for those built in code alike. encode does
// not call it, so a sender that wants the check must ask for it.
bool TerminalFrame::isValid() const {
    return std::visit(
        [](const auto& c) -> bool {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, AlertSubscription>) {
                if (!c.grant) return true;
                return !c.grant->body.empty() && c.grant->body.size() <= 3072 && c.grant->signature.size() == 86;
            } else if constexpr (std::is_same_v<T, LiveAlert>) {
                return c.notice.isValid();
            } else if constexpr (std::is_same_v<T, Tabs>) {
                return tabsValid(c);
            } else if constexpr (std::is_same_v<T, TabDetails>) {
                return c.details.isValid();
            } else if constexpr (std::is_same_v<T, OpenTab> || std::is_same_v<T, Resize> || std::is_same_v<T, Grid> ||
                                 std::is_same_v<T, TakeSizeControl>) {
                return gridInRange(c.columns, c.rows);
            } else if constexpr (std::is_same_v<T, Appearance>) {
                const auto& p = c.profile;
                return p.fontSize >= 4 && p.fontSize <= 32 && p.backgroundOpacity >= 20 && p.backgroundOpacity <= 100 &&
                       p.scrollback >= 0 && p.scrollback <= 100000 && isHexColor(p.foreground) &&
                       isHexColor(p.background);
            } else if constexpr (std::is_same_v<T, Input> || std::is_same_v<T, Output>) {
                // Counts the decoded bytes, not the base64 text. An empty data frame is refused.
                return !c.bytes.empty() && c.bytes.size() <= kMaximumDataBytes;
            } else if constexpr (std::is_same_v<T, OutputConsumed>) {
                return c.bytes >= 1 && c.bytes <= 262144;
            } else if constexpr (std::is_same_v<T, Ended>) {
                return c.reason.size() <= 1024;
            } else {
                // These cases have no rule beyond the types of their fields.
                return true;
            }
        },
        value_);
}

// Input and output are put together by hand, in the compact form decodeDataFrame recognises; other
// spacing here would still be valid JSON but would send peers' frames through the slower parser.
// UUID and base64 text contain no quote or backslash, so slashes are all that may need escaping.
std::string TerminalFrame::encode(SlashStyle slashes) const {
    const auto* input = as<Input>();
    const auto* output = as<Output>();
    if (input || output) {
        const Bytes& bytes = input ? input->bytes : output->bytes;
        const std::string data = base64Encode(bytes);
        std::string out;
        // An estimate, not a limit: 36 is the length of a UUID's text, 48 covers the fixed parts,
        // which take at most 31, and a sixteenth is added for escaped slashes. A longer result
        // merely makes the string grow.
        out.reserve(48 + 36 + data.size() + (slashes == SlashStyle::escaped ? data.size() / 16 : 0));
        out += input ? "{\"input\":{\"id\":\"" : "{\"output\":{\"id\":\"";
        out += (input ? input->id : output->id).string();
        out += "\",\"bytes\":\"";
        appendEscapingSlashes(out, data, slashes);
        out += "\"}}";
        return out;
    }
    OJson document = OJson::object();
    document[caseName()] = encodeFields(value_);
    // -1 writes everything on one line without blanks. The replace handler puts U+FFFD in place of
    // invalid UTF-8, where the default would throw.
    const std::string plain = document.dump(-1, ' ', false, OJson::error_handler_t::replace);
    if (slashes == SlashStyle::plain) return plain;
    // A slash only ever stands inside a JSON string, so escaping every one keeps the text valid.
    std::string out;
    out.reserve(plain.size() + plain.size() / 16);
    appendEscapingSlashes(out, plain, slashes);
    return out;
}

// Covers a chosen set of cases, not each one with an id: Input, Resize, OpenTab, Close and Ended
// have an id as well and give none here.
std::optional<Uuid> TerminalFrame::hostedAttachmentID() const {
    if (auto c = as<Opened>()) return c->id;
    if (auto c = as<Appearance>()) return c->id;
    if (auto c = as<OutputFlow>()) return c->id;
    if (auto c = as<Output>()) return c->id;
    if (auto c = as<Grid>()) return c->id;
    if (auto c = as<SizeControl>()) return c->id;
    return std::nullopt;
}

// Judges a frame's size without encoding it. The figure is an approximation and no upper bound on
// the encoded length; cases not singled out count as a flat 1024.
std::int64_t TerminalFrame::estimatedSize() const {
    auto length = [](const std::optional<std::string>& text) -> std::int64_t {
        return text ? std::int64_t(text->size()) : 0;
    };
    if (auto c = as<Tabs>()) {
        std::int64_t size = 128;
        // Titles count double. Two tabs with titles of 10 bytes give 128 + 2 * (168 + 20) = 504.
        for (const auto& tab : c->tabs) size += 168 + 2 * std::int64_t(tab.title.size());
        return size;
    }
    if (auto c = as<TabDetails>()) return 128 + 2 * (length(c->details.title) + length(c->details.directory));
    // The raw bytes are counted: 3,000 bytes give 3,128, while their base64 text alone has 4,000
    // characters.
    if (auto c = as<Input>()) return 128 + std::int64_t(c->bytes.size());
    if (auto c = as<Output>()) return 128 + std::int64_t(c->bytes.size());
    return 1024;
}

}  // namespace vexa::protocol
