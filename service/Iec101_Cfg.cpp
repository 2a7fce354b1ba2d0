/*
 * Reads and writes the configuration of IEC 101 stations: "iec101.cfg" holds station, indication,
 * measured-value and OPC UA setting lines, and "iec101kp.cfg" holds link parameters in blocks of
 * one value per station. CfgReader walks the first text line by line into a TIec101_Tables whose
 * Stations rows are used from index 1. It counts stations, signals and tag rows against
 * Max_Devices, Max_Arm_Signals and Max_Tags, and collects warnings in TIec101_Read_Notes.
 * read_kp_text then fills the link parameters of the same rows, told how many KP lines came
 * before. Faults throw EConfigError, which names the file, line and field. The writers build every
 * text from Station_Table before any file is written, and refuse values that would not read back.
 */
#include "service/Iec101_Cfg.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/Arrays_and_varibles.h"
#include "engine/LibFile.h"
#include "engine/LibTo.h"
#include "engine/u_PJoint.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/file_system.h"
#include "platform/text_file.h"

namespace orv {

namespace {

std::string config_error_text(const std::string& file, int32_t line, const std::string& message) {
  std::string s = file;
  if (line > 0) {
    s += ':';
    s += std::to_string(line);
  }
  s += ": ";
  s += message;
  return s;
}

}  // namespace

// Returns the 1-based number of the last line when the text has at least one '\n' but does not end
// with one; otherwise 0, which includes a single line with no '\n' at all. For "a\nb" there is one
// '\n', so the result is 2.
int32_t unterminated_last_line(std::string_view text) {
  if (text.empty() || text.back() == '\n') return 0;
  const auto line_ends = std::count(text.begin(), text.end(), '\n');
  return line_ends == 0 ? 0 : static_cast<int32_t>(line_ends) + 1;
}

// what() carries the formatted text; file, line and field are also kept apart so that callers can
// point at the field.
EConfigError::EConfigError(std::string file_name, int32_t line_no, std::string field_name,
                           const std::string& message)
    : std::runtime_error(config_error_text(file_name, line_no, message)),
      file(std::move(file_name)),
      line(line_no),
      field(std::move(field_name)) {}

}  // namespace orv

namespace {

using orv::EConfigError;

constexpr const char* kKpFileName = "iec101kp.cfg";
constexpr int32_t kCfgFields = 20;
constexpr int32_t kGroupBase = 1000;  // group number of station i: 1000 + i
// Compared with the whole line after its CR is stripped, before any trimming; reading ends there,
// and the lines after it are never looked at.
constexpr const char* kStopLine = ";dll_plugun101";
// The writers end every line with LF only; the readers strip a CR, so CRLF files read the same.
constexpr const char* kLineEnd = "\n";

// Every byte up to 0x20 counts as blank, control characters included; bytes from 0x80 upward
// (Windows-1251 letters among them) never do.
bool is_blank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Takes off one trailing CR, so a CRLF line compares equal to its LF form.
void strip_cr(std::string& s) {
  if (!s.empty() && s.back() == '\r') s.pop_back();
}

// Anything standing at the path counts: a directory there is a file that cannot be read.
bool path_exists(const std::string& path) {
  // stat succeeds for a directory as well, so the read that follows fails and the caller raises an
  // error instead of treating the file as absent.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A field quoted in an error message, cut so that a broken file cannot flood the log.
std::string excerpt(std::string_view s) {
  // A 50-byte field shows its first 40 bytes followed by "..."; control bytes become '?', so a
  // quoted field cannot carry a line break into the log.
  constexpr size_t kMax = 40;
  std::string out = "'";
  for (char c : s.substr(0, kMax)) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  if (s.size() > kMax) out += "...";
  return out + "'";
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Line of the first UTF-8 multi-byte character when the whole text is well-formed UTF-8 and
// holds one (a byte order mark counts); 0 otherwise. Windows-1251 Cyrillic text is next to
// never well-formed UTF-8.
int32_t utf8_text_line(std::string_view s) {
  // Lead bytes C2..DF, E0..EF and F0..F4 take 1, 2 or 3 continuation bytes. Any other byte from
  // 0x80 up makes the whole text count as not UTF-8, and the function returns 0.
  int32_t line = 1;
  int32_t first = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\n') ++line;
      ++i;
      continue;
    }
    size_t more = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
    } else {
      return 0;
    }
    // The sequence needs `more` bytes after i: when, for example, 2 bytes remain and more is 2, it
    // is cut by the end of the text, and the result is 0.
    if (s.size() - i <= more) return 0;
    for (size_t k = 1; k <= more; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    }
    // Only the first line is remembered, but scanning goes on, so a malformed byte later in the
    // text still makes the result 0.
    if (first == 0) first = line;
    i += more + 1;
  }
  return first;
}

std::string field_label(int32_t ind, const char* name) {
  return name != nullptr ? std::string(name) : "field " + std::to_string(ind);
}

// A KP line starts its row afresh; the link parameters belong to "iec101kp.cfg".
void reset_station_row(T_KP& row) {
  TIecDeviceVV link = std::move(row.IecDeviceVV);
  const int32_t rtu_tcp = row.RTU_TCP;
  const int32_t port_tcp = row.PortTCP;
  row = T_KP{};
  row.IecDeviceVV = std::move(link);
  row.RTU_TCP = rtu_tcp;
  row.PortTCP = port_tcp;
}

// ---------------------------------------------------------------------------------------------
// "iec101.cfg"

class CfgReader {
 public:
  // Keeps references to tables and notes, so both must outlive the reader.
  CfgReader(std::string file, TIec101_Tables& tables, TIec101_Read_Notes& notes)
      : file_(std::move(file)), t_(tables), notes_(notes) {}

