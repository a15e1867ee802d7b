#pragma once
// The frame of a peer's own page: its glyph, name and status line (with the latency while a transport is
// live), the page's actions beside the header (below it when the width is short) and the content under
// it, in a column of at most the given width, centred. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transport/transport.h"

namespace vexa::dashboard::views {

class ConnectionLatencyLabel;

class MacPeerDetailPage : public Gtk::ScrolledWindow {
public:
    struct Frame {
        std::string name;
        std::string symbol;
        std::string status;  // a string key
        std::shared_ptr<transport::Transport> transport;
        std::optional<int> contentWidth;  // none: as wide as the page
        bool showsConnectionCard = false;
    };
    // The builders may return nothing. The actions are built once for each arrangement of the header.
    using Builder = std::function<Gtk::Widget*()>;
    MacPeerDetailPage(Frame frame, const Builder& actions, const Builder& content);

    const Frame& frame() const { return frame_; }
    // The column that holds the header and the content.
    Gtk::Box& column() { return column_; }
    // The status line's latency, only while a transport is live.
    ConnectionLatencyLabel* latency() const { return latency_; }

private:
    Gtk::Widget* makeHeader(bool wraps);

    Frame frame_;
    Gtk::Box column_{Gtk::Orientation::VERTICAL, 20};
    ConnectionLatencyLabel* latency_ = nullptr;
};

}  // namespace vexa::dashboard::views
