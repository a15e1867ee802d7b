#pragma once
// The block that decides which folders of this computer one paired device may browse, and whether it may
// only read them or also write: an access picker and, under it, a note that no folder is chosen or the
// menu of the shared folders (add, choose another, stop sharing). It stores nothing itself: every change
// goes through the file-sharing operations on this device's trust. A new access level reaches every
// stored folder and has nothing to report; a failed change of the folders shows in an alert while the
// stored folders stay as they were. Changes made from the menu carry the list the menu was built
// from, so a list changed elsewhere meanwhile is refused. While a chooser is open the block is
// insensitive and no second one opens. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "files/host/shared_folder_grant.h"
#include "settings/views/permission_picker.h"

namespace vexa::session {
class DeviceTrust;
}

namespace vexa::settings::views {

class MacSharedFolderControls : public Gtk::Box {
public:
    // The chosen folders' paths, or none when the user cancelled.
    using Chosen = std::function<void(std::optional<std::vector<std::string>>)>;
    // Shows a folder chooser: several folders only when `multiple`; `message` is already localised.
    using Chooser = std::function<void(Gtk::Widget& owner, bool multiple, const std::string& message, Chosen done)>;
    static Chooser systemChooser();

    MacSharedFolderControls(std::shared_ptr<session::DeviceTrust> model, std::string peer,
                            Chooser chooser = systemChooser());
    ~MacSharedFolderControls() override;

    // Shows the stored folders again.
    void refresh();

    static files::FileTransferAccess currentAccess(const std::vector<files::MacSharedFolderGrant>& grants);
    // What the picker and the menu do.
    void changeAccess(files::FileTransferAccess access);
    void addFolders();
    void replaceFolder(std::size_t position);
    void removeFolder(std::size_t position);

    MacPermissionPicker& picker() { return *picker_; }
    Gtk::MenuButton& folderMenu() { return menu_; }
    Gtk::Label& unselected() { return unselected_; }
    bool choosingFolder() const { return choosingFolder_; }
    const std::optional<std::string>& error() const { return error_; }
    Gtk::MessageDialog* alert() { return alert_.get(); }
    void dismissAlert();
    // The list the menu was built from.
    const std::vector<files::MacSharedFolderGrant>& shownGrants() const { return grants_; }

private:
    enum class Mode { add, replace };
    std::vector<files::MacSharedFolderGrant> storedGrants() const;
    void chooseFolders(files::FileTransferAccess access, std::vector<files::MacSharedFolderGrant> snapshot, Mode mode,
                       std::size_t position);
    void applyChosenFolders(std::optional<std::vector<std::string>> chosen, files::FileTransferAccess access,
                            const std::vector<files::MacSharedFolderGrant>& snapshot, Mode mode, std::size_t position);
    void fail(const std::string& message);
    void buildMenu();

    std::shared_ptr<session::DeviceTrust> model_;
    std::string peer_;
    Chooser chooser_;
    std::vector<files::MacSharedFolderGrant> grants_;
    std::optional<std::string> error_;
    bool choosingFolder_ = false;
    bool refreshing_ = false;

    MacPermissionPicker* picker_ = nullptr;
    Gtk::Box unselected_row_{Gtk::Orientation::HORIZONTAL, 4};
    Gtk::Label unselected_;
    Gtk::MenuButton menu_;
    Gtk::Label menuTitle_;
    Glib::RefPtr<Gio::SimpleActionGroup> actions_;
    std::unique_ptr<Gtk::MessageDialog> alert_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<Subscription> observations_;
};

}  // namespace vexa::settings::views
