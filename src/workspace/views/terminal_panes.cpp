/*
 * Builds the GTK panes that each hold one terminal page, for a local shell or for a peer's shared
 * terminal, with the rules for their status text, corner badge and seen completions. Both panes
 * follow one path: the constructor builds the widgets and subscribes to the session and display,
 * and a notification runs refresh(), which recomputes the pane from current values instead of
 * applying a difference. refresh() first replaces the page if the display's revision has moved,
 * then gives it fresh inputs. Its last step hands the current completion to a
 * TerminalCompletionReader, which reports it as viewed once it has stayed unchanged for the
 * reader's delay. The status, badge and completion rules are free functions that touch no widget.
 */
#include "workspace/views/terminal_panes.h"

#include "base/strings.h"
#include "terminal/local_terminal_session.h"
#include "terminal/terminal_display.h"
#include "terminal/views/image_paste_feedback.h"
#include "terminal/views/terminal_status_view.h"
#include "terminal/views/terminal_web_view.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"

namespace vexa::workspace::views {

using Kind = protocol::TerminalState::Kind;

// --- completions ------------------------------------------------------------------------------------------

TerminalCompletionReader::TerminalCompletionReader(Mark markViewed, std::shared_ptr<Clock> clock)
    : markViewed_(std::move(markViewed)), clock_(clock ? std::move(clock) : Clock::system()) {}

// The scheduled callback captures this, so a pending one has to be cancelled before the reader
// goes. The exchange empties cancel_ before the call, so one schedule is cancelled at most once.
TerminalCompletionReader::~TerminalCompletionReader() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
}

// Starts the countdown for a completion and keeps it going while the same one stays in view. Being
// inactive counts as having no completion: a switch to another window cancels the countdown, and
// coming back starts the full delay again instead of resuming the rest.
void TerminalCompletionReader::update(std::optional<terminal::TerminalCompletion> completion, bool active) {
    std::optional<terminal::TerminalCompletion> key = active ? std::move(completion) : std::nullopt;
    // The panes call this on each refresh, so an equal key must leave the running timer alone;
    // restarting it here would put the report off as long as refreshes keep coming. It also keeps
    // a completion that was already reported from being scheduled again while it stays the key.
    if (key == key_) return;
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
    key_ = key;
    if (!key) return;
    // The completion is copied into the callback, so the report names the one the timer was
    // started for.
    cancel_ = clock_->schedule(delay, [this, seen = *key] {
        // Cleared before the report, since the timer is spent and markViewed_ may lead back into
        // update() through a pane's refresh; that call must not find an old cancel function.
        cancel_ = nullptr;
        if (markViewed_) markViewed_(seen);
    });
}

// Offers the shell's finished program while nobody has seen it. Once the session reports the
// completion as viewed the result turns to none, and the next refresh clears the reader's key with
// it.
std::optional<terminal::TerminalCompletion> shellCompletion(terminal::LocalTerminalSession& session, bool enabled) {
    if (!enabled || session.programStatus().get() != protocol::TerminalProgramStatus::done ||
        session.completionViewed())
        return std::nullopt;
    return terminal::TerminalCompletion{session.id(), session.statusStartedAt()};
}

// Looks up the tab the attachment shows in the peer's tab list and offers its completion if that
// program is done and not yet seen. A null attachment is how the pane says that its terminal is
// not being looked at. The result is also none when the attachment shows no tab or the list does
// not hold it.
std::optional<terminal::TerminalCompletion> attachmentCompletion(PeerSession& session, PeerAttachment* attachment) {
    if (!attachment || attachment->state().get().kind != Kind::active) return std::nullopt;
    // An error in drawing means the user cannot have read the result. A missing display does not
    // block the completion, only a display with an error does.
    if (auto display = attachment->display(); display && display->renderError().get()) return std::nullopt;
    const auto& shown = attachment->tabID().get();
    for (const auto& tab : session.terminals().remoteTerminalTabs().get()) {
        if (!shown || tab.id != *shown) continue;
        if (tab.status != protocol::TerminalProgramStatus::done) return std::nullopt;
        if (session.terminals().completionViewed(tab.id, tab.statusStartedAt)) return std::nullopt;
        return terminal::TerminalCompletion{tab.id, tab.statusStartedAt};
    }
    return std::nullopt;
}