  // line_ counts every line, comments and blanks included, so errors name real file lines. A last
  // line without '\n' is still read. After the loop, the last station is trimmed, an empty result
  // throws, and the warnings are added in that order.
  void read(std::string_view text) {
    const std::string_view whole = text;
    while (!text.empty()) {
      const size_t eol = text.find('\n');
      std::string raw(text.substr(0, eol));
      text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
      ++line_;
      strip_cr(raw);
      if (raw == kStopLine) break;
      // A byte order mark is only looked for on the first line.
      if (line_ == 1 && raw.starts_with(kUtf8Bom)) raw = after_bom(raw);
      handle_line(raw);
    }
    fit_signals();
    // A file with only a ";kol,N" comment passes: it throws only when neither a record nor a count
    // line was seen.
    if (notes_.records == 0 && notes_.count_line == 0) no_records(whole);
    note_text_warnings(whole);
    note_duplicates();
  }

  int32_t station_lines() const { return stations_; }
  int64_t tag_rows() const { return tag_rows_; }

 private:
  // Always uses the line being read, so it is only meaningful while read() is inside its loop.
  [[noreturn]] void fail(const std::string& field, const std::string& message) const {
    throw EConfigError(file_, line_, field, message);
  }
  void warn(int32_t line, const std::string& field, const std::string& message) {
    notes_.warnings.emplace_back(file_, line, field, message);
  }

  // A byte order mark hides the keyword of the first line; before a comment it does no harm
  // (the warning on UTF-8 text follows).
  std::string after_bom(const std::string& raw) const {
    const std::string rest = raw.substr(kUtf8Bom.size());
    const std::string_view line = trim(rest);
    if (!line.empty() && line.front() != ';')
      fail("text",
           "the file starts with a UTF-8 byte order mark, so the keyword of its first line is "
           "not read: save the file as Windows-1251 text");
    return rest;
  }

  // Nothing of the file would be used: an empty file, a binary one, another program's file.
  [[noreturn]] void no_records(std::string_view whole) const {
    const int32_t line = notes_.first_unknown_line != 0 ? notes_.first_unknown_line : 1;
    std::string message = "no station, signal or setting line";
    if (notes_.first_unknown_line != 0) {
      message += ": " + excerpt(notes_.first_unknown) + " is no keyword of this file";
    } else if (trim(whole).empty()) {
      message += ": the file is empty";
    }
    throw EConfigError(file_, line, "keyword", message);
  }

  void note_text_warnings(std::string_view whole) {
    if (const int32_t line = orv::unterminated_last_line(whole); line != 0)
      warn(line, "line end", "the last line has no line end: the file may be cut short");
    if (const int32_t line = utf8_text_line(whole); line != 0)
      warn(line, "text",
           "the text reads as UTF-8: names are read as Windows-1251 and show wrongly; save "
           "the file as Windows-1251 text");
  }

  // Signals of one station are found by their addresses: of two with the same, only the
  // first ever gets a value.
  void note_address(int32_t adr_asdu, int32_t adr_ioa, const std::string& name) {
    if (adr_ioa == 0) return;  // no address yet: such a signal gets no value anyway
    const uint64_t key =
        (uint64_t{static_cast<uint32_t>(adr_asdu)} << 32) | static_cast<uint32_t>(adr_ioa);
    const auto [it, fresh] = addresses_.try_emplace(key, Address_Use{line_, name});
    // Only the first duplicate builds the message; later ones just raise the count.
    if (fresh || ++duplicates_ > 1) return;
    const T_KP& kp = t_.Stations[static_cast<size_t>(stations_)];
    first_duplicate_line_ = line_;
    first_duplicate_ = "station " + std::to_string(stations_) + " " + excerpt(kp.NameKP) +
                       ": signal " + excerpt(name) + " has the addresses of signal " +
                       excerpt(it->second.name) + " (line " + std::to_string(it->second.line) +
                       "), common address " + std::to_string(adr_asdu) + " and object address " +
                       std::to_string(adr_ioa) + ": only the first gets values";
  }

  // Gives one warning for the whole file, at the first duplicate's line, with the total when there
  // is more than one.
  void note_duplicates() {
    if (duplicates_ == 0) return;
    std::string message = first_duplicate_;
    if (duplicates_ > 1)
      message += " (" + std::to_string(duplicates_) +
                 " signals in all repeat the addresses of an earlier one of their station)";
    warn(first_duplicate_line_, "AdrIOA", message);
  }
  [[noreturn]] void bad_number(int32_t ind, const char* name, const std::string& text) const {
    // A quote left open swallows the rest of the line into one field: the fields after it are
    // missing, and that is the cause to name.
    if (open_quote_) {
      // The last field the split produced is the one holding the open quote.
      const int32_t quoted = split_.Count() - 1;
      fail(field_label(quoted, nullptr),
           "the text in field " + std::to_string(quoted) +
               " has no closing '\"': the line ends inside the quotes, so field " +
               std::to_string(ind) + " is missing");
    }
    fail(field_label(ind, name), "bad number in field " +
                                     (name != nullptr ? std::string(name) : std::to_string(ind)) +
                                     ": " + excerpt(text));
  }

  // int: a decimal integer must be there.
  int32_t to_int(int32_t ind, const char* name) const {
    const std::string s = split_.GetField(ind);
    int32_t v = 0;
    if (!orv::TryStrToInt(s, v)) bad_number(ind, name, s);
    return v;
  }
  // int0: empty (or absent) gives 0.
  int32_t to_int0(int32_t ind, const char* name) const {
    const std::string s = split_.GetField(ind);
    if (s.empty()) return 0;
    return to_int(ind, name);
  }
  // real: either decimal separator; empty (or absent) gives 0.
  double to_real(int32_t ind, const char* name) const {
    // An empty field gives 0. A conversion failure goes to bad_number, which never returns, so no
    // return is needed after the catch.
    const std::string s = split_.GetField(ind);
    try {
      return StrToFloatDev(s, '_');
    } catch (const orv::EConvertError&) {
      bad_number(ind, name, s);
    }
  }
  // Only the number 1 reads as true; empty, non-numeric or any other number reads as false, with
  // no error.
  bool to_flag(int32_t ind) const { return orv::StrToIntDef(split_.GetField(ind), 0) == 1; }

