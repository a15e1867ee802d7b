// What a screen reader can name, read back from GTK's accessibility backend for tests (GTK_A11Y=test):
// every shown control of a window or popover that has no name. GTK 4.8's bridge names an element by its
// label property, else by the label properties of the elements its labelled-by relation names (the button
// inside a menu button by the menu button's name); a button whose child is a box, or a label set as its
// child, an expander, a switch or an entry gets none of its own. No test-framework calls here.
#pragma once

#include <gtk/gtk.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vexa::ui::testing {

namespace names_detail {

inline bool isControl(GtkAccessibleRole role) {
    switch (role) {
        case GTK_ACCESSIBLE_ROLE_BUTTON:
        case GTK_ACCESSIBLE_ROLE_CHECKBOX:
        case GTK_ACCESSIBLE_ROLE_COMBO_BOX:
        case GTK_ACCESSIBLE_ROLE_LINK:
        case GTK_ACCESSIBLE_ROLE_MENU_ITEM:
        case GTK_ACCESSIBLE_ROLE_MENU_ITEM_CHECKBOX:
        case GTK_ACCESSIBLE_ROLE_MENU_ITEM_RADIO:
        case GTK_ACCESSIBLE_ROLE_RADIO:
        case GTK_ACCESSIBLE_ROLE_SEARCH_BOX:
        case GTK_ACCESSIBLE_ROLE_SLIDER:
        case GTK_ACCESSIBLE_ROLE_SPIN_BUTTON:
        case GTK_ACCESSIBLE_ROLE_SWITCH:
        case GTK_ACCESSIBLE_ROLE_TEXT_BOX:
            return true;
        default:
            return false;
    }
}

// The element's own label property, empty when it has none.
inline std::string labelOf(GtkAccessible* accessible) {
    if (!gtk_test_accessible_has_property(accessible, GTK_ACCESSIBLE_PROPERTY_LABEL)) return {};
    // The check answers with the value it found whenever that differs from the one asked for.
    char* found = gtk_test_accessible_check_property(accessible, GTK_ACCESSIBLE_PROPERTY_LABEL, "");
    std::string label = found ? found : "";
    g_free(found);
    return label;
}

inline void collect(GtkWidget* widget, std::vector<GtkWidget*>& all) {
    all.push_back(widget);
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        collect(child, all);
}

inline std::string address(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// The name the bridge gives: the label property, else those of the elements labelling it; the button
// inside a menu button that has neither is read by the menu button's name.
inline std::string nameOf(GtkWidget* widget, const std::map<std::string, GtkWidget*>& known) {
    auto* accessible = GTK_ACCESSIBLE(widget);
    std::string name = labelOf(accessible);
    if (name.empty() && !gtk_test_accessible_has_relation(accessible, GTK_ACCESSIBLE_RELATION_LABELLED_BY)) {
        GtkWidget* parent = gtk_widget_get_parent(widget);
        return parent && GTK_IS_MENU_BUTTON(parent) ? nameOf(parent, known) : name;
    }
    if (!name.empty()) return name;
    // The relation is told as "<type><0x…>" for each element it names.
    char* told = gtk_test_accessible_check_relation(accessible, GTK_ACCESSIBLE_RELATION_LABELLED_BY, nullptr);
    const std::string list = told ? told : "";
    g_free(told);
    // Read by hand: g++ 12 warns of <regex>'s own internals under the sanitizers' optimisation.
    for (std::size_t at = list.find("<0x"); at != std::string::npos; at = list.find("<0x", at + 1)) {
        const std::size_t end = list.find('>', at);
        if (end == std::string::npos) break;
        const std::string address = list.substr(at + 1, end - at - 1);
        if (address.find_first_not_of("0123456789abcdefABCDEFx") != std::string::npos) continue;
        if (auto found = known.find(address); found != known.end()) name += labelOf(GTK_ACCESSIBLE(found->second));
    }
    return name;
}

inline bool hidden(GtkAccessible* accessible) {
    if (!gtk_test_accessible_has_state(accessible, GTK_ACCESSIBLE_STATE_HIDDEN)) return false;
    // The check answers nothing when the state holds the value asked for.
    char* other = gtk_test_accessible_check_state(accessible, GTK_ACCESSIBLE_STATE_HIDDEN, TRUE);
    const bool isHidden = !other;
    g_free(other);
    return isHidden;
}

// Shown to the person: mapped, drawn with some size, and in no part hidden from accessibility. GTK's own
// file chooser names its own parts (or not): it is none of ours.
inline bool shown(GtkWidget* widget) {
    if (!gtk_widget_get_mapped(widget) || gtk_widget_get_width(widget) <= 0 || gtk_widget_get_height(widget) <= 0)
        return false;
    for (GtkWidget* w = widget; w; w = gtk_widget_get_parent(w))
        if (hidden(GTK_ACCESSIBLE(w)) || GTK_IS_FILE_CHOOSER_WIDGET(w) ||
            gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(w)) == GTK_ACCESSIBLE_ROLE_PRESENTATION)
            return false;
    return true;
}

inline std::string where(GtkWidget* widget) {
    std::string trail = G_OBJECT_TYPE_NAME(widget);
    if (const char* name = gtk_widget_get_name(widget);
        name && *name && name != std::string(G_OBJECT_TYPE_NAME(widget)))
        trail += " \"" + std::string(name) + "\"";
    int named = 0;
    for (GtkWidget* w = gtk_widget_get_parent(widget); w && named < 3; w = gtk_widget_get_parent(w)) {
        const char* name = gtk_widget_get_name(w);
        if (name && *name && name != std::string(G_OBJECT_TYPE_NAME(w))) {
            trail += " in \"" + std::string(name) + "\"";
            ++named;
        }
    }
    return trail;
}

}  // namespace names_detail

