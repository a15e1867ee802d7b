#pragma once
// Collects the warnings and criticals that GTK (or any domain) logs while one lives. GTK logs through
// GLib's structured log, which goes past handlers set with g_log_set_handler: this listens at the log
// writer instead, which the process can set only once, and passes every message on to the default writer.
// Main thread only; one at a time.
#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

namespace vexa::ui::testing {

class LogCapture {
public:
    explicit LogCapture(std::string domain = "Gtk") : domain_(std::move(domain)) {
        static std::once_flag installed;
        std::call_once(installed, [] { g_log_set_writer_func(write, nullptr, nullptr); });
        current() = this;
    }
    ~LogCapture() { current() = nullptr; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages so far, oldest first.
    const std::vector<std::string>& messages() const { return messages_; }

private:
    static LogCapture*& current() {
        static LogCapture* capture = nullptr;
        return capture;
    }
    static GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
        LogCapture* capture = current();
        if (capture && (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))) {
            std::string domain, message;
            for (gsize i = 0; i < count; ++i) {
                const std::string key = fields[i].key;
                const auto* value = static_cast<const char*>(fields[i].value);
                if (!value) continue;
                const std::string text = fields[i].length < 0 ? std::string(value) : std::string(value, fields[i].length);
                if (key == "GLIB_DOMAIN") domain = text;
                if (key == "MESSAGE") message = text;
            }
            if (domain == capture->domain_) capture->messages_.push_back(message);
        }
        return g_log_writer_default(level, fields, count, data);
    }

    std::string domain_;
    std::vector<std::string> messages_;
};

}  // namespace vexa::ui::testing
