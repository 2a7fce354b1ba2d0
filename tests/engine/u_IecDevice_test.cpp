/*
 * Checks the IEC device record, its list and the protocol defaults. It covers which fields
 * SetParamDefault and SetParam write and which they leave alone, how TIecDeviceList stores copies
 * and keeps device addresses stable as it grows, and what SetPrmnDefault puts into a TPrmn for
 * each protocol number. Dump turns every field into one string, so comparing two dumps catches a
 * stray write to any field. FullSource gives each field a distinct nonzero value, so a field that
 * was copied, cleared or skipped shows up in the dump.
 */
#include "engine/u_IecDevice.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "engine/BoxDebug.h"
#include "engine/u_IEC_Extern.h"

namespace {

// Every field of a device, for comparing whole devices.
std::string Dump(const TIecDevice& d) {
  std::string s;
  // std::to_string prints bools as 0 or 1. Each field is followed by a space so that neighbouring
  // numbers cannot run together in the comparison.
  auto add = [&s](const char* name, auto v) {
    s += std::string(name) + "=" + std::to_string(v) + " ";
  };
  add("First_opros", d.First_opros);
  // Name is already a string, so it is appended directly instead of going through to_string.
  s += "Name=" + d.Name + " ";
  add("LinkTimeOut", d.LinkTimeOut);
  add("Retries", d.Retries);
  add("PollingCycle", d.PollingCycle);
  add("LinkAddress", d.LinkAddress);
  add("KPAddress2", d.KPAddress2);
  add("ConfirmationTimeout", d.ConfirmationTimeout);
  add("TerminationTimeout", d.TerminationTimeout);
  add("sz_LinkAddress", d.sz_LinkAddress);
  add("sz_InfObjAddress", d.sz_InfObjAddress);
  add("flASDU2", d.flASDU2);
  add("sz_ASDUAddress", d.sz_ASDUAddress);
  add("indLst", d.indLst);
  add("tu_asdu_addr", d.tu_asdu_addr);
  add("tu_obj_addr", d.tu_obj_addr);
  add("tu_bit_QU", d.tu_bit_QU);
  add("sz_PrichinaPeredachi", d.sz_PrichinaPeredachi);
  add("opros_na_ustr", d.opros_na_ustr);
  add("select_get", d.select_get);
  add("error_tu", d.error_tu);
  add("exec_get", d.exec_get);
  add("tek_type_tu_t", d.tek_type_tu_t);
  add("Interval_opros_100", d.Interval_opros_100);
  add("Interval_opros_counters_101", d.Interval_opros_counters_101);
  add("Interval_opros_address_102", d.Interval_opros_address_102);
  add("Adddres_obj_102", d.Adddres_obj_102);
  return s;
}

// A source with every field set to a distinct value.
TIecDevice FullSource() {
  // The expectations rely on a default-constructed device having zero numbers, false flags and an
  // empty Name.
  TIecDevice d;
  d.First_opros = true;
  d.Name = "KP-7";
  d.LinkTimeOut = 11;
  d.Retries = 12;
  d.PollingCycle = 13;
  d.LinkAddress = 7;
  d.KPAddress2 = 3;
  d.ConfirmationTimeout = 15;
  d.TerminationTimeout = 16;
  d.sz_LinkAddress = 2;
  d.sz_InfObjAddress = 3;
  d.flASDU2 = 0x4000;
  d.sz_ASDUAddress = 2;
  d.indLst = 19;
  d.tu_asdu_addr = 20;
  d.tu_obj_addr = 21;
  d.tu_bit_QU = 0x25;
  d.sz_PrichinaPeredachi = 2;
  d.opros_na_ustr = 24;
  d.select_get = true;
  d.error_tu = true;
  d.exec_get = true;
  d.tek_type_tu_t = 2;
  d.Interval_opros_100 = 26;
  d.Interval_opros_counters_101 = 27;
  d.Interval_opros_address_102 = 28;
  d.Adddres_obj_102 = 29;
  return d;
}

// SetParamDefault writes four fields: LinkAddress becomes 100, sz_InfObjAddress 2 and
// sz_LinkAddress 1, and Name is emptied.
TEST(IecDevice, SetParamDefaultTouchesOnlyItsFourFields) {
  TIecDevice d;
  d.SetParamDefault();
  TIecDevice expected;
  expected.LinkAddress = 100;
  expected.sz_InfObjAddress = 2;
  expected.sz_LinkAddress = 1;
  EXPECT_EQ(Dump(d), Dump(expected));

  // On a fully populated device the same call also clears Name, while every other dumped field
  // keeps its FullSource value.
  TIecDevice named = FullSource();
  named.SetParamDefault();
  TIecDevice expected_named = FullSource();
  expected_named.Name = "";
  expected_named.LinkAddress = 100;
  expected_named.sz_InfObjAddress = 2;
  expected_named.sz_LinkAddress = 1;
  EXPECT_EQ(Dump(named), Dump(expected_named));
}

// SetParam copies only the configuration fields. flASDU2, indLst, the tu_ addresses, the select,
// error and exec flags, tek_type_tu_t and Adddres_obj_102 stay at their defaults.
TEST(IecDevice, SetParamCopiesExactlyTheStationParameters) {
  const TIecDevice src = FullSource();
  TIecDevice d;
  d.SetParam(&src);

  TIecDevice expected;  // the 18 parameters; run-time and unused fields stay zero
  expected.Name = "KP-7";
  expected.LinkAddress = 7;
  expected.LinkTimeOut = 11;
  expected.PollingCycle = 13;
  expected.Retries = 12;
  expected.sz_InfObjAddress = 3;
  expected.sz_LinkAddress = 2;
  expected.sz_ASDUAddress = 2;
  expected.sz_PrichinaPeredachi = 2;
  expected.opros_na_ustr = 24;
  expected.tu_bit_QU = 0x25;  // stored as given
  expected.ConfirmationTimeout = 15;
  expected.TerminationTimeout = 16;
  expected.First_opros = true;
  expected.Interval_opros_100 = 26;
  expected.Interval_opros_counters_101 = 27;
  expected.Interval_opros_address_102 = 28;
  expected.KPAddress2 = 7;  // the source's LinkAddress, not its KPAddress2
  EXPECT_EQ(Dump(d), Dump(expected));

  // With a null source SetParam leaves the device exactly as it was.
  d.SetParam(nullptr);
  EXPECT_EQ(Dump(d), Dump(expected));
  EXPECT_TRUE(d.ParamOk());
  // ParamOk is true after a full copy and false for a fresh device.
  EXPECT_FALSE(TIecDevice().ParamOk());
}

// AddDev copies the template. Changing the template afterwards must not reach the stored devices.
TEST(IecDevice, AddDevStoresAnIndependentCopy) {
  TIecDeviceList list;
  TIecDevice tmpl;
  tmpl.SetParamDefault();
  tmpl.LinkAddress = 7;
  tmpl.KPAddress2 = 3;
  tmpl.Name = "A";
  list.AddDev(&tmpl);
  tmpl.LinkAddress = 8;
  tmpl.Name = "B";
  list.AddDev(&tmpl);

  ASSERT_EQ(list.CountDevice(), 2);
  // The stored KPAddress2 is the template's LinkAddress, 7, not its own 3. This is the same rule
  // SetParam follows.
  EXPECT_EQ(list.GetDev(0)->KPAddress2, 7);
  EXPECT_EQ(list.GetDev(0)->LinkAddress, 7);
  EXPECT_EQ(list.GetDev(0)->Name, "A");
  EXPECT_EQ(list.GetDev(1)->LinkAddress, 8);
  EXPECT_EQ(list.GetDev(1)->Name, "B");
  EXPECT_NE(list.GetDev(0), &tmpl);
}

// GetDev checks its index against the current count and returns null outside 0..count-1.
TEST(IecDevice, GetDevOutOfRangeIsNull) {
  TIecDeviceList list;
  EXPECT_EQ(list.GetDev(0), nullptr);
  TIecDevice tmpl;
  list.AddDev(&tmpl);
  list.AddDev(nullptr);  // a zero device keeps indexes in step with the stations
  EXPECT_EQ(list.CountDevice(), 2);
  // The extreme values check that the bounds test itself cannot overflow.
  for (int32_t ind : {-1, 2, INT32_MIN, INT32_MAX}) EXPECT_EQ(list.GetDev(ind), nullptr) << ind;
  EXPECT_NE(list.GetDev(1), nullptr);
  // After Clear the count is 0, so index 0 is out of range again.
  list.Clear();
  EXPECT_EQ(list.CountDevice(), 0);
  EXPECT_EQ(list.GetDev(0), nullptr);
}

// A pointer taken from GetDev must stay valid while 100 more devices are added. Storage growth
// must not move existing devices.
TEST(IecDevice, DevicesStayInPlaceWhenTheListGrows) {
  TIecDeviceList list;
  TIecDevice tmpl;
  tmpl.LinkAddress = 1;
  list.AddDev(&tmpl);
  PIecDevice first = list.GetDev(0);
  // These run-time fields are set through the pointer. They must still read back after the growth,
  // which proves it is the same object.
  first->select_get = true;
  first->flASDU2 = 0x4000;
  for (int i = 2; i <= 101; ++i) {
    tmpl.LinkAddress = i;
    list.AddDev(&tmpl);
  }
  EXPECT_EQ(list.CountDevice(), 101);
  EXPECT_EQ(list.GetDev(0), first);
  EXPECT_EQ(first->LinkAddress, 1);  // still the same device, readable (ASan)
  EXPECT_TRUE(first->select_get);
  EXPECT_EQ(first->flASDU2, 0x4000u);
  EXPECT_EQ(list.GetDev(100)->LinkAddress, 101);
}

// Change(index, src) runs SetParam on the device at that index and ignores indexes outside the
// list without adding anything.
TEST(IecDevice, ChangeAppliesSetParamInRangeOnly) {
  TIecDeviceList list;
  TIecDevice tmpl;
  list.AddDev(&tmpl);
  PIecDevice d = list.GetDev(0);
  d->flASDU2 = 0x4000;
  d->error_tu = true;
  const TIecDevice src = FullSource();
  list.Change(0, &src);
  EXPECT_EQ(d->Name, "KP-7");
  EXPECT_EQ(d->KPAddress2, 7);
  EXPECT_EQ(d->flASDU2, 0x4000u);  // run-time state untouched
  EXPECT_TRUE(d->error_tu);
  // Index 1 equals the count and -1 is negative. Both are ignored.
  list.Change(1, &src);
  list.Change(-1, &src);
  EXPECT_EQ(list.CountDevice(), 1);
}

// Every protocol number except 104 gets the Master101 set. In that set host, port, timers, window
// sizes and buffer length are left as they were, and only the shared fields are written.
TEST(IecDevice, PrmnDefaults) {
  const std::string host40(40, 'h');
  for (int32_t protocol : {101, 0, 103, 105}) {
    TPrmn p;
    p.Host = "keep";
    p.Port = 2404;
    p.t0 = p.t1 = p.t2 = p.t3 = 1;
    p.kMax = p.wMax = p.ReceiveBufferLength = 2;
    p.LinkAddress1 = 4;
    p.PollingCycle = 5;
    p.prWork1 = 6;
    // For these protocols the host and port arguments are ignored, which the kept "keep" and 2404
    // show.
    SetPrmnDefault(p, protocol, host40, 9999);
    EXPECT_EQ(p.Name, "Master101");
    EXPECT_EQ(p.Host, "keep");
    EXPECT_EQ(p.Port, 2404);
    EXPECT_EQ(p.t0 + p.t1 + p.t2 + p.t3, 4);
    EXPECT_EQ(p.kMax + p.wMax + p.ReceiveBufferLength, 6);
    EXPECT_EQ(p.sz_InfObjAddress, 2);
    EXPECT_EQ(p.sz_LinkAddress, 1);
    EXPECT_EQ(p.sz_ASDUAddress, 1);
    EXPECT_EQ(p.sz_COT, 1);
    EXPECT_EQ(p.RetryCount, 3);
    EXPECT_EQ(p.RetryTimeOut, 2000);
    EXPECT_EQ(p.ConfirmationTimeout, 5000);
    EXPECT_EQ(p.TerminationTimeout, 30000);
    EXPECT_EQ(p.CommonAsduAddress, 3);
    EXPECT_EQ(p.OriginatorAddress, 0);
    EXPECT_FALSE(p.ClockSinhronizationCheck);
    EXPECT_EQ(p.ClockSinhronizationTime, 30);
    EXPECT_EQ(p.LinkAddress1, 4);
    EXPECT_EQ(p.PollingCycle, 5);
    EXPECT_EQ(p.prWork1, 6);
  }

  // Protocol 104 also writes the host, port, timers, window sizes and field widths.
  // OriginatorAddress and ClockSinhronizationCheck are reset by every protocol. LinkAddress1,
  // PollingCycle and prWork1 are never touched.
  TPrmn p;
  p.OriginatorAddress = 9;
  p.ClockSinhronizationCheck = true;
  p.LinkAddress1 = 4;
  p.PollingCycle = 5;
  p.prWork1 = 6;
  SetPrmnDefault(p, 104, host40, 2404);
  EXPECT_EQ(p.Name, "Client104");
  // A 40-character host is cut to its first 32 characters.
  EXPECT_EQ(p.Host, std::string(32, 'h'));
  EXPECT_EQ(p.Port, 2404);
  EXPECT_EQ(p.t0, 30000);
  EXPECT_EQ(p.t1, 15000);
  EXPECT_EQ(p.t2, 10000);
  EXPECT_EQ(p.t3, 20000);
  EXPECT_EQ(p.kMax, 12);
  EXPECT_EQ(p.wMax, 8);
  EXPECT_EQ(p.ReceiveBufferLength, 100);
  EXPECT_EQ(p.sz_InfObjAddress, 3);
  EXPECT_EQ(p.sz_LinkAddress, 0);
  EXPECT_EQ(p.sz_ASDUAddress, 2);
  EXPECT_EQ(p.sz_COT, 2);
  EXPECT_EQ(p.RetryCount, 3);
  EXPECT_EQ(p.RetryTimeOut, 20000);
  EXPECT_EQ(p.ConfirmationTimeout, 5000);
  EXPECT_EQ(p.TerminationTimeout, 30000);
  EXPECT_EQ(p.CommonAsduAddress, 3);
  EXPECT_EQ(p.OriginatorAddress, 0);
  EXPECT_FALSE(p.ClockSinhronizationCheck);
  EXPECT_EQ(p.ClockSinhronizationTime, 30);
  EXPECT_EQ(p.LinkAddress1, 4);
  EXPECT_EQ(p.PollingCycle, 5);
  EXPECT_EQ(p.prWork1, 6);

  // A host shorter than the limit is stored whole.
  SetPrmnDefault(p, 104, "10.0.0.1", 2405);
  EXPECT_EQ(p.Host, "10.0.0.1");
  EXPECT_EQ(p.Port, 2405);
}

TEST(IecDevice, DebugOutAcceptsAnythingAndReturns) {
  // DebugOut must return for an empty text, a very long text and an extreme time value.
  DebugOut(1, "", 0);
  DebugOut(32, std::string(100000, 'x'), 1e300);
  SUCCEED();
}

}  // namespace
