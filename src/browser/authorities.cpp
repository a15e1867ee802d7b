/*
 * Turns offered certificate bytes into authorities, remembers which of them the user enabled, and
 * checks server chains against those alone with OpenSSL. fromData admits one certificate after a
 * series of checks and decodeList applies it to an offered list; update then merges stored choices
 * into such a list. update and setEnabled both end in commit, which counts the revision up, writes
 * the enabled ids and reports them. evaluate copies the enabled certificates and the revision, has
 * evaluateAnchored verify on a queue, and drops the answer if the store has changed meanwhile.
 * Both coroutine halves and the mutators consult isCurrent_ first, so a store that has lost its
 * registration neither writes nor vouches.
 */
#include "browser/authorities.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/serial_queue.h"
#include "base/unicode.h"

namespace vexa::browser {
namespace {

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// d2i_X509 stops after the first certificate and does not complain about bytes behind it, so a
// non-null result does not prove that the whole input was used. fromData closes that gap by
// encoding again and comparing.
X509Ptr parseDER(const Bytes& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// With a null output pointer i2d_X509 allocates the buffer itself, and it must go back through
// OPENSSL_free. A failed encoding gives empty bytes, which cannot equal the non-empty input
// fromData compares them with.
Bytes derOf(X509* x) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    if (n <= 0) return {};
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

// Exactly one PEM certificate: armour lines first and last, Base64 between. The text is read as UTF-8
// (invalid bytes replaced) and split at white space of any kind, as an editor may have saved it.
std::optional<Bytes> derOfPEM(const Bytes& bytes) {
    std::vector<std::string> tokens;
    std::string token;
    for (char32_t scalar : decodeUtf8Lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        if (isWhitespaceOrNewline(scalar)) {
            if (!token.empty()) tokens.push_back(std::move(token));
            // A moved-from string has an unspecified value, so it is cleared before it collects
            // the next token.
            token.clear();
        } else {
            appendUtf8(token, scalar);
        }
    }
    if (!token.empty()) tokens.push_back(std::move(token));
    // The space inside each armour line splits it in two, so the armour alone makes four tokens
    // and the Base64 runs from index 2 up to the last two. With six tokens, indexes 2 and 3 are
    // joined.
    if (tokens.size() < 4 || tokens[0] != "-----BEGIN" || tokens[1] != "CERTIFICATE-----" ||
        tokens[tokens.size() - 2] != "-----END" || tokens.back() != "CERTIFICATE-----")
        return std::nullopt;
    std::string base64;
    for (std::size_t i = 2; i + 2 < tokens.size(); ++i) base64 += tokens[i];
    return base64Decode(base64);
}

// One DER record at the front of [p, end): its tag and content. Definite lengths only, in their shortest form.
struct Record {
    // content and next point into the buffer given to readRecord, so a Record is valid only as
    // long as that buffer. next is the first byte after the content, which lets a caller test
    // whether the record fills its container.
    unsigned char tag = 0;
    const unsigned char* content = nullptr;
    std::size_t size = 0;
    const unsigned char* next = nullptr;
};

std::optional<Record> readRecord(const unsigned char* p, const unsigned char* end) {
    if (end - p < 2) return std::nullopt;
    Record r;
    r.tag = *p++;
    if ((r.tag & 0x1F) == 0x1F) return std::nullopt;  // multi-byte tags never occur here
    std::size_t length = *p++;
    // In the long form the low seven bits count the length bytes that follow. 0x81 0x80 means 128
    // bytes of content, while 0x81 0x05 is refused below because 5 fits the short form.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        // The order matters: *p may be read only once at least one length byte is known to be
        // there. A count of zero is the indefinite form, a count above sizeof(std::size_t) would
        // overflow length, and a leading zero byte is not the shortest form.
        if (count == 0 || count > sizeof(std::size_t) || static_cast<std::size_t>(end - p) < count || *p == 0)
            return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | *p++;
        if (length < 0x80) return std::nullopt;
    }
    // The length is compared with what remains instead of being added to p first, since a huge
    // length would carry the pointer past the buffer.
    if (static_cast<std::size_t>(end - p) < length) return std::nullopt;
    r.content = p;
    r.size = length;
    r.next = p + length;
    return r;
}

// The CA flag is read from the extension's own bytes: the library takes any non-zero BOOLEAN as true, while
// only the DER form (0xFF) makes an authority here.
bool isAuthorityCertificate(X509* x) {
    int critical = 0;
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, &critical, nullptr));
    if (!constraints) return false;  // absent, unreadable, or present twice
    const bool ca = constraints->ca != 0;
    BASIC_CONSTRAINTS_free(constraints);
    if (!ca) return false;
    // The decode above already failed for a repeated extension, so the first index found is the
    // one that was decoded.
    const int index = X509_get_ext_by_NID(x, NID_basic_constraints, -1);
    if (index < 0) return false;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(x, index));
    const unsigned char* begin = ASN1_STRING_get0_data(value);
    const unsigned char* end = begin + ASN1_STRING_length(value);
    auto sequence = readRecord(begin, end);
    // The sequence must fill the extension value exactly. Content 30 03 01 01 FF passes; the same
    // with one more byte behind it leaves next short of end and is refused.
    if (!sequence || sequence->tag != 0x30 || sequence->next != end) return false;
    auto flag = readRecord(sequence->content, sequence->content + sequence->size);
    // Only the first element is looked at, so a path length after the flag does no harm. An empty
    // sequence has no flag to read and is refused.
    return flag && flag->tag == 0x01 && flag->size == 1 && flag->content[0] == 0xFF;
}

