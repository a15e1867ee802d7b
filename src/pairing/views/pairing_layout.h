#pragma once
// The measures and texts the pairing views compute from their inputs, kept apart from the widgets.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::pairing::views {

// A comparison code split at "-" and white space, empty pieces dropped.
std::vector<std::string> codeGroups(std::string_view code);
// Rows of `perRow` groups, the last one shorter.
std::vector<std::vector<std::string>> codeRows(const std::vector<std::string>& groups, std::size_t perRow);

struct VisibleFrame {
    double width = 0;
    double height = 0;
};
// Side of the invitation QR code for the sheet's screen; none: no screen.
double qrSide(std::optional<VisibleFrame> frame);

enum class SheetMethod { none, qr, code };
struct SheetWidthInput {
    SheetMethod method = SheetMethod::none;
    double qrSide = 448;
    bool hasPushPairingQR = false;
    bool registrationComplete = false;
    bool hasFingerprintCheck = false;
    bool registrationBusy = false;
    bool hasRegistrationError = false;
};
double sheetWidth(const SheetWidthInput& input);

// The device a finished registration added: the one new fingerprint, else the session's peer when it is
// paired and not contradicted by other new ones.
std::optional<std::string> newlyRegistered(const std::set<std::string>& known, const std::vector<std::string>& current,
                                           const std::optional<std::string>& peer);

// The name of a device the sheet added: its custom name, else the name of its first listed entry (id and
// display name, in list order), else "device.generated.name" with the first 8 characters of its fingerprint.
std::string registeredDeviceName(const std::string& fingerprint, const std::optional<std::string>& custom,
                                 const std::vector<std::pair<std::string, std::string>>& listed);

// Failure texts one above the other with an empty line between them.
std::string joinedFailures(const std::vector<std::string>& failures);

// "%d:%02d" of the whole seconds left, rounded up, never below zero.
struct CountdownText {
    long minutes = 0;
    long seconds = 0;
    bool warning = false;  // 59 seconds or less
    std::string text;
    std::string spoken;  // for the screen reader: "1 minute 1 second", "2 minutes", "59 seconds"
};
CountdownText countdownText(double secondsLeft);

}  // namespace vexa::pairing::views
