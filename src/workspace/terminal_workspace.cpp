#include "workspace/terminal_workspace.h"

#include <algorithm>

namespace vexa::workspace {

std::vector<std::shared_ptr<TerminalWorkspace>> TerminalWorkspace::Family::workspaces() const {
    std::vector<std::shared_ptr<TerminalWorkspace>> out;
    for (const auto& weak : windows_)
        if (auto w = weak.lock()) out.push_back(std::move(w));
    return out;
}

TerminalWorkspace::TerminalWorkspace(std::shared_ptr<session::SessionModel> model, std::shared_ptr<Family> family)
    : model_(std::move(model)), family_(std::move(family)) {}

std::shared_ptr<TerminalWorkspace> TerminalWorkspace::make(std::shared_ptr<session::SessionModel> model,
                                                           std::shared_ptr<Family> family) {
    auto workspace = std::shared_ptr<TerminalWorkspace>(new TerminalWorkspace(std::move(model), family));
    family->windows_.push_back(workspace);
    return workspace;
}

void TerminalWorkspace::closeAllTabs() {
    for (const auto& workspace : family_->workspaces()) {
        auto kept = workspace->tabs.get();
        std::erase_if(kept, [](const Tab& t) { return t.kind != Tab::Kind::remote; });
        if (kept != workspace->tabs.get()) workspace->tabs.set(kept);
        const auto& selected = workspace->selectedTabID.get();
        if (selected && std::none_of(kept.begin(), kept.end(), [&](const Tab& t) { return t.id == *selected; }))
            workspace->selectedTabID.set(std::nullopt);
    }
}

TrustedTerminals& TrustedTerminals::shared() {
    static TrustedTerminals instance;
    return instance;
}

}  // namespace vexa::workspace