// Checks everything again when the delay has run out, because the attachment may have changed tab
// or the program may have been restarted meanwhile. The start time is part of the match: a
// completion noted with start 10 is not marked when the list now has the same tab done with start
// 20, so the newer run stays unseen.
void markAttachmentCompletion(PeerSession& session, PeerAttachment& attachment,
                              const terminal::TerminalCompletion& completion) {
    if (attachment.state().get().kind != Kind::active || attachment.tabID().get() != completion.tabID) return;
    const auto& tabs = session.terminals().remoteTerminalTabs().get();
    const bool listed = std::any_of(tabs.begin(), tabs.end(), [&](const protocol::TerminalTabInfo& tab) {
        return tab.status == protocol::TerminalProgramStatus::done && tab.id == completion.tabID &&
               tab.statusStartedAt == completion.startedAt;
    });
    if (listed) session.terminals().markCompletionViewed(completion.tabID, completion.startedAt);
}

// --- rules ------------------------------------------------------------------------------------------------

RemoteHeaderStatus remoteHeaderStatus(const protocol::TerminalState& state,
                                      const std::optional<std::string>& renderError, bool tabsAvailable, bool tabsEmpty,
                                      bool selected) {
    using S = RemoteHeaderStatus;
    // A render error outranks the terminal's state, so it shows even over an active terminal or a
    // closed one with its own message.
    if (renderError) return {S::Kind::text, *renderError};
    switch (state.kind) {
        case Kind::idle:
        case Kind::active:
            // An empty list counts only when the list is available. With tabsAvailable false and
            // tabsEmpty true the header stays blank, as nothing is known about the peer's tabs
            // yet.
            if (tabsAvailable && tabsEmpty) return {S::Kind::text, localized("terminal.remote.sessions.empty")};
            return {};
        case Kind::opening:
            // Only the selected pane reports that it is opening. The kind is returned at once;
            // refresh() holds the text and spinner back until the progress delay has passed.
            if (selected) return {S::Kind::progress, localized("terminal.shell.connecting")};
            return {};
        case Kind::closed:
            // The message is shown as it stands, while shellPaneStatus() looks up the message of a
            // local shell through localized().
            return {S::Kind::text, state.message};
    }
    return {};
}

// Picks one badge at most, and the offer to take size control comes first: with canTakeSizeControl
// true, active true and inputAllowed false the result is fitToDevice, not viewOnly. A terminal
// that is not active gets no view-only badge, even when input is not allowed.
RemoteCornerBadge remoteCornerBadge(bool canTakeSizeControl, bool active, bool inputAllowed) {
    if (canTakeSizeControl) return RemoteCornerBadge::fitToDevice;
    if (active && !inputAllowed) return RemoteCornerBadge::viewOnly;
    return RemoteCornerBadge::none;
}

// A render error hides the closing message when both are present. None means that the pane hides
// its status label.
std::optional<std::string> shellPaneStatus(const protocol::TerminalState& state,
                                           const std::optional<std::string>& renderError) {
    if (renderError) return renderError;
    if (state.kind == Kind::closed) return localized(state.message);
    return std::nullopt;
}

// Used for the drawn chips and by chipLabels(), so both name a tab alike: its number and its
// title, put together by the localized format.
std::string tabChipLabel(const protocol::TerminalTabInfo& tab) {
    return localizedFormat("terminal.tab.number.title", {std::to_string(tab.number), tab.title});
}

namespace {

void pad(GtkWidget* widget, int horizontal, int vertical) {
    gtk_widget_set_margin_start(widget, horizontal);
    gtk_widget_set_margin_end(widget, horizontal);
    gtk_widget_set_margin_top(widget, vertical);
    gtk_widget_set_margin_bottom(widget, vertical);
}

// Returns a row with a floating reference; the container it is put into takes ownership.
GtkWidget* symbolLabel(const char* symbol, const std::string& text) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
    gtk_box_append(GTK_BOX(row), gtk_image_new_from_icon_name(ui::iconForSymbol(symbol).c_str()));
    gtk_box_append(GTK_BOX(row), gtk_label_new(text.c_str()));
    return row;
}

GtkWidget* statusLabel() {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_add_css_class(label, "vexa-callout");
    pad(label, 8, 8);
    return label;
}

