// The people list: stored form, reconciliation, edits, the compare-and-swap update and permissions.
#include <gtest/gtest.h>

#include "notifications/terminal_person.h"
#include "notifications/testing/people_fixtures.h"
#include "pairing/errors.h"
#include "pairing/testing/test_support.h"

namespace vexa::notifications {
namespace {

using testing::numberedDeviceID;
using testing::numberedDevices;
using testing::numberedRegistration;
using Device = TerminalPerson::Device;

Device device(int n, std::function<void(Device&)> edit = nullptr) {
    Device d;
    d.id = numberedDeviceID(n);
    d.registrationID = numberedRegistration(n);
    if (edit) edit(d);
    return d;
}

TerminalPerson person(std::vector<Device> devices, std::function<void(TerminalPerson&)> edit = nullptr) {
    TerminalPerson p;
    p.devices = std::move(devices);
    if (edit) edit(p);
    return p;
}

std::vector<std::string> deviceIDs(const TerminalPerson& p) {
    std::vector<std::string> ids;
    for (const auto& d : p.devices) ids.push_back(d.id);
    return ids;
}

struct MemoryStore {
    std::shared_ptr<pairing::ProtectedTrustStore::Memory> memory =
        std::make_shared<pairing::ProtectedTrustStore::Memory>();
    pairing::ProtectedTrustStore trust{"dev.quenmor.vexa.test.trust", memory};
    TerminalPeopleStore store{trust, "OWNER"};
    std::optional<pairing::ProtectedTrustStore::Record> record() const { return trust.loadRecord(store.account()); }
};

TEST(TerminalPerson, StoredFormRoundTripsEveryField) {
    Device full = device(1, [](Device& d) {
        d.name = "Desk";
        d.manuallyAssigned = true;
        d.groupTerminalAllowed = true;
        d.isListed = false;
        d.terminalEnabled = true;
        d.terminalInputAllowed = false;
        d.terminalImagePasteAllowed = true;
        d.terminalAlertGrant = protocol::AlertGrantEnvelope{"body", "signature"};
        d.terminalNotificationsEnabled = false;
        d.screenDisplayUUID = "8C1F4D2E-0000-4000-8000-000000000001";
        d.screenControlAllowed = true;
        d.fileShare = SharedFolderGrant{{{"path", "/home/a"}, {"bookmark", "AAEC"}}};
        d.additionalFileShares = std::vector{SharedFolderGrant{{{"path", "/tmp"}}}};
        d.browserAllowed = false;
    });
    TerminalPeople people{person({full},
                                 [](TerminalPerson& p) {
                                     p.customName = "Ann";
                                     p.permissionOverride = false;
                                     p.isDefaultSelf = true;
                                 }),
                          person({device(2)})};
    EXPECT_EQ(decodePeople(encodePeople(people)), people);
    // Absent optionals are left out, not written as null.
    EXPECT_EQ(encodePeople({person({device(2)})}).find("null"), std::string::npos);
}

TEST(TerminalPerson, DecodingRefusesMissingOrMistypedRequiredFields) {
    const std::string id = numberedDeviceID(1);
    const std::string reg = numberedRegistration(1).string();
    const std::string person = R"({"id":"00000000-0000-4000-8000-000000000001","isDefaultSelf":false,"devices":[)";
    const std::string good =
        R"({"id":")" + id + R"(","name":"","registrationID":")" + reg + R"(","manuallyAssigned":false})";
    EXPECT_NO_THROW(decodePeople("[" + person + good + "]}]"));
    const std::vector<std::string> bad{
        R"({"id":")" + id + R"(","name":"","registrationID":")" + reg + R"("})",  // no manuallyAssigned
        R"({"id":")" + id + R"(","registrationID":")" + reg + R"(","manuallyAssigned":false})",
        R"({"id":")" + id + R"(","name":"","registrationID":"nope","manuallyAssigned":false})",
        R"({"id":")" + id + R"(","name":"","registrationID":")" + reg + R"(","manuallyAssigned":"no"})",
        R"({"id":")" + id + R"(","name":"","registrationID":")" + reg + R"(","manuallyAssigned":false,"isListed":1})",
        R"({"id":")" + id + R"(","name":"","registrationID":")" + reg +
            R"(","manuallyAssigned":false,"terminalAlertGrant":{"body":"b"}})",
    };
    for (const auto& text : bad) EXPECT_ANY_THROW(decodePeople("[" + person + text + "]}]")) << text;
    EXPECT_ANY_THROW(decodePeople(R"([{"id":"00000000-0000-4000-8000-000000000001","devices":[]}])"));
    EXPECT_ANY_THROW(decodePeople("{}"));
    EXPECT_ANY_THROW(decodePeople("not json"));
}

