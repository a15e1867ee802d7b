#include "agent/views/command_approval_window.h"

#include "base/main_loop.h"
#include "base/strings.h"
#include "guest/bundle_identity.h"
#include "platform/input/gtk_local_windows.h"
#include "ui/widgets.h"

namespace vexa::agent::views {

namespace {

constexpr int width = 490;
constexpr int padding = 20;

class ApprovalWindow : public CommandApprovalWindow {
public:
    ApprovalWindow(const Glib::RefPtr<Gtk::Application>& application, std::shared_ptr<Clock> clock,
                   const CommandApprovalPanel::Shown& shown)
        : clock_(std::move(clock)), deadline_(shown.deadline), answer_(shown.answer), closed_(shown.closedByUser) {
        window_.set_title(guest::appDisplayName());
        window_.set_resizable(false);
        window_.set_default_size(width, -1);
        if (application) application->add_window(window_);

        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
        box->set_margin(padding);
        box->set_size_request(width - 2 * padding, -1);
        auto* title = Gtk::make_managed<Gtk::Label>(shown.request.title);
        title->add_css_class("vexa-headline");
        title->set_halign(Gtk::Align::START);
        title->set_wrap(true);
        title->set_max_width_chars(1);
        title->set_xalign(0);
        box->append(*title);

        if (!shown.request.rows.empty()) {
            auto* grid = Gtk::make_managed<Gtk::Grid>();
            grid->set_column_spacing(12);
            grid->set_row_spacing(8);
            int row = 0;
            for (const auto& entry : shown.request.rows) {
                auto* label = Gtk::make_managed<Gtk::Label>(entry.label);
                label->add_css_class("dim-label");
                label->set_halign(Gtk::Align::END);
                label->set_valign(Gtk::Align::BASELINE);
                auto* value = Gtk::make_managed<Gtk::Label>(entry.value);
                value->set_halign(Gtk::Align::START);
                value->set_hexpand(true);
                value->set_selectable(true);
                value->set_wrap(true);
                value->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
                value->set_max_width_chars(1);  // fills the column the fixed width leaves, no more
                value->set_lines(3);
                value->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
                value->set_tooltip_text(entry.value);
                value->set_xalign(0);
                grid->attach(*label, 0, row);
                grid->attach(*value, 1, row);
                ++row;
            }
            box->append(*grid);
        }
        if (!shown.request.note.empty()) {
            auto* note = Gtk::make_managed<Gtk::Label>(shown.request.note);
            note->add_css_class("dim-label");
            note->set_selectable(true);
            note->set_wrap(true);
            note->set_max_width_chars(1);
            note->set_xalign(0);
            box->append(*note);
        }

        auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        countdown_.add_css_class("vexa-footnote");
        countdown_.add_css_class("numeric");
        countdown_.add_css_class("dim-label");
        countdown_.set_hexpand(true);
        countdown_.set_name("command.countdown");
        countdown_.set_halign(Gtk::Align::START);
        buttons->append(countdown_);
        auto* cancel = Gtk::make_managed<Gtk::Button>(localized("action.cancel"));
        auto* allow = Gtk::make_managed<Gtk::Button>(localized("command.allow"));
        ui::identify(*cancel, "command.cancel", localized("action.cancel"));
        ui::identify(*allow, "command.allow", localized("command.allow"));
        cancel->signal_clicked().connect([this] { answer(false); });
        allow->signal_clicked().connect([this] { answer(true); });
        buttons->append(*cancel);
        buttons->append(*allow);
        box->append(*buttons);
        window_.set_child(*box);

        // Escape refuses; nothing answers on Return by itself.
        auto keys = Gtk::EventControllerKey::create();
        keys->signal_key_pressed().connect(
            [this](guint key, guint, Gdk::ModifierType) {
                if (key != GDK_KEY_Escape) return false;
                answer(false);
                return true;
            },
            false);
        window_.add_controller(keys);
        window_.signal_close_request().connect(
            [this] {
                if (!closing_) {
                    closing_ = true;
                    if (closed_) closed_();
                }
                return false;
            },
            false);

        redraw();
        timer_.start(std::chrono::seconds(1), true, [this] { redraw(); });
        window_.set_focus(*cancel);
        // Only the person at this computer answers: a remote viewer's injected clicks and keys never reach it.
        platform::input::protectWindow(window_.gobj());
        window_.present();
    }

    ~ApprovalWindow() override {
        timer_.stop();
        closing_ = true;
        window_.destroy();
    }

    void close() override {
        timer_.stop();
        closing_ = true;
        window_.set_visible(false);
    }

private:
    void answer(bool yes) {
        // Answering ends the request, which closes the window through `close`.
        if (auto answer = answer_) answer(yes);
    }
    void redraw() {
        const auto left = CommandApprovalPanel::secondsLeft(deadline_, clock_->continuousNow());
        countdown_.set_text(localizedFormat("command.autoclose", {std::to_string(left)}));
    }

    std::shared_ptr<Clock> clock_;
    Duration deadline_;
    std::function<void(bool)> answer_;
    std::function<void()> closed_;
    Gtk::Window window_;
    Gtk::Label countdown_;
    MainTimer timer_;
    bool closing_ = false;
};

}  // namespace

CommandApprovalPanel::Presenter approvalWindowPresenter(Glib::RefPtr<Gtk::Application> application,
                                                        std::shared_ptr<Clock> clock) {
    return [application, clock](const CommandApprovalPanel::Shown& shown) -> std::unique_ptr<CommandApprovalWindow> {
        return std::make_unique<ApprovalWindow>(application, clock, shown);
    };
}

}  // namespace vexa::agent::views
