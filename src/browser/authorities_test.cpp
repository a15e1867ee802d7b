/*
 * Checks certificate parsing, list limits, stored choices and chain evaluation with real
 * certificates made by the openssl tool. One Certificates object is built for the whole suite,
 * while each test gets its own registration and in-memory defaults, so no choices leak between
 * tests. The evaluation tests start the coroutine and run the main loop until its outcome is in.
 * Most tests go through tables of cases, where neighbouring rows differ in the one property under
 * test.
 */
#include "browser/authorities.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include "browser/testing/outcome.h"
#include "browser/testing/run_tool.h"

namespace vexa::browser {
namespace {

using testing::runTool;

// Certificates made by the openssl tool for this run: a root, leaves under it, and odd ones.
class Certificates {
public:
    Certificates() {
        char* dir = g_dir_make_tmp("authorities-XXXXXX", nullptr);
        dir_ = dir;
        g_free(dir);
        // The tool is pointed at this small configuration because a usual default one adds basic
        // constraints to self-signed certificates, which would spoil "noConstraints". The stream
        // is a temporary, so the file is closed before the tool reads it.
        std::ofstream(dir_ + "/req.cnf") << "[req]\ndistinguished_name = dn\n[dn]\n";
        // The root comes before the leaves, which are signed with its files. The order CN, then O,
        // is what the issuer text in the last test expects.
        make("root", {"-subj", "/CN=Test Root/O=Vexa Tests", "-addext", "basicConstraints=critical,CA:TRUE"});
        make("other", {"-subj", "/CN=Other Root", "-addext", "basicConstraints=critical,CA:TRUE"});
        // The long comment makes the certificate large enough that at most 16 copies exceed 12288
        // bytes. That takes more than 768 bytes each, as 16 times 768 is exactly 12288.
        make("big", {"-subj", "/CN=Big Root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                     "nsComment=" + std::string(700, 'x')});
        // These two fail at different points of the CA check: one has basic constraints that say
        // no, the other has none at all.
        make("notCA", {"-subj", "/CN=Self", "-addext", "basicConstraints=critical,CA:FALSE"});
        make("noConstraints", {"-subj", "/CN=Bare"});
        const std::string root = dir_ + "/root";
        // Carries both a DNS name and an address so that both ways of matching a host can be
        // tested, and no extended key usage, which the two leaves after it do have.
        make("leaf", {"-subj", "/CN=localhost", "-CA", root + ".pem", "-CAkey", root + ".key", "-addext",
                      "subjectAltName=DNS:localhost,IP:127.0.0.1"});
        make("clientLeaf", {"-subj", "/CN=localhost", "-CA", root + ".pem", "-CAkey", root + ".key", "-addext",
                            "subjectAltName=DNS:localhost", "-addext", "extendedKeyUsage=clientAuth"});
        make("serverLeaf", {"-subj", "/CN=localhost", "-CA", root + ".pem", "-CAkey", root + ".key", "-addext",
                            "subjectAltName=DNS:localhost", "-addext", "extendedKeyUsage=serverAuth"});
    }
    ~Certificates() {
        // g_rmdir removes only an empty directory, so the files go first. make writes no
        // subdirectories, and one flat pass is enough.
        GDir* d = g_dir_open(dir_.c_str(), 0, nullptr);
        while (const char* name = g_dir_read_name(d)) g_remove((dir_ + "/" + name).c_str());
        g_dir_close(d);
        g_rmdir(dir_.c_str());
    }
    // at throws for a name that was never made, so a failed make shows up here rather than as
    // empty bytes.
    const Bytes& pem(const std::string& name) const { return pem_.at(name); }
    const Bytes& der(const std::string& name) const { return der_.at(name); }

    // The root with the byte of its CA flag replaced, signed again with the root's key, so the flag is the
    // only difference a reader can see.
    Bytes rootWithCAFlag(unsigned char flag) const {
        Bytes der = der_.at("root");
        const Bytes constraints = {0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01, 0xFF, 0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xFF};
        auto at = std::search(der.begin(), der.end(), constraints.begin(), constraints.end());
        EXPECT_NE(at, der.end()) << "the root's basic constraints are where they are expected";
        // EXPECT_NE reports but does not stop, so this return keeps the write below from going
        // past the end.
        if (at == der.end()) return {};
        // The searched bytes end with the flag, so the last index of the pattern is the flag's
        // offset from the match.
        at[constraints.size() - 1] = flag;
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        FILE* keyFile = std::fopen((dir_ + "/root.key").c_str(), "r");
        EVP_PKEY* key = keyFile ? PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
        if (keyFile) std::fclose(keyFile);
        Bytes signedDer;
        // The edit broke the old signature, so the certificate is signed again with the root's own
        // key. The refusals in the test then come from the flag and not from a damaged
        // certificate.
        if (x && key && X509_sign(x, key, EVP_sha256()) > 0) {
            unsigned char* out = nullptr;
            const int n = i2d_X509(x, &out);
            if (n > 0) signedDer.assign(out, out + n);
            OPENSSL_free(out);
        }
        // Both free functions accept null, so this also cleans up when the key or the certificate
        // could not be read.
        EVP_PKEY_free(key);
        X509_free(x);
        EXPECT_FALSE(signedDer.empty()) << "re-signing the edited root";
        // The pattern is searched without its last byte, since that is the one replaced.
        EXPECT_NE(std::search(signedDer.begin(), signedDer.end(), constraints.begin(), constraints.end() - 1),
                  signedDer.end())
            << "the edited flag survives signing";
        return signedDer;
    }

private:
    // Runs the tool twice, for the PEM and then its DER form, and keeps both under the name.
    // ASSERT_EQ needs a function returning void and leaves only this one, so after a failure the
    // constructor goes on to the next certificate.
    void make(const std::string& name, std::vector<std::string> options) {
        const std::string base = dir_ + "/" + name;
        std::vector<std::string> argv = {"openssl",
                                         "req",
                                         "-x509",
                                         "-config",
                                         dir_ + "/req.cnf",
                                         "-newkey",
                                         "ec",
                                         "-pkeyopt",
                                         "ec_paramgen_curve:P-256",
                                         "-nodes",
                                         "-days",
                                         "30",
                                         "-keyout",
                                         base + ".key",
                                         "-out",
                                         base + ".pem"};
        // Options follow the shared arguments. Without -CA among them the certificate is
        // self-signed; with it, the named root issues it. The shared 30 days of validity are what
        // the "before its validity" case relies on.
        argv.insert(argv.end(), options.begin(), options.end());
        auto run = runTool(argv);
        ASSERT_EQ(run.status, 0) << name << ": " << run.output;
        auto der = runTool({"openssl", "x509", "-in", base + ".pem", "-outform", "DER", "-out", base + ".der"});
        ASSERT_EQ(der.status, 0) << der.output;
        pem_[name] = read(base + ".pem");
        der_[name] = read(base + ".der");
    }
    static Bytes read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Holds the key files too. rootWithCAFlag reads root.key on each call, so the directory has to
    // last as long as this object.
    std::string dir_;
    std::map<std::string, Bytes> pem_;
    std::map<std::string, Bytes> der_;
};

class BrowserAuthoritiesTest : public ::testing::Test {
protected:
    // Making the certificates means a run of external processes, so it is done once and shared;
    // tests see them through a const reference.
    static void SetUpTestSuite() { certificates_ = new Certificates(); }
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
    }
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    void TearDown() override { MainLoop::drain(); }

    static const Certificates& certs() { return *certificates_; }
    // Dereferences without a check, so it is only for names that fromData accepts, such as "root"
    // and "other".
    static BrowserAuthority authority(const std::string& name) {
        return *BrowserAuthority::fromData(certs().der(name));
    }

    // Without a pointer the store is current throughout. With one, the flag is read anew at each
    // check, so a test can flip it midway; the bool must outlive the store.
    std::shared_ptr<BrowserAuthorities> store(bool* current = nullptr) {
        return BrowserAuthorities::create(registration_, defaults_, [current] { return !current || *current; });
    }
    // Makes the coroutine look like a plain call: it starts it, runs the main loop until the
    // outcome is done and returns the verdict.
    std::optional<std::vector<Bytes>> evaluate(const std::shared_ptr<BrowserAuthorities>& s, std::vector<Bytes> chain,
                                               std::string host, Date at = std::chrono::system_clock::now()) {
        BrowserAuthorities::ServerTrust trust{std::move(chain), at};
        auto [out, task] = testing::start(BrowserAuthorities::evaluate(s, trust, std::move(host)));
        EXPECT_TRUE(MainLoop::runUntil([&] { return out->done; }));
        // There are two layers of optional: the outer one says whether the task delivered a value,
        // the inner one is the verdict. Both empty cases become nothing here.
        return out->value ? *out->value : std::nullopt;
    }

    // Stores made within one test share this registration and these defaults, which is how a
    // second store finds the first one's choices.
    Uuid registration_ = Uuid::random();
    std::shared_ptr<UserDefaults> defaults_ = UserDefaults::inMemory();
    static Certificates* certificates_;
};
Certificates* BrowserAuthoritiesTest::certificates_ = nullptr;

TEST_F(BrowserAuthoritiesTest, ReadsExactlyOneAuthorityCertificate) {
    Bytes chainOfTwo = certs().pem("root");
    chainOfTwo.insert(chainOfTwo.end(), certs().pem("other").begin(), certs().pem("other").end());
    // The certificate in front still parses, so this case is caught by the comparison with the
    // encoded form.
    Bytes oneByteMore = certs().der("root");
    oneByteMore.push_back(0);
    // The same block with its lines ended by line separators and a no-break space after the armour.
    std::string text(certs().pem("root").begin(), certs().pem("root").end());
    std::string unicodeLines;
    for (char c : text) unicodeLines += c == '\n' ? std::string("\u2028") : std::string(1, c);
    // The opening dashes take positions 0 to 4, so the search from 5 finds the dashes that close
    // the first line, at 22. Adding 5 puts the no-break space at 27, right behind the armour.
    unicodeLines.insert(unicodeLines.find("-----", 5) + 5, "\u00A0");
    struct Case {
        const char* name;
        Bytes bytes;
        bool accepted;
    };
    // The row with flag 0xFF is the control for the two after it: it takes the same editing and
    // signing and is accepted, so the flag alone explains why 0x01 and 0x80 are refused.
    const Case cases[] = {
        {"PEM", certs().pem("root"), true},
        {"DER", certs().der("root"), true},
        {"PEM chain of two", chainOfTwo, false},
        {"PEM split by Unicode white space", bytesOf(unicodeLines), true},
        {"DER with a byte appended", oneByteMore, false},
        {"leaf issued by another", certs().der("leaf"), false},
        {"self-issued, not a CA", certs().der("notCA"), false},
        {"self-issued, no basic constraints", certs().der("noConstraints"), false},
        {"CA flag 0xFF, signed again", certs().rootWithCAFlag(0xFF), true},
        {"CA flag 0x01 (true only to a lenient reader)", certs().rootWithCAFlag(0x01), false},
        {"CA flag 0x80", certs().rootWithCAFlag(0x80), false},
        {"empty", {}, false},
        {"not a certificate", bytesOf("hello"), false},
        {"over 65536 bytes", Bytes(65537, 0x30), false},
    };
    for (const auto& c : cases) EXPECT_EQ(BrowserAuthority::fromData(c.bytes).has_value(), c.accepted) << c.name;

    auto root = authority("root");
    EXPECT_EQ(root.name, "Test Root");
    EXPECT_FALSE(root.enabled);
    // 32 pairs of digits and 31 colons make 64 + 31 = 95 characters.
    EXPECT_EQ(root.id.size(), 95u);
    EXPECT_EQ(root.id, fingerprintText(certs().der("root")));
    EXPECT_EQ(BrowserAuthority::fromData(certs().pem("root"))->certificate, certs().der("root"));
}

TEST_F(BrowserAuthoritiesTest, ListLimitsRefuseTheWholeList) {
    const Bytes& big = certs().der("big");
    // The smallest number of copies that exceeds the byte limit. If the certificate had 1000
    // bytes, 12288 / 1000 gives 12, so 13 copies are over and 12 are within.
    const std::size_t over = BrowserAuthority::maximumListBytes / big.size() + 1;
    // With more than 16 copies the entry limit would refuse the list, and the byte limit would go
    // untested.
    ASSERT_LE(over, BrowserAuthority::maximumListEntries) << "the big root is big enough";
    struct Case {
        const char* name;
        std::vector<Bytes> entries;
        std::size_t authorities;
    };
    // Copies of one certificate collapse to a single authority, so 16 entries give 1. The entry
    // limit counts what was sent, before duplicates are dropped, which is why 17 copies give 0.
    const Case cases[] = {
        {"17 entries", std::vector<Bytes>(17, certs().der("root")), 0},
        {"16 entries", std::vector<Bytes>(16, certs().der("root")), 1},
        {"over 12288 bytes", std::vector<Bytes>(over, big), 0},
        {"within 12288 bytes", std::vector<Bytes>(over - 1, big), 1},
        {"PEM entry skipped", {certs().pem("root"), certs().der("other")}, 1},
        {"leaf skipped", {certs().der("leaf"), certs().der("root"), certs().der("other")}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(BrowserAuthority::decodeList(c.entries).size(), c.authorities) << c.name;
}

TEST_F(BrowserAuthoritiesTest, ChoicesAreStoredInOfferOrderAndReportedSorted) {
    auto s = store();
    std::vector<std::vector<std::string>> reported;
    s->onTrustChange = [&](const std::vector<std::string>& ids) { reported.push_back(ids); };
    auto root = authority("root");
    auto other = authority("other");
    // Offered with the other root first but enabled in the opposite order, so that the stored
    // order can be told apart from the order of choosing.
    s->update({other, root});
    EXPECT_FALSE(s->items->at(0).enabled || s->items->at(1).enabled) << "nothing stored: all start disabled";
    // Nothing was enabled before, stored or afterwards, so update makes no commit and no report.
    EXPECT_TRUE(reported.empty());

    s->setEnabled(true, root.id);
    EXPECT_EQ(defaults_->object(s->key()), UserDefaults::Json({root.id}));
    s->setEnabled(true, other.id);
    EXPECT_EQ(defaults_->object(s->key()), UserDefaults::Json({other.id, root.id})) << "offer order";
    // Which fingerprint sorts first depends on keys made for this run, so the expected order is
    // computed rather than written down.
    auto sorted = std::vector<std::string>{root.id, other.id};
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported.back(), sorted);
    EXPECT_EQ(s->key(), "browser.authorities.v1." + registration_.string());

    // A new store of the same registration starts from the stored choices.
    auto again = store();
    // The offer is reversed here, which shows that choices are matched by id and not by position.
    again->update({root, other});
    EXPECT_TRUE(again->items->at(0).enabled && again->items->at(1).enabled);

    // The peer stops offering one: its id leaves storage at once.
    s->update({root});
    EXPECT_EQ(defaults_->object(s->key()), UserDefaults::Json({root.id}));
    EXPECT_EQ(reported.back(), std::vector<std::string>{root.id});
    s->setEnabled(false, root.id);
    // Disabling the last one removes the key instead of storing an empty list, yet the listener
    // still hears of it with an empty list.
    EXPECT_FALSE(defaults_->has(s->key()));
    EXPECT_EQ(reported.back(), std::vector<std::string>{});
}

TEST_F(BrowserAuthoritiesTest, StoreOfAnotherRegistrationIgnoresEverything) {
    bool current = true;
    auto s = store(&current);
    auto root = authority("root");
    s->update({root});
    s->setEnabled(true, root.id);
    // From here on the store must ignore calls. Either of the next two would clear the stored
    // choice if it were heeded.
    current = false;
    s->setEnabled(false, root.id);
    s->update({});
    EXPECT_EQ(defaults_->object(s->key()), UserDefaults::Json({root.id})) << "choices survive";
    // The root is still enabled in the store's list and the chain would verify, so the refusal
    // comes from the registration check.
    EXPECT_FALSE(evaluate(s, {certs().der("leaf"), certs().der("root")}, "localhost"));
}

TEST_F(BrowserAuthoritiesTest, EvaluatesAgainstEnabledAuthoritiesOnly) {
    auto s = store();
    auto root = authority("root");
    s->update({root, authority("other")});
    const std::vector<Bytes> leafChain = {certs().der("leaf"), certs().der("root")};
    EXPECT_FALSE(evaluate(s, leafChain, "localhost")) << "nothing enabled";
    s->setEnabled(true, root.id);
    // The certificates were made moments ago, so a time 365 days back lies before their validity
    // begins.
    const auto past = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
    struct Case {
        const char* name;
        std::vector<Bytes> chain;
        std::string host;
        Date at;
        bool trusted;
    };
    const auto now = std::chrono::system_clock::now();
    // The trusted rows cover a complete chain, a leaf whose issuer must come from the anchors, an
    // address and a leaf marked for server authentication. The refused rows each change one thing,
    // such as the host, the time or the key usage.
    const Case cases[] = {
        {"leaf without extended key usage", leafChain, "localhost", now, true},
        {"leaf alone, issuer from the anchors", {certs().der("leaf")}, "localhost", now, true},
        {"by address", leafChain, "127.0.0.1", now, true},
        {"server authentication leaf", {certs().der("serverLeaf")}, "localhost", now, true},
        {"client authentication only", {certs().der("clientLeaf")}, "localhost", now, false},
        {"another host", leafChain, "example.com", now, false},
        {"empty host", leafChain, "", now, false},
        {"before its validity", leafChain, "localhost", past, false},
        {"under an authority not enabled", {certs().der("other")}, "localhost", now, false},
        {"empty chain", {}, "localhost", now, false},
    };
    for (const auto& c : cases) {
        auto result = evaluate(s, c.chain, c.host, c.at);
        EXPECT_EQ(result.has_value(), c.trusted) << c.name;
        if (result) {
            // The verified chain ends at the anchor, even in the rows where the server sent the
            // leaf alone.
            EXPECT_EQ(result->back(), certs().der("root")) << c.name;
        }
    }
}

TEST_F(BrowserAuthoritiesTest, EvaluationThatStraddlesACommitIsDropped) {
    auto s = store();
    auto root = authority("root");
    auto other = authority("other");
    s->update({root, other});
    s->setEnabled(true, root.id);
    BrowserAuthorities::ServerTrust trust{{certs().der("leaf"), certs().der("root")}, std::chrono::system_clock::now()};
    auto [out, task] = testing::start(BrowserAuthorities::evaluate(s, trust, "localhost"));
    // Enabling a second authority leaves the root trusted, so the chain itself would still verify.
    // Only the changed revision explains the refusal expected below.
    s->setEnabled(true, other.id);
    ASSERT_TRUE(MainLoop::runUntil([&] { return out->done; }));
    // The task must deliver a value, and the verdict inside it must be empty; a task that never
    // finished would fail here or one line earlier.
    ASSERT_TRUE(out->value);
    EXPECT_FALSE(*out->value);
}

TEST_F(BrowserAuthoritiesTest, DescribesAFailedServerCertificate) {
    auto described = BrowserCertificate::describe("localhost", {certs().der("leaf"), certs().der("root")});
    ASSERT_TRUE(described);
    EXPECT_EQ(described->host, "localhost");
    EXPECT_EQ(described->subject, "localhost");
    // The leaf's issuer is the root's subject, in the order in which it was given to the tool.
    EXPECT_EQ(described->issuer, "CN=Test Root, O=Vexa Tests");
    EXPECT_EQ(described->fingerprint, fingerprintText(certs().der("leaf")));
    // With an empty chain there is no server certificate to describe, so the host alone gives
    // nothing.
    EXPECT_FALSE(BrowserCertificate::describe("localhost", {}));
}

}  // namespace
}  // namespace vexa::browser