TEST(TerminalPerson, CleanName) {
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"  Desk  ", "Desk"},
        {" \n \r\n\t ", std::nullopt},
        {"", std::nullopt},
        {"Ann\x1b[31m's\u200d Mac", "Ann[31m's Mac"},
        {std::string(200, 'a'), std::string(128, 'a')},
        {std::string(127, 'a') + " b", std::string(127, 'a')},  // cut to 128 first, then trimmed
        {"Café ☕", "Café ☕"},
    };
    for (const auto& c : cases) EXPECT_EQ(TerminalPerson::cleanName(c.in), c.out) << c.in;
}

TEST(TerminalPerson, FileSharesListSplitsIntoFirstAndFurther) {
    const SharedFolderGrant a{{{"p", "a"}}}, b{{{"p", "b"}}}, c{{{"p", "c"}}};
    const struct {
        std::vector<SharedFolderGrant> shares;
        std::optional<SharedFolderGrant> first;
        std::optional<std::vector<SharedFolderGrant>> further;
    } cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{a}, a, std::nullopt},
        {{a, b}, a, std::vector{b}},
        {{a, b, c}, a, std::vector{b, c}},
    };
    for (const auto& c : cases) {
        Device d = device(1, [&](Device& x) { x.additionalFileShares = std::vector{a, a, a}; });
        d.setFileShares(c.shares);
        EXPECT_EQ(d.fileShare, c.first);
        EXPECT_EQ(d.additionalFileShares, c.further);
        EXPECT_EQ(d.fileShares(), c.shares);
    }
}

