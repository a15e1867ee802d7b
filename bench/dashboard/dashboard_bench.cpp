// One model change of a Mac with 64 paired computers (16 of them connected) and 8 joined guests: the
// dashboard's lists derived again and the home sidebar, the outgoing and paired lists and the badge's
// label redrawn, beside as many plain labelled rows built once, in the same run. Prints
// "dashboard: <m> ms per change" and "plain rows: <m> ms" (medians); a change should fit in a 16 ms frame.
// Needs a display: run under scripts/test-env.
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/views/home_sidebar.h"
#include "base/main_loop.h"
#include "dashboard/device_lists.h"
#include "dashboard/views/device_list_pages.h"

namespace {

using namespace vexa;
using namespace vexa::dashboard;
using Steady = std::chrono::steady_clock;
using State = OutgoingDeviceState;

// The timing loop flips the states at indexes kConnected and kConnected + 1, so kPaired must be at
// least kConnected + 2.
constexpr int kPaired = 64, kConnected = 16, kGuests = 8;

// The first three vectors run in parallel: index i in targets, registrations and states is the
// same computer, and loops up to kPaired index them unchecked. Guests have an index of their own.
struct World {
    std::vector<routes::OutgoingConnections::Target> targets;
    std::vector<Uuid> registrations;
    std::vector<State> states;
    std::vector<Uuid> guests;
};

// Ids run from FP1000 to FP1063 and must stay unique, because the registration lookup in main
// returns the first target whose id matches. Computers 0 to 15 start connected, the other 48
// ready.
World makeWorld() {
    World w;
    for (int i = 0; i < kPaired; ++i) {
        w.targets.push_back({"FP" + std::to_string(1000 + i), "Mac " + std::to_string(i + 1), true, false});
        w.registrations.push_back(Uuid::random());
        w.states.push_back(i < kConnected ? State::connected : State::ready);
    }
    for (int i = 0; i < kGuests; ++i) w.guests.push_back(Uuid::random());
    return w;
}

// Sorts its own copy, so the caller's order stays. With an even count it takes the upper middle
// value: 30 rounds give index 15, the 16th smallest. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The condition never holds, so the main loop gets the whole 100 ms to handle the events of a
// newly shown window.
void settle() { MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100)); }

}  // namespace

