// Test helper: one side of a cloud signal exchange, in its own process.
//   cloud_signal_peer <folder|webdav> <folder or url> <account or user> <container> offer <pair> <text>
//       writes the offer, waits for the answer, prints "answer=<text>" and clears the record
//   cloud_signal_peer <folder|webdav> <folder or url> <account or user> <container> answer <pair> <text>
//       waits for an unanswered offer, answers it and prints "offer=<text>"
#include <cstdio>
#include <string>

#include "base/main_loop.h"
#include "platform/cloud/testing/backend_settings.h"
#include "platform/cloud/testing/test_support.h"
#include "signaling/cloud_signal_store.h"

using namespace vexa;
using namespace std::chrono_literals;

static Task<std::string> offer(std::shared_ptr<CloudSignalStore> store, std::string pair, std::string text) {
    co_await store->checkAvailability();
    const CloudSignal signal{Uuid::random(), text, Clock::system()->now() + 300s, std::nullopt};
    co_await store->storeOffer(signal, pair);
    for (;;) {
        auto current = co_await store->signal(pair);
        if (!current || current->id != signal.id) throw std::runtime_error("the offer was replaced");
        if (current->answer) {
            co_await store->clearSignal(signal.id, pair);
            co_return *current->answer;
        }
        co_await sleepFor(100ms);
    }
}

static Task<std::string> answer(std::shared_ptr<CloudSignalStore> store, std::string pair, std::string text) {
    co_await store->checkAvailability();
    for (;;) {
        auto current = co_await store->signal(pair);
        if (current && !current->answer) {
            co_await store->storeAnswer(text, current->id, pair);
            co_return current->offer;
        }
        co_await sleepFor(100ms);
    }
}

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(
            stderr,
            "usage: cloud_signal_peer folder|webdav <where> <account> <container> offer|answer <pair> <text>\n");
        return 2;
    }
    MainLoop::adoptCurrentThread();
    auto defaults = UserDefaults::inMemory();
    const std::string kind = argv[1];
    ::vexa::testing::setCloudBackend(*defaults, kind, argv[2], argv[3]);
    const std::string container = argv[4];
    auto store = std::make_shared<PrivateCloudSignalStore>(PrivateCloudSignalStore::Environment{
        [defaults, container] { return platform::cloud::openCloudDatabase(container, defaults); }, Clock::system()});
    const std::string role = argv[5];
    try {
        auto task = role == "offer" ? offer(store, argv[6], argv[7]) : answer(store, argv[6], argv[7]);
        auto received = testing::await(std::move(task), 60s);
        std::printf("%s=%s\n", role == "offer" ? "answer" : "offer", received.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cloud_signal_peer: %s\n", e.what());
        return 1;
    }
    return 0;
}
