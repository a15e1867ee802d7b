#pragma once
// The test's side of the two-process runs through the real push gateway and broker: one set of push
// services for the suite, a private folder for each test, and the peer processes, which a test that
// ends early leaves behind for TearDown to stop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/main_loop.h"
#include "common/peer_fixture.h"
#include "platform/push/testing/push_services.h"

namespace vexa::e2e {

class PushPeers : public ::testing::Test {
protected:
    // The test's folder is "<prefix>-<uuid>"; `peers` are the fixture's own processes.
    PushPeers(std::string prefix, std::vector<PeerProcess*> peers)
        : prefix_(std::move(prefix)), peers_(std::move(peers)) {}

    static void SetUpTestSuite() {
        MainLoop::adoptCurrentThread();
        services = new platform::push::testing::PushServices();
    }
    static void TearDownTestSuite() {
        delete services;
        services = nullptr;
    }
    void SetUp() override { folder = makeWorkFolder(prefix_); }
    void TearDown() override {
        for (auto* peer : peers_)
            if (peer->pid > 0) peer->finish(std::chrono::seconds(1));
        std::filesystem::remove_all(folder);
    }

    inline static platform::push::testing::PushServices* services = nullptr;
    std::filesystem::path folder;

private:
    std::string prefix_;
    std::vector<PeerProcess*> peers_;
};

}  // namespace vexa::e2e
