/*
 * Checks an uploaded configuration text in stages: raw bytes, an unterminated last line, then a
 * full read into scratch tables through the start-up reader, and finally the polling-line limits.
 * For a station file the read pairs the new text with the current partner file from the directory.
 * It falls back to reading the new text alone only when the partner is to blame. Every refusal is
 * an EConfigError carrying file, line and field.
 */
#include "service/Upload_Check.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "platform/file_system.h"
#include "service/Cnf_Ini.h"
#include "service/Opros_start_stop.h"
#include "service/U_OPC_UA.h"

namespace orv {

namespace {

constexpr const char* kCfgName = "iec101.cfg";
constexpr const char* kKpName = "iec101kp.cfg";
constexpr int32_t kKpLinesPerStation = 14;  // the first block of "iec101kp.cfg"

bool is_text_byte(unsigned char c) {
  // Bytes 0x80 and above pass, so UTF-8 text is not refused here. DEL (0x7F) and every control
  // byte except tab, CR and LF are refused.
  return c >= 0x20 ? c != 0x7F : (c == '\t' || c == '\r' || c == '\n');
}

// Line of station i's ComPort in "iec101kp.cfg".
int32_t com_port_line(int32_t i) {
  return 2 + (i - 1) * kKpLinesPerStation;
}

std::string station_text(const TIec101_Tables& t, int32_t i) {
  return "station " + std::to_string(i) + " '" + t.Stations[i].NameKP + "'";
}

// Both files through the start-up's reader, then the line limits.
void read_pair(const std::string* cfg, const std::string* kp) {
  TIec101_Scratch scratch;
  // A null pointer means the reader is run without that file.
  Read_Iec101_Cfg_Text(scratch.tables(), cfg, kp);
  check_line_limits(scratch.tables());
}

// The current "iec101kp.cfg" is refused even without any "iec101.cfg".
bool fails_alone(const std::string& kp) {
  try {
    read_pair(nullptr, &kp);
    // The kp text read with no "iec101.cfg" at all; only EConfigError counts as failing, any other
    // exception passes through.
    return false;
  } catch (const EConfigError&) {
    return true;
  }
}

// The current partner file; false when there is none.
bool current_file(const std::string& path, std::string& content) {
  // An unreadable file counts like a missing one.
  return file_exists(path) && read_file(path, content);
}

void check_last_line(const std::string& name, std::string_view content) {
  if (const int32_t line = unterminated_last_line(content); line != 0)
    throw EConfigError(name, line, "line end",
                       "the last line has no line end: the file is cut short");
}

// The OPC UA server gets at most Credentials_Block::kMaxPart bytes of each.
void check_credential(const char* key, const std::string& value, int32_t line) {
  // Exactly 99 bytes pass; 100 is refused.
  if (value.size() <= static_cast<size_t>(Credentials_Block::kMaxPart)) return;
  throw EConfigError(kCfgName, line, key,
                     std::string(key) + " has " + std::to_string(value.size()) +
                         " bytes: the OPC UA server takes at most " +
                         std::to_string(Credentials_Block::kMaxPart));
}

void check_cfg_whole(const TIec101_Tables& t, const TIec101_Read_Notes& n) {
  // A count_line of 0 means the file had no station count, so there is nothing to compare.
  if (n.count_line != 0 && n.count != n.kp_lines)
    throw EConfigError(kCfgName, n.count_line, "station count",
                       "the station count is " + std::to_string(n.count) + ", the file has " +
                           std::to_string(n.kp_lines) + " KP lines");
  if (n.cut_credential_line != 0)
    throw EConfigError(kCfgName, n.cut_credential_line, "OPC UA login",
                       "more than one value: the text after ',' would be lost");
  check_credential("OPC_UA_username", t.OPC_UA.OPC_UA_username, n.username_line);
  check_credential("OPC_UA_password", t.OPC_UA.OPC_UA_password, n.password_line);
}

}  // namespace

void check_config_whole(const std::string& name, std::string_view content) {
  check_last_line(name, content);
  // Only the two station files are read here; "cnf.ini" and any other name get the last-line check
  // only.
  if (name != kCfgName && name != kKpName) return;
  TIec101_Scratch scratch;
  TIec101_Read_Notes notes;
  // The reader takes a std::string pointer, so the view is copied once.
  const std::string text(content);
  if (name == kCfgName) {
    Read_Iec101_Cfg_Text(scratch.tables(), &text, nullptr, &notes);
    check_cfg_whole(scratch.tables(), notes);
  } else {
    Read_Iec101_Cfg_Text(scratch.tables(), nullptr, &text, &notes);
  }
  // What the start only warns of: a board may run with it, but a file sent is sent on purpose.
  if (!notes.warnings.empty()) throw notes.warnings.front();
}

void check_config_text(const std::string& file, std::string_view content) {
  int32_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    const auto c = static_cast<unsigned char>(content[i]);
    if (c == '\n') {
      ++line;
      line_start = i + 1;
      continue;
    }
    if (is_text_byte(c)) continue;
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", c);
    throw EConfigError(file, line, "text",
                       std::string("not a text file: byte ") + code + " in column " +
                           std::to_string(i - line_start + 1));
  }
}

