#pragma once
// A start whose station files ("iec101.cfg", "iec101kp.cfg") cannot be taken: the web server
// runs alone so that good files can be uploaded. Here: the reason the pages show, the watch
// that tells when the files read again, and the log's memory of refused starts.

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

#include "service/Iec101_Cfg.h"

namespace orv {

// The refusal the pages show; `file` empty while the files were taken.
struct Start_Refusal {
  std::string file;
  int32_t line = 0;
  std::string field;
  std::string text;  // the reader's message, file and line included
};

// Set by the start-up thread before the web server starts; read by its connection threads.
void set_start_refusal(const EConfigError& e);
Start_Refusal start_refusal();
void clear_start_refusal();  // for tests

// The refusal the start-up meets with the station files of `dir` (ending with "/") now: false
// when they read as the start reads them, else true with the error in `error`.
bool station_files_refused(const std::string& dir, std::string& error);

// Tells when the station files of a refused start read again. Each check looks at what stands
// at the two paths (inode, size, times); files changed since the refusal are read once they
// have stood unchanged for one whole interval between checks, so that a start never catches the
// first file of an upload without the second.
class Station_Files_Watch {
 public:
  explicit Station_Files_Watch(std::string dir);
  // True when the files changed since the refusal, stood still since the last check and read.
  // Files read and still refused become the refusal the pages show.
  bool check();

  struct Stamp {
    bool cfg = false, kp = false;
    ino_t cfg_ino = 0, kp_ino = 0;
    off_t cfg_size = 0, kp_size = 0;
    timespec cfg_mtime{}, kp_mtime{}, cfg_ctime{}, kp_ctime{};
  };

 private:
  std::string dir_;
  Stamp last_;
  Stamp read_;  // the files as last read (refused)
};

// The line "log_service.txt" gets at a start that takes the station files after refused ones.
inline constexpr std::string_view kStationFilesTakenAgain =
    "station files taken again: polling and OPC UA start";

// Whether the last start that "log_service.txt" (its text, or the end of it) tells of had its
// station files refused: a refusal line comes after the last kStationFilesTakenAgain line.
bool last_start_refused(std::string_view log_text);

}  // namespace orv
