// Agent tools on a paired computer, through the tool-call gate, over two session models joined in memory:
// this computer views the host, which shares one folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "agent/mcp_service.h"
#include "agent/testing/agent_sessions.h"
#include "base/strings.h"
#include "browser/distributed_authorities.h"
#include "files/testing/linked_sessions.h"
#include "notifications/delivery/delivery_status.h"
#include "routes/outgoing_connections.h"
#include "routes/paired_macs.h"
#include "session/remote_terminal_attachment.h"
#include "session/testing/test_support.h"
#include "signaling/gateway.h"
#include "workspace/trusted_terminals.h"

namespace vexa::agent {
namespace {

// What a finished call failed with; "no failure" when it has not failed (yet).
template <class Outcome>
std::string failureText(const Outcome& outcome) {
    // A call that is still running reads like one that succeeded. A test that compares with a real
    // failure text therefore also proves that the call has ended.
    if (!outcome->done || !outcome->error) return "no failure";
    try {
        // Rethrowing is the way to get at the text behind an exception_ptr. Something not derived
        // from std::exception passes through to the test framework.
        std::rethrow_exception(outcome->error);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

using Json = nlohmann::json;
using files::testing::Side;
using session::Phase;
namespace fs = std::filesystem;

// A call's result object (the one text item parsed), its content as it came (`raw`), or its failure.
struct Outcome {
    // Set only when the content is exactly one text item. Content of another shape leaves both
    // this and the failure empty, with raw still to look at.
    std::optional<Json> result;
    Json raw;
    std::optional<std::string> failure;
};

// The service under test runs on the viewing side. Its outgoing connections are built over the
// model `own`, while the link to the host is the separate model viewer.model, so tests can change
// either one alone.
class AgentDevicesTest : public testing::AgentSessions {
public:
    void SetUp() override {
        AgentSessions::SetUp();
        own = makeOwnModel();
        connections = routes::OutgoingConnections::create(own);
        peerID = host.identity->fingerprint();
        // The gate tells one connection from the next by this time, so it has to be set before the
        // first call. A test that moves it simulates a reconnect.
        session::SessionModelAccess::exchange(*viewer.model).connectedAt = clock->now();
        linkViewer();
        // Calls name the peer by its fingerprint, while settings keep its grants under this
        // registration id. Mixing the two up would leave the grants without effect.
        registration = *viewer.identity->registrationID(peerID);
        grantAll();
        service = makeService(connections);
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp, since the service uses the connections and
        // these use the model.
        service.reset();
        connections.reset();
        own.reset();
        AgentSessions::TearDown();
    }
    // Puts the same viewer model back, so a test that emptied or replaced the links can restore
    // them with one call.
    void linkViewer() { connections->links.set({{peerID, "Studio", viewer.model}}); }
    void grantAll() {
        settings.update([this](MCPSettings::Configuration& config) {
            // Starts from an empty configuration, which also drops the export folder and the
            // viewer switches. A test that needs those has to set them after this call.
            config = {};
            config.enabled = true;
            config.common = {MCPCommonAccess::peers, MCPCommonAccess::connect, MCPCommonAccess::notify};
            config.enabledDevices = {registration.string()};
            // Screen access is left out, and so are the viewer switches for presentations. Rows
            // about presentations turn theirs on themselves.
            config.devices[registration.string()] = {MCPAccess::fileList, MCPAccess::upload, MCPAccess::terminalView,
                                                     MCPAccess::terminalInput};
        });
    }
    // Runs one call through the whole gate to its end. Without an authorization the call is a new
    // session and the person is asked again; passing an earlier one continues that session with
    // its answer.
    Outcome call(MCPTool tool, Json arguments, std::shared_ptr<MCPAuthorization> authorization = nullptr) {
        if (!authorization) authorization = std::make_shared<MCPAuthorization>();
        // Kept in order, so that authorizations.back() is the session of the latest call and a
        // test can go on in it without another question.
        authorizations.push_back(authorization);
        MacMCPService::Call request{tool, std::move(arguments), authorization, "Test agent", {}, {}};
        auto outcome = session::testing::start(MacMCPService::callTool(service, std::move(request)));
        Outcome out;
        // A call that hangs becomes a failure text of its own, so the comparison in the test
        // reports it and the test does not stall.
        if (!outcome->waitFor()) {
            out.failure = "did not finish";
            return out;
        }
        if (outcome->error) {
            try {
                std::rethrow_exception(outcome->error);
            } catch (const std::exception& e) {
                out.failure = e.what();
            }
            return out;
        }
        out.raw = *outcome->value;
        if (out.raw.size() == 1 && out.raw[0]["type"] == "text") out.result = Json::parse(out.raw[0]["text"].get<std::string>());
        return out;
    }
    Json withPeer(Json arguments = Json::object()) {
        arguments["peer_id"] = peerID;
        return arguments;
    }
    // Throws if the viewer has not yet learned of the host's shared folder, so a broken setup
    // shows up here and not as a wrong argument later.
    std::string folderID() { return viewer.viewerEnd().sharedFolders.get().at(0).grant.string(); }

    std::shared_ptr<session::SessionModel> own;
    std::shared_ptr<routes::OutgoingConnections> connections;
    std::shared_ptr<MacMCPService> service;
    std::vector<std::shared_ptr<MCPAuthorization>> authorizations;
    std::string peerID;
    Uuid registration;
};

// Each row: what differs from a granted, connected peer, the call, the first gate that fails and whether
// the person was asked. Gates that look at the named peer come after the question: before it, a session
// learns nothing of that peer.
TEST_F(AgentDevicesTest, TheFirstFailingGateEndsTheCall) {
    // Several gates answer with this same text, so the text alone does not show which one refused.
    // The `asked` column tells a refusal before the question from one after it.
    const std::string revoked = localized("command.revoked");
    struct Row {
        const char* name;
        std::function<void(AgentDevicesTest&)> change;
        MCPTool tool;
        // A function and not a value, because the arguments are built after the row's change has
        // been applied and need the peer id of the running fixture.
        std::function<Json(AgentDevicesTest&)> arguments;
        std::string failure;
        bool asked;
    };
    auto files = [](AgentDevicesTest& t) { return t.withPeer(); };
    // The rows also fix the order of the gates. With the service off, the bad key of the first row
    // is not mentioned; a missing file permission refuses without a question, while an unknown
    // peer gets the same text after one.
    const std::vector<Row> rows = {
        {"service off, arguments bad too", [](AgentDevicesTest& t) { t.settings.setEnabled(false); },
         MCPTool::list, [](AgentDevicesTest&) { return Json{{"bogus", 1}}; }, "MCP is disabled in VEXA settings.", false},
        {"an undeclared key", nullptr, MCPTool::list,
         [](AgentDevicesTest& t) { return t.withPeer({{"bogus", "x"}}); }, "Invalid tool arguments.", false},
        {"an unknown peer", nullptr, MCPTool::list, [](AgentDevicesTest&) { return Json{{"peer_id", "NOBODY"}}; },
         revoked, true},
        {"a peer that is no reachable computer",
         [](AgentDevicesTest& t) {
             // The link still stands, but the device list now calls the peer a phone, and that
             // alone makes it no computer for the agent.
             t.own->personalDirectory().setDevices({{t.peerID, "Pocket", session::PersonalDevice::Kind::phone}});
         },
         MCPTool::list, files, revoked, true},
        {"no file permission",
         [](AgentDevicesTest& t) { t.settings.setAccess(MCPAccess::fileList, false, t.registration.string()); },
         MCPTool::list, files, revoked, false},
        {"no session", [](AgentDevicesTest& t) { t.connections->links.set({}); }, MCPTool::list, files,
         "A connection to the selected device is required.", true},
        {"a presentation without an incoming viewer", [](AgentDevicesTest& t) { t.settings.setAllowViewerBrowser(true); },
         MCPTool::presentURL, [](AgentDevicesTest& t) { return t.withPeer({{"url", "https://example.com/"}}); },
         "This action needs a connected incoming VEXA viewer with presentation support.", true},
        {"a common tool without its permission",
         [](AgentDevicesTest& t) { t.settings.setCommonAccess(MCPCommonAccess::notify, false); }, MCPTool::notify,
         [](AgentDevicesTest& t) { return t.withPeer({{"message", "done"}}); }, revoked, false},
        {"a notification for no known peer", nullptr, MCPTool::notify,
         [](AgentDevicesTest&) { return Json{{"peer_id", "NOBODY"}, {"message", "done"}}; }, "Unknown device.", true},
        {"a two-line notification", nullptr, MCPTool::notify,
         [](AgentDevicesTest& t) { return t.withPeer({{"message", "one\ntwo"}}); },
         "Use a nonempty, single-line message of at most 320 UTF-8 bytes.", false},
        {"declined", [](AgentDevicesTest& t) { t.approve = false; }, MCPTool::list, files,
         localized("mcp.session.denied"), true},
    };
    for (const auto& row : rows) {
        // All rows share one fixture, so grants, links, device list, approval and questions are
        // put back before each change. Otherwise what one row switched off would refuse the next
        // row at the wrong gate.
        grantAll();
        linkViewer();
        own->personalDirectory().setDevices({});
        approve = true;
        questions.clear();
        if (row.change) row.change(*this);
        // Counted after the change and right before the call, so that only frames caused by the
        // call itself can alter the number.
        const auto sendsBefore = viewer.transport->sends.size();
        const auto outcome = call(row.tool, row.arguments(*this));
        // The failure is an optional, so a call that wrongly succeeds is unequal to the expected
        // text as well.
        EXPECT_EQ(outcome.failure, row.failure) << row.name;
        EXPECT_EQ(!questions.empty(), row.asked) << row.name;
        EXPECT_EQ(viewer.transport->sends.size(), sendsBefore) << row.name << ": nothing reached the peer";
    }
}

// Until the person has approved a session, nothing it hears depends on the peer it names: a connected
// peer, a paired one without a connection and an unknown one get the same question, the same answer when
// it is declined, and the same answer again, unasked, once the session stands declined.
TEST_F(AgentDevicesTest, BeforeApprovalAConnectedPeerSoundsLikeAnUnknownOne) {
    // `known` decides between the real fingerprint and a made-up id. The first two cases name the
    // same peer and differ only in whether a link exists.
    struct Named {
        const char* name;
        std::function<void(AgentDevicesTest&)> change;
        bool known;
    };
    const Named named[] = {
        {"connected", nullptr, true},
        {"paired without a connection", [](AgentDevicesTest& t) { t.connections->links.set({}); }, true},
        {"unknown", nullptr, false},
    };
    // One call for each kind of tool: a device tool, connecting, a presentation and a common one.
    // With the three peers that makes 12 combinations of two calls each.
    const std::pair<MCPTool, Json> calls[] = {
        {MCPTool::list, Json::object()},
        {MCPTool::connect, Json::object()},
        {MCPTool::presentURL, {{"url", "https://example.com/"}}},
        {MCPTool::notify, {{"message", "done"}}},
    };
    const std::string denied = localized("mcp.session.denied");
    for (const auto& [tool, extra] : calls) {
        for (const auto& peer : named) {
            grantAll();
            // Has to follow grantAll, which clears this switch. Without it the presentation could
            // be refused for its missing permission, before any question.
            settings.setAllowViewerBrowser(true);
            linkViewer();
            if (peer.change) peer.change(*this);
            approve = false;
            questions.clear();
            Json arguments = extra;
            arguments["peer_id"] = peer.known ? peerID : std::string("NOBODY");
            // Both calls share this authorization. The second one therefore meets a session that
            // is already declined and must not ask again, which gives one question for two calls.
            const auto session = std::make_shared<MCPAuthorization>();
            const auto first = call(tool, arguments, session);
            const auto again = call(tool, arguments, session);
            EXPECT_EQ(first.failure, denied) << name(tool) << ", " << peer.name;
            EXPECT_EQ(again.failure, denied) << name(tool) << ", " << peer.name << ": declined before";
            EXPECT_EQ(questions.size(), 1u) << name(tool) << ", " << peer.name;
        }
    }
}

TEST_F(AgentDevicesTest, FilesListTheRootsAndAFolderOnlyWhileTheConnectionStands) {
    // The text is 12 characters long, the size expected further down. The temporary stream closes
    // at the end of the statement, so the bytes are on disk before the host lists the folder.
    std::ofstream(shared / "notes.txt") << "twelve bytes";
    fs::create_directories(shared / "inner");
    // The path would name nothing on the host. The call succeeds because a path without folder_id
    // is not looked at.
    auto roots = call(MCPTool::list, withPeer({{"path", "ignored/without/a/folder"}}));
    ASSERT_TRUE(roots.result) << roots.failure.value_or("");
    EXPECT_EQ(*roots.result, (Json::array({{{"folder_id", folderID()}, {"name", "Shared"}}})));
    EXPECT_EQ(questions.size(), 1u);

    // Continues the session approved above, so the number of questions must stay at one.
    auto listed = call(MCPTool::list, withPeer({{"folder_id", folderID()}}), authorizations.back());
    ASSERT_TRUE(listed.result) << listed.failure.value_or("");
    Json names = Json::array();
    for (const auto& entry : *listed.result) names.push_back(entry["name"]);
    // The file and the directory made at the start. The order in which the host lists them is left
    // open, so the file is looked up by name below.
    EXPECT_EQ(names.size(), 2u);
    for (const auto& entry : *listed.result)
        if (entry["name"] == "notes.txt") {
            EXPECT_EQ(entry, (Json{{"name", "notes.txt"}, {"directory", false}, {"size", 12}}));
        }
    EXPECT_EQ(questions.size(), 1u) << "an approved session is asked once";

    struct Row {
        Json arguments;
        std::string failure;
    };
    // An empty folder_id is an error, unlike an absent one, which asks for the roots. In the last
    // row the path enters inner, returns to the folder and then steps above it, and it is refused
    // as a path.
    for (const auto& row : std::vector<Row>{{{{"folder_id", ""}}, "Missing folder_id."},
                                            {{{"folder_id", "not-an-id"}}, "Invalid folder_id."},
                                            {{{"folder_id", folderID()}, {"path", "inner/../.."}}, "Invalid relative path."}})
        EXPECT_EQ(call(MCPTool::list, withPeer(row.arguments)).failure, row.failure) << row.arguments.dump();
}

// The approval belongs to the connection that stood when the question was put. A reconnect in the
// meantime voids the call although the person agrees.
TEST_F(AgentDevicesTest, TheConnectionReplacedWhileThePersonIsAskedEndsTheCall) {
    // The hook runs while the question is open. The link object stays the same and only its
    // connection time moves by five seconds, so a comparison of pointers would miss the change.
    duringQuestion = [this] {
        session::SessionModelAccess::exchange(*viewer.model).connectedAt = clock->now() + std::chrono::seconds(5);
    };
    EXPECT_EQ(call(MCPTool::list, withPeer()).failure, "The connection changed.");
}

// Access withdrawn while the peer answers: a read shows nothing; an upload that went through says so.
TEST_F(AgentDevicesTest, AccessWithdrawnDuringAnOperationWithholdsItsResult) {
    settings.update([this](MCPSettings::Configuration& config) {
        config.exportFolder = files::MacSharedFolderGrant::make(local.string(), files::FileTransferAccess::readOnly);
    });
    std::ofstream(local / "report.txt") << "report body";
    // The two tools differ in what can still be held back. A listing can be withheld entirely, but
    // an upload has already changed the peer, so its failure text must not suggest that nothing
    // happened.
    struct Row {
        MCPTool tool;
        Json arguments;
        MCPAccess withdrawn;
        std::string failure;
    };
    const std::vector<Row> rows = {
        {MCPTool::list, {{"folder_id", folderID()}}, MCPAccess::fileList, localized("command.revoked")},
        {MCPTool::upload, {{"folder_id", folderID()}, {"source", "report.txt"}, {"path", "report.txt"}},
         MCPAccess::upload,
         "The action was carried out, but the connection or access changed before its result could be returned."},
    };
    for (const auto& row : rows) {
        grantAll();
        // grantAll has just emptied the configuration, so the export folder is set again for each
        // row. Without it the upload would fail before it sent a frame.
        settings.update([this](MCPSettings::Configuration& config) {
            config.exportFolder = files::MacSharedFolderGrant::make(local.string(), files::FileTransferAccess::readOnly);
        });
        // The frames of the operation itself pass through this filter, so access disappears after
        // the first check and before the result. Returning true lets the frame through, and the
        // peer still does its work.
        viewer.transport->filter = [this, access = row.withdrawn](const files::FileTransferFrame&) {
            settings.setAccess(access, false, registration.string());
            return true;
        };
        EXPECT_EQ(call(row.tool, withPeer(row.arguments)).failure, row.failure) << name(row.tool);
        // Left in place, the filter would withdraw the same access again during whatever the test
        // does next.
        viewer.transport->filter = nullptr;
    }
    // Equal digests show that the whole content arrived, although the agent was told that the
    // result could not be returned.
    EXPECT_EQ(files::testing::digestOf(shared / "report.txt"), files::testing::digestOf(local / "report.txt"))
        << "the upload itself happened";
}

TEST_F(AgentDevicesTest, UploadsComeOnlyFromFilesInsideTheExportFolder) {
    std::ofstream(local / "report.txt") << "report body";
    fs::create_directories(top / "outside");
    std::ofstream(top / "outside" / "secret.txt") << "secret";
    // The link lies inside the export folder but points outside it. Opening it by name would
    // succeed, so a refusal shows that the link was not followed.
    fs::create_symlink(top / "outside" / "secret.txt", local / "link.txt");
    auto upload = [&](const std::string& source) {
        return withPeer({{"folder_id", folderID()}, {"source", source}, {"path", "copy.txt"}});
    };
    // The source exists and the other arguments are good, so the missing export folder is the only
    // reason left to refuse.
    EXPECT_EQ(call(MCPTool::upload, upload("report.txt")).failure, "Choose a local export folder in VEXA MCP settings.");
    settings.update([this](MCPSettings::Configuration& config) {
        config.exportFolder = files::MacSharedFolderGrant::make(local.string(), files::FileTransferAccess::readOnly);
    });
    // One baseline serves both loops below, because none of their calls may send anything before
    // the upload at the end.
    const auto sends = viewer.transport->sends.size();
    // A step to the parent, a link, an empty name and a missing file. Each one ends the call while
    // the source is being read or opened, before the destination is parsed and before the peer
    // hears of it.
    for (const std::string source : {"../outside/secret.txt", "link.txt", "", "missing.txt"}) {
        EXPECT_TRUE(call(MCPTool::upload, upload(source)).failure) << source;
        EXPECT_EQ(viewer.transport->sends.size(), sends) << source << ": nothing sent";
    }
    EXPECT_FALSE(fs::exists(shared / "copy.txt"));
    // An empty text argument is a missing one, named as such.
    struct Row {
        Json arguments;
        std::string failure;
    };
    // fileTool reads source first, opens the file, then reads path and finally folder_id. Each row
    // leaves only one of them empty and the others good, so the name in the message is the
    // argument that the row is about.
    for (const auto& row : std::vector<Row>{
             {{{"folder_id", folderID()}, {"source", ""}, {"path", "copy.txt"}}, "Missing source."},
             {{{"folder_id", folderID()}, {"source", "report.txt"}, {"path", ""}}, "Missing path."},
             {{{"folder_id", ""}, {"source", "report.txt"}, {"path", "copy.txt"}}, "Missing folder_id."}}) {
        EXPECT_EQ(call(MCPTool::upload, withPeer(row.arguments)).failure, row.failure) << row.arguments.dump();
        EXPECT_EQ(viewer.transport->sends.size(), sends) << row.failure << ": nothing sent";
    }

    // The same arguments as in the first call now succeed. This shows that the refusals above came
    // from their sources and not from the setup.
    const auto saved = call(MCPTool::upload, upload("report.txt"));
    EXPECT_EQ(saved.result, (Json{{"state", "saved"}})) << saved.failure.value_or("");
    EXPECT_EQ(files::testing::digestOf(shared / "copy.txt"), files::testing::digestOf(local / "report.txt"));
}

TEST_F(AgentDevicesTest, ListPeersReportsTheConnectedPeerWithItsRootsAndTools) {
    const auto listed = call(MCPTool::peers, Json::object());
    ASSERT_TRUE(listed.result) << listed.failure.value_or("");
    ASSERT_EQ(listed.result->size(), 1u);
    const auto& status = (*listed.result)[0];
    // Pins the whole object: a field added to or dropped from the status fails here, even if none
    // of the checks below names it.
    EXPECT_EQ(status.size(), 13u);
    EXPECT_EQ(status["state"], "connected");
    EXPECT_EQ(status["outgoing"], true);
    // This computer views the host and is not viewed by it, so the two directions must be reported
    // separately.
    EXPECT_EQ(status["incoming"], false);
    EXPECT_EQ(status["paired_mac"], true);
    EXPECT_EQ(status["upload_roots"], (Json::array({{{"folder_id", folderID()}, {"name", "Shared"}}})));
    // The terminal input grant also brings create_terminal. The array keeps the order of the
    // tools, while the keys of an object are sorted.
    EXPECT_EQ(status["enabled_tools"], (Json::array({"connect_peer", "list_files", "upload_file", "list_terminals",
                                                      "create_terminal", "read_terminal", "write_terminal"})));
    // Sorted keys, compact, slashes as they are.
    const auto text = listed.raw[0]["text"].get<std::string>();
    // enabled_tools sorts first among the keys, so it must open the text. The missing spaces show
    // the compact form.
    EXPECT_TRUE(text.starts_with("[{\"enabled_tools\":[")) << text;

    // The link still waiting for its answer counts as connecting; an ended one as disconnected.
    viewer.model->isConnectingToPeer().set(false);
    for (const auto& [phase, state] : std::vector<std::pair<Phase, std::string>>{
             {Phase::awaitingAnswer, "connecting"}, {Phase::ended, "disconnected"}}) {
        // A fresh model for each phase, with preferences and routes in memory only, so that
        // nothing carries over from one phase to the next.
        auto waiting = session::SessionModel::create([&] {
            session::SessionModel::Configuration c;
            c.cloudPreferences = UserDefaults::inMemory();
            c.pushRouteStore = std::make_shared<session::testing::MemoryRouteStore>();
            c.clock = clock;
            c.makeTransport = [] { return std::make_shared<files::testing::LinkedTransport>(); };
            return c;
        }());
        // Puts the model straight into the phase, with no exchange behind it. The status has to
        // follow from the phase alone.
        waiting->setPhase(phase);
        connections->links.set({{peerID, "Studio", waiting}});
        const auto again = call(MCPTool::peers, Json::object());
        ASSERT_TRUE(again.result);
        EXPECT_EQ((*again.result)[0]["state"], state);
        EXPECT_EQ((*again.result)[0]["upload_roots"], Json::array()) << "roots only with a connected link";
    }
}

// Agents see a paired computer under the name it announced on a live connection, else the one the user
// stored for it, else its device entry's, before the connection target's own fallback.
TEST_F(AgentDevicesTest, APeerIsNamedByItsLiveNameElseItsStoredOrListedName) {
    auto listedName = [&] {
        // The single expected peer is part of the answer: an empty or doubled list yields a text
        // that matches none of the names below.
        const auto peers = MCPPeer::list(*connections);
        return peers.size() == 1 ? peers[0].name : std::string("not one peer");
    };
    // The names are added from the weakest source to the strongest, and none is taken away again.
    // Each check therefore shows that the new source wins over all the earlier ones. The entry for
    // the device must exist before it can be renamed.
    ASSERT_TRUE(own->updateTerminalPeopleForListedDevices({peerID}));
    ASSERT_TRUE(own->updateTerminalPeople(peerID, [](notifications::TerminalPerson::Device& d) { d.name = "Ana's desk"; }));
    EXPECT_EQ(listedName(), "Ana's desk");
    // The stored name lives under the prefix for the mac role followed by the fingerprint. The
    // test writes the raw key, so a change to the key's form shows up here.
    own->cloudPreferences()->set(session::SessionModel::keyPrefix(session::Role::mac) + ".deviceName." + peerID,
                                 "Studio desk");
    EXPECT_EQ(listedName(), "Studio desk");
    viewer.model->peerDisplayName().set("Studio");
    EXPECT_EQ(listedName(), "Studio") << "the name the viewed computer announced";

    // While the peer views this computer, the name it announced here.
    own->peerFingerprint().set(peerID);
    own->setAnsweredPeerForTesting(peerID);
    own->setPhase(Phase::connected);
    own->peerDisplayName().set("Studio, viewing");
    EXPECT_EQ(listedName(), "Studio, viewing");
}

TEST_F(AgentDevicesTest, TheToolListOffersDeviceToolsOnlyForAGrantingReachablePeer) {
    auto names = [&] {
        std::vector<std::string> listed;
        for (const auto& entry : service->availableTools()) listed.push_back(entry["name"]);
        return listed;
    };
    settings.update([](MCPSettings::Configuration& config) {
        // Emptying the common tools leaves only tools that depend on a device, which keeps the
        // expected lists short and complete.
        config.common = {};
        config.allowViewerBrowser = true;
    });
    // Removes create_terminal and write_terminal together, while list_terminals and read_terminal
    // stay under the view grant.
    settings.setAccess(MCPAccess::terminalInput, false, registration.string());
    EXPECT_EQ(names(), (std::vector<std::string>{"list_files", "upload_file", "list_terminals", "read_terminal",
                                                 "show_browser", "presentation_status"}));
    // Without an identity no paired device can be offered. The two presentation tools remain, as
    // they hang on the viewer switch and not on a granting computer.
    own->identity = nullptr;
    EXPECT_EQ(names(), (std::vector<std::string>{"show_browser", "presentation_status"})) << "no identity, no device";
    settings.setEnabled(false);
    EXPECT_TRUE(names().empty());
}

TEST_F(AgentDevicesTest, ConnectingAnswersAtOnceWhenConnectedAndLeavesNoMarkWhenItFails) {
    // connectPeer finds the standing outgoing connection first and returns before it sets a mark.
    EXPECT_EQ(call(MCPTool::connect, withPeer()).result, (Json{{"state", "connected"}}));
    connections->links.set({});
    // No route in this test: the operation fails after its mark was set, and removes it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(call(MCPTool::connect, withPeer()).failure, "No connection route.") << attempt;
        EXPECT_TRUE(service->pendingConnection().empty());
    }
    // The text is the gate's and not one of connectPeer's own, so a peer listed as a phone is
    // refused before connecting begins.
    own->personalDirectory().setDevices({{peerID, "Pocket", session::PersonalDevice::Kind::phone}});
    EXPECT_EQ(call(MCPTool::connect, withPeer()).failure, localized("command.revoked"));
}

// A computer that can only call this one over push (its route to here, none from here) is no computer to
// connect to; a route each way is.
TEST_F(AgentDevicesTest, APeerWithOnlyAnIncomingPushRouteIsNotConnectedTo) {
    namespace Gateway = signaling::APNSGateway;
    using signaling::RouteDirection;
    // Four characters and sixty more make 64 hexadecimal digits, the text form of 32 bytes.
    const std::string token = "00ab" + std::string(60, 'c');
    own->pushExchange().setRegistration(session::PushRegistration{token, "sandbox"});
    // The model knows its store only by the general interface. The cast gives the test the map
    // behind it, where routes can be placed without an exchange.
    auto store = std::dynamic_pointer_cast<session::testing::MemoryRouteStore>(own->pushRouteStore());
    ASSERT_TRUE(store);
    // A route whose grant the peer signed for that direction, for this device's current registration.
    auto storeRoute = [&](RouteDirection direction) {
        signaling::Grant grant;
        grant.owner = Gateway::base64URL(host.identity->signing().publicKey().raw());
        grant.sender = "sender";
        grant.token = token;
        grant.topic = "dev.quenmor.vexa-mac";
        grant.environment = "sandbox";
        if (direction == RouteDirection::incoming) grant.purpose = "bilateral-answer";
        // The digest is made from the same token and environment that were registered above.
        // Change one place and the route no longer belongs to the current registration.
        store->routes[{peerID, direction}] = signaling::APNSRoute{
            peerID, "https://gateway.test/push",
            Gateway::signedEnvelope(grant.toJson(), signaling::SigningPurpose::pushGrant, *host.identity),
            Gateway::base64URL(Gateway::registrationDigest(token, "sandbox")), true};
    };
    // Listed as a computer: a push route alone does not make it a phone here.
    own->personalDirectory().setDevices({{peerID, "Studio", session::PersonalDevice::Kind::mac}});
    connections->links.set({});

    // The call's failure, its wait for a link run out on the test clock.
    auto connectFailure = [this]() -> std::string {
        auto outcome = session::testing::start(MacMCPService::callTool(
            service, {MCPTool::connect, withPeer(), std::make_shared<MCPAuthorization>(), "Test agent", {}, {}}));
        MainLoop::drain();
        for (int n = 0; n < 46 && !outcome->done; ++n) clock->advance(std::chrono::seconds(1));
        return failureText(outcome);
    };
    const std::string refused = "Unable to start an outgoing connection to this device.";
    // Past the refusal the call goes on to a link, which this test never completes.
    struct Row {
        const char* name;
        std::vector<RouteDirection> routes;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"only incoming", {RouteDirection::incoming}, true},
        {"both ways", {RouteDirection::incoming, RouteDirection::outgoing}, false},
        {"none", {}, false},
    };
    for (const auto& row : rows) {
        store->routes.clear();
        for (const auto direction : row.routes) storeRoute(direction);
        // Checks the setup before the call. One route occurs only in the first row, where it is
        // the incoming one, so the size stands for "only incoming".
        ASSERT_EQ(routes::hasOnlyIncomingPushRoute(*own, peerID), row.routes.size() == 1) << row.name;
        const auto sendsBefore = viewer.transport->sends.size();
        const auto failure = connectFailure();
        // Compares two truth values: the first row must have exactly the refusal text, and the
        // other rows any text but that one.
        EXPECT_EQ(failure == refused, row.refused) << row.name << ": " << failure;
        EXPECT_NE(failure, "no failure") << row.name;
        // Covers both ways out: the refusal comes before a mark is set, the later failures have to
        // remove theirs.
        EXPECT_TRUE(service->pendingConnection().empty()) << row.name;
        EXPECT_EQ(viewer.transport->sends.size(), sendsBefore) << row.name;
    }
}

// The shell tools: one at a time per peer, a borrowed attachment left as it was, a spare one closed after.
TEST_F(AgentDevicesTest, ShellToolsBorrowOrOpenAnAttachmentAndLeaveThePeerFree) {
    auto& sharing = session::testing::sharingOf(*viewer.model);
    // The primary terminal shows the first tab, so a tool can borrow it for that tab. The second
    // is shown nowhere and needs an attachment of its own.
    const Uuid shown = Uuid::random(), hidden = Uuid::random();
    sharing.remoteTerminalAllowed().set(true);
    sharing.remoteTerminalInputAllowed().set(true);
    sharing.remoteTerminalTabs().set({{shown, 1, "bash", std::nullopt, std::nullopt},
                                      {hidden, 2, "logs", std::nullopt, std::nullopt}});
    sharing.remoteTerminalTabsAvailable().set(true);
    // Leaves room for a spare attachment next to the primary one, so that the read of the hidden
    // tab can begin.
    sharing.setRemoteAttachmentLimitForTesting(3);
    auto primary = sharing.primaryTerminal();
    // Both settings are needed for borrowing: the attachment must be on the wanted tab and must
    // already be active.
    primary->tabID.set(shown);
    primary->state.set(protocol::TerminalState::active());

    EXPECT_EQ(call(MCPTool::terminals, withPeer()).result,
              (Json::array({{{"tab_id", shown.string()}, {"title", "bash"}}, {{"tab_id", hidden.string()}, {"title", "logs"}}})));
    // "queued" says only that the input was handed over, not that the shell has run it.
    EXPECT_EQ(call(MCPTool::input, withPeer({{"tab_id", shown.string()}, {"text", "ls"}, {"submit", true}})).result,
              (Json{{"state", "queued"}}));
    EXPECT_EQ(primary->tabID.get(), shown) << "the borrowed attachment stays";

    struct Row {
        Json arguments;
        std::string failure;
    };
    // The first row names a tab that the host does not list. The second sets submit, which does
    // not turn empty text into input. The third has permission and an active terminal, so the size
    // is what refuses it.
    const std::vector<Row> refusals = {
        {{{"tab_id", Uuid::random().string()}, {"text", "ls"}}, "Unknown shell."},
        {{{"tab_id", shown.string()}, {"text", ""}, {"submit", true}}, "Missing text."},
        {{{"tab_id", shown.string()}, {"text", std::string(8192, 'a')}, {"submit", true}},
         "Terminal input is unavailable or too large."},
    };
    for (const auto& row : refusals)
        EXPECT_EQ(call(MCPTool::input, withPeer(row.arguments)).failure, row.failure) << row.arguments.dump().substr(0, 80);

    // An unshown tab: a spare attachment that never becomes active, and a second call meanwhile.
    auto first = session::testing::start(MacMCPService::callTool(
        service, {MCPTool::read, withPeer({{"tab_id", hidden.string()}}), authorizations.back(), "Test agent", {}, {}}));
    // Runs the first read up to its wait for the spare attachment. From here on it holds the
    // peer's terminal, which the next call has to notice.
    MainLoop::drain();
    EXPECT_EQ(sharing.windowTerminals().size(), 1u);
    // The shown tab could be borrowed at once, so this refusal can only come from the read still
    // under way. Being busy applies to the peer and not to a single tab.
    EXPECT_EQ(call(MCPTool::read, withPeer({{"tab_id", shown.string()}}), authorizations.back()).failure,
              "Terminal is unavailable or busy.");
    // Enough to run out the wait for the attachment, which nothing in this test ever makes active.
    clock->advance(std::chrono::seconds(13));
    ASSERT_TRUE(first->waitFor());
    try {
        std::rethrow_exception(first->error);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Timed out waiting for the peer.");
    }
    EXPECT_TRUE(sharing.windowTerminals().empty()) << "the spare attachment was closed";
    // The mark must go after a timeout too, or no later shell tool could use this peer.
    EXPECT_TRUE(service->terminalBusy().empty());

    // The primary terminal already takes up the one place, so the hidden tab cannot get a spare
    // attachment and the read fails without waiting.
    sharing.setRemoteAttachmentLimitForTesting(1);
    EXPECT_EQ(call(MCPTool::read, withPeer({{"tab_id", hidden.string()}})).failure, "No free terminal attachment.");
    sharing.remoteTerminalAllowed().set(false);
    EXPECT_EQ(call(MCPTool::terminals, withPeer()).failure, "Terminal is unavailable or busy.");
}

// The host watches this computer's live alerts on the computer's own model.
TEST_F(AgentDevicesTest, NotificationsSwitchAndReachThePeerWhileItStaysPaired) {
    // Makes the host a connected viewer of this computer, with its terminal channel ready and live
    // alerts accepted. Without these steps the delivery reported below could not be "live".
    own->peerFingerprint().set(peerID);
    own->setAnsweredPeerForTesting(peerID);
    own->setPhase(Phase::connected);
    session::testing::sharingOf(*own).terminalChannelReady().set(true);
    session::testing::sharingOf(*own).setLiveAlertsAcceptedForTesting(true, true);
    // Creates the entry for the peer that the next line changes. It starts switched on, so the
    // first row really switches something.
    ASSERT_TRUE(own->updateTerminalPeopleForListedDevices({peerID}));
    ASSERT_TRUE(own->updateTerminalPeople(peerID, [](notifications::TerminalPerson::Device& d) { d.terminalEnabled = true; }));
    // Not among the permissions of grantAll, so it is added here for the tool that switches
    // notifications.
    settings.setCommonAccess(MCPCommonAccess::peerNotifications, true);

    struct Row {
        bool enabled;
        Json result;
    };
    // The rows build on each other: off, then on, then on again. The last leaves notifications on,
    // which the message sent afterwards needs.
    for (const auto& row : std::vector<Row>{
             {false, {{"notification_actions", false}, {"notification_delivery", "off"},
                      {"notification_preview_registered", false}, {"notifications_enabled", false}, {"peer_id", peerID}}},
             {true, {{"notification_actions", true}, {"notification_delivery", "live"},
                     {"notification_preview_registered", false}, {"notifications_enabled", true}, {"peer_id", peerID}}},
             // Already on: nothing to store, and nothing failed either.
             {true, {{"notification_actions", true}, {"notification_delivery", "live"},
                     {"notification_preview_registered", false}, {"notifications_enabled", true}, {"peer_id", peerID}}}}) {
        const auto switched = call(MCPTool::peerNotifications, withPeer({{"enabled", row.enabled}}));
        EXPECT_EQ(switched.result, row.result) << switched.failure.value_or("");
        // Read back from the model, so the test does not rely on the tool's own report of what it
        // stored.
        EXPECT_EQ(notifications::deliveryStatus(*own, peerID).enabled, row.enabled) << "the stored switch";
    }

    // Counts alert frames among everything the transport has carried, as other terminal frames may
    // travel on it too.
    const auto liveAlerts = [this] {
        const auto& frames = static_cast<files::testing::LinkedTransport&>(*own->transport()).terminalFrames;
        return std::count_if(frames.begin(), frames.end(),
                             [](const auto& f) { return f.template as<protocol::frames::LiveAlert>() != nullptr; });
    };
    const auto sent = call(MCPTool::notify, withPeer({{"message", "Build finished"}, {"open", "home"}}));
    EXPECT_EQ(sent.result, (Json{{"count", 1}, {"peer_id", peerID}, {"state", "queued"}})) << sent.failure.value_or("");
    // The call returns once the alert is queued. The transport needs this turn before the frame
    // can be counted.
    settle();
    ASSERT_EQ(liveAlerts(), 1);

    // Unpaired while the person is asked: refused, and nothing goes to the peer.
    duringQuestion = [this] { own->removePairing(peerID, true); };
    EXPECT_EQ(call(MCPTool::notify, withPeer({{"message", "Build finished"}})).failure, localized("command.revoked"));
    // Gives an alert sent by mistake the time to arrive, so that an unchanged count means
    // something.
    settle();
    EXPECT_EQ(liveAlerts(), 1);
    // Three switches and two messages, each without an authorization passed in, make five sessions
    // and five questions.
    EXPECT_EQ(questions.size(), 5u) << "each call had a session of its own";
}

// This time the agent runs on the host, towards the computer that views it.
TEST_F(AgentDevicesTest, PresentationsGoToTheIncomingViewerAndOnly32AreRemembered) {
    // The host needs an identity of its own before connections can be built over its model, as it
    // now plays the part of the agent's computer.
    host.model->identity = host.identity;
    auto hostConnections = routes::OutgoingConnections::create(host.model);
    const std::string viewerID = viewer.identity->fingerprint();
    // Separate settings, so nothing granted on the viewing side applies here. Only the two viewer
    // switches are on and no device is granted, which is enough for presentations.
    MCPSettings hostSettings{UserDefaults::inMemory()};
    hostSettings.update([](MCPSettings::Configuration& config) {
        config.enabled = true;
        config.allowViewerBrowser = true;
        config.allowViewerFile = true;
    });
    auto hostService = std::make_shared<MacMCPService>(
        hostSettings, nullptr, hostConnections, app::links::agentPeers(hostConnections), [](CommandApprovalRequest) -> Task<bool> { co_return true; }, terminals,
        clock);
    auto authorization = std::make_shared<MCPAuthorization>();
    // Does for the host's service what the fixture's call does for its own. All calls share one
    // authorization, and its approval comes from a function that agrees at once.
    auto present = [&](MCPTool tool, Json arguments) {
        arguments["peer_id"] = viewerID;
        auto outcome = session::testing::start(
            MacMCPService::callTool(hostService, {tool, std::move(arguments), authorization, "Test agent", {}, {}}));
        Outcome out;
        if (!outcome->waitFor()) out.failure = "did not finish";
        else if (outcome->error) try {
                std::rethrow_exception(outcome->error);
            } catch (const std::exception& e) {
                out.failure = e.what();
            }
        else out.result = Json::parse((*outcome->value)[0]["text"].get<std::string>());
        return out;
    };
    std::ofstream(shared / "notes.txt") << "notes";
    const std::string browserRefused = "Enable browser access for this device and supply an HTTP(S) URL.";
    // The general switch for browsers is on, but the level for this one viewer is not set. Both
    // are required.
    EXPECT_EQ(present(MCPTool::presentURL, {{"url", "https://example.com/a"}}).failure, browserRefused)
        << "browser access is off for the viewer";
    browser::setBrowserLevel(*host.model, true, viewerID);
    // Browser access is now granted, so the scheme alone causes the refusal, with the same text as
    // before.
    EXPECT_EQ(present(MCPTool::presentURL, {{"url", "ftp://example.com/a"}}).failure, browserRefused);
    const auto page = present(MCPTool::presentURL, {{"url", "https://example.com/a"}});
    ASSERT_TRUE(page.result) << page.failure.value_or("");
    EXPECT_EQ((*page.result)["state"], "requested");

    std::vector<std::string> requests;
    // Together with the page above these are 34 requests; the two refused URLs threw before they
    // were sent. With 32 remembered, the two oldest fall out: the page and the first of these
    // files.
    for (int n = 0; n < 33; ++n) {
        const auto shown = present(MCPTool::presentFile, {{"path", (shared / "notes.txt").string()}});
        ASSERT_TRUE(shown.result) << shown.failure.value_or("");
        requests.push_back((*shown.result)["request_id"]);
    }
    settle();
    // The id is genuine but was pushed out by later requests, and it reads the same as one that
    // never existed.
    EXPECT_EQ(present(MCPTool::status, {{"request_id", requests.front()}}).failure, "Unknown or expired request.");
    const auto last = present(MCPTool::status, {{"request_id", requests.back()}});
    ASSERT_TRUE(last.result) << last.failure.value_or("");
    // Either state is right, depending on whether the viewer has answered by now. What counts is
    // that the newest request is still known.
    EXPECT_TRUE((*last.result)["state"] == "requested" || (*last.result)["state"] == "unavailable") << *last.result;

    // Withdrawn in the middle of an approved session: the earlier approval does not stand in for
    // the switch.
    hostSettings.setAllowViewerFile(false);
    EXPECT_EQ(present(MCPTool::presentFile, {{"path", (shared / "notes.txt").string()}}).failure, localized("command.revoked"));
}

// A connected link that this computer did not open never counts as the connection asked for.
TEST_F(AgentDevicesTest, ConnectingWaitsForItsOwnLinkOneCallAtATimeAndEndsWithItsCheck) {
    // The link stays connected, but with the flag off it is not this computer's outgoing one.
    // connectPeer therefore neither answers at once nor finds the link ended, and keeps waiting.
    viewer.model->isConnectingToPeer().set(false);
    auto start = [this] {
        return session::testing::start(MacMCPService::callTool(
            service, {MCPTool::connect, withPeer(), std::make_shared<MCPAuthorization>(), "Test agent", {}, {}}));
    };
    auto failureOf = [](const auto& outcome) { return failureText(outcome); };
    const std::string unable = "Unable to start an outgoing connection to this device.";

    auto first = start();
    MainLoop::drain();
    ASSERT_FALSE(first->done);
    // The mark is visible while the call is suspended, and it is what turns the second call away.
    EXPECT_EQ(service->pendingConnection(), (std::set<std::string>{peerID}));
    auto second = start();
    MainLoop::drain();
    EXPECT_EQ(failureOf(second), unable) << "a second call for the same peer";
    // The refused call must not take the mark of the first with it or end its wait.
    EXPECT_FALSE(first->done) << "the first goes on";
    settings.setCommonAccess(MCPCommonAccess::connect, false);
    // Exactly one sleep of the polling loop. The pass that follows runs the check before it looks
    // at the link, and so ends with the check's text.
    clock->advance(std::chrono::milliseconds(50));
    EXPECT_EQ(failureOf(first), localized("command.revoked")) << "within one pass";
    EXPECT_TRUE(service->pendingConnection().empty());

    settings.setCommonAccess(MCPCommonAccess::connect, true);
    // Getting as far as the timeout also proves that the ended first call freed the peer, since
    // otherwise this one would be refused at once.
    auto third = start();
    MainLoop::drain();
    // The wait allows 45 seconds, so 46 steps of one second are sure to reach it, and the loop
    // stops as soon as the call is done.
    for (int n = 0; n < 46 && !third->done; ++n) clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(failureOf(third), "Timed out waiting for the peer.");
    EXPECT_TRUE(service->pendingConnection().empty());
}

// The link the call waits for coming up is what it asked for, not a changed connection.
TEST_F(AgentDevicesTest, ConnectingEndsConnectedWhenItsLinkComesUpDuringTheWait) {
    viewer.model->isConnectingToPeer().set(false);
    auto connecting = session::testing::start(MacMCPService::callTool(
        service, {MCPTool::connect, withPeer(), std::make_shared<MCPAuthorization>(), "Test agent", {}, {}}));
    MainLoop::drain();
    ASSERT_FALSE(connecting->done);
    // The same link object now counts as opened by this computer. The next pass, one sleep later,
    // finds it as the outgoing connection and answers.
    viewer.model->isConnectingToPeer().set(true);
    clock->advance(std::chrono::milliseconds(50));
    ASSERT_TRUE(connecting->waitFor());
    // The check runs before that comparison on each pass, so it too must accept a link that came
    // up after the call began.
    ASSERT_FALSE(connecting->error) << "the link coming up failed the call";
    EXPECT_EQ(Json::parse((*connecting->value)[0]["text"].get<std::string>()), (Json{{"state", "connected"}}));
    EXPECT_TRUE(service->pendingConnection().empty());
}

}  // namespace
}  // namespace vexa::agent
