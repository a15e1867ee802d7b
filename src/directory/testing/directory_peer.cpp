// Test helper: one device of the personal directory, in its own process.
//   directory_peer <folder|webdav> <folder or url> <account or user> <container> <name> <go file>
// Waits for the go file, publishes a signed entry under a fresh key, waits until the roster lists one
// more device and prints "self <key text>" and "listed <id> <name>" of that other device.
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/main_loop.h"
#include "directory/cloud_personal_device_directory.h"
#include "directory/testing/directory_test_support.h"
#include "platform/cloud/testing/backend_settings.h"
#include "platform/cloud/testing/test_support.h"

using namespace vexa;
using namespace vexa::directory;
using namespace std::chrono_literals;

static Task<std::string> takePart(std::shared_ptr<CloudPersonalDeviceDirectory> directory,
                                  std::shared_ptr<directory::testing::TestDevice> device, std::string name,
                                  std::string go) {
    while (!std::filesystem::exists(go)) co_await sleepFor(20ms);
    auto entry = device->entry(name);
    auto key = device->signing;
    co_await directory->publish(std::move(entry), std::move(key));
    for (;;) {
        const auto roster = co_await directory->devices();
        for (const auto& listed : roster)
            if (listed.id != device->id()) co_return "listed " + listed.id + " " + listed.name;
        co_await sleepFor(100ms);
    }
}

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: directory_peer folder|webdav <where> <account> <container> <name> <go file>\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    auto defaults = UserDefaults::inMemory();
    const std::string kind = argv[1];
    ::vexa::testing::setCloudBackend(*defaults, kind, argv[2], argv[3]);
    const std::string container = argv[4];
    auto directory = std::make_shared<CloudPersonalDeviceDirectory>(CloudPersonalDeviceDirectory::Environment{
        [defaults, container] { return platform::cloud::openCloudDatabase(container, defaults); }, Clock::system()});
    auto device = std::make_shared<directory::testing::TestDevice>();
    try {
        auto listed = vexa::testing::await(takePart(directory, device, argv[5], argv[6]), 60s);
        std::printf("self %s\n%s\n", device->code().c_str(), listed.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "directory_peer: %s\n", e.what());
        return 1;
    }
    return 0;
}
