/*
 * Turns the station dialog's form into rows of the global Station_Table and back, and runs add,
 * change, delete and copy on that table. prepare_form reads a row into a StationForm, form_problem
 * checks a form and the table totals it would give, and fill_row writes a form into a row. Each
 * table operation takes a Snapshot of the rows it touches and of Station_Count, edits the table,
 * then saves through save_configuration. When the save returns an error it puts the snapshot back,
 * so the table and the written files stay in step.
 */
#include "configurator/station/station_editing.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "configurator/station/text_rules.h"
#include "platform/convert.h"
#include "platform/cp1251.h"
#include "service/Iec101_Cfg.h"
#include "service/Tag_Numbering.h"

namespace dravelin {

namespace {

using orv::cp1251_from_utf8;
using orv::cp1251_to_utf8;

// Rows of the table and the count, to put back when a save fails.
class Snapshot {
 public:
  // Only rows that station_row_valid accepts are copied, so a row number it rejects is skipped and
  // restore leaves that row as it is; the count is taken here, before any edit.
  explicit Snapshot(std::initializer_list<int32_t> rows) : count_(Station_Count.load()) {
    for (int32_t r : rows) {
      if (orv::station_row_valid(r)) rows_.emplace_back(r, Station_Table[r]);
    }
  }
  void restore() {
    // The stored copies are moved out, so a second restore would write moved-from rows rather than
    // the old ones.
    for (auto& [r, kp] : rows_) Station_Table[r] = std::move(kp);
    Station_Count = count_;
  }

 private:
  int32_t count_;
  std::vector<std::pair<int32_t, T_KP>> rows_;
};

// The caller's edits must already be in the table when this runs; on an error the table is put
// back before the error is handed on.
std::string saved_or_restored(Snapshot& snap) {
  std::string error = save_configuration();
  if (!error.empty()) snap.restore();
  return error;
}

std::string number_text(int32_t v) {
  return std::to_string(v);
}

// A cell counts as filled only when it holds something other than "0", so a TU address of 0 reads
// as no address.
bool filled(const std::string& cell) {
  return !cell.empty() && cell != "0";
}

int32_t cell_int(const std::vector<std::string>& row, int c) {
  return orv::StrToIntDef(row[static_cast<size_t>(c)], 0);
}

// Parses with '.' as the decimal separator; a cell that does not parse gives 0.0.
double cell_float(const std::vector<std::string>& row, int c) {
  double d = 0.0;
  return orv::TryStrToFloat(row[static_cast<size_t>(c)], '.', d) ? d : 0.0;
}

// Position of the text in tu_type_texts, which is the value stored in Type_TU; a text not in the
// list gives 0.
int32_t tu_type_index(const std::string& text) {
  const auto& texts = tu_type_texts();
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<int32_t>(i);
  }
  return 0;
}

// Grows both grids to at least kFreshRows rows and rewrites the header row. It then empties
// columns 1 onward of rows 1..kFreshRows-1; column 0 and any rows past those stay as they were.
void write_headers(StationForm& f) {
  resize_grid(f.ts, std::max<int>(static_cast<int>(f.ts.size()), kFreshRows), kTsColumns);
  resize_grid(f.ti, std::max<int>(static_cast<int>(f.ti.size()), kFreshRows), kTiColumns);
  f.ts[0] = ts_header();
  f.ti[0] = ti_header();
  for (int r = 1; r < kFreshRows; ++r) {
    for (int c = 1; c < kTsColumns; ++c) f.ts[r][c].clear();
    for (int c = 1; c < kTiColumns; ++c) f.ti[r][c].clear();
  }
}

// Named rows of a table.
int32_t named_rows(const Grid& g) {
  // A row counts when it is non-empty and its name column (1) is non-empty, the rows fill_row
  // would store, so the totals match what would be saved.
  int32_t n = 0;
  for (size_t r = 1; r < g.size(); ++r) {
    if (!g[r].empty() && !g[r][1].empty()) ++n;
  }
  return n;
}

}  // namespace

// A fresh form has kFreshRows rows per table, with the header in row 0 and empty data rows.
StationForm::StationForm() {
  resize_grid(ts, kFreshRows, kTsColumns);
  resize_grid(ti, kFreshRows, kTiColumns);
  ts[0] = ts_header();
  ti[0] = ti_header();
}

