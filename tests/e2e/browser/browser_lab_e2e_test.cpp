// The viewer in a network namespace of its own, linked only to the host (this machine's namespace);
// beside them a namespace "services" that only the host can reach, with a web server and a TLS server
// whose certificate comes from an authority the host hands out. The viewer's own traffic to
// "services" is dropped by nftables, so its pages there can only come through its gateway's proxy.
// Needs root (network namespaces).
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "base/testing/build_tree.h"
#include "base/testing/veth_pair.h"
#include "peer_processes.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using e2e::browser::Child;
using e2e::browser::Device;
using e2e::browser::makeDevice;
using e2e::browser::read;
using e2e::browser::run;

class BrowserLab : public e2e::browser::PeerProcesses {
protected:
    void SetUp() override {
        PeerProcesses::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (run({"ip", "netns", "list"}).status != 0 || run({"nft", "--version"}).status != 0)
            GTEST_SKIP() << "no ip netns or nft";
        // Each subnet's link and namespace are this test's alone while it runs (this machine's routes hold
        // both subnets).
        viewerLink_ = ::vexa::testing::VethPair::make(251, true);
        servicesLink_ = ::vexa::testing::VethPair::make(250, true);
        if (!viewerLink_ || !servicesLink_) GTEST_SKIP() << "no veth pairs and namespaces";
        viewerNet_ = viewerLink_->subnet;
        servicesNet_ = servicesLink_->subnet;
        viewerNs_ = viewerLink_->ns;
        servicesNs_ = servicesLink_->ns;
        const std::string v0 = viewerLink_->near, s0 = servicesLink_->near;
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "set", viewerLink_->far, "netns", viewerNs_},
            {"ip", "-n", viewerNs_, "link", "set", viewerLink_->far, "name", "v1"},
            {"ip", "link", "set", servicesLink_->far, "netns", servicesNs_},
            {"ip", "-n", servicesNs_, "link", "set", servicesLink_->far, "name", "s1"},
            {"ip", "addr", "add", viewerNet_ + ".1/24", "dev", v0},
            {"ip", "addr", "add", servicesNet_ + ".1/24", "dev", s0},
            {"ip", "link", "set", v0, "up"},
            {"ip", "link", "set", s0, "up"},
            {"ip", "netns", "exec", viewerNs_, "ip", "addr", "add", viewerNet_ + ".2/24", "dev", "v1"},
            {"ip", "netns", "exec", viewerNs_, "ip", "link", "set", "v1", "up"},
            {"ip", "netns", "exec", viewerNs_, "ip", "link", "set", "lo", "up"},
            {"ip", "netns", "exec", viewerNs_, "ip", "route", "add", servicesNet_ + ".0/24", "via", viewerNet_ + ".1"},
            {"ip", "netns", "exec", servicesNs_, "ip", "addr", "add", servicesNet_ + ".2/24", "dev", "s1"},
            {"ip", "netns", "exec", servicesNs_, "ip", "link", "set", "s1", "up"},
            {"ip", "netns", "exec", servicesNs_, "ip", "link", "set", "lo", "up"},
            {"ip", "netns", "exec", servicesNs_, "ip", "route", "add", "default", "via", servicesNet_ + ".1"},
            // The viewer's own packets to "services" never leave its namespace.
            {"ip", "netns", "exec", viewerNs_, "nft", "add", "table", "inet", "lab"},
            {"ip", "netns", "exec", viewerNs_, "nft", "add", "chain", "inet", "lab", "out",
             "{ type filter hook output priority 0; }"},
            {"ip", "netns", "exec", viewerNs_, "nft", "add", "rule", "inet", "lab", "out", "ip", "daddr",
             servicesNet_ + ".0/24", "drop"},
        };
        for (const auto& step : steps) {
            const auto done = run(step);
            ASSERT_EQ(done.status, 0) << step[0] << " " << step[1] << " " << step[2] << ": " << done.output;
        }
    }
    void TearDown() override {
        viewerLink_.reset();
        servicesLink_.reset();
        PeerProcesses::TearDown();
    }
    std::vector<std::string> in(const std::string& ns, std::vector<std::string> command) const {
        command.insert(command.begin(), {"ip", "netns", "exec", ns});
        return command;
    }
    // An authority and a server certificate of it for the services address.
    void makeCertificates() {
        const auto dir = (folder / "lab").string();
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/server.ext")
            << "subjectAltName=IP:" << servicesNet_ << ".2\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
        const std::vector<std::vector<std::string>> steps = {
            {"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:P-256",
             "-nodes",
             "-keyout",
             dir + "/ca.key",
             "-out",
             dir + "/ca.pem",
             "-days",
             "2",
             "-subj",
             "/CN=VEXA Lab Authority",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"},
            {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=lab services"},
            {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
             "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile", dir + "/server.ext"},
        };
        for (const auto& step : steps) {
            const auto done = run(step);
            ASSERT_EQ(done.status, 0) << done.output;
        }
    }

    std::unique_ptr<::vexa::testing::VethPair> viewerLink_, servicesLink_;
    std::string viewerNet_, servicesNet_, viewerNs_, servicesNs_;
};

TEST_F(BrowserLab, SitesBeyondTheHostComeThroughTheProxyAndTrustFollowsTheHostsAuthority) {
    makeCertificates();
    const auto site = folder / "site";
    std::filesystem::create_directories(site);
    std::ofstream(site / "index.html") << "<html><head><title>services page</title></head><body><h1>Beyond the "
                                          "host</h1></body></html>\n";
    const std::string address = servicesNet_ + ".2";
    Child web(
        in(servicesNs_, {"python3", "-m", "http.server", "--bind", address, "--directory", site.string(), "8080"}),
        folder / "web.out");
    const auto lab = (folder / "lab").string();
    Child tls(in(servicesNs_, {"openssl", "s_server", "-quiet", "-www", "-alpn", "http/1.1", "-accept",
                               address + ":8443", "-cert", lab + "/server.pem", "-key", lab + "/server.key"}),
              folder / "tls.out");
    for (int i = 0; i < 100 && run({"curl", "-s", "-o", "/dev/null", "http://" + address + ":8080/"}).status != 0; ++i)
        g_usleep(100'000);

    const Device hostDevice = makeDevice(), viewerDevice = makeDevice();
    const std::string peer = std::string(::vexa::testing::binaryDir()) + "/tests/browser_peer";
    const std::string cloud = (folder / "cloud").string();
    const auto hostOut = folder / "host.out", viewerOut = folder / "viewer.out";
    Child host({peer, "host", cloud, "alice", "lab", keysOf("host", hostDevice), viewerDevice.keyText}, hostOut, true,
               {{"BROWSER_PEER_ADDRESS", viewerNet_ + ".1"}});
    Child viewer(
        in(viewerNs_, {peer, "browse", cloud, "alice", "lab", keysOf("viewer", viewerDevice), hostDevice.keyText}),
        viewerOut, true,
        {{"BROWSER_PEER_ADDRESS", viewerNet_ + ".2"},
         {"XDG_DATA_HOME", (folder / "data").string()},
         {"XDG_CACHE_HOME", (folder / "cache").string()}});
    ASSERT_TRUE(waitFor(hostOut, "connected")) << read(hostOut) << read(viewerOut);
    ASSERT_TRUE(waitFor(viewerOut, "connected")) << read(viewerOut);
    host.say("on");
    std::size_t seen = 0;
    ASSERT_TRUE(waitFor(viewerOut, "tabs 1 pinned=0", &seen, 60s)) << read(viewerOut);

    // The viewer itself cannot reach "services"; its tab can, through the gateway's proxy. The page's address
    // label calls plain http there not secure: it is not this computer's own loopback.
    EXPECT_NE(run(in(viewerNs_, {"curl", "-sS", "--max-time", "5", "http://" + address + ":8080/"})).status, 0);
    viewer.say("window");
    ASSERT_TRUE(waitFor(viewerOut, "window shown", &seen, 20s)) << read(viewerOut);
    // A secure site under the host's authority: refused while the viewer does not trust it, its address shown
    // unconfirmed in the fresh tab that failed before showing anything.
    const std::string secure = "https://" + address + ":8443/";
    viewer.say("open " + secure);
    EXPECT_TRUE(waitFor(viewerOut, "error The server's certificate is not trusted", &seen, 60s)) << read(viewerOut);
    viewer.say("window label");
    EXPECT_TRUE(waitFor(viewerOut, "label unconfirmed", &seen, 10s)) << read(viewerOut);

    viewer.say("open http://" + address + ":8080/index.html");
    EXPECT_TRUE(waitFor(viewerOut, "title services page", &seen, 60s)) << read(viewerOut);
    viewer.say("window label");
    EXPECT_TRUE(waitFor(viewerOut, "label notSecure", &seen, 10s)) << read(viewerOut);

    // The proxy admits only its own credential.
    viewer.say("proxy");
    const auto proxy = waitFor(viewerOut, "proxy port=([0-9]+)", &seen, 10s);
    ASSERT_TRUE(proxy) << read(viewerOut);
    const auto wrong = run(in(viewerNs_, {"curl", "-sS", "--max-time", "10", "--socks5-hostname", "127.0.0.1:" + *proxy,
                                          "--proxy-user", "someone:wrong", "http://" + address + ":8080/"}));
    EXPECT_NE(wrong.status, 0) << wrong.output;

    // Trusted once the host offers its authority and the viewer takes it.
    host.say("offer " + lab + "/ca.pem");
    ASSERT_TRUE(waitFor(hostOut, "offered ok", nullptr, 20s)) << read(hostOut);
    for (int attempt = 0; attempt < 50; ++attempt) {
        viewer.say("trust");
        if (waitFor(viewerOut, "trusted (rebuilt=1|none)", &seen, 10s) == "rebuilt=1") break;
        g_usleep(200'000);
    }
    viewer.say("open " + secure);
    EXPECT_TRUE(waitFor(viewerOut, "url " + secure, &seen, 60s)) << read(viewerOut);
    viewer.say("secure");
    EXPECT_TRUE(waitFor(viewerOut, "secure=1", &seen, 10s)) << read(viewerOut);
    viewer.say("window label");
    EXPECT_TRUE(waitFor(viewerOut, "label secure", &seen, 10s)) << read(viewerOut);
    const auto artifacts = std::filesystem::path(::vexa::testing::binaryDir()) / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    g_usleep(1'500'000);  // the rebuilt tab's page is drawn into the window
    viewer.say("window shot " + (artifacts / "browser-window-lab-secure.png").string());
    EXPECT_EQ(answerTo("window shot", viewerOut, seen), "ok") << read(viewerOut);
    viewer.say("shot " + (artifacts / "browser-tab-lab-trusted.png").string());
    EXPECT_EQ(answerTo("shot", viewerOut, seen), "ok") << read(viewerOut);
}

}  // namespace
}  // namespace vexa
