/*
 * Imitates playback and recording without a sound device, moving only when a test says so.
 * Scheduled buffers get an end position on a frame timeline, and render() advances along it and
 * runs the completions that fall due. The recording source shares each recording's state with the
 * handle it returns, so a test can see exclusions and stops and can push samples into the
 * handlers.
 */
#include "audio/testing/scripted_audio.h"

#include <cmath>
#include <stdexcept>

namespace vexa::audio::testing {

bool ScriptedPlayerNode::engineRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}
bool ScriptedPlayerNode::isPlaying() const {
    std::lock_guard lock(mutex_);
    return playing_;
}
std::optional<std::int64_t> ScriptedPlayerNode::sampleTime() const {
    std::lock_guard lock(mutex_);
    if (!playing_) return std::nullopt;
    return position_;
}
void ScriptedPlayerNode::schedule(const PcmBuffer& buffer, std::function<void()> rendered) {
    std::lock_guard lock(mutex_);
    // A buffer follows the last one, or starts at the current position if the queue ran dry: with
    // end_ 480 and position_ 960, a 960-frame buffer ends at 1920.
    end_ = std::max(end_, position_) + buffer.frameLength;
    scheduled_.push_back(buffer);
    pending_.emplace_back(end_, std::move(rendered));
}
void ScriptedPlayerNode::play() {
    std::lock_guard lock(mutex_);
    playing_ = true;
    ++plays_;
}
void ScriptedPlayerNode::stopPlaying() {
    std::lock_guard lock(mutex_);
    playing_ = false;
    // Completions still waiting are dropped without being called.
    pending_.clear();
}
void ScriptedPlayerNode::setEngineRunning(bool running) {
    std::lock_guard lock(mutex_);
    running_ = running;
}
void ScriptedPlayerNode::render(std::int64_t frames) {
    // Due completions are collected under the lock but called after it is released, because one
    // that schedules the next buffer takes the same non-recursive mutex.
    std::vector<std::function<void()>> done;
    {
        std::lock_guard lock(mutex_);
        position_ += frames;
        std::erase_if(pending_, [&](auto& p) {
            if (p.first > position_) return false;
            done.push_back(std::move(p.second));
            return true;
        });
    }
    for (auto& d : done) d();
}
std::vector<PcmBuffer> ScriptedPlayerNode::scheduled() const {
    std::lock_guard lock(mutex_);
    return scheduled_;
}
int ScriptedPlayerNode::plays() const {
    std::lock_guard lock(mutex_);
    return plays_;
}

void ScriptedEngine::start(PcmFormat) {
    if (fails_) throw platform::audio::AudioError("no sound server");
    running_ = true;
}

namespace {
class ScriptedRecording : public platform::audio::SystemAudioRecording {
public:
    explicit ScriptedRecording(std::shared_ptr<ScriptedSystemAudio::Recording> r) : r_(std::move(r)) {}
    void setExcluded(std::set<pid_t> excluded) override { r_->excluded = std::move(excluded); }
    void stop() override { r_->stopped = true; }

private:
    std::shared_ptr<ScriptedSystemAudio::Recording> r_;
};
}  // namespace

std::unique_ptr<platform::audio::SystemAudioRecording> ScriptedSystemAudio::start(std::set<pid_t> excluded,
                                                                                   Handlers handlers) {
    // Thrown before anything is stored, so a failed start does not appear in recordings().
    if (failStarts) throw platform::audio::AudioError("no sound server");
    auto r = std::make_shared<Recording>(Recording{std::move(excluded), std::move(handlers)});
    std::lock_guard lock(mutex_);
    recordings_.push_back(r);
    return std::make_unique<ScriptedRecording>(r);
}

std::vector<std::shared_ptr<ScriptedSystemAudio::Recording>> ScriptedSystemAudio::recordings() const {
    std::lock_guard lock(mutex_);
    return recordings_;
}

void ScriptedSystemAudio::feed(int packets) {
    // Works on a copy of the list, so the handlers run without the lock held.
    auto all = recordings();
    if (all.empty() || all.back()->stopped) return;
    std::vector<float> block(960 * 2);
    for (int p = 0; p < packets; ++p) {
        // The phase runs on across packets: packet 1 begins at sample 960, right after 959 of
        // packet 0. Both channels carry the same value.
        for (int i = 0; i < 960; ++i) block[2 * i] = block[2 * i + 1] = 0.3f * std::sin(0.05f * float(p * 960 + i));
        all.back()->handlers.samples(block.data(), 960);
    }
}

Task<void> ScriptedAudioLink::sendPacket(std::vector<std::uint8_t>, std::uint32_t advance) {
    const auto index = advances.size();
    // Recorded before the failure check, so a failing send still counts and later indexes stay in
    // step.
    advances.push_back(advance);
    if (failingSend && *failingSend == index) throw std::runtime_error("send failed");
    co_return;
}

Task<void> ScriptedAudioLink::reportUnavailable() {
    ++reports;
    co_return;
}

}  // namespace vexa::audio::testing
