#pragma once
// The catalogue of shareable local tabs a host sends a viewer: its entries and titles, its split into
// `tabs` frames, the viewer's assembly of the parts, the host's record of tabs it created on request, and
// the coalesced refresh after title changes.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "protocol/terminal_frame.h"

namespace vexa::terminal {

class LocalTerminalSession;

constexpr std::size_t kCatalogueTitleBytes = 96;
constexpr std::size_t kMaximumCatalogueEntries = 4096;
constexpr std::size_t kMaximumRememberedCreations = 4096;
constexpr Duration kCatalogueRefreshDelay = std::chrono::milliseconds(60);

// Control and newline characters dropped, then cut to whole characters within 96 UTF-8 bytes; the
// catalogue's "terminal.title" text when nothing is left.
std::string catalogueTitle(std::string_view title);

// The entry of a local tab, or none when the tab is not active.
std::optional<protocol::TerminalTabInfo> catalogueEntry(LocalTerminalSession& tab);

// Consecutive slices of 48 entries, `more` set on all but the last; an empty catalogue is one empty frame.
std::vector<protocol::frames::Tabs> catalogueFrames(const std::vector<protocol::TerminalTabInfo>& tabs,
                                                    bool allowsCreation);

// The viewer's collection of one catalogue's parts.
class TabCatalogueAssembler {
public:
    // The whole catalogue once the last part arrived, nothing while parts are missing; the message key of
    // the failure for more than 4096 entries or an id listed twice.
    std::expected<std::optional<std::vector<protocol::TerminalTabInfo>>, std::string> add(
        const protocol::frames::Tabs& part);
    void reset();
    std::size_t pendingCount() const { return pending_.size(); }

private:
    std::vector<protocol::TerminalTabInfo> pending_;
    std::set<Uuid> ids_;
};

// The host's tabs created for the viewer's requests, so a repeated request creates nothing new.
class TabCreationLedger {
public:
    // The tab to answer `request` with. A repeated request answers its first tab while `isActive` holds
    // for it; a new one calls `create` only with capacity and while fewer than 4096 are remembered.
    std::optional<Uuid> answer(const Uuid& request, bool canServe, bool hasCapacity,
                               const std::function<bool(const Uuid&)>& isActive,
                               const std::function<std::optional<Uuid>()>& create);
    void clear() { created_.clear(); }
    std::size_t size() const { return created_.size(); }

private:
    std::map<Uuid, Uuid> created_;
};

// Runs `refresh` once, 60 ms after the first of any number of requests.
class CoalescedRefresh {
public:
    CoalescedRefresh(std::shared_ptr<Clock> clock, std::function<void()> refresh);
    ~CoalescedRefresh();
    CoalescedRefresh(const CoalescedRefresh&) = delete;
    CoalescedRefresh& operator=(const CoalescedRefresh&) = delete;

    void schedule();
    void cancel();
    bool isPending() const { return static_cast<bool>(cancel_); }

private:
    std::shared_ptr<Clock> clock_;
    std::function<void()> refresh_;
    std::function<void()> cancel_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexa::terminal