// Gives "CN=value" for the six attribute types named below and the bare value for others;
// subjectSummary relies on that prefix. Values that are not text, are empty or cannot be converted
// give nothing, and the callers move on to other entries.
std::optional<std::string> attributeText(X509_NAME_ENTRY* entry) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    switch (ASN1_STRING_type(data)) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_VISIBLESTRING:
        case V_ASN1_T61STRING:
        case V_ASN1_UNIVERSALSTRING:
        case V_ASN1_BMPSTRING:
            break;
        default:
            return std::nullopt;
    }
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    // The conversion returns a negative number on failure and 0 for an empty value. OPENSSL_free
    // accepts null, so one branch serves both.
    if (n <= 0) {
        OPENSSL_free(utf8);
        return std::nullopt;
    }
    std::string value(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    const char* shortName = nullptr;
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))) {
        case NID_commonName:
            shortName = "CN";
            break;
        case NID_countryName:
            shortName = "C";
            break;
        case NID_localityName:
            shortName = "L";
            break;
        case NID_stateOrProvinceName:
            shortName = "ST";
            break;
        case NID_organizationName:
            shortName = "O";
            break;
        case NID_organizationalUnitName:
            shortName = "OU";
            break;
        default:
            break;
    }
    return shortName ? std::string(shortName) + "=" + value : value;
}

// Joins the readable attributes in certificate order, as in "CN=Test Root, O=Vexa Tests". The
// separator depends on the text so far, not on the index, so a skipped first entry leaves no
// leading comma.
std::optional<std::string> nameText(X509_NAME* name) {
    std::string text;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        auto part = attributeText(X509_NAME_get_entry(name, i));
        if (!part) continue;
        if (!text.empty()) text += ", ";
        text += *part;
    }
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::string fingerprintText(const Bytes& der) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha256(), nullptr);
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        // The longest piece is a colon and two digits, three characters plus the terminating zero.
        char pair[4];
        std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", digest[i]);
        text += pair;
    }
    return text;
}

std::optional<std::string> subjectSummary(const Bytes& der) {
    auto x = parseDER(der);
    if (!x) return std::nullopt;
    X509_NAME* subject = X509_get_subject_name(x.get());
    const int cn = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (cn >= 0) {
        auto text = attributeText(X509_NAME_get_entry(subject, cn));
        // The entry was found by NID_commonName, so its text starts with "CN=" and three
        // characters are dropped.
        if (text) return text->substr(3);
    }
    // Reached when there is no common name or its value cannot be read; the first readable
    // attribute then stands in, so a subject of only O=Vexa Tests gives "Vexa Tests".
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
        auto text = attributeText(X509_NAME_get_entry(subject, i));
        if (!text) continue;
        const auto eq = text->find('=');
        return eq == std::string::npos ? *text : text->substr(eq + 1);
    }
    return std::nullopt;
}

std::optional<std::string> issuerText(const Bytes& der) {
    auto x = parseDER(der);
    if (!x) return std::nullopt;
    return nameText(X509_get_issuer_name(x.get()));
}