// The window holding `widget` is the active one (true while it is in none yet).
bool windowIsActive(GtkWidget* widget) {
    GtkRoot* root = gtk_widget_get_root(widget);
    // A root that is not a GtkWindow counts as active too, as it has no activation to ask about.
    return !root || !GTK_IS_WINDOW(root) || gtk_window_is_active(GTK_WINDOW(root));
}

}  // namespace

// --- the local pane ---------------------------------------------------------------------------------------

ShellTerminalPane::ShellTerminalPane(std::shared_ptr<terminal::LocalTerminalSession> session,
                                     std::shared_ptr<Clock> clock)
    : session_(std::move(session)),
      display_(session_->display()),
      reader_(
          [weak = std::weak_ptr<terminal::LocalTerminalSession>(session_)](const terminal::TerminalCompletion& c) {
              // The session is held weakly, so the reader does not keep a closed shell alive and a
              // late report does nothing. The session marks completions by their start time, so
              // one without a start time is dropped here.
              auto s = weak.lock();
              if (s && c.startedAt) s->markCompletionViewed(*c.startedAt);
          },
          std::move(clock)) {
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Turns the floating reference into the pane's own, so the box stays valid when it is taken
    // out of a parent. The destructor gives this reference back.
    g_object_ref_sink(box_);
    gtk_widget_set_hexpand(box_, TRUE);
    gtk_widget_set_vexpand(box_, TRUE);
    status_ = statusLabel();
    gtk_widget_set_name(status_, "terminal.pane.status");
    gtk_box_append(GTK_BOX(box_), status_);
    overlay_ = gtk_overlay_new();
    gtk_widget_set_hexpand(overlay_, TRUE);
    gtk_widget_set_vexpand(overlay_, TRUE);
    // The page sits in this holder and not directly in the overlay, so rebuildTerminal() can
    // exchange it while the overlay and the image paste feedback attached to it stay in place.
    holder_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_overlay_set_child(GTK_OVERLAY(overlay_), holder_);
    gtk_box_append(GTK_BOX(box_), overlay_);
    feedback_ = std::make_unique<terminal::TerminalImagePasteFeedback>(GTK_OVERLAY(overlay_), display_);
    // Subscribed only after the status label and the holder exist, because refresh() uses them
    // without a check.
    observations_.push_back(session_->state().observe([this](const auto&) { refresh(); }));
    observations_.push_back(session_->changed().connect([this] { refresh(); }));
    observations_.push_back(session_->programStatus().observe([this](const auto&) { refresh(); }));
    observations_.push_back(display_->revision().observe([this](const auto&) { refresh(); }));
    observations_.push_back(display_->renderError().observe([this](const auto&) { refresh(); }));
    // Leaves the pane complete when the constructor returns, without waiting for a first
    // notification.
    refresh();
}

ShellTerminalPane::~ShellTerminalPane() {
    // The subscriptions go first so that no notification runs refresh() on a pane that is partly
    // torn down. The feedback and the page follow while the box that contains their widgets is
    // still held.
    observations_.clear();
    feedback_.reset();
    terminal_.reset();
    g_object_unref(box_);
}

// Selection reaches two places through refresh(): the page's isSelected input and the question
// whether a finished program counts as being looked at.
void ShellTerminalPane::setSelected(bool selected) {
    selected_ = selected;
    refresh();
}

void ShellTerminalPane::setWindowActive(bool active) {
    windowActive_ = active;
    refresh();
}

// Reads the label itself, so the result is what the last refresh() put there. The visibility asked
// for is the label's own flag, so the text is also returned while the whole pane is hidden behind
// another.
std::string ShellTerminalPane::statusText() const {
    return gtk_widget_get_visible(status_) ? gtk_label_get_text(GTK_LABEL(status_)) : "";
}

void ShellTerminalPane::rebuildTerminal() {
    // A reset display has a new page: a fresh container takes it.
    terminal_.reset();
    // Remembering the revision makes later refreshes keep this page until the display is reset
    // again.
    revision_ = display_->revision().get();
    terminal_ = std::make_unique<terminal::TerminalWebView>(display_, terminal::TerminalWebView::Inputs{});
    gtk_box_append(GTK_BOX(holder_), terminal_->widget());
}

