/*
 * Splits the path and the roots into components, compares them as lists and rebuilds the admitted
 * path from its parts. It works on text alone and does not ask the file system.
 */
#include "terminal/shared_path.h"

#include <algorithm>

namespace vexa::terminal {

namespace {

// Applies after "~" is expanded, and to roots too.
constexpr std::size_t kMaxPathBytes = 4096;

// The components of an absolute path without "." and empty ones; nothing when it is relative, holds
// "..", or is not a plain path.
std::optional<std::vector<std::string>> components(const std::string& path) {
    if (path.empty() || path.size() > kMaxPathBytes || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 1;
    // With "/" the loop runs once on an empty piece, which gives an empty list, not a refusal.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::optional<std::string> admittedSharedPath(const std::string& path, const std::vector<std::string>& roots,
                                              const std::optional<std::string>& home) {
    std::string full = path;
    if (path == "~" || path.starts_with("~/")) {
        if (!home || home->empty()) return std::nullopt;
        // Keeps the slash: "~/a" with "/home/al" becomes "/home/al/a". "~bob" never gets here and
        // is refused as relative.
        full = *home + path.substr(1);
    }
    const auto parts = components(full);
    if (!parts) return std::nullopt;
    const bool inside = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
        const auto rootParts = components(root);
        // The size test keeps std::equal from reading past the end of `parts`.
        return rootParts && rootParts->size() <= parts->size() &&
               std::equal(rootParts->begin(), rootParts->end(), parts->begin());
    });
    if (!inside) return std::nullopt;
    std::string out;
    for (const auto& part : *parts) out += "/" + part;
    // Only a path without components, such as "/", leaves this empty.
    return out.empty() ? std::string("/") : out;
}

}  // namespace vexa::terminal
