/*
 * Answers which displays can be shared, what state one is in, and whether the screens sleep, and
 * wakes them. The public queries branch to the compositor's functions in a Wayland session;
 * otherwise each opens its own X11Connection for the length of the call. Nothing is cached between
 * calls, so an id from shareableDisplays is checked afresh by displayState. The RandR helpers wait
 * for the server's replies and turn a failed reply into an empty result.
 */
#include "platform/capture/x11_displays.h"

#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "platform/capture/mutter_desktop.h"
#include "platform/capture/x11_connection.h"
#include "platform/glib/handles.h"

namespace vexa::platform::capture {

std::optional<Point> GuestScreenDisplay::normalizedPoint(Point p) const {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
    // Written as negated comparisons so that a NaN size is turned away too.
    if (!(bounds.width > 0) || !(bounds.height > 0)) return std::nullopt;
    // The far edges are excluded, so a point on the border of two adjoining displays belongs to
    // one: with x 1920 and width 1920, 1920 is inside and 3840 is not. The point 2880 gives 0.5.
    if (p.x < bounds.x || p.x >= bounds.x + bounds.width || p.y < bounds.y || p.y >= bounds.y + bounds.height)
        return std::nullopt;
    return Point{(p.x - bounds.x) / bounds.width, (p.y - bounds.y) / bounds.height};
}

std::optional<Point> GuestScreenDisplay::screenPoint(Point u) const {
    if (!std::isfinite(u.x) || !std::isfinite(u.y) || u.x < 0 || u.x > 1 || u.y < 0 || u.y > 1) return std::nullopt;
    const double maxX = bounds.x + bounds.width, maxY = bounds.y + bounds.height;
    if (!std::isfinite(bounds.x) || !std::isfinite(bounds.y) || !std::isfinite(maxX) || !std::isfinite(maxY))
        return std::nullopt;
    // From a size of one upwards, the clamp to maxX - 1 cannot land before the near edge.
    if (!(bounds.width >= 1) || !(bounds.height >= 1)) return std::nullopt;
    // A unit value of 1 is accepted but would name the first pixel past the display: at x 0 and
    // width 1920 it gives min(1919, 1920) = 1919, while 0.5 gives 960.
    return Point{std::min(maxX - 1, bounds.x + u.x * bounds.width), std::min(maxY - 1, bounds.y + u.y * bounds.height)};
}

// Walks both names in step, comparing digit runs as numbers and other characters without regard to
// case. "DP-2" comes before "DP-10" because its number has fewer digits.
bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])),
                   db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            // Leading zeros are skipped, so "007" equals "7". In a run of zeros the search finds
            // nothing or a place beyond the run; the clamp to the run's end then leaves a number
            // of length zero.
            auto si = a.find_first_not_of('0', i), sj = b.find_first_not_of('0', j);
            si = std::min(si == std::string::npos ? ei : si, ei);
            sj = std::min(sj == std::string::npos ? ej : sj, ej);
            // More significant digits mean a larger number, and equal lengths compare as text. No
            // integer is built, so a long run cannot overflow.
            if (ei - si != ej - sj) return ei - si < ej - sj;
            const int c = a.compare(si, ei - si, b, sj, ej - sj);
            if (c != 0) return c < 0;
            i = ei;
            j = ej;
            continue;
        }
        const int ca = std::tolower(static_cast<unsigned char>(a[i])),
                  cb = std::tolower(static_cast<unsigned char>(b[j]));
        if (ca != cb) return ca < cb;
        ++i;
        ++j;
    }
    // One name is used up: the one with less left sorts first, and equal remainders are not less.
    return a.size() - i < b.size() - j;
}

void sortDisplayOptions(std::vector<GuestScreenDisplayOption>& options) {
    std::stable_sort(options.begin(), options.end(), [](const auto& l, const auto& r) {
        if (l.isMain != r.isMain) return l.isMain;
        if (naturalLess(l.name, r.name)) return true;
        if (naturalLess(r.name, l.name)) return false;
        // The id decides between identical names, which keeps their order the same from call to
        // call.
        return l.name == r.name && l.id < r.id;
    });
}

namespace {

struct OutputInfo {
    bool connected = false;
    // None when the output has no CRTC, its query fails, or its size is zero.
    std::optional<Rect> crtc;
    std::string name;
};

std::optional<OutputInfo> outputInfo(xcb_connection_t* c, xcb_randr_output_t output) {
    const glib::MallocPtr<xcb_randr_get_output_info_reply_t> info(
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME), nullptr));
    if (!info) return std::nullopt;
    OutputInfo out;
    out.connected = info->connection == XCB_RANDR_CONNECTION_CONNECTED;
    // The name in the reply has no terminating NUL, so its length is passed; the copy outlives the
    // reply.
    out.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                    std::size_t(xcb_randr_get_output_info_name_length(info.get())));
    if (info->crtc != XCB_NONE) {
        const glib::MallocPtr<xcb_randr_get_crtc_info_reply_t> crtc(
            xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, info->crtc, XCB_CURRENT_TIME), nullptr));
        if (crtc && crtc->width > 0 && crtc->height > 0)
            out.crtc = Rect{double(crtc->x), double(crtc->y), double(crtc->width), double(crtc->height)};
    }
    return out;
}

