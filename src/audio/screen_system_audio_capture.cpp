/*
 * Turns the sound server's callbacks into a stream of packets that a coroutine hands to the
 * caller. Recorded blocks are copied, encoded on the output's queue and read back from its packet
 * stream by the delivery task. A start stops what ran before, publishes a new output and then
 * awaits the recording; a stop can land during that wait, so the generation is compared again
 * afterwards. The exclusion set and the list of live captures are shared by the whole process, and
 * changes to the set are pushed to the recordings found through the list.
 */
#include "audio/screen_system_audio_capture.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/main_loop.h"

namespace vexa::audio {

namespace {

// Allocated on first use and never freed, so it stays usable while other static objects are
// destroyed.
std::set<pid_t>& excluded() {
    static auto* set = new std::set<pid_t>();
    return *set;
}

// Captures whose recording runs, held weakly.
std::vector<std::weak_ptr<ScreenSystemAudioCapture>>& live() {
    static auto* list = new std::vector<std::weak_ptr<ScreenSystemAudioCapture>>();
    return *list;
}

// One counter serves all captures and begins at 1, so no two starts share a number and the
// member's initial 0 is never handed out.
std::uint64_t nextGeneration() {
    static std::uint64_t counter = 0;
    return ++counter;
}

constexpr CapturedFormat recordedLayout{48000, 2, true, true, CapturedFormat::Sample::float32};

}  // namespace

std::shared_ptr<ScreenSystemAudioCapture> ScreenSystemAudioCapture::create(Environment environment) {
    auto capture = std::shared_ptr<ScreenSystemAudioCapture>(new ScreenSystemAudioCapture(std::move(environment)));
    capture->generation_ = nextGeneration();
    return capture;
}

// The entry in live() stays behind expired; the exclusion loops skip it and the next stop() of
// another capture erases it.
ScreenSystemAudioCapture::~ScreenSystemAudioCapture() {
    delivery_.cancel();
    if (recording_) recording_->stop();
    if (output_) output_->packets()->finish();
}

const std::set<pid_t>& ScreenSystemAudioCapture::excludedProcessIDs() { return excluded(); }

void ScreenSystemAudioCapture::addExcludedProcess(pid_t pid) {
    MainLoop::expectMainThread("addExcludedProcess");
    excluded().insert(pid);
    for (const auto& weak : live())
        if (auto c = weak.lock(); c && c->recording_) c->recording_->setExcluded(excluded());
}

void ScreenSystemAudioCapture::removeExcludedProcess(pid_t pid) {
    MainLoop::expectMainThread("removeExcludedProcess");
    // A pid that was not in the set changes nothing, so running recordings are left alone.
    if (excluded().erase(pid) == 0) return;
    for (const auto& weak : live())
        if (auto c = weak.lock(); c && c->recording_) c->recording_->setExcluded(excluded());
}

Task<void> ScreenSystemAudioCapture::start(std::uint32_t displayID, PacketHandler packets, FailureHandler failed) {
    return run(weak_from_this(), displayID, std::move(packets), std::move(failed));
}

Task<void> ScreenSystemAudioCapture::run(std::weak_ptr<ScreenSystemAudioCapture> weak, std::uint32_t displayID,
                                         PacketHandler packets, FailureHandler failed) {
    auto self = weak.lock();
    if (!self) throw CancellationError();
    self->stop();
    // Read after stop(), which renews it; an earlier value would make this start look overtaken at
    // once.
    const auto generation = self->generation_;
    // A missing displayExists callback counts as an unknown display.
    if (!self->environment_.displayExists || !self->environment_.displayExists(displayID))
        throw ScreenAudioFailure(ScreenAudioError::unavailable);
    auto output = std::make_shared<ScreenAudioOutput>();
    self->output_ = output;
    self->displayID_ = displayID;
    // Listed before a recording exists, which is why the exclusion loops also test recording_.
    live().push_back(self);
    auto audio = self->environment_.audio;
    // The strong reference must not live across the await below, or a pending start would keep a
    // released capture alive.
    self.reset();

    // Recorded blocks hop onto the encode queue; the packet source is held weakly so a stop ends them.
    std::weak_ptr<ScreenAudioOutput> weakOutput = output;
    platform::audio::SystemAudio::Handlers handlers{
        .samples =
            [weakOutput](const float* interleaved, int frames) {
                auto o = weakOutput.lock();
                if (!o || frames <= 0) return;
                // The queued work runs later, so it takes its own copy: two 4-byte floats make 8
                // bytes a frame, 7680 bytes for 960 frames.
                std::vector<std::uint8_t> bytes(static_cast<std::size_t>(frames) * 8);
                std::memcpy(bytes.data(), interleaved, bytes.size());
                o->queue().async([weakOutput, bytes = std::move(bytes), frames] {
                    if (auto again = weakOutput.lock())
                        again->deliver(recordedLayout, {std::span<const std::uint8_t>(bytes)}, frames);
                });
            },
        .failed =
            [weakOutput](const std::string& reason) {
                if (auto o = weakOutput.lock()) o->didStop(std::make_exception_ptr(platform::audio::AudioError(reason)));
            },
    };
    // A copy, so that changes made during the await can be detected by comparison.
    const auto exclusions = excluded();
    std::unique_ptr<platform::audio::SystemAudioRecording> recording;
    std::exception_ptr startError;
    try {
        auto starting = output->queue().run([audio, exclusions, handlers] { return audio->start(exclusions, handlers); });
        recording = co_await std::move(starting);
    } catch (...) {
        startError = std::current_exception();
    }
    self = weak.lock();
    const bool current = self && self->generation_ == generation;
    if (startError) {
        // Only the current start may clean up; an overtaken one would otherwise stop its
        // successor.
        if (current) self->stop();
        std::rethrow_exception(startError);
    }
    const bool cancelled = co_await isCancelled();
    if (!current || cancelled) {
        // Not yet stored in recording_, so neither stop() nor the destructor could reach this
        // recording.
        recording->stop();
        throw CancellationError();
    }
    // An exclusion registered while the recording started reaches it now.
    if (excluded() != exclusions) recording->setExcluded(excluded());
    self->recording_ = std::move(recording);
    self->delivery_ = spawn(deliver(weak, generation, output->packets(), std::move(packets), std::move(failed)));
}

// Awaits the handler before taking the next packet, so packets are handled one at a time and in
// order. The end of the stream finishes quietly, cancellation is passed on, and an error from the
// stream or the handler stops the capture and is reported.
Task<void> ScreenSystemAudioCapture::deliver(std::weak_ptr<ScreenSystemAudioCapture> weak, std::uint64_t generation,
                                             std::shared_ptr<ScreenAudioPacketStream> stream, PacketHandler packets,
                                             FailureHandler failed) {
    std::exception_ptr error;
    for (;;) {
        std::optional<ScreenAudioPacket> packet;
        try {
            auto next = stream->next();
            packet = co_await std::move(next);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        if (error || !packet) break;
        {
            // The inner scope releases the capture before the handler is awaited, so a slow
            // handler does not keep it alive.
            auto self = weak.lock();
            if (!self || self->generation_ != generation) co_return;
        }
        if (co_await isCancelled()) co_return;
        try {
            auto handled = packets(std::move(*packet));
            co_await std::move(handled);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            error = std::current_exception();
            break;
        }
    }
    if (!error) co_return;
    const bool cancelled = co_await isCancelled();
    auto self = weak.lock();
    if (!self || self->generation_ != generation || cancelled) co_return;
    // This cancels delivery_, the handle of this very task, so the cancellation state had to be
    // read first. The failure handler then finds the capture already stopped.
    self->stop();
    self.reset();
    failed(error);
}

void ScreenSystemAudioCapture::stop() {
    // Renewed before anything is torn down, so a task that resumes later sees that it is outdated.
    generation_ = nextGeneration();
    std::erase_if(live(), [this](const auto& weak) {
        auto c = weak.lock();
        return !c || c.get() == this;
    });
    displayID_.reset();
    delivery_.cancel();
    delivery_ = TaskHandle();
    // The member is emptied before the recording is stopped, so a repeated stop finds nothing left
    // to do.
    if (recording_) std::exchange(recording_, nullptr)->stop();
    if (auto output = std::exchange(output_, nullptr)) output->packets()->finish();
}

}  // namespace vexa::audio
