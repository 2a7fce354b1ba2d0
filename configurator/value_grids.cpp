/*
 * Fills the main window's two value grids for one station. layout_value_grids sizes the grids and
 * writes the fixed texts. Then refresh_value_grids (from the polling thread's tag list) or
 * refresh_standby_grids (from the tag table) writes values into those laid-out cells. Every write
 * goes through set_cell, which drops cells outside the grid, so a refresh never grows what the
 * layout made.
 */
#include "configurator/value_grids.h"

#include <algorithm>
#include <mutex>

#include "engine/Arrays_and_varibles.h"
#include "engine/Oprocdevice.h"
#include "engine/u_PJoint.h"
#include "engine/u_TagList.h"
#include "platform/convert.h"
#include "platform/cp1251.h"
#include "platform/date_time.h"
#include "service/Opros_Threads.h"

namespace dravelin {

namespace {

void set_cell(Grid& g, size_t r, size_t c, std::string text) {
  if (r < g.size() && c < g[r].size()) g[r][c] = std::move(text);
}

std::string address_text(int32_t asdu, int32_t ioa) {
  return std::to_string(asdu) + "," + std::to_string(ioa);
}

}  // namespace

void layout_value_grids(int32_t k, Grid& ts, Grid& ti) {
  const bool used = orv::station_row_in_use(k);
  const T_KP* kp = used ? &Station_Table[k] : nullptr;
  const int32_t n_ts = kp ? signal_count(kp->Kol_TS, kp->TS_arr) : 0;
  const int32_t n_ti = kp ? signal_count(kp->Kol_TI, kp->TI_arr) : 0;
  // TS gets the header, the link row, n signals and one spare row (n + 3); TI gets the header, n
  // signals and one spare (n + 2). For example, 4 TS and 2 TI give 7 and 4 rows, and with no
  // station each grid is the header only.
  ts.assign(kp ? static_cast<size_t>(n_ts) + 3 : 1, std::vector<std::string>(kValueTsColumns));
  ti.assign(kp ? static_cast<size_t>(n_ti) + 2 : 1, std::vector<std::string>(kValueTiColumns));
  ts[0] = {"", "Название", "Адрес", "Значение", "Байт качества", "Время"};
  ti[0] = {"", "Название", "Адрес", "Значение (физ.)", "Байт качества", "Значение (инж.)", "Время"};
  if (!kp) return;
  ts[1][1] = "Связь с устройством";
  for (int32_t i = 1; i <= n_ts; ++i) {
    const T_TS& s = kp->TS_arr[static_cast<size_t>(i)];
    ts[static_cast<size_t>(i) + 1][1] = orv::cp1251_to_utf8(s.NameTS);
    ts[static_cast<size_t>(i) + 1][2] = address_text(s.AdrASDU, s.AdrIOA);
  }
  for (int32_t i = 1; i <= n_ti; ++i) {
    const T_TI& s = kp->TI_arr[static_cast<size_t>(i)];
    ti[static_cast<size_t>(i)][1] = orv::cp1251_to_utf8(s.NameTI);
    ti[static_cast<size_t>(i)][2] = address_text(s.AdrASDU, s.AdrIOA);
  }
}

void refresh_value_grids(int32_t k, bool out_to_grid, Grid& ts, Grid& ti, bool hide_stale) {
  if (!orv::station_row_in_use(k)) return;
  int32_t thread = 0, p = 0, popravka = 0;
  bool pereschet = false;
  {
    std::lock_guard lock(Station_Table_Lock);
    thread = Station_Table[k].Nomer_Thread_;
    p = Station_Table[k].NomerPC_in_Thread;
    popravka = Station_Table[k].Popravka_Time;
    pereschet = Station_Table[k].PereschetTI;
  }
  const TOpros_device* dev = Opros_Thread(thread);
  // Connected needs the thread to exist, the station's place p to lie within
  // 1..Kol_Devices_In_Thread of that thread, and no alarm at that place.
  const bool connected =
      dev != nullptr && p >= 1 && p <= dev->Kol_Devices_In_Thread() && !dev->StationAlarm(p);
  {
    std::lock_guard lock(Station_Table_Lock);
    Station_Table[k].Connected = connected;
  }
  set_cell(ts, 1, 3, connected ? "Есть" : "Нет");
  if (dev == nullptr || !ArmSignals) return;

  const TTagSignalList& list = dev->TagSignalList2;
  std::lock_guard lock(list.Lock());
  // r and s count this station's TS and TI tags in list order, so the n-th matching tag fills the
  // n-th signal row. They advance even when a row is not written, which keeps later tags on their
  // own rows.
  size_t r = 0, s = 0;
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TTagSignal* tag = list.GetTag(i);
    if (tag == nullptr) continue;
    const TArmRec* rec = ArmSignals->GetRec(tag->FIndArm);
    // Tags of other stations are skipped; a record belongs to station row k when its station id is
    // k + 1000, so row 3 matches 1003.
    if (rec == nullptr || rec->sstID() != k + 1000) continue;
    int32_t ivalue = 0, quality = 0;
    double fvalue = 0.0;
    orv::TDateTime dt = 0.0;
    tag->GetArmValue(ivalue, quality, fvalue, dt);
    // The time of the value shown: its own, or none; never one left from another value
    // (the main's, before a take-over). Only a station's time tag takes its correction.
    const double correction = tag->Value.TagSU >= 0 ? popravka * One_Hour : 0.0;
    // A time of 1.0 or less counts as none and leaves the cell empty. For example, with
    // Popravka_Time 3 a station time tag is shifted by 3 × One_Hour, which is three hours.
    const std::string time = value_time_text(dt > 1.0 ? dt + correction : 0.0);
    // Not received since the other side had the station: nothing of this side to show.
    const bool hidden = hide_stale && tag->Stale;
    if (rec->st() == stTS) {
      ++r;
      if (!out_to_grid || hidden) continue;
      set_cell(ts, r + 1, 1, orv::cp1251_to_utf8(tag->Name));
      set_cell(ts, r + 1, 2, address_text(tag->FAsduAddress, tag->FObjAddress));
      set_cell(ts, r + 1, 3, std::to_string(ivalue));
      set_cell(ts, r + 1, 4, std::to_string(quality));
      set_cell(ts, r + 1, 5, time);
    } else if (rec->st() == stTIT) {
      ++s;
      if (!out_to_grid || hidden) continue;
      const double eng =
          pereschet ? rec->RawToEng(static_cast<double>(static_cast<int64_t>(fvalue))) : fvalue;
      set_cell(ti, s, 1, orv::cp1251_to_utf8(tag->Name));
      set_cell(ti, s, 2, address_text(tag->FAsduAddress, tag->FObjAddress));
      set_cell(ti, s, 3, orv::FloatToStr(fvalue));
      set_cell(ti, s, 4, std::to_string(quality));
      set_cell(ti, s, 5, orv::FloatToStr(eng));
      set_cell(ti, s, 6, time);
    }
  }
}