  // Row 0 is never used: a signal or setting line that comes before the first KP line throws.
  T_KP& current_station(const std::string& keyword) const {
    if (stations_ == 0) fail(keyword, keyword + " line before the first KP line");
    return t_.Stations[static_cast<size_t>(stations_)];
  }

  // Kept in 64 bits, so the sum cannot overflow before it is compared with Max_Tags.
  void add_tag_rows(int64_t rows) {
    if (tag_rows_ + rows > Max_Tags)
      fail("tag rows", "more than " + std::to_string(Max_Tags) + " tag rows");
    tag_rows_ += rows;
  }

  // Each signal also takes one tag row; each station takes one more in station_line.
  void add_signal() {
    if (signals_ + 1 > Max_Arm_Signals)
      fail("signal count", "more than " + std::to_string(Max_Arm_Signals) + " signals");
    add_tag_rows(1);
    ++signals_;
  }

  // The writers' station count: a comment to the reading, a check of the whole for others.
  void note_count(std::string_view comment) {
    constexpr std::string_view kCount = ";kol,";
    int32_t n = 0;
    if (notes_.count_line != 0 || !comment.starts_with(kCount) ||
        !orv::TryStrToInt(trim(comment.substr(kCount.size())), n))
      return;
    notes_.count_line = line_;
    notes_.count = n;
  }

  // Every known keyword counts as a record, even those the switch ignores (SST, VER and so on);
  // only the first unknown keyword is kept for the message.
  void note_keyword(SignalType type, const std::string& keyword) {
    if (type != stErr) {
      ++notes_.records;
    } else if (notes_.first_unknown_line == 0) {
      notes_.first_unknown_line = line_;
      notes_.first_unknown = keyword;
    }
  }

  // A value that holds a comma is split into more than two fields, and only field 1 is stored. The
  // first line where that happened is noted.
  void note_credential(int32_t& line) {
    line = line_;
    if (split_.Count() > 2 && notes_.cut_credential_line == 0) notes_.cut_credential_line = line_;
  }

  void handle_line(std::string_view raw) {
    const std::string_view line = trim(raw);
    if (line.empty()) return;
    if (line.front() == ';') {
      note_count(line);
      return;
    }
    split_.SplitString(line);
    // An odd number of '"' means a quote was left open; bad_number uses this to name the real
    // cause.
    open_quote_ = std::count(line.begin(), line.end(), '"') % 2 != 0;
    const std::string keyword = split_.GetField(0);
    const SignalType type = StrToSignalType(keyword);
    note_keyword(type, keyword);
    switch (type) {
      case stKP:
        station_line();
        break;
      case stTS:
        indication_line(keyword);
        break;
      case stTIT:
        measured_value_line(keyword);
        break;
      case stPER:
        current_station(keyword).PereschetTI = to_flag(1);
        break;
      case stTIM:
        current_station(keyword).Time_To_OPC = to_flag(1);
        break;
      case stPOPR:
        current_station(keyword).Popravka_Time = orv::StrToIntDef(split_.GetField(1), 0);
        break;
      case stOPC_UA_use:
        t_.OPC_UA.OPC_UA_use = to_flag(1);
        break;
      case stOPC_UA_writable:
        t_.OPC_UA.OPC_UA_writable = to_flag(1);
        break;
      case stOPC_UA_by_pwd:
        t_.OPC_UA.OPC_UA_by_pwd = to_flag(1);
        break;
      case stOPC_UA_Control_podkl:
        t_.OPC_UA.OPC_UA_Control_podkl = to_flag(1);
        break;
      case stOPC_UA_Port:
        // A value that is not a number falls back to 16670.
        t_.OPC_UA.OPC_UA_Port = orv::StrToIntDef(split_.GetField(1), 16670);
        break;
      case stOPC_UA_Timeout_of_control:
        t_.OPC_UA.OPC_UA_Timeout_of_control = orv::StrToIntDef(split_.GetField(1), 16670);
        break;
      case stOPC_UA_username:
        t_.OPC_UA.OPC_UA_username = split_.GetField(1);
        note_credential(notes_.username_line);
        break;
      case stOPC_UA_password:
        t_.OPC_UA.OPC_UA_password = split_.GetField(1);
        note_credential(notes_.password_line);
        break;
      default:  // SST, SS, TSRU, VER, PBTPU, CHAN, Timeoutm230 and unknown keywords
        break;
    }
  }

  // The signal arrays of the station read last lose the room their growth left: at full size
  // that room would take megabytes.
  void fit_signals() {
    if (stations_ == 0) return;
    T_KP& kp = t_.Stations[static_cast<size_t>(stations_)];
    kp.TS_arr.shrink_to_fit();
    kp.TI_arr.shrink_to_fit();
  }

  void station_line() {
    // Both checks and the station limit come before ++stations_, so a failing KP line leaves the
    // count as it was.
    const int32_t asdu_adr = to_int(1, "ASDU_Adr");
    to_int(2, nullptr);  // address kind, always 1
    if (stations_ + 1 > Max_Devices)
      fail("station count", "more than " + std::to_string(Max_Devices) + " stations");
    // The previous station is trimmed before a new one starts; read() trims the last one.
    fit_signals();
    add_tag_rows(1);  // the station's link-state row
    ++stations_;
    addresses_.clear();
    notes_.kp_lines = stations_;
    // Updated on each KP line, so a later failure still publishes the stations read so far.
    t_.Station_Count = stations_;
    T_KP& row = t_.Stations[static_cast<size_t>(stations_)];
    reset_station_row(row);
    row.ASDU_Adr = asdu_adr;
    row.NameKP = split_.GetField(3);
    row.IP = split_.GetField(4);
  }