void ShellTerminalPane::refresh() {
    // Has to come first: terminal_ is used below without a check, and the constructor's own
    // refresh relies on this comparison to create it.
    if (revision_ != display_->revision().get()) rebuildTerminal();
    const auto text = shellPaneStatus(session_->state().get(), display_->renderError().get());
    gtk_label_set_text(GTK_LABEL(status_), text ? text->c_str() : "");
    gtk_widget_set_visible(status_, text.has_value());
    terminal::TerminalWebView::Inputs inputs;
    inputs.isSelected = selected_;
    // A shell's own page takes its running state from its display.
    inputs.running = false;
    // Does not depend on selection, which goes to the page separately in isSelected. An active
    // shell in an unselected pane therefore still has takesInput set.
    inputs.takesInput = session_->state().get().kind == Kind::active;
    terminal_->update(inputs);
    // Deselecting the pane, a render error or an inactive window each end the countdown, so time
    // spent elsewhere does not count towards the delay. The window is checked twice: windowActive_
    // is what the owner last reported, windowIsActive() asks GTK at this moment.
    reader_.update(shellCompletion(*session_, selected_ && !display_->renderError().get()),
                   windowActive_ && windowIsActive(box_));
}

// --- the remote pane --------------------------------------------------------------------------------------

RemoteTerminalPane::RemoteTerminalPane(std::shared_ptr<PeerSession> session, std::shared_ptr<PeerAttachment> attachment,
                                       bool showsTabBar, std::shared_ptr<Clock> clock)
    : session_(std::move(session)),
      attachment_(std::move(attachment)),
      display_(attachment_->display()),
      showsTabBar_(showsTabBar),
      clock_(clock ? clock : Clock::system()),
      reader_(
          [weakSession = std::weak_ptr<PeerSession>(session_),
           weakAttachment = std::weak_ptr<PeerAttachment>(attachment_)](const terminal::TerminalCompletion& c) {
              // Both ends are needed to mark a completion, as the attachment's state and tab are
              // compared with the session's list. If either is gone, the report is dropped.
              auto s = weakSession.lock();
              auto a = weakAttachment.lock();
              if (s && a) markAttachmentCompletion(*s, *a, c);
          },
          clock_) {
    ui::installStyles();  // the chips' and badges' classes
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_ref_sink(box_);
    gtk_widget_set_name(box_, "terminal.remote.pane");
    gtk_widget_set_hexpand(box_, TRUE);
    gtk_widget_set_vexpand(box_, TRUE);

    tabBar_ = gtk_scrolled_window_new();
    // A long row of chips scrolls sideways instead of forcing the pane wider, and with no vertical
    // scrolling the bar is as tall as its chips.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(tabBar_), GTK_POLICY_AUTOMATIC, GTK_POLICY_NEVER);
    chips_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    pad(chips_, 8, 5);
    gtk_accessible_update_property(GTK_ACCESSIBLE(chips_), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   localized("terminal.shared.title").c_str(), -1);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(tabBar_), chips_);
    gtk_box_append(GTK_BOX(box_), tabBar_);

    statusLine_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_name(statusLine_, "terminal.remote.status");
    progress_ = gtk_spinner_new();
    gtk_widget_set_margin_start(progress_, 8);
    gtk_box_append(GTK_BOX(statusLine_), progress_);
    statusLabel_ = statusLabel();
    gtk_box_append(GTK_BOX(statusLine_), statusLabel_);
    gtk_box_append(GTK_BOX(box_), statusLine_);

    overlay_ = gtk_overlay_new();
    gtk_widget_set_hexpand(overlay_, TRUE);
    gtk_widget_set_vexpand(overlay_, TRUE);
    holder_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_overlay_set_child(GTK_OVERLAY(overlay_), holder_);
    // The fit button and the view-only badge share this corner; refresh() shows one of them at
    // most.
    GtkWidget* corner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_halign(corner, GTK_ALIGN_END);
    gtk_widget_set_valign(corner, GTK_ALIGN_START);
    pad(corner, 8, 8);
    fit_ = gtk_button_new();
    gtk_button_set_child(GTK_BUTTON(fit_),
                         symbolLabel("arrow.up.left.and.arrow.down.right", localized("terminal.fit.to.device")));
    gtk_widget_set_name(fit_, "terminal.fitToDevice");
    gtk_widget_add_css_class(fit_, "vexa-secondary-button");
    g_signal_connect(fit_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<RemoteTerminalPane*>(self)->attachment_->takeSizeControl();
                     }),
                     this);
    gtk_box_append(GTK_BOX(corner), fit_);
    viewOnly_ = symbolLabel("eye", localized("control.view.only"));
    gtk_widget_set_name(viewOnly_, "terminal.viewOnly");
    gtk_widget_add_css_class(viewOnly_, "vexa-capsule");
    gtk_widget_add_css_class(viewOnly_, "vexa-caption");
    pad(viewOnly_, 8, 4);
    gtk_box_append(GTK_BOX(corner), viewOnly_);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), corner);
    gtk_box_append(GTK_BOX(box_), overlay_);
    feedback_ = std::make_unique<terminal::TerminalImagePasteFeedback>(GTK_OVERLAY(overlay_), display_);

    auto refreshNow = [this] { refresh(); };
    observations_.push_back(attachment_->changed().connect(refreshNow));
    observations_.push_back(attachment_->state().observe([this](const auto&) { refresh(); }));
    observations_.push_back(display_->revision().observe([this](const auto&) { refresh(); }));
    observations_.push_back(display_->renderError().observe([this](const auto&) { refresh(); }));
    observations_.push_back(
        session_->terminals().remoteTerminalInputAllowed().observe([this](const auto&) { refresh(); }));
    observations_.push_back(session_->terminals().remoteTerminalTabs().observe([this](const auto&) { refresh(); }));
    observations_.push_back(
        session_->terminals().remoteTerminalTabsAvailable().observe([this](const auto&) { refresh(); }));
    observations_.push_back(session_->terminals().viewedCompletionsChanged().connect(refreshNow));
    // Whether the page gets a web link callback depends on this permission, so granting or
    // withdrawing it has to run refresh() for the page to follow.
    observations_.push_back(session_->browserAllowed().observe([this](const auto&) { refresh(); }));
    refresh();
}

