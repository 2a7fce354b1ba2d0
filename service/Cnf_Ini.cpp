/*
 * Reads, writes and checks cnf.ini through orv::IniFile, each setting in a section of its own
 * name. Read_Cnf_Ini_Settings fills a TCnfIni, falling back to the struct's defaults, and
 * Read_Cnf_Ini copies the result into the program's globals. Check_Cnf_Ini_Text decides whether a
 * text reads as meant; Cnf_Ini_Defaults_Note runs that check on the file on disk and turns a
 * refusal into a log line, and Check_Cnf_Ini_Keeps_Http adds what an HTTP upload must keep.
 * Write_Cnf_Ini loads the existing file first, so that lines it does not write survive.
 */
#include "service/Cnf_Ini.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "engine/Arrays_and_varibles.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/file_system.h"
#include "platform/ini_file.h"
#include "service/Iec101_Cfg.h"

namespace {

// Each name serves as both the section and its key, as every call below passes it twice.
constexpr const char* kUseWebServer = "UseWebServer";
constexpr const char* kPort_WebServ = "Port_WebServ";
constexpr const char* kTimeout_Merc230 = "Timeout_Merc230";
constexpr const char* kSave_Obmen_v_File = "Save_Obmen_v_File";
constexpr const char* kPwd = "pwd";

// The unsigned cast keeps bytes from 0x80 up, Cyrillic in Windows-1251, from counting as blank;
// any control byte or space does.
bool is_blank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

constexpr const char* kFile = "cnf.ini";
// The five keys whose presence marks a text as this file's, used by both the check and the note.
constexpr const char* kKeys[] = {kUseWebServer, kPort_WebServ, kTimeout_Merc230, kSave_Obmen_v_File,
                                 kPwd};

}  // namespace

std::string Cnf_Ini_Path() {
  return Program_Dir() + "cnf.ini";
}

// A missing key, or a non-integer value where an integer is read, takes the field of a
// default-constructed TCnfIni.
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

std::string Cnf_Ini_Defaults_Note(const std::string& path) {
  constexpr const char* kAllDefaults =
      "the defaults apply: the web server is off, Timeout_Merc230=10, no exchange traces, no "
      "upload password";
  std::string text;
  struct stat st {};
  // A failed stat is reported as missing, whatever its cause.
  if (::stat(path.c_str(), &st) != 0) return std::string(kFile) + " is missing: " + kAllDefaults;
  errno = 0;
  // errno is cleared first so a regular file carries no stale value into the test; a directory or
  // other non-regular path is reported as EISDIR.
  if (!S_ISREG(st.st_mode)) errno = EISDIR;
  if (errno != 0 || !orv::read_file(path, text))
    return std::string(kFile) + " cannot be read (" + std::strerror(errno) + "): " + kAllDefaults;
  try {
    // Only a refusal from the check leads to a note; a text that passes gives "".
    Check_Cnf_Ini_Text(text);
    return "";
  } catch (const orv::EConfigError& e) {
    // A value out of range is read as it stands.
    if (std::string_view(e.what()).find(" out of range ") != std::string_view::npos) return "";
    // The text is parsed again to tell a file with none of the five keys, where every setting
    // defaults, from one where only the failing part does; UseWebServer is then read as the
    // start-up reads it, a non-integer counting as off.
    orv::IniFile ini;
    ini.parse(text);
    const bool any_key = std::any_of(std::begin(kKeys), std::end(kKeys),
                                     [&ini](const char* k) { return ini.KeyLine(k, k) != 0; });
    if (!any_key) return std::string(e.what()) + ": " + kAllDefaults;
    return std::string(e.what()) + ": what does not read takes its default" +
           (ini.ReadBool(kUseWebServer, kUseWebServer, false) ? "" : "; the web server is off");
  }
}

