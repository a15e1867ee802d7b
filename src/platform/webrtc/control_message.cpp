#include "platform/webrtc/control_message.h"

#include "base/overloaded.h"
#include "base/wire.h"

namespace vexa::platform::webrtc {

namespace {

using json = nlohmann::json;

std::optional<std::string> textOf(const json& j, std::size_t maximum) {
    if (!j.is_string()) return std::nullopt;
    const auto& s = j.get_ref<const std::string&>();
    if (s.size() > maximum) return std::nullopt;
    return s;
}

}  // namespace

json Candidate::toJSON() const {
    json c = json::object();
    if (address) c["address"] = *address;
    if (port) c["port"] = *port;
    if (protocolName) c["protocolName"] = *protocolName;
    if (candidateType) c["candidateType"] = *candidateType;
    return c;
}

std::optional<Candidate> Candidate::fromJSON(const json& j) {
    if (!j.is_object()) return std::nullopt;
    Candidate c;
    if (auto it = j.find("address"); it != j.end()) {
        if (!(c.address = textOf(*it, 64))) return std::nullopt;
    }
    if (auto it = j.find("port"); it != j.end()) {
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 65535) return std::nullopt;
        c.port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
    }
    if (auto it = j.find("protocolName"); it != j.end()) {
        if (!(c.protocolName = textOf(*it, 16))) return std::nullopt;
    }
    if (auto it = j.find("candidateType"); it != j.end()) {
        if (!(c.candidateType = textOf(*it, 16))) return std::nullopt;
    }
    return c;
}

namespace control {

std::string encode(const Message& message) {
    const json j = std::visit(Overloaded{
                                  [](const Enable& m) {
                                      return json{{"enable", m.feature == Feature::files ? "file" : "browser"}};
                                  },
                                  [](const Exchange& m) {
                                      return json{{"exchange", m.text}};
                                  },
                                  [](const DisplayName& m) {
                                      return json{{"displayName", m.name}};
                                  },
                                  [](const LANRequest& m) {
                                      return json{{"lanRequest", m.id}};
                                  },
                                  [](const LANReply& m) {
                                      json body = {{"id", m.id}, {"addresses", m.addresses}};
                                      if (m.selectedHost) body["selectedHost"] = *m.selectedHost;
                                      if (m.selectedIP) body["selectedIP"] = *m.selectedIP;
                                      return json{{"lanReply", std::move(body)}};
                                  },
                                  [](const Ping& m) {
                                      return json{{"ping", m.milliseconds}};
                                  },
                                  [](const Pong& m) {
                                      return json{{"pong", m.milliseconds}};
                                  },
                                  [](const Report& m) {
                                      json body = json::object();
                                      if (m.local) body["local"] = m.local->toJSON();
                                      if (m.remote) body["remote"] = m.remote->toJSON();
                                      return json{{"report", std::move(body)}};
                                  },
                                  [](const Bye&) {
                                      return json{{"bye", true}};
                                  },
                                  [](const Media& m) {
                                      return json{{"media", json{{"kind", m.kind}, {"value", m.value}}}};
                                  },
                              },
                              message);
    return wire::dump(j);
}

std::optional<Message> decode(std::string_view text) {
    if (text.size() > maximumBytes) return std::nullopt;
    const auto parsed = wire::parse(text);
    if (!parsed || !parsed->is_object() || parsed->size() != 1) return std::nullopt;
    const auto entry = parsed->begin();
    const std::string& key = entry.key();
    const json& value = entry.value();

    if (key == "enable") {
        if (value == "file") return Enable{Feature::files};
        if (value == "browser") return Enable{Feature::browser};
        return std::nullopt;
    }
    if (key == "exchange") {
        if (!value.is_string()) return std::nullopt;
        return Exchange{value.get<std::string>()};
    }
    if (key == "displayName") {
        auto name = textOf(value, 1024);
        if (!name) return std::nullopt;
        return DisplayName{std::move(*name)};
    }
    if (key == "lanRequest") {
        auto id = textOf(value, 64);
        if (!id) return std::nullopt;
        return LANRequest{std::move(*id)};
    }
    if (key == "lanReply") {
        if (!value.is_object()) return std::nullopt;
        auto list = value.find("addresses");
        if (list == value.end() || !list->is_array()) return std::nullopt;
        LANReply reply;
        for (const auto& a : *list) {
            auto address = textOf(a, 64);
            if (!address) return std::nullopt;
            if (reply.addresses.size() < maximumLANAddresses) reply.addresses.push_back(std::move(*address));
        }
        // The receiver reads only the addresses; the other fields are taken when they are texts.
        if (auto id = value.find("id"); id != value.end() && id->is_string()) reply.id = id->get<std::string>();
        if (auto h = value.find("selectedHost"); h != value.end() && h->is_string())
            reply.selectedHost = h->get<std::string>();
        if (auto ip = value.find("selectedIP"); ip != value.end() && ip->is_string())
            reply.selectedIP = ip->get<std::string>();
        return reply;
    }
    if (key == "ping" || key == "pong") {
        if (!value.is_number()) return std::nullopt;
        const double ms = value.get<double>();
        if (key == "ping") return Ping{ms};
        return Pong{ms};
    }
    if (key == "report") {
        if (!value.is_object()) return std::nullopt;
        Report report;
        // A malformed candidate counts as not reported.
        if (auto l = value.find("local"); l != value.end()) report.local = Candidate::fromJSON(*l);
        if (auto r = value.find("remote"); r != value.end()) report.remote = Candidate::fromJSON(*r);
        return report;
    }
    if (key == "bye") return Bye{};
    if (key == "media") {
        if (!value.is_object()) return std::nullopt;
        const auto kind = value.find("kind");
        const auto text = value.find("value");
        if (kind == value.end() || text == value.end()) return std::nullopt;
        auto k = textOf(*kind, 64);
        if (!k) return std::nullopt;
        auto v = textOf(*text, *k == "registeredScreenRequested" ? 128 : 64);
        if (!v) return std::nullopt;
        bool known = false;
        for (const char* m : mediaKinds) known = known || *k == m;
        if (!known) return std::nullopt;
        return Media{std::move(*k), std::move(*v)};
    }
    return std::nullopt;
}

}  // namespace control
}  // namespace vexa::platform::webrtc