void check_line_limits(const TIec101_Tables& t) {
  struct Line {
    std::string port;
    int32_t tcp_port;
    int32_t stations;
  };
  std::vector<Line> lines;
  // Stations are numbered from 1, so Stations[0] is never looked at.
  for (int32_t k = 1; k <= t.Station_Count; ++k) {
    const T_KP& kp = t.Stations[k];
    Line* found = nullptr;
    for (Line& l : lines) {
      if (same_line(l.port, l.tcp_port, kp)) found = &l;  // the last one counts
    }
    if (found != nullptr) {
      // A station that would be one too many on its line is refused at its own ComPort line.
      if (found->stations >= Max_Stations_Per_Line)
        throw EConfigError(kKpName, com_port_line(k), "ComPort",
                           station_text(t, k) + ": its line already has " +
                               std::to_string(Max_Stations_Per_Line) + " stations");
      ++found->stations;
      continue;
    }
    // Reached only when no existing line matches, so this station would open a new line beyond the
    // limit.
    if (static_cast<int32_t>(lines.size()) >= Max_Lines)
      throw EConfigError(
          kKpName, com_port_line(k), "ComPort",
          station_text(t, k) + ": more than " + std::to_string(Max_Lines) + " lines");
    lines.push_back({kp.IecDeviceVV.ComPort, kp.PortTCP, 1});
  }
}

void check_config_upload(const std::string& name, std::string_view content,
                         const std::string& dir) {
  // Byte and structure checks come first, so a binary or cut-short file is refused before any
  // pairing with the partner.
  check_config_text(name, content);
  check_config_whole(name, content);
  if (name == "cnf.ini") {
    Check_Cnf_Ini_Text(content);
    return;
  }
  const bool new_cfg = name == kCfgName;
  const std::string partner_name = new_cfg ? kKpName : kCfgName;
  std::string partner;
  // Without a partner file, the new text is read alone straight away.
  const bool has_partner = current_file(dir + partner_name, partner);
  const std::string own(content);
  auto read_with = [&](const std::string* other) {
    if (new_cfg) {
      read_pair(&own, other);
    } else {
      read_pair(other, &own);
    }
  };
  try {
    read_with(has_partner ? &partner : nullptr);
  } catch (const EConfigError& e) {
    // An error in the new text itself, or with no partner present, is passed on unchanged.
    if (!has_partner || e.file != partner_name) throw;
    // A partner that fails by itself is passed over: it has to be replaced anyway. The
    // "iec101.cfg" is read without regard to "iec101kp.cfg", so its faults are its own.
    if (new_cfg && !fails_alone(partner)) throw;
    // Read again without the partner; an error from this read refuses the upload.
    read_with(nullptr);
  }
}

}  // namespace orv
