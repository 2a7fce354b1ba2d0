#pragma once
// "cnf.ini": the web server, answer-timeout, exchange-log and upload-password settings. Every
// key sits in a section of the same name ([UseWebServer] UseWebServer=1, ...); booleans are
// written as 1 or 0. The one reader and writer of the file for every caller.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct TCnfIni {
  bool UseWebServer = false;
  int32_t Port_WebServ = 80;
  int32_t Timeout_Merc230 = 10;  // milliseconds
  bool Save_Obmen_v_File = false;
  std::string pwd;  // secret: never logged
};

// Program_Dir() + "cnf.ini".
std::string Cnf_Ini_Path();

// The five keys; a missing (or unreadable) file, section or key, or a value that is not an
// integer where one is needed, gives the default.
TCnfIni Read_Cnf_Ini_Settings(const std::string& path);

// Reads the five keys into the globals UseWebServer, Port_WebServ, Timeout_Merc230,
// Save_Obmen_v_File and pwd.
void Read_Cnf_Ini(const std::string& path);

// Whether the start-up reads "cnf.ini" at `path` as written: "" when it does; otherwise one line
// for the log saying what is wrong (missing, unreadable, not text or no key of this file, a
// line or an integer that does not read) and which defaults apply, the web server's state
// among them. Values out of range are the upload's concern, not this one's.
std::string Cnf_Ini_Defaults_Note(const std::string& path);

// Which keys a write updates: all five; the four of the station dialog, in its order
// (UseWebServer, Timeout_Merc230, Port_WebServ, Save_Obmen_v_File); or pwd alone.
enum class CnfIniKeys { All, Station, Password };

// Updates the chosen keys in place (other sections, keys and comments stay) and replaces the
// file atomically with mode 0600. Throws std::invalid_argument (before touching the file) when
// a pwd to be written would not read back as written (a CR or LF in it, or a blank at either
// end), orv::EInOutError when the existing file cannot be read or the new one cannot be
// written.
void Write_Cnf_Ini(const std::string& path, const TCnfIni& settings,
                   CnfIniKeys keys = CnfIniKeys::All);

// Refuses a text that the start-up would not read as its sender meant, with orv::EConfigError
// naming "cnf.ini", the line and the key: a line that is neither blank, a comment, a section
// header nor "key=value" inside a section; a value of UseWebServer, Port_WebServ,
// Timeout_Merc230 or Save_Obmen_v_File that is not an integer (the reading would take the
// default instead); Port_WebServ outside 1..65535 while the web server is on; Timeout_Merc230
// outside 1..60000 milliseconds; a text without any of the five keys (only comments, another
// program's INI file). Bytes that are no text are the caller's check.
void Check_Cnf_Ini_Text(std::string_view text);

namespace orv {
// Longest "pwd" an upload may set, in its Windows-1251 bytes. A browser sends it as UTF-8 (up
// to 3 bytes a character) in Base64: some 1 KiB of request head at most, well within what the
// web server takes.
constexpr std::size_t kMaxPwdBytes = 256;
}  // namespace orv

// Refuses, with orv::EConfigError naming "cnf.ini", the line and the key, a text that would cut
// the board off from HTTP once it is live: a pwd of more than orv::kMaxPwdBytes (no request
// could carry it back), the web server off (UseWebServer missing or 0), no Port_WebServ, or an
// empty pwd. What an upload over HTTP must keep; a file on the board itself may have them.
void Check_Cnf_Ini_Keeps_Http(std::string_view text);
