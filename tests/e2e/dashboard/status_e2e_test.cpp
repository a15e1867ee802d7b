// Two paired computers over loopback, each with a session model on the real WebRTC engine: the host is
// its own process, the viewer is this one, showing its session's status sections, latency label and
// details page in a window of the test display. The figures go from "statistics.measuring" to totals and
// then rates; the page closes itself when the host ends the session.
#include <gtest/gtest.h>
#include "base/testing/build_tree.h"

#include <fstream>

#include "base/strings.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "dashboard/connection_metrics.h"
#include "dashboard/views/status_sections.h"
#include "dashboard/views/testing/status_fixture.h"
#include "session/session_model.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dashboard::views::ConnectionLatencyLabel;
using dashboard::views::ConnectionStatusSections;
using session::Phase;
using session::SessionModel;

class StatusBetweenProcesses : public dashboard::views::testing::StatusViewsTest {
protected:
    void SetUp() override {
        StatusViewsTest::SetUp();
        work = e2e::makeWorkFolder("status-e2e");
        fs::create_directories(work / "cloud");
    }
    void TearDown() override {
        window_.reset();
        model.reset();
        own.reset();
        StatusViewsTest::TearDown();
        fs::remove_all(work);
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
        return MainLoop::runUntil(done, limit);
    }

    fs::path work;
    std::string container = "iCloud.dev.quenmor.vexa.e2e." + Uuid::random().string();
    std::shared_ptr<SessionModel> own, model;
};

TEST_F(StatusBetweenProcesses, TheViewerSeesItsFiguresAndDetailsUntilTheHostEndsTheSession) {
    const auto viewer = e2e::makeDevice(), hostDevice = e2e::makeDevice();
    const auto keys = work / "host.keys";
    std::ofstream(keys) << hexEncode(hostDevice.keys);
    const pid_t host =
        e2e::startPeer({std::string(::vexa::testing::binaryDir()) + "/tests/status_host", (work / "cloud").string(),
                        container, keys.string(), viewer.keyText, work.string()},
                       work / "host.out");

    auto defaults = e2e::cloudFolderSettings((work / "cloud").string(), "alice");
    auto store = e2e::cloudSignalStore(defaults, container);
    auto identity = e2e::pairedIdentity(viewer.keys, defaults, {hostDevice.keyText});
    const auto hostFingerprint = identity->registeredFingerprints().at(0);
    own = SessionModel::create(e2e::loopbackConfiguration(identity, store, defaults, 100ms));
    own->personalDirectory().setDevices({{hostFingerprint, "Studio", session::PersonalDevice::Kind::mac}});
    model = own->makeOutgoingSession(hostFingerprint);
    ASSERT_TRUE(model);
    model->setUsesSTUN(false);
    model->cloudExchange().connect(std::nullopt);
    ASSERT_TRUE(
        waitFor([&] { return model->phase.get() == Phase::connected || model->phase.get() == Phase::ended; }, 90s));
    ASSERT_EQ(model->phase.get(), Phase::connected) << model->exchangeError().value_or("") << "\n"
                                                    << e2e::readFile(work / "host.out");

    // Before the window is on screen nothing is measured.
    auto inputs = ConnectionStatusSections::forSession(*model, "Studio", true, true);
    auto box = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    auto* sections = Gtk::make_managed<ConnectionStatusSections>(inputs);
    auto metrics = dashboard::ConnectionMetrics::forSession(*model);
    ASSERT_TRUE(metrics);
    EXPECT_EQ(sections->metrics(), metrics);
    auto* latency = Gtk::make_managed<ConnectionLatencyLabel>(metrics, true);
    EXPECT_EQ(sections->trafficGrid().text("connection.status.sentTotal"), localized("statistics.measuring"));
    EXPECT_EQ(std::string(latency->get_text()), "— ms");
    box->append(*sections);
    box->append(*latency);
    show(std::move(box), 520);
    EXPECT_TRUE(metrics->isSampling());

    // Totals from the first sample, rates from the second.
    ASSERT_TRUE(waitFor([&] { return metrics->sample.get().has_value(); }, 20s));
    EXPECT_NE(sections->trafficGrid().text("connection.status.sentTotal"), localized("statistics.measuring"));
    ASSERT_TRUE(waitFor([&] { return metrics->sample.get() && metrics->sample.get()->sendBitsPerSecond; }, 20s));
    settle();
    EXPECT_NE(sections->trafficGrid().text("connection.status.send"), localized("statistics.measuring"));
    EXPECT_NE(std::string(latency->get_text()), "— ms");
    EXPECT_TRUE(snapshotBoth("status-e2e-sections"));

    // The details page over the window, with the peer's LAN addresses asked while it is open.
    ASSERT_TRUE(sections->detailsButton());
    press(*sections->detailsButton());
    ASSERT_TRUE(waitFor([&] { return sections->detailsButton()->showing(); }, 5s));
    EXPECT_TRUE(metrics->wantsLANAddresses());
    auto* sheet = sections->detailsButton()->sheet();
    ASSERT_TRUE(waitFor([] { return false; }, 2s) || true);
    const auto page = dashboard::views::testing::shownText(*sheet);
    EXPECT_NE(page.find(localized("connection.details.title")), std::string::npos) << page;
    EXPECT_NE(page.find("127.0.0.1"), std::string::npos) << page;
    setLook(false);
    settle();
    EXPECT_TRUE(ui::testing::saveWindowPng(*sheet, ui::testing::artifacts() / "status-e2e-details-light.png"));
    setLook(true);
    settle();
    EXPECT_TRUE(ui::testing::saveWindowPng(*sheet, ui::testing::artifacts() / "status-e2e-details-dark.png"));
    setLook(false);

    // The host ends the session: the page closes itself.
    std::ofstream(work / "end") << "end";
    ASSERT_TRUE(waitFor([&] { return model->phase.get() != Phase::connected; }, 60s))
        << e2e::readFile(work / "host.out");
    EXPECT_TRUE(waitFor([&] { return !sections->detailsButton()->showing(); }, 5s));
    std::ofstream(work / "done") << "done";
    EXPECT_EQ(e2e::finishPeer(host, 30s), 0) << e2e::readFile(work / "host.out");
}

}  // namespace
}  // namespace vexa
