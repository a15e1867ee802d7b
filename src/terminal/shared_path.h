#pragma once
// The check before a shared-path link of a terminal page is opened. The page marks links by text, and
// the page's word is not enough: the path must lie inside one of the shared roots by its components.
#include <optional>
#include <string>
#include <vector>

namespace vexa::terminal {

// The path to open, "~" expanded with `home` and without "." or empty components; nothing when it is
// not absolute, holds "..", or is not one of `roots` or below one ("/home/al" does not admit
// "/home/alice").
std::optional<std::string> admittedSharedPath(const std::string& path, const std::vector<std::string>& roots,
                                              const std::optional<std::string>& home);

}  // namespace vexa::terminal
