// A second process for the pairing tests, on the real keychain.
//   pairing_test_helper fingerprint BUNDLE      loads (or creates) the identity, prints its fingerprint
//   pairing_test_helper register BUNDLE COUNT   registers COUNT new peers; prints "<added> <refused at the limit>
//   <retries>"
#include <cstdio>
#include <string>

#include "base/user_defaults.h"
#include "pairing/pairing_identity.h"
#include "platform/crypto/keys.h"

using namespace vexa;
using namespace vexa::pairing;

namespace {
std::string newPeerText() {
    Bytes keys = platform::crypto::Ed25519PrivateKey::generate().publicKey().raw();
    const Bytes agreement = platform::crypto::X25519PrivateKey::generate().publicKey().raw();
    keys.insert(keys.end(), agreement.begin(), agreement.end());
    return "GTK1." + base64Encode(keys);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    PairingIdentity::LoadOptions options;
    options.bundleIdentifier = argv[2];
    options.defaults = UserDefaults::inMemory();
    try {
        auto identity = PairingIdentity::load(options);
        if (mode == "fingerprint") {
            std::printf("%s\n", identity->fingerprint().c_str());
            return 0;
        }
        if (mode == "register" && argc == 4) {
            int added = 0, refused = 0, retries = 0;
            for (int i = 0; i < std::stoi(argv[3]); ++i) {
                const std::string text = newPeerText();
                for (;;) {
                    try {
                        identity->registerPeer(text);
                        ++added;
                    } catch (const PairingError& e) {
                        if (e.which() == PairingError::Case::peerLimit) ++refused;
                        else if (e.status() == keychainStatus::notAvailable) {
                            ++retries;  // lost eight races in a row: try again
                            continue;
                        } else throw;
                    }
                    break;
                }
            }
            std::printf("%d %d %d\n", added, refused, retries);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 2;
}