int main() {
    if (!gtk_init_check()) {
        std::fprintf(stderr, "no display: run under scripts/test-env\n");
        return 1;
    }
    // There is no Gtk::Application here to set up gtkmm's wrappers, so this must come before the
    // first widget and Glib::wrap.
    Gtk::init_gtkmm_internals();
    MainLoop::adoptCurrentThread();
    const char* roundsText = std::getenv("DASHBOARD_BENCH_ROUNDS");
    // Text that is not a number becomes 0 and is raised to 1, so both medians have a value to
    // take.
    const int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 30;

    auto world = makeWorld();
    app::views::MacHomeSidebarView sidebar({});
    views::MacOutgoingDeviceList outgoing({});
    views::MacPairedDeviceList paired({});
    Gtk::Label badge;
    // Declared after the views it shows, so it is destroyed before them.
    Gtk::Window window;
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
    row->append(*Glib::wrap(sidebar.widget()));
    auto* pages = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    pages->append(outgoing);
    pages->append(paired);
    pages->append(badge);
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroll->set_child(*pages);
    scroll->set_hexpand(true);
    row->append(*scroll);
    window.set_child(*row);
    window.set_default_size(1000, 700);
    window.present();
    // The first layout and drawing happen here, outside the timed rounds.
    settle();

    std::vector<double> changes;
    for (int round = 0; round < rounds; ++round) {
        // The change: one more computer connects, or drops again.
        const int moved = kConnected + round % 2;
        // Rounds alternate between computers 16 and 17, so the pattern repeats every four: 16
        // connects, 17 connects, 16 drops, 17 drops, giving 17, 18, 17 and 16 connected.
        world.states[moved] = world.states[moved] == State::connected ? State::ready : State::connected;
        const auto start = Steady::now();

        std::vector<OutgoingDevice> macs, guests;
        for (int i = 0; i < kPaired; ++i)
            macs.push_back({workspace::MacDestination::device(world.targets[i].id), world.targets[i].name,
                            "laptopcomputer", world.states[i], "mac.connect.device"});
        for (int i = 0; i < kGuests; ++i)
            guests.push_back(joinedGuestRow(world.guests[i], "code", "Guest " + std::to_string(i + 1)));
        views::MacOutgoingDeviceList::Facts outgoingFacts;
        // Both vectors are built anew each round, so they can be moved from; building them counts
        // towards the outgoing time.
        outgoingFacts.devices = orderOutgoingDevices(std::move(macs), std::move(guests));
        outgoing.update(outgoingFacts);
        const auto afterOutgoing = Steady::now();

        // The lookup scans from the front, so finding target i costs i + 1 string comparisons, and
        // that is part of the paired time.
        const auto peers = pairedPeers(world.targets, [&](const std::string& id) -> std::optional<Uuid> {
            for (int i = 0; i < kPaired; ++i)
                if (world.targets[i].id == id) return world.registrations[i];
            return std::nullopt;
        });
        views::MacPairedDeviceList::Facts pairedFacts;
        // The position in peers also indexes states, which relies on pairedPeers keeping the order
        // of targets and leaving none out.
        for (std::size_t i = 0; i < peers.size(); ++i)
            pairedFacts.peers.push_back({peers[i], world.states[i], true, i % 3 == 0});
        paired.update(pairedFacts);
        const auto afterPaired = Steady::now();

        app::views::MacHomeSidebar value;
        value.pairedMacs = world.targets;
        for (int i = 0; i < kPaired; ++i)
            if (world.states[i] == State::connected) value.liveMacs.insert(world.targets[i].id);
        for (int i = 0; i < kGuests; ++i) value.outgoingGuests.push_back({world.guests[i], "Guest " + std::to_string(i + 1)});
        value.guestMethods = app::views::allowedGuestMethods(true, true);
        value.canRegister = true;
        sidebar.update(std::move(value));
        const auto afterSidebar = Steady::now();

        std::vector<std::pair<std::string, std::string>> connected;
        for (int i = 0; i < kPaired; ++i)
            if (world.states[i] == State::connected) connected.push_back({world.targets[i].name, "laptopcomputer"});
        // Without a label the badge keeps its previous text.
        if (const auto label = badgeLabel(connected)) badge.set_text(label->text);

        // Laid out and drawn, as the frame after the change would be.
        window.queue_draw();
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        // Taken before the optional printing below, so that output does not count in the round's
        // time.
        changes.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
        auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
        // The drawing part starts at afterSidebar, so it also includes collecting the connected
        // names and setting the badge.
        if (std::getenv("DASHBOARD_BENCH_PARTS"))
            std::fprintf(stderr, "outgoing %.1f paired %.1f sidebar %.1f drawing %.1f\n", ms(start, afterOutgoing),
                         ms(afterOutgoing, afterPaired), ms(afterPaired, afterSidebar), ms(afterSidebar, Steady::now()));
    }

    // As many plain rows, each a label in a box, built once.
    std::vector<double> plain;
    for (int round = 0; round < rounds; ++round) {
        Gtk::Window other;
        auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
        other.set_child(*column);
        other.present();
        // Showing the empty window is kept out of the time; only adding the rows and handling the
        // events that follow are measured.
        settle();
        const auto start = Steady::now();
        // 2 * 64 + 8 = 136 rows: a computer counts once for the outgoing list and once for the
        // paired list, a guest only for the outgoing one.
        for (int i = 0; i < 2 * kPaired + kGuests; ++i) {
            auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
            line->append(*Gtk::make_managed<Gtk::Label>("Mac " + std::to_string(i + 1)));
            column->append(*line);
        }
        other.queue_draw();
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        plain.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    }
    // The medians go to standard output and the per-round parts to standard error, so the two can
    // be captured apart.
    std::printf("dashboard: %.2f ms per change\n", median(changes));
    std::printf("plain rows: %.2f ms\n", median(plain));
    return 0;
}
