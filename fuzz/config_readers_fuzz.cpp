// Arbitrary bytes as "iec101.cfg", "iec101kp.cfg" and "cnf.ini". A line "#kp" splits the input:
// the bytes before it go to "iec101.cfg", those after it to "iec101kp.cfg"; without it both
// files get all the bytes. A reader may refuse a file with its configuration error; anything
// else, a broken table or a file written by us that does not read back the same, is a finding.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/Arrays_and_varibles.h"
#include "platform/file_system.h"
#include "service/Cnf_Ini.h"
#include "service/Iec101_Cfg.h"
#include "service/Upload_Check.h"

namespace {

void remove_program_dir();

// A program directory of our own, on tmpfs when there is one (the writers fsync).
const std::string& program_dir() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string& dir = *new std::string([] {
    std::string tmpl = orv::directory_exists("/dev/shm") ? "/dev/shm/orv-cfg-fuzz-XXXXXX"
                                                         : "/tmp/orv-cfg-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit(remove_program_dir);
    return tmpl + "/";
  }());
  return dir;
}

void remove_program_dir() {
  std::error_code ec;
  std::filesystem::remove_all(program_dir(), ec);
}

void put_file(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

std::string get_file(const std::string& path) {
  std::string s;
  if (!orv::read_file(path, s)) std::abort();
  return s;
}

// What the readers fill, back to the process-start values (the tag table is not touched, and
// resetting all of it every run would slow the search down).
void fresh_tables() {
  static bool first = true;
  if (first) {
    Reset_Global_Tables();
    first = false;
  }
  for (auto& row : Station_Table) row = T_KP{};
  Station_Count = 0;
  OPC_UA_use = OPC_UA_writable = OPC_UA_by_pwd = OPC_UA_Control_podkl = false;
  OPC_UA_Port = OPC_UA_Timeout_of_control = 0;
  OPC_UA_username.clear();
  OPC_UA_password.clear();
  Program_Path = program_dir() + "Orvastel";
}

void check(bool ok) {
  if (!ok) std::abort();
}

// Every count within its table and every used signal within its array.
void check_tables() {
  const int32_t n = Station_Count;
  check(n >= 0 && n <= Max_Devices);
  int64_t signals = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const T_KP& kp = Station_Table[i];
    check(kp.Kol_TS >= 0 && (kp.Kol_TS == 0 || static_cast<size_t>(kp.Kol_TS) < kp.TS_arr.size()));
    check(kp.Kol_TI >= 0 && (kp.Kol_TI == 0 || static_cast<size_t>(kp.Kol_TI) < kp.TI_arr.size()));
    signals += kp.Kol_TS + kp.Kol_TI;
  }
  check(signals <= Max_Arm_Signals);
}

void fuzz_iec101(const uint8_t* data, size_t size) {
  const std::string dir = program_dir();
  const std::string cfg = dir + "iec101.cfg";
  const std::string kp = dir + "iec101kp.cfg";
  fresh_tables();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kMarker = "\n#kp\n";
  if (const size_t at = bytes.find(kMarker); at != std::string_view::npos) {
    put_file(cfg, data, at + 1);
    put_file(kp, data + at + kMarker.size(), size - at - kMarker.size());
  } else {
    put_file(cfg, data, size);
    put_file(kp, data, size);
  }
  // Files that the upload check lets through, the start-up reads.
  bool accepted = true;
  try {
    orv::check_config_upload("iec101.cfg", get_file(cfg), dir);
    orv::check_config_upload("iec101kp.cfg", get_file(kp), dir);
  } catch (const orv::EConfigError&) {
    accepted = false;
  }
  try {
    Read_Iec101_Cfg(cfg, "");
  } catch (const orv::EConfigError&) {
    check(!accepted);
    check_tables();
    return;
  }
  check_tables();

  // What the writer accepts must read back to a text it writes again byte for byte.
  try {
    Write_Iec101_Cfg(cfg, "");
  } catch (const std::invalid_argument&) {
    return;
  }
  const std::string cfg1 = get_file(cfg);
  const std::string kp1 = get_file(kp);
  fresh_tables();
  Read_Iec101_Cfg(cfg, "");  // a configuration error here is a finding too
  check_tables();
  Write_Iec101_Cfg(cfg, "");
  check(get_file(cfg) == cfg1);
  check(get_file(kp) == kp1);
}

void fuzz_cnf_ini(const uint8_t* data, size_t size) {
  const std::string path = program_dir() + "cnf.ini";
  put_file(path, data, size);
  const TCnfIni s = Read_Cnf_Ini_Settings(path);
  try {
    Write_Cnf_Ini(path, s);
  } catch (const std::invalid_argument&) {
    return;
  }
  const TCnfIni r = Read_Cnf_Ini_Settings(path);
  check(r.UseWebServer == s.UseWebServer && r.Port_WebServ == s.Port_WebServ &&
        r.Timeout_Merc230 == s.Timeout_Merc230 && r.Save_Obmen_v_File == s.Save_Obmen_v_File &&
        r.pwd == s.pwd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_iec101(data, size);
  fuzz_cnf_ini(data, size);
  return 0;
}