TEST(TerminalPerson, ReconciliationDropsStaleRecordsAndFillsTheGroupPermission) {
    const PairedRegistrations paired = numberedDevices(3);
    const struct {
        const char* name;
        TerminalPerson stored;
        std::optional<std::vector<std::optional<bool>>> group;  // none: the person is dropped
    } cases[] = {
        {"unpaired device and its emptied person go", person({device(7)}), std::nullopt},
        {"a record of an earlier registration goes",
         person({device(1, [](Device& d) { d.registrationID = numberedRegistration(1, 1); })}), std::nullopt},
        {"lone device of an overriding person gets the group permission",
         person({device(1)}, [](TerminalPerson& p) { p.permissionOverride = true; }),
         std::vector<std::optional<bool>>{true}},
        {"without override it does not", person({device(1)}, [](TerminalPerson& p) { p.permissionOverride = false; }),
         std::vector<std::optional<bool>>{false}},
        {"nor when the override is absent", person({device(1)}), std::vector<std::optional<bool>>{false}},
        {"nor for a manually assigned device",
         person({device(1, [](Device& d) { d.manuallyAssigned = true; })},
                [](TerminalPerson& p) { p.permissionOverride = true; }),
         std::vector<std::optional<bool>>{false}},
        {"nor for the own person",
         person({device(1)},
                [](TerminalPerson& p) {
                    p.permissionOverride = true;
                    p.isDefaultSelf = true;
                }),
         std::vector<std::optional<bool>>{false}},
        {"lone is counted before stale devices are dropped",
         person({device(1), device(7)}, [](TerminalPerson& p) { p.permissionOverride = true; }),
         std::vector<std::optional<bool>>{false}},
        {"a stored value is kept", person({device(1, [](Device& d) { d.groupTerminalAllowed = true; }), device(2)}),
         std::vector<std::optional<bool>>{true, false}},
    };
    for (const auto& c : cases) {
        TerminalPeople people{c.stored};
        reconcilePeople(people, paired);
        if (!c.group) {
            EXPECT_TRUE(people.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(people.size(), 1u) << c.name;
        std::vector<std::optional<bool>> group;
        for (const auto& d : people[0].devices) group.push_back(d.groupTerminalAllowed);
        EXPECT_EQ(group, *c.group) << c.name;
    }
}

TEST(TerminalPerson, NewlyPairedDevicesGetAPersonEachInIdOrder) {
    PairedRegistrations paired = numberedDevices(4);
    TerminalPeople people{person({device(2)})};
    addPairedDevices(people, paired, {{numberedDeviceID(3), "  Laptop\n"}, {numberedDeviceID(1), " \t "}});
    ASSERT_EQ(people.size(), 4u);
    EXPECT_EQ(deviceIDs(people[1]), std::vector{numberedDeviceID(0)});
    EXPECT_EQ(deviceIDs(people[2]), std::vector{numberedDeviceID(1)});
    EXPECT_EQ(deviceIDs(people[3]), std::vector{numberedDeviceID(3)});
    Device expected = device(3, [](Device& d) {
        d.name = "Laptop";
        d.groupTerminalAllowed = false;
    });
    EXPECT_EQ(people[3].devices[0], expected);
    EXPECT_EQ(people[2].devices[0].name, "");  // a name that cleans to nothing
    EXPECT_FALSE(people[3].isDefaultSelf);
    EXPECT_FALSE(people[3].customName || people[3].permissionOverride);
    EXPECT_NE(people[1].id, people[2].id);
}

TEST(TerminalPerson, MovingDevices) {
    const Uuid a = Uuid::random(), b = Uuid::random();
    auto start = [&] {
        return TerminalPeople{person({device(1), device(2)}, [&](TerminalPerson& p) { p.id = a; }),
                              person({device(3)}, [&](TerminalPerson& p) { p.id = b; })};
    };
    const struct {
        const char* name;
        int moved;
        std::optional<Uuid> target;
        std::vector<std::vector<std::string>> after;
    } cases[] = {
        {"split one of two", 2, std::nullopt, {{numberedDeviceID(1)}, {numberedDeviceID(3)}, {numberedDeviceID(2)}}},
        {"a lone device is not split off",
         3,
         std::nullopt,
         {{numberedDeviceID(1), numberedDeviceID(2)}, {numberedDeviceID(3)}}},
        {"onto its own person nothing", 1, a, {{numberedDeviceID(1), numberedDeviceID(2)}, {numberedDeviceID(3)}}},
        {"unknown target nothing",
         1,
         Uuid::random(),
         {{numberedDeviceID(1), numberedDeviceID(2)}, {numberedDeviceID(3)}}},
        {"unknown device nothing", 9, b, {{numberedDeviceID(1), numberedDeviceID(2)}, {numberedDeviceID(3)}}},
        {"to another person", 1, b, {{numberedDeviceID(2)}, {numberedDeviceID(3), numberedDeviceID(1)}}},
        {"the last device empties its person", 3, a, {{numberedDeviceID(1), numberedDeviceID(2), numberedDeviceID(3)}}},
    };
    for (const auto& c : cases) {
        TerminalPeople people = start();
        const TerminalPeople before = people;
        std::map<std::string, Uuid> own{{numberedDeviceID(c.moved), numberedRegistration(c.moved)},
                                        {numberedDeviceID(8), numberedRegistration(8)}};
        moveDevice(people, numberedDeviceID(c.moved), c.target, own);
        std::vector<std::vector<std::string>> after;
        for (const auto& p : people) after.push_back(deviceIDs(p));
        EXPECT_EQ(after, c.after) << c.name;
        const bool changed = people != before;
        EXPECT_EQ(own.contains(numberedDeviceID(c.moved)), !changed) << c.name;
        EXPECT_TRUE(own.contains(numberedDeviceID(8))) << c.name;
        for (const auto& p : people)
            for (const auto& d : p.devices)
                EXPECT_EQ(d.manuallyAssigned, changed && d.id == numberedDeviceID(c.moved)) << c.name;
    }
    TerminalPeople people = start();
    std::map<std::string, Uuid> own;
    moveDevice(people, numberedDeviceID(2), std::nullopt, own);
    EXPECT_FALSE(people[2].customName || people[2].permissionOverride || people[2].isDefaultSelf);
}

TEST(TerminalPerson, MergingAConfirmedOwnDevice) {
    const std::set<std::string> own{numberedDeviceID(1), numberedDeviceID(3)};
    auto self = [](std::function<void(TerminalPerson&)> edit = nullptr) {
        return person({device(1)}, [edit](TerminalPerson& p) {
            p.isDefaultSelf = true;
            if (edit) edit(p);
        });
    };
    const struct {
        const char* name;
        TerminalPeople people;
        std::vector<std::vector<std::string>> after;
        bool newPersonIsSelf;  // of the second person, when it is left
    } cases[] = {
        {"joins the own person",
         {self(), person({device(2)}, [](TerminalPerson& p) { p.customName = "Ann"; })},
         {{numberedDeviceID(1), numberedDeviceID(2)}},
         false},
        {"a manually assigned device keeps its person",
         {self(), person({device(2), device(3, [](Device& d) { d.manuallyAssigned = true; })})},
         {{numberedDeviceID(1)}, {numberedDeviceID(2), numberedDeviceID(3)}},
         false},
        {"different names conflict: nothing changes",
         {self([](TerminalPerson& p) { p.customName = "Me"; }),
          person({device(2)}, [](TerminalPerson& p) { p.customName = "Ann"; })},
         {{numberedDeviceID(1)}, {numberedDeviceID(2)}},
         false},
        {"different overrides conflict: nothing changes",
         {self([](TerminalPerson& p) { p.permissionOverride = true; }),
          person({device(2)}, [](TerminalPerson& p) { p.permissionOverride = false; })},
         {{numberedDeviceID(1)}, {numberedDeviceID(2)}},
         false},
        {"the first own person with a confirmed device decides, also when it conflicts",
         {self([](TerminalPerson& p) { p.customName = "Me"; }),
          person({device(2)}, [](TerminalPerson& p) { p.customName = "Ann"; }),
          person({device(3)}, [](TerminalPerson& p) { p.isDefaultSelf = true; })},
         {{numberedDeviceID(1)}, {numberedDeviceID(2)}, {numberedDeviceID(3)}},
         false},
        {"no own person: its person becomes the own person",
         {person({device(1)}), person({device(2)})},
         {{numberedDeviceID(1)}, {numberedDeviceID(2)}},
         true},
        {"an own person without a confirmed device does not count",
         {person({device(4)}, [](TerminalPerson& p) { p.isDefaultSelf = true; }), person({device(2)})},
         {{numberedDeviceID(4)}, {numberedDeviceID(2)}},
         true},
    };
    for (const auto& c : cases) {
        TerminalPeople people = c.people;
        mergeOwnDevice(numberedDeviceID(2), own, people);
        std::vector<std::vector<std::string>> after;
        for (const auto& p : people) after.push_back(deviceIDs(p));
        EXPECT_EQ(after, c.after) << c.name;
        if (after.size() >= 2) {
            EXPECT_EQ(people[1].isDefaultSelf, c.newPersonIsSelf) << c.name;
        }
    }
    // Taking over: the own person takes the moved person's name and override where its own are absent.
    TerminalPeople people{self(), person({device(2)}, [](TerminalPerson& p) {
                              p.customName = "Ann";
                              p.permissionOverride = true;
                          })};
    mergeOwnDevice(numberedDeviceID(2), own, people);
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0].customName, "Ann");
    EXPECT_EQ(people[0].permissionOverride, true);
}

