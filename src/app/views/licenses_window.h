#pragma once
// The window of the open-source licences: the component names on the left, the selected licence's text
// on the right, a Close button under them (Escape closes it too). One window at a time: presenting it again brings the
// open one forward; a closed window is gone, and the next one reads the licence folder again. Main thread only.
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/views/open_source_licenses.h"

namespace vexa::app::views {

class OpenSourceLicensesWindow {
public:
    static constexpr int kWidth = 720;
    static constexpr int kHeight = 500;
    static constexpr int kListWidth = 200;
    static constexpr int kTextWidth = 640;

    OpenSourceLicensesWindow() = default;
    // Closes the open window.
    ~OpenSourceLicensesWindow();
    OpenSourceLicensesWindow(const OpenSourceLicensesWindow&) = delete;
    OpenSourceLicensesWindow& operator=(const OpenSourceLicensesWindow&) = delete;

    // Shows the window for the licences in `folder` (the shipped ones when none: the terminal page's and the
    // native libraries'), or brings the open one forward as it is.
    void present(std::optional<std::filesystem::path> folder = std::nullopt);
    GtkWindow* window() const { return window_; }

    // What the open window shows.
    const std::vector<OpenSourceLicense>& licenses() const { return licenses_; }
    std::optional<std::string> selectedName() const;
    std::string detailText() const;
    // A row's click.
    void select(const std::string& name);
    GtkWidget* row(const std::string& name) const;
    GtkWidget* closeButton() const { return close_; }

private:
    void build();
    void showSelection();
    void forget();

    GtkWindow* window_ = nullptr;
    std::vector<OpenSourceLicense> licenses_;
    std::optional<std::string> selection_;
    std::vector<GtkWidget*> rows_;
    GtkWidget* detail_ = nullptr;
    GtkWidget* detailScroller_ = nullptr;
    GtkWidget* close_ = nullptr;
};

}  // namespace vexa::app::views
