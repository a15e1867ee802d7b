// Test helper run as a separate process by keychain_test.cpp.
//   keychain_test_helper increment SERVICE ACCOUNT COUNT
//     adds one to the decimal counter in the item COUNT times, each by compare-and-swap on the item's
//     generic attribute, retrying lost races; prints the number of lost races.
//   keychain_test_helper probe SERVICE ACCOUNT
//     prints the statuses of a find and an add.
#include <cstdio>
#include <random>
#include <string>

#include "platform/keychain/keychain.h"

using namespace vexa::platform::keychain;

namespace {

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes freshRevision() {
    static std::random_device device;
    return bytesOf(std::to_string(device()) + "-" + std::to_string(device()));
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
