// The address space, the singleton's gate, hooks and server list, and ShutDown.
#include <atomic>
#include <thread>

#include "opc_client.h"
#include "opcda/server.h"

namespace opcda::testing {
namespace {

using AddressSpaceTest = OpcTest;

TEST_F(AddressSpaceTest, WithoutAHookTheFirstServerBuildsTheDefaultLeaf) {
  // No hook is set, so the first server creation builds the address space with its one fallback
  // leaf.
  auto s = CreateServer();
  ASSERT_EQ(opc().NodeCount(), 1);
  const sOPCNode* n = opc().GetOPCNode("No address space defined!", -1);
  ASSERT_NE(n, nullptr);
  // The fallback leaf has node type 1, VT_I4, access 3 and quality 28, the same quality a failing
  // read hook leaves below.
  EXPECT_EQ(n->NodeType, 1);
  EXPECT_EQ(n->vtCanonicalDataType, VT_I4);
  EXPECT_EQ(n->dwAccessRights, 3u);
  EXPECT_EQ(n->Quality(), 28);
  // A second server does not build it again.
  auto s2 = CreateServer();
  // The build runs once per singleton, not once per server.
  EXPECT_EQ(opc().NodeCount(), 1);
}

TEST_F(AddressSpaceTest, AHookBuildsATreeWithJoinedItemIDs) {
  // Nodes are added with parent Ident, own Ident and name; a parent of 0 puts the node at top
  // level.
  opc().SetOnInitAddressSpace([this] {
    opc().AddBranch(0, 10, "L");
    // A hook that reaches the build again (directly or through a server it creates) must
    // neither hang nor add the default leaf.
    opc().InitAddressSpace();
    opc().AddBranch(10, 11, "M");
    opc().AddLeaf(11, 12, "T", VT_R8, 1);
    // Parent 99 does not exist, so this leaf's ID is just its own name.
    opc().AddLeaf(99, 13, "Orphan", VT_I4, 3);
    // A property hangs under leaf 12 with its own Ident 5000; its ID joins the leaf's ID and its
    // name.
    opc().AddProperty(12, 5000, "U", "unit", VT_BSTR, Variant::str("kV"));
  });
  auto s = CreateServer();
  struct Case {
    int index;
    const char* id;
  };
  for (const Case& c :
       {Case{0, "L"}, Case{1, "L.M"}, Case{2, "L.M.T"}, Case{3, "Orphan"}, Case{4, "L.M.T.U"}}) {
    // IDs are joined with dots along the parent chain, and NodeAt indexes in insertion order.
    EXPECT_EQ(opc().NodeAt(c.index)->stItemID, c.id);
  }
  // Ident -1 looks at full IDs (properties too); any other Ident ignores the name.
  EXPECT_EQ(opc().GetOPCNode("L.M.T.U", -1), opc().NodeAt(4));
  EXPECT_EQ(opc().GetOPCNode("nonsense", 12), opc().NodeAt(2));
  EXPECT_EQ(opc().GetOPCNode("L.M.T", 77), nullptr);
  // GetIndexOfstItemID skips properties, so it does not find the property's full ID, although
  // GetOPCNode does.
  EXPECT_EQ(opc().GetIndexOfstItemID("L.M.T.U"), -1);
  // Five nodes: the reentrant build call added no fallback leaf.
  EXPECT_EQ(opc().NodeCount(), 5);
}

// Where IDs or Idents repeat, every lookup finds the first node in table order.
TEST_F(AddressSpaceTest, LookupsFindTheFirstNodeInTableOrder) {
  opc().SetOnInitAddressSpace([this] {
    opc().AddBranch(0, 10, "A");
    opc().AddProperty(10, 5000, "X", "a property", VT_I4, Variant::i4(1));
    opc().AddLeaf(10, 20, "X", VT_I4, 3);
    opc().AddLeaf(10, 21, "X", VT_I4, 3);
    // A second node with Ident 20, at top level; lookups by Ident 20 still find the leaf at index
    // 2.
    opc().AddLeaf(0, 20, "Y", VT_I4, 3);
    // Its parent Ident 20 resolves to index 2 (ID A.X), so its ID becomes A.X.Z and not Y.Z.
    opc().AddLeaf(20, 30, "Z", VT_I4, 3);
  });
  auto s = CreateServer();
  // The parent Ident 20 is the first leaf that has it.
  EXPECT_EQ(opc().NodeAt(5)->stItemID, "A.X.Z");
  // Index 1 is the property, whose ID is also A.X and which comes first in table order.
  EXPECT_EQ(opc().GetOPCNode("A.X", -1), opc().NodeAt(1));
  // GetIndexOfstItemID passes over the property and lands on the first leaf with that ID.
  EXPECT_EQ(opc().GetIndexOfstItemID("A.X"), 2);
  // With any Ident other than -1 the name is ignored, even an empty one.
  EXPECT_EQ(opc().GetOPCNode("", 20), opc().NodeAt(2));
  EXPECT_EQ(opc().GetIndexOfNode(20), 2);
  EXPECT_EQ(opc().GetOPCNode("Y", -1), opc().NodeAt(4));
  EXPECT_EQ(opc().GetOPCNode("missing", -1), nullptr);
  EXPECT_EQ(opc().GetIndexOfstItemID("missing"), -1);
  EXPECT_EQ(opc().GetIndexOfNode(99), -1);
  // A node added later has its ID once the IDs are built again.
  opc().AddLeaf(10, 40, "Late", VT_I4, 3);
  // IDs are computed when built, not on add, so the new leaf cannot be found by ID yet, while the
  // Ident lookup already finds it.
  EXPECT_EQ(opc().GetOPCNode("A.Late", -1), nullptr);
  EXPECT_EQ(opc().GetIndexOfNode(40), 6);
  opc().BuildItemIDs();
  // Rebuilding keeps the table order, so the first-match rule still gives the property for A.X.
  EXPECT_EQ(opc().GetOPCNode("A.Late", -1), opc().NodeAt(6));
  EXPECT_EQ(opc().GetOPCNode("A.X", -1), opc().NodeAt(1));
}

TEST_F(AddressSpaceTest, AThrowingHookKeepsItsNodesAndAddsTheExceptionLeaf) {
  opc().SetOnInitAddressSpace([this] {
    // Nodes added before the throw are kept; the build catches the exception and appends its own
    // leaf after them.
    opc().AddBranch(0, 10, "Kept");
    throw std::runtime_error("broken host");
  });
  auto s = CreateServer();
  ASSERT_EQ(opc().NodeCount(), 2);
  EXPECT_EQ(opc().NodeAt(0)->stItemID, "Kept");
  EXPECT_EQ(opc().NodeAt(1)->stItemID, "No address space defined (Exception)!");
  EXPECT_EQ(opc().NodeAt(1)->vtCanonicalDataType, VT_I4);
}

TEST_F(AddressSpaceTest, ConcurrentFirstServersAllSeeTheWholeTable) {
  constexpr int kNodes = 2000;
  opc().SetOnInitAddressSpace([this] {
    // Two thousand leaves make the build long enough for the six creations below to overlap it.
    for (int i = 1; i <= kNodes; ++i) opc().AddLeaf(0, i, "N" + std::to_string(i), VT_I4, 3);
  });
  // Opens the creation gate; creations started before Start wait for it, as the next test shows.
  opc().Start();
  std::atomic<int> complete{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      ComPtr<IOPCServer> s;
      ASSERT_EQ(
          com::CoCreateInstance(CLSID_OPCDataAccess20, nullptr, 0, IID_IOPCServer, s.put_void()),
          S_OK);
      // A thread counts only if its creation returned with the whole table built and the IDs
      // resolvable. No creation may return while another thread's build is half done.
      if (opc().NodeCount() == kNodes && opc().GetOPCNode("N2000", -1) != nullptr) ++complete;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(complete.load(), 6);
}

TEST_F(AddressSpaceTest, CreationWaitsForTheGate) {
  std::atomic<bool> created{false};
  std::thread client([&] {
    ComPtr<IOPCServer> s;
    com::CoCreateInstance(CLSID_OPCDataAccess20, nullptr, 0, IID_IOPCServer, s.put_void());
    created = true;
  });
  // Nothing to wait on while the gate is shut: the client must still be inside its creation.
  EXPECT_FALSE(created.load());
  // Start releases the waiting creation, so join returns and the flag is set.
  opc().Start();
  client.join();
  EXPECT_TRUE(created.load());
}

TEST_F(AddressSpaceTest, ReadAndWriteHooksAndTheirFailures) {
  auto s = CreateServer();
  sOPCNode& n = *opc().NodeAt(0);
  // Without hooks a write stores value and time and keeps the quality.
  opc().ItemWrite(n, Variant::i4(5), "", VT_I4);
  EXPECT_EQ(n.Value().CurrentValue.raw().lVal, 5);
  EXPECT_EQ(n.Quality(), 28);
  // The write stamps the node with the manual clock's current time.
  EXPECT_EQ(n.LastUpdate(), orv::Now());
  opc().ItemRead(n, "", VT_I4);
  EXPECT_EQ(n.Value().CurrentValue.raw().lVal, 5);
  // A failing read hook clears the value, stamps it and marks it out of service.
  opc().SetOnRead([](sOPCNode& node, const std::string&, VARTYPE) {
    // The hook's value and its time 1.0 are discarded when it throws: the node ends empty and
    // stamped with the current time.
    node.SetValue(Variant::i4(1), OPC_QUALITY_GOOD, 1.0);
    throw std::runtime_error("device gone");
  });
  // Moving the clock makes the new stamp distinguishable from the one the write set.
  clock_.advance_ms(1000);
  opc().ItemRead(n, "", VT_I4);
  EXPECT_EQ(n.Value().CurrentValue.type(), VT_EMPTY);
  EXPECT_EQ(n.Quality(), 28);
  EXPECT_EQ(n.LastUpdate(), orv::Now());
  // A failing write hook is swallowed.
  opc().SetOnWrite([](sOPCNode&, Variant&, const std::string&, VARTYPE) {
    throw std::runtime_error("refused");
  });
  opc().ItemWrite(n, Variant::i4(9), "", VT_I4);
  // The write hook threw before a value was stored, so the node stays empty from the failed read.
  EXPECT_EQ(n.Value().CurrentValue.type(), VT_EMPTY);
}

TEST_F(AddressSpaceTest, TheConnectHookHearsOnlyALoneServer) {
  std::vector<bool> heard;
  // The hook records each connect or disconnect flag in order.
  opc().SetOnConnect([&](bool up) { heard.push_back(up); });
  auto a = CreateServer();
  auto b = CreateServer();
  // Only the first creation called it, with true; the second creation was silent.
  EXPECT_EQ(heard, std::vector<bool>{true});
  auto sink = ComPtr<RecordingShutdownSink>::adopt(new RecordingShutdownSink());
  const DWORD cookie = Advise(b.get(), IID_IOPCShutdown, sink.get());
  EXPECT_EQ(Unadvise(b.get(), IID_IOPCShutdown, cookie), S_OK);
  EXPECT_EQ(heard, std::vector<bool>{true});  // two servers: no hook call
  // Releasing a leaves b as the only server, so the next advise and unadvise round adds exactly
  // one false.
  a.reset();
  const DWORD cookie2 = Advise(b.get(), IID_IOPCShutdown, sink.get());
  EXPECT_EQ(Unadvise(b.get(), IID_IOPCShutdown, cookie2), S_OK);
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

TEST_F(AddressSpaceTest, ShutDownAsksEveryConnectedClientOutsideTheLock) {
  auto a = CreateServer();
  auto b = CreateServer();
  auto c = CreateServer();
  auto sink_a = ComPtr<RecordingShutdownSink>::adopt(new RecordingShutdownSink());
  auto sink_b = ComPtr<RecordingShutdownSink>::adopt(new RecordingShutdownSink());
  auto sink_gone = ComPtr<RecordingShutdownSink>::adopt(new RecordingShutdownSink());
  Advise(a.get(), IID_IOPCShutdown, sink_a.get());
  Advise(b.get(), IID_IOPCShutdown, sink_b.get());
  const DWORD cookie = Advise(c.get(), IID_IOPCShutdown, sink_gone.get());
  // sink_gone is unadvised before the shutdown, so it must receive nothing.
  ASSERT_EQ(Unadvise(c.get(), IID_IOPCShutdown, cookie), S_OK);
  std::vector<bool> heard;
  // Set after a, b and c exist, so their creations are not recorded; d is created later but is not
  // alone either.
  opc().SetOnConnect([&](bool up) { heard.push_back(up); });
  // A sink that calls back into the singleton would deadlock if the lock were held.
  std::atomic<int> count_seen{-1};
  struct Reentrant : RecordingShutdownSink {
    std::function<void()> then;
    HRESULT ShutdownRequest(LPCWSTR r) override {
      RecordingShutdownSink::ShutdownRequest(r);
      then();
      return S_OK;
    }
  };
  auto d = CreateServer();
  auto reentrant = ComPtr<Reentrant>::adopt(new Reentrant());
  // If ShutDown still held the singleton's lock, this call from inside ShutdownRequest would
  // block. Reaching it shows the requests are sent outside the lock.
  reentrant->then = [&] { count_seen = opc().GetServerCount(); };
  Advise(d.get(), IID_IOPCShutdown, reentrant.get());
  // One server is released by its client while the shutdown runs.
  std::thread releaser([&] { c.reset(); });
  opc().ShutDown();
  releaser.join();
  EXPECT_EQ(sink_a->all(), std::vector<std::string>{"Terminated by User."});
  EXPECT_EQ(sink_b->all(), std::vector<std::string>{"Terminated by User."});
  EXPECT_TRUE(sink_gone->all().empty());
  // At least a, b and d were still registered when the reentrant sink ran; c may or may not have
  // been released by then.
  EXPECT_GE(count_seen.load(), 3);
  // ShutDown itself did not call the connect hook.
  EXPECT_TRUE(heard.empty());
}

TEST(Runtime, RefusesUnknownInternalAndAggregatedCreations) {
  RegisterFactories();
  ComPtr<IUnknown> p;
  // Group objects can only be reached through a server: their CLSID is refused just like an
  // interface ID and a type-library ID.
  EXPECT_EQ(com::CoCreateInstance(CLSID_OPCGroup, nullptr, 0, IID_IUnknown, p.put_void()),
            com::REGDB_E_CLASSNOTREG);
  EXPECT_EQ(com::CoCreateInstance(IID_IEnumString, nullptr, 0, IID_IUnknown, p.put_void()),
            com::REGDB_E_CLASSNOTREG);
  EXPECT_EQ(com::CoCreateInstance(LIBID_sOPC, nullptr, 0, IID_IUnknown, p.put_void()),
            com::REGDB_E_CLASSNOTREG);
  auto outer = ComPtr<RecordingShutdownSink>::adopt(new RecordingShutdownSink());
  // Any outer unknown is refused, and the output pointer is left null.
  EXPECT_EQ(
      com::CoCreateInstance(CLSID_OPCDataAccess20, outer.get(), 0, IID_IUnknown, p.put_void()),
      com::CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p.get(), nullptr);
}

TEST(Runtime, StartModeSwitches) {
  struct Case {
    std::vector<const char*> args;
    com::StartMode mode;
  };
  // Switches match regardless of case and with either / or - in front; a bare word, or a longer
  // word, leaves the mode Standalone.
  const Case cases[] = {
      {{"prog"}, com::StartMode::Standalone},
      {{"prog", "/REGSERVER"}, com::StartMode::RegServer},
      {{"prog", "-regserver"}, com::StartMode::RegServer},
      {{"prog", "/UnRegServer"}, com::StartMode::UnregServer},
      {{"prog", "-Embedding"}, com::StartMode::Automation},
      {{"prog", "/AUTOMATION"}, com::StartMode::Automation},
      {{"prog", "REGSERVER"}, com::StartMode::Standalone},
      {{"prog", "/regserverx"}, com::StartMode::Standalone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(com::ParseStartMode(static_cast<int>(c.args.size()), c.args.data()), c.mode)
        << c.args.back();
  }
}

TEST(Guid, RegistryFormRoundTrips) {
  // GUIDs print in registry form: braces and upper-case hex in groups of 8-4-4-4-12.
  EXPECT_EQ(GuidToString(CATID_OPCDAServer20), "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}");
  EXPECT_EQ(GuidToString(IID_IEnumString), "{00000101-0000-0000-C000-000000000046}");
  GUID g;
  // Parsing accepts lower-case hex.
  ASSERT_TRUE(StringToGuid("{39c13a55-011e-11d0-9675-0020afd8adb3}", g));
  EXPECT_EQ(g, IID_IEnumOPCItemAttributes);
  // Rejected: empty text, a last group one digit short, missing braces, a non-hex digit, and a
  // dash moved out of place.
  for (const char* bad :
       {"", "{39C13A55-011E-11D0-9675-0020AFD8ADB}", "39C13A55-011E-11D0-9675-0020AFD8ADB3",
        "{39C13A55-011E-11D0-9675-0020AFD8ADBX}", "{39C13A55011E-11D0-9675-0020AFD8ADB3-}"})
    EXPECT_FALSE(StringToGuid(bad, g)) << bad;
}

}  // namespace
}  // namespace opcda::testing
