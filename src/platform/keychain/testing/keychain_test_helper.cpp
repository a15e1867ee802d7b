// Test helper run as a separate process by keychain_test.cpp.
//   keychain_test_helper increment SERVICE ACCOUNT COUNT
//     adds one to the decimal counter in the item COUNT times, each by compare-and-swap on the item's
//     generic attribute, retrying lost races; prints the number of lost races.
//   keychain_test_helper probe SERVICE ACCOUNT
//     prints the statuses of a find and an add.
//   keychain_test_helper queued SERVICE ACCOUNT
//     runs a find on the keychain queue and the main loop meanwhile; prints "found STATUS" when the find
//     answers, and "quit" when SIGTERM reaches the main loop, which then ends the program.
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <string>

#include "base/main_loop.h"
#include "base/task.h"
#include "platform/keychain/keychain.h"

using namespace vexa::platform::keychain;
using vexa::Task;

namespace {

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes freshRevision() {
    static std::random_device device;
    return bytesOf(std::to_string(device()) + "-" + std::to_string(device()));
}

Task<void> findOnTheQueue(std::shared_ptr<Keychain> keychain, Query query) {
    auto find = [keychain, query] { return keychain->find(query); };
    const Result<Item> found = co_await keychainQueue().run(std::move(find));
    std::printf("found %d\n", found ? 0 : statusCode(found.error()));
    std::fflush(stdout);
}

int runQueued(std::shared_ptr<Keychain> keychain, Query query) {
    vexa::MainLoop::adoptCurrentThread();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(
        SIGTERM,
        // `timeout` passes SIGTERM on twice (to us, then to its group): the handler stays, since removing
        // the last one puts back the default action, and the second signal would end us before we return.
        +[](gpointer data) -> gboolean {
            static bool told = false;
            if (!told) {
                told = true;
                std::printf("quit\n");
                std::fflush(stdout);
            }
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_CONTINUE;
        },
        loop);
    const auto finding = vexa::spawn(findOnTheQueue(std::move(keychain), std::move(query)));
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;  // with the find perhaps still waiting on the queue
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string mode = argv[1];
    const std::string service = argv[2];
    const std::string account = argv[3];
    auto keychain = systemKeychain();

    if (mode == "probe") {
        auto found = keychain->find({service, account, std::nullopt});
        const Status added = keychain->add(service, account, Item{bytesOf("x"), std::nullopt});
        std::printf("%d %d\n", found ? 0 : statusCode(found.error()), statusCode(added));
        return 0;
    }
    if (mode == "queued") return runQueued(keychain, {service, account, std::nullopt});
    if (mode == "increment" && argc == 5) {
        const int count = std::stoi(argv[4]);
        int lost = 0;
        for (int i = 0; i < count; ++i) {
            for (;;) {
                auto current = keychain->find({service, account, std::nullopt});
                if (!current) {
                    std::fprintf(stderr, "find failed: %d\n", statusCode(current.error()));
                    return 1;
                }
                const long value = std::stol(std::string(current->data.begin(), current->data.end()));
                const Status s = keychain->update({service, account, current->generic},
                                                  bytesOf(std::to_string(value + 1)), freshRevision());
                if (s == Status::success) break;
                if (s != Status::itemNotFound) {
                    std::fprintf(stderr, "update failed: %d\n", statusCode(s));
                    return 1;
                }
                ++lost;
            }
        }
        std::printf("%d\n", lost);
        return 0;
    }
    return 2;
}
