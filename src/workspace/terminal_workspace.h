#pragma once
// The tab model of a workspace window and the window family that shares its shells and peers. A family
// holds no tabs yet; closing all tabs ends what it holds.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/signal.h"

namespace vexa::session {
class SessionModel;
}

namespace vexa::workspace {

class TerminalWorkspace;

class MacWorkspaceNavigation {
public:
    enum class Page { home, terminal, settings };
    Published<Page> page{Page::home};
    Published<std::optional<std::string>> destination;  // the detail page, none on the home page
    Published<std::optional<Uuid>> commandPairing;
};

class TerminalWorkspace : public std::enable_shared_from_this<TerminalWorkspace> {
public:
    struct Tab {
        enum class Kind { local, remote, tool };
        Uuid id;
        Kind kind = Kind::local;
        bool operator==(const Tab&) const = default;
    };

    // The windows that share one set of shells and peers.
    class Family {
    public:
        std::vector<std::shared_ptr<TerminalWorkspace>> workspaces() const;

    private:
        friend class TerminalWorkspace;
        std::vector<std::weak_ptr<TerminalWorkspace>> windows_;
    };

    static std::shared_ptr<TerminalWorkspace> make(std::shared_ptr<session::SessionModel> model,
                                                   std::shared_ptr<Family> family);

    const std::shared_ptr<session::SessionModel>& model() const { return model_; }
    const std::shared_ptr<Family>& family() const { return family_; }

    Published<std::vector<Tab>> tabs;
    Published<std::optional<Uuid>> selectedTabID;
    Published<std::optional<std::string>> tabCreationError;
    Published<bool> showingNewTabDestinations{false};

    // Closes every local shell and tool tab in all windows of the family.
    void closeAllTabs();

private:
    TerminalWorkspace(std::shared_ptr<session::SessionModel> model, std::shared_ptr<Family> family);
    std::shared_ptr<session::SessionModel> model_;
    std::shared_ptr<Family> family_;
};

// The local terminal tabs approved for command-line requests.
class TrustedTerminals {
public:
    static TrustedTerminals& shared();
    Published<std::vector<Uuid>> tabs;
};

}  // namespace vexa::workspace
