#pragma once
// What a guest exchange shows of its failures, and how it reads pasted codes.
#include <exception>
#include <string>
#include <string_view>

namespace vexa::guest {

// The failure's text for the user.
std::string errorText(const std::exception& error);
// "<domain> (<code>)" of a failure, for the debug log.
std::string errorDomainAndCode(const std::exception& error);
// Without the white space and line breaks at both ends.
std::string trimmedCode(std::string_view text);

}  // namespace vexa::guest
