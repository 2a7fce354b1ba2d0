// Enumerators, browsing the address space and item properties.
#include "opc_client.h"
#include "opcda/enumerators.h"
#include "opcda/server.h"

namespace opcda::testing {
namespace {

// Fixture whose Build installs an address-space hook and whose Browse helper lists names at the
// current browse position. Tests that skip Build see only the server's default leaf.
class BrowseTest : public OpcTest {
 protected:
  // Each test calls this before CreateServer. The tree it sets up is: Sub (10) under the root (0),
  // Bay (11) under Sub, leaves U (12) and I (13) under Bay, and leaf Top (14) at the root. Only U
  // has properties.
  void Build() {
    opc().SetOnInitAddressSpace([this] {
      opc().AddBranch(0, 10, "Sub");
      opc().AddBranch(10, 11, "Bay");
      opc().AddLeaf(11, 12, "U", VT_R8, 1);
      opc().AddLeaf(11, 13, "I", VT_R8, 1);
      opc().AddLeaf(0, 14, "Top", VT_I4, 3);
      opc().AddProperty(12, 100, "EU", "units", VT_BSTR, Variant::str("kV"));
      opc().AddProperty(12, 101, "Hi", "high limit", VT_R8, Variant::r8(110.0));
      // The second property reuses id 101 on purpose. ItemProperties expects both entries listed,
      // and GetItemProperties to answer with the later value, 120.
      opc().AddProperty(12, 101, "Hi2", "high limit again", VT_R8, Variant::r8(120.0));
    });
  }
  // Browses with an empty filter string, VT_EMPTY and no access-rights filter. A single Next call
  // of at most eight names is made, so longer lists would be cut short. Each returned name is
  // converted with Take.
  std::vector<std::string> Browse(IOPCBrowseServerAddressSpace* b, DWORD filter) {
    ComPtr<IEnumString> e;
    EXPECT_EQ(b->BrowseOPCItemIDs(filter, u"", VT_EMPTY, 0, e.put()), S_OK);
    std::vector<std::string> out;
    LPOLESTR s[8] = {};
    ULONG got = 0;
    // The HRESULT of Next is ignored and only got is used, so a short list ending in S_FALSE still
    // counts as success here.
    e->Next(8, s, &got);
    for (ULONG i = 0; i < got; ++i) out.push_back(Take(s[i]));
    return out;
  }
};

using V = std::vector<std::string>;

// Without Build, the root holds one leaf named "No address space defined!" and nothing else.
// Branch and flat browsing therefore come back empty.
TEST_F(BrowseTest, TheDefaultLeafAlone) {
  auto s = CreateServer();
  ComPtr<IOPCBrowseServerAddressSpace> b = s.query<IOPCBrowseServerAddressSpace>();
  OPCNAMESPACETYPE ns = 0;
  EXPECT_EQ(b->QueryOrganization(&ns), S_OK);
  EXPECT_EQ(ns, OPC_NS_HIERARCHIAL);
  EXPECT_EQ(Browse(b.get(), OPC_LEAF), V{"No address space defined!"});
  EXPECT_EQ(Browse(b.get(), OPC_BRANCH), V{});
  EXPECT_EQ(Browse(b.get(), OPC_FLAT), V{});
  struct Move {
    DWORD dir;
    const char16_t* to;
    HRESULT hr;
  };
  // Up from the root and down into an unknown branch fail. Browsing to an unknown path gives
  // E_INVALIDARG. Browsing to an empty or null path succeeds, and so does the unknown direction 9.
  // The browse after the loop shows that no case moved the position off the root.
  for (const Move& m : {Move{OPC_BROWSE_UP, u"", E_FAIL}, Move{OPC_BROWSE_DOWN, u"x", E_FAIL},
                        Move{OPC_BROWSE_TO, u"x", E_INVALIDARG}, Move{OPC_BROWSE_TO, u"", S_OK},
                        Move{OPC_BROWSE_TO, nullptr, S_OK}, Move{9, u"x", S_OK}}) {
    EXPECT_EQ(b->ChangeBrowsePosition(m.dir, m.to), m.hr) << m.dir;
  }
  EXPECT_EQ(Browse(b.get(), OPC_LEAF), V{"No address space defined!"});
  ComPtr<IOPCItemProperties> p = s.query<IOPCItemProperties>();
  // count starts at 9 and ids at null. This proves the call writes zero and allocates nothing for
  // an item that exists but has no properties.
  DWORD count = 9;
  DWORD* ids = nullptr;
  LPWSTR* descs = nullptr;
  VARTYPE* types = nullptr;
  std::u16string leaf = u"No address space defined!";
  EXPECT_EQ(p->QueryAvailableProperties(leaf.data(), &count, &ids, &descs, &types), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ids, nullptr);
  std::u16string none = u"nothing";
  // An unknown ID is a whole-call error, unlike a known item with no properties.
  EXPECT_EQ(p->QueryAvailableProperties(none.data(), &count, &ids, &descs, &types),
            OPC_E_INVALIDITEMID);
}

TEST_F(BrowseTest, WalkingATree) {
  Build();
  auto s = CreateServer();
  ComPtr<IOPCBrowseServerAddressSpace> b = s.query<IOPCBrowseServerAddressSpace>();
  // At the root, Sub is the only branch and Top the only leaf.
  EXPECT_EQ(Browse(b.get(), OPC_BRANCH), V{"Sub"});
  EXPECT_EQ(Browse(b.get(), OPC_LEAF), V{"Top"});
  ASSERT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Sub"), S_OK);
  EXPECT_EQ(Browse(b.get(), OPC_BRANCH), V{"Bay"});
  EXPECT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"sub"), E_FAIL);  // names keep their case
  // BROWSE_TO takes a full dotted path from the root, whatever the current position is (here Sub).
  ASSERT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_TO, u"Sub.Bay"), S_OK);
  // Leaves come back in the order AddLeaf registered them.
  EXPECT_EQ(Browse(b.get(), OPC_LEAF), (V{"U", "I"}));
  LPWSTR id = nullptr;
  std::u16string u = u"U", q = u"Q";
  // GetItemID joins the current position with the name: "Sub.Bay" plus "U" gives "Sub.Bay.U".
  ASSERT_EQ(b->GetItemID(u.data(), &id), S_OK);
  EXPECT_EQ(Take(id), "Sub.Bay.U");
  // An unknown name still returns S_OK, but the ID it gives is "?".
  ASSERT_EQ(b->GetItemID(q.data(), &id), S_OK);
  EXPECT_EQ(Take(id), "?");
  // The refused move leaves the position at Sub.Bay. The next UP lands on Sub, which lists Bay.
  EXPECT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_TO, u"Sub.Bay.U"), E_INVALIDARG);  // a leaf
  ASSERT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_UP, nullptr), S_OK);
  EXPECT_EQ(Browse(b.get(), OPC_BRANCH), V{"Bay"});
  ASSERT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_UP, nullptr), S_OK);
  EXPECT_EQ(Browse(b.get(), OPC_BRANCH), V{"Sub"});
  // A third UP starts at the root and fails.
  EXPECT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_UP, nullptr), E_FAIL);
  ComPtr<IEnumString> paths;
  // A known item has no access paths, so the call gives S_FALSE. An unknown item gives
  // E_UNEXPECTED.
  EXPECT_EQ(b->BrowseAccessPaths(u"Top", paths.put()), S_FALSE);
  EXPECT_EQ(b->BrowseAccessPaths(u"Nope", paths.put()), E_UNEXPECTED);
  // Each client has its own position.
  auto other = CreateServer();
  ComPtr<IOPCBrowseServerAddressSpace> b2 = other.query<IOPCBrowseServerAddressSpace>();
  // The first client moves down, but b2, created on a separate server object, still starts at the
  // root and sees Sub.
  ASSERT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Sub"), S_OK);
  EXPECT_EQ(Browse(b2.get(), OPC_BRANCH), V{"Sub"});
}

