/*
 * Finds the file viewer of a peer's connection and builds a file browser over it, wrapped as a
 * tool view. The place to show travels in the tab's `fileOpening` as an untyped value, read once
 * for the browser's inputs and again through a subscription that the widget owns.
 */
#include "app/views/peer_files.h"

#include "app/links/workspace_link.h"
#include "files/session/file_connection.h"
#include "files/views/file_browser_view.h"

namespace vexa::app::views {

std::weak_ptr<files::FileViewer> peerFileViewer(const std::shared_ptr<workspace::PeerSession>& peer) {
    // A missing host or file connection gives an empty pointer, which the caller's `expired()`
    // check treats like a viewer that has gone.
    const auto host = links::WorkspaceLink::hostOf(peer.get());
    auto* connection = host ? files::FileConnection::of(*host) : nullptr;
    return connection ? connection->weakViewer() : std::weak_ptr<files::FileViewer>();
}

namespace {

std::optional<files::SharedFolderLocation> openingPlace(const std::optional<std::any>& opening) {
    // The pointer form of `any_cast` gives null for a value of another type where the reference
    // form would throw, so such a value counts as no place.
    const auto* place = opening ? std::any_cast<files::SharedFolderLocation>(&*opening) : nullptr;
    return place ? std::optional(*place) : std::nullopt;
}

}  // namespace

GtkWidget* makePeerFilesView(const std::shared_ptr<workspace::MacPeerToolTab>& tab) {
    auto viewer = tab ? peerFileViewer(tab->peer.session) : std::weak_ptr<files::FileViewer>();
    if (viewer.expired()) return nullptr;
    files::RemoteFileBrowser::Inputs inputs;
    inputs.opening = openingPlace(tab->fileOpening.get());
    auto* view = Gtk::make_managed<files::views::FileBrowserView>(viewer, std::move(inputs));
    // A place opened later from a terminal of the peer: the same browser goes there.
    auto* opening = new Subscription(tab->fileOpening.observe([view](const std::optional<std::any>& o) {
        // A cleared or foreign value leaves the browser where it is.
        if (auto place = openingPlace(o)) view->browser().open(std::move(*place));
    }));
    // Hands the heap-allocated subscription to the widget: GObject runs the deleter when the
    // widget is finalized, so no C++ owner has to keep it.
    g_object_set_data_full(G_OBJECT(view->gobj()), "vexa-file-opening", opening,
                           [](gpointer data) { delete static_cast<Subscription*>(data); });
    return GTK_WIDGET(view->gobj());
}

namespace {

// The browser hears whether its tab is the one shown: its alert, panels and preview wait for it.
class PeerFilesToolView final : public ui::WidgetToolView {
public:
    explicit PeerFilesToolView(GtkWidget* widget) : WidgetToolView(widget) {}
    void setSelected(bool selected) override {
        // The base keeps only the GTK widget, so the C++ view is recovered from it at each call.
        auto* view = dynamic_cast<files::views::FileBrowserView*>(Glib::wrap(widget()));
        if (view) view->browser().setSelected(selected);
    }
};

}  // namespace

std::shared_ptr<ui::ToolView> makePeerFilesToolView(const std::shared_ptr<workspace::MacPeerToolTab>& tab,
                                                    const std::function<void()>&) {
    GtkWidget* view = makePeerFilesView(tab);
    return view ? std::make_shared<PeerFilesToolView>(view) : nullptr;
}

}  // namespace vexa::app::views
