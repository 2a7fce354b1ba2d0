// Asynchronous requests and the group timer, driven by a manual clock and explicit ticks.
#include <thread>

#include "opc_client.h"
#include "opcda/server.h"

namespace opcda::testing {
namespace {

// The fixture has four leaves and one server with one recording sink. Group timers run only
// through explicit TickAll calls against the manual clock, unless the real timer thread is
// started.
class AsyncTest : public OpcTest {
 protected:
  void SetUp() override {
    OpcTest::SetUp();
    opc().SetOnInitAddressSpace([this] {
      opc().AddLeaf(0, 1, "A", VT_I4, 3);
      opc().AddLeaf(0, 2, "B", VT_I4, 3);
      opc().AddLeaf(0, 3, "C", VT_I4, 3);
      // Access 1 makes RO refuse writes, which the write test sees as OPC_E_BADRIGHTS.
      opc().AddLeaf(0, 4, "RO", VT_I4, 1);
    });
    server_ = CreateServer();
    sink_ = ComPtr<RecordingDataCallback>::adopt(new RecordingDataCallback());
  }
  void TearDown() override {
    server_.reset();
    sink_.reset();
    OpcTest::TearDown();
  }
  // A group with a connected sink and the given items, its stopwatch started now.
  ComPtr<IOPCItemMgt> Group(const std::vector<std::string>& ids, bool active = true,
                            DWORD rate = 100) {
    // Client handle 55 is what every callback record reports as its group.
    auto g = AddGroup(server_.get(), "G", active, rate, 55);
    Advise(g.get(), IID_IOPCDataCallback, sink_.get());
    // Item client handles are assigned from 100 in order, so A, B and C show up as 100, 101 and
    // 102 in the records.
    handles_ = AddItems(g.get(), ids).handles;
    return g;
  }
  void Tick(int ms = 50) {
    // The clock moves before the tick, so each tick sees time pass on every group's stopwatch.
    clock_.advance_ms(ms);
    GroupTimers().TickAll();
  }
  void CountReads() {
    opc().SetOnRead([this](sOPCNode& n, const std::string&, VARTYPE) {
      ++reads_;
      // Counts device reads and answers with Ident times ten, keeping the node's time stamp so the
      // hook itself creates no change.
      n.SetValue(Variant::i4(n.Ident * 10), OPC_QUALITY_GOOD, n.LastUpdate());
    });
  }
  // Gives the node a new time stamp, as a host would on a change.
  void Change(const std::string& id, int value) {
    // One millisecond first, so the new stamp always differs from the previous one and counts as a
    // change.
    clock_.advance_ms(1);
    opc().GetOPCNode(id, -1)->SetValue(Variant::i4(value), OPC_QUALITY_GOOD, orv::Now());
  }
  static DWORD AsyncRead(IOPCItemMgt* g, std::vector<OPCHANDLE> h, DWORD tid,
                         HRESULT* result = nullptr) {
    DWORD cancel = 0;
    HRESULT* errs = nullptr;
    const HRESULT hr = ComPtr<IOPCItemMgt>(g).query<IOPCAsyncIO2>()->Read(
        static_cast<DWORD>(h.size()), h.data(), tid, &cancel, &errs);
    if (result != nullptr) *result = hr;
    // Call-time errors are all expected to be S_OK. Bad or inactive handles are reported only in
    // the completion callback, as the first test shows.
    for (size_t i = 0; errs != nullptr && i < h.size(); ++i) EXPECT_EQ(errs[i], S_OK);
    FreeTaskMem(errs);
    // The returned cancel ID identifies the queued request for Cancel2.
    return cancel;
  }
  ComPtr<IOPCServer> server_;
  ComPtr<RecordingDataCallback> sink_;
  std::vector<OPCHANDLE> handles_;
  int reads_ = 0;
};

TEST_F(AsyncTest, ReadCompletesWithPerItemQualitiesAndErrors) {
  CountReads();
  auto g = Group({"A", "B", "C", "RO"});
  HRESULT* errs = nullptr;
  // B is made inactive before the read to get its per-item failure.
  OPCHANDLE off[] = {handles_[1]};
  ASSERT_EQ(g->SetActiveState(1, off, FALSE, &errs), S_OK);
  FreeTaskMem(errs);
  // 0xBAD is not a handle of this group.
  AsyncRead(g.get(), {handles_[0], handles_[1], handles_[2], 0xBAD}, 900);
  EXPECT_EQ(sink_->count(), 0u);  // nothing before the tick
  // The tick runs the queued read and sends its completion.
  Tick();
  ASSERT_EQ(sink_->count(), 1u);
  const CallbackRecord r = sink_->all()[0];
  EXPECT_EQ(r.kind, CallbackRecord::ReadComplete);
  EXPECT_EQ(r.transaction, 900u);
  EXPECT_EQ(r.group, 55u);
  // The master quality is 0xC0 even with failed items, while the master error S_FALSE says at
  // least one item failed.
  EXPECT_EQ(r.master_quality, 0xC0);
  EXPECT_EQ(r.master_error, S_FALSE);
  struct Expect {
    OPCHANDLE client;
    WORD quality;
    HRESULT error;
    int value;
  };
  // Failed items carry client handle 0 and no value. An inactive item is out of service with
  // E_FAIL; an unknown handle is bad with OPC_E_INVALIDHANDLE.
  const Expect want[] = {{100, OPC_QUALITY_GOOD, S_OK, 10},
                         {0, OPC_QUALITY_OUT_OF_SERVICE, E_FAIL, 0},
                         {102, OPC_QUALITY_GOOD, S_OK, 30},
                         {0, OPC_QUALITY_BAD, OPC_E_INVALIDHANDLE, 0}};
  ASSERT_EQ(r.items.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.items[i].hClient, want[i].client) << i;
    EXPECT_EQ(r.items[i].quality, want[i].quality) << i;
    EXPECT_EQ(r.items[i].error, want[i].error) << i;
    EXPECT_EQ(r.items[i].value.raw().lVal, want[i].value) << i;
  }
  // Only A and C reached the device; the inactive and unknown items did not call the read hook.
  EXPECT_EQ(reads_, 2);
  // A request in which every item fails is still answered.
  AsyncRead(g.get(), {0xBAD, handles_[1]}, 901);
  Tick();
  ASSERT_EQ(sink_->count(), 2u);
  EXPECT_EQ(sink_->all()[1].transaction, 901u);
  EXPECT_EQ(sink_->all()[1].master_error, S_FALSE);
}

TEST_F(AsyncTest, CallTimeRefusals) {
  auto bare = AddGroup(server_.get(), "Bare");
  const auto bare_items = AddItems(bare.get(), {"A"});
  ComPtr<IOPCAsyncIO2> io = bare.query<IOPCAsyncIO2>();
  OPCHANDLE h[] = {bare_items.handles[0]};
  DWORD cancel = 0;
  HRESULT* errs = nullptr;
  // No sink comes first, even with good arguments.
  EXPECT_EQ(io->Read(1, h, 1, &cancel, &errs), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(io->Refresh2(OPC_DS_CACHE, 1, &cancel), CONNECT_E_NOCONNECTION);
  auto g = Group({"A"});
  io = g.query<IOPCAsyncIO2>();
  h[0] = handles_[0];
  VARIANT v;
  VariantInit(&v);
  struct Case {
    DWORD count;
    DWORD tid;
    HRESULT hr;
  };
  // A zero item count or a zero transaction ID is refused for both read and write, and no error
  // array is allocated.
  for (const Case& c : {Case{0, 1, E_INVALIDARG}, Case{1, 0, E_INVALIDARG}}) {
    EXPECT_EQ(io->Read(c.count, h, c.tid, &cancel, &errs), c.hr);
    EXPECT_EQ(io->Write(c.count, h, &v, c.tid, &cancel, &errs), c.hr);
    EXPECT_EQ(errs, nullptr);
  }
  // A null cancel-ID pointer is refused as well.
  EXPECT_EQ(io->Read(1, h, 1, nullptr, &errs), E_INVALIDARG);
  Tick();
  // None of the refused calls queued anything.
  EXPECT_EQ(sink_->count(), 0u);
}

TEST_F(AsyncTest, WriteCompletesAndCancelDropsOnlyQueuedRequests) {
  auto g = Group({"A", "RO"});
  ComPtr<IOPCAsyncIO2> io = g.query<IOPCAsyncIO2>();
  VARIANT v[2];
  VariantInit(&v[0]);
  VariantInit(&v[1]);
  v[0].vt = VT_I4;
  v[0].lVal = 123;
  v[1] = v[0];
  DWORD cancel = 0;
  HRESULT* errs = nullptr;
  // Both items are written in one request with transaction 70.
  ASSERT_EQ(io->Write(2, handles_.data(), v, 70, &cancel, &errs), S_OK);
  FreeTaskMem(errs);
  const DWORD dropped = AsyncRead(g.get(), {handles_[0]}, 71);
  // Cancelling before the tick removes the read from the queue.
  EXPECT_EQ(io->Cancel2(dropped), S_OK);
  Tick();
  // Only the write completion arrives; the cancelled read produced no record.
  ASSERT_EQ(sink_->count(), 1u);
  const CallbackRecord r = sink_->all()[0];
  EXPECT_EQ(r.kind, CallbackRecord::WriteComplete);
  EXPECT_EQ(r.transaction, 70u);
  EXPECT_EQ(r.master_error, S_FALSE);
  EXPECT_EQ(r.items[0].error, S_OK);
  // RO has access 1, so its write is refused with OPC_E_BADRIGHTS, which makes the master error
  // S_FALSE.
  EXPECT_EQ(r.items[1].error, OPC_E_BADRIGHTS);
  EXPECT_EQ(opc().GetOPCNode("A", -1)->Value().CurrentValue.raw().lVal, 123);
  EXPECT_EQ(io->Cancel2(cancel), E_FAIL);   // already ran
  EXPECT_EQ(io->Cancel2(dropped), E_FAIL);  // already dropped
}

TEST_F(AsyncTest, DisabledCallbacksStillRunRequestsAndMoveTheCallbackTime) {
  auto g = Group({"A"});
  ComPtr<IOPCAsyncIO2> io = g.query<IOPCAsyncIO2>();
  // SetEnable(FALSE) suppresses callbacks only; queued requests still run.
  ASSERT_EQ(io->SetEnable(FALSE), S_OK);
  BOOL enabled = 1;
  EXPECT_EQ(io->GetEnable(&enabled), S_OK);
  EXPECT_EQ(enabled, 0);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 5;
  DWORD cancel = 0;
  HRESULT* errs = nullptr;
  ASSERT_EQ(io->Write(1, handles_.data(), &v, 3, &cancel, &errs), S_OK);
  FreeTaskMem(errs);
  Tick(200);  // the write, then a timed refresh that sees the new time stamp
  // While disabled, neither the write completion nor the data change reached the sink.
  EXPECT_EQ(sink_->count(), 0u);
  EXPECT_EQ(opc().GetOPCNode("A", -1)->Value().CurrentValue.raw().lVal, 5);
  ASSERT_EQ(io->SetEnable(TRUE), S_OK);
  io->GetEnable(&enabled);
  // Enabled reads back as -1, not 1.
  EXPECT_EQ(enabled, -1);
  Tick(200);
  EXPECT_EQ(sink_->count(), 0u);  // that change was handled while disabled
}

TEST_F(AsyncTest, TheTimedRefreshComesStrictlyAfterTheRateAndReportsChangesOnce) {
  // Rate 100 ms, with the stopwatch started when the group and items were added.
  auto g = Group({"A", "B"});
  Change("A", 1);
  Change("B", 2);
  // The stopwatch started with the items; ticks every 50 ms.
  Tick(48);  // 50 ms on the stopwatch (2 ms went to the changes)
  Tick(50);  // 100: not past the rate
  EXPECT_EQ(sink_->count(), 0u);
  Tick(50);  // 150
  ASSERT_EQ(sink_->count(), 1u);
  CallbackRecord r = sink_->all()[0];
  EXPECT_EQ(r.kind, CallbackRecord::DataChange);
  // Timed refreshes carry transaction 0; Refresh2 results carry the caller's ID instead.
  EXPECT_EQ(r.transaction, 0u);
  EXPECT_EQ(r.group, 55u);
  EXPECT_EQ(r.master_quality, 0xC0);
  EXPECT_EQ(r.master_error, S_OK);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[1].value.raw().lVal, 2);
  EXPECT_EQ(r.items[1].quality, OPC_QUALITY_GOOD);
  // The item time is the node's LastUpdate converted to UTC FILETIME ticks.
  EXPECT_EQ(r.items[1].time,
            FileTimeTicks(DateTimeToFileTimeUTC(opc().GetOPCNode("B", -1)->LastUpdate())));
  // Six more ticks, 300 ms with no new stamp, produce no report: each change is sent once.
  for (int i = 0; i < 6; ++i) Tick();
  EXPECT_EQ(sink_->count(), 1u);
  Change("B", 3);
  for (int i = 0; i < 3; ++i) Tick();
  // Three ticks, 150 ms after the change, pass the 100 ms rate, and only B, which changed, is in
  // the record.
  ASSERT_EQ(sink_->count(), 2u);
  r = sink_->all()[1];
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].hClient, 101u);
  EXPECT_EQ(r.items[0].value.raw().lVal, 3);
}