TEST_F(BrowseTest, ItemProperties) {
  Build();
  auto s = CreateServer();
  ComPtr<IOPCItemProperties> p = s.query<IOPCItemProperties>();
  std::u16string item = u"Sub.Bay.U", none = u"Sub.Bay.X";
  DWORD count = 0;
  DWORD* ids = nullptr;
  LPWSTR* descs = nullptr;
  VARTYPE* types = nullptr;
  ASSERT_EQ(p->QueryAvailableProperties(item.data(), &count, &ids, &descs, &types), S_OK);
  ASSERT_EQ(count, 3u);
  // Both entries with id 101 are listed, in the order AddProperty gave them. The caller owns the
  // three arrays and each description string.
  EXPECT_EQ((std::vector<DWORD>(ids, ids + 3)), (std::vector<DWORD>{100, 101, 101}));
  EXPECT_EQ((std::vector<VARTYPE>(types, types + 3)),
            (std::vector<VARTYPE>{VT_BSTR, VT_R8, VT_R8}));
  V texts;
  for (DWORD i = 0; i < count; ++i) texts.push_back(Take(descs[i]));
  EXPECT_EQ(texts, (V{"units", "high limit", "high limit again"}));
  FreeTaskMem(ids);
  FreeTaskMem(descs);
  FreeTaskMem(types);

  // Results follow the asked order, not the registration order. The unknown id 999 is not an
  // error: its entry is VT_EMPTY with S_OK.
  DWORD asked[] = {101, 100, 999};
  VARIANT* values = nullptr;
  HRESULT* errs = nullptr;
  ASSERT_EQ(p->GetItemProperties(item.data(), 3, asked, &values, &errs), S_OK);
  EXPECT_EQ(values[0].dblVal, 120.0);  // the last of two equal ids
  EXPECT_EQ(Narrow(values[1].bstrVal), "kV");
  EXPECT_EQ(values[2].vt, VT_EMPTY);
  EXPECT_EQ((std::vector<HRESULT>(errs, errs + 3)), (std::vector<HRESULT>(3, S_OK)));
  // Each VARIANT is cleared before the array is freed, because the "kV" string is held inside the
  // result.
  for (int i = 0; i < 3; ++i) VariantClear(&values[i]);
  FreeTaskMem(values);
  FreeTaskMem(errs);
  // An unknown item fails the whole call before any property is looked at.
  EXPECT_EQ(p->GetItemProperties(none.data(), 3, asked, &values, &errs), OPC_E_INVALIDITEMID);

  LPWSTR* new_ids = nullptr;
  // A zero count is refused even for a valid item.
  EXPECT_EQ(p->LookupItemIDs(item.data(), 0, asked, &new_ids, &errs), E_INVALIDARG);
  EXPECT_EQ(p->LookupItemIDs(none.data(), 2, asked, &new_ids, &errs), OPC_E_INVALIDITEMID);
  // Only the first two asked ids (101 and 100) are looked up. Property 101 has no item ID of its
  // own, so its slot is null, while entry 1 still succeeds.
  ASSERT_EQ(p->LookupItemIDs(item.data(), 2, asked, &new_ids, &errs), S_OK);
  EXPECT_EQ(new_ids[0], nullptr);
  EXPECT_EQ(errs[1], S_OK);
  FreeTaskMem(new_ids);
  FreeTaskMem(errs);
}

