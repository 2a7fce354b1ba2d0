// Groups and items: item management, synchronous reads and writes, state, clones, lifetimes.
#include <atomic>
#include <map>
#include <thread>

#include "opc_client.h"
#include "opcda/server.h"

namespace opcda::testing {
namespace {

// A host with readable, writeable and read-only leaves whose reads are counted.
class GroupTest : public OpcTest {
 protected:
  // Registers Dev with RW (rights 3), RO (1), WO (2) and Flag (bool, 3). The hook is set before
  // CreateServer so the server sees the tree.
  void SetUp() override {
    OpcTest::SetUp();
    opc().SetOnInitAddressSpace([this] {
      opc().AddBranch(0, 1, "Dev");
      opc().AddLeaf(1, 2, "RW", VT_I4, 3);
      opc().AddLeaf(1, 3, "RO", VT_I4, 1);
      opc().AddLeaf(1, 4, "WO", VT_I4, 2);
      opc().AddLeaf(1, 5, "Flag", VT_BOOL, 3);
    });
    server_ = CreateServer();
  }
  // The server is released before the base teardown runs.
  void TearDown() override {
    server_.reset();
    OpcTest::TearDown();
  }
  // The hook may run on client threads, so counts are kept under a mutex. Each read sets 42 with
  // good quality.
  void CountReads() {
    opc().SetOnRead([this](sOPCNode& n, const std::string&, VARTYPE) {
      std::lock_guard lock(reads_mu_);
      ++reads_[n.stItemID];
      n.SetValue(Variant::i4(42), OPC_QUALITY_GOOD, orv::Now());
    });
  }
  int Reads(const std::string& id) {
    std::lock_guard lock(reads_mu_);
    return reads_[id];
  }
  struct ReadResult {
    HRESULT hr;
    std::vector<OPCITEMSTATE> states;
    std::vector<HRESULT> errors;
  };
  // Copies the states and errors, clears each value and frees both arrays. If the call returned no
  // states, only hr is filled in.
  static ReadResult SyncRead(IOPCItemMgt* g, DWORD source, std::vector<OPCHANDLE> h) {
    ComPtr<IOPCSyncIO> io = ComPtr<IOPCItemMgt>(g).query<IOPCSyncIO>();
    OPCITEMSTATE* st = nullptr;
    HRESULT* err = nullptr;
    ReadResult r;
    r.hr = io->Read(source, static_cast<DWORD>(h.size()), h.data(), &st, &err);
    for (size_t i = 0; st != nullptr && i < h.size(); ++i) {
      r.states.push_back(st[i]);
      r.errors.push_back(err[i]);
      VariantClear(&st[i].vDataValue);
    }
    FreeTaskMem(st);
    FreeTaskMem(err);
    return r;
  }
  // Copies n codes and frees the server's array.
  static std::vector<HRESULT> Errors(HRESULT* errs, size_t n) {
    std::vector<HRESULT> out(errs, errs + n);
    FreeTaskMem(errs);
    return out;
  }
  ComPtr<IOPCServer> server_;
  std::mutex reads_mu_;
  std::map<std::string, int> reads_;
};

// A partial failure makes the call S_FALSE, and the failed item gets handle 0. RW is in both
// groups, so its node's Instance is 2.
TEST_F(GroupTest, AddItemsGivesPerItemCodesAndUniqueHandlesAcrossGroups) {
  auto g1 = AddGroup(server_.get(), "G1");
  auto g2 = AddGroup(server_.get(), "G2");
  const auto a = AddItems(g1.get(), {"Dev.RW", "Dev.Missing", "Dev.RO"});
  EXPECT_EQ(a.hr, S_FALSE);
  EXPECT_EQ(a.errors, (std::vector<HRESULT>{S_OK, OPC_E_UNKNOWNITEMID, S_OK}));
  EXPECT_EQ(a.results[0].vtCanonicalDataType, VT_I4);
  EXPECT_EQ(a.results[0].dwAccessRights, 3u);
  EXPECT_EQ(a.results[2].dwAccessRights, 1u);
  EXPECT_EQ(a.handles[1], 0u);
  const auto b = AddItems(g2.get(), {"Dev.RW"});
  EXPECT_EQ(b.hr, S_OK);
  std::set<OPCHANDLE> handles{a.handles[0], a.handles[2], b.handles[0]};
  EXPECT_EQ(handles.size(), 3u);
  EXPECT_EQ(opc().GetOPCNode("Dev.RW", -1)->Instance.load(), 2);
  // Validation creates nothing.
  std::u16string ids[] = {u"Dev.WO", u"nope"};
  OPCITEMDEF defs[2] = {};
  defs[0].szItemID = ids[0].data();
  defs[1].szItemID = ids[1].data();
  OPCITEMRESULT* res = nullptr;
  HRESULT* errs = nullptr;
  // Validation reports types and rights (WO is 2) but gives no server handle and leaves WO's
  // Instance at 0.
  EXPECT_EQ(g1->ValidateItems(2, defs, FALSE, &res, &errs), S_FALSE);
  EXPECT_EQ(res[0].hServer, 0u);
  EXPECT_EQ(res[0].dwAccessRights, 2u);
  FreeTaskMem(res);
  EXPECT_EQ(Errors(errs, 2), (std::vector<HRESULT>{S_OK, OPC_E_UNKNOWNITEMID}));
  EXPECT_EQ(opc().GetOPCNode("Dev.WO", -1)->Instance.load(), 0);
  // Removal: good and bad handles; the node's count drops.
  OPCHANDLE rm[] = {a.handles[0], b.handles[0]};
  // b.handles[0] belongs to G2, so G1 calls it invalid. RW's count drops to 1, for G2's item.
  EXPECT_EQ(g1->RemoveItems(2, rm, &errs), S_FALSE);
  EXPECT_EQ(Errors(errs, 2), (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
  EXPECT_EQ(opc().GetOPCNode("Dev.RW", -1)->Instance.load(), 1);
  // A null definitions array or a null error pointer is rejected.
  EXPECT_EQ(g1->AddItems(1, nullptr, &res, &errs), E_INVALIDARG);
  EXPECT_EQ(g1->AddItems(1, defs, &res, nullptr), E_INVALIDARG);
}

// All three setters answer each handle on its own: 0xBAD fails and the other two succeed, so the
// call gives S_FALSE. SetDatatypes accepts VT_BSTR for the I4 item RO.
TEST_F(GroupTest, ItemSettersAnswerPerHandle) {
  auto g = AddGroup(server_.get(), "G");
  const auto a = AddItems(g.get(), {"Dev.RW", "Dev.RO"});
  OPCHANDLE h[] = {a.handles[0], 0xBAD, a.handles[1]};
  OPCHANDLE clients[] = {501, 502, 503};
  VARTYPE types[] = {VT_R8, VT_R8, VT_BSTR};
  HRESULT* errs = nullptr;
  const std::vector<HRESULT> expected{S_OK, OPC_E_INVALIDHANDLE, S_OK};
  EXPECT_EQ(g->SetActiveState(3, h, FALSE, &errs), S_FALSE);
  EXPECT_EQ(Errors(errs, 3), expected);
  EXPECT_EQ(g->SetClientHandles(3, h, clients, &errs), S_FALSE);
  EXPECT_EQ(Errors(errs, 3), expected);
  EXPECT_EQ(g->SetDatatypes(3, h, types, &errs), S_FALSE);
  EXPECT_EQ(Errors(errs, 3), expected);
  EXPECT_EQ(g->SetClientHandles(3, h, nullptr, &errs), E_INVALIDARG);
  // The enumerator shows what the setters did.
  ComPtr<IEnumOPCItemAttributes> e;
  ASSERT_EQ(g->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<LPUNKNOWN*>(e.put())),
            S_OK);
  OPCITEMATTRIBUTES* attrs = nullptr;
  ULONG got = 0;
  // Asking for five items returns the two that exist, with S_FALSE.
  EXPECT_EQ(e->Next(5, &attrs, &got), S_FALSE);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(attrs[0].bActive, 0);
  EXPECT_EQ(attrs[0].hClient, 501u);
  EXPECT_EQ(attrs[1].hClient, 503u);
  EXPECT_EQ(attrs[0].vtRequestedDataType, VT_R8);
  EXPECT_EQ(attrs[1].vtRequestedDataType, VT_BSTR);
  EXPECT_EQ(Take(attrs[1].szItemID), "Dev.RO");
  EXPECT_EQ(attrs[1].hServer, a.handles[1]);
  Take(attrs[0].szItemID);
  Take(attrs[0].szAccessPath);
  Take(attrs[1].szAccessPath);
  FreeTaskMem(attrs);
}

// Server handles of the group's items, in the enumerator's order.
std::vector<OPCHANDLE> EnumeratedHandles(IOPCItemMgt* g) {
  std::vector<OPCHANDLE> out;
  ComPtr<IEnumOPCItemAttributes> e;
  // Returns an empty list when CreateEnumerator is not S_OK, which includes an empty group's
  // S_FALSE.
  if (g->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<LPUNKNOWN*>(e.put())) !=
      S_OK)
    return out;
  OPCITEMATTRIBUTES* attrs = nullptr;
  ULONG got = 0;
  // One Next of up to 100 items covers every group these tests build.
  e->Next(100, &attrs, &got);
  for (ULONG i = 0; i < got; ++i) {
    out.push_back(attrs[i].hServer);
    Take(attrs[i].szItemID);
    Take(attrs[i].szAccessPath);
  }
  FreeTaskMem(attrs);
  return out;
}

TEST_F(GroupTest, RemoveItemsAnswersPerHandleInOrderAndKeepsTheOrderOfTheRest) {
  auto g = AddGroup(server_.get(), "G");
  // RW and RO are each added twice, so the removals below can target one copy of a duplicate.
  const auto a = AddItems(g.get(), {"Dev.RW", "Dev.RO", "Dev.WO", "Dev.Flag", "Dev.RW", "Dev.RO"});
  ASSERT_EQ(a.hr, S_OK);
  const auto& h = a.handles;
  // Out of order, an unknown handle, and one handle twice: the second time it is gone.
  OPCHANDLE rm[] = {h[4], 0xBAD, h[1], h[4], h[0]};
  HRESULT* errs = nullptr;
  EXPECT_EQ(g->RemoveItems(5, rm, &errs), S_FALSE);
  EXPECT_EQ(Errors(errs, 5),
            (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE, S_OK, OPC_E_INVALIDHANDLE, S_OK}));
  // The remaining items keep their original order: WO, Flag, the second RO.
  EXPECT_EQ(EnumeratedHandles(g.get()), (std::vector<OPCHANDLE>{h[2], h[3], h[5]}));
  EXPECT_EQ(opc().GetOPCNode("Dev.RW", -1)->Instance.load(), 0);
  EXPECT_EQ(opc().GetOPCNode("Dev.RO", -1)->Instance.load(), 1);
  // Removed handles no longer read.
  const auto r = SyncRead(g.get(), OPC_DS_CACHE, {h[0], h[3]});
  EXPECT_EQ(r.errors, (std::vector<HRESULT>{OPC_E_INVALIDHANDLE, S_OK}));
  OPCHANDLE rest[] = {h[5], h[3], h[2]};
  // Removing every remaining handle, in any order, gives S_OK and leaves nothing to enumerate.
  EXPECT_EQ(g->RemoveItems(3, rest, &errs), S_OK);
  EXPECT_EQ(Errors(errs, 3), (std::vector<HRESULT>{S_OK, S_OK, S_OK}));
  EXPECT_TRUE(EnumeratedHandles(g.get()).empty());
}

// Each group holds active RW and WO items plus an inactive RW item.
TEST_F(GroupTest, SyncReadOverSourceGroupStateItemStateAndRights) {
  CountReads();
  auto active = AddGroup(server_.get(), "Active", true);
  auto inactive = AddGroup(server_.get(), "Inactive", false);
  struct Setup {
    IOPCItemMgt* g;
    std::vector<OPCHANDLE> on, off;  // RW active / RW inactive / WO active
  };
  Setup groups[2];
  IOPCItemMgt* gs[2] = {active.get(), inactive.get()};
  for (int i = 0; i < 2; ++i) {
    groups[i].g = gs[i];
    groups[i].on = AddItems(gs[i], {"Dev.RW", "Dev.WO"}, true).handles;
    groups[i].off = AddItems(gs[i], {"Dev.RW"}, false).handles;
  }
  // Every node's first read goes to the device, whatever was asked.
  auto first = SyncRead(active.get(), OPC_DS_CACHE, {groups[0].on[0]});
  EXPECT_EQ(Reads("Dev.RW"), 1);
  EXPECT_EQ(first.states[0].vDataValue.lVal, 42);
  struct Case {
    DWORD source;
    int group;  // 0 active, 1 inactive
    bool item_active;
    bool readable;
    WORD quality;
    HRESULT error;
    bool hook;
  };
  // The first read above has already gone to the device, so later cache reads never call the hook.
  // They give GOOD only when both the group and the item are active, and OUT_OF_SERVICE otherwise.
  // Device reads always call the hook and give GOOD. WO gives BAD with OPC_E_BADRIGHTS from either
  // source without calling the hook.
  const Case cases[] = {
      {OPC_DS_CACHE, 0, true, true, OPC_QUALITY_GOOD, S_OK, false},
      {OPC_DS_CACHE, 0, false, true, OPC_QUALITY_OUT_OF_SERVICE, S_OK, false},
      {OPC_DS_CACHE, 1, true, true, OPC_QUALITY_OUT_OF_SERVICE, S_OK, false},
      {OPC_DS_CACHE, 1, false, true, OPC_QUALITY_OUT_OF_SERVICE, S_OK, false},
      {OPC_DS_DEVICE, 0, true, true, OPC_QUALITY_GOOD, S_OK, true},
      {OPC_DS_DEVICE, 0, false, true, OPC_QUALITY_GOOD, S_OK, true},
      {OPC_DS_DEVICE, 1, true, true, OPC_QUALITY_GOOD, S_OK, true},
      {OPC_DS_DEVICE, 1, false, true, OPC_QUALITY_GOOD, S_OK, true},
      {OPC_DS_CACHE, 0, true, false, OPC_QUALITY_BAD, OPC_E_BADRIGHTS, false},
      {OPC_DS_DEVICE, 1, true, false, OPC_QUALITY_BAD, OPC_E_BADRIGHTS, false},
  };
  for (const Case& c : cases) {
    const Setup& s = groups[c.group];
    // An unreadable case uses WO. Otherwise it uses the active or inactive RW item.
    const OPCHANDLE h = !c.readable ? s.on[1] : c.item_active ? s.on[0] : s.off[0];
    const int before = Reads("Dev.RW");
    // The extra 0xBAD handle is why every case expects S_FALSE.
    const auto r = SyncRead(s.g, c.source, {h, 0xBAD});
    const std::string what = "source " + std::to_string(c.source) + " group " +
                             std::to_string(c.group) + " item " + std::to_string(c.item_active) +
                             " readable " + std::to_string(c.readable);
    EXPECT_EQ(r.hr, S_FALSE) << what;
    EXPECT_EQ(r.states[0].wQuality, c.quality) << what;
    EXPECT_EQ(r.errors[0], c.error) << what;
    EXPECT_EQ(r.errors[1], OPC_E_INVALIDHANDLE) << what;
    EXPECT_EQ(Reads("Dev.RW") - before, c.hook ? 1 : 0) << what;
    EXPECT_EQ(Reads("Dev.WO"), 0) << what;
  }
}

// The group and its items are inactive. Writes check only access rights. With no write hook, the
// value is stored directly, the quality stays OUT_OF_SERVICE, and the time stamp becomes the
// current (advanced) time.
TEST_F(GroupTest, SyncWriteChecksRightsOnlyAndKeepsQualityWithoutAHook) {
  auto g = AddGroup(server_.get(), "G", false);
  const auto a = AddItems(g.get(), {"Dev.RO", "Dev.RW", "Dev.Flag"}, false);
  ComPtr<IOPCSyncIO> io = g.query<IOPCSyncIO>();
  VARIANT values[3];
  for (auto& v : values) VariantInit(&v);
  values[0].vt = VT_I4;
  values[0].lVal = 1;
  values[1].vt = VT_I4;
  values[1].lVal = 77;
  values[2].vt = VT_BOOL;
  values[2].boolVal = 1;  // any non-zero is true
  OPCHANDLE h[] = {a.handles[0], a.handles[1], a.handles[2]};
  HRESULT* errs = nullptr;
  clock_.advance_ms(3000);
  EXPECT_EQ(io->Write(3, h, values, &errs), S_FALSE);
  EXPECT_EQ(Errors(errs, 3), (std::vector<HRESULT>{OPC_E_BADRIGHTS, S_OK, S_OK}));
  const sOPCNode* rw = opc().GetOPCNode("Dev.RW", -1);
  EXPECT_EQ(rw->Value().CurrentValue.raw().lVal, 77);
  EXPECT_EQ(rw->Quality(), OPC_QUALITY_OUT_OF_SERVICE);
  EXPECT_EQ(rw->LastUpdate(), orv::Now());
  // No read hook is set in this test, so device reads return the stored values.
  const auto r = SyncRead(g.get(), OPC_DS_DEVICE, {a.handles[1], a.handles[2]});
  EXPECT_EQ(r.states[0].vDataValue.lVal, 77);
  EXPECT_EQ(r.states[1].vDataValue.vt, VT_BOOL);
  // The non-zero input is stored as VARIANT_TRUE (-1).
  EXPECT_EQ(r.states[1].vDataValue.boolVal, -1);
  EXPECT_EQ(FileTimeTicks(r.states[0].ftTimeStamp),
            FileTimeTicks(DateTimeToFileTimeUTC(orv::Now())));
  // With a hook: a read-only item never reaches it.
  int writes = 0;
  // Even with a write hook set, the rights check rejects RO first.
  opc().SetOnWrite([&](sOPCNode&, Variant&, const std::string&, VARTYPE) { ++writes; });
  OPCHANDLE ro[] = {a.handles[0]};
  EXPECT_EQ(io->Write(1, ro, values, &errs), S_FALSE);
  EXPECT_EQ(Errors(errs, 1), std::vector<HRESULT>{OPC_E_BADRIGHTS});
  EXPECT_EQ(writes, 0);
  // A value of a type the server cannot hold fails in its entry.
  VARIANT odd;
  VariantInit(&odd);
  odd.vt = 0x2003;  // an array
  OPCHANDLE rwh[] = {a.handles[1]};
  EXPECT_EQ(io->Write(1, rwh, &odd, &errs), S_FALSE);
  EXPECT_EQ(Errors(errs, 1), std::vector<HRESULT>{DISP_E_BADVARTYPE});
  // The bad type is rejected before the hook runs.
  EXPECT_EQ(writes, 0);
}

TEST_F(GroupTest, StateNameAndPublicState) {
  OPCHANDLE h = 0;
  auto g = AddGroup(server_.get(), "G", false, 100, 9, &h);
  auto other = AddGroup(server_.get(), "Other");
  ComPtr<IOPCGroupStateMgt> st = g.query<IOPCGroupStateMgt>();
  struct Case {
    DWORD asked;
    DWORD revised;
  };
  // Requested rates of 50 and 0 come back as 100, while 250 is kept. The last case leaves the rate
  // at 100.
  for (const Case& c : {Case{50, 100}, Case{250, 250}, Case{0, 100}}) {
    DWORD rate = c.asked, revised = 0;
    BOOL active = TRUE;
    LONG bias = -60;
    FLOAT band = 2.5f;
    LCID lcid = 0x419;
    OPCHANDLE client = 33;
    EXPECT_EQ(st->SetState(&rate, &revised, &active, &bias, &band, &lcid, &client), S_OK);
    EXPECT_EQ(revised, c.revised);
  }
  GroupState state = GetGroupState(g.get());
  ASSERT_EQ(state.hr, S_OK);
  EXPECT_EQ(state.name, "G");
  EXPECT_EQ(state.rate, 100u);
  // Active reads back as -1, not the TRUE (1) that was passed in.
  EXPECT_EQ(state.active, -1);
  EXPECT_EQ(state.bias, -60);
  EXPECT_EQ(state.band, 2.5f);
  EXPECT_EQ(state.lcid, 0x419u);
  EXPECT_EQ(state.client, 33u);
  EXPECT_EQ(state.server, h);
  DWORD rate;
  BOOL active;
  LONG bias;
  FLOAT band;
  LCID lcid;
  OPCHANDLE client, server;
  // A null name pointer fails the whole call even though every other output is given.
  EXPECT_EQ(st->GetState(&rate, &active, nullptr, &bias, &band, &lcid, &client, &server),
            E_INVALIDARG);
  // SetState with nothing given changes nothing.
  EXPECT_EQ(st->SetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
  // Another group's name is accepted.
  EXPECT_EQ(st->SetName(u"Other"), S_OK);
  EXPECT_EQ(GetGroupState(g.get()).name, "Other");
  // Names given by SetName count for uniqueness; the old one is free again.
  EXPECT_EQ(GetGroupState(AddGroup(server_.get(), "G").get()).name, "G");
  EXPECT_EQ(GetGroupState(AddGroup(server_.get(), "Other").get()).name, "Other_1");
  ComPtr<IOPCPublicGroupStateMgt> pub = g.query<IOPCPublicGroupStateMgt>();
  // Starts at 5 to prove GetState writes FALSE.
  BOOL is_public = 5;
  EXPECT_EQ(pub->GetState(&is_public), S_OK);
  EXPECT_EQ(is_public, 0);
  ComPtr<IOPCPublicGroupStateMgt> other_pub = other.query<IOPCPublicGroupStateMgt>();
  EXPECT_EQ(other_pub->MoveToPublic(), S_OK);
  // A group that is already public cannot be moved again.
  EXPECT_EQ(other_pub->MoveToPublic(), E_FAIL);
  other_pub->GetState(&is_public);
  EXPECT_EQ(is_public, -1);
  // The group that only shares the name stays private.
  EXPECT_EQ(pub->GetState(&is_public), S_OK);
  EXPECT_EQ(is_public, 0);
}

TEST_F(GroupTest, CloneIsInactivePrivateUniqueAndHasItsOwnItems) {
  auto g = AddGroup(server_.get(), "G", true, 250, 12);
  const auto a = AddItems(g.get(), {"Dev.RW", "Dev.RO"});
  ASSERT_EQ(g.query<IOPCPublicGroupStateMgt>()->MoveToPublic(), S_OK);
  ComPtr<IOPCGroupStateMgt> st = g.query<IOPCGroupStateMgt>();
  ComPtr<IUnknown> bad;
  // Asking for the clone as IOPCSyncIO is refused.
  EXPECT_EQ(st->CloneGroup(u"G", IID_IOPCSyncIO, bad.put()), E_NOINTERFACE);
  ComPtr<IOPCItemMgt> clone;
  ASSERT_EQ(st->CloneGroup(u"G", IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(clone.put())), S_OK);
  const GroupState state = GetGroupState(clone.get());
  ASSERT_EQ(state.hr, S_OK);
  // "G" is taken by the source group, so the clone is named "G_1". It copies the rate and client
  // handle but not the active or public state.
  EXPECT_EQ(state.name, "G_1");
  EXPECT_EQ(state.active, 0);
  EXPECT_EQ(state.rate, 250u);
  EXPECT_EQ(state.client, 12u);
  BOOL is_public = -1;
  clone.query<IOPCPublicGroupStateMgt>()->GetState(&is_public);
  EXPECT_EQ(is_public, 0);
  ComPtr<IEnumOPCItemAttributes> e;
  ASSERT_EQ(
      clone->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<LPUNKNOWN*>(e.put())),
      S_OK);
  OPCITEMATTRIBUTES* attrs = nullptr;
  ULONG got = 0;
  EXPECT_EQ(e->Next(2, &attrs, &got), S_OK);
  ASSERT_EQ(got, 2u);
  for (ULONG i = 0; i < got; ++i) {
    // The clone's items get new server handles but keep their client handles, which the comparison
    // expects to be 100 and 101.
    EXPECT_NE(attrs[i].hServer, a.handles[i]);
    EXPECT_EQ(attrs[i].hClient, 100 + i);
    Take(attrs[i].szItemID);
    Take(attrs[i].szAccessPath);
  }
  FreeTaskMem(attrs);
  // The clone's RW item plus the original's give a count of 2.
  EXPECT_EQ(opc().GetOPCNode("Dev.RW", -1)->Instance.load(), 2);
  // Removing the clone's items leaves the original's alone.
  OPCHANDLE h[] = {a.handles[0]};
  HRESULT* errs = nullptr;
  // The original's handle is unknown to the clone, so nothing is removed and the count stays 2.
  EXPECT_EQ(clone->RemoveItems(1, h, &errs), S_FALSE);
  FreeTaskMem(errs);
  EXPECT_EQ(opc().GetOPCNode("Dev.RW", -1)->Instance.load(), 2);
}

// The server keeps a group alive after the client releases it. The client keeps it alive after a
// forced RemoveGroup and after the server is gone. Once the server is gone, MoveToPublic and
// CloneGroup fail. The last release frees the items, so RW's count is 0.
TEST_F(GroupTest, GroupsAndServersOutliveEachOtherSafely) {
  OPCHANDLE h = 0;
  auto g = AddGroup(server_.get(), "Kept", true, 100, 1, &h);
  AddItems(g.get(), {"Dev.RW"});
  // The client lets go of the group; the server still lists it.
  g.reset();
  ComPtr<IOPCItemMgt> again;
  ASSERT_EQ(
      server_->GetGroupByName(u"Kept", IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(again.put())),
      S_OK);
  EXPECT_EQ(AddItems(again.get(), {"Dev.RO"}).hr, S_OK);
  EXPECT_EQ(server_->RemoveGroup(h, TRUE), S_OK);
  EXPECT_EQ(AddItems(again.get(), {"Dev.WO"}).hr, S_OK);
  // The server ends while the client holds a group.
  server_.reset();
  EXPECT_EQ(AddItems(again.get(), {"Dev.Flag"}).hr, S_OK);
  EXPECT_EQ(again.query<IOPCPublicGroupStateMgt>()->MoveToPublic(), E_FAIL);
  ComPtr<IUnknown> clone;
  EXPECT_EQ(again.query<IOPCGroupStateMgt>()->CloneGroup(u"C", IID_IUnknown, clone.put()), E_FAIL);
  again.reset();
  EXPECT_EQ(opc().GetOPCNode("Dev.RW", -1)->Instance.load(), 0);
}

TEST_F(GroupTest, ADataSinkIsReleasedOnUnadvise) {
  auto g = AddGroup(server_.get(), "G");
  auto sink = ComPtr<RecordingDataCallback>::adopt(new RecordingDataCallback());
  const DWORD cookie = Advise(g.get(), IID_IOPCDataCallback, sink.get());
  // AddRef's result shows the group holds a reference besides the test's own.
  EXPECT_GT(sink->AddRef(), 2u);
  sink->Release();
  ASSERT_EQ(Unadvise(g.get(), IID_IOPCDataCallback, cookie), S_OK);
  // After Unadvise, only the test's reference and this AddRef remain.
  EXPECT_EQ(sink->AddRef(), 2u);
  sink->Release();
  // Without a sink the group refuses asynchronous work.
  DWORD cancel = 0;
  EXPECT_EQ(g.query<IOPCAsyncIO2>()->Refresh2(OPC_DS_CACHE, 1, &cancel), CONNECT_E_NOCONNECTION);
}

// Four client threads each repeat a cycle while the timer thread runs: create a group, advise, add
// three items, read asynchronously and synchronously, move the clock forward, and remove two
// items. On even rounds the group is also removed from the server. Each loop runs at least ten
// rounds and keeps going until a data change arrives or 20 s pass.
TEST_F(GroupTest, ClientThreadsChangeItemsAndGroupsWhileTheTimerTicks) {
  opc().SetOnRead([](sOPCNode& n, const std::string&, VARTYPE) {
    n.SetValue(Variant::str("tick"), OPC_QUALITY_GOOD, orv::Now());
  });
  std::atomic<int> changes{0};
  GroupTimers().StartThread();
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      auto sink = ComPtr<RecordingDataCallback>::adopt(new RecordingDataCallback());
      sink->on_data_change = [&] { ++changes; };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Until the timer thread has reported changes, and at least a few rounds.
      for (int round = 1;
           round <= 10 || (changes.load() == 0 && std::chrono::steady_clock::now() < deadline);
           ++round) {
        OPCHANDLE gh = 0;
        auto g = AddGroup(server_.get(), "T" + std::to_string(t), true, 100, 1, &gh);
        Advise(g.get(), IID_IOPCDataCallback, sink.get());
        const auto a = AddItems(g.get(), {"Dev.RW", "Dev.RO", "Dev.Flag"});
        std::vector<OPCHANDLE> h = a.handles;
        HRESULT* errs = nullptr;
        DWORD cancel = 0;
        // The round number is the transaction ID. The result code is not checked.
        g.query<IOPCAsyncIO2>()->Read(3, h.data(), round, &cancel, &errs);
        FreeTaskMem(errs);
        SyncRead(g.get(), OPC_DS_DEVICE, h);
        clock_.advance_ms(60);
        std::this_thread::yield();
        // Removes RW and RO, leaving Flag in the group.
        g->RemoveItems(2, h.data(), &errs);
        FreeTaskMem(errs);
        // On odd rounds the group stays on the server after g is released.
        if (round % 2 == 0) server_->RemoveGroup(gh, FALSE);
      }
    });
  }
  for (auto& c : clients) c.join();
  GroupTimers().StopThread();
  // At least one callback shows the timer delivered changes during the churn.
  EXPECT_GT(changes.load(), 0);
}

}  // namespace
}  // namespace opcda::testing
