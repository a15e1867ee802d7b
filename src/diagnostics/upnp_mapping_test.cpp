#include "diagnostics/upnp_mapping.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vexa::diagnostics {
namespace {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(SOAP, WritesTheEnvelopeWithArgumentsInOrder) {
    EXPECT_EQ(SOAP::envelope("GetSpecificPortMappingEntry",
                             {{"NewRemoteHost", ""}, {"NewExternalPort", "40001"}, {"NewProtocol", "UDP"}},
                             "urn:schemas-upnp-org:service:WANIPConnection:1"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<s:Envelope "
              "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
              "<u:GetSpecificPortMappingEntry xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
              "<NewRemoteHost></NewRemoteHost><NewExternalPort>40001</NewExternalPort><NewProtocol>UDP</NewProtocol>"
              "</u:GetSpecificPortMappingEntry></s:Body></s:Envelope>");
    EXPECT_EQ(SOAP::actionHeader("urn:x:1", "AddPortMapping"), "urn:x:1#AddPortMapping");
}

std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>";
}

std::string fault(const std::string& code) {
    return envelope("<s:Fault><faultcode>s:Client</faultcode><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
                    "<errorCode>" + code + "</errorCode></UPnPError></detail></s:Fault>");
}

TEST(SOAP, ReadsResultsAndFaults) {
    const auto response = envelope(
        "<u:GetExternalIPAddressResponse xmlns:u=\"urn:x\"><NewExternalIPAddress>81.2.69.160</NewExternalIPAddress>"
        "</u:GetExternalIPAddressResponse>");
    const auto fields = SOAP::result(bytes(response), "GetExternalIPAddress");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->at("NewExternalIPAddress"), "81.2.69.160");
    EXPECT_EQ(SOAP::result(bytes(response), "AddPortMapping").error(), UPnPError::invalid());
    EXPECT_EQ(SOAP::result(bytes(fault("714")), "X").error(), UPnPError::fault(714));
    EXPECT_EQ(SOAP::result(bytes(fault("+718")), "X").error(), UPnPError::fault(718));
    EXPECT_EQ(SOAP::result(bytes(fault("-1")), "X").error(), UPnPError::fault(-1));
    EXPECT_EQ(SOAP::result(bytes(fault("none")), "X").error(), UPnPError::invalid());
    EXPECT_EQ(SOAP::result(bytes("<!DOCTYPE x><x/>"), "X").error(), UPnPError::invalid());
    EXPECT_NE(UPnPError::fault(714), UPnPError::fault(718));
}

// A scripted Internet Gateway Device: its port mappings, and how it misbehaves.
struct Gateway {
    std::string external = "81.2.69.160";
    std::map<std::string, SOAPFields> entries;  // by external port
    std::optional<long long> addFault;
    bool addAnswerLost = false;
    bool deleteFails = false;
    SOAPFields reported;        // overrides what lookups report of an entry
    std::optional<std::uint32_t> grants;  // the lease it grants instead of the one asked
    std::vector<std::string> actions;

    UPnPMapping::Call call() {
        return [this](const std::string& action, const SOAPArguments& arguments) -> std::expected<SOAPFields, UPnPError> {
            actions.push_back(action);
            SOAPFields a(arguments.begin(), arguments.end());
            if (action == "GetExternalIPAddress") return SOAPFields{{"NewExternalIPAddress", external}};
            const auto port = a["NewExternalPort"];
            if (action == "GetSpecificPortMappingEntry") {
                const auto found = entries.find(port);
                if (found == entries.end()) return std::unexpected(UPnPError::fault(714));
                auto entry = found->second;
                for (const auto& [k, v] : reported) entry[k] = v;
                return entry;
            }
            if (action == "AddPortMapping") {
                if (addFault) return std::unexpected(UPnPError::fault(*addFault));
                entries[port] = {{"NewInternalClient", a["NewInternalClient"]},
                                 {"NewInternalPort", a["NewInternalPort"]},
                                 {"NewEnabled", a["NewEnabled"]},
                                 {"NewPortMappingDescription", a["NewPortMappingDescription"]},
                                 {"NewLeaseDuration", grants ? std::to_string(*grants) : a["NewLeaseDuration"]}};
                if (addAnswerLost) return std::unexpected(UPnPError::invalid());
                return SOAPFields{};
            }
            if (action == "DeletePortMapping") {
                if (deleteFails) return std::unexpected(UPnPError::invalid());
                entries.erase(port);
                return SOAPFields{};
            }
            return std::unexpected(UPnPError::invalid());
        };
    }
    UPnPMapping mapping() { return UPnPMapping{"192.168.1.20", 50000, 40001, 120, UPnPMapping::makeMarker(), call()}; }
    long count(const std::string& action) const { return std::ranges::count(actions, action); }
};

TEST(UPnPMapping, AddsAConfirmedMappingUnderItsOwnMarker) {
    Gateway gateway;
    const auto mapping = gateway.mapping();
    EXPECT_EQ(mapping.marker.size(), 15u);
    EXPECT_TRUE(mapping.marker.starts_with("VEXA-"));
    EXPECT_EQ(mapping.marker[13], '-');
    EXPECT_EQ(mapping.addArguments(),
              (SOAPArguments{{"NewRemoteHost", ""}, {"NewExternalPort", "40001"}, {"NewProtocol", "UDP"},
                             {"NewInternalPort", "50000"}, {"NewInternalClient", "192.168.1.20"}, {"NewEnabled", "1"},
                             {"NewPortMappingDescription", mapping.marker}, {"NewLeaseDuration", "120"}}));
    std::atomic<bool> cancelled{false};
    std::string external;
    std::uint32_t granted = 0;
    EXPECT_EQ(mapping.attempt("81.2.69.160", cancelled, external, granted), UPnPMapping::Outcome::granted);
    EXPECT_EQ(external, "81.2.69.160");
    EXPECT_EQ(granted, 120u);
    EXPECT_EQ(gateway.actions, (std::vector<std::string>{"GetExternalIPAddress", "GetSpecificPortMappingEntry",
                                                         "AddPortMapping", "GetSpecificPortMappingEntry"}));
    mapping.remove();
    EXPECT_TRUE(gateway.entries.empty());
}