void Write_Cnf_Ini(const std::string& path, const TCnfIni& settings, CnfIniKeys keys) {
  // Station leaves pwd untouched, so only All and Password validate it.
  const bool with_pwd = keys != CnfIniKeys::Station;
  const std::string& p = settings.pwd;
  // The INI file keeps a value on one line and trims it: such a password would change.
  if (with_pwd && p.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("cnf.ini: pwd must not contain a line break");
  // For example " secret" would read back trimmed as "secret".
  if (with_pwd && !p.empty() && (is_blank(p.front()) || is_blank(p.back())))
    throw std::invalid_argument("cnf.ini: pwd must not start or end with a blank");

  orv::IniFile ini(path);
  // An unreadable file would otherwise be replaced by the written keys alone.
  if (!ini.load()) throw orv::EInOutError("Cannot read '" + path + "': " + std::strerror(errno));
  // The order matters only for keys missing from the file: each is appended as a new section, so
  // Station adds them in its dialog's order and All in the struct's.
  if (keys == CnfIniKeys::Station) {
    ini.WriteBool(kUseWebServer, kUseWebServer, settings.UseWebServer);
    ini.WriteInteger(kTimeout_Merc230, kTimeout_Merc230, settings.Timeout_Merc230);
    ini.WriteInteger(kPort_WebServ, kPort_WebServ, settings.Port_WebServ);
    ini.WriteBool(kSave_Obmen_v_File, kSave_Obmen_v_File, settings.Save_Obmen_v_File);
  } else if (keys == CnfIniKeys::All) {
    ini.WriteBool(kUseWebServer, kUseWebServer, settings.UseWebServer);
    ini.WriteInteger(kPort_WebServ, kPort_WebServ, settings.Port_WebServ);
    ini.WriteInteger(kTimeout_Merc230, kTimeout_Merc230, settings.Timeout_Merc230);
    ini.WriteBool(kSave_Obmen_v_File, kSave_Obmen_v_File, settings.Save_Obmen_v_File);
  }
  if (with_pwd) ini.WriteString(kPwd, kPwd, settings.pwd);
  // 0600 because the file holds the upload password.
  ini.UpdateFile(0600);
}

void Check_Cnf_Ini_Text(std::string_view text) {
  orv::IniFile ini;
  ini.parse(text);
  // A stray line is reported first, even when every key is right.
  if (const int line = ini.FirstUnreadLine(); line > 0)
    throw orv::EConfigError(kFile, line, "line", "neither a section, a key=value nor a comment");
  // Another program's INI file, or only comments: every setting would silently be a default.
  if (std::none_of(std::begin(kKeys), std::end(kKeys),
                   [&ini](const char* k) { return ini.KeyLine(k, k) != 0; }))
    throw orv::EConfigError(kFile, 1, "key",
                            "no key of this file (UseWebServer, Port_WebServ, Timeout_Merc230, "
                            "Save_Obmen_v_File, pwd)");
  // A key that is there must read as an integer; a missing one takes its default.
  auto integer = [&ini](const char* key, int32_t def) {
    // Converts the string here instead of using ReadInteger, so a bad value throws with its line
    // rather than quietly becoming def; a 50-byte value shows its first 40 bytes and "...".
    const int line = ini.KeyLine(key, key);
    if (line == 0) return def;
    const std::string value = ini.ReadString(key, key, "");
    int32_t v = 0;
    if (!orv::TryStrToInt(value, v)) {
      const std::string shown = value.size() > 40 ? value.substr(0, 40) + "..." : value;
      throw orv::EConfigError(kFile, line, key,
                              std::string("bad number in field ") + key + ": '" + shown + "'");
    }
    return v;
  };
  auto range = [&ini](const char* key, int32_t v, int32_t lo, int32_t hi) {
    if (v < lo || v > hi)
      throw orv::EConfigError(kFile, ini.KeyLine(key, key), key,
                              std::string(key) + " out of range " + std::to_string(lo) + ".." +
                                  std::to_string(hi) + ": " + std::to_string(v));
  };
  const TCnfIni def;
  const bool web = integer(kUseWebServer, def.UseWebServer ? 1 : 0) != 0;
  const int32_t port = integer(kPort_WebServ, def.Port_WebServ);
  const int32_t timeout = integer(kTimeout_Merc230, def.Timeout_Merc230);
  // The value is not used: this call only refuses a non-integer.
  integer(kSave_Obmen_v_File, 0);
  // The port is checked only while the web server is on, so UseWebServer=0 with Port_WebServ=0
  // passes; the timeout is always checked, an absent one as its default 10.
  if (web) range(kPort_WebServ, port, 1, 65535);
  range(kTimeout_Merc230, timeout, 1, 60000);
}

void Check_Cnf_Ini_Keeps_Http(std::string_view text) {
  orv::IniFile ini;
  ini.parse(text);
  constexpr const char* kOnBoard = ": no upload could undo it; change that on the board itself";
  const std::string pwd = ini.ReadString(kPwd, kPwd, "");
  // Counted in the file's bytes: a 300-byte pwd is refused, while an absent key reads as "" and
  // reaches the empty check below.
  if (pwd.size() > orv::kMaxPwdBytes)
    throw orv::EConfigError(kFile, ini.KeyLine(kPwd, kPwd), kPwd,
                            "pwd has " + std::to_string(pwd.size()) + " bytes, more than " +
                                std::to_string(orv::kMaxPwdBytes) + ": no request could carry it");
  const int web_line = ini.KeyLine(kUseWebServer, kUseWebServer);
  if (!ini.ReadBool(kUseWebServer, kUseWebServer, false))
    throw orv::EConfigError(kFile, web_line != 0 ? web_line : 1, kUseWebServer,
                            std::string(web_line != 0 ? "UseWebServer=0" : "no UseWebServer=1") +
                                " would switch the web server off" + kOnBoard);
  // Only presence is required here; the port's range is Check_Cnf_Ini_Text's concern.
  if (ini.KeyLine(kPort_WebServ, kPort_WebServ) == 0)
    throw orv::EConfigError(kFile, 1, kPort_WebServ,
                            std::string("no Port_WebServ: the web server would move to the "
                                        "default port") +
                                kOnBoard);
  if (pwd.empty()) {
    const int line = ini.KeyLine(kPwd, kPwd);
    throw orv::EConfigError(kFile, line != 0 ? line : 1, kPwd,
                            std::string(line != 0 ? "an empty pwd" : "no pwd") +
                                " would refuse every download and upload" + kOnBoard);
  }
}
