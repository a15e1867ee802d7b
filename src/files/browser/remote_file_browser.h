#pragma once
// The viewer's browser of the folders a peer shares: the shared roots, the folder shown with the ones
// open below it in the outline, the rows of the table, and one operation at a time (a listing, which a
// newer listing replaces, or a transfer, which nothing replaces). Transfers go through private copies:
// a download into a copy that is then previewed or saved, an upload from a copy of the local file. The
// panels and the preview are the views' (injected here); everything goes through the connection's file
// session. Main thread only.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "files/browser/file_list.h"
#include "files/session/file_viewer.h"
#include "files/session/presentation_request.h"

namespace vexa::files {

inline constexpr Duration browserTurnLimit = std::chrono::seconds(2);

class RemoteFileBrowser : public std::enable_shared_from_this<RemoteFileBrowser> {
public:
    struct Panels {
        // Asks where to save a downloaded file (suggesting its name); none when cancelled.
        std::function<void(std::string suggested, std::function<void(std::optional<std::filesystem::path>)> done)>
            save;
        // Asks for local files to upload; none or empty when cancelled.
        std::function<void(bool multiple, std::function<void(std::vector<std::filesystem::path>)> done)> open;
        // Shows a downloaded copy; called again with none when the preview goes or is withdrawn while the
        // browser is not shown (and with the copy again when it is).
        std::function<void(std::shared_ptr<TransferFileCopy> copy)> preview;
        // Withdraws the open save panel while the browser is not shown (false) and presents it again (true);
        // its answer comes once it is presented again.
        std::function<void(bool presented)> presentSave;
    };
    struct Inputs {
        std::optional<SharedFolderLocation> opening;
        bool inWorkspace = true;
        bool allowsMultipleUploads = true;
        std::shared_ptr<UserDefaults> defaults;  // the layout setting; in memory when none
    };

    // The file session of the connection: the host's shares, on the viewer's end.
    static std::shared_ptr<RemoteFileBrowser> create(std::weak_ptr<FileViewer> files, Inputs inputs);
    ~RemoteFileBrowser();

    // Announced after every change of what the browser shows.
    ChangeSignal& changed() { return changed_; }
    Panels panels;
    // False while its host shows something else: alerts, panels and the preview wait, uploads are refused.
    void setSelected(bool selected);
    // The host asks for another place (a new location, even the same place again).
    void open(SharedFolderLocation location);
    // The browser is no longer shown; a host that does not keep it cancels its operation.
    void disappeared(bool keep);

    // --- navigation
    void openRoot(const Uuid& grant);
    void openFolder(const FileBrowserRow& row);
    void activate(const FileBrowserRow& row);
    void toggle(const FileBrowserRow& row);
    void goUp();
    void navigate(std::size_t components);
    void refresh();
    void reveal(SharedFolderLocation location);
    void cancelOperation();
    void setLayout(MacFileBrowserLayout layout);
    void setSortOrder(SortOrder order);
    void select(std::optional<std::vector<std::string>> id);

    // --- transfers
    bool canUpload() const;
    bool dropFiles(const std::vector<std::string>& uris);
    void chooseUploads();
    void startUpload(std::vector<std::filesystem::path> files, SharedFolderKey folder);
    void fetch(const FileBrowserRow& row, bool preview);
    void dismissMessage() { setMessage(std::nullopt); }
    void closePreview();

