#pragma once
// What the gateway checks before it publishes anything: every envelope, signature and link of a request.
#include <cstdint>
#include <expected>
#include <string>

namespace vexa::pushgateway {

// A refusal: HTTP status and a reason word (ASCII letters only).
struct Refusal {
    int status = 400;
    std::string reason;
};

// What to publish, and to whom.
struct Delivery {
    std::string token;
    std::string environment;
    std::string topic;    // "vexa/v1/<environment>/<token>"
    std::string payload;  // compact JSON, at most maximumPayload bytes
    std::int64_t expires = 0;
};

struct Registration {
    std::string token;
    std::string environment;
    std::string secret;
};

constexpr std::size_t maximumPayload = 4096;
constexpr std::int64_t longestExpiry = 330;

std::int64_t nowSeconds();

std::expected<Registration, Refusal> parseRegistration(const std::string& body);
// "/push": {"grant", "request"}.
std::expected<Delivery, Refusal> checkPush(const std::string& body, std::int64_t now);
// "/exchange/notify": {"ticket", "proof", "role", "frame", "reply"}.
std::expected<Delivery, Refusal> checkExchangeNotice(const std::string& body, std::int64_t now);

}  // namespace vexa::pushgateway