  // Fields 1, 2 and 5 must be integers but are not kept; fields 6 to 10 may be empty and then read
  // as 0. All conversions run before add_signal, so a bad field changes no count.
  void indication_line(const std::string& keyword) {
    T_KP& kp = current_station(keyword);
    to_int(1, nullptr);  // group number
    to_int(2, nullptr);  // station address
    to_int(5, nullptr);  // flag word
    T_TS ts;
    ts.NameTS = DelQuotes(split_.GetField(4));
    ts.AdrASDU = to_int0(6, "AdrASDU");
    ts.AdrIOA = to_int0(7, "AdrIOA");
    ts.AdrASDU_TU = to_int0(8, "AdrASDU_TU");
    ts.AdrIOA_TU = to_int0(9, "AdrIOA_TU");
    ts.Type_TU = to_int0(10, "Type_TU");
    add_signal();
    note_address(ts.AdrASDU, ts.AdrIOA, ts.NameTS);
    ++kp.Kol_TS;
    // The first slot used is 1, and slot 0 stays empty: the third signal makes the array 23 long
    // and is stored at index 3.
    kp.TS_arr.resize(static_cast<size_t>(kp.Kol_TS) + 20);
    kp.TS_arr[static_cast<size_t>(kp.Kol_TS)] = std::move(ts);
  }

  // Fields 8 to 15 are real numbers. Fields 10 to 13 must parse but are dropped; the writer fills
  // them with the min/max pair repeated.
  void measured_value_line(const std::string& keyword) {
    T_KP& kp = current_station(keyword);
    to_int(1, nullptr);
    to_int(2, nullptr);
    to_int(5, nullptr);
    T_TI ti;
    ti.NameTI = DelQuotes(split_.GetField(4));
    ti.AdrASDU = to_int0(6, "AdrASDU");
    ti.AdrIOA = to_int0(7, "AdrIOA");
    ti.Min_Eng_Diap = to_real(8, "Min_Eng_Diap");
    ti.Max_Eng_Diap = to_real(9, "Max_Eng_Diap");
    for (int32_t ind = 10; ind <= 13; ++ind) to_real(ind, nullptr);  // repeated bounds
    ti.Min_TM_Diap = to_real(14, "Min_TM_Diap");
    ti.Max_TM_Diap = to_real(15, "Max_TM_Diap");
    add_signal();
    note_address(ti.AdrASDU, ti.AdrIOA, ti.NameTI);
    ++kp.Kol_TI;
    kp.TI_arr.resize(static_cast<size_t>(kp.Kol_TI) + 20);
    kp.TI_arr[static_cast<size_t>(kp.Kol_TI)] = std::move(ti);
  }

  std::string file_;
  TIec101_Tables& t_;
  TIec101_Read_Notes& notes_;
  int32_t line_ = 0;
  // The splitter is shared by all lines; each handle_line call replaces the previous split.
  TSplitArray split_{kCfgFields, ','};
  bool open_quote_ = false;  // the line split last holds an odd number of '"'
  struct Address_Use {
    int32_t line;
    std::string name;
  };
  // Maps an address key to the first signal that used it, together with its line and name.
  std::unordered_map<uint64_t, Address_Use> addresses_;  // of the current station
  int32_t duplicates_ = 0;
  int32_t first_duplicate_line_ = 0;
  std::string first_duplicate_;
  int32_t stations_ = 0;
  int64_t signals_ = 0;
  int64_t tag_rows_ = 0;
};

// ---------------------------------------------------------------------------------------------
// "iec101kp.cfg"

// Lines per station: 14 of link parameters, then bit_QU, 2 of sizes and polls, 3 of the TCP
// block, 3 of poll intervals.
constexpr int32_t kKpLinesPerStation = 23;
// 14 + 1 + 2 + 3 + 3 = 23 lines per station, as checked by check_kp_blocks.
constexpr int32_t kKpFirstBlockLines = 14;
constexpr int32_t kKpPortTcpLine = kKpFirstBlockLines + 3;  // lines per station before block 5

// The blocks hold one value per station each: lines for whole blocks of another station count
// shift every value after the first block. Lines missing at the end read as 0 and lines past
// the blocks are not read, as boards have run with: those are warnings. `used`: lines up to the
// last one that is not blank.
void check_kp_blocks(int32_t n, int32_t used, TIec101_Read_Notes& notes) {
  const int64_t needed = 1 + int64_t{kKpLinesPerStation} * n;
  if (used == needed || used == 0) return;  // an empty file goes with no stations
  const int32_t body = used - 1;
  const std::string count = "the station count " + std::to_string(n) + " needs " +
                            std::to_string(needed) + " lines, the file has " + std::to_string(used);
  if (body > 0 && body % kKpLinesPerStation == 0)
    throw EConfigError(kKpFileName, 1, "station count",
                       count + ": blocks for " + std::to_string(body / kKpLinesPerStation) +
                           " stations, the count does not match them");
  if (used > needed) {
    notes.warnings.emplace_back(kKpFileName, static_cast<int32_t>(needed) + 1, "station count",
                                "a line past the " + std::to_string(needed) +
                                    " lines that the station count " + std::to_string(n) +
                                    " takes: it is not read");
  } else {
    notes.warnings.emplace_back(kKpFileName, 1, "station count",
                                count + ": the file is cut short; the missing values read as 0");
  }
}