RemoteTerminalPane::~RemoteTerminalPane() {
    // No notification may reach the pane from here on. The file sheet is a window of its own and
    // not a child of the box, so it has to be closed explicitly; left open, it would keep a close
    // handler that points to this pane.
    observations_.clear();
    closeFileSheet();
    feedback_.reset();
    if (auto cancel = std::exchange(cancelProgress_, nullptr)) cancel();
    // The display outlives this pane: its callbacks must not reach it.
    terminal_.reset();
    g_object_unref(box_);
}

void RemoteTerminalPane::setSelected(bool selected) {
    selected_ = selected;
    refresh();
}

void RemoteTerminalPane::setWindowActive(bool active) {
    windowActive_ = active;
    refresh();
}

std::vector<std::string> RemoteTerminalPane::chipLabels() const {
    std::vector<std::string> labels;
    // chipTabs_ is matched with the bar's visibility by rebuildTabBar(), so a hidden bar reports
    // no labels.
    if (!gtk_widget_get_visible(tabBar_)) return labels;
    for (const auto& tab : chipTabs_) labels.push_back(tabChipLabel(tab));
    return labels;
}

std::vector<RemoteTerminalPane::TabChip> RemoteTerminalPane::chips() const { return chipViews_; }

// The index refers to chipTabs_, the copy taken when the chips were drawn, so a press opens the
// tab its chip stood for even if the session's list has changed since. An index past the end is
// ignored.
void RemoteTerminalPane::pressChip(std::size_t index) {
    if (index < chipTabs_.size()) session_->terminals().openRemoteTab(chipTabs_[index]);
}

