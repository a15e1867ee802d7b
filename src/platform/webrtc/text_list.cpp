#include "platform/webrtc/text_list.h"

#include <nlohmann/json.hpp>

#include "base/wire.h"

namespace vexa::platform::webrtc {

namespace {

bool ascii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Escapes as the JSON library does for ASCII.
void appendEscaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
        }
    }
    out.append(s.data() + run, s.size() - run);
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ASCII arrays of strings with simple escapes; nothing for everything else, which the library decides.
std::optional<std::vector<std::string>> scan(std::string_view s) {
    std::size_t i = 0;
    const auto skip = [&] {
        while (i < s.size() && space(s[i])) ++i;
    };
    skip();
    if (i >= s.size() || s[i++] != '[') return std::nullopt;
    std::vector<std::string> texts;
    skip();
    if (i < s.size() && s[i] == ']') {
        ++i;
        skip();
        return i == s.size() ? std::optional(std::move(texts)) : std::nullopt;
    }
    while (true) {
        skip();
        if (i >= s.size() || s[i++] != '"') return std::nullopt;
        std::string text;
        std::size_t run = i;
        while (true) {
            if (i >= s.size()) return std::nullopt;
            const auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c >= 0x80) return std::nullopt;
            if (c == '"') break;
            if (c != '\\') {
                ++i;
                continue;
            }
            text.append(s.data() + run, i - run);
            if (++i >= s.size()) return std::nullopt;
            switch (s[i]) {
                case '"':
                    text += '"';
                    break;
                case '\\':
                    text += '\\';
                    break;
                case '/':
                    text += '/';
                    break;
                case 'b':
                    text += '\b';
                    break;
                case 'f':
                    text += '\f';
                    break;
                case 'n':
                    text += '\n';
                    break;
                case 'r':
                    text += '\r';
                    break;
                case 't':
                    text += '\t';
                    break;
                default:
                    return std::nullopt;  // \u and anything unknown
            }
            run = ++i;
        }
        text.append(s.data() + run, i - run);
        ++i;
        texts.push_back(std::move(text));
        skip();
        if (i >= s.size()) return std::nullopt;
        const char next = s[i++];
        if (next == ']') break;
        if (next != ',') return std::nullopt;
    }
    skip();
    if (i != s.size()) return std::nullopt;
    return texts;
}

}  // namespace

std::string encodeTextList(const std::vector<std::string>& texts) {
    std::size_t size = 2;
    for (const auto& t : texts) {
        if (!ascii(t)) return wire::dump(wire::Json(texts));
        size += t.size() + 3;
    }
    std::string out;
    out.reserve(size + size / 16);
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ',';
        out += '"';
        appendEscaped(out, texts[i]);
        out += '"';
    }
    out += ']';
    return out;
}

std::optional<std::vector<std::string>> decodeTextList(std::string_view text) {
    if (auto texts = scan(text)) return texts;
    const auto list = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!list.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(list.size());
    for (const auto& t : list) {
        if (!t.is_string()) return std::nullopt;
        texts.push_back(t.get<std::string>());
    }
    return texts;
}

}  // namespace vexa::platform::webrtc