// A row above Station_Count, or not valid, becomes a new station named after n, with both tables
// cut back to kFreshRows rows; the other fields keep what the form held. Example: n = 4 with three
// stations gives "IEC101_4".
void prepare_form(StationForm& f, int32_t n) {
  if (n < 1) return;
  write_headers(f);
  if (n > Station_Count.load() || !orv::station_row_valid(n)) {
    f.name = "IEC101_" + number_text(n);
    resize_grid(f.ts, kFreshRows, kTsColumns);
    resize_grid(f.ti, kFreshRows, kTiColumns);
    return;
  }
  const T_KP& kp = Station_Table[n];
  const TIecDeviceVV& vv = kp.IecDeviceVV;
  f.name = cp1251_to_utf8(kp.NameKP);
  f.comport = cp1251_to_utf8(vv.ComPort);
  f.speed = number_text(vv.BaudRate);
  f.parity = cp1251_to_utf8(vv.Parity);
  f.link_address = vv.LinkAddress;
  // The stored sizes count from 1 and the list controls from 0, so a stored sz_InfObjAddress of 3
  // becomes list index 2; fill_row adds the 1 back.
  f.sz_link_index = vv.sz_LinkAddress - 1;
  f.sz_obj_index = vv.sz_InfObjAddress - 1;
  f.sz_asdu_index = vv.sz_ASDUAddress - 1;
  f.sz_cause_index = vv.sz_PrichinaPeredachi - 1;
  f.bit_qu = vv.bit_QU;
  f.opros_na_ustr = vv.opros_na_ustr;
  f.use_tcp = kp.RTU_TCP == 1;
  f.tcp_port = kp.PortTCP;
  f.virtual_com = vv.Virtual_com;
  f.opros_100 = vv.Interval_opros_100;
  f.opros_101 = vv.Interval_opros_counters_101;
  f.opros_102 = vv.Interval_opros_address_102;
  f.pereschet = kp.PereschetTI;
  f.time_to_opc = kp.Time_To_OPC;
  f.popravka = kp.Popravka_Time;
  f.asdu_adr = kp.ASDU_Adr;
  f.polling_cycle = vv.PollingCycle;
  f.link_timeout = vv.LinkTimeOut;
  f.retries = vv.Retries;
  f.confirmation_timeout = vv.ConfirmationTimeout;
  f.termination_timeout = vv.TerminationTimeout;
  // These four come from global cnf.ini settings, not from the row, so every station shows the
  // same values.
  f.use_web = UseWebServer.load();
  f.port_web = Port_WebServ.load();
  f.timeout = Timeout_Merc230.load();
  f.save_obmen = Save_Obmen_v_File.load();

  // The grid gets as many data rows as signal_count returns, plus the header; a station with 0
  // signals ends with the header row only.
  const int32_t n_ts = signal_count(kp.Kol_TS, kp.TS_arr);
  resize_grid(f.ts, n_ts + 1, kTsColumns);
  for (int32_t i = 1; i <= n_ts; ++i) {
    const T_TS& s = kp.TS_arr[static_cast<size_t>(i)];
    auto& row = f.ts[static_cast<size_t>(i)];
    row.assign(kTsColumns, "");
    row[1] = cp1251_to_utf8(s.NameTS);
    row[2] = number_text(s.AdrASDU);
    row[3] = number_text(s.AdrIOA);
    row[5] = number_text(s.AdrASDU_TU);
    row[6] = number_text(s.AdrIOA_TU);
    // The TU type text is shown only when both TU addresses are nonzero and Type_TU indexes
    // tu_type_texts; otherwise the cell stays empty.
    if (filled(row[5]) && filled(row[6]) && s.Type_TU >= 0 &&
        s.Type_TU < static_cast<int32_t>(tu_type_texts().size()))
      row[kTuTypeColumn] = tu_type_texts()[static_cast<size_t>(s.Type_TU)];
  }
  const int32_t n_ti = signal_count(kp.Kol_TI, kp.TI_arr);
  resize_grid(f.ti, n_ti + 1, kTiColumns);
  for (int32_t i = 1; i <= n_ti; ++i) {
    const T_TI& s = kp.TI_arr[static_cast<size_t>(i)];
    auto& row = f.ti[static_cast<size_t>(i)];
    row.assign(kTiColumns, "");
    row[1] = cp1251_to_utf8(s.NameTI);
    row[2] = number_text(s.AdrASDU);
    row[3] = number_text(s.AdrIOA);
    row[5] = orv::FloatToStr(s.Min_TM_Diap);
    row[6] = orv::FloatToStr(s.Max_TM_Diap);
    row[7] = orv::FloatToStr(s.Min_Eng_Diap);
    row[8] = orv::FloatToStr(s.Max_Eng_Diap);
  }
}

