// The server object as a client sees it.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "opc_client.h"
#include "opcda/server.h"

namespace opcda::testing {
namespace {

using ServerTest = OpcTest;

// Collects every string an enumerator yields, one per Next call, stopping at the first result
// other than S_OK. The object passed in must expose IEnumString, since the query result is used
// unchecked.
std::vector<std::string> Names(IUnknown* enum_unknown) {
  ComPtr<IEnumString> e;
  enum_unknown->QueryInterface(IID_IEnumString, e.put_void());
  std::vector<std::string> out;
  LPOLESTR s = nullptr;
  ULONG got = 0;
  while (e->Next(1, &s, &got) == S_OK) out.push_back(Take(s));
  return out;
}

// Rates below 100 are revised up to 100 (0, 50 and 99 all give 100), and larger rates are kept. A
// name already in use gets the lowest free "_n" suffix: the second "G" becomes "G_1" and the third
// "G_2". An empty name is accepted once, and the next empty request becomes "_1".
TEST_F(ServerTest, AddGroupMakesNamesUniqueAndFloorsTheRate) {
  auto s = CreateServer();
  struct Case {
    const char* asked;
    DWORD rate;
    const char* name;
    DWORD revised;
  };
  const Case cases[] = {{"Free", 0, "Free", 100}, {"G", 50, "G", 100},  {"G", 250, "G_1", 250},
                        {"G", 100, "G_2", 100},   {"", 1000, "", 1000}, {"", 99, "_1", 100}};
  for (const Case& c : cases) {
    DWORD revised = 0;
    OPCHANDLE h = 0;
    auto g = AddGroup(s.get(), c.asked, true, c.rate, 1, &h, &revised);
    const GroupState st = GetGroupState(g.get());
    ASSERT_EQ(st.hr, S_OK);
    EXPECT_EQ(st.name, c.name);
    EXPECT_EQ(revised, c.revised);
    EXPECT_EQ(st.rate, c.revised);
    // The server handle read back from the group must match the one AddGroup wrote out.
    EXPECT_EQ(st.server, h);
    // Active is asked for as true but reads back as -1.
    EXPECT_EQ(st.active, -1);
  }
}

// "X" plus "X_1" through "X_9998" take 9999 names, after which a further "X" has no candidate
// left. It is refused with no group object returned, and the group count stays at 9999.
TEST_F(ServerTest, TheNameClashAfterAllCandidatesIsRefused) {
  auto s = CreateServer();
  std::vector<ComPtr<IOPCItemMgt>> groups;
  groups.push_back(AddGroup(s.get(), "X"));
  for (int i = 1; i <= 9998; ++i) groups.push_back(AddGroup(s.get(), "X_" + std::to_string(i)));
  OPCHANDLE h = 0;
  DWORD revised = 0;
  ComPtr<IUnknown> g;
  EXPECT_EQ(
      s->AddGroup(u"X", TRUE, 100, 0, nullptr, nullptr, 0, &h, &revised, IID_IUnknown, g.put()),
      OPC_E_DUPLICATENAME);
  EXPECT_EQ(g.get(), nullptr);
  ComPtr<IOPCServerPublicGroups> pub = s.query<IOPCServerPublicGroups>();
  OPCSERVERSTATUS* st = nullptr;
  ASSERT_EQ(s->GetStatus(&st), S_OK);
  EXPECT_EQ(st->dwGroupCount, 9999u);
  // GetStatus hands back the status block and its vendor string as separate task-memory
  // allocations, so both are freed, the string first while st is still valid.
  FreeTaskMem(st->szVendorInfo);
  FreeTaskMem(st);
}

TEST_F(ServerTest, StatusErrorsLocaleAndClientName) {
  // The start time is taken before the server is created, and the test clock does not move in
  // between, so it must equal ftStartTime exactly.
  const FILETIME start = DateTimeToFileTimeUTC(orv::Now());
  auto s = CreateServer();
  auto a = AddGroup(s.get(), "A");
  auto b = AddGroup(s.get(), "B");
  auto p = AddGroup(s.get(), "P");
  ASSERT_EQ(p.query<IOPCPublicGroupStateMgt>()->MoveToPublic(), S_OK);
  // 5000 ms on the test clock is 50,000,000 FILETIME ticks of 100 ns, which is the gap expected
  // between start and current time.
  clock_.advance_ms(5000);
  OPCSERVERSTATUS* st = nullptr;
  ASSERT_EQ(s->GetStatus(&st), S_OK);
  EXPECT_EQ(st->dwGroupCount, 3u);
  EXPECT_EQ(st->dwServerState, OPC_STATUS_RUNNING);
  EXPECT_EQ(st->dwBandWidth, 0xFFFFFFFFu);
  EXPECT_EQ((std::vector<WORD>{st->wMajorVersion, st->wMinorVersion, st->wBuildNumber}),
            (std::vector<WORD>{1, 1, 1}));
  EXPECT_EQ(FileTimeTicks(st->ftStartTime), FileTimeTicks(start));
  EXPECT_EQ(FileTimeTicks(st->ftCurrentTime), FileTimeTicks(start) + 50000000u);
  EXPECT_EQ(FileTimeTicks(st->ftLastUpdateTime), 0u);
  EXPECT_EQ(Take(st->szVendorInfo), kVendorInfo);
  FreeTaskMem(st);

  LPWSTR text = nullptr;
  ASSERT_EQ(s->GetErrorString(E_FAIL, 0, &text), S_OK);
  // E_FAIL printed as a signed 32-bit number gives -2147467259. IOPCServer prefixes it with "Error
  // ", while IOPCCommon uses "Data Access Error " and adds a trailing space.
  EXPECT_EQ(Take(text), "Error -2147467259");
  ComPtr<IOPCCommon> common = s.query<IOPCCommon>();
  ASSERT_EQ(common->GetErrorString(E_FAIL, &text), S_OK);
  EXPECT_EQ(Take(text), "Data Access Error -2147467259 ");

  LCID lcid = 1;
  EXPECT_EQ(common->SetLocaleID(0x419), S_OK);
  EXPECT_EQ(common->GetLocaleID(&lcid), S_OK);
  EXPECT_EQ(lcid, 0x419u);
  // The count and list start with non-zero junk so the test can see that the call overwrites both
  // when no locales are offered.
  DWORD count = 7;
  LCID* list = reinterpret_cast<LCID*>(&count);
  EXPECT_EQ(common->QueryAvailableLocaleIDs(&count, &list), S_FALSE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(common->SetClientName(nullptr), E_INVALIDARG);
  // Text containing format specifiers is accepted as a client name and taken as plain text.
  EXPECT_EQ(common->SetClientName(u"Client %s %n"), S_OK);

  ComPtr<IPersistFile> persist = s.query<IPersistFile>();
  // As with the locale list, the out pointer is pre-filled so that resetting it to null is
  // observable.
  LPOLESTR file = reinterpret_cast<LPOLESTR>(&count);
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  EXPECT_EQ(persist->GetCurFile(&file), S_FALSE);
  EXPECT_EQ(file, nullptr);
  EXPECT_TRUE(s.query<IPersist>());
  EXPECT_TRUE(s.query<IOPCDataAccess20>());
  // Item management belongs to group objects, not to the server.
  EXPECT_FALSE(s.query<IOPCItemMgt>());
}

TEST_F(ServerTest, GroupEnumerationScopes) {
  auto s = CreateServer();
  auto a = AddGroup(s.get(), "A");
  auto p = AddGroup(s.get(), "P");
  auto b = AddGroup(s.get(), "B");
  ASSERT_EQ(p.query<IOPCPublicGroupStateMgt>()->MoveToPublic(), S_OK);
  using V = std::vector<std::string>;
  const V priv{"A", "B"}, pub{"P"}, all{"A", "P", "B"};
  // Scopes 2 and 5 give the public groups and 3 and 6 give all of them; every other scope from 0
  // to 7 gives the private ones. Names come out in creation order, and "P" keeps its place between
  // "A" and "B" after moving to public.
  const V expected[] = {priv, priv, pub, all, priv, pub, all, priv};
  for (DWORD scope = 0; scope <= 7; ++scope) {
    ComPtr<IUnknown> e;
    ASSERT_EQ(s->CreateGroupEnumerator(scope, IID_IEnumString, e.put()), S_OK);
    EXPECT_EQ(Names(e.get()), expected[scope]) << scope;
  }
  ComPtr<IUnknown> e;
  // The enumerator can only be requested with IID_IEnumString; asking for IOPCItemMgt fails with
  // E_NOINTERFACE.
  EXPECT_EQ(s->CreateGroupEnumerator(3, IID_IOPCItemMgt, e.put()), E_NOINTERFACE);
}

TEST_F(ServerTest, ConnectionPointsByInterface) {
  auto s = CreateServer();
  ComPtr<IConnectionPointContainer> cpc = s.query<IConnectionPointContainer>();
  struct Case {
    IID iid;
    HRESULT hr;
  };
  // Only IOPCShutdown has a connection point, and a failed lookup leaves the out pointer null.
  for (const Case& c : {Case{IID_IOPCShutdown, S_OK}, Case{IID_IOPCDataCallback, E_NOINTERFACE},
                        Case{IID_IUnknown, E_NOINTERFACE}}) {
    ComPtr<IConnectionPoint> cp;
    EXPECT_EQ(cpc->FindConnectionPoint(c.iid, cp.put()), c.hr);
    EXPECT_EQ(bool(cp), c.hr == S_OK);
  }
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IOPCShutdown, nullptr), E_INVALIDARG);
  ComPtr<IUnknown> en;
  EXPECT_EQ(cpc->EnumConnectionPoints(en.put()), E_NOTIMPL);
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCShutdown, cp.put()), S_OK);
  auto one = ComPtr<RecordingShutdownSink>::adopt(new RecordingShutdownSink());
  auto two = ComPtr<RecordingShutdownSink>::adopt(new RecordingShutdownSink());
  auto wrong = ComPtr<RecordingDataCallback>::adopt(new RecordingDataCallback());
  DWORD cookie = 0, cookie2 = 0;
  // A sink that lacks IOPCShutdown is refused. The point then takes a single sink, so a second
  // Advise fails until the first is unadvised.
  EXPECT_EQ(cp->Advise(wrong.get(), &cookie), CONNECT_E_CANNOTCONNECT);
  ASSERT_EQ(cp->Advise(one.get(), &cookie), S_OK);
  EXPECT_EQ(cp->Advise(two.get(), &cookie2), CONNECT_E_ADVISELIMIT);
  // A cookie that was never issued is reported as having no connection.
  EXPECT_EQ(cp->Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(cp->Unadvise(cookie), S_OK);
  // The server dropped its reference: only ours is left.
  EXPECT_EQ(one->AddRef(), 2u);
  one->Release();
  EXPECT_EQ(cp->Advise(two.get(), &cookie2), S_OK);
  ComPtr<IConnectionPointContainer> back;
  EXPECT_EQ(cp->GetConnectionPointContainer(back.put()), S_OK);
  EXPECT_EQ(back.get(), cpc.get());
}