TEST_F(AsyncTest, SilentGroupsItemsAndNodesWithoutTime) {
  struct Case {
    bool group_active;
    bool item_active;
    bool changed;
  };
  // Each case removes one condition for a report: an active group, an active item, or a node that
  // has a time stamp.
  for (const Case& c :
       {Case{false, true, true}, Case{true, false, true}, Case{true, true, false}}) {
    auto g = AddGroup(server_.get(), "S", c.group_active, 100);
    auto sink = ComPtr<RecordingDataCallback>::adopt(new RecordingDataCallback());
    Advise(g.get(), IID_IOPCDataCallback, sink.get());
    AddItems(g.get(), {"C"}, c.item_active);
    if (c.changed) Change("C", 9);
    for (int i = 0; i < 10; ++i) Tick();
    EXPECT_EQ(sink->count(), 0u) << c.group_active << c.item_active << c.changed;
    // Drops the test's reference by hand and detaches, so the ComPtr does not release it a second
    // time.
    g->Release();
    g.detach();
    // Resets C to empty, out of service and time 0, so the next case starts from a node that never
    // changed.
    opc().GetOPCNode("C", -1)->SetValue(Variant(), OPC_QUALITY_OUT_OF_SERVICE, 0);
  }
}

TEST_F(AsyncTest, Refresh2ReportsEveryActiveItemAndEchoesTheTransaction) {
  CountReads();
  auto g = Group({"A", "B"});
  ComPtr<IOPCAsyncIO2> io = g.query<IOPCAsyncIO2>();
  DWORD cancel = 0;
  // Transaction ID 0 is refused.
  EXPECT_EQ(io->Refresh2(OPC_DS_CACHE, 0, &cancel), E_INVALIDARG);
  HRESULT* errs = nullptr;
  EXPECT_EQ(g->SetActiveState(2, handles_.data(), FALSE, &errs), S_OK);
  FreeTaskMem(errs);
  EXPECT_EQ(io->Refresh2(OPC_DS_CACHE, 5, &cancel), E_FAIL);  // no active item
  EXPECT_EQ(g->SetActiveState(2, handles_.data(), TRUE, &errs), S_OK);
  FreeTaskMem(errs);
  BOOL inactive = FALSE;
  g.query<IOPCGroupStateMgt>()->SetState(nullptr, nullptr, &inactive, nullptr, nullptr, nullptr,
                                         nullptr);
  EXPECT_EQ(io->Refresh2(OPC_DS_CACHE, 5, &cancel), E_FAIL);  // inactive group
  BOOL active = TRUE;
  g.query<IOPCGroupStateMgt>()->SetState(nullptr, nullptr, &active, nullptr, nullptr, nullptr,
                                         nullptr);
  // Reading from the device sends the queued refresh through the read hook for each active item.
  ASSERT_EQ(io->Refresh2(OPC_DS_DEVICE, 77, &cancel), S_OK);
  EXPECT_EQ(reads_, 0);
  GroupTimers().TickAll();  // no time passed: only the queue runs
  // Both items were read at the first TickAll, with no time advanced.
  EXPECT_EQ(reads_, 2);
  ASSERT_EQ(sink_->count(), 1u);
  const CallbackRecord r = sink_->all()[0];
  EXPECT_EQ(r.kind, CallbackRecord::DataChange);
  EXPECT_EQ(r.transaction, 77u);
  ASSERT_EQ(r.items.size(), 2u);
  // The values come from the hook: Ident times ten.
  EXPECT_EQ(r.items[0].value.raw().lVal, 10);
  EXPECT_EQ(r.items[1].value.raw().lVal, 20);
  // From the cache: no device reads.
  ASSERT_EQ(io->Refresh2(OPC_DS_CACHE, 78, &cancel), S_OK);
  GroupTimers().TickAll();
  EXPECT_EQ(reads_, 2);
  // The echoed ID tells this refresh apart from the previous one.
  EXPECT_EQ(sink_->all()[1].transaction, 78u);
}