// num and text share `next`, so values are taken strictly in file order. The block order must
// match kp_cfg_text, and Stations must hold n + 1 rows.
void read_kp_text(TIec101_Tables& t, const std::string& content, int32_t station_lines,
                  int64_t tag_rows, TIec101_Read_Notes& notes) {
  std::vector<std::string> lines = orv::split_text_lines(content);
  for (auto& l : lines) strip_cr(l);

  int32_t next = 0;
  // Numbers missing at the end read as 0.
  auto num = [&](const char* field) -> int32_t {
    // `next` moves on even past the end, so every value after the last line reads as 0, or as
    // empty text.
    const int32_t at = next++;
    if (at >= static_cast<int32_t>(lines.size())) return 0;
    const std::string_view s = trim(lines[static_cast<size_t>(at)]);
    int32_t v = 0;
    if (!orv::TryStrToInt(s, v))
      throw EConfigError(kKpFileName, at + 1, field,
                         std::string("bad number in field ") + field + ": " + excerpt(s));
    return v;
  };
  auto text = [&]() { return Next_Line_Str(lines, next); };

  // Lines up to the last one that is not blank.
  int32_t used = static_cast<int32_t>(lines.size());
  while (used > 0 && trim(lines[static_cast<size_t>(used) - 1]).empty()) --used;
  // An empty file is allowed only when iec101.cfg had no stations; n then reads as 0.
  if (used == 0 && station_lines > 0)
    throw EConfigError(kKpFileName, 1, "station count",
                       "the file is empty: the stations of iec101.cfg (" +
                           std::to_string(station_lines) + ") would have no link parameters");

  const int32_t n = num("station count");
  if (n < 0 || n > Max_Devices)
    throw EConfigError(
        kKpFileName, 1, "station count",
        "station count out of range 0.." + std::to_string(Max_Devices) + ": " + std::to_string(n));
  // Each station beyond the KP lines takes one tag row: with 3 KP lines and n = 5, that is 2 more
  // rows.
  if (n > station_lines && tag_rows + (n - station_lines) > Max_Tags)
    throw EConfigError(kKpFileName, 1, "station count",
                       "more than " + std::to_string(Max_Tags) + " tag rows");
  // Rows counted beyond the KP lines are stations with link parameters only.
  for (int32_t i = station_lines + 1; i <= n; ++i) reset_station_row(t.Stations[i]);

  for (int32_t i = 1; i <= n; ++i) {
    TIecDeviceVV& d = t.Stations[i].IecDeviceVV;
    d.ComPort = text();
    d.BaudRate = num("BaudRate");
    d.Parity = text();
    d.Name = text();
    d.LinkTimeOut = num("LinkTimeOut");
    d.Retries = num("Retries");
    d.PollingCycle = num("PollingCycle");
    d.LinkAddress = num("LinkAddress");
    d.ConfirmationTimeout = num("ConfirmationTimeout");
    d.ConfirmationTimeout = num("ConfirmationTimeout");  // written twice; the second wins
    d.TerminationTimeout = num("TerminationTimeout");
    d.sz_LinkAddress = num("sz_LinkAddress");
    d.sz_InfObjAddress = num("sz_InfObjAddress");
    d.sz_ASDUAddress = num("sz_ASDUAddress");
  }
  for (int32_t i = 1; i <= n; ++i) t.Stations[i].IecDeviceVV.bit_QU = num("bit_QU");
  for (int32_t i = 1; i <= n; ++i) {
    TIecDeviceVV& d = t.Stations[i].IecDeviceVV;
    d.sz_PrichinaPeredachi = num("sz_PrichinaPeredachi");
    // A 0, which also comes from a missing line, becomes 1; for opros_na_ustr it becomes 10.
    if (d.sz_PrichinaPeredachi == 0) d.sz_PrichinaPeredachi = 1;
    d.opros_na_ustr = num("opros_na_ustr");
    if (d.opros_na_ustr == 0) d.opros_na_ustr = 10;
  }
  for (int32_t i = 1; i <= n; ++i) {
    T_KP& row = t.Stations[i];
    row.RTU_TCP = num("RTU_TCP");
    row.PortTCP = num("PortTCP");
    row.IecDeviceVV.Virtual_com = num("Virtual_com") == 1;
  }
  for (int32_t i = 1; i <= n; ++i) {
    TIecDeviceVV& d = t.Stations[i].IecDeviceVV;
    d.Interval_opros_100 = num("Interval_opros_100");
    d.Interval_opros_counters_101 = num("Interval_opros_counters_101");
    d.Interval_opros_address_102 = num("Interval_opros_address_102");
  }
  // A count that does not match the blocks shifts the values: that is the cause to name.
  check_kp_blocks(n, used, notes);
  for (int32_t i = 1; i <= n; ++i) {
    const T_KP& row = t.Stations[i];
    // A socket port has 16 bits: a larger number would reach another port.
    if (row.RTU_TCP == 1 && (row.PortTCP < 1 || row.PortTCP > 65535))
      throw EConfigError(kKpFileName, kKpPortTcpLine * n + 3 * i, "PortTCP",
                         "station " + std::to_string(i) +
                             ": PortTCP out of range 1..65535: " + std::to_string(row.PortTCP));
  }
  // The count of the link file decides: KP rows of iec101.cfg beyond n are no longer counted.
  t.Station_Count = n;
  if (const int32_t line = orv::unterminated_last_line(content); line != 0)
    notes.warnings.emplace_back(kKpFileName, line, "line end",
                                "the last line has no line end: the file may be cut short");
}

// The whole file, or false when there is none; EConfigError when it cannot be read.
bool read_config_file(const std::string& path, const std::string& name, const char* verb,
                      std::string& content) {
  // A missing file returns false with content untouched; a file that is present but cannot be read
  // throws.
  if (!path_exists(path)) return false;
  if (!orv::read_file(path, content))
    throw EConfigError(name, 0, "file", std::string(verb) + ": " + std::strerror(errno));
  return true;
}