    // --- what the views show
    const std::optional<SharedFolderKey>& location() const { return location_; }
    const std::vector<FileBrowserRow>& rows() const { return rows_; }
    const std::set<SharedFolderKey>& expanded() const { return expanded_; }
    const std::optional<SharedFolderKey>& loadingFolder() const { return loadingFolder_; }
    const std::optional<std::vector<std::string>>& selection() const { return selection_; }
    const std::optional<std::string>& activity() const { return activity_; }
    const std::optional<std::string>& message() const { return shownMessage_; }
    MacFileBrowserLayout layout() const;
    const SortOrder& sortOrder() const { return sortOrder_; }
    bool hasListing() const { return location_ && listings_.contains(*location_); }
    bool operationRunning() const { return operation_.has_value(); }
    // A downloaded file waits for its save panel or is being written where the person chose.
    bool isExporting() const { return exporting_; }
    bool isTransferring() const { return operation_ && !operationIsListing_; }
    std::vector<SharedFileRoot> roots() const;
    std::optional<std::string> rootName(const Uuid& grant) const;
    FileTransferAccess access() const;
    std::optional<FileTransferProgress> progress() const;
    // Rebuilt rows are a new list; the views replace theirs in one step.
    std::uint64_t rowsRevision() const { return rowsRevision_; }

private:
    struct Tag {};

public:
    RemoteFileBrowser(Tag, std::weak_ptr<FileViewer> files, Inputs inputs);

private:
    using Body = std::function<Task<void>(std::weak_ptr<RemoteFileBrowser>)>;
    bool rooted(const Uuid& grant) const;
    std::optional<SharedFolderKey> defaultFolder() const;
    bool start(bool listing, std::optional<SharedFolderKey> loading, std::optional<std::string> activity, Body body);
    static Task<void> runOperation(std::weak_ptr<RemoteFileBrowser> weak, std::uint64_t generation, Body body);
    static Task<std::vector<FileTransferEntry>> fetchListing(std::weak_ptr<RemoteFileBrowser> weak,
                                                             SharedFolderKey folder);
    bool load(SharedFolderKey folder, std::function<void(RemoteFileBrowser&, const SharedFolderKey&)> then);
    void enterFolder(const SharedFolderKey& folder);
    void resetForGrant();
    void showError(std::exception_ptr error);
    void setMessage(std::optional<std::string> text);
    void listingsChanged();
    void updateRows();
    void rowsOf(const SharedFolderKey& folder, int depth, std::vector<FileBrowserRow>& out) const;
    void operationEnded();
    void uploadProgress(std::size_t position, const std::string& name, std::size_t count);
    // The preview and the save panel are up exactly while the browser is shown and they are wanted.
    void updatePanels();
    void askWhereToSave();
    void saveDownloaded(std::shared_ptr<TransferFileCopy> copy, std::optional<std::filesystem::path> destination,
                        const FileViewer::ReceivedOrigin& from);
    // `mark`: the received-file check as it stood when the person chose where to save.
    static Task<void> saveOffTheMainThread(std::weak_ptr<RemoteFileBrowser> weak, std::shared_ptr<TransferFileCopy> copy,
                                           std::filesystem::path destination,
                                           std::optional<FileViewer::ReceivedOrigin> mark);
    void announce() { changed_.emit(); }

    std::weak_ptr<FileViewer> files_;
    Inputs inputs_;
    std::shared_ptr<UserDefaults> defaults_;
    ChangeSignal changed_;
    std::vector<Subscription> observations_;
    Subscription layoutChanges_;
    std::optional<Uuid> grant_;
    bool selected_ = true;

    std::optional<SharedFolderKey> location_;
    std::map<SharedFolderKey, std::vector<FileTransferEntry>> listings_;
    std::uint64_t listingsRevision_ = 0;
    std::optional<SharedFolderKey> loadingFolder_;
    std::set<SharedFolderKey> expanded_;
    std::optional<std::vector<std::string>> selection_;
    SortOrder sortOrder_{SortComparator{}};
    std::vector<FileBrowserRow> rows_;
    std::uint64_t rowsRevision_ = 0;
    std::optional<TaskHandle> operation_;
    std::uint64_t operationGeneration_ = 0;
    bool operationIsListing_ = false;
    std::optional<std::string> activity_;
    std::optional<SharedFolderLocation> pendingLink_;
    std::optional<std::string> message_;
    std::optional<std::string> shownMessage_;
    bool importing_ = false;
    bool exporting_ = false;
    std::optional<SharedFolderKey> uploadTarget_;
    std::shared_ptr<TransferFileCopy> previewCopy_;
    // What the preview shows now: none while the browser is not shown.
    std::shared_ptr<TransferFileCopy> shownPreview_;
    std::shared_ptr<TransferFileCopy> downloaded_;
    // The save panel of `downloaded_` from the download's end to its answer: not asked yet (while the
    // browser is not shown), up, or withdrawn while the browser is not shown.
    enum class SavePanel { waiting, shown, withdrawn };
    std::optional<SavePanel> savePanel_;
    FileViewer::ReceivedOrigin savedFrom_;
    std::optional<TaskHandle> saving_;
};

}  // namespace vexa::files