void RemoteTerminalPane::rebuildTerminal() {
    terminal_.reset();
    revision_ = display_->revision().get();
    // The callbacks handed to the page hold the attachment weakly and do not capture the pane.
    // They do not keep a closed attachment alive, and a late call finds nothing and returns.
    std::weak_ptr<PeerAttachment> weak = attachment_;
    terminal::TerminalWebView::Inputs inputs;
    inputs.onInput = [weak](const Bytes& bytes) {
        if (auto a = weak.lock()) a->sendInput(bytes);
    };
    inputs.onRemoteResize = [weak](int columns, int rows, int stableColumns, int stableRows) {
        if (auto a = weak.lock()) a->resize(columns, rows, stableColumns, stableRows);
    };
    // Ends the attachment with the display's render error as the reason, or with the general text
    // when there is no display or no error.
    inputs.onFailure = [weak] {
        auto a = weak.lock();
        if (!a) return;
        auto display = a->display();
        const auto error = display ? display->renderError().get() : std::nullopt;
        a->endWithFailure(error ? *error : localized("control.remote.ended"));
    };
    // The input, resize and failure callbacks are handed over here alone; the Inputs that
    // refresh() builds for update() do not set them.
    terminal_ = std::make_unique<terminal::TerminalWebView>(display_, std::move(inputs));
    gtk_box_append(GTK_BOX(holder_), terminal_->widget());
}

// Throws all chips away and makes them again from the session's list, on each refresh. Widget
// pointers taken from chips() before a refresh are therefore stale after it.
void RemoteTerminalPane::rebuildTabBar() {
    const auto& tabs = session_->terminals().remoteTerminalTabs().get();
    const bool shown = showsTabBar_ && session_->terminals().remoteTerminalTabsAvailable().get() && !tabs.empty();
    gtk_widget_set_visible(tabBar_, shown);
    while (GtkWidget* child = gtk_widget_get_first_child(chips_)) gtk_box_remove(GTK_BOX(chips_), child);
    // The views go before the status lines, because each view may hold a bare pointer to a status
    // line that chipStatus_ owns.
    chipViews_.clear();
    chipStatus_.clear();
    if (!shown) {
        chipTabs_.clear();
        return;
    }
    chipTabs_ = tabs;
    // The marked chip follows the tab of the peer's primary terminal, which is asked for here
    // instead of this pane's attachment_.
    const auto current = session_->terminals().primaryTerminal()->tabID().get();
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        const auto& tab = tabs[i];
        TabChip view;
        view.label = tabChipLabel(tab);
        view.current = current && *current == tab.id;
        GtkWidget* chip = gtk_button_new();
        view.button = chip;
        gtk_widget_add_css_class(chip, "flat");
        gtk_widget_add_css_class(chip, view.current ? "vexa-chip-current" : "vexa-chip");
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
        gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
        GtkWidget* label = gtk_label_new(view.label.c_str());
        gtk_widget_add_css_class(label, "vexa-chip-title");
        gtk_widget_add_css_class(label, "vexa-callout");
        gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
        gtk_box_append(GTK_BOX(row), label);
        view.accessibleLabel = localizedFormat("terminal.tab.number.title", {std::to_string(tab.number), tab.title});
        // Stays empty for a tab without a status or without an elapsed time; the chip then gets an
        // empty value text.
        std::string elapsed;
        if (tab.status) {
            const bool viewed = session_->terminals().completionViewed(tab.id, tab.statusStartedAt);
            // The status line of the sidebar: its colour, its live time, muted once the completion was seen.
            auto status = std::make_unique<terminal::TerminalStatusLineView>(terminal::TerminalStatusBadge::Style::full);
            status->set(*tab.status, tab.statusStartedAt, viewed);
            gtk_box_append(GTK_BOX(row), status->widget());
            view.accessibleLabel += ", " + terminal::displayTitle(*tab.status, viewed);
            elapsed = status->badge().elapsed.value_or("");
            // Taken before the ownership moves into chipStatus_. The object itself does not move
            // when that vector grows, so the pointer holds until the next rebuild.
            view.status = status.get();
            chipStatus_.push_back(std::move(status));
        }
        pad(row, 12, 7);
        gtk_button_set_child(GTK_BUTTON(chip), row);
        gtk_accessible_update_property(GTK_ACCESSIBLE(chip), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       view.accessibleLabel.c_str(), GTK_ACCESSIBLE_PROPERTY_VALUE_TEXT,
                                       elapsed.c_str(), -1);
        if (view.current) gtk_accessible_update_state(GTK_ACCESSIBLE(chip), GTK_ACCESSIBLE_STATE_SELECTED, TRUE, -1);
        // The click handler's one data pointer is taken by the pane, so the index travels on the
        // button. Chip 0 is stored as a null pointer and read back as 0, so the first chip needs
        // no special case.
        g_object_set_data(G_OBJECT(chip), "vexa-chip-index", GSIZE_TO_POINTER(i));
        g_signal_connect(chip, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer self) {
                             static_cast<RemoteTerminalPane*>(self)->pressChip(
                                 GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(button), "vexa-chip-index")));
                         }),
                         this);
        gtk_box_append(GTK_BOX(chips_), chip);
        // One view is added per tab in list order, so chips()[i], chipLabels()[i] and pressChip(i)
        // refer to the same tab.
        chipViews_.push_back(std::move(view));
    }
}