TEST_F(ServerTest, RemovingGroupsAndFindingThemByName) {
  auto s = CreateServer();
  OPCHANDLE ha = 0, hp = 0;
  auto a = AddGroup(s.get(), "A", true, 100, 1, &ha);
  auto p = AddGroup(s.get(), "P", true, 100, 2, &hp);
  ASSERT_EQ(p.query<IOPCPublicGroupStateMgt>()->MoveToPublic(), S_OK);
  ComPtr<IOPCServerPublicGroups> pub = s.query<IOPCServerPublicGroups>();
  struct Find {
    const char16_t* name;
    HRESULT hr;
  };
  // GetPublicGroupByName also finds the private group "A". Both lookups must return the same
  // object, and both return null for an unknown name.
  for (const Find& f : {Find{u"P", S_OK}, Find{u"A", S_OK}, Find{u"none", E_INVALIDARG}}) {
    ComPtr<IOPCItemMgt> g1, g2;
    EXPECT_EQ(
        pub->GetPublicGroupByName(f.name, IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(g1.put())),
        f.hr);
    EXPECT_EQ(s->GetGroupByName(f.name, IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(g2.put())),
              f.hr);
    EXPECT_EQ(g1.get(), g2.get());
  }
  EXPECT_EQ(s->GetGroupByName(u"A", IID_IOPCItemMgt, nullptr), E_INVALIDARG);
  // An unknown handle is accepted by RemoveGroup, but RemovePublicGroup answers it with
  // E_UNEXPECTED.
  EXPECT_EQ(s->RemoveGroup(0xDEAD, FALSE), S_OK);
  EXPECT_EQ(pub->RemovePublicGroup(0xDEAD, FALSE), E_UNEXPECTED);
  EXPECT_EQ(pub->RemovePublicGroup(hp, FALSE), S_OK);
  EXPECT_EQ(s->RemoveGroup(ha, FALSE), S_OK);
  ComPtr<IUnknown> g;
  EXPECT_EQ(s->GetGroupByName(u"A", IID_IUnknown, g.put()), E_INVALIDARG);
  EXPECT_EQ(GetGroupState(AddGroup(s.get(), "A").get()).name, "A");  // the name is free again
  // The client's references still work after the server let go of the groups.
  auto r = AddItems(a.get(), {"No address space defined!"});
  EXPECT_EQ(r.hr, S_OK);
}