TEST_F(AsyncTest, ResultsCarryTheTimeStampOfTheValueJustRead) {
  // The host stamps a node on every device read; the first read of a node goes to the device.
  opc().SetOnRead([](sOPCNode& n, const std::string&, VARTYPE) {
    n.SetValue(Variant::i4(n.Ident), OPC_QUALITY_GOOD, orv::Now());
  });
  struct Case {
    const char* id;
    int request;  // 0 asynchronous read, else Refresh2 with this source
  };
  // Covers an asynchronous read and Refresh2 from the cache and from the device.
  for (const Case& c : {Case{"A", 0}, Case{"B", OPC_DS_CACHE}, Case{"C", OPC_DS_DEVICE}}) {
    auto g = Group({c.id});
    // Moving the clock makes the hook's stamp differ from any stamp an earlier case left.
    clock_.advance_ms(1);
    DWORD cancel = 0;
    if (c.request == 0)
      AsyncRead(g.get(), handles_, 3);
    else
      ASSERT_EQ(
          g.query<IOPCAsyncIO2>()->Refresh2(static_cast<OPCDATASOURCE>(c.request), 3, &cancel),
          S_OK);
    const size_t before = sink_->count();
    GroupTimers().TickAll();
    ASSERT_EQ(sink_->count(), before + 1) << c.id;
    const CallbackRecord r = sink_->all().back();
    ASSERT_EQ(r.items.size(), 1u);
    const uint64_t stamped =
        FileTimeTicks(DateTimeToFileTimeUTC(opc().GetOPCNode(c.id, -1)->LastUpdate()));
    EXPECT_NE(stamped, 0u) << c.id;
    // The result's time equals the node's stamp after the device read, not a stamp from before it.
    EXPECT_EQ(r.items[0].time, stamped) << c.id;
  }
}

