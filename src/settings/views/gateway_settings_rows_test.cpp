#include "settings/views/gateway_settings_rows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/strings.h"
#include "diagnostics/gateway_mapping_session.h"
#include "session/testing/test_support.h"
#include "signaling/client.h"
#include "signaling/post.h"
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
    void enter(const std::string& address, const std::string& authorityFile) {
        rows->address().set_text(address);
        rows->authority().set_text(authorityFile);
        press(rows->change());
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
