#include "settings/views/gateway_settings_rows.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/strings.h"
#include "diagnostics/gateway_mapping_session.h"
#include "session/testing/test_support.h"
#include "signaling/client.h"
#include "signaling/post.h"
#include "signaling/push_gateway_choice.h"
#include "ui/testing/window_fixture.h"

namespace vexa::settings::views {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class GatewayRowsTest : public ui::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        char pattern[] = "/tmp/gateway-rows-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        dir = pattern;
        session::SessionModel::Configuration c;
        c.role = session::Role::mac;
        c.clock = clock;
        c.cloudPreferences = defaults;
        c.identityProvider = [this] { return session::testing::identityOn(clock); };
        c.makeTransport = [] { return std::make_shared<session::testing::ScriptedTransport>(); };
        setup = session::SessionModel::create(std::move(c));
        rows = &show(std::make_unique<GatewaySettingsRows>(setup, [this] { ++registrations; }, dir / "copy"));
    }
    void TearDown() override {
        rows = nullptr;
        WindowTest::TearDown();
        setup = nullptr;
        MainLoop::drain();
        fs::remove_all(dir);
    }
    // A gateway's own authority, as its setup makes one.
    fs::path authority(const std::string& name) {
        const auto pem = dir / (name + ".pem");
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                    "-subj /CN=" + name + " -keyout '" + (dir / (name + ".key")).string() + "' -out '" +
                                    pem.string() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return pem;
    }
    // The authority file is read off the main thread: the change is done once the rows say so.
    void enter(const std::string& address, const std::string& authorityFile) {
        rows->address().set_text(address);
        rows->authority().set_text(authorityFile);
        press(rows->change());
        ASSERT_TRUE(MainLoop::runUntil([&] { return !rows->applying(); }));
    }
    const signaling::GatewaySettings& used() { return setup->gateway()->settings(); }

    fs::path dir;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<session::SessionModel> setup;
    GatewaySettingsRows* rows = nullptr;
    int registrations = 0;
};

// A gateway changed in the rows is what the next registration and pairing use: the setup model's gateway
// holds it at once, with a new session under the new authority, and registration starts again.
TEST_F(GatewayRowsTest, AChangedGatewayIsUsedAtOnce) {
    EXPECT_EQ(std::string(rows->address().get_text()), "");
    EXPECT_FALSE(rows->remove().get_sensitive());

    const auto first = authority("first");
    enter("https://gw-one.example:8443", first.string());
    EXPECT_FALSE(rows->problem().get_visible());
    EXPECT_EQ(registrations, 1);
    EXPECT_EQ(used().production, "https://gw-one.example:8443");
    EXPECT_EQ(used().development, "https://gw-one.example:8443");
    ASSERT_TRUE(used().trustedAuthorities);
    EXPECT_EQ(fs::path(*used().trustedAuthorities).parent_path(), dir / "copy");
    EXPECT_EQ(readAll(*used().trustedAuthorities), readAll(first));
    EXPECT_EQ(defaults->string("push.gateway.production"), "https://gw-one.example:8443");
    // The rows show what is stored: the app's copy of the authority.
    EXPECT_EQ(std::string(rows->authority().get_text()), *used().trustedAuthorities);
    EXPECT_TRUE(rows->remove().get_sensitive());
    const auto firstSession = setup->gateway()->session();

    // Another gateway with another authority, written over the same copy: a new session trusts it.
    const auto second = authority("second");
    enter("https://gw-two.example", second.string());
    EXPECT_EQ(registrations, 2);
    EXPECT_EQ(used().production, "https://gw-two.example");
    EXPECT_EQ(readAll(*used().trustedAuthorities), readAll(second));
    EXPECT_NE(setup->gateway()->session(), firstSession);

    // No authority: the system's trust again.
    enter("https://gw-three.example", "");
    EXPECT_EQ(registrations, 3);
    EXPECT_EQ(used().production, "https://gw-three.example");
    EXPECT_FALSE(used().trustedAuthorities);
    EXPECT_FALSE(defaults->has("push.gateway.trustedAuthorities"));
}

TEST_F(GatewayRowsTest, ARefusedGatewayChangesNothing) {
    enter("https://gw-one.example:8443", "");
    ASSERT_EQ(registrations, 1);
    struct Case {
        const char* address;
        std::string authority;
    } cases[] = {
        {"ftp://gw-two.example", ""},
        {"https://gw-two.example", (dir / "missing.pem").string()},
        {"", ""},
    };
    std::ofstream(dir / "not-a-certificate.pem") << "not a certificate\n";
    for (const auto& c : cases) {
        enter(c.address, c.authority);
        EXPECT_TRUE(rows->problem().get_visible()) << c.address << " " << c.authority;
        EXPECT_EQ(used().production, "https://gw-one.example:8443") << c.address;
        EXPECT_EQ(defaults->string("push.gateway.production"), "https://gw-one.example:8443") << c.address;
    }
    enter("https://gw-two.example", (dir / "not-a-certificate.pem").string());
    EXPECT_TRUE(rows->problem().get_visible());
    EXPECT_EQ(used().production, "https://gw-one.example:8443");
    EXPECT_EQ(registrations, 1);
}

