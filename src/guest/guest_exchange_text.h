#pragma once
// What a guest exchange shows of its failures.
#include <exception>
#include <string>

namespace vexa::guest {

// The failure's text for the user.
std::string errorText(const std::exception& error);
// "<domain> (<code>)" of a failure, for the debug log.
std::string errorDomainAndCode(const std::exception& error);

}  // namespace vexa::guest
