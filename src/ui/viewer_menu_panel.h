#pragma once
// A panel of the viewer's menus: a header (an optional back button, the title, a close button) above the
// caller's entries, either as a menu of a given height whose header scrolls with its entries or as the
// paste history, whose list is as tall as its content up to a limit. Escape runs the close action, as the
// close button does. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>

namespace vexa::ui {

struct ViewerMenuLayout {
    enum class Kind { menu, pasteHistory };
    Kind kind = Kind::menu;
    std::string titleKey;  // menu only; the paste history has its own title
    int height = 0;        // menu only: the panel's natural height

    static ViewerMenuLayout menu(std::string titleKey, int height) { return {Kind::menu, std::move(titleKey), height}; }
    static ViewerMenuLayout pasteHistory() { return {Kind::pasteHistory, {}, 0}; }
};

// A full-width entry of a panel: the title (a text key) after its symbol, at least 44 tall.
class ViewerMenuAction : public Gtk::Button {
public:
    ViewerMenuAction(const std::string& titleKey, const std::string& symbol, const std::string& id,
                     std::function<void()> perform);
};

class ViewerMenuBackButton : public Gtk::Button {
public:
    ViewerMenuBackButton(const std::string& labelKey, const std::string& id, std::function<void()> action);
};

class ViewerMenuPanel : public Gtk::Widget {
public:
    struct Back {
        std::string labelKey;
        std::string id;
        std::function<void()> action;
    };
    // `textScale`: the desktop's text scaling, which sizes the paste history at accessibility sizes.
    ViewerMenuPanel(ViewerMenuLayout layout, std::optional<Back> back, const std::string& closeID,
                    std::function<void()> close, Gtk::Widget& content, std::optional<double> textScale = {});
    ~ViewerMenuPanel() override;

    Gtk::Label& title() { return *title_; }
    Gtk::Button& closeButton() { return *closeButton_; }
    Gtk::Button* backButton() { return backButton_; }
    // The paste history's list; null for a menu.
    Gtk::ScrolledWindow* list() { return list_; }
    // The entries' natural height at the last layout; none before it.
    std::optional<int> contentHeight() const { return contentHeight_; }

    static constexpr int idealWidth = 320;
    static constexpr int historyListLimit = 264;

protected:
    Gtk::SizeRequestMode get_request_mode_vfunc() const override;
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                       int& naturalBaseline) const override;
    void size_allocate_vfunc(int width, int height, int baseline) override;

private:
    void release();
    int listLimit() const;

    ViewerMenuLayout layout_;
    std::function<void()> close_;
    double scale_ = 1;
    Gtk::Widget* body_ = nullptr;
    Gtk::Label* title_ = nullptr;
    Gtk::Button* closeButton_ = nullptr;
    Gtk::Button* backButton_ = nullptr;
    Gtk::ScrolledWindow* list_ = nullptr;
    Gtk::Widget* content_ = nullptr;
    std::optional<int> contentHeight_;
};

}  // namespace vexa::ui
