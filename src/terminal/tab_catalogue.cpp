// The tab catalogue's pieces below the session model.
#include "terminal/tab_catalogue.h"

#include "base/strings.h"
#include "protocol/text_rules.h"
#include "terminal/local_terminal_session.h"

namespace vexa::terminal {

using protocol::TerminalTabInfo;
namespace frames = protocol::frames;

std::string catalogueTitle(std::string_view title) {
    // Control characters go before the cut so they use none of the 96 bytes: ten of them ahead of
    // 96 letters still leave all 96 letters.
    std::string cut = protocol::prefixWithinBytes(protocol::stripControlCharacters(title), kCatalogueTitleBytes);
    if (cut.empty()) return localized("terminal.title");
    return cut;
}

std::optional<TerminalTabInfo> catalogueEntry(LocalTerminalSession& tab) {
    if (tab.state().get().kind != protocol::TerminalState::Kind::active) return std::nullopt;
    TerminalTabInfo info;
    info.id = tab.id();
    info.number = tab.number();
    info.title = catalogueTitle(tab.reports().agentName(tab.title().get()));
    info.status = tab.programStatus().get();
    info.statusStartedAt = tab.statusStartedAt();
    return info;
}

std::vector<frames::Tabs> catalogueFrames(const std::vector<TerminalTabInfo>& tabs, bool allowsCreation) {
    std::vector<frames::Tabs> parts;
    const std::size_t slice = protocol::TerminalFrame::kMaximumTabsPerFrame;
    for (std::size_t start = 0; start < tabs.size(); start += slice) {
        const std::size_t end = std::min(tabs.size(), start + slice);
        frames::Tabs part;
        part.tabs.assign(tabs.begin() + static_cast<std::ptrdiff_t>(start),
                         tabs.begin() + static_cast<std::ptrdiff_t>(end));
        // Compares against the whole list, so 96 entries end with a second full frame marked last,
        // not with an empty third one.
        part.more = end < tabs.size();
        part.allowsCreation = allowsCreation;
        parts.push_back(std::move(part));
    }
    // add() completes a catalogue only on a part with `more` unset, so an empty list still needs
    // one frame to reach the viewer as a result.
    if (parts.empty()) parts.push_back(frames::Tabs{{}, false, allowsCreation});
    return parts;
}

std::expected<std::optional<std::vector<TerminalTabInfo>>, std::string> TabCatalogueAssembler::add(
    const frames::Tabs& part) {
    // After either error the ids and entries gathered so far stay held, so reset() must come
    // before the next catalogue's first part.
    if (pending_.size() + part.tabs.size() > kMaximumCatalogueEntries)
        return std::unexpected(std::string("terminal.remote.tab.list.too.large"));
    for (const auto& tab : part.tabs)
        if (!ids_.insert(tab.id).second) return std::unexpected(std::string("terminal.remote.tab.list.invalid"));
    pending_.insert(pending_.end(), part.tabs.begin(), part.tabs.end());
    if (part.more) return std::optional<std::vector<TerminalTabInfo>>();
    std::vector<TerminalTabInfo> complete = std::move(pending_);
    // Also forgets the ids; otherwise the next catalogue would be refused for listing the same
    // tabs again.
    reset();
    return std::optional(std::move(complete));
}

void TabCatalogueAssembler::reset() {
    pending_.clear();
    ids_.clear();
}

std::optional<Uuid> TabCreationLedger::answer(const Uuid& request, bool canServe, bool hasCapacity,
                                              const std::function<bool(const Uuid&)>& isActive,
                                              const std::function<std::optional<Uuid>()>& create) {
    if (!canServe) return std::nullopt;
    // Looked up before capacity is considered, so a repeat still gets its tab when no new one
    // could be made. Once that tab is inactive the request gets none, and its entry stays.
    if (auto it = created_.find(request); it != created_.end()) {
        if (isActive && isActive(it->second)) return it->second;
        return std::nullopt;
    }
    // The limit is checked before create() runs, so no tab is made that could not be remembered.
    if (!hasCapacity || created_.size() >= kMaximumRememberedCreations || !create) return std::nullopt;
    auto tab = create();
    // A failed creation is not recorded, so the same request may try again.
    if (tab) created_[request] = *tab;
    return tab;
}

CoalescedRefresh::CoalescedRefresh(std::shared_ptr<Clock> clock, std::function<void()> refresh)
    : clock_(std::move(clock)), refresh_(std::move(refresh)) {}

CoalescedRefresh::~CoalescedRefresh() {
    *alive_ = false;
    cancel();
}

void CoalescedRefresh::schedule() {
    // A set `cancel_` means a refresh is pending; later requests keep the first deadline.
    if (cancel_) return;
    std::weak_ptr<bool> alive = alive_;
    cancel_ = clock_->schedule(kCatalogueRefreshDelay, [this, alive] {
        auto live = alive.lock();
        if (!live || !*live) return;
        // Cleared before the call so that refresh_ can itself schedule the next refresh.
        cancel_ = nullptr;
        if (refresh_) refresh_();
    });
}

void CoalescedRefresh::cancel() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
}

}  // namespace vexa::terminal