std::optional<BrowserAuthority> BrowserAuthority::fromData(const Bytes& bytes) {
    if (bytes.empty() || bytes.size() > maximumBytes) return std::nullopt;
    // A DER certificate starts with the SEQUENCE tag 0x30, while PEM armour starts with a dash
    // (0x2D), so the first byte settles which form to read.
    std::optional<Bytes> der = bytes[0] == 0x30 ? std::optional<Bytes>(bytes) : derOfPEM(bytes);
    if (!der || der->empty()) return std::nullopt;
    auto x = parseDER(*der);
    if (!x || derOf(x.get()) != *der) return std::nullopt;  // trailing or re-encoded bytes
    // X509_NAME_cmp gives 0 for equal names. This refuses a leaf, whose issuer differs from its
    // subject.
    if (X509_NAME_cmp(X509_get_issuer_name(x.get()), X509_get_subject_name(x.get())) != 0) return std::nullopt;
    if (!isAuthorityCertificate(x.get())) return std::nullopt;
    BrowserAuthority authority;
    authority.certificate = *der;
    authority.id = fingerprintText(*der);
    // The name is for display and may repeat between authorities; the id, a digest of the whole
    // DER, is what the store matches on. enabled stays false until update looks up the stored
    // choice.
    authority.name = subjectSummary(*der).value_or(authority.id);
    return authority;
}

std::vector<BrowserAuthority> BrowserAuthority::decodeList(const std::vector<Bytes>& entries) {
    if (entries.size() > maximumListEntries) return {};
    std::size_t total = 0;
    // Sizes are summed before anything is parsed, so an oversized list costs no certificate work.
    // Both limits are inclusive: 16 entries or 12288 bytes still pass.
    for (const auto& e : entries) total += e.size();
    if (total > maximumListBytes) return {};
    std::vector<BrowserAuthority> out;
    for (const auto& entry : entries) {
        auto authority = fromData(entry);
        // fromData also takes PEM, but then its certificate is the decoded DER and differs from
        // the entry, so the entry is skipped.
        if (!authority || authority->certificate != entry) continue;  // DER only
        // The first of several equal entries wins, which keeps the offer order.
        if (std::any_of(out.begin(), out.end(), [&](const auto& a) { return a.id == authority->id; })) continue;
        out.push_back(std::move(*authority));
    }
    return out;
}

std::optional<BrowserCertificate> BrowserCertificate::describe(std::optional<std::string> host,
                                                               const std::vector<Bytes>& chain) {
    // Only the server's own certificate has to parse; the rest of the chain is not looked at.
    // Subject and issuer may still be absent in the result, but the fingerprint is not.
    if (chain.empty() || !parseDER(chain.front())) return std::nullopt;
    const Bytes& leaf = chain.front();
    return BrowserCertificate{std::move(host), subjectSummary(leaf), issuerText(leaf), fingerprintText(leaf)};
}

std::shared_ptr<BrowserAuthorities> BrowserAuthorities::create(Uuid registration,
                                                               std::shared_ptr<UserDefaults> defaults,
                                                               std::function<bool()> isCurrent) {
    return std::make_shared<BrowserAuthorities>(registration, std::move(defaults), std::move(isCurrent));
}

BrowserAuthorities::BrowserAuthorities(Uuid registration, std::shared_ptr<UserDefaults> defaults,
                                       std::function<bool()> isCurrent)
    : defaults_(std::move(defaults)),
      key_("browser.authorities.v1." + registration.string()),
      isCurrent_(std::move(isCurrent)) {}

void BrowserAuthorities::update(std::vector<BrowserAuthority> offered) {
    if (!isCurrent_()) return;
    // before is what is enabled in memory, stored what the defaults hold, and after what is
    // enabled under the new offer. With A and B stored and only A offered, after is {A}, so B must
    // leave storage. With a fresh store and A stored, stored equals after, but before is empty, so
    // the change in trust still has to be reported.
    std::set<std::string> before, stored, after;
    for (const auto& a : items.get())
        if (a.enabled) before.insert(a.id);
    // A value that is not an array, or elements that are not strings, count as no choice.
    if (auto list = defaults_->object(key_); list && list->is_array())
        for (const auto& id : *list)
            if (id.is_string()) stored.insert(id.get<std::string>());
    for (auto& a : offered) {
        // The flag in the offer is overwritten, so a peer cannot enable its own authority.
        a.enabled = stored.contains(a.id);
        if (a.enabled) after.insert(a.id);
    }
    items.set(std::move(offered));
    // commit reads the enabled ids from items, so the new list has to be set before it.
    if (stored != after || before != after) commit();
}

