// A second writer of the people list, on the real keychain.
//   people_test_helper SERVICE OWNER FIRST COUNT TOTAL
// pairs TOTAL devices and marks devices FIRST..FIRST+COUNT-1 listed, one update each; prints the number
// of updates that lost eight races in a row and were tried again.
#include <cstdio>
#include <string>

#include "notifications/terminal_person.h"
#include "notifications/testing/people_fixtures.h"
#include "pairing/errors.h"
#include "platform/keychain/keychain.h"

using namespace vexa;
using namespace vexa::notifications;

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    const int first = std::stoi(argv[3]), count = std::stoi(argv[4]), total = std::stoi(argv[5]);
    const TerminalPeopleStore store(pairing::ProtectedTrustStore(argv[1], platform::keychain::systemKeychain()),
                                    argv[2]);
    const PairedRegistrations paired = testing::numberedDevices(total);
    int retries = 0;
    try {
        for (int i = first; i < first + count; ++i) {
            const std::set<std::string> listed{testing::numberedDeviceID(i)};
            for (;;) {
                try {
                    store.updateStored(paired, {}, [&](TerminalPeople& people) { markListed(people, listed); });
                } catch (const pairing::PairingError& e) {
                    if (e.status() != pairing::keychainStatus::notAvailable) throw;
                    ++retries;
                    continue;
                }
                break;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("%d\n", retries);
    return 0;
}
