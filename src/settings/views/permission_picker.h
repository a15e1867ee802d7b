#pragma once
// The compact pickers of the per-device permissions: a row of linked toggle buttons in one group (one
// radio group for assistive technology), 146 wide, each segment styled by its state; a picked value
// reaches the owner on the next main-loop turn. A note under a picker. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

#include "settings/views/service_level.h"

namespace vexa::settings::views {

inline constexpr int pickerWidth = 146;

// How a segment is drawn.
enum class SegmentState { plain, selectedFirst, selectedSolid, selectedTinted };
// The state of segment `index` of `count` when `selected` is the selected index (-1: none).
SegmentState segmentState(int index, int count, int selected);

class MacPermissionPicker : public Gtk::Box {
public:
    // Called with the index of the picked option, on the main loop's next turn.
    using Pick = std::function<void(int index)>;
    MacPermissionPicker(const std::string& title, const std::vector<std::string>& options, Pick pick);

    // Shows the owner's current selection (-1: none of the options).
    void setSelection(int index);
    int selection() const { return selection_; }
    Gtk::ToggleButton& segment(int index) { return *segments_.at(static_cast<std::size_t>(index)); }
    int count() const { return static_cast<int>(segments_.size()); }

private:
    void toggled(int index);
    void restyle();

    std::vector<std::unique_ptr<Gtk::ToggleButton>> segments_;
    Pick pick_;
    int selection_ = -1;
    bool updating_ = false;
};

// The picker of one service level: off, view and `interaction` (already localised), in that order.
class MacServicePicker : public MacPermissionPicker {
public:
    using Write = std::function<void(MacServiceLevel level)>;
    MacServicePicker(const std::string& title, const std::string& interaction, Write write);
    void setLevel(MacServiceLevel level) { setSelection(static_cast<int>(level)); }
};

// A caption under a picker; a strong note is a warning with its symbol.
class MacPermissionNote : public Gtk::Box {
public:
    MacPermissionNote(const std::string& key, bool strong);
    Gtk::Label& label() { return label_; }
    bool hasSymbol() const { return symbol_.get_parent() != nullptr; }

private:
    Gtk::Image symbol_;
    Gtk::Label label_;
};

// The row that tells of a missing system permission: its text, and a link to the settings page only
// where the desktop has one.
class ReceiverPermissionIssueRow : public Gtk::Box {
public:
    ReceiverPermissionIssueRow(ReceiverPermissionIssue issue, const std::string& text);
    bool hasSettingsLink() const { return link_ != nullptr; }

private:
    Gtk::Label label_;
    std::unique_ptr<Gtk::LinkButton> link_;
};

}  // namespace vexa::settings::views