// True when GTK's accessibility backend for tests runs, so that what a screen reader is told can be read.
inline bool accessibleNamesReadable() {
    GtkWidget* probe = gtk_label_new("probe");
    g_object_ref_sink(probe);
    const bool readable = names_detail::labelOf(GTK_ACCESSIBLE(probe)) == "probe";
    g_object_unref(probe);
    return readable;
}

// Each shown control under `root` without a name, by its type, its widget name and the names of the
// widgets around it.
inline std::vector<std::string> unnamedControls(GtkWidget* root) {
    using namespace names_detail;
    std::vector<GtkWidget*> all;
    collect(root, all);
    std::map<std::string, GtkWidget*> known;
    for (auto* w : all) known[address(w)] = w;
    std::vector<std::string> missing;
    for (auto* w : all)
        if (shown(w) && isControl(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(w))) && nameOf(w, known).empty())
            missing.push_back(where(w));
    return missing;
}

// Every control shown while it lives is read once the loop has nothing more urgent to do after the
// control maps, and every window shown when `unnamed` is asked for is read again: what a test shows of
// any window, sheet or popover is checked without the test naming each one. Main thread only.
class NamesWatch {
public:
    NamesWatch() {
        g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
        hook_ =
            g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, &NamesWatch::mapped, this, nullptr);
    }
    ~NamesWatch() {
        g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), hook_);
        for (auto* pending : pending_) pending->watch = nullptr;
    }
    NamesWatch(const NamesWatch&) = delete;
    NamesWatch& operator=(const NamesWatch&) = delete;

    // False when the backend that tells names is not GTK's one for tests (set GTK_A11Y=test).
    bool readable() const { return accessibleNamesReadable(); }
    // Each unnamed control seen, once.
    std::vector<std::string> unnamed() {
        GListModel* toplevels = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
            auto* window = GTK_WIDGET(g_list_model_get_item(toplevels, i));
            if (gtk_widget_get_mapped(window))
                for (auto& fault : unnamedControls(window)) note(fault);
            g_object_unref(window);
        }
        return faults_;
    }

private:
    struct Pending {
        NamesWatch* watch;
        GWeakRef control;
    };
    static gboolean mapped(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
        auto* widget = GTK_WIDGET(g_value_get_object(&values[0]));
        if (!names_detail::isControl(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(widget)))) return TRUE;
        auto* watch = static_cast<NamesWatch*>(data);
        auto* pending = new Pending{watch, {}};
        g_weak_ref_init(&pending->control, widget);
        watch->pending_.insert(pending);
        g_idle_add_full(G_PRIORITY_LOW, &NamesWatch::read, pending, nullptr);
        return TRUE;
    }
    static gboolean read(gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        if (auto* object = g_weak_ref_get(&pending->control)) {
            auto* widget = GTK_WIDGET(object);
            if (pending->watch && names_detail::shown(widget)) {
                std::vector<GtkWidget*> all;
                names_detail::collect(GTK_WIDGET(gtk_widget_get_native(widget)), all);
                std::map<std::string, GtkWidget*> known;
                for (auto* w : all) known[names_detail::address(w)] = w;
                if (names_detail::nameOf(widget, known).empty()) pending->watch->note(names_detail::where(widget));
            }
            g_object_unref(object);
        }
        if (pending->watch) pending->watch->pending_.erase(pending);
        g_weak_ref_clear(&pending->control);
        delete pending;
        return G_SOURCE_REMOVE;
    }
    void note(const std::string& fault) {
        if (seen_.insert(fault).second) faults_.push_back(fault);
    }

    gulong hook_ = 0;
    std::set<Pending*> pending_;
    std::set<std::string> seen_;
    std::vector<std::string> faults_;
};

}  // namespace vexa::ui::testing
