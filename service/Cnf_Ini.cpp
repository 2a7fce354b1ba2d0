#include "service/Cnf_Ini.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "engine/Arrays_and_varibles.h"
#include "platform/errors.h"
#include "platform/ini_file.h"

namespace {

constexpr const char* kUseWebServer = "UseWebServer";
constexpr const char* kPort_WebServ = "Port_WebServ";
constexpr const char* kTimeout_Merc230 = "Timeout_Merc230";
constexpr const char* kSave_Obmen_v_File = "Save_Obmen_v_File";
constexpr const char* kPwd = "pwd";

bool is_blank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

}  // namespace

std::string Cnf_Ini_Path() {
  return Program_Dir() + "cnf.ini";
}

TCnfIni Read_Cnf_Ini_Settings(const std::string& path) {
  const orv::IniFile ini(path);
  const TCnfIni def;
  TCnfIni s;
  s.UseWebServer = ini.ReadBool(kUseWebServer, kUseWebServer, def.UseWebServer);
  s.Port_WebServ = ini.ReadInteger(kPort_WebServ, kPort_WebServ, def.Port_WebServ);
  s.Timeout_Merc230 = ini.ReadInteger(kTimeout_Merc230, kTimeout_Merc230, def.Timeout_Merc230);
  s.Save_Obmen_v_File = ini.ReadBool(kSave_Obmen_v_File, kSave_Obmen_v_File, def.Save_Obmen_v_File);
  s.pwd = ini.ReadString(kPwd, kPwd, def.pwd);
  return s;
}

void Read_Cnf_Ini(const std::string& path) {
  TCnfIni s = Read_Cnf_Ini_Settings(path);
  UseWebServer = s.UseWebServer;
  Port_WebServ = s.Port_WebServ;
  Timeout_Merc230 = s.Timeout_Merc230;
  Save_Obmen_v_File = s.Save_Obmen_v_File;
  pwd = std::move(s.pwd);
}

void Write_Cnf_Ini(const std::string& path, const TCnfIni& settings) {
  const std::string& p = settings.pwd;
  // The INI file keeps a value on one line and trims it: such a password would change.
  if (p.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("cnf.ini: pwd must not contain a line break");
  if (!p.empty() && (is_blank(p.front()) || is_blank(p.back())))
    throw std::invalid_argument("cnf.ini: pwd must not start or end with a blank");

  orv::IniFile ini(path);
  // An unreadable file would otherwise be replaced by the five keys alone.
  if (!ini.load()) throw orv::EInOutError("Cannot read '" + path + "': " + std::strerror(errno));
  ini.WriteBool(kUseWebServer, kUseWebServer, settings.UseWebServer);
  ini.WriteInteger(kPort_WebServ, kPort_WebServ, settings.Port_WebServ);
  ini.WriteInteger(kTimeout_Merc230, kTimeout_Merc230, settings.Timeout_Merc230);
  ini.WriteBool(kSave_Obmen_v_File, kSave_Obmen_v_File, settings.Save_Obmen_v_File);
  ini.WriteString(kPwd, kPwd, settings.pwd);
  ini.UpdateFile(0600);
}