TEST_F(AsyncTest, ACloneTicksOnceItHasARate) {
  auto g = Group({"A"});
  ComPtr<IOPCItemMgt> clone;
  // The clone carries item A but starts without a rate, so it does not tick until SetState gives
  // it one.
  ASSERT_EQ(g.query<IOPCGroupStateMgt>()->CloneGroup(u"C", IID_IOPCItemMgt,
                                                     reinterpret_cast<LPUNKNOWN*>(clone.put())),
            S_OK);
  auto clone_sink = ComPtr<RecordingDataCallback>::adopt(new RecordingDataCallback());
  Advise(clone.get(), IID_IOPCDataCallback, clone_sink.get());
  DWORD rate = 200, revised = 0;
  BOOL active = TRUE;
  // Rate 200 and active; revised receives the rate the group accepted.
  ASSERT_EQ(clone.query<IOPCGroupStateMgt>()->SetState(&rate, &revised, &active, nullptr, nullptr,
                                                       nullptr, nullptr),
            S_OK);
  Change("A", 4);
  // Six ticks are 300 ms, past the clone's 200 ms rate.
  for (int i = 0; i < 6; ++i) Tick();
  ASSERT_EQ(clone_sink->count(), 1u);
  EXPECT_EQ(clone_sink->all()[0].items[0].value.raw().lVal, 4);
}

