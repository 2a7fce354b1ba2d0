#pragma once
// Shared by the web suites, the browser check and the page benchmark: a temporary program
// folder, and stations, lines, signal records and tags laid out as the start procedure lays
// them, with values stored the way the polling thread stores them. No test framework in here.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "engine/Oprocdevice.h"
#include "engine/u_PJoint.h"
#include "engine/u_TagList.h"
#include "engine/u_TypeIdent.h"
#include "platform/file_system.h"
#include "service/Http_Request.h"
#include "service/Opros_Threads.h"
#include "tag_value.h"

namespace orv::web_test {

// A fresh folder that stands for the program's folder (Program_Path points into it) while the
// object lives; with web_source, a copy of that "web" folder inside.
class ProgramDir {
 public:
  explicit ProgramDir(const std::string& web_source = "") {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-web-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl + "/";
    Program_Path = dir_ + "Orvastel";
    if (!web_source.empty()) {
      std::error_code ec;
      std::filesystem::copy(web_source, dir_ + "web", std::filesystem::copy_options::recursive, ec);
    }
  }
  ~ProgramDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  ProgramDir(const ProgramDir&) = delete;
  ProgramDir& operator=(const ProgramDir&) = delete;

  bool ok() const { return !dir_.empty(); }
  // Program_Path into the folder again (after a reset of the tables).
  void use() const { Program_Path = dir_ + "Orvastel"; }
  // With the final "/".
  const std::string& path() const { return dir_; }
  void write(const std::string& name, std::string_view bytes, mode_t mode = 0644) const {
    orv::write_file_atomic(dir_ + name, bytes, mode);
  }
  std::string read(const std::string& name) const {
    std::string s;
    orv::read_file(dir_ + name, s);
    return s;
  }

 private:
  std::string dir_;
};

// Back to a blank process as far as the pages go (the HTTP server stopped first).
inline void reset_web_tables() {
  Stop_Web_Server(0);
  for (auto& line : Opros_Threads) line.reset();
  Reset_Global_Tables();
  if (!TypeIdentList) TypeIdentList = std::make_unique<TTypeIdentList>();
  if (!TagCategoryList1) TagCategoryList1 = std::make_unique<TTagCategoryList>(1);
  if (!TagCategoryList2) TagCategoryList2 = std::make_unique<TTagCategoryList>(2);
  ArmSignals = std::make_unique<TArmSignals>();
  Reconfigure_Requested = false;
}

struct StationDef {
  std::string name;  // Windows-1251
  int32_t line = 1;
  std::vector<std::string> ti;  // names of the measured values, in configured order
  std::vector<std::string> ts;  // names of the indications
  bool pereschet = false;
  bool time_to_opc = false;
  int32_t popravka = 0;
  bool connected = true;
  // Raw and engineering ranges of every measured value (none when raw_max <= raw_min).
  double raw_min = 0, raw_max = 0, eng_min = 0, eng_max = 0;
  // Link settings shown by the station table.
  std::string port = "/dev/ttyS0";
  std::string parity = "E";
  int32_t baud = 9600;
};

// A tag in its line's list.
struct TagRef {
  int32_t line = 0;
  int32_t index = -1;
};

// Station k gets link address and CA k; indication n the object address n, measured value n
// the object address 100 + n. Records are added per station: indications, then measured
// values, with sstID 1000 + k.
class WebPlant {
 public:
  int32_t add_station(const StationDef& def) {
    const int32_t k = ++stations_;
    T_KP& kp = Station_Table[k];
    kp.NameKP = def.name;
    kp.ASDU_Adr = k;
    kp.Kol_TS = static_cast<int32_t>(def.ts.size());
    kp.Kol_TI = static_cast<int32_t>(def.ti.size());
    kp.PereschetTI = def.pereschet;
    kp.Time_To_OPC = def.time_to_opc;
    kp.Popravka_Time = def.popravka;
    kp.Connected = def.connected;
    kp.Nomer_Thread_ = def.line;
    kp.IecDeviceVV.ComPort = def.port;
    kp.IecDeviceVV.Parity = def.parity;
    kp.IecDeviceVV.BaudRate = def.baud;
    kp.IecDeviceVV.LinkAddress = k;
    kp.IecDeviceVV.sz_LinkAddress = 1;
    kp.IecDeviceVV.sz_ASDUAddress = 2;
    kp.IecDeviceVV.sz_InfObjAddress = 2;
    kp.IecDeviceVV.sz_PrichinaPeredachi = 1;
    kp.IecDeviceVV.bit_QU = 0;
    TOpros_device& line = line_of(def.line);
    T_KP_thred rec;
    rec.NameKP = def.name;
    rec.IecDeviceVV = kp.IecDeviceVV;
    line.AddStation(rec);
    kp.NomerPC_in_Thread = line.Kol_Devices_In_Thread();
    kp.NomerPC = k;
    for (size_t n = 1; n <= def.ts.size(); ++n) {
      const int32_t rec_index = add_record(k, stTS, def.ts[n - 1], k, static_cast<int32_t>(n));
      ts_[{k, static_cast<int32_t>(n)}] =
          add_tag(def.line, k, tcn_TS, def.ts[n - 1], k, static_cast<int32_t>(n), rec_index);
    }
    for (size_t n = 1; n <= def.ti.size(); ++n) {
      PTTitBound bound;
      if (def.raw_max > def.raw_min) {
        bound = std::make_unique<TTitBound>(true, def.raw_min, def.raw_max, def.eng_min,
                                            def.eng_max, 0, 0, 0, 0);
      }
      const int32_t ioa = 100 + static_cast<int32_t>(n);
      const int32_t rec_index = add_record(k, stTIT, def.ti[n - 1], k, ioa, std::move(bound));
      ti_[{k, static_cast<int32_t>(n)}] =
          add_tag(def.line, k, tcn_TIT, def.ti[n - 1], k, ioa, rec_index);
    }
    return k;
  }