TEST(TerminalPerson, SmallEdits) {
    TerminalPeople people{person({device(1), device(2)}), person({device(1)}), person({device(3)})};
    markListed(people, {numberedDeviceID(1), numberedDeviceID(3)});
    EXPECT_EQ(people[0].devices[0].isListed, true);
    EXPECT_EQ(people[0].devices[1].isListed, std::nullopt);
    EXPECT_EQ(people[1].devices[0].isListed, true);
    EXPECT_EQ(people[2].devices[0].isListed, true);

    // Only the first person's device of a shared id changes.
    EXPECT_TRUE(changeTerminalDevice(people, numberedDeviceID(1), [](Device& d) { d.terminalEnabled = true; }));
    EXPECT_EQ(people[0].devices[0].terminalEnabled, true);
    EXPECT_EQ(people[1].devices[0].terminalEnabled, std::nullopt);
    const TerminalPeople before = people;
    EXPECT_FALSE(changeTerminalDevice(people, numberedDeviceID(9), [](Device& d) { d.terminalEnabled = true; }));
    EXPECT_EQ(people, before);

    setDeviceName(people, numberedDeviceID(1), "Desk");
    EXPECT_EQ(people[0].devices[0].name, "Desk");
    EXPECT_EQ(people[1].devices[0].name, "");
    setPersonName(people, people[2].id, "Bo");
    EXPECT_EQ(people[2].customName, "Bo");
    setPersonName(people, people[2].id, std::nullopt);
    EXPECT_EQ(people[2].customName, std::nullopt);

    const PairedRegistrations paired = numberedDevices(2);
    EXPECT_TRUE(keepsOwnDevice({numberedDeviceID(1), numberedRegistration(1)}, paired));
    EXPECT_FALSE(keepsOwnDevice({numberedDeviceID(1), numberedRegistration(1, 1)}, paired));
    EXPECT_FALSE(keepsOwnDevice({numberedDeviceID(5), numberedRegistration(5)}, paired));
}