TEST_F(AsyncTest, ASinkMayRemoveItemsOrReleaseItsGroupInsideTheCallback) {
  for (int mode = 0; mode < 2; ++mode) {
    IOPCItemMgt* raw = nullptr;
    {
      auto g = AddGroup(server_.get(), "R" + std::to_string(mode));
      // The ComPtr is detached, so the raw pointer holds the group reference that the callback
      // releases.
      raw = g.detach();
    }
    auto sink = ComPtr<RecordingDataCallback>::adopt(new RecordingDataCallback());
    Advise(raw, IID_IOPCDataCallback, sink.get());
    auto items = AddItems(raw, {"A", "B"}).handles;
    OPCHANDLE gh = GetGroupState(raw).server;
    // Mode 0 removes both items before removing the group; mode 1 removes the group with its
    // items. Both release the last reference inside the callback.
    sink->on_data_change = [&, mode] {
      if (raw == nullptr) return;
      if (mode == 0) {
        HRESULT* errs = nullptr;
        raw->RemoveItems(2, items.data(), &errs);
        FreeTaskMem(errs);
      }
      server_->RemoveGroup(gh, FALSE);
      raw->Release();
      raw = nullptr;
    };
    Change("A", 1);
    for (int i = 0; i < 4; ++i) Tick();
    // One callback only: the group ended during it.
    EXPECT_EQ(sink->count(), 1u) << mode;
    EXPECT_EQ(raw, nullptr);
    // Further ticks after the group is gone produce nothing and must not touch the freed group.
    for (int i = 0; i < 4; ++i) Tick();
    EXPECT_EQ(sink->count(), 1u) << mode;
  }
}

