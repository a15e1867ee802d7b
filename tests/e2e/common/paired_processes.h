#pragma once
// The test's side of two paired computers on the test display, each a process of one peer program that
// takes its role, the cloud folder, the container, its keys file, the other's key text and the work folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/testing/build_tree.h"
#include "common/peer_fixture.h"

namespace vexa::e2e {

class PairedProcesses : public ::testing::Test {
protected:
    // `program` in the build's tests folder; the work folder's name begins with `prefix`.
    PairedProcesses(std::string program, std::string prefix)
        : program_(std::move(program)), prefix_(std::move(prefix)) {}

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        work = makeWorkFolder(prefix_);
        std::filesystem::create_directories(work / "cloud");
    }
    void TearDown() override {
        if (!work.empty()) std::filesystem::remove_all(work);
    }
    pid_t start(const std::string& role, const Device& self, const Device& peer, const Environment& environment = {}) {
        const auto keys = work / (role + ".keys");
        std::ofstream(keys) << hexEncode(self.keys);
        std::vector<std::string> args = {::vexa::testing::binaryDir() + "/tests/" + program_,
                                         role,
                                         (work / "cloud").string(),
                                         container,
                                         keys.string(),
                                         peer.keyText,
                                         work.string()};
        return startPeer(std::move(args), work / (role + ".out"), environment);
    }
    std::string out(const std::string& role) { return readFile(work / (role + ".out")); }

    std::filesystem::path work;
    std::string container = "iCloud.dev.quenmor.vexa.e2e." + Uuid::random().string();

private:
    std::string program_, prefix_;
};

}  // namespace vexa::e2e