void refresh_standby_grids(int32_t k, Grid& ts, Grid& ti,
                           const std::function<bool(int32_t row)>& backed) {
  if (!orv::station_row_in_use(k)) return;
  const T_KP& kp = Station_Table[k];
  // Tag_Table_Lock is held for the whole walk, so each row's value, quality and time are read
  // together.
  std::lock_guard lock(Tag_Table_Lock);
  auto fill = [&](Grid& g, size_t row, int32_t t, size_t value_col, size_t time_col) {
    if (!orv::tag_row_valid(t) || !backed(t)) return;
    const TIndent& tag = Tag_Table[static_cast<size_t>(t)];
    set_cell(g, row, value_col, orv::FloatToStr(TagValue[static_cast<size_t>(t)]));
    if (std::string q = quality_name(tag.Quality); !q.empty()) set_cell(g, row, 4, q);
    set_cell(g, row, time_col, value_time_text(tag.Stamp_DateTime));
  };
  for (int32_t q = 1; q <= kp.Kol_TS; ++q)
    fill(ts, static_cast<size_t>(q) + 1, kp.Nom_OPC_TS + q - 1, 3, 5);
  for (int32_t q = 1; q <= kp.Kol_TI; ++q)
    fill(ti, static_cast<size_t>(q), kp.Nom_OPC_TI + q - 1, 5, 6);
}

std::string quality_name(int32_t quality) {
  switch (quality) {
    case 0:
      return "QUALITY_BAD";
    case 192:
      return "QUALITY_GOOD";
    case 20:
      return "_LAST_KNOWN";
    case 216:
      return "_LOCAL_OVERRIDE";
    case 28:
      return "_OUT_OF_SERVICE";
    default:
      return "";
  }
}

std::string grid_time_text(double dt) {
  return orv::FormatDateTime("dd.mm.yyyy hh:nn:ss.zzz", dt);
}

std::string value_time_text(double dt) {
  return dt > 1.0 ? grid_time_text(dt) : "";
}

}  // namespace dravelin
