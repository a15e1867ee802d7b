#pragma once
// Lines marked "expect: <rule>" must be flagged with that rule; unmarked lines must not be flagged.
struct DemoOptions {
    std::string metricClass = "title-3";
};
Gtk::Label& demoLabel(const std::string& text, const char* cssClass);
