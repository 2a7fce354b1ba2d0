#pragma once
// Opening text files by a mode letter, the optional register of opened files, path joining
// and time-stamped file names.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date_time.h"
#include "platform/text_file.h"

enum FileRW { FRead, FWrite };

// Opens f on the file by mode 'r' (read), 'w' (create or empty) or 'a' (append; a missing
// file is created, an existing one is never emptied). Never raises. On failure err holds
// "ERROR:Не открывается файл:<name> mode=<m>"; an unknown mode letter leaves err empty.
bool OpenTextFile(orv::TextFile& f, const std::string& name, char mode, std::string& err);

// Register of open attempts. Flags: 1 unknown mode, 2 r, 4 w, 8 a, plus 16 when it worked.
class TFopList {
 public:
  explicit TFopList(int32_t capacity);
  // A full register ignores the call.
  void Add(std::string_view name, char mode, bool ok);
  // ` "r" Ok  файл: <name>`; "TFopList[] ??? плохой индекс" outside 0..Count()-1.
  std::string ItemText(int32_t i) const;
  int32_t Count() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<int32_t> flags_;
  int32_t capacity_;
  int32_t count_ = 0;
};

// Empty unless someone creates a register; OpenTextFile records into it when it exists.
extern std::unique_ptr<TFopList> FopList;

// dir joined with sub by JoinDirFile.
class TSubDir {
 public:
  TSubDir(std::string_view dir, std::string_view sub);
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// file alone when dir is empty; otherwise dir + "/" + file, without doubling the "/".
std::string JoinDirFile(std::string_view dir, std::string_view file);
// s with a trailing "/" (the empty text stays empty).
std::string IncludeBackslash(std::string_view s);
// True when dir is empty or an existing directory; path := JoinDirFile(trimmed dir, fileName).
// A missing directory with a context is reported to the message ring (flag 1) unless quiet.
bool CheckFileDir(std::string_view dir, std::string_view fileName, std::string& path,
                  std::string_view context, bool quiet);
// name + "mmddhhnnss" of t + suffix.
std::string TimeStampFileName(std::string_view name, std::string_view suffix, orv::TDateTime t);
// Always false.
bool CheckBareFileName(std::string_view name);