// A client whose callbacks throw something that is no standard exception.
class ThrowingSink : public ComObject<IOPCDataCallback> {
 public:
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                       FILETIME*, HRESULT*) override {
    return thrown();
  }
  HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                         FILETIME*, HRESULT*) override {
    return thrown();
  }
  HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
    return thrown();
  }
  HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return thrown(); }
  int calls = 0;

 private:
  HRESULT thrown() {
    ++calls;
    // Throws an int, so a handler that caught only std::exception would let it escape the timer.
    throw 42;
  }
};

TEST_F(AsyncTest, ACallbackThatThrowsAnythingLeavesTheTimerRunning) {
  auto g = AddGroup(server_.get(), "G");
  auto sink = ComPtr<ThrowingSink>::adopt(new ThrowingSink());
  Advise(g.get(), IID_IOPCDataCallback, sink.get());
  auto h = AddItems(g.get(), {"A"}).handles;
  ComPtr<IOPCAsyncIO2> io = g.query<IOPCAsyncIO2>();
  DWORD cancel = 0;
  HRESULT* errs = nullptr;
  VARIANT v = Variant::i4(1).raw();
  // Write, read and refresh are all queued before a single TickAll.
  ASSERT_EQ(io->Write(1, h.data(), &v, 1, &cancel, &errs), S_OK);
  FreeTaskMem(errs);
  AsyncRead(g.get(), h, 2);
  ASSERT_EQ(io->Refresh2(OPC_DS_CACHE, 3, &cancel), S_OK);
  GroupTimers().TickAll();
  EXPECT_EQ(sink->calls, 3);  // every queued request ran
  Change("A", 2);
  Tick(150);  // the timed refresh, and the tick after it is not skipped
  // The timed data change was the fourth call.
  EXPECT_EQ(sink->calls, 4);
  AsyncRead(g.get(), h, 4);
  GroupTimers().TickAll();
  // A later request still runs, so the throws left the group's timer working.
  EXPECT_EQ(sink->calls, 5);
}

