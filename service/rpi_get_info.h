#pragma once
// Console log of the service ("YYYY-MM-DD hh:mm:ss LVL text" + CR LF on standard output), the
// runner of external programs and small number and text routines.
//
// Console writes are serialised (one whole line per write call) and a refused write (standard
// output closed, a broken pipe) is dropped: logging never raises. After the service detaches,
// standard output leads to "/dev/null"; warnings and errors also go to the log copy.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

enum t_ErrorLevel : uint8_t {
  LOG_All = 0,
  LOG_DEBUG = 1,
  LOG_INFO = 2,
  Log_NOTICE = 3,
  Log_WARNING = 4,
  Log_ERROR = 5,
  Log_URGENT = 6,
  LOG_NONE = 7
};

// The lowest level the console routines print (compared as unsigned); LOG_All at start.
extern std::atomic<uint8_t> Log_Threshold;

// "DBG", "INF", "SUC", "WRN", "ERR", "URG"; three blanks for LOG_All, LOG_NONE and any other.
std::string Level_Name(t_ErrorLevel level);
// Local date and time "YYYY-MM-DD hh:mm:ss", then " a", " b", " [c]" for each non-empty part,
// then " LVL ".
std::string Log_Prefix(const std::string& a, const std::string& b, const std::string& c,
                       t_ErrorLevel level);
// Prefix and text, no line end.
void Log_Write(t_ErrorLevel level, const std::string& text);
// Prefix, text, CR LF.
void Log_WriteLn(t_ErrorLevel level, const std::string& text);
// Every line with Log_WriteLn at that level, in order.
void Log_Output_List(t_ErrorLevel level, const std::vector<std::string>& lines);
// Every line unchanged with LF, no prefix, no threshold.
void Print_Lines(const std::vector<std::string>& lines);

// Runs cmd with "/bin/sh" "-c" cmd; lines := its standard output split at LF, CR or CR LF.
// Result: the exit code (128 + signal number for a child ended by a signal), -1 when nothing
// ran (empty cmd: lines untouched) or the status could not be had. A non-zero result is
// logged at `level` (the command, then its output lines) unless level is LOG_NONE; an empty
// cmd also logs "call_external_prog: empty cmdline " at Log_ERROR. Standard input of the child
// is "/dev/null", its standard error is inherited; SIGPIPE and SIGCHLD are at their defaults in
// the child. Blocks until the child has ended and its output is read.
//
// Where SIGCHLD is ignored (the detached worker) the system reaps children itself and their
// status is lost: the result is then -1 whatever the child did. Lines are unaffected.
int32_t call_external_prog(t_ErrorLevel level, const std::string& cmd,
                           std::vector<std::string>& lines);
// The same without a shell: argv[0] is looked up on PATH and run with argv as its arguments.
// An empty argv runs nothing (-1, logged like an empty cmd); a program that cannot be started
// gives -1 and is logged at `level` unless LOG_NONE.
int32_t call_external_prog(t_ErrorLevel level, const std::vector<std::string>& argv,
                           std::vector<std::string>& lines);
// Text form: output := the whole standard output without one final NUL and then one final LF;
// unless LOG_NONE logs "call_external_prog[<status>]:<cmd>:res:<output>" at `level` whatever
// the status. The shell cannot be started: -1, output empty, nothing logged.
int32_t call_external_prog(t_ErrorLevel level, const std::string& cmd, std::string& output);
// The first output line, or "" when the status is not 0 or there is no output.
std::string First_Output_Line(t_ErrorLevel level, const std::string& cmd);

// Decimal text padded on the left with blanks to at least width characters.
std::string Int64_To_Str(int64_t v, uint8_t width);
std::string Int_To_Str(int32_t v, uint8_t width);
std::string Card_To_Str(uint32_t v, uint8_t width);
// Fixed-point text with `decimals` decimals ("." separator), padded on the left.
std::string Float_To_Str(double v, uint8_t width, uint8_t decimals);
// a..z / A..Z only.
std::string Upper_Str(const std::string& s);
std::string Lower_Str(const std::string& s);
// Blanks are byte 32 only.
std::string Trim_Left_Blanks(const std::string& s);
std::string Trim_Right_Blanks(const std::string& s);
std::string Collapse_Blanks(const std::string& s);
std::string Trim_Blanks(const std::string& s);
std::string Trim_Collapse_Blanks(const std::string& s);
// 0 as is; 1 left; 2 right; 3 both; 5 tabs to blanks, then as 4; 4 and any other trim and
// collapse.
std::string Normalize_Blanks(const std::string& s, uint8_t mode);
// The ten texts joined with one blank each, then Normalize_Blanks mode 4.
std::string Join_Words(const std::array<std::string, 10>& words);
// The first line, "" for an empty list.
std::string First_List_Line(const std::vector<std::string>& lines);

namespace orv {

// Descriptor the console lines go to (standard output unless a test points it elsewhere);
// returns the previous one.
int set_console_fd(int fd);

// Also receives every console line at Log_WARNING and above, as "WRN text" (no time, no line
// end), whatever the console is; none (the default) when null. The service points it at
// "log_service.txt": its console is "/dev/null" once it has detached. Must not throw or log.
using Log_Copy = void (*)(const std::string& line);
void set_log_copy(Log_Copy copy);

// Splits at LF, CR or CR LF; a final line end adds no empty line; "" gives no line.
std::vector<std::string> split_output_lines(const std::string& text);

}  // namespace orv
