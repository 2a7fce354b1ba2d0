// Registration under HKEY_CLASSES_ROOT: the menu commands, the switches, failures.
#include "opcda/registration.h"
#include "opc_client.h"
#include "opcda/dravelin_entry.h"

namespace opcda::testing {
namespace {

const std::string kClsid = "{6E35A58B-FDBF-43BF-A4B8-B712E26EAF2F}";
const std::string kCatid = "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}";
const std::string kLibid = "{1FB6C8DE-2516-40E5-98AF-0A4E38A13F4A}";

class RegistrationTest : public OpcTest {
 protected:
  // Every test here starts from an initialized singleton, with an empty first argument and
  // "Quorvel" as the description.
  void SetUp() override {
    OpcTest::SetUp();
    opc().Init("", "Quorvel", false, false);
  }
  // Seeds a second class that implements the same category, so unregistering must leave the shared
  // category key in place.
  static void SeedOtherServer() {
    com::RegSetValue("Other.Server\\Clsid", "", "{11111111-2222-3333-4444-555555555555}");
    com::RegCreateKey("CLSID\\{11111111-2222-3333-4444-555555555555}\\Implemented Categories\\" +
                      kCatid);
    com::RegSetValue("Component Categories\\" + kCatid, "409", "OPC Daten Server V2.0");
    com::RegSetValue("AppID\\{11111111-2222-3333-4444-555555555555}", "", "Other");
  }
};

// Lists RegDump entries: a bare key path, or "key|name=value" with @ for the default value.
// EXPECT_EQ compares the order as well as the entries.
std::vector<std::string> MenuTable() {
  return {
      "AppID",
      "AppID\\" + kClsid,
      "AppID\\" + kClsid + "|@=Quorvel",
      "AppID\\" + kClsid + "|RunAs=Interactive User",
      "CLSID",
      "CLSID\\" + kClsid,
      "CLSID\\" + kClsid + "|@=Quorvel",
      "CLSID\\" + kClsid + "|AppID=" + kClsid,
      "CLSID\\" + kClsid + "\\Implemented Categories",
      "CLSID\\" + kClsid + "\\Implemented Categories\\" + kCatid,
      "CLSID\\" + kClsid + "\\ProgID",
      "CLSID\\" + kClsid + "\\ProgID|@=Lumqueth.OPCServer",
      "Component Categories",
      "Component Categories\\" + kCatid,
      "Component Categories\\" + kCatid + "|409=OPC Daten Server V2.0",
      "Lumqueth.OPCServer",
      "Lumqueth.OPCServer|@=Quorvel",
      "Lumqueth.OPCServer\\Clsid",
      "Lumqueth.OPCServer\\Clsid|@=" + kClsid,
      "Lumqueth.OPCServer\\OPC",
  };
}

// The second run must produce the same dump, so registering again adds no duplicates and changes
// no values.
TEST_F(RegistrationTest, MenuRegistrationWritesTheTableAndRepeatsIdentically) {
  ASSERT_TRUE(DravelinRegister("Lumqueth.OPCServer"));
  EXPECT_EQ(com::RegDump(), MenuTable());
  ASSERT_TRUE(DravelinRegister("Lumqueth.OPCServer"));
  EXPECT_EQ(com::RegDump(), MenuTable());
  // Clients find the class by its ProgID.
  CLSID c;
  // The ProgID is looked up in lower case, so the lookup ignores case.
  EXPECT_EQ(com::CLSIDFromProgID(u"lumqueth.opcserver", &c), S_OK);
  EXPECT_EQ(c, CLSID_OPCDataAccess20);
}

// The baseline is taken after seeding, so it already holds the other server's keys.
TEST_F(RegistrationTest, UnregisteringTwiceLeavesOnlyWhatOthersOwn) {
  SeedOtherServer();
  const auto before = com::RegDump();
  ASSERT_TRUE(DravelinRegister("Lumqueth.OPCServer"));
  EXPECT_TRUE(DravelinUnregister("Lumqueth.OPCServer"));
  // A second unregistration with nothing left to remove still answers true.
  EXPECT_TRUE(DravelinUnregister("Lumqueth.OPCServer"));
  // The shared category stays: another class still lists it.
  EXPECT_EQ(com::RegDump(), before);
  // Without other classes the category goes too.
  com::RegDeleteTree("CLSID\\{11111111-2222-3333-4444-555555555555}");
  ASSERT_TRUE(DravelinRegister("Lumqueth.OPCServer"));
  EXPECT_TRUE(DravelinUnregister("Lumqueth.OPCServer"));
  EXPECT_FALSE(com::RegKeyExists("Component Categories\\" + kCatid));
  EXPECT_FALSE(com::RegKeyExists("CLSID\\" + kClsid));
  EXPECT_FALSE(com::RegKeyExists("AppID\\" + kClsid));
}

TEST_F(RegistrationTest, AKeyThatCannotBeOpenedAnswersFalse) {
  // Only one key fails at a time, and failures are cleared between the keys, so each false result
  // comes from that single key.
  for (const std::string& key : {"CLSID\\" + kClsid, "AppID\\" + kClsid}) {
    com::RegFailKey(key);
    EXPECT_FALSE(RegisterOPCServer()) << key;
    com::RegClearFailures();
  }
  // A category manager that cannot be created: caught in RegisterOPCServer's own steps,
  // raised to the caller from RegisterProgID.
  com::CategoryManagerFailCreate(true);
  EXPECT_THROW(RegisterProgID("Lumqueth.OPCServer"), std::runtime_error);
  // DravelinRegister answers false where RegisterProgID throws.
  EXPECT_FALSE(DravelinRegister("Lumqueth.OPCServer"));
  com::CategoryManagerFailCreate(false);
}

// Shows that the switches ignore case and accept both "/" and "-". The cases alternate between
// registering and unregistering, so each one changes the state.
TEST_F(RegistrationTest, TheSwitchesRegisterAndUnregisterFromTheCommandLine) {
  SetProgramFilePath("/opt/my apps/Dravelin");
  struct Case {
    const char* arg;
    bool registered;
  };
  for (const Case& c : {Case{"/REGSERVER", true}, Case{"-unregserver", false},
                        Case{"-RegServer", true}, Case{"/UnRegServer", false}}) {
    const char* argv[] = {"Dravelin", c.arg};
    int code = -1;
    ASSERT_TRUE(DravelinStartup(2, argv, "Lumqueth.OPCServer", "Quorvel", &code)) << c.arg;
    EXPECT_EQ(code, 0) << c.arg;
    const std::string key = "CLSID\\" + kClsid;
    EXPECT_EQ(com::RegKeyExists(key), c.registered) << c.arg;
    if (c.registered) {
      EXPECT_EQ(com::RegGetValue(key, ""), "Quorvel");
      EXPECT_EQ(com::RegGetValue(key, "AppID"), kClsid);
      EXPECT_EQ(com::RegGetValue(key + "\\ProgID", ""), "Lumqueth.OPCServer");
      // The program path is stored as given, including its space.
      EXPECT_EQ(com::RegGetValue(key + "\\LocalServer32", ""), "/opt/my apps/Dravelin");
      EXPECT_EQ(com::RegGetValue(key + "\\Version", ""), "1.0");
      EXPECT_EQ(com::RegGetValue(key + "\\TypeLib", ""), kLibid);
      EXPECT_EQ(com::RegGetValue("TypeLib\\" + kLibid + "\\1.0", ""),
                "sOPC Demo OPC DA2 Server Library");
      EXPECT_EQ(com::RegGetValue("AppID\\" + kClsid, "RunAs"), "Interactive User");
      EXPECT_EQ(com::RegGetValue("Component Categories\\" + kCatid, "409"),
                "OPC Daten Server V2.0");
    } else {
      EXPECT_FALSE(com::RegKeyExists("Lumqueth.OPCServer"));
      EXPECT_FALSE(com::RegKeyExists("TypeLib\\" + kLibid));
    }
  }
  // The fixture's TearDown resets neither the start mode nor the program path, so the test
  // restores both itself.
  com::SetComServerStartMode(com::StartMode::Standalone);
  SetProgramFilePath("");
}

TEST_F(RegistrationTest, WithoutAServerNameTheSwitchWritesNoProgIDKeys) {
  // With an empty server name, UpdateRegistry writes the CLSID keys but no ProgID keys, and
  // unregistering removes the whole CLSID tree.
  opc().Init("", "Quorvel", false, false);
  for (const auto& f : Factories()) f->UpdateRegistry(true);
  EXPECT_TRUE(com::RegKeyExists("CLSID\\" + kClsid + "\\LocalServer32"));
  EXPECT_FALSE(com::RegKeyExists("CLSID\\" + kClsid + "\\ProgID"));
  EXPECT_FALSE(com::RegKeyExists("Lumqueth.OPCServer"));
  for (const auto& f : Factories()) f->UpdateRegistry(false);
  EXPECT_FALSE(com::RegKeyExists("CLSID\\" + kClsid));
}

// Key names and value names are matched without regard to case. A value holding a tab, a backslash
// and a newline reads back unchanged, and the file sits under the fixture's temporary directory.
TEST_F(RegistrationTest, KeysCompareWithoutCaseAndSurviveInTheFile) {
  ASSERT_TRUE(com::RegSetValue("Some\\Key", "Name", "v1"));
  EXPECT_EQ(com::RegGetValue("SOME\\key", "NAME"), "v1");
  ASSERT_TRUE(com::RegSetValue("some\\KEY", "name", "line\twith\\odd\nbytes"));
  EXPECT_EQ(com::RegGetValue("Some\\Key", "Name"), "line\twith\\odd\nbytes");
  EXPECT_EQ(com::RegistryFile(), dir_.path() + "/Dravelin/registry");
  EXPECT_TRUE(std::filesystem::exists(com::RegistryFile()));
  EXPECT_TRUE(com::RegDeleteTree("SOME"));
  EXPECT_FALSE(com::RegKeyExists("Some\\Key"));
  // Deleting a tree that is already gone answers false.
  EXPECT_FALSE(com::RegDeleteTree("Some"));
}

}  // namespace
}  // namespace opcda::testing

