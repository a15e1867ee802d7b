#pragma once
// The host's distributed authorities in the settings window: the section that imports, shares and deletes
// them. It keeps no copy of what it shows: it shows the list's items and follows their changes. Widget
// names are the accessibility identifiers. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/signal.h"
#include "browser/distributed_authorities.h"

namespace vexa::browser::views {

// The "browser.ca.distribute" section: one entry per authority (bold name, a delete button, its
// fingerprint), then "browser.ca.import". A chosen file waits in a confirmation sheet before it is
// shared; failures show in a "browser.ca.error" alert.
class MacBrowserAuthoritySettings : public Gtk::Box {
public:
    explicit MacBrowserAuthoritySettings(MacBrowserAuthorities& store);
    ~MacBrowserAuthoritySettings() override;

    // The file chooser's result: a file to read, or none when choosing failed.
    void importFile(std::optional<std::string> path);
    // Share the pending authority / cancel it; delete or keep the one waiting for confirmation.
    void confirmShare();
    void cancelShare();
    void askToRemove(const BrowserAuthority& authority);
    void confirmRemove();
    void dismissFailure();

    const std::optional<BrowserAuthority>& pending() const { return pending_; }
    const std::optional<std::string>& failure() const { return failure_; }
    const std::optional<BrowserAuthority>& removing() const { return removing_; }
    Gtk::Button& importButton() { return importButton_; }
    Gtk::Box& entries() { return entries_; }
    Gtk::Window* sheet() { return sheet_.get(); }
    Gtk::MessageDialog* alert() { return alert_.get(); }

private:
    void rebuild();
    void chooseFile();
    void showSheet();
    void showFailure(std::string key);
    void showRemoval();

    MacBrowserAuthorities& store_;
    Gtk::Label header_;
    Gtk::Box entries_{Gtk::Orientation::VERTICAL, 10};
    Gtk::Button importButton_;
    Gtk::Label footer_;
    std::optional<BrowserAuthority> pending_;
    std::optional<std::string> failure_;
    std::optional<BrowserAuthority> removing_;
    std::unique_ptr<Gtk::Window> sheet_;
    std::unique_ptr<Gtk::MessageDialog> alert_;
    Glib::RefPtr<Gtk::FileChooserNative> chooser_;
    Subscription itemsChanged_;
};

// The largest file an import reads: one byte more than an authority may have.
inline constexpr std::size_t maximumImportBytes = 65537;

}  // namespace vexa::browser::views