// Runs after prepare_form on a new row. The form's timeout is replaced only when the global one
// exceeds 11; a global 5, for example, leaves the form's 60.
void prepare_new_station(StationForm& f) {
  f.save_obmen = Save_Obmen_v_File.load();
  f.use_web = UseWebServer.load();
  f.port_web = Port_WebServ.load();
  if (Timeout_Merc230.load() > 11) f.timeout = Timeout_Merc230.load();
  f.opros_na_ustr = 10;
  f.tcp_port = 32100;
  f.use_tcp = false;
  f.virtual_com = false;
}

// Resets only the link and serial fields listed here; the name, tables, TCP and cnf.ini fields
// stay. An sz_obj_index of 1 selects the second list entry.
void form_defaults(StationForm& f) {
  f.polling_cycle = 1000;
  f.link_address = 1;
  f.link_timeout = 1000;
  f.retries = 3;
  f.confirmation_timeout = 3000;
  f.termination_timeout = 5000;
  f.sz_obj_index = 1;
  f.sz_link_index = 0;
  f.comport = "/dev/ttyS0";
  f.speed = "9600";
  f.parity = 'N';  // a char: GCC 12 warns falsely (-Wrestrict) on a one-letter literal
}

// The first failure found is returned. The checks run in order: station name, every cell of the
// indication table and then the measured-value table, the port, parity and speed texts, the TCP
// port, and last the totals. Column 1 of each table uses the signal name rules and the other
// columns use text_problem.
std::string form_problem(const StationForm& f, int32_t n) {
  if (std::string p = station_name_problem(f.name); !p.empty()) return "Имя устройства " + p;
  for (const auto* g : {&f.ts, &f.ti}) {
    for (size_t r = 1; r < g->size(); ++r) {
      const auto& row = (*g)[r];
      for (size_t c = 1; c < row.size(); ++c) {
        const std::string p = c == 1 ? signal_name_problem(row[c]) : text_problem(row[c]);
        if (!p.empty()) {
          return std::string(g == &f.ts ? "Телесигнал" : "Телеизмерение") + " в строке " +
                 std::to_string(r) + ": \"" + row[c] + "\" " + p;
        }
      }
    }
  }
  for (const std::string* t : {&f.comport, &f.parity, &f.speed}) {
    if (std::string p = text_problem(*t); !p.empty()) return "\"" + *t + "\" " + p;
  }
  if (f.tcp_port < 1 || f.tcp_port > 65535)
    return "TCP порт " + std::to_string(f.tcp_port) + " вне диапазона 1..65535";

  // Totals with this form in place of row n.
  int64_t records = named_rows(f.ts) + named_rows(f.ti);
  // Each station takes its signals plus 2 tag rows, and the whole table takes 2 more. Example:
  // this form with 5 named indications and 3 measured values, plus one other station with 10
  // signals, gives 18 records and 8+2+2+10+2 = 24 rows.
  int64_t rows = records + 2 + 2;
  const int32_t count = Station_Count.load();
  for (int32_t k = 1; k <= count; ++k) {
    // Skipping row n lets the form stand in for the stored station; when n is above the count
    // nothing is skipped, so the form counts as an extra station.
    if (k == n) continue;
    records += Station_Table[k].Kol_TS + Station_Table[k].Kol_TI;
    rows += Station_Table[k].Kol_TS + Station_Table[k].Kol_TI + 2;
  }
  if (records > Max_Arm_Signals)
    return "Слишком много сигналов: " + std::to_string(records) + " (не более " +
           std::to_string(Max_Arm_Signals) + ")";
  if (rows > Max_Tags)
    return "Слишком много тегов: " + std::to_string(rows) + " (не более " +
           std::to_string(Max_Tags) + ")";
  return "";
}

