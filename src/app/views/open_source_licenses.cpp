/*
 * Lists licence files from one or more folders and prepares a chosen file's text for display. The
 * listing strips the suffix from each file name and sorts the names of all folders together
 * through a collator. The two selection helpers work on that list, and the detail function reads a
 * file only when asked and passes its text to the reflow. Failures give an empty result or a
 * smaller list instead of an error.
 */
#include "app/views/open_source_licenses.h"

#include <glib.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/strings.h"

namespace vexa::app::views {

namespace {

bool isHorizontalSpace(char c) { return c == ' ' || c == '\t'; }

// The result points into the caller's text, so that text must outlive it.
std::string_view trimmed(std::string_view line) {
    while (!line.empty() && isHorizontalSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && isHorizontalSpace(line.back())) line.remove_suffix(1);
    return line;
}

// Case aside and digits by value, as file names are sorted for people; equal names keep a fixed order.
class NameOrder {
public:
    NameOrder() {
        UErrorCode status = U_ZERO_ERROR;
        collator_.reset(ucol_open(uloc_getDefault(), &status));
        if (U_FAILURE(status)) {
            collator_.reset();
            return;
        }
        ucol_setAttribute(collator_.get(), UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
        // Secondary strength compares letters and accents but not case. With the numeric
        // attribute, "lib2" sorts before "lib10".
        ucol_setStrength(collator_.get(), UCOL_SECONDARY);
    }
    // "Zlib" and "zlib" collate as equal, so the byte order decides and puts "Zlib" first. The
    // same fallback serves when no collator could be opened or a comparison fails.
    bool operator()(const std::string& a, const std::string& b) const {
        if (collator_) {
            UErrorCode status = U_ZERO_ERROR;
            const auto order = ucol_strcollUTF8(collator_.get(), a.data(), static_cast<int32_t>(a.size()), b.data(),
                                                static_cast<int32_t>(b.size()), &status);
            if (U_SUCCESS(status) && order != UCOL_EQUAL) return order == UCOL_LESS;
        }
        return a < b;
    }

private:
    struct Close {
        void operator()(UCollator* c) const { ucol_close(c); }
    };
    std::unique_ptr<UCollator, Close> collator_;
};

}  // namespace

std::filesystem::path licenseFolder() { return resourceDirectory() / "terminal"; }
std::filesystem::path nativeLicenseFolder() { return resourceDirectory() / "licenses"; }

std::vector<OpenSourceLicense> openSourceLicenses(const std::filesystem::path& folder) {
    return openSourceLicenses(std::vector<std::filesystem::path>{folder});
}

std::vector<OpenSourceLicense> openSourceLicenses(const std::vector<std::filesystem::path>& folders) {
    std::vector<OpenSourceLicense> licenses;
    for (const auto& folder : folders) {
        std::error_code error;
        // With the error code a missing folder does not throw, and the remaining folders are still
        // read.
        std::filesystem::directory_iterator it(folder, error);
        if (error) continue;
        for (const auto& entry : it) {
            const std::string name = entry.path().filename().string();
            if (name.size() < kLicenseSuffix.size() || !name.ends_with(kLicenseSuffix)) continue;
            licenses.push_back({name.substr(0, name.size() - kLicenseSuffix.size()), entry.path()});
        }
    }
    const NameOrder order;
    // std::sort copies its comparator, and NameOrder cannot be copied because it owns the
    // collator. The lambda holds a reference instead.
    std::sort(licenses.begin(), licenses.end(),
              [&](const OpenSourceLicense& a, const OpenSourceLicense& b) { return order(a.name, b.name); });
    return licenses;
}

std::string reflowLicenseText(std::string_view text) {
    // Starts with one empty paragraph, so back() is valid from the first line on.
    std::vector<std::vector<std::string_view>> paragraphs(1);
    std::size_t start = 0;
    // `<=` also takes in an empty last line. A last line without LF sets `end` to the size, and
    // `start` then passes it and ends the loop.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        // A CR before the LF belongs to the line end.
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        line = trimmed(line);
        if (line.empty()) {
            // Opens a paragraph only after a filled one, so three blank lines in a row separate no
            // more than one does.
            if (!paragraphs.back().empty()) paragraphs.emplace_back();
        } else {
            paragraphs.back().push_back(line);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& lines : paragraphs) {
        if (lines.empty()) continue;
        const bool notices =
            std::all_of(lines.begin(), lines.end(), [](std::string_view l) { return l.starts_with("Copyright"); });
        if (!out.empty()) out += "\n\n";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) out += notices ? '\n' : ' ';
            out += lines[i];
        }
    }
    return out;
}

std::string licenseDetailText(const OpenSourceLicense& license) {
    std::ifstream in(license.file, std::ios::binary);
    if (!in) return {};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With the length given, a NUL byte also makes the text invalid.
    if (in.bad() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return {};
    return reflowLicenseText(text);
}

// The pointer leads into `licenses` and holds only while that list is alive and unchanged. A
// selection no longer listed falls back to the first entry.
const OpenSourceLicense* selectedLicense(const std::vector<OpenSourceLicense>& licenses,
                                         const std::optional<std::string>& selection) {
    if (licenses.empty()) return nullptr;
    if (selection)
        for (const auto& license : licenses)
            if (license.name == *selection) return &license;
    return &licenses.front();
}

std::optional<std::string> initialLicenseSelection(const std::vector<OpenSourceLicense>& licenses) {
    if (licenses.empty()) return std::nullopt;
    for (const auto& license : licenses)
        if (license.name == "xterm") return license.name;
    return licenses.front().name;
}

}  // namespace vexa::app::views