namespace opcda::testing {
namespace {

using EntryTest = OpcTest;

TEST_F(EntryTest, TheDesktopStartOpensTheGateAndDropsClients) {
  const char* argv[] = {"Dravelin"};
  int code = -1;
  // With no switch, startup answers false and leaves code as it was. It stores the name and
  // description and lets the server start.
  ASSERT_FALSE(DravelinStartup(1, argv, "Lumqueth.OPCServer", "Quorvel", &code));
  EXPECT_EQ(opc().ServerName(), "Lumqueth.OPCServer");
  EXPECT_EQ(opc().ServerDescription(), "Quorvel");
  EXPECT_TRUE(opc().CanStart());
  {
    ComPtr<IOPCServer> s;
    ASSERT_EQ(
        com::CoCreateInstance(CLSID_OPCDataAccess20, nullptr, 0, IID_IOPCServer, s.put_void()),
        S_OK);
    auto sink = ComPtr<RecordingShutdownSink>::adopt(new RecordingShutdownSink());
    Advise(s.get(), IID_IOPCShutdown, sink.get());
    // Dropping clients sends every advised shutdown sink the reason shown below.
    DravelinDropClients();
    EXPECT_EQ(sink->all(), std::vector<std::string>{"Terminated by User."});
  }
  // The inner scope has already released the server and the sink, so DravelinFinish runs with no
  // client left.
  DravelinFinish();
  EXPECT_TRUE(com::RegDump().empty());  // a plain start writes nothing
}

}  // namespace
}  // namespace opcda::testing
