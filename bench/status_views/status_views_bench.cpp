// One frame of the connection drawings rendered to a texture: the signal map (backdrop, five wires and
// the packet, with its chips and nodes) and the connected route diagram of an internet path, beside a
// label of the same size in the same run; and how often an animating signal map redraws in a second
// (at most 24). Needs a display: run under scripts/test-env.
#include <benchmark/benchmark.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <chrono>
#include <memory>

#include "base/main_loop.h"
#include "dashboard/views/route_diagrams.h"

namespace {

using namespace vexa;
using namespace vexa::dashboard;
using namespace vexa::dashboard::views;

// GTK is set up on the first call and the outcome is kept in a static, so a failed start is
// remembered too. Each benchmark calls this before it creates a widget. `gtk_init_check` returns
// false without a display instead of ending the process, which lets a benchmark report itself as
// skipped.
bool started() {
    static const bool ok = [] {
        if (!gtk_init_check()) return false;
        Gtk::init_gtkmm_internals();
        MainLoop::adoptCurrentThread();
        return true;
    }();
    return ok;
}

// Fixed statistics, so the diagram needs no live connection. Both ends are server-reflexive
// ("srflx") UDP candidates, which makes this a path across the internet without a relay.
transport::ConnectionStatistics internetPath() {
    transport::ConnectionStatistics s;
    transport::ConnectionStatistics::Candidate local, remote;
    local.protocolName = remote.protocolName = "udp";
    local.candidateType = remote.candidateType = "srflx";
    local.address = "81.2.69.142";
    remote.address = "81.2.69.160";
    local.port = 51000;
    remote.port = 52000;
    s.localCandidate = local;
    s.remoteCandidate = remote;
    return s;
}

// A window holding `widget` at 400 × `height`, laid out and on screen.
std::unique_ptr<Gtk::Window> windowWith(Gtk::Widget& widget, int height) {
    auto window = std::make_unique<Gtk::Window>();
    widget.set_size_request(400, height);
    window->set_child(widget);
    // Presenting only requests the window; its layout happens as the main loop turns. The
    // condition below is never true, so the call is a plain 300 ms wait that keeps the loop
    // running.
    window->present();
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    return window;
}

void renderFrames(benchmark::State& state, Gtk::Widget& widget, Gtk::Window& window) {
    // The renderer belongs to the window, so it is not released here and the window must outlive
    // the loop.
    GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window.gobj()));
    const int width = widget.get_width(), height = widget.get_height();
    const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
    for (auto _ : state) {
        GdkPaintable* paintable = gtk_widget_paintable_new(GTK_WIDGET(widget.gobj()));
        GtkSnapshot* snapshot = gtk_snapshot_new();
        gdk_paintable_snapshot(paintable, snapshot, width, height);
        // This call also frees the snapshot, so only the node is left to release. The node is null
        // when the widget drew nothing, and that iteration then renders no texture.
        GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
        if (node) {
            GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
            benchmark::DoNotOptimize(texture);
            if (texture) g_object_unref(texture);
            gsk_render_node_unref(node);
        }
        g_object_unref(paintable);
    }
    // Reports the size actually laid out, since a size request is only a minimum.
    state.counters["width"] = width;
    state.counters["height"] = height;
}

void signalMapFrame(benchmark::State& state) {
    if (!started()) return state.SkipWithError("no display");
    ConnectionProgress p;
    p.method = session::OutgoingSignalingMethod::cloud();
    p.usesSTUN = true;
    p.stage = ConnectionStage::waitingForAnswer;
    auto* map = Gtk::make_managed<SignalMapView>(p, "Studio", "desktopcomputer");
    auto window = windowWith(*map, 160);
    renderFrames(state, *map, *window);
}

void routeDiagramFrame(benchmark::State& state) {
    if (!started()) return state.SkipWithError("no display");
    auto* diagram =
        Gtk::make_managed<ConnectedRouteDiagram>("This computer", "Studio", "desktopcomputer", internetPath());
    auto window = windowWith(*diagram, 99);
    renderFrames(state, *diagram, *window);
}

void labelFrame(benchmark::State& state) {
    if (!started()) return state.SkipWithError("no display");
    auto* label = Gtk::make_managed<Gtk::Label>("Waiting for the other computer to answer…");
    auto window = windowWith(*label, 160);
    renderFrames(state, *label, *window);
}

void animatingRedrawsPerSecond(benchmark::State& state) {
    if (!started()) return state.SkipWithError("no display");
    // Applies to the whole process, and is set before the map exists so that a desktop with
    // animations turned off does not hold it still.
    Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
    ConnectionProgress p;
    p.method = session::OutgoingSignalingMethod::push();
    p.stage = ConnectionStage::connecting;
    auto* map = Gtk::make_managed<SignalMapView>(p, "Studio", "desktopcomputer");
    auto window = windowWith(*map, 130);
    double perSecond = 0;
    for (auto _ : state) {
        // Counting from here leaves out redraws made while the window settled: 7 before and 31
        // after gives 24.
        const int before = map->redraws();
        MainLoop::runUntil([] { return false; }, std::chrono::seconds(1));
        // Overwritten on each pass, so the counter shows the last second measured, not an average.
        perSecond = map->redraws() - before;
    }
    state.counters["redraws_per_second"] = perSecond;
}

BENCHMARK(signalMapFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(routeDiagramFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(labelFrame)->Unit(benchmark::kMicrosecond);
// Each iteration lasts a full second, so the count is fixed at three rather than left to the
// library.
BENCHMARK(animatingRedrawsPerSecond)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
