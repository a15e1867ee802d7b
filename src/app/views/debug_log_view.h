#pragma once
// The settings page's debug log: a header with the save button, then the store's lines newest first in
// a list that builds rows only as they scroll into view (monospace, selectable), or an empty state. Save
// takes the export text once, when pressed, and writes it where the save panel says; a failure other
// than a cancel shows "debug.log.save.failed" with the system's message until dismissed. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/debug_log.h"
#include "base/signal.h"
#include "base/time_zone.h"

namespace vexa::app::views {

class DebugLogView : public Gtk::Box {
public:
    // Asks where to save `proposedName`; `chosen` runs once, with the file or with none when cancelled.
    using ChooseFile =
        std::function<void(GtkWindow* parent, const std::string& proposedName, std::function<void(GFile*)> chosen)>;
    struct Options {
        std::shared_ptr<Clock> clock;
        std::optional<TimeZone> timeZone;  // the system's current zone when none
        ChooseFile chooseFile;             // the native save panel when none
        std::function<std::string(Date)> exportText;  // the application's export when none
    };

    DebugLogView(std::shared_ptr<DebugLogStore> store, Options options = {});
    ~DebugLogView() override;

    // The save button's action.
    void save();

    Gtk::Button& saveButton() { return save_; }
    GtkWidget* list() const { return list_; }
    Gtk::Widget& emptyState() { return empty_; }
    Gtk::Widget& entries() { return scroller_; }
    // The lines in the list's order, newest first.
    std::vector<std::string> shownLines() const;
    const std::optional<std::string>& saveError() const { return saveError_; }
    GtkWidget* alert() const { return alert_; }
    void dismissAlert();

    // The native save panel, proposing `proposedName` as plain text.
    static void chooseWithSavePanel(GtkWindow* parent, const std::string& proposedName,
                                    std::function<void(GFile*)> chosen);

private:
    void reload();
    void write(GFile* file, const std::string& text);
    void showError(const std::string& message);

    std::shared_ptr<DebugLogStore> store_;
    Options options_;
    Gtk::Box header_{Gtk::Orientation::VERTICAL, 8};
    Gtk::Button save_;
    Gtk::Box empty_{Gtk::Orientation::VERTICAL, 8};
    Gtk::ScrolledWindow scroller_;
    GtkStringList* lines_ = nullptr;
    GtkWidget* list_ = nullptr;
    std::optional<std::string> saveError_;
    GtkWidget* alert_ = nullptr;
    Subscription changes_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexa::app::views