// Fields the form does not hold, such as the IP and the numbering, keep the row's values. use_web
// and port_web go straight into the globals.
void fill_row(T_KP& kp, int32_t n, const StationForm& f) {
  TIecDeviceVV& vv = kp.IecDeviceVV;
  kp.NameKP = cp1251_from_utf8(f.name);
  vv.Name = kp.NameKP;
  vv.ComPort = cp1251_from_utf8(f.comport);
  vv.BaudRate = orv::StrToIntDef(f.speed, 9600);
  vv.Parity = cp1251_from_utf8(f.parity);
  vv.LinkAddress = f.link_address;
  vv.sz_LinkAddress = f.sz_link_index + 1;
  vv.sz_InfObjAddress = f.sz_obj_index + 1;
  vv.sz_ASDUAddress = f.sz_asdu_index + 1;
  vv.sz_PrichinaPeredachi = f.sz_cause_index + 1;
  vv.bit_QU = f.bit_qu;
  // A poll count below 1 is stored as 10.
  vv.opros_na_ustr = f.opros_na_ustr < 1 ? 10 : f.opros_na_ustr;
  kp.RTU_TCP = f.use_tcp ? 1 : 0;
  kp.PortTCP = f.tcp_port;
  vv.Virtual_com = f.virtual_com;
  vv.Interval_opros_100 = f.opros_100;
  vv.Interval_opros_counters_101 = f.opros_101;
  vv.Interval_opros_address_102 = f.opros_102;
  kp.PereschetTI = f.pereschet;
  kp.Time_To_OPC = f.time_to_opc;
  kp.Popravka_Time = f.popravka;
  kp.ASDU_Adr = f.asdu_adr;
  vv.PollingCycle = f.polling_cycle;
  vv.LinkTimeOut = f.link_timeout;
  vv.Retries = f.retries;
  vv.ConfirmationTimeout = f.confirmation_timeout;
  vv.TerminationTimeout = f.termination_timeout;
  UseWebServer = f.use_web;
  Port_WebServ = f.port_web;

  kp.Kol_TS = 0;
  // Entry 0 is an empty placeholder, so signals sit at 1..Kol_TS. Rows shorter than the full
  // column count or without a name are dropped, and the rest are renumbered without gaps.
  kp.TS_arr.assign(1, T_TS{});
  for (size_t r = 1; r < f.ts.size(); ++r) {
    const auto& row = f.ts[r];
    if (row.size() < kTsColumns || row[1].empty()) continue;
    ++kp.Kol_TS;
    T_TS s;
    s.NomerKP = n;
    s.NameKP = kp.NameKP;
    s.NameTS = cp1251_from_utf8(row[1]);
    s.AdrASDU = cell_int(row, 2);
    s.AdrIOA = cell_int(row, 3);
    s.AdrASDU_TU = cell_int(row, 5);
    s.AdrIOA_TU = cell_int(row, 6);
    s.Type_TU = tu_type_index(row[kTuTypeColumn]);
    kp.TS_arr.push_back(std::move(s));
  }
  // After the loop TS_arr holds Kol_TS + 1 entries, and the resize adds 20 empty ones behind them.
  // Example: 3 signals give a size of 24.
  kp.TS_arr.resize(static_cast<size_t>(kp.Kol_TS) + 21);
  kp.Kol_TI = 0;
  kp.TI_arr.assign(1, T_TI{});
  for (size_t r = 1; r < f.ti.size(); ++r) {
    const auto& row = f.ti[r];
    if (row.size() < kTiColumns || row[1].empty()) continue;
    ++kp.Kol_TI;
    T_TI s;
    s.NomerKP = n;
    s.NameKP = kp.NameKP;
    s.NameTI = cp1251_from_utf8(row[1]);
    s.AdrASDU = cell_int(row, 2);
    s.AdrIOA = cell_int(row, 3);
    s.Min_TM_Diap = cell_float(row, 5);
    s.Max_TM_Diap = cell_float(row, 6);
    s.Min_Eng_Diap = cell_float(row, 7);
    s.Max_Eng_Diap = cell_float(row, 8);
    kp.TI_arr.push_back(std::move(s));
  }
  kp.TI_arr.resize(static_cast<size_t>(kp.Kol_TI) + 21);
}

// Compares the count with kAddLimit before any row is added; at 32 stations both texts refuse, and
// only their wording differs.
std::string add_refusal(bool from_menu) {
  if (Station_Count.load() < kAddLimit) return "";
  return from_menu ? "Эта программа работает только с 32 IP адресами."
                   : "Эта программа работает только с 32 КП.";
}

// Copying uses Max_Devices as its limit, not kAddLimit.
std::string copy_refusal() {
  if (Station_Count.load() < Max_Devices) return "";
  return "Эта версия только на " + std::to_string(Max_Devices) + " контроллеров";
}

