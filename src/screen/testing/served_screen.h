#pragma once
// A hosted screen with nothing behind it but its screen session, on the host's side and not connected:
// what the host's views read of the screen it serves, for their tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "screen/peer_screen_viewer.h"
#include "screen/screen_session.h"

namespace vexa::screen::testing {

class ServedScreen final : public HostedScreen {
public:
    explicit ServedScreen(std::shared_ptr<transport::Transport> transport = nullptr)
        : screen_(ScreenSession::create({}, {.connected = [] { return false; },
                                             .isHost = [] { return true; },
                                             .transport = [transport] { return transport; },
                                             .generation = [] { return std::int64_t(0); },
                                             .showError = [](std::optional<std::string>) {},
                                             .finish = [](std::optional<std::string>) {},
                                             .stop = [] {}})) {}
    ~ServedScreen() override { screen_->detach(); }

    const std::shared_ptr<ScreenSession>& screen() const { return screen_; }
    std::shared_ptr<ScreenSession> session() const override { return screen_; }
    void stop() override {}
    void observeQualitySettings() override {}
    void setControlRequested(bool) override {}
    void startCapture(std::uint32_t) override {}
    std::optional<std::string> captureFailure() const override { return std::nullopt; }

private:
    std::shared_ptr<ScreenSession> screen_;
};

}  // namespace vexa::screen::testing