TEST(UPnPMapping, GivesUpOnRoutersItCannotTrust) {
    using O = UPnPMapping::Outcome;
    struct Case {
        const char* name;
        std::function<void(Gateway&)> setUp;
        O outcome;
        bool added;    // AddPortMapping was sent
        bool deleted;  // DeletePortMapping was sent
    } cases[] = {
        {"a private external address", [](Gateway& g) { g.external = "10.0.0.2"; }, O::unavailable, false, false},
        {"a shared external address", [](Gateway& g) { g.external = "100.64.0.9"; }, O::unavailable, false, false},
        {"an IPv6 external address", [](Gateway& g) { g.external = "2a00:1450:4001:80b::200e"; }, O::unavailable,
         false, false},
        {"another external address than planned", [](Gateway& g) { g.external = "81.2.69.161"; }, O::unavailable,
         false, false},
        {"the port is taken", [](Gateway& g) { g.entries["40001"] = {{"NewInternalClient", "192.168.1.30"}}; },
         O::unavailable, false, false},
        {"fault 718 on the add", [](Gateway& g) { g.addFault = 718; }, O::unavailable, true, false},
        {"the add's answer lost", [](Gateway& g) { g.addAnswerLost = true; }, O::granted, true, false},
        {"NewEnabled True", [](Gateway& g) { g.reported["NewEnabled"] = "True"; }, O::granted, true, false},
        {"NewEnabled 0", [](Gateway& g) { g.reported["NewEnabled"] = "0"; }, O::uncertain, true, true},
        {"lease 0", [](Gateway& g) { g.grants = 0; }, O::uncertain, true, true},
        {"a longer lease", [](Gateway& g) { g.grants = 121; }, O::uncertain, true, true},
        {"a shorter lease", [](Gateway& g) { g.grants = 60; }, O::granted, true, false},
        {"another client", [](Gateway& g) { g.reported["NewInternalClient"] = "192.168.1.30"; }, O::uncertain, true,
         false},
        {"another description", [](Gateway& g) { g.reported["NewPortMappingDescription"] = "other"; }, O::uncertain,
         true, false},
    };
    for (const auto& c : cases) {
        Gateway gateway;
        c.setUp(gateway);
        const auto mapping = gateway.mapping();
        std::atomic<bool> cancelled{false};
        std::string external;
        std::uint32_t granted = 0;
        EXPECT_EQ(mapping.attempt("81.2.69.160", cancelled, external, granted), c.outcome) << c.name;
        EXPECT_EQ(gateway.count("AddPortMapping"), c.added ? 1 : 0) << c.name;
        EXPECT_EQ(gateway.count("DeletePortMapping"), c.deleted ? 1 : 0) << c.name;
    }
}

TEST(UPnPMapping, AddsNothingOnceCancelled) {
    Gateway gateway;
    std::atomic<bool> cancelled{true};
    std::string external;
    std::uint32_t granted = 0;
    EXPECT_EQ(gateway.mapping().attempt(std::nullopt, cancelled, external, granted), UPnPMapping::Outcome::unavailable);
    EXPECT_EQ(gateway.count("AddPortMapping"), 0);
}

TEST(UPnPMapping, RenewalMayComeBackOneSecondShorter) {
    struct Case {
        std::optional<std::uint32_t> grants;
        bool renewed;
    } cases[] = {{std::nullopt, true}, {119, true}, {118, false}};
    for (const auto& c : cases) {
        Gateway gateway;
        const auto mapping = gateway.mapping();
        ASSERT_TRUE(mapping.add());
        gateway.grants = c.grants;
        EXPECT_EQ(mapping.renew(120), c.renewed) << c.grants.value_or(120);
        EXPECT_EQ(gateway.entries.empty(), !c.renewed) << c.grants.value_or(120);
    }
}

TEST(UPnPMapping, RenewsNothingTheRouterLostOrGaveAway) {
    Gateway gateway;
    const auto mapping = gateway.mapping();
    EXPECT_FALSE(mapping.renew(120));
    EXPECT_EQ(gateway.count("AddPortMapping"), 0);
    gateway.entries["40001"] = {{"NewInternalClient", "192.168.1.30"}, {"NewInternalPort", "50000"},
                                {"NewPortMappingDescription", mapping.marker}};
    EXPECT_FALSE(mapping.renew(120));
    EXPECT_EQ(gateway.count("AddPortMapping"), 0);
}

TEST(UPnPMapping, RemovesOnlyItsOwnEntryInAtMostTwoRounds) {
    Gateway gateway;
    const auto mapping = gateway.mapping();
    gateway.entries["40001"] = {{"NewInternalClient", "192.168.1.30"}};
    mapping.remove();
    EXPECT_EQ(gateway.count("DeletePortMapping"), 0);
    EXPECT_EQ(gateway.entries.size(), 1u);

    Gateway stubborn;
    const auto ours = stubborn.mapping();
    ASSERT_TRUE(ours.add());
    stubborn.deleteFails = true;
    stubborn.actions.clear();
    ours.remove();
    EXPECT_EQ(stubborn.count("DeletePortMapping"), 2);
    EXPECT_EQ(stubborn.count("GetSpecificPortMappingEntry"), 2);
}

}  // namespace
}  // namespace vexa::diagnostics
