#pragma once
// The live figures of a connection on GTK: the view side of metrics observation (on screen means
// mapped), the elapsed-time row and the traffic grid of rates and totals. Widget names are the
// accessibility identifiers. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "dashboard/connection_metrics.h"
#include "ui/first_that_fits.h"

namespace vexa::dashboard::views {

// Observes `metrics` while `widget` is mapped and `enabled` holds; lives as long as the view keeps it.
class MetricsObserver {
public:
    MetricsObserver(Gtk::Widget& widget, std::shared_ptr<ConnectionMetrics> metrics, bool enabled,
                    bool includeLANAddresses);
    ~MetricsObserver();
    MetricsObserver(const MetricsObserver&) = delete;
    MetricsObserver& operator=(const MetricsObserver&) = delete;
    void setEnabled(bool enabled) { observation_.setEnabled(enabled); }
    const std::shared_ptr<ConnectionMetrics>& metrics() const { return observation_.metrics(); }

private:
    MetricsObservation observation_;
    sigc::connection mapped_, unmapped_;
};

// "connection.duration" and the time since `startedAt` as H:MM:SS, ticking each second while mapped.
class ConnectionElapsedTime : public Gtk::Box {
public:
    ConnectionElapsedTime(const std::string& title, std::optional<Date> startedAt,
                          std::shared_ptr<Clock> clock = Clock::system());
    ~ConnectionElapsedTime() override;
    void setStartedAt(std::optional<Date> startedAt);
    std::string value() const { return value_.get_text(); }

private:
    void tick();
    void stop();
    std::optional<Date> startedAt_;
    std::shared_ptr<Clock> clock_;
    std::function<void()> cancel_;
    Gtk::Label title_, value_;
};

// Send and receive rates with their totals, and optionally the elapsed time: side by side when they fit
// at their natural width, else as labelled rows (always rows at accessibility text sizes).
class ConnectionTrafficGrid : public Gtk::Box {
public:
    struct Options {
        std::string idPrefix = "connection.status";
        bool showsElapsed = false;
        Gtk::Align columnAlignment = Gtk::Align::CENTER;
        Gtk::Align frameAlignment = Gtk::Align::FILL;
        std::string metricClass = "title-3";  // the style class of the rate figures
    };
    ConnectionTrafficGrid(Options options, std::shared_ptr<Clock> clock = Clock::system(),
                          std::optional<bool> accessibilitySize = std::nullopt);
    ~ConnectionTrafficGrid() override;

    void update(const std::optional<transport::ConnectionStatistics>& stats, bool failed);
    void setStartedAt(std::optional<Date> startedAt);
    // The texts shown under an identifier (in either arrangement), for tests and accessibility.
    std::string text(const std::string& identifier) const;
    // 0 for the columns, 1 for the rows; -1 before the first allocation.
    int arrangement() const { return fits_ ? fits_->shown() : 1; }

private:
    struct Figure {
        Gtk::Label* wide = nullptr;
        Gtk::Label* row = nullptr;
    };
    Gtk::Widget& column(const std::string& symbol, const std::string& header, const std::string& rateLabel,
                        const std::string& totalLabel, const std::string& rateId, const std::string& totalId,
                        bool accent);
    Gtk::Widget& row(const std::string& label, const std::string& identifier, Figure& figure);
    void tickElapsed();

    Options options_;
    std::shared_ptr<Clock> clock_;
    std::optional<Date> startedAt_;
    std::function<void()> cancelTick_;
    Figure send_, receive_, sent_, received_;
    Gtk::Label* wideElapsed_ = nullptr;
    ConnectionElapsedTime* rowElapsed_ = nullptr;
    ui::FirstThatFits* fits_ = nullptr;
    Gtk::Box* wide_ = nullptr;
    Gtk::Box* list_ = nullptr;
};

}  // namespace vexa::dashboard::views
