#pragma once
// One connection to the sound server on a threaded main loop of its own. Its callbacks run on that
// loop's thread; every other thread takes `lock` around a call into the server library.
#include <memory>
#include <string>

#include <pulse/pulseaudio.h>

namespace vexa::platform::audio {

class PulseConnection {
public:
    // Blocks until connected; throws AudioError when no server answers (`server`, else $PULSE_SERVER or
    // the default one).
    PulseConnection(const std::string& clientName, const std::string& server);
    ~PulseConnection();  // never from the loop's own thread
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
    // Waits, lock held, until the operation ends.
    void wait(pa_operation* operation);

    class Lock {
    public:
        explicit Lock(const PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

}  // namespace vexa::platform::audio