TEST_F(ServerTest, NullOutPointersAreRefusedWithNothingChanged) {
  auto s = CreateServer();
  OPCHANDLE h = 0;
  DWORD revised = 0;
  ComPtr<IUnknown> g;
  EXPECT_EQ(
      s->AddGroup(u"N", TRUE, 100, 0, nullptr, nullptr, 0, &h, &revised, IID_IUnknown, nullptr),
      E_INVALIDARG);
  EXPECT_EQ(s->AddGroup(u"N", TRUE, 100, 0, nullptr, nullptr, 0, nullptr, &revised, IID_IUnknown,
                        g.put()),
            E_INVALIDARG);
  // The arguments are valid but the group lacks the requested interface, so the call fails with
  // E_NOINTERFACE.
  EXPECT_EQ(
      s->AddGroup(u"N", TRUE, 100, 0, nullptr, nullptr, 0, &h, &revised, IID_IOPCShutdown, g.put()),
      E_NOINTERFACE);
  EXPECT_EQ(s->GetStatus(nullptr), E_INVALIDARG);
  EXPECT_EQ(s->GetErrorString(E_FAIL, 0, nullptr), E_INVALIDARG);
  OPCSERVERSTATUS* st = nullptr;
  ASSERT_EQ(s->GetStatus(&st), S_OK);
  EXPECT_EQ(st->dwGroupCount, 0u);
  FreeTaskMem(st->szVendorInfo);
  FreeTaskMem(st);
  // A failed allocation answers E_OUTOFMEMORY and leaves nothing behind.
  com::TaskMemFailAfter(2);
  EXPECT_EQ(s->GetStatus(&st), E_OUTOFMEMORY);
  // A failed GetStatus resets the out pointer to null even though it still held the block freed
  // above.
  EXPECT_EQ(st, nullptr);
}

}  // namespace
}  // namespace opcda::testing

