// Verifying an incoming offer against a full registry of 64 paired peers. A direct-route offer names no
// sender, so every registered peer is a candidate and the signer may be the last one tried: the worst case.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "base/user_defaults.h"
#include "pairing/pairing_identity.h"
#include "platform/crypto/keys.h"

namespace {

using namespace vexa;
using namespace vexa::pairing;

// Offers carry their issue time in seconds from this date, not from 1970: a clock at 1,800,000,000
// gives an issuedAt of 821,692,800.
constexpr double referenceDate = 978307200;  // 2001-01-01 in seconds since 1970
const std::string offerSDP =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\na=ice-ufrag:Yh3x\r\na=ice-pwd:9jJxgU4WfWwBq1b0r8Jc7mQH\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "3B:4F:7A:11:92:0C:65:DE:AA:10:42:9E:01:77:5D:C3:8B:22:90:1F:0E:AA:4C:77:12:98:6B:E0:3D:5F:61:A9\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";

// One buffer holds both raw keys, the 32-byte signing key first and the 32-byte agreement key
// after it.
Bytes privateKeys() {
    Bytes keys = platform::crypto::Ed25519PrivateKey::generate().raw();
    const Bytes agreement = platform::crypto::X25519PrivateKey::generate().raw();
    keys.insert(keys.end(), agreement.begin(), agreement.end());
    return keys;
}

// Member order matters: the clock must exist before the identities that capture it, and both
// identities before hostOnOfferer, whose initializer registers one with the other.
struct Setup {
    std::shared_ptr<Date> now = std::make_shared<Date>(std::chrono::seconds(1'800'000'000));
    std::shared_ptr<PairingIdentity> host;
    std::shared_ptr<PairingIdentity> offerer;
    Peer hostOnOfferer;

    // Each identity gets fresh keys and its own in-memory stores, but reads the time through the
    // shared pointer, so assigning to *now moves the clock for the host, the offerer and the
    // filler peers at once.
    static std::shared_ptr<PairingIdentity> identity(const std::shared_ptr<Date>& now) {
        return std::make_shared<PairingIdentity>(
            privateKeys(), UserDefaults::inMemory(), [now] { return *now; }, ProtocolVersionList{1},
            "dev.quenmor.vexa.bench.deviceIdentity.v1", ".trust.", std::make_shared<ProtectedTrustStore::Memory>());
    }

    // The host has 64 peers; the offering one sits at `position`.
    explicit Setup(std::size_t position)
        : host(identity(now)), offerer(identity(now)), hostOnOfferer([&] {
              // Registration comes first so that the offerer has a current peer to dereference;
              // the host is the only one it knows.
              offerer->registerPeer(host->publicKeyText());
              return *offerer->currentPeer();
          }()) {
        // Peers are registered in index order, and position must be below maximumPeers, or the
        // loop ends without the offerer among them.
        for (std::size_t i = 0; i < PairingIdentity::maximumPeers; ++i) {
            if (i == position) host->registerPeer(offerer->publicKeyText());
            else host->registerPeer(identity(now)->publicKeyText());
        }
    }

    // An offer issued at `at`; offers are spaced beyond their lifetime so each finds the previous one gone.
    std::string offer(Date at) const {
        // The random id makes each offer distinct even for equal times. The shared clock stays
        // where it is, so the caller has to move it to the issue time before verifying.
        RegisteredSignalDescription d;
        d.kind = RegisteredSignalDescription::Kind::offer;
        d.id = Uuid::random().bytes();
        d.issuedAt = unixSeconds(at) - referenceDate;
        d.sdp = VEXAProtocolVersion::insertReplacesAttribute(offerSDP, {1}, std::nullopt);
        return offerer->sign(d, hostOnOfferer);
    }
};

void verifyOffers(benchmark::State& state, std::size_t position) {
    Setup setup(position);
    constexpr std::size_t batch = 256;
    std::vector<std::pair<Date, std::string>> offers;
    // Starting at the end of a batch makes the first iteration sign one.
    std::size_t next = batch;
    Date issue = *setup.now;
    for (auto _ : state) {
        if (next == batch) {
            // Signing 256 offers is kept out of the measured time.
            state.PauseTiming();
            offers.clear();
            for (std::size_t i = 0; i < batch; ++i) {
                // The issue time carries on across batches and never goes back: the first batch
                // ends at 1,800,077,056 and the second starts at 1,800,077,357.
                issue += std::chrono::seconds(301);
                offers.emplace_back(issue, setup.offer(issue));
            }
            next = 0;
            state.ResumeTiming();
        }
        *setup.now = offers[next].first;
        // The clock now equals this offer's issue time, so its age is zero.
        benchmark::DoNotOptimize(setup.host->verifyOffer(offers[next].second));
        ++next;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The signature check alone, without recording the consumed offer.
void openSignals(benchmark::State& state, std::size_t position) {
    Setup setup(position);
    const std::string token = setup.offer(*setup.now);
    // The candidates are read once, so loading and filtering the registry is not timed.
    const auto candidates = PairingIdentity::validPeers(setup.host->loadRegistry().registrations);
    for (auto _ : state)
        benchmark::DoNotOptimize(setup.host->openSignal(token, RegisteredSignalDescription::Kind::offer, candidates));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Positions count from zero, so 63 is the last of 64 peers.
void BM_VerifyOffer_64Peers_SignerLast(benchmark::State& state) { verifyOffers(state, 63); }
void BM_VerifyOffer_64Peers_SignerFirst(benchmark::State& state) { verifyOffers(state, 0); }
void BM_OpenSignal_64Candidates_SignerLast(benchmark::State& state) { openSignals(state, 63); }

BENCHMARK(BM_VerifyOffer_64Peers_SignerLast)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyOffer_64Peers_SignerFirst)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSignal_64Candidates_SignerLast)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