void BrowserAuthorities::setEnabled(bool enabled, const std::string& id) {
    if (!isCurrent_()) return;
    const auto& list = items.get();
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& a) { return a.id == id; });
    // An unknown id or an unchanged flag makes no commit, so running evaluations keep their
    // revision.
    if (it == list.end() || it->enabled == enabled) return;
    // The iterator belongs to the read-only list; modify hands out a mutable one, so the position
    // is carried over as an index.
    const auto index = static_cast<std::size_t>(it - list.begin());
    items.modify([&](std::vector<BrowserAuthority>& all) { all[index].enabled = enabled; });
    commit();
}

// Callers change items first. By the time onTrustChange runs, the revision and the defaults
// already match the list.
void BrowserAuthorities::commit() {
    ++revision_;
    std::vector<std::string> ids;
    for (const auto& a : items.get())
        if (a.enabled) ids.push_back(a.id);
    if (ids.empty()) defaults_->remove(key_);
    else defaults_->set(key_, UserDefaults::Json(ids));
    if (onTrustChange) {
        // Sorting comes after the write, because storage keeps offer order while listeners get
        // sorted ids.
        std::sort(ids.begin(), ids.end());
        onTrustChange(ids);
    }
}

std::optional<std::vector<Bytes>> BrowserAuthorities::evaluateAnchored(const ServerTrust& trust,
                                                                       const std::string& host,
                                                                       const std::vector<Bytes>& anchors) {
    if (trust.chain.empty()) return std::nullopt;
    // The new store gets the anchors and no default paths, so the system's own roots do not count.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    for (const auto& der : anchors) {
        auto anchor = parseDER(der);
        // The OpenSSL store takes its own reference, so the local pointer may release its
        // certificate at the end of the turn.
        if (anchor) X509_STORE_add_cert(store.get(), anchor.get());
    }
    auto leaf = parseDER(trust.chain.front());
    if (!leaf) return std::nullopt;
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
    // The certificates after the leaf merely help to build a path and gain no trust by being sent;
    // ones that do not parse are left out. release hands each to the stack, whose deleter frees
    // them along with it.
    for (std::size_t i = 1; i < trust.chain.size(); ++i)
        if (auto x = parseDER(trust.chain[i])) sk_X509_push(untrusted.get(), x.release());
    // The context borrows the store, the leaf and the stack. Declared last, it is destroyed first,
    // while they still exist.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), untrusted.get()) != 1)
        return std::nullopt;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(trust.verificationTime));
    // An address names the server by IP, anything else by DNS name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1 &&
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1)
        return std::nullopt;
    if (X509_verify_cert(context.get()) != 1) return std::nullopt;
    std::vector<Bytes> verified;
    // The context owns this chain, so each certificate is copied out as DER before it goes. The
    // leaf comes first and the anchor last.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
    for (int i = 0; i < sk_X509_num(chain); ++i) verified.push_back(derOf(sk_X509_value(chain, i)));
    return verified;
}

// The trust and host are taken by value and the store weakly: the coroutine may outlive its
// caller's arguments and must not keep the store alive while it waits.
Task<std::optional<std::vector<Bytes>>> BrowserAuthorities::evaluate(std::weak_ptr<BrowserAuthorities> weak,
                                                                     ServerTrust trust, std::string host) {
    std::vector<Bytes> anchors;
    int revision = 0;
    {
        auto self = weak.lock();
        // An empty host has to be refused here, because OpenSSL clears its list of names for an
        // empty one and would then check no name at all.
        if (!self || host.empty() || !self->isCurrent_()) co_return std::nullopt;
        for (const auto& a : self->items.get())
            if (a.enabled) anchors.push_back(a.certificate);
        if (anchors.empty()) co_return std::nullopt;
        revision = self->revision_;
    }
    using Result = std::optional<std::vector<Bytes>>;
    static SerialQueue queue("dev.quenmor.vexa.browser.trust");
    // The job works on copies alone and never touches the store, which may change or vanish while
    // the job runs.
    auto work = queue.run([trust, host, anchors] { return evaluateAnchored(trust, host, anchors); });
    Result result = co_await work;
    const bool cancelled = co_await isCancelled();
    auto self = weak.lock();
    // The verdict holds for the copied anchors only. If a commit at revision 3 has made it 4, or
    // the store is gone or no longer current, even a verified chain is discarded.
    if (cancelled || !self || self->revision_ != revision || !self->isCurrent_()) co_return std::nullopt;
    co_return std::move(result);
}

}  // namespace vexa::browser
