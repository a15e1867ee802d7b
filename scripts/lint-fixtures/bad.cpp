// Lines marked "expect: <rule>" must be flagged with that rule; unmarked lines must not be flagged.
#include <thread>

Task<void> shapes(std::weak_ptr<Model> weak, Clock& clock) {
    std::thread worker([] {});  // expect: raw-thread
    std::thread([] {}).detach();  // expect: raw-thread
    auto id = std::this_thread::get_id();
    const auto cores = std::thread::hardware_concurrency();
    auto self = weak.lock();
    if (!self || co_await isCancelled()) co_return;  // expect: await-in-logic
    const bool both = ready && co_await check(); // expect: await-in-logic
    if (
        co_await isCancelled() || gone) co_return;  // expect: await-in-logic
    if (ready && gone) co_await sleepFor(clock, 1s);
    auto value = co_await compute(a && b, c || d);
    co_await send(Message{1, 2});  // expect: await-temp
    co_await send({1, 2});  // expect: await-temp
    co_await queue.run([&] { return 4; });  // expect: await-temp
    co_await waitUntil([=]() mutable { return done; }, 5s);  // expect: await-temp
    auto job = [&] { return 4; };
    co_await queue.run(std::move(job));
    co_await std::move(tasks[0]);
    const Message message{1, 2};
    co_await send(message);
    if (co_await isCancelled()) { co_return; }
    // co_await send({1, 2}) inside a comment, and "co_await x && y" inside a string:
    log("co_await run([&] {}) || std::thread");
    co_return;
}

struct Awaitable {
    Awaiter operator co_await() && noexcept;
};

class Holder : public std::enable_shared_from_this<Holder> {
    static Task<void> later(std::weak_ptr<Holder> weak, Clock& clock);
    Task<void> run();
    Task<void> held();
    int count_ = 0;
};

Task<void> Holder::run() {
    co_await checkCancellation();
    count_ += 1;
    co_await sleepFor(*clock_, 1s);
    count_ += 1;  // expect: member-await
}

Task<void> Holder::later(std::weak_ptr<Holder> weak, Clock& clock) {
    co_await sleepFor(clock, 1s);
    if (auto self = weak.lock()) self->count_ += 1;
}

Task<void> Holder::held() {
    auto self = shared_from_this();
    co_await sleepFor(*clock_, 1s);
    count_ += 1;
}

std::string trimmedCode(std::string_view text) {           // expect: trim-helper
    const auto first = text.find_first_not_of(" \t\r\n");  // expect: trim-helper
    const auto last = text.find_last_not_of(' ');          // expect: trim-helper
    return std::string(text.substr(first, last - first + 1));
}

std::string Form::trim(std::string_view text) const {                  // expect: trim-helper
    auto trimmed = [](std::string_view t) { return std::string(t); };  // expect: trim-helper
    return trimmed(text);
}

Form::Form(std::string text) : trimmed_(trimmed(text)), trim(text) {
    const auto code = protocol::trimWhitespaceAndNewlines(text);
    if (trimmed(code).empty()) {
        const auto at = text.find_first_not_of(" \t", 4);
        const auto digit = text.find_first_not_of("0123456789");
    }
    // std::string trimmed(std::string_view text) { inside a comment
}

void place(GtkWindow* window, Gtk::Window& other) {
    GListModel* all = gdk_display_get_monitors(display);                // expect: monitor-choice
    gdk_monitor_get_geometry(monitor, &area);                           // expect: monitor-choice
    auto found = other.get_display()->get_monitor_at_surface(surface);  // expect: monitor-choice
    XMoveWindow(xdisplay, xid, x, y);                                   // expect: monitor-choice
    const auto monitor = platform::monitors::monitorOfWindow(window);
    platform::monitors::moveWindow(window, monitor->workArea.x, monitor->workArea.y);
    // gdk_monitor_get_geometry(monitor, &area) in a comment
}