TEST(TerminalPerson, PermissionEditsOfOneDevice) {
    const struct {
        const char* name;
        std::function<void(Device&)> before;
        deviceChanges::Change change;
        std::function<void(Device&)> expected;
    } cases[] = {
        {"image paste", nullptr, deviceChanges::imagePaste(true),
         [](Device& d) { d.terminalImagePasteAllowed = true; }},
        {"choosing a display", nullptr, deviceChanges::screenDisplay("U"),
         [](Device& d) { d.screenDisplayUUID = "U"; }},
        {"choosing no display clears control",
         [](Device& d) {
             d.screenDisplayUUID = "U";
             d.screenControlAllowed = true;
         },
         deviceChanges::screenDisplay(std::nullopt),
         [](Device& d) {
             d.screenDisplayUUID.reset();
             d.screenControlAllowed = false;
         }},
        {"control with a display", [](Device& d) { d.screenDisplayUUID = "U"; }, deviceChanges::screenControl(true),
         [](Device& d) {
             d.screenDisplayUUID = "U";
             d.screenControlAllowed = true;
         }},
        {"control without a display stores false", nullptr, deviceChanges::screenControl(true),
         [](Device& d) { d.screenControlAllowed = false; }},
        {"terminal with input", nullptr, deviceChanges::terminalAccess(true, true),
         [](Device& d) { d.terminalEnabled = d.terminalInputAllowed = true; }},
        {"no terminal, no input", nullptr, deviceChanges::terminalAccess(false, true),
         [](Device& d) {
             d.terminalEnabled = false;
             d.terminalInputAllowed = false;
         }},
    };
    for (const auto& c : cases) {
        TerminalPeople people{person({device(1, c.before), device(2)})};
        ASSERT_TRUE(changeTerminalDevice(people, numberedDeviceID(1), c.change)) << c.name;
        EXPECT_EQ(people[0].devices[0], device(1,
                                               [&](Device& d) {
                                                   if (c.before) c.before(d);
                                                   c.expected(d);
                                               }))
            << c.name;
        EXPECT_EQ(people[0].devices[1], device(2)) << c.name;
    }

    TerminalPeople people{person({device(1, [](Device& d) { d.isListed = true; }), device(2)})};
    EXPECT_FALSE(needsListing(people, {}));
    EXPECT_FALSE(needsListing(people, {numberedDeviceID(1), numberedDeviceID(9)}));
    EXPECT_TRUE(needsListing(people, {numberedDeviceID(2)}));
}