// The new station goes into row Station_Count + 1, and the count rises only after the row is
// filled. The snapshot holds that row's prior content and the old count in case the save fails.
std::string add_station(const StationForm& f) {
  if (std::string r = add_refusal(false); !r.empty()) return r;
  const int32_t n = Station_Count.load() + 1;
  Snapshot snap{n};
  fill_row(Station_Table[n], n, f);
  Station_Count = n;
  return saved_or_restored(snap);
}

// A row not in use is left alone, and "" is returned as if it had been saved.
std::string change_station(int32_t n, const StationForm& f) {
  if (!orv::station_row_in_use(n)) return "";
  Snapshot snap{n};
  fill_row(Station_Table[n], n, f);
  return saved_or_restored(snap);
}

// The last row moves into the gap and the count drops by one, so rows stay packed from 1; the
// snapshot keeps both rows. Example: deleting row 2 of 4 copies row 4 into row 2 and leaves the
// count at 3.
std::string delete_station(int32_t n) {
  const int32_t last = Station_Count.load();
  if (!orv::station_row_in_use(n)) return "";
  Snapshot snap{n, last};
  if (n != last) Station_Table[n] = Station_Table[last];
  Station_Count = last - 1;
  return saved_or_restored(snap);
}

// Builds the copy field by field in a fresh T_KP, so fields not listed keep T_KP's defaults. Each
// signal array gets Kol + 21 entries, and signals 1..Kol are copied, stopping early if the source
// array is shorter.
std::string copy_station(int32_t n, const std::function<int()>& random_0_198) {
  if (!orv::station_row_in_use(n)) return "";
  if (std::string r = copy_refusal(); !r.empty()) return r;
  const int32_t m = Station_Count.load() + 1;
  Snapshot snap{m};
  const T_KP& src = Station_Table[n];
  T_KP copy;
  // Example: a source named "KP1" with a random value of 42 gives "KP1_copy_42".
  copy.NameKP = src.NameKP + "_copy_" + std::to_string(random_0_198());
  copy.IP = src.IP;
  copy.Port = src.Port;
  copy.Nom_OPC_Alarm = src.Nom_OPC_Alarm;
  copy.ASDU_Adr = src.ASDU_Adr;
  copy.Kol_TI = src.Kol_TI;
  copy.Kol_TS = src.Kol_TS;
  copy.TI_arr.resize(static_cast<size_t>(std::max(src.Kol_TI, 0)) + 21);
  copy.TS_arr.resize(static_cast<size_t>(std::max(src.Kol_TS, 0)) + 21);
  for (int32_t i = 1; i <= src.Kol_TI && i < static_cast<int32_t>(src.TI_arr.size()); ++i)
    copy.TI_arr[static_cast<size_t>(i)] = src.TI_arr[static_cast<size_t>(i)];
  for (int32_t i = 1; i <= src.Kol_TS && i < static_cast<int32_t>(src.TS_arr.size()); ++i)
    copy.TS_arr[static_cast<size_t>(i)] = src.TS_arr[static_cast<size_t>(i)];
  copy.PereschetTI = src.PereschetTI;
  copy.Time_To_OPC = src.Time_To_OPC;
  copy.Popravka_Time = src.Popravka_Time;
  copy.IecDeviceVV = src.IecDeviceVV;
  copy.RTU_TCP = src.RTU_TCP;
  copy.PortTCP = src.PortTCP;
  Station_Table[m] = std::move(copy);
  Station_Count = m;
  return saved_or_restored(snap);
}

std::string config_path() {
  return Program_Dir() + "iec101.cfg";
}

// Any std::exception from the writer becomes a message, with its text converted from Windows-1251.
std::string save_configuration() {
  try {
    Write_Iec101_Cfg(config_path(), "");
    return "";
  } catch (const std::exception& e) {
    return "Ошибка записи конфигурации: " + cp1251_to_utf8(e.what());
  }
}

// Sums the signals of rows 1..Station_Count, the same sum that form_problem compares with
// Max_Arm_Signals.
int64_t signal_records() {
  int64_t n = 0;
  for (int32_t k = 1; k <= Station_Count.load(); ++k)
    n += Station_Table[k].Kol_TS + Station_Table[k].Kol_TI;
  return n;
}

int64_t numbered_rows() {
  // The stations' rows, then one unused row and "lifebit".
  return orv::Numbered_Row_Count() + 2;
}

}  // namespace dravelin