TEST_F(AsyncTest, TheRealTimerThreadDeliversChanges) {
  // Wall-clock ticks: the manual clock is moved on by the test until a change arrives.
  auto g = Group({"A"});
  Change("A", 8);
  // The thread's ticks still read the manual clock, which the loop moves 50 ms for each 10 ms of
  // real time, with a 30 s limit.
  GroupTimers().StartThread();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sink_->count() == 0 && std::chrono::steady_clock::now() < deadline) {
    clock_.advance_ms(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stopped before checking, so the thread is no longer running while the sink is read.
  GroupTimers().StopThread();
  ASSERT_GE(sink_->count(), 1u);
  EXPECT_EQ(sink_->all()[0].items[0].value.raw().lVal, 8);
}

}  // namespace
}  // namespace opcda::testing

namespace opcda::testing {
namespace {

// Uses only the base fixture, so the address space holds just the fallback leaf.
class AsyncEdgeTest : public OpcTest {};

TEST_F(AsyncEdgeTest, ResultArraysThatCannotBeAllocatedDropOnlyThatCallback) {
  auto s = CreateServer();
  // An active group with rate 100 and client handle 3.
  auto g = AddGroup(s.get(), "G", true, 100, 3);
  auto sink = ComPtr<RecordingDataCallback>::adopt(new RecordingDataCallback());
  Advise(g.get(), IID_IOPCDataCallback, sink.get());
  const auto items = AddItems(g.get(), {"No address space defined!"});
  ComPtr<IOPCAsyncIO2> io = g.query<IOPCAsyncIO2>();
  std::vector<OPCHANDLE> h = items.handles;
  DWORD cancel = 0;
  HRESULT* errs = nullptr;
  // Two reads are queued, with transactions 1 and 2.
  ASSERT_EQ(io->Read(1, h.data(), 1, &cancel, &errs), S_OK);
  FreeTaskMem(errs);
  ASSERT_EQ(io->Read(1, h.data(), 2, &cancel, &errs), S_OK);
  FreeTaskMem(errs);
  com::TaskMemFailAfter(3);  // the first request's value array
  GroupTimers().TickAll();
  // Zero turns the allocation failure off again.
  com::TaskMemFailAfter(0);
  ASSERT_EQ(sink->count(), 1u);
  // Only the second read's completion arrived; the first was dropped without stopping the queue.
  EXPECT_EQ(sink->all()[0].transaction, 2u);
  // The data went to the client: the server's status says when.
  OPCSERVERSTATUS* st = nullptr;
  ASSERT_EQ(s->GetStatus(&st), S_OK);
  // No time passed in this test, so the status's last update equals the current clock time.
  EXPECT_EQ(FileTimeTicks(st->ftLastUpdateTime), FileTimeTicks(DateTimeToFileTimeUTC(orv::Now())));
  // The status and its vendor string are both task memory that the caller frees.
  FreeTaskMem(st->szVendorInfo);
  FreeTaskMem(st);
  ComPtr<IConnectionPointContainer> cpc = g.query<IConnectionPointContainer>();
  ComPtr<IConnectionPoint> cp;
  // Groups expose no IOPCShutdown connection point; the earlier tests advise that interface on the
  // server.
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IOPCShutdown, cp.put()), E_NOINTERFACE);
}

}  // namespace
}  // namespace opcda::testing