TEST_F(BrowseTest, StringEnumeratorNextSkipAndClone) {
  auto list = std::make_shared<const V>(V{"one", "two"});
  auto e = ComPtr<sOPCStringEnumerator>::adopt(new sOPCStringEnumerator(list));
  LPOLESTR s[3] = {};
  ULONG got = 9;
  // Counts are signed here: zero and "negative" ones ask for nothing and move nothing.
  for (const ULONG n : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    // got is set to 9 each round to prove the call writes zero.
    got = 9;
    // Read as signed numbers, the three counts are 0, the most negative value and -1. All give
    // kEnumNothingAsked and leave the position at the start.
    EXPECT_EQ(e->Next(n, s, &got), kEnumNothingAsked) << n;
    EXPECT_EQ(got, 0u) << n;
    EXPECT_EQ(s[0], nullptr) << n;
  }
  // Asking for more than one name requires a place to return the count.
  EXPECT_EQ(e->Next(2, s, nullptr), E_INVALIDARG);
  // Asking for three of two names returns both with S_FALSE.
  EXPECT_EQ(e->Next(3, s, &got), S_FALSE);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(Take(s[0]), "one");
  EXPECT_EQ(Take(s[1]), "two");
  // At the end, Next returns nothing and S_FALSE.
  EXPECT_EQ(e->Next(3, s, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Next(1, s, nullptr), S_OK);  // one name may leave out the count
  EXPECT_EQ(Take(s[0]), "one");
  struct Skip {
    ULONG n;
    HRESULT hr;
  };
  // After reading "one", the position is 1. Skip(0) stays put; Skip(1) reaches the end with S_OK;
  // a further Skip(1) gives S_FALSE. Unlike Next, huge counts are not read as negative: they try
  // to skip past the end and also give S_FALSE.
  for (const Skip& k : {Skip{0, S_OK}, Skip{1, S_OK}, Skip{1, S_FALSE}, Skip{0xFFFFFFFFu, S_FALSE},
                        Skip{0xFFFFFFFEu, S_FALSE}}) {
    EXPECT_EQ(e->Skip(k.n), k.hr) << k.n;
  }
  // Confirms that the skips left the enumerator at its end.
  EXPECT_EQ(e->Next(1, s, &got), S_FALSE);
  e->Reset();
  // Puts the original at position 1 before cloning, so the clone's own starting point can be seen.
  EXPECT_EQ(e->Skip(1), S_OK);
  ComPtr<IEnumString> clone;
  ASSERT_EQ(e->Clone(clone.put()), S_OK);
  auto* c = static_cast<sOPCStringEnumerator*>(clone.get());
  // The clone holds its own copy of the list: a different pointer, equal contents. Releasing e and
  // list below cannot leave it pointing at freed data.
  EXPECT_NE(c->ListForTest(), e->ListForTest());
  EXPECT_EQ(*c->ListForTest(), *list);
  e.reset();
  list.reset();
  EXPECT_EQ(clone->Next(3, s, &got), S_FALSE);  // the clone starts at the beginning
  // The clone yields both names, although the original was at position 1.
  ASSERT_EQ(got, 2u);
  Take(s[0]);
  Take(s[1]);
}

TEST_F(BrowseTest, ItemEnumeratorOutlivesItsGroup) {
  auto srv = CreateServer();
  OPCHANDLE gh = 0;
  auto g = AddGroup(srv.get(), "G", true, 100, 1, &gh);
  ComPtr<IUnknown> none;
  // An empty group has nothing to enumerate and answers S_FALSE.
  EXPECT_EQ(g->CreateEnumerator(IID_IEnumOPCItemAttributes, none.put()), S_FALSE);
  // The same ID may be added three times, giving three separate items.
  AddItems(g.get(),
           {"No address space defined!", "No address space defined!", "No address space defined!"});
  ComPtr<IEnumOPCItemAttributes> e;
  ASSERT_EQ(g->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<LPUNKNOWN*>(e.put())),
            S_OK);
  // The group is removed and released before enumerating, so the enumerator must keep its own copy
  // of the item attributes.
  ASSERT_EQ(srv->RemoveGroup(gh, FALSE), S_OK);
  g.reset();
  // got starts at 99 so the test can see it overwritten. Each entry's ID, access path and vEUInfo
  // are released before the array is freed.
  auto next = [&](ULONG n, ULONG expect_got, HRESULT expect) {
    OPCITEMATTRIBUTES* a = nullptr;
    ULONG got = 99;
    EXPECT_EQ(e->Next(n, &a, &got), expect) << n;
    EXPECT_EQ(got, expect_got) << n;
    for (ULONG i = 0; i < got; ++i) {
      EXPECT_EQ(Take(a[i].szItemID), "No address space defined!");
      Take(a[i].szAccessPath);
      VariantClear(&a[i].vEUInfo);
    }
    FreeTaskMem(a);
  };
  // Of the three items, two are read with S_OK, then the last one with S_FALSE, then none.
  next(2, 2, S_OK);
  next(5, 1, S_FALSE);
  next(5, 0, S_FALSE);
  OPCITEMATTRIBUTES* a = nullptr;
  ULONG got = 0;
  // A zero count gives kEnumNothingAsked here too, as with the string enumerator.
  EXPECT_EQ(e->Next(0, &a, &got), kEnumNothingAsked);
  // Skipping past the end gives S_FALSE.
  EXPECT_EQ(e->Skip(0xFFFFFFFFu), S_FALSE);
  ComPtr<IEnumOPCItemAttributes> clone;
  // Although e is exhausted, the clone yields all three items, so clones start from the beginning.
  // Reset then rewinds the clone as well.
  ASSERT_EQ(e->Clone(clone.put()), S_OK);
  e = clone;
  next(3, 3, S_OK);
  EXPECT_EQ(e->Reset(), S_OK);
  next(1, 1, S_OK);
}

}  // namespace
}  // namespace opcda::testing