namespace opcda::testing {
namespace {

// The working directory is switched to the test folder so that OPCLog.txt is written there. It is
// restored only after the block closes, so the group's Destroy is logged before the file is read.
TEST_F(ServerTest, TheLogTracesCallsWithClientTextAsPlainText) {
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  opc().Init("", "Quorvel", false, true);
  {
    auto s = CreateServer();
    auto g = AddGroup(s.get(), "%s%n%d");
    ComPtr<IOPCServerPublicGroups> pub = s.query<IOPCServerPublicGroups>();
    EXPECT_EQ(pub->RemovePublicGroup(0xDEAD, FALSE), E_UNEXPECTED);
    // The refused removal leaves the group in place.
    EXPECT_EQ(opc().GetGroupCount(), 1);
  }
  std::filesystem::current_path(old_cwd);
  std::ifstream in(dir_.file("OPCLog.txt"), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    ASSERT_FALSE(line.empty());
    // Each line ends in CR LF; getline removes the LF and the CR is stripped here.
    ASSERT_EQ(line.back(), '\r');
    line.pop_back();
    // "dd.mm.yyyy hh:nn:ss->" before every text.
    ASSERT_EQ(line.substr(0, 21), "01.03.2024 12:00:00->") << line;
    lines.push_back(line.substr(21));
  }
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Start Log");
  auto has = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  // The client's group name appears verbatim, so its format specifiers are never expanded.
  EXPECT_TRUE(has("sOPCDataAccess.AddGroup - %s%n%d"));
  EXPECT_TRUE(has("sOPCGroup.Create"));
  EXPECT_TRUE(has("sOPCDataAccess.RemovePublicGroup"));
  // The exception line for the unknown handle carries a second timestamp and a zero field inside
  // its own text, after the usual prefix.
  EXPECT_TRUE(
      has("01.03.2024 12:00:00 00000000 sOPCDataAccess.RemovePublicGroup - Exception - "
          "List index out of bounds"));
  EXPECT_TRUE(has("sOPCGroup.Destroy"));
}

}  // namespace
}  // namespace opcda::testing