  // A signal record of station k; its index.
  int32_t add_record(int32_t k, SignalType kind, const std::string& name, int32_t asdu, int32_t ioa,
                     PTTitBound bound = nullptr) {
    PArmRec rec = ArmSignals->AddRec(1000 + k, kind, name, 0);
    rec->SetParam(1, "", asdu, ioa, 0, 0, std::move(bound), k);
    return ArmSignals->Count() - 1;
  }

  // A tag in a line's list referring to record rec_index.
  TagRef add_tag(int32_t line_no, int32_t k, TagCategName category, const std::string& name,
                 int32_t asdu, int32_t ioa, int32_t rec_index) {
    TTagSignal tag;
    tag.SetParam(k, asdu, ioa, name, TagCategoryList1->GetPtc(category), rec_index);
    TTagSignalList& list = line_of(line_no).TagSignalList2;
    TagRef ref;
    ref.line = line_no;
    if (list.AddTag(&tag)) ref.index = list.Count() - 1;
    return ref;
  }

  // Station_Count and the lines handed over as polling threads (never started).
  void finish() {
    Station_Count = stations_;
    int32_t count = 0;
    for (auto& [n, line] : lines_) {
      line->Number_of_Thread = n;
      count = std::max(count, n);
      Opros_Threads[static_cast<size_t>(n)] = std::move(line);
    }
    lines_.clear();
    Thread_Count = count;
  }

  TagRef ti(int32_t k, int32_t n) const { return find(ti_, k, n); }
  TagRef ts(int32_t k, int32_t n) const { return find(ts_, k, n); }

 private:
  using Key = std::pair<int32_t, int32_t>;

  TOpros_device& line_of(int32_t n) {
    auto& line = lines_[n];
    if (!line) line = std::make_unique<TOpros_device>();
    return *line;
  }
  static TagRef find(const std::map<Key, TagRef>& m, int32_t k, int32_t n) {
    const auto it = m.find({k, n});
    return it == m.end() ? TagRef{} : it->second;
  }

  int32_t stations_ = 0;
  std::map<int32_t, std::unique_ptr<TOpros_device>> lines_;
  std::map<Key, TagRef> ti_, ts_;
};

// Stores a received value in the tag, as the decoder leaves it.
inline void set_value(const TagRef& ref, TagCategName detailed, std::vector<uint8_t> bytes,
                      uint8_t quality, orv::TDateTime dt, int8_t summer = 0) {
  orv::test::store_tag_value(ref.line, ref.index, detailed, bytes, quality, dt, summer);
}

}  // namespace orv::web_test