std::vector<xcb_randr_output_t> outputs(xcb_connection_t* c, xcb_window_t root) {
    std::vector<xcb_randr_output_t> list;
    // The "current" request returns the configuration the server already holds, without the slow
    // probing of the hardware that the plain request can cause.
    const glib::MallocPtr<xcb_randr_get_screen_resources_current_reply_t> res(
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    if (!res) return list;
    const auto* o = xcb_randr_get_screen_resources_current_outputs(res.get());
    // The array lies inside the reply, which is freed on return, hence the copy.
    list.assign(o, o + xcb_randr_get_screen_resources_current_outputs_length(res.get()));
    return list;
}

xcb_randr_output_t primaryOutput(xcb_connection_t* c, xcb_window_t root) {
    const glib::MallocPtr<xcb_randr_get_output_primary_reply_t> p(
        xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr));
    // XCB_NONE equals no listed output, so without a primary no option is marked main.
    return p ? p->output : xcb_randr_output_t(XCB_NONE);
}

bool blanked(xcb_connection_t* c, xcb_window_t root) {
    bool asleep = false;
    if (const glib::MallocPtr<xcb_screensaver_query_info_reply_t> info{
            xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root), nullptr)})
        asleep = info->state == XCB_SCREENSAVER_STATE_ON;
    const auto* dpms = xcb_get_extension_data(c, &xcb_dpms_id);
    // A request for an extension the server lacks would shut down the whole connection, so
    // presence is tested first.
    if (!asleep && dpms && dpms->present) {
        if (const glib::MallocPtr<xcb_dpms_info_reply_t> info{xcb_dpms_info_reply(c, xcb_dpms_info(c), nullptr)})
            asleep = info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON;
    }
    return asleep;
}

}  // namespace

namespace {

// A Wayland session's X server (Xwayland) sees none of the desktop: its compositor's monitors stand in.
std::vector<GuestScreenDisplayOption> waylandDisplays() {
    std::vector<GuestScreenDisplayOption> options;
    // Sleeping screens give an empty list, as on the X11 path.
    if (waylandScreensAsleep()) return options;
    for (const auto& monitor : waylandMonitors())
        options.push_back({waylandDisplayID(monitor.connector), monitor.connector, monitor.isMain});
    sortDisplayOptions(options);
    return options;
}

DisplayState waylandDisplayState(std::uint32_t id) {
    for (const auto& monitor : waylandMonitors()) {
        // The id is derived from the connector name, so it is computed again for each monitor. An
        // unknown id falls through to offline, even while the screens sleep.
        if (waylandDisplayID(monitor.connector) != id) continue;
        if (waylandScreensAsleep()) return {DisplayCondition::asleep, {}};
        return {DisplayCondition::awake, monitor.bounds};
    }
    return {};
}

}  // namespace

std::vector<GuestScreenDisplayOption> shareableDisplays() {
    if (isWaylandSession()) return waylandDisplays();
    X11Connection x;
    std::vector<GuestScreenDisplayOption> options;
    if (!x.connection()) return options;
    if (blanked(x.connection(), x.root())) return options;
    const auto primary = primaryOutput(x.connection(), x.root());
    for (const auto output : outputs(x.connection(), x.root())) {
        const auto info = outputInfo(x.connection(), output);
        // An output needs a monitor and a CRTC with a size; otherwise there is no area to capture.
        if (!info || !info->connected || !info->crtc) continue;
        if (std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.id == output; })) continue;
        options.push_back({output, info->name, output == primary});
    }
    sortDisplayOptions(options);
    return options;
}

DisplayState displayState(std::uint32_t id) {
    if (id == 0) return {};
    if (isWaylandSession()) return waylandDisplayState(id);
    X11Connection x;
    if (!x.connection()) return {};
    const auto list = outputs(x.connection(), x.root());
    // The id comes from the caller, so it has to be among the present outputs before the server is
    // asked about it.
    if (std::find(list.begin(), list.end(), id) == list.end()) return {};
    const auto info = outputInfo(x.connection(), id);
    if (!info || !info->connected) return {};
    // Tested before sleep: a connected output without a CRTC is inactive even while the screens
    // are blanked.
    if (!info->crtc) return {DisplayCondition::inactive, {}};
    if (blanked(x.connection(), x.root())) return {DisplayCondition::asleep, {}};
    return {DisplayCondition::awake, *info->crtc};
}

bool screensAsleep() {
    if (isWaylandSession()) return waylandScreensAsleep();
    X11Connection x;
    // Without an X server the answer is false, not asleep.
    return x.connection() && blanked(x.connection(), x.root());
}

bool requestDisplayWake() {
    if (isWaylandSession()) return waylandRequestWake();
    X11Connection x;
    if (!x.connection()) return false;
    xcb_force_screen_saver(x.connection(), XCB_SCREEN_SAVER_RESET);
    const auto* dpms = xcb_get_extension_data(x.connection(), &xcb_dpms_id);
    if (dpms && dpms->present) xcb_dpms_force_level(x.connection(), XCB_DPMS_DPMS_MODE_ON);
    // Both requests have no reply and sit in xcb's buffer, so they are flushed before the
    // connection closes. True means they were sent, not that a monitor has lit up.
    return xcb_flush(x.connection()) > 0;
}

}  // namespace vexa::platform::capture
