#pragma once
// The detail pane beside the home sidebar: the page each destination shows, the back row of the
// sub-pages with Escape as its shortcut, and a fresh page whenever the page identity changes. Pages of
// other subsystems stand as plain pages naming their inputs. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/views/paired_mac_page.h"
#include "app/views/receive_page.h"
#include "workspace/navigation.h"

namespace vexa::app::views {

enum class DetailPage {
    receiveTab,
    connectionRequestReview,
    pairedMac,
    guestReception,
    guestDetail,
    outgoingDeviceList,
    pairedDeviceList,
    connectTab
};

struct DetailPlan {
    DetailPage page = DetailPage::receiveTab;
    std::optional<workspace::MacDestination> backTo;
    std::string identity;                  // a new identity builds a fresh page
    std::optional<std::string> focusedID;  // the permissions page's device, or the request id
    std::optional<guest::GuestExchangeMethod> initialMethod;
};
// None: the pane is empty (an outgoing guest that is gone).
std::optional<DetailPlan> detailPlan(const workspace::MacDestination& destination,
                                     const workspace::MacDestination& deviceList, bool guestExists);
std::string backRowTitleKey(const workspace::MacDestination& target);
std::string detailPageIdentifier(DetailPage page);
// The catalogue key of a page's title: what a page not built yet shows in its place.
std::string detailPageTitleKey(DetailPage page);

class DetailPane : public Gtk::Box {
public:
    struct Inputs {
        std::shared_ptr<workspace::MacWindowNavigation> navigation;
        std::function<bool(const Uuid&)> guestExists;
        // The facts and the agent peer of a paired computer's page, read when it is built.
        std::function<PairedMacFacts(const std::string&)> pairedMac;
        std::function<std::optional<AgentPeer>(const std::string&)> agentPeer;
        // The agent settings the page's agent controls edit, read when it is built.
        std::function<std::shared_ptr<agent::MCPSettings>()> agentSettings;
        // The store of this computer's per-device preferences (the received-file check among them).
        std::function<std::shared_ptr<UserDefaults>()> devicePreferences;
        std::function<PairedMacPage::Actions(const std::string&)> pairedMacActions;
        // The permissions page's devices, focused on the device it was opened for, and its edits.
        std::function<ReceivePageFacts(const std::optional<std::string>& focused)> receivePage;
        std::function<ReceivePermissionsPage::Actions()> receiveActions;
        // The dashboard's list pages (the device lists and the connect tab), kept by the window and
        // brought up to date before they are shown; none leaves the plain page in their place.
        std::function<Gtk::Widget*(DetailPage)> dashboardPage;
        // A new page for the connection request with this signal (managed); none: the plain page.
        std::function<Gtk::Widget*(const std::string& signal)> requestReview;
        // A joined guest's page: its tools as a connected computer's page shows them, and their actions.
        std::function<std::optional<PairedMacFacts>(const Uuid&)> guestPage;
        std::function<PairedMacPage::Actions(const Uuid&)> guestActions;
        // The guest invitation page for a fixed method or the user's choice (managed); none: the plain page.
        std::function<Gtk::Widget*(std::optional<guest::GuestExchangeMethod>)> guestReception;
    };
    explicit DetailPane(Inputs inputs);

    // Builds the page again (a model it reads changed); the page is replaced only when what it shows
    // differs or its identity changed.
    void refresh();
    Gtk::Widget* page() const { return page_; }
    Gtk::Button* backButton() const { return back_; }
    int pagesBuilt() const { return built_; }

private:
    Gtk::Widget* placeholder(const DetailPlan& plan);

    Inputs inputs_;
    Gtk::Box* row_ = nullptr;
    Gtk::Button* back_ = nullptr;
    Gtk::Widget* page_ = nullptr;
    std::optional<std::string> shownKey_;
    std::optional<PairedMacFacts> shownFacts_;
    std::optional<ReceivePageFacts> shownReceive_;
    int built_ = 0;
    std::vector<Subscription> observations_;
};

}  // namespace vexa::app::views
