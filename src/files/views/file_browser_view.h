#pragma once
// The remote file browser as a widget: a header with the path and its actions, the shared roots or the
// folder's table (rows replaced in one step whenever the browser rebuilds them), and a status bar with
// the running transfer. Files dropped on it are uploaded; the save and open panels are the desktop's
// own (through the file chooser portal where there is one). A peer's files tool tab embeds it; a
// terminal tab shows it in a sheet of its own. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/signal.h"
#include "files/browser/remote_file_browser.h"

namespace vexa::files::views {

struct TableSortProbe;

// The symbol of an entry's icon: by folder, key file, then the type its name's extension gives.
std::string fileSymbolName(const FileTransferEntry& entry);
// The entry's icon in a square of `size` pixels: a folder in the accent colour, a file in the secondary
// one; hidden from accessibility.
Gtk::Widget& fileEntryIcon(const FileTransferEntry& entry, int size);

class FileBrowserView : public Gtk::Box {
public:
    // `files`: the connection's file session, on the viewer's end.
    explicit FileBrowserView(std::weak_ptr<FileViewer> files, RemoteFileBrowser::Inputs inputs = {});
    ~FileBrowserView() override;

    RemoteFileBrowser& browser() { return *browser_; }
    Gtk::ColumnView& table() { return *table_; }
    Gtk::ListBox& rootList() { return roots_; }
    Gtk::Label& activityLabel() { return activity_; }
    Gtk::ProgressBar& progressBar() { return progress_; }
    Gtk::Widget& statusBar() { return status_; }
    Gtk::Widget& dropHighlight() { return dropHighlight_; }
    Gtk::Label& messageLabel() { return message_; }
    // The table's rows as shown (for tests): the browser's rows in order.
    guint shownRows() const;
    // The menu a secondary click opened over a row; none while closed.
    Gtk::Popover* rowMenu() const { return rowMenu_; }
    // The table's columns: name, modified, size, kind.
    GtkColumnViewColumn* column(SortComparator::Column which) const { return columns_.at(std::size_t(which)); }

private:
    void redraw();
    // The drop highlight: while a drag the browser takes hovers and uploads are possible.
    void showDropHighlight();
    void rebuildRows();
    void dressNameCell(Gtk::Box& cell, const FileBrowserRow& row);
    void showSelection();
    void showCrumbs(const std::vector<std::string>& crumbs);
    // One row of the shared roots' list: its folder, its name (and, among roots of one name, its first
    // terminal path), a spinner while it opens, and the chevron that leads in.
    Gtk::Widget& rootRow(const SharedFileRoot& root, const std::vector<SharedFileRoot>& all);
    // The menu of the row at `index`, over the cell clicked: open a folder (and open or close it in the
    // outline), preview an image or PDF, save a file.
    void showRowMenu(Gtk::Widget& cell, std::size_t index);
    void closeRowMenu();
    // Whether a key on the selected row was taken.
    bool selectedRowKey(guint key);
    void installPanels();
    void showPreview(std::shared_ptr<TransferFileCopy> copy);

    std::shared_ptr<RemoteFileBrowser> browser_;
    Subscription changes_;
    // The browser's bars and main area, under the highlight drawn while files are dragged over it.
    Gtk::Overlay frame_;
    Gtk::Box content_{Gtk::Orientation::VERTICAL};
    Gtk::Box dropHighlight_;
    std::uint64_t shownRevision_ = 0;
    MacFileBrowserLayout shownLayout_ = MacFileBrowserLayout::list;
    std::set<SharedFolderKey> shownExpanded_;
    std::optional<SharedFolderKey> shownLoading_;
    Gtk::Box header_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Button up_, refresh_, upload_;
    Gtk::Box layouts_{Gtk::Orientation::HORIZONTAL, 1};
    Gtk::ToggleButton listLayout_, outlineLayout_;
    Gtk::Separator layoutsDivider_{Gtk::Orientation::VERTICAL};
    Gtk::Label path_;  // the current folder, the last of the crumbs
    Gtk::Box readOnly_{Gtk::Orientation::HORIZONTAL, 4};
    Gtk::Box crumbs_{Gtk::Orientation::HORIZONTAL, 2};
    Gtk::ScrolledWindow crumbScroll_;
    std::vector<std::string> shownCrumbs_;
    Gtk::Stack main_;
    Gtk::ListBox roots_;
    Gtk::ScrolledWindow rootScroll_;
    Gtk::ScrolledWindow tableScroll_;
    Gtk::ColumnView* table_ = nullptr;
    GtkStringList* rowList_ = nullptr;
    GtkSingleSelection* selectionModel_ = nullptr;  // owned by the table
    bool syncingSelection_ = false;
    std::optional<std::vector<std::string>> shownSelection_;
    std::uint64_t shownSelectionRevision_ = 0;
    std::vector<GtkColumnViewColumn*> columns_;  // owned by the table
    std::unique_ptr<TableSortProbe> sortProbe_;
    Gtk::Label empty_, emptyHint_, unavailable_;
    Gtk::Box emptyBox_{Gtk::Orientation::VERTICAL, 4};
    Gtk::Spinner spinner_;
    // The status bar: the running transfer with its progress and cancel button, or the drop hint.
    Gtk::Box status_{Gtk::Orientation::HORIZONTAL, 10};
    Gtk::Box running_{Gtk::Orientation::HORIZONTAL, 10}, dropHint_{Gtk::Orientation::HORIZONTAL, 10};
    Gtk::Label activity_, details_, message_;
    Gtk::ProgressBar progress_;
    Gtk::Button cancel_, dismiss_;
    Gtk::Box alert_{Gtk::Orientation::HORIZONTAL, 8};
    std::unique_ptr<Gtk::Window> previewWindow_;
    GtkFileChooserNative* savePanel_ = nullptr;  // the one open, until it answers
    Gtk::Popover* rowMenu_ = nullptr;
    std::uint64_t rowMenuGeneration_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// What a sheet of the browser holds: a Close button that calls `dismiss` above a browser of its own,
// opened at `opening`, cancelling its operation when it goes. A remote terminal's sheet shows it.
Gtk::Widget* fileBrowserSheetContent(std::weak_ptr<FileViewer> files, std::optional<SharedFolderLocation> opening,
                                     std::function<void()> dismiss);
// The browser in a window of its own over `parent`, opened at `opening`.
Gtk::Window* showFileBrowserSheet(Gtk::Window& parent, std::weak_ptr<FileViewer> files,
                                  std::optional<SharedFolderLocation> opening);

}  // namespace vexa::files::views