// Both files into t; the second file's text is fetched only once the first has been read.
template <typename KpText>
void read_tables(TIec101_Tables& t, const std::string& cfg_name, const std::string* cfg_text,
                 KpText kp_text, TIec101_Read_Notes& notes) {
  // A null cfg_text reads no stations, so the link file's count alone decides. kp_text is called
  // only once the first text has been read without throwing.
  t.Station_Count = 0;
  CfgReader reader(cfg_name, t, notes);
  if (cfg_text != nullptr) reader.read(*cfg_text);
  std::string kp;
  if (kp_text(kp)) read_kp_text(t, kp, reader.station_lines(), reader.tag_rows(), notes);
}

// ---------------------------------------------------------------------------------------------
// Writers

// Who a refused text belongs to, for the message.
std::string station_label(int32_t i) {
  return "station " + std::to_string(i) + " '" + Station_Table[static_cast<size_t>(i)].NameKP + "'";
}

// The writers throw std::invalid_argument, not EConfigError: the fault is in the tables in memory,
// not in a file.
[[noreturn]] void refuse(const std::string& who, const char* field, const char* why) {
  throw std::invalid_argument(who + ": " + field + " " + why);
}

// Any text: a line break would end its line early.
void check_one_line(std::string_view v, const std::string& who, const char* field) {
  if (v.find_first_of("\r\n") != std::string_view::npos)
    refuse(who, field, "must not contain a line break");
}

// A name between double quotes.
void check_quoted(std::string_view v, const std::string& who, const char* field) {
  check_one_line(v, who, field);
  if (v.find('"') != std::string_view::npos) refuse(who, field, "must not contain '\"'");
}

// A field without quotes: the splitter cuts at commas, pairs quotes and trims blanks.
void check_unquoted(std::string_view v, const std::string& who, const char* field) {
  // The reader trims blanks and cuts at commas, so any of these would come back changed.
  check_one_line(v, who, field);
  if (v.find_first_of(",\"") != std::string_view::npos)
    refuse(who, field, "must not contain ',' or '\"'");
  if (!v.empty() && (is_blank(v.front()) || is_blank(v.back())))
    refuse(who, field, "must not start or end with a blank");
}

// NaN and infinities are refused; the text is parsed back, so a value that would not reread is
// refused too.
std::string real_text(double v, const std::string& who, const char* field) {
  if (!std::isfinite(v)) refuse(who, field, "must be a finite number");
  std::string text = orv::FloatToStr(v, '.');
  // Rounded to 15 digits, a value next to the largest double no longer reads back.
  double back = 0.0;
  if (!orv::TryStrToFloat(text, '.', back)) refuse(who, field, "is too large to be written");
  return text;
}

int32_t checked_station_count() {
  const int32_t n = Station_Count;
  if (n < 0 || n > Max_Devices)
    throw std::out_of_range("Station_Count out of range 0.." + std::to_string(Max_Devices) + ": " +
                            std::to_string(n));
  return n;
}

// Signals are used at 1..Kol; the arrays must reach that far.
void check_signal_counts(int32_t i) {
  const T_KP& kp = Station_Table[static_cast<size_t>(i)];
  if (kp.Kol_TS < 0 || (kp.Kol_TS > 0 && static_cast<size_t>(kp.Kol_TS) >= kp.TS_arr.size()))
    throw std::out_of_range(station_label(i) + ": Kol_TS " + std::to_string(kp.Kol_TS) +
                            " does not fit TS_arr");
  if (kp.Kol_TI < 0 || (kp.Kol_TI > 0 && static_cast<size_t>(kp.Kol_TI) >= kp.TI_arr.size()))
    throw std::out_of_range(station_label(i) + ": Kol_TI " + std::to_string(kp.Kol_TI) +
                            " does not fit TI_arr");
}

void check_station_texts(int32_t i) {
  const T_KP& kp = Station_Table[static_cast<size_t>(i)];
  const std::string who = station_label(i);
  check_unquoted(kp.NameKP, who, "NameKP");
  check_unquoted(kp.IP, who, "IP");
}