TEST(TerminalPerson, DisplayNames) {
    Device unnamed = device(1);
    unnamed.id = "ABCDEF0123456789ABCDEF0123456789";
    EXPECT_NE(unnamed.displayName().find("ABCDEF01"), std::string::npos);
    EXPECT_EQ(unnamed.displayName().find("ABCDEF012"), std::string::npos);
    Device named = device(2, [](Device& d) { d.name = "Desk"; });
    EXPECT_EQ(named.displayName(), "Desk");
    EXPECT_EQ(person({named}).displayName(), "Desk");
    EXPECT_EQ(person({named}, [](TerminalPerson& p) { p.customName = "Ann"; }).displayName(), "Ann");
    const auto me = person({named}, [](TerminalPerson& p) {
        p.isDefaultSelf = true;
        p.sharesAppleAccount = true;
    });
    EXPECT_NE(me.displayName(), "Desk");
    EXPECT_NE(person({}).displayName(), "");
}

TEST(TerminalPeopleStore, FirstUseWritesAnEmptyListAndAnUnchangedCallWritesNothing) {
    MemoryStore s;
    EXPECT_TRUE(s.store.loadStored({}, {}).empty());
    auto first = s.record();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(first->data.begin(), first->data.end()), "[]");
    EXPECT_FALSE(first->revision.empty());
    EXPECT_TRUE(s.store.loadStored({}, {}).empty());
    EXPECT_EQ(s.record(), first);
    EXPECT_EQ(s.store.account(), "mac.receiver-permissions.OWNER");
}

TEST(TerminalPeopleStore, UpdatesFollowThePairedDevices) {
    MemoryStore s;
    PairedRegistrations paired = numberedDevices(2);
    auto people = s.store.updateStored(paired, {}, [](TerminalPeople& p) {
        changeTerminalDevice(p, numberedDeviceID(1), [](Device& d) { d.terminalEnabled = true; });
    });
    ASSERT_EQ(people.size(), 2u);
    EXPECT_EQ(people[1].devices[0].terminalEnabled, true);
    const auto written = s.record();
    EXPECT_EQ(s.store.loadStored(paired, {}), people);
    EXPECT_EQ(s.record(), written);  // nothing changed, nothing written

    // Unpairing drops the device and its person; pairing again under a new registration starts afresh.
    paired.erase(numberedDeviceID(0));
    paired[numberedDeviceID(1)] = numberedRegistration(1, 1);
    people = s.store.loadStored(paired, {});
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0].devices[0].registrationID, numberedRegistration(1, 1));
    EXPECT_EQ(people[0].devices[0].terminalEnabled, std::nullopt);
    EXPECT_NE(s.record(), written);
}

TEST(TerminalPeopleStore, StoredDataThatDoesNotDecodeIsLeftAlone) {
    MemoryStore s;
    const std::string bad = R"([{"id":"00000000-0000-4000-8000-000000000001","isDefaultSelf":false,"devices":[{}]}])";
    ASSERT_TRUE(s.trust.store(Bytes(bad.begin(), bad.end()), Bytes{1}, s.store.account(), std::nullopt));
    EXPECT_ANY_THROW(s.store.loadStored({}, {}));
    const auto record = s.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(std::string(record->data.begin(), record->data.end()), bad);
}

TEST(TerminalPeopleStore, ALostRaceRunsTheChangeAgainOnTheOtherWritersList) {
    auto inner = std::make_shared<platform::keychain::MemoryKeychain>();
    auto keychain = std::make_shared<pairing::testing::InterferingKeychain>(inner);
    const pairing::ProtectedTrustStore trust("dev.quenmor.vexa.test.trust", keychain);
    const TerminalPeopleStore store(trust, "OWNER");
    const TerminalPeopleStore other(pairing::ProtectedTrustStore("dev.quenmor.vexa.test.trust", inner), "OWNER");
    const PairedRegistrations paired = numberedDevices(2);
    store.loadStored(paired, {});

    int interfered = 0;
    keychain->beforeUpdate = [&] {
        if (interfered++ == 0)
            other.updateStored(paired, {}, [](TerminalPeople& p) { markListed(p, {numberedDeviceID(0)}); });
    };
    int runs = 0;
    const auto people = store.updateStored(paired, {}, [&](TerminalPeople& p) {
        ++runs;
        markListed(p, {numberedDeviceID(1)});
    });
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(people[0].devices[0].isListed, true);
    EXPECT_EQ(people[1].devices[0].isListed, true);
    EXPECT_EQ(other.loadStored(paired, {}), people);

    // A writer that always loses gives up after eight attempts with the keychain status.
    keychain->beforeUpdate = [&] {
        other.updateStored(paired, {}, [](TerminalPeople& p) {
            changeTerminalDevice(p, numberedDeviceID(0), [](Device& d) { d.name += "x"; });
        });
    };
    runs = 0;
    try {
        store.updateStored(paired, {}, [&](TerminalPeople& p) {
            ++runs;
            changeTerminalDevice(p, numberedDeviceID(1), [](Device& d) { d.browserAllowed = true; });
        });
        ADD_FAILURE() << "no failure";
    } catch (const pairing::PairingError& e) {
        EXPECT_EQ(e.status(), -25291);
    }
    EXPECT_EQ(runs, 8);
    EXPECT_EQ(other.loadStored(paired, {})[1].devices[0].browserAllowed, std::nullopt);
}

