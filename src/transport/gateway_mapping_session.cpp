#include "transport/gateway_mapping_session.h"

#include <algorithm>
#include <cctype>

namespace vexa::transport {

namespace {
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
}  // namespace

void GatewayMappingSession::begin(const std::optional<std::string>& stunURL) {
    if (stopped_ || !stunURL || lower(*stunURL) != lower(defaultStunURL)) return;
    begun_ = true;
}

std::vector<std::string> GatewayMappingSession::candidateLines(const std::string&) {
    // No mapping worker yet, so no plans: the page publishes no mapped endpoints.
    return {};
}

bool GatewayMappingSession::open(int count) {
    if (stopped_ || count < 1 || prepared.size() < static_cast<std::size_t>(count)) return false;
    prepared.clear();
    return false;
}

}  // namespace vexa::transport
