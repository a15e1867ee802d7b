#pragma once
// The one message type of the terminal data channel between two peers: a JSON object with one member,
// the case name, holding the case's fields. Decoding caps the text size before parsing and validates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "protocol/terminal_profile.h"

namespace vexa::protocol {

// What the program in a terminal tab is doing, as a notice or a tab list reports it.
enum class TerminalProgramStatus { idle, working, waiting, permission, question, auth, done, error };

std::string_view rawValue(TerminalProgramStatus status);
std::optional<TerminalProgramStatus> programStatusFromRaw(std::string_view raw);

// The push gateway's signed wrapper carried as an alert grant.
struct AlertGrantEnvelope {
    std::string body;
    std::string signature;
    bool operator==(const AlertGrantEnvelope&) const = default;
};

// Where a notice's open action leads: {"browser":{"_0":text}}, {"home":{}}, {"screen":{}}, {"files":{}}.
struct NotificationDestination {
    enum class Kind { browser, home, screen, files };
    Kind kind = Kind::home;
    std::string address;  // browser only
    bool operator==(const NotificationDestination&) const = default;
    bool isValid() const;
};

struct TerminalNotice {
    Uuid id;
    std::optional<Uuid> tab;
    std::optional<NotificationDestination> action;
    TerminalProgramStatus status = TerminalProgramStatus::done;
    std::optional<std::string> message;
    bool operator==(const TerminalNotice&) const = default;
    bool isValid() const;
};

struct TerminalTabInfo {
    Uuid id;
    std::int64_t number = 1;
    std::string title;
    std::optional<TerminalProgramStatus> status;
    std::optional<double> statusStartedAt;
    bool operator==(const TerminalTabInfo&) const = default;
};

struct TerminalTabDetails {
    std::optional<std::string> title;
    std::optional<std::string> directory;
    bool operator==(const TerminalTabDetails&) const = default;
    static TerminalTabDetails cleaned(std::optional<std::string> title, std::optional<std::string> directory);
    bool isValid() const;
};

// A viewer's attachment state (never sent).
struct TerminalState {
    enum class Kind { idle, opening, active, closed };
    Kind kind = Kind::idle;
    std::string message;  // closed only
    static TerminalState idle() { return {}; }
    static TerminalState active() { return {Kind::active, {}}; }
    static TerminalState closed(std::string text) { return {Kind::closed, std::move(text)}; }
    bool operator==(const TerminalState& o) const {
        return kind == o.kind && (kind != Kind::closed || message == o.message);
    }
};

namespace frames {
struct Permission {
    bool allowed = false;
    std::optional<bool> allowsInput, supportsSplit;
    std::optional<std::int64_t> maximumAttachments;
    std::optional<bool> supportsAlerts;
    bool operator==(const Permission&) const = default;
};
struct AlertSubscription {
    Uuid id;
    std::optional<AlertGrantEnvelope> grant;
    bool operator==(const AlertSubscription&) const = default;
};
struct AlertResult {
    Uuid id;
    bool accepted = false;
    bool operator==(const AlertResult&) const = default;
};
struct RequestAlertTabs {
    bool operator==(const RequestAlertTabs&) const = default;
};
struct RequestPermission {
    std::optional<bool> supportsLiveAlerts, notificationActions, wantsTabDetails;
    bool operator==(const RequestPermission&) const = default;
};
struct LiveAlert {
    TerminalNotice notice;
    bool operator==(const LiveAlert&) const = default;
};
struct RequestTabs {
    bool operator==(const RequestTabs&) const = default;
};
struct Tabs {
    std::vector<TerminalTabInfo> tabs;
    bool more = false;
    bool allowsCreation = false;
    bool operator==(const Tabs&) const = default;
};
struct TabDetails {
    Uuid tabID;
    TerminalTabDetails details;
    bool operator==(const TabDetails&) const = default;
};
struct CreateTab {
    Uuid requestID;
    bool operator==(const CreateTab&) const = default;
};
struct TabCreated {
    Uuid requestID;
    std::optional<Uuid> tabID;
    bool operator==(const TabCreated&) const = default;
};
struct CloseTab {
    Uuid tabID;
    bool operator==(const CloseTab&) const = default;
};
struct TabCloseRejected {
    Uuid tabID;
    bool operator==(const TabCloseRejected&) const = default;
};
struct OpenTab {
    Uuid id;
    Uuid tabID;
    std::int64_t columns = 80, rows = 24;
    std::optional<bool> supportsSharedSize, supportsOutputFlow;
    bool operator==(const OpenTab&) const = default;
};
struct Opened {
    Uuid id;
    bool operator==(const Opened&) const = default;
};
struct Appearance {
    Uuid id;
    TerminalAppearance profile;
    bool operator==(const Appearance&) const = default;
};
struct Input {
    Uuid id;
    Bytes bytes;
    bool operator==(const Input&) const = default;
};
struct OutputFlow {
    Uuid id;
    bool operator==(const OutputFlow&) const = default;
};
struct Output {
    Uuid id;
    Bytes bytes;
    bool operator==(const Output&) const = default;
};
struct OutputConsumed {
    Uuid id;
    std::int64_t bytes = 0;
    bool operator==(const OutputConsumed&) const = default;
};
struct Resize {
    Uuid id;
    std::int64_t columns = 80, rows = 24;
    bool operator==(const Resize&) const = default;
};
struct Grid {
    Uuid id;
    std::int64_t columns = 80, rows = 24;
    bool operator==(const Grid&) const = default;
};
struct SizeControl {
    Uuid id;
    bool canResize = false;
    bool shared = false;
    bool operator==(const SizeControl&) const = default;
};
struct TakeSizeControl {
    Uuid id;
    std::int64_t columns = 80, rows = 24;
    bool operator==(const TakeSizeControl&) const = default;
};
struct Close {
    Uuid id;
    bool operator==(const Close&) const = default;
};
struct Ended {
    Uuid id;
    std::string reason;
    bool operator==(const Ended&) const = default;
};
}  // namespace frames

// How a frame's text writes a slash: the terminal channel's default encoding escapes every one ("\/").
enum class SlashStyle { plain, escaped };

class TerminalFrame {
public:
    using Value =
        std::variant<frames::Permission, frames::AlertSubscription, frames::AlertResult, frames::RequestAlertTabs,
                     frames::RequestPermission, frames::LiveAlert, frames::RequestTabs, frames::Tabs,
                     frames::TabDetails, frames::CreateTab, frames::TabCreated, frames::CloseTab,
                     frames::TabCloseRejected, frames::OpenTab, frames::Opened, frames::Appearance, frames::Input,
                     frames::OutputFlow, frames::Output, frames::OutputConsumed, frames::Resize, frames::Grid,
                     frames::SizeControl, frames::TakeSizeControl, frames::Close, frames::Ended>;

    static constexpr std::size_t kMaximumTextBytes = 24576;
    static constexpr std::size_t kMaximumDataBytes = 8192;
    static constexpr std::size_t kMaximumTabsPerFrame = 48;

    template <typename T>
    TerminalFrame(T value) : value_(std::move(value)) {}  // NOLINT: a case converts to its frame

    const Value& value() const { return value_; }
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&value_);
    }
    // The case's key on the wire ("openTab", ...).
    std::string caseName() const;

    // Refuses a text over 24576 UTF-8 bytes unparsed, then parses and validates.
    static std::optional<TerminalFrame> decode(std::string_view text);
    bool isValid() const;
    std::string encode(SlashStyle slashes = SlashStyle::plain) const;
    std::optional<Uuid> hostedAttachmentID() const;
    // The bytes a send queue counts the frame as, from lengths alone, without encoding it.
    std::int64_t estimatedSize() const;

    bool operator==(const TerminalFrame& other) const { return value_ == other.value_; }

private:
    Value value_;
};

}  // namespace vexa::protocol