TEST(ReceiverPermissions, EffectiveValuesAndFallBacks) {
    auto resolve = [](const std::string& text) -> std::optional<std::uint32_t> {
        if (text == "ONLINE") return 7u;
        return std::nullopt;
    };
    const struct {
        const char* name;
        std::function<void(Device&)> edit;
        ReceiverPermissions expected;
    } cases[] = {
        {"newly paired: nothing", [](Device& d) { d.groupTerminalAllowed = false; }, {}},
        {"group fallback for terminal only",
         [](Device& d) {
             d.groupTerminalAllowed = true;
             d.terminalInputAllowed = false;
         },
         {.terminal = true}},
        {"group fallback for input only",
         [](Device& d) {
             d.groupTerminalAllowed = true;
             d.terminalEnabled = false;
         },
         {.input = true}},
        {"all absent", [](Device&) {}, {}},
        {"image paste", [](Device& d) { d.terminalImagePasteAllowed = true; }, {.imagePaste = true}},
        {"display offline", [](Device& d) { d.screenDisplayUUID = "OFFLINE"; }, {.screen = true}},
        {"display online",
         [](Device& d) {
             d.screenDisplayUUID = "ONLINE";
             d.screenControlAllowed = true;
         },
         {.screen = true, .displayID = 7u, .screenControl = true}},
        {"control stored without a display", [](Device& d) { d.screenControlAllowed = true; }, {.screenControl = true}},
    };
    for (const auto& c : cases) {
        TerminalPeople people{person({device(1, c.edit)})};
        EXPECT_EQ(receiverPermissions(people, numberedDeviceID(1), numberedRegistration(1), resolve), c.expected)
            << c.name;
    }
}

TEST(ReceiverPermissions, ARecordOfAnotherRegistrationGrantsNothing) {
    auto everything = [](Device& d) {
        d.terminalEnabled = d.terminalInputAllowed = d.terminalImagePasteAllowed = d.screenControlAllowed = true;
        d.screenDisplayUUID = "ONLINE";
    };
    auto resolve = [](const std::string&) -> std::optional<std::uint32_t> { return 1u; };
    TerminalPeople people{person({device(1, everything)})};
    const std::string id = numberedDeviceID(1);
    EXPECT_EQ(receiverPermissions(people, id, numberedRegistration(1, 1), resolve), ReceiverPermissions{});
    EXPECT_EQ(receiverPermissions(people, id, std::nullopt, resolve), ReceiverPermissions{});  // not paired
    EXPECT_EQ(terminalPerson(people, id, numberedRegistration(1, 1)), nullptr);
    EXPECT_TRUE(receiverPermissions(people, id, numberedRegistration(1), resolve).terminal);

    // Of two people with the device, the one holding it under the current registration answers.
    TerminalPeople two{person({device(1, [](Device& d) { d.registrationID = numberedRegistration(1, 1); })}),
                       person({device(1, everything)})};
    EXPECT_EQ(terminalPerson(two, id, numberedRegistration(1)), &two[1]);
    EXPECT_TRUE(receiverPermissions(two, id, numberedRegistration(1), resolve).input);
}

}  // namespace
}  // namespace vexa::notifications
