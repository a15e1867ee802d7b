// The session's features: taking them in, and passing every transport call on to each of them.
#include <stdexcept>

#include "session/session_model.h"
#include "session/terminal_sharing.h"

namespace vexa::session {

void SessionModel::attachFeatures(const std::vector<FeatureFactory>& factories) {
    featureFactories_ = factories;
    std::set<std::string> labels;
    for (const auto& make : factories) {
        auto made = make(*this);
        if (!made) continue;
        for (const auto& label : made->channelLabels())
            if (!labels.insert(label).second) throw std::logic_error("two features claim channel " + label);
        features_.push_back(made);
        made->attach(*this);
    }
}

template <class Hear>
void SessionModel::eachFeature(Hear&& hear) {
    const auto features = features_;
    for (const auto& feature : features) hear(*feature);
}

ConnectionFeature* SessionModel::featureFor(std::string_view channel) const {
    for (const auto& f : features_)
        for (const auto& label : f->channelLabels())
            if (label == channel) return f.get();
    return nullptr;
}

void SessionModel::announceFeaturePermissions(bool inputOnly) {
    auto hear = [inputOnly](ConnectionFeature& f) {
        if (inputOnly) f.inputPermissionChanged();
        else f.permissionsChanged();
    };
    // Terminal sharing hears first: the other features read the terminal grant it takes.
    ConnectionFeature* terminal = TerminalSharing::of(*this);
    if (terminal) hear(*terminal);
    eachFeature([&](ConnectionFeature& f) {
        if (&f != terminal) hear(f);
    });
}

void SessionModel::resetFeatures() {
    // Terminal sharing is reset at the teardown's own steps (`resetTerminalState`), whose order the
    // viewer's and host's observers see.
    const ConnectionFeature* terminal = TerminalSharing::of(*this);
    eachFeature([terminal](ConnectionFeature& f) {
        if (&f != terminal) f.reset();
    });
}

void SessionModel::transportEvent(const TransportEvent& event) {
    handleTransportEvent(event);
    eachFeature([&](ConnectionFeature& f) { f.transportEvent(event); });
}

void SessionModel::peerDisplayNameReceived(const std::string& name) {
    handlePeerDisplayName(name);
    eachFeature([&](ConnectionFeature& f) { f.peerDisplayNameReceived(name); });
}

void SessionModel::fileChannelReady() {
    eachFeature([](ConnectionFeature& f) { f.fileChannelReady(); });
}

void SessionModel::fileChannelClosed() {
    eachFeature([](ConnectionFeature& f) { f.fileChannelClosed(); });
}

void SessionModel::fileFrameReceived(const protocol::FileFrameEnvelope& frame) {
    eachFeature([&](ConnectionFeature& f) { f.fileFrameReceived(frame); });
}

void SessionModel::browserChannelReady() {
    eachFeature([](ConnectionFeature& f) { f.browserChannelReady(); });
}

void SessionModel::browserChannelClosed() {
    eachFeature([](ConnectionFeature& f) { f.browserChannelClosed(); });
}

void SessionModel::browserFrameReceived(const protocol::BrowserFrameEnvelope& frame) {
    eachFeature([&](ConnectionFeature& f) { f.browserFrameReceived(frame); });
}

void SessionModel::guestVideoKeyframeRequested() {
    eachFeature([](ConnectionFeature& f) { f.guestVideoKeyframeRequested(); });
}

void SessionModel::guestVideoCodecRequested(protocol::GuestVideoCodec codec) {
    eachFeature([&](ConnectionFeature& f) { f.guestVideoCodecRequested(codec); });
}

void SessionModel::guestVideoViewerPaused(bool paused) {
    eachFeature([&](ConnectionFeature& f) { f.guestVideoViewerPaused(paused); });
}

void SessionModel::guestVideoQualityRequested(const protocol::ScreenVideoPreference& preference) {
    eachFeature([&](ConnectionFeature& f) { f.guestVideoQualityRequested(preference); });
}

void SessionModel::guestVideoViewportRequested(const protocol::ScreenVideoViewport& viewport) {
    eachFeature([&](ConnectionFeature& f) { f.guestVideoViewportRequested(viewport); });
}

void SessionModel::guestVideoReset() {
    eachFeature([](ConnectionFeature& f) { f.guestVideoReset(); });
}

void SessionModel::screenAudioRequested(bool on) {
    eachFeature([&](ConnectionFeature& f) { f.screenAudioRequested(on); });
}

void SessionModel::screenAudioPacket(std::uint32_t sequence, const std::vector<std::uint8_t>& packet) {
    eachFeature([&](ConnectionFeature& f) { f.screenAudioPacket(sequence, packet); });
}

void SessionModel::screenAudioUnavailable() {
    eachFeature([](ConnectionFeature& f) { f.screenAudioUnavailable(); });
}

void SessionModel::screenMicrophoneRequest(bool on) {
    eachFeature([&](ConnectionFeature& f) { f.screenMicrophoneRequest(on); });
}

void SessionModel::screenMicrophoneAccepted() {
    eachFeature([](ConnectionFeature& f) { f.screenMicrophoneAccepted(); });
}

void SessionModel::screenMicrophoneUnavailable() {
    eachFeature([](ConnectionFeature& f) { f.screenMicrophoneUnavailable(); });
}

void SessionModel::screenMicrophonePacket(std::uint32_t sequence, const std::vector<std::uint8_t>& packet) {
    eachFeature([&](ConnectionFeature& f) { f.screenMicrophonePacket(sequence, packet); });
}

void SessionModel::clipboard(const transport::ClipboardChannel& channel, const transport::ClipboardEvent& event) {
    eachFeature([&](ConnectionFeature& f) { f.clipboard(channel, event); });
}

void SessionModel::guestControlAvailable(bool available) {
    eachFeature([&](ConnectionFeature& f) { f.guestControlAvailable(available); });
}

void SessionModel::guestControlGrant(const std::optional<Uuid>& grant) {
    eachFeature([&](ConnectionFeature& f) { f.guestControlGrant(grant); });
}

void SessionModel::guestInputInterrupted(const Uuid& grant) {
    eachFeature([&](ConnectionFeature& f) { f.guestInputInterrupted(grant); });
}

void SessionModel::guestInput(const Uuid& grant, const protocol::GuestInputFrame& frame) {
    eachFeature([&](ConnectionFeature& f) { f.guestInput(grant, frame); });
}

}  // namespace vexa::session