// Builds the text in memory. Numbers go through the int64_t overload, so call sites wrap them in
// int64_t{} to keep them apart from text.
class Lines {
 public:
  Lines& operator<<(std::string_view s) {
    text_.append(s);
    return *this;
  }
  Lines& operator<<(int64_t v) {
    text_ += std::to_string(v);
    return *this;
  }
  void end() { text_ += kLineEnd; }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

// The fields match indication_line: group 1000 + i, the ASDU address, an empty field 3, the quoted
// name, flag word 8272, four addresses, then Type_TU or 0, and 0. For station 2 the line starts
// "TS,1002,".
void write_ts_line(Lines& out, int32_t i, int32_t j, bool with_type_tu) {
  const T_KP& kp = Station_Table[static_cast<size_t>(i)];
  const T_TS& ts = kp.TS_arr[static_cast<size_t>(j)];
  check_quoted(ts.NameTS, station_label(i) + ", indication " + std::to_string(j), "NameTS");
  out << "TS," << int64_t{kGroupBase + i} << "," << int64_t{kp.ASDU_Adr} << ",,\"" << ts.NameTS
      << "\",8272," << int64_t{ts.AdrASDU} << "," << int64_t{ts.AdrIOA} << ","
      << int64_t{ts.AdrASDU_TU} << "," << int64_t{ts.AdrIOA_TU} << ",";
  if (with_type_tu)
    out << int64_t{ts.Type_TU} << ",0";
  else
    out << "0,0";
  out.end();
}

// The min/max pair written three times fills fields 8 to 13; the TM range follows in 14 and 15.
void write_tit_line(Lines& out, int32_t i, int32_t j) {
  const T_KP& kp = Station_Table[static_cast<size_t>(i)];
  const T_TI& ti = kp.TI_arr[static_cast<size_t>(j)];
  const std::string who = station_label(i) + ", measured value " + std::to_string(j);
  check_quoted(ti.NameTI, who, "NameTI");
  const std::string min_eng = real_text(ti.Min_Eng_Diap, who, "Min_Eng_Diap");
  const std::string max_eng = real_text(ti.Max_Eng_Diap, who, "Max_Eng_Diap");
  out << "TIT," << int64_t{kGroupBase + i} << "," << int64_t{kp.ASDU_Adr} << ",,\"" << ti.NameTI
      << "\",8280," << int64_t{ti.AdrASDU} << "," << int64_t{ti.AdrIOA};
  for (int k = 0; k < 3; ++k) out << "," << min_eng << "," << max_eng;
  out << "," << real_text(ti.Min_TM_Diap, who, "Min_TM_Diap") << ","
      << real_text(ti.Max_TM_Diap, who, "Max_TM_Diap");
  out.end();
}

// The reader keeps only field 1 of a credential line, so a comma in the password or user name
// would cut it.
void write_server_lines(Lines& out) {
  const std::string who = "OPC UA settings";
  check_unquoted(OPC_UA_password, who, "OPC_UA_password");
  check_unquoted(OPC_UA_username, who, "OPC_UA_username");
  auto flag = [&](const char* key, bool v) {
    out << key << (v ? ",1" : ",0");
    out.end();
  };
  flag("OPC_UA_use", OPC_UA_use);
  flag("OPC_UA_writable", OPC_UA_writable);
  flag("OPC_UA_by_pwd", OPC_UA_by_pwd);
  flag("OPC_UA_Control_podkl", OPC_UA_Control_podkl);
  out << "OPC_UA_Port," << int64_t{OPC_UA_Port};
  out.end();
  out << "OPC_UA_password," << OPC_UA_password;
  out.end();
  out << "OPC_UA_username," << OPC_UA_username;
  out.end();
  out << "OPC_UA_Timeout_of_control," << int64_t{OPC_UA_Timeout_of_control};
  out.end();
  out << "Timeoutm230," << int64_t{Timeout_Merc230.load()};
  out.end();
}

// The first line is the ";kol,n" comment that note_count reads back. The settings follow each
// station, and the reader keeps the last value it sees.
std::string iec101_cfg_text(int32_t n) {
  Lines out;
  out << ";kol," << int64_t{n};
  out.end();
  // Without stations the settings would otherwise be lost.
  if (n == 0) write_server_lines(out);
  for (int32_t i = 1; i <= n; ++i) {
    const T_KP& kp = Station_Table[static_cast<size_t>(i)];
    check_station_texts(i);
    check_signal_counts(i);
    out << "KP," << int64_t{kp.ASDU_Adr} << ",1," << kp.NameKP << "," << kp.IP;
    out.end();
    out << ";PORT," << int64_t{kp.ASDU_Adr} << ",1," << kp.NameKP << "," << kp.IP << ","
        << int64_t{kp.Port};
    out.end();
    out << (kp.PereschetTI ? "PER,1" : "PER,0");
    out.end();
    out << (kp.Time_To_OPC ? "TIM,1" : "TIM,0");
    out.end();
    out << "POPR," << int64_t{kp.Popravka_Time};
    out.end();
    write_server_lines(out);
    for (int32_t j = 1; j <= kp.Kol_TS; ++j) write_ts_line(out, i, j, true);
    for (int32_t j = 1; j <= kp.Kol_TI; ++j) write_tit_line(out, i, j);
  }
  return std::move(out.text());
}

// Follows read_kp_text line for line. ConfirmationTimeout is written twice to keep 14 lines per
// station. Texts only need to be one line each, since the reader takes them as whole lines without
// splitting or trimming.
std::string kp_cfg_text(int32_t n) {
  Lines out;
  auto line = [&](auto v) {
    out << v;
    out.end();
  };
  line(int64_t{n});
  for (int32_t i = 1; i <= n; ++i) {
    const TIecDeviceVV& d = Station_Table[i].IecDeviceVV;
    const std::string who = station_label(i);
    check_one_line(d.ComPort, who, "ComPort");
    check_one_line(d.Parity, who, "Parity");
    check_one_line(d.Name, who, "Name");
    line(std::string_view(d.ComPort));
    line(int64_t{d.BaudRate});
    line(std::string_view(d.Parity));
    line(std::string_view(d.Name));
    line(int64_t{d.LinkTimeOut});
    line(int64_t{d.Retries});
    line(int64_t{d.PollingCycle});
    line(int64_t{d.LinkAddress});
    line(int64_t{d.ConfirmationTimeout});
    line(int64_t{d.ConfirmationTimeout});
    line(int64_t{d.TerminationTimeout});
    line(int64_t{d.sz_LinkAddress});
    line(int64_t{d.sz_InfObjAddress});
    line(int64_t{d.sz_ASDUAddress});
  }
  for (int32_t i = 1; i <= n; ++i) line(int64_t{Station_Table[i].IecDeviceVV.bit_QU});
  for (int32_t i = 1; i <= n; ++i) {
    line(int64_t{Station_Table[i].IecDeviceVV.sz_PrichinaPeredachi});
    line(int64_t{Station_Table[i].IecDeviceVV.opros_na_ustr});
  }
  for (int32_t i = 1; i <= n; ++i) {
    line(int64_t{Station_Table[i].RTU_TCP});
    line(int64_t{Station_Table[i].PortTCP});
    line(int64_t{Station_Table[i].IecDeviceVV.Virtual_com ? 1 : 0});
  }
  for (int32_t i = 1; i <= n; ++i) {
    const TIecDeviceVV& d = Station_Table[i].IecDeviceVV;
    line(int64_t{d.Interval_opros_100});
    line(int64_t{d.Interval_opros_counters_101});
    line(int64_t{d.Interval_opros_address_102});
  }
  return std::move(out.text());
}

}  // namespace