// Called by each refresh() while the terminal is opening, so repeated calls must not move the
// deadline. An opening first seen at 0 ms is due at 500 ms and a refresh at 200 ms changes
// nothing; a new display revision at 300 ms cancels that and makes it due at 800 ms.
void RemoteTerminalPane::showProgressLater() {
    // Each display revision waits its own 0.5 s; an opening that ends sooner shows nothing.
    if (progressDue_ && progressRevision_ == revision_) return;
    if (auto cancel = std::exchange(cancelProgress_, nullptr)) cancel();
    progressDue_ = true;
    progressShown_ = false;
    progressRevision_ = revision_;
    // Expires with the pane. The callback tests it before it touches any member, in addition to
    // the cancel in the destructor.
    std::weak_ptr<bool> alive = alive_;
    cancelProgress_ = clock_->schedule(std::chrono::milliseconds(500), [this, alive] {
        if (alive.expired()) return;
        cancelProgress_ = nullptr;
        // progressDue_ stays true, so the refresh below comes back into showProgressLater(),
        // returns early there and leaves this flag set. Clearing it here would start another wait
        // and hide the progress again.
        progressShown_ = true;
        refresh();
    });
}

void RemoteTerminalPane::refresh() {
    // The page must be the one for the current revision before anything else: terminal_ is used
    // unchecked further down, and showProgressLater() compares against revision_.
    if (revision_ != display_->revision().get()) rebuildTerminal();
    rebuildTabBar();

    const auto& state = attachment_->state().get();
    const bool inputAllowed = session_->terminals().remoteTerminalInputAllowed().get();
    const auto& tabs = session_->terminals().remoteTerminalTabs().get();
    status_ = remoteHeaderStatus(state, display_->renderError().get(),
                                 session_->terminals().remoteTerminalTabsAvailable().get(), tabs.empty(), selected_);
    if (status_.kind == RemoteHeaderStatus::Kind::progress) {
        showProgressLater();
    } else {
        // Any way out of the progress state ends the wait: the terminal opens or closes, drawing
        // fails, or the pane is deselected. Selecting a pane that is still opening therefore waits
        // the full half second again.
        if (auto cancel = std::exchange(cancelProgress_, nullptr)) cancel();
        progressDue_ = false;
        progressShown_ = false;
    }
    // During the wait the kind is already progress although nothing may show yet, so
    // progressShown_ has to agree as well. Errors and other texts appear at once.
    const bool textShown = status_.kind == RemoteHeaderStatus::Kind::text ||
                           (status_.kind == RemoteHeaderStatus::Kind::progress && progressShown_);
    gtk_label_set_text(GTK_LABEL(statusLabel_), textShown ? status_.text.c_str() : "");
    gtk_widget_set_visible(statusLabel_, textShown);
    gtk_widget_set_visible(progress_, progressShown_);
    if (progressShown_) gtk_spinner_start(GTK_SPINNER(progress_));
    else gtk_spinner_stop(GTK_SPINNER(progress_));
    // The text's condition is enough for the whole line, since the spinner shows only together
    // with its text.
    gtk_widget_set_visible(statusLine_, textShown);

    badge_ = remoteCornerBadge(attachment_->canTakeSizeControl(), state.kind == Kind::active, inputAllowed);
    gtk_widget_set_visible(fit_, badge_ == RemoteCornerBadge::fitToDevice);
    gtk_widget_set_visible(viewOnly_, badge_ == RemoteCornerBadge::viewOnly);

    terminal::TerminalWebView::Inputs inputs;
    inputs.isSelected = selected_;
    // Typing needs both an active terminal and the peer's permission. Active without permission
    // gives false here and the view-only badge above, unless size control can be taken.
    inputs.running = state.kind == Kind::active && inputAllowed;
    inputs.takesInput = inputs.running;
    // Web links only while the peer lets this computer use its browser; off in the page otherwise.
    if (links_.openURL && session_->browserAllowed().get()) inputs.onOpenURL = links_.openURL;
    inputs.fileLinks = fileLinks();
    inputs.imagePasteSession = imagePaste_;
    terminal_->update(inputs);
    // An open file sheet is modal over the terminal, so a program that finishes behind it is not
    // counted as seen. Passing null gives no completion, which stops the countdown.
    reader_.update(attachmentCompletion(*session_, selected_ && !fileSheet_ ? attachment_.get() : nullptr),
                   windowActive_ && windowIsActive(box_));
}