// Removed: no gateway is contacted any more (registration stops for want of one) and the app's copy of
// the authority goes with it.
TEST_F(GatewayRowsTest, ARemovedGatewayIsNoLongerUsed) {
    enter("https://gw-one.example:8443", authority("first").string());
    ASSERT_TRUE(used().trustedAuthorities);
    const fs::path copy = *used().trustedAuthorities;
    press(rows->remove());
    EXPECT_EQ(registrations, 2);
    EXPECT_EQ(used().production, "");
    EXPECT_EQ(used().development, "");
    EXPECT_FALSE(used().trustedAuthorities);
    for (const char* key : {"push.gateway.production", "push.gateway.development", "push.gateway.trustedAuthorities"})
        EXPECT_FALSE(defaults->has(key)) << key;
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(std::string(rows->address().get_text()), "");
    EXPECT_EQ(std::string(rows->stunState().get_text()), localized("settings.stun.none"));
    EXPECT_FALSE(rows->remove().get_sensitive());
}

// The authority file is read beside the window, never by it: one that comes slowly (a pipe whose writer
// takes its time) leaves the window turning and Change waiting; one past 1 MB is refused unread beyond
// that, and nothing changes.
TEST_F(GatewayRowsTest, TheAuthorityFileIsReadOffTheMainThreadAndBounded) {
    const auto pem = readAll(authority("slow"));
    const auto pipe = dir / "slow.pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Held open for writing (and reading, so the open does not wait for a reader) until the text is in.
    const int writer = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    rows->address().set_text("https://gw-slow.example");
    rows->authority().set_text(pipe.string());
    press(rows->change());
    EXPECT_TRUE(rows->applying());
    EXPECT_FALSE(rows->change().get_sensitive());
    int turns = 0;
    MainLoop::post([&] { ++turns; });
    EXPECT_TRUE(MainLoop::runUntil([&] { return turns == 1; })) << "the main loop waits on the file";
    EXPECT_EQ(registrations, 0);
    ASSERT_EQ(::write(writer, pem.data(), pem.size()), ssize_t(pem.size()));
    // Closed once the rows have the text: closed before they open the pipe, it would take the text along.
    ASSERT_TRUE(MainLoop::runUntil([&] {
        int unread = -1;
        return ::ioctl(writer, FIONREAD, &unread) == 0 && unread == 0;
    }));
    ::close(writer);
    ASSERT_TRUE(MainLoop::runUntil([&] { return !rows->applying(); }));
    EXPECT_TRUE(rows->change().get_sensitive());
    EXPECT_FALSE(rows->problem().get_visible()) << std::string(rows->problem().get_text());
    EXPECT_EQ(registrations, 1);
    EXPECT_EQ(used().production, "https://gw-slow.example");
    ASSERT_TRUE(used().trustedAuthorities);
    EXPECT_EQ(readAll(*used().trustedAuthorities), pem);

    // A certificate followed by more than 1 MB of anything: no certificate is taken from it.
    const auto large = dir / "large.pem";
    {
        std::ofstream out(large, std::ios::binary);
        out << pem;
        for (std::size_t written = pem.size(); written <= signaling::maximumAuthorityFileBytes; written += 64)
            out << std::string(63, '#') << "\n";
    }
    enter("https://gw-large.example", large.string());
    EXPECT_TRUE(rows->problem().get_visible());
    EXPECT_EQ(std::string(rows->problem().get_text()),
              localizedFormat("push.gateway.authority.too.large", {large.string()}));
    EXPECT_EQ(used().production, "https://gw-slow.example");
    EXPECT_EQ(readAll(*used().trustedAuthorities), pem);
    EXPECT_EQ(registrations, 1);
}

// With no STUN server set the model offers host candidates only, and the rows say so; one set in the rows
// is what the next connection asks.
TEST_F(GatewayRowsTest, TheSTUNServerRowSetsWhatConnectionsAsk) {
    EXPECT_FALSE(setup->usesSTUN());
    EXPECT_EQ(std::string(rows->stunState().get_text()), localized("settings.stun.none"));
    rows->stun().set_text("stun:gw-one.example:3478");
    press(rows->stunChange());
    EXPECT_FALSE(rows->problem().get_visible());
    EXPECT_TRUE(setup->usesSTUN());
    EXPECT_EQ(setup->stunAddress(), "stun:gw-one.example:3478");
    EXPECT_EQ(diagnostics::GatewayMappingSession::defaultSTUNURL(*defaults), "stun:gw-one.example:3478");
    EXPECT_EQ(std::string(rows->stunState().get_text()),
              localizedFormat("settings.stun.in.use", {"stun:gw-one.example:3478"}));

    rows->stun().set_text("turn:gw-one.example");
    press(rows->stunChange());
    EXPECT_TRUE(rows->problem().get_visible());
    EXPECT_EQ(setup->stunAddress(), "stun:gw-one.example:3478");

    rows->stun().set_text("");
    press(rows->stunChange());
    EXPECT_FALSE(setup->usesSTUN());
    EXPECT_EQ(diagnostics::GatewayMappingSession::defaultSTUNURL(*defaults), "");
}

}  // namespace
}  // namespace vexa::settings::views
