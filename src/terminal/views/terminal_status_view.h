#pragma once
// A status line: the program status's icon, title and live elapsed time in its colour, refreshed on
// the schedule of TerminalStatusClock, muted once the status is 100 minutes old.
#include <gtk/gtk.h>

#include <optional>

#include "base/main_loop.h"
#include "terminal/program_status.h"

namespace vexa::terminal {

class TerminalStatusLineView {
public:
    explicit TerminalStatusLineView(TerminalStatusBadge::Style style = TerminalStatusBadge::Style::full);
    ~TerminalStatusLineView();
    TerminalStatusLineView(const TerminalStatusLineView&) = delete;
    TerminalStatusLineView& operator=(const TerminalStatusLineView&) = delete;

    GtkWidget* widget() const { return box_; }
    void set(TerminalProgramStatus status, std::optional<double> startedAt, bool viewed,
             std::optional<Rgb> tint = std::nullopt);
    const TerminalStatusBadge& badge() const { return badge_; }
    std::string text() const;
    Rgb colour() const;

private:
    void refresh();
    void schedule();

    TerminalStatusBadge::Style style_;
    TerminalProgramStatus status_ = TerminalProgramStatus::idle;
    std::optional<double> startedAt_;
    bool viewed_ = false;
    std::optional<Rgb> tint_;
    TerminalStatusBadge badge_;
    bool distantFutureSent_ = false;
    GtkWidget* box_ = nullptr;
    GtkWidget* icon_ = nullptr;
    GtkWidget* title_ = nullptr;
    GtkWidget* time_ = nullptr;
    GtkCssProvider* css_ = nullptr;
    MainTimer timer_;
};

}  // namespace vexa::terminal
