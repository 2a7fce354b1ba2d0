#pragma once
// The configuration files "iec101.cfg" (stations, signals, OPC UA settings) and
// "iec101kp.cfg" (link parameters, one value per line, in the program directory).
//
// Reading fills Station_Table, Station_Count and the OPC UA settings; writing turns them back
// into the same text. Texts are Windows-1251 bytes; both LF and CR LF line ends are read, LF is
// written.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Arrays_and_varibles.h"

namespace orv {

// A configuration file that cannot be used: a bad number, a line in the wrong place, more
// stations or signals than the tables hold, or a file that exists but cannot be read.
// what() is "<file>:<line>: <message>", or "<file>: <message>" when no line is concerned.
class EConfigError : public std::runtime_error {
 public:
  EConfigError(std::string file_name, int32_t line_no, std::string field_name,
               const std::string& message);

  std::string file;   // bare file name, e.g. "iec101.cfg"
  int32_t line = 0;   // 1-based; 0 = the file as a whole
  std::string field;  // e.g. "ASDU_Adr", "field 6", "station count"
};

// Line number of a last line without a line end where the text's other lines have one (a file
// cut short); 0 otherwise.
int32_t unterminated_last_line(std::string_view text);

}  // namespace orv

struct TIec101_Read_Notes;

// Reads FileName ("iec101.cfg") and then "iec101kp.cfg" from Program_Dir(). A missing
// FileName changes nothing. The second argument is ignored.
//
// Throws orv::EConfigError on what can only be read wrongly: a field that must be a number and
// is not (or is missing behind a quote left open), a TS/TIT/TI/PER/TIM/POPR line before the
// first KP line, more than Max_Devices stations, more than Max_Arm_Signals signals or more tag
// rows than Max_Tags, a file that exists but cannot be read; an "iec101.cfg" without any line
// the reader knows (empty, binary) or whose first line is hidden behind a UTF-8 byte order
// mark; an empty "iec101kp.cfg" for KP lines, one whose station count does not match its
// blocks (lines past them, whole blocks for another count, or an end inside the first block),
// and a TCP station's PortTCP outside 1..65535. The tables then hold what was read before the
// faulty line; nothing is written past an array.
//
// What a working board may rely on is read as ever and noted in `notes->warnings` (see
// TIec101_Read_Notes), when notes are given.
//
// Each KP line starts its row afresh; the row's link parameters (IecDeviceVV, RTU_TCP,
// PortTCP) belong to "iec101kp.cfg" and stay as they were when that file is missing. Rows that
// "iec101kp.cfg" counts beyond the KP lines become stations with link parameters only. The
// OPC UA settings change only where the file names them.
void Read_Iec101_Cfg(const std::string& FileName, const std::string& second,
                     TIec101_Read_Notes* notes = nullptr);

// The OPC UA settings of "iec101.cfg".
struct TOPC_UA_Settings {
  bool OPC_UA_use = false;
  bool OPC_UA_writable = false;
  bool OPC_UA_by_pwd = false;
  int32_t OPC_UA_Port = 0;
  std::string OPC_UA_username;
  std::string OPC_UA_password;
  bool OPC_UA_Control_podkl = false;
  int32_t OPC_UA_Timeout_of_control = 0;
};

// What a reading fills: the live tables (Read_Iec101_Cfg) or scratch ones (a check).
struct TIec101_Tables {
  explicit TIec101_Tables(T_KP* rows);  // rows 0..Max_Devices
  T_KP* Stations;
  int32_t Station_Count = 0;
  TOPC_UA_Settings OPC_UA;
};

// Tables of its own, apart from the live ones.
class TIec101_Scratch {
 public:
  TIec101_Scratch();
  TIec101_Tables& tables() { return tables_; }

 private:
  std::vector<T_KP> rows_;
  TIec101_Tables tables_;
};

// What a reading passed over or would hand on cut, for a check that a file is taken whole
// (Upload_Check.h). Line numbers count from 1; 0 = no such line.
struct TIec101_Read_Notes {
  // Read as ever, but most likely a fault: a last line without a line end, text that reads as
  // UTF-8, two signals of one station on the same addresses (only the first gets values), an
  // "iec101kp.cfg" that ends inside its later blocks (the rest read as 0). At most one of each
  // kind per file, in the order found. The start logs them; an upload is refused for them.
  std::vector<orv::EConfigError> warnings;
  // "iec101.cfg"
  int32_t kp_lines = 0;            // KP lines read
  int32_t count_line = 0;          // the first ";kol,<n>" line: the writer's station count
  int32_t count = 0;               // its n
  int32_t records = 0;             // lines whose keyword the table knows
  int32_t first_unknown_line = 0;  // first line whose keyword it does not know
  std::string first_unknown;       // that keyword
  int32_t username_line = 0;       // the lines that set the OPC UA user name and password last
  int32_t password_line = 0;
  int32_t cut_credential_line = 0;  // first such line with more than one value (cut at ',')
};

// The reading of Read_Iec101_Cfg on texts: "iec101.cfg" and then "iec101kp.cfg" (nullptr: no
// such file) into `tables`, with the same checks and the same errors (named "iec101.cfg" and
// "iec101kp.cfg"). `notes`, when given, tells what the reading passed over.
void Read_Iec101_Cfg_Text(TIec101_Tables& tables, const std::string* cfg_text,
                          const std::string* kp_text, TIec101_Read_Notes* notes = nullptr);

// Writes the tables to FileName and then "iec101kp.cfg" to Program_Dir(), each replaced
// atomically with mode 0600 (FileName holds the OPC UA password). The second argument is
// ignored.
//
// Every text is checked first, so a refusal touches no file: std::invalid_argument names the
// station or signal and the field whose text would not read back as written (a quoted name
// holding a double quote, an unquoted field holding a comma or a double quote or starting or
// ending with a blank, any text holding CR or LF) or a real that is not finite or too large to
// read back; std::out_of_range for a count outside its table. A failed write of FileName throws
// orv::EInOutError and leaves "iec101kp.cfg" alone; a failed write of "iec101kp.cfg" throws
// orv::EInOutError too.
void Write_Iec101_Cfg(const std::string& FileName, const std::string& second);

// Writes the stations and signals in the element-code form (atomically, mode 0644), with the
// same checks as Write_Iec101_Cfg.
void Write_Elem_Code(const std::string& FileName);

// lines[index] as text, or "" when index is outside the list; index advances by one either way.
std::string Next_Line_Str(const std::vector<std::string>& lines, int32_t& index);
// The same line as an integer (StrToIntDef with default 0).
int32_t Next_Line_Int(const std::vector<std::string>& lines, int32_t& index);
