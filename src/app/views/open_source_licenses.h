#pragma once
// The licences of the open-source parts the application ships: one "<name>-LICENSE.txt" file each at
// the top of the terminal page's resource folder (its JavaScript packages) and of the native licence
// folder (the packages of the libraries the programs link or compile in), listed afresh whenever the
// licences window opens, and their texts reflowed for a window that wraps lines itself. No display needed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::app::views {

inline constexpr std::string_view kLicenseSuffix = "-LICENSE.txt";

struct OpenSourceLicense {
    std::string name;  // the file name without the suffix (a bare suffix gives the empty name)
    std::filesystem::path file;
    bool operator==(const OpenSourceLicense&) const = default;
};

// share/vexa/terminal of this installation.
std::filesystem::path licenseFolder();
// share/vexa/licenses of this installation, written by the build from the Debian packages' copyright files.
std::filesystem::path nativeLicenseFolder();
// The licence files at the top of `folder`, in the order a file manager sorts their names (case aside,
// runs of digits by value). Empty when the folder is missing or cannot be listed.
std::vector<OpenSourceLicense> openSourceLicenses(const std::filesystem::path& folder);
// Those of every folder, in one such order (a missing folder adds nothing).
std::vector<OpenSourceLicense> openSourceLicenses(const std::vector<std::filesystem::path>& folders);

// One line per paragraph: CRLF read as LF, blank lines (blanks and tabs only) separate paragraphs, lines
// trimmed and joined with a blank, except in a paragraph of "Copyright" lines only, which keeps its line
// breaks; paragraphs separated by one empty line. Blank lines alone give the empty text.
std::string reflowLicenseText(std::string_view text);

// The file's text reflowed; empty when it cannot be read or is not UTF-8.
std::string licenseDetailText(const OpenSourceLicense& license);

// The licence a selection names, else the first; none for an empty list.
const OpenSourceLicense* selectedLicense(const std::vector<OpenSourceLicense>& licenses,
                                         const std::optional<std::string>& selection);
// What a newly shown window selects: "xterm" when listed, else the first; none for an empty list.
std::optional<std::string> initialLicenseSelection(const std::vector<OpenSourceLicense>& licenses);

}  // namespace vexa::app::views
