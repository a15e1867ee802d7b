/*
 * Opens a sound server context on a loop thread of its own and takes both down again. The
 * constructor starts the loop, connects with the lock held and sleeps until the state callback's
 * signal shows the context ready or failed. On failure it releases the context and loop itself
 * before throwing, because the destructor does not run for an object whose constructor throws.
 */
#include "platform/audio/pulse_connection.h"

#include "platform/audio/audio_output.h"

namespace vexa::platform::audio {

PulseConnection::PulseConnection(const std::string& clientName, const std::string& server) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw AudioError("sound server loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName.c_str());
    if (!context_ || pa_threaded_mainloop_start(loop_) < 0) {
        if (context_) pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
        throw AudioError("sound server loop");
    }
    bool ready = false;
    std::string reason;
    {
        Lock lock(*this);
        // The callback can run on the loop's thread before connect returns: it only wakes the waiter.
        pa_context_set_state_callback(
            context_,
            [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
            loop_);
        if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
            for (;;) {
                const auto state = pa_context_get_state(context_);
                if (state == PA_CONTEXT_READY) {
                    ready = true;
                    break;
                }
                if (!PA_CONTEXT_IS_GOOD(state)) break;
                pa_threaded_mainloop_wait(loop_);
            }
        }
        if (!ready) {
            // Read while the context still exists: the error number belongs to it, and it is
            // released below.
            reason = pa_strerror(pa_context_errno(context_));
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
    }
    if (ready) return;
    // Outside the lock's scope, because stopping joins the loop's thread, which needs the lock to
    // finish.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    throw AudioError("sound server: " + reason);
}

PulseConnection::~PulseConnection() {
    if (!loop_) return;
    {
        Lock lock(*this);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

// Takes over the caller's reference to the operation; null returns at once. Sleeping releases the
// lock, and only a signal on the loop ends the sleep, so the operation's callback has to send one.
void PulseConnection::wait(pa_operation* operation) {
    if (!operation) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(operation);
}

}  // namespace vexa::platform::audio
