#pragma once
// A status line: the program status's icon, title and live elapsed time in its colour, refreshed on
// the schedule of TerminalStatusClock, muted once the status is 100 minutes old.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    // The title may be shortened (with an ellipsis) to fit.
    void allowShrinking();
    // Called after each refresh, the timer's included.
    std::function<void()> refreshed;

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

// A title (a tab's program) beside its status line, as the first of the titled label's alternatives that
// fits the width given; the title styled by `titleClass` (font and muted colour). `changed` hears each
// new badge, so that a caller can follow the live elapsed time.
class TerminalTitledStatusView {
public:
    TerminalTitledStatusView(std::string titleClass, bool compact);
    ~TerminalTitledStatusView();
    TerminalTitledStatusView(const TerminalTitledStatusView&) = delete;
    TerminalTitledStatusView& operator=(const TerminalTitledStatusView&) = delete;

    GtkWidget* widget() const { return box_; }
    void set(std::optional<std::string> title, TerminalProgramStatus status, std::optional<double> startedAt,
             bool viewed);
    const TerminalStatusBadge& badge() const { return badge_; }
    const std::vector<TitledLabelAlternative>& alternatives() const { return alternatives_; }
    // The alternative shown at the last allocation; -1 before it.
    int shown() const;
    std::function<void(const TerminalStatusBadge&)> changed;

private:
    void rebuild();
    void refreshed();

    std::string titleClass_;
    bool compact_;
    std::optional<std::string> title_;
    TerminalProgramStatus status_ = TerminalProgramStatus::idle;
    std::optional<double> startedAt_;
    bool viewed_ = false;
    TerminalStatusBadge badge_;
    std::vector<TitledLabelAlternative> alternatives_;
    GtkWidget* box_ = nullptr;
    GtkWidget* fits_ = nullptr;
    std::vector<std::unique_ptr<TerminalStatusLineView>> lines_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexa::terminal