void RemoteTerminalPane::setLinks(RemotePaneLinks links) {
    links_ = std::move(links);
    // Replaced on each call, with an empty subscription when the new links have no change signal,
    // so the pane follows the current links only.
    linksChanged_ = links_.changed ? links_.changed->connect([this] { refresh(); }) : Subscription();
    refresh();
}

void RemoteTerminalPane::setImagePasteSession(std::shared_ptr<terminal::TerminalImagePasteSession> session) {
    imagePaste_ = std::move(session);
    refresh();
}

// Asked for again on each refresh, so that a change announced by the links reaches the page. None
// when the links have no maker for file links.
std::optional<terminal::TerminalFileLinks> RemoteTerminalPane::fileLinks() {
    if (!links_.fileLinks) return std::nullopt;
    // The opener captures this and is handed out of the pane, where it may be kept longer than the
    // pane lives; the expired token then turns the call into nothing.
    std::weak_ptr<bool> alive = alive_;
    // A path that maps to a shared folder goes to the embedding view when it takes one, else to this
    // pane's own sheet.
    auto open = links_.onOpenFile ? links_.onOpenFile : RemotePaneLinks::OpenLocation([this, alive](std::any location) {
        if (!alive.expired()) showFileSheet(std::move(location));
    });
    return links_.fileLinks(std::move(open));
}

void RemoteTerminalPane::showFileSheet(std::any location) {
    // One sheet per pane: opening a second path closes the first sheet and forgets its location.
    closeFileSheet();
    auto* root = gtk_widget_get_root(box_);
    // Runs before the location is moved into fileLocation_ below, as the browser needs it intact.
    GtkWidget* content = links_.makeFileBrowser ? links_.makeFileBrowser(location) : nullptr;
    if (!content) {
        // No file browser to show yet: the sheet says where the path is.
        content = gtk_label_new(localized("files.sharing.title").c_str());
        pad(content, 24, 24);
    }
    fileSheet_ = gtk_window_new();
    gtk_widget_set_name(fileSheet_, "terminal.fileBrowser.sheet");
    gtk_window_set_modal(GTK_WINDOW(fileSheet_), TRUE);
    // A pane that is in no window yet still gets its sheet, only without a parent window.
    if (root && GTK_IS_WINDOW(root)) gtk_window_set_transient_for(GTK_WINDOW(fileSheet_), GTK_WINDOW(root));
    gtk_window_set_default_size(GTK_WINDOW(fileSheet_), 640, 440);
    gtk_window_set_child(GTK_WINDOW(fileSheet_), content);
    fileLocation_ = std::move(location);
    // Closing the sheet forgets the location.
    g_signal_connect(fileSheet_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                         static_cast<RemoteTerminalPane*>(self)->closeFileSheet();
                         // TRUE stops GTK's own handling of the close request, because
                         // closeFileSheet() has already destroyed the window.
                         return TRUE;
                     }),
                     this);
    gtk_window_present(GTK_WINDOW(fileSheet_));
    // With fileSheet_ now set, this refresh withdraws the completion from the reader.
    refresh();
}

void RemoteTerminalPane::closeFileSheet() {
    // Emptied before the window is destroyed, so a second call finds nothing to close. With no
    // sheet open the call just forgets the location, which lets the destructor and showFileSheet()
    // call it without asking first.
    GtkWidget* sheet = std::exchange(fileSheet_, nullptr);
    fileLocation_.reset();
    if (!sheet) return;
    g_signal_handlers_disconnect_by_data(sheet, this);
    gtk_window_destroy(GTK_WINDOW(sheet));
}

}  // namespace vexa::workspace::views