// A missing file changes nothing, Station_Count included. t starts from the current OPC UA
// settings, so a setting with no line keeps its value. The link file is always taken from
// Program_Dir(), whatever folder FileName names.
void Read_Iec101_Cfg(const std::string& FileName, const std::string& /*second*/,
                     TIec101_Read_Notes* notes) {
  if (!path_exists(FileName)) return;
  TIec101_Tables t(Station_Table.data());
  t.OPC_UA = {OPC_UA_use,      OPC_UA_writable, OPC_UA_by_pwd,        OPC_UA_Port,
              OPC_UA_username, OPC_UA_password, OPC_UA_Control_podkl, OPC_UA_Timeout_of_control};
  // What was read stays, also when a later line fails.
  auto publish = [&t] {
    Station_Count = t.Station_Count;
    OPC_UA_use = t.OPC_UA.OPC_UA_use;
    OPC_UA_writable = t.OPC_UA.OPC_UA_writable;
    OPC_UA_by_pwd = t.OPC_UA.OPC_UA_by_pwd;
    OPC_UA_Port = t.OPC_UA.OPC_UA_Port;
    OPC_UA_username = t.OPC_UA.OPC_UA_username;
    OPC_UA_password = t.OPC_UA.OPC_UA_password;
    OPC_UA_Control_podkl = t.OPC_UA.OPC_UA_Control_podkl;
    OPC_UA_Timeout_of_control = t.OPC_UA.OPC_UA_Timeout_of_control;
  };
  try {
    Station_Count = 0;
    const std::string name = orv::extract_file_name(FileName);
    std::string cfg;
    read_config_file(FileName, name, "cannot open", cfg);
    TIec101_Read_Notes own_notes;
    read_tables(
        t, name, &cfg,
        [](std::string& kp) {
          return read_config_file(Program_Dir() + kKpFileName, kKpFileName, "cannot read", kp);
        },
        notes != nullptr ? *notes : own_notes);
  } catch (...) {
    // Publishes what was read up to the failure, then lets the error through.
    publish();
    throw;
  }
  publish();
}

TIec101_Tables::TIec101_Tables(T_KP* rows) : Stations(rows) {}

// Makes Max_Devices + 1 rows, because stations are indexed 1..Max_Devices and row 0 is unused.
TIec101_Scratch::TIec101_Scratch()
    : rows_(static_cast<size_t>(Max_Devices) + 1), tables_(rows_.data()) {}

// A null cfg_text reads only the link text, and a null kp_text leaves the link parameters as they
// are. Messages always name "iec101.cfg".
void Read_Iec101_Cfg_Text(TIec101_Tables& tables, const std::string* cfg_text,
                          const std::string* kp_text, TIec101_Read_Notes* notes) {
  TIec101_Read_Notes unused;
  read_tables(
      tables, "iec101.cfg", cfg_text,
      [kp_text](std::string& kp) {
        if (kp_text == nullptr) return false;
        kp = *kp_text;
        return true;
      },
      notes != nullptr ? *notes : unused);
}

void Write_Iec101_Cfg(const std::string& FileName, const std::string& /*second*/) {
  // Throws out_of_range before any text is built when Station_Count is negative or above
  // Max_Devices.
  const int32_t n = checked_station_count();
  // Both texts first: a refused text leaves both files untouched.
  const std::string cfg = iec101_cfg_text(n);
  const std::string kp = kp_cfg_text(n);
  orv::write_file_atomic(FileName, cfg, 0600);  // holds the OPC UA password
  // The link file also gets mode 0600 and is always written to Program_Dir(), not beside FileName.
  orv::write_file_atomic(Program_Dir() + kKpFileName, kp, 0600);
}

// A different layout: the KP lines carry the group 1000 + i as field 2, SST lines name each group,
// and TS lines carry no Type_TU. It holds no password and gets mode 0644.
void Write_Elem_Code(const std::string& FileName) {
  const int32_t n = checked_station_count();
  Lines out;
  out << ";kol," << int64_t{n};
  out.end();
  for (int32_t i = 1; i <= n; ++i) {
    check_station_texts(i);
    check_signal_counts(i);
    const T_KP& kp = Station_Table[static_cast<size_t>(i)];
    out << "KP," << int64_t{kp.ASDU_Adr} << "," << int64_t{kGroupBase + i} << ",1," << kp.NameKP
        << "," << kp.IP;
    out.end();
  }
  for (int32_t i = 1; i <= n; ++i) {
    out << "SST," << int64_t{kGroupBase + i} << "," << Station_Table[i].NameKP;
    out.end();
  }
  for (int32_t i = 1; i <= n; ++i) {
    const T_KP& kp = Station_Table[static_cast<size_t>(i)];
    for (int32_t j = 1; j <= kp.Kol_TS; ++j) write_ts_line(out, i, j, false);
    for (int32_t j = 1; j <= kp.Kol_TI; ++j) write_tit_line(out, i, j);
  }
  orv::write_file_atomic(FileName, out.text(), 0644);
}

// The index moves on even past the end, but never past INT32_MAX, so repeated calls cannot
// overflow it. A negative index, or one past the end, gives an empty string.
std::string Next_Line_Str(const std::vector<std::string>& lines, int32_t& index) {
  const int32_t at = index;
  if (index < INT32_MAX) ++index;
  if (at < 0 || at >= static_cast<int32_t>(lines.size())) return {};
  return lines[static_cast<size_t>(at)];
}

// A line that is not a number gives 0, where read_kp_text's num throws instead.
int32_t Next_Line_Int(const std::vector<std::string>& lines, int32_t& index) {
  return orv::StrToIntDef(Next_Line_Str(lines, index), 0);
}
