#pragma once
// Certificate authorities that a host offers for its loopback TLS servers, and the viewer's per-peer
// store of which of them the user trusts. Trust never touches the system's trust settings: a
// server is evaluated against the enabled authorities alone, with nothing fetched from the network,
// at the server's own verification time.
//
// An authority is one self-issued certificate whose basic constraints say it is a CA, given exactly
// (as PEM with one certificate, or DER with no byte more). A host's list is refused whole beyond 16
// entries or 12288 bytes.
//
// The store keeps only the choices, as the enabled ids in offer order under
// "browser.authorities.v1.<registration>" (removed when none is enabled). While `isCurrent` says the
// store no longer belongs to its owner's registration it ignores offers and choices and vouches for
// nothing, so the choices survive a revoked permission. Each commit counts up `revision`; an
// evaluation that straddles a commit is dropped.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"

namespace vexa::browser {

// SHA-256 of the DER bytes as 32 upper-case hexadecimal pairs joined by ":".
std::string fingerprintText(const Bytes& der);

struct BrowserAuthority {
    Bytes certificate;  // DER
    std::string id;     // fingerprint text
    std::string name;   // subject summary, else the fingerprint text
    bool enabled = false;
    bool operator==(const BrowserAuthority&) const = default;

    static constexpr std::size_t maximumBytes = 65536;
    static constexpr std::size_t maximumListEntries = 16;
    static constexpr std::size_t maximumListBytes = 12288;

    // Nothing unless the bytes are exactly one acceptable authority certificate.
    static std::optional<BrowserAuthority> fromData(const Bytes& bytes);
    // The DER entries of a permission frame: each acceptable, DER and new id kept, in order.
    static std::vector<BrowserAuthority> decodeList(const std::vector<Bytes>& entries);
};

// The server certificate of a navigation that failed for a certificate reason, for the error page.
struct BrowserCertificate {
    std::optional<std::string> host;
    std::optional<std::string> subject;
    std::optional<std::string> issuer;  // "CN=…, O=…" in certificate order
    std::string fingerprint;
    bool operator==(const BrowserCertificate&) const = default;

    // From the failing address and the server's chain (first: its own certificate).
    static std::optional<BrowserCertificate> describe(std::optional<std::string> host, const std::vector<Bytes>& chain);
};

std::optional<std::string> subjectSummary(const Bytes& der);
std::optional<std::string> issuerText(const Bytes& der);

class BrowserAuthorities : public std::enable_shared_from_this<BrowserAuthorities> {
public:
    // What a TLS server presented: its chain (leaf first) and the time to verify it at.
    struct ServerTrust {
        std::vector<Bytes> chain;
        Date verificationTime;
    };

    static std::shared_ptr<BrowserAuthorities> create(Uuid registration, std::shared_ptr<UserDefaults> defaults,
                                                      std::function<bool()> isCurrent);
    BrowserAuthorities(Uuid registration, std::shared_ptr<UserDefaults> defaults, std::function<bool()> isCurrent);

    Published<std::vector<BrowserAuthority>> items;
    // The sorted ids of the enabled authorities, after every commit.
    std::function<void(const std::vector<std::string>&)> onTrustChange;

    const std::string& key() const { return key_; }
    int revision() const { return revision_; }

    // The peer's offered list; each starts with the stored choice.
    void update(std::vector<BrowserAuthority> offered);
    void setEnabled(bool enabled, const std::string& id);

    // The verified chain when the server's chain ends at an enabled authority and holds for `host`
    // as a TLS server (a leaf without extended key usage passes, one without server authentication
    // in it does not); nothing otherwise. Runs off the main thread.
    static Task<std::optional<std::vector<Bytes>>> evaluate(std::weak_ptr<BrowserAuthorities> weak, ServerTrust trust,
                                                            std::string host);
    // The evaluation itself, on the calling thread.
    static std::optional<std::vector<Bytes>> evaluateAnchored(const ServerTrust& trust, const std::string& host,
                                                              const std::vector<Bytes>& anchors);

private:
    void commit();

    std::shared_ptr<UserDefaults> defaults_;
    std::string key_;
    std::function<bool()> isCurrent_;
    int revision_ = 0;
};

}  // namespace vexa::browser
