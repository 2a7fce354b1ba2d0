/*
 * Implements the service console log, the runner of external programs and small text and number
 * helpers. A log call first passes the Log_Threshold check, then goes as one whole line to
 * console_fd under console_mutex, and levels from warning to urgent also go to the log copy
 * function, which is held in an atomic. Every call_external_prog form goes through run_collect:
 * posix_spawn starts the child with its standard output on a pipe, and the output is collected
 * with poll and non-blocking reads while waitpid is checked without blocking. The list forms then
 * split the output into lines and log any non-zero status through finish_list_run.
 */
#include "service/rpi_get_info.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string_view>

#include "platform/clock.h"
#include "platform/date_time.h"

extern char** environ;

std::atomic<uint8_t> Log_Threshold{LOG_All};

namespace {

std::mutex console_mutex;
// Read and changed only under console_mutex, so set_console_fd never switches descriptors in the
// middle of a line.
int console_fd = STDOUT_FILENO;

// One write call per text where the system allows it; every failure is dropped.
void console_put(std::string_view text) {
  std::lock_guard lock(console_mutex);
  size_t off = 0;
  // A short write resumes at off and EINTR retries; a zero result or any other error drops the
  // rest of the text.
  while (off < text.size()) {
    const ssize_t n = ::write(console_fd, text.data() + off, text.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

bool printed(t_ErrorLevel level) {
  // Compared as plain numbers, e.g. with a threshold of Log_WARNING (4), LOG_INFO (2) is skipped
  // and Log_ERROR (5) is printed.
  return static_cast<uint8_t>(level) >= Log_Threshold.load();
}

// Null means no copy; being atomic, set_log_copy can swap it without taking console_mutex.
std::atomic<orv::Log_Copy> log_copy{nullptr};

// Warnings and errors outlive the console.
void copy_line(t_ErrorLevel level, const std::string& text) {
  // Only levels 4 to 6 are copied, and the copy gets the level name and text with no time and no
  // line end.
  if (level < Log_WARNING || level > Log_URGENT) return;
  const orv::Log_Copy copy = log_copy.load();
  if (copy == nullptr) return;
  try {
    copy(Level_Name(level) + " " + text);
  } catch (...) {
    // Logging never raises.
  }
}

// The pipe is read in chunks of this many bytes, and each poll waits at most kPollMs, so a child's
// end is noticed within about 100 ms.
constexpr size_t kReadStep = 2048;
constexpr int kPollMs = 100;

int32_t decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // E.g. a child ended by signal 9 gives 137; a status that is neither an exit nor a signal gives
  // -1.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Waits for the child; -1 when its status cannot be had (reaped by the system).
int32_t wait_child(pid_t pid) {
  int st = 0;
  for (;;) {
    // Blocking wait; EINTR retries, and any other failure (the child already reaped) gives -1.
    const pid_t w = ::waitpid(pid, &st, 0);
    if (w == pid) return decode_status(st);
    if (w < 0 && errno == EINTR) continue;
    return -1;
  }
}

struct RunResult {
  // ran is set only once the spawn succeeded; status stays -1 whenever no status could be had.
  bool ran = false;
  int32_t status = -1;
  std::string output;
};

// Starts argv (looked up on PATH when search is set) with its standard output on a pipe and
// collects that output until the end of the pipe or, once the child has ended, until the pipe
// holds nothing more (a background descendant keeping the pipe open does not block us).
RunResult run_collect(const std::vector<std::string>& args, bool search) {
  RunResult r;
  int fds[2];
  // Both ends are close-on-exec so neither leaks into this or any other child; the dup2 copy onto
  // standard output does not keep that flag, so the child's output stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The service ignores SIGPIPE and SIGCHLD, and ignored dispositions survive exec, so both are
  // reset to default in the child and its signal mask is cleared.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The spawn calls want char* arguments, so a mutable copy supplies the buffers and must outlive
  // the call.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = search ? ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ)
                        : ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // The spawn failed: ran stays false, status -1 and output empty.
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }
  r.ran = true;

  // Non-blocking so read_available can drain the pipe and stop at EAGAIN instead of hanging.
  const int fd = fds[0];
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[kReadStep];
  bool ended = false;
  bool eof = false;
  // Reads what is there now; false at the end of the pipe or on an error.
  auto read_available = [&]() {
    // Returns true at EAGAIN (the pipe is empty but still open) and false at end of pipe (read
    // gives 0) or on an error.
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        r.output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  };
  // Each round waits for data, drains it, then checks the child with WNOHANG; once the child has
  // ended, one last drain ends the loop even if a descendant still holds the pipe open.
  while (!eof) {
    pollfd p{fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, kPollMs);
    // A closed write end also wakes poll, and read then returns 0, which ends the loop.
    if (pr > 0 && !read_available()) eof = true;
    if (eof) break;
    if (!ended) {
      int st = 0;
      const pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) {
        ended = true;
        r.status = decode_status(st);
      } else if (w < 0 && errno != EINTR) {
        ended = true;  // reaped by the system: status unknown
      }
    }
    if (ended) {
      // Picks up what the child wrote before ending; anything a descendant writes afterwards is
      // not collected.
      read_available();
      break;
    }
  }
  ::close(fd);
  // End of pipe came before the child's end was seen: a blocking wait collects its status.
  if (!ended) r.status = wait_child(pid);
  return r;
}

std::string pad_left(std::string s, uint8_t width) {
  // E.g. "42" at width 5 gives "   42"; longer text is never cut.
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

// Used only to show the command in the log; arguments are not quoted, so one containing blanks
// looks like several.
std::string join_args(const std::vector<std::string>& argv) {
  std::string s;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) s += ' ';
    s += argv[i];
  }
  return s;
}

// Steps 5 to 7 of the list form.
int32_t finish_list_run(t_ErrorLevel level, const std::string& shown, RunResult& r,
                        std::vector<std::string>& lines) {
  // lines is replaced only when something ran; otherwise the caller's vector is left as it was.
  if (r.ran) lines = orv::split_output_lines(r.output);
  // A failed spawn (-1) also counts as non-zero and is logged.
  if (r.status != 0 && level != LOG_NONE) {
    Log_WriteLn(level, "call_external_prog: " + shown);
    Log_Output_List(level, lines);
  }
  return r.status;
}

}  // namespace

std::string Level_Name(t_ErrorLevel level) {
  switch (level) {
    case LOG_DEBUG:
      return "DBG";
    case LOG_INFO:
      return "INF";
    case Log_NOTICE:
      return "SUC";
    case Log_WARNING:
      return "WRN";
    case Log_ERROR:
      return "ERR";
    case Log_URGENT:
      return "URG";
    default:
      return "   ";
  }
}

std::string Log_Prefix(const std::string& a, const std::string& b, const std::string& c,
                       t_ErrorLevel level) {
  std::string s = orv::FormatDateTime("yyyy-mm-dd hh:nn:ss", orv::Now());
  if (!a.empty()) s += " " + a;
  if (!b.empty()) s += " " + b;
  if (!c.empty()) s += " [" + c + "]";
  return s + " " + Level_Name(level) + " ";
}

void Log_Write(t_ErrorLevel level, const std::string& text) {
  if (!printed(level)) return;
  console_put(Log_Prefix("", "", "", level) + text);
  copy_line(level, text);
}

void Log_WriteLn(t_ErrorLevel level, const std::string& text) {
  if (!printed(level)) return;
  // Lines end with CR LF, unlike Print_Lines, which uses LF alone.
  console_put(Log_Prefix("", "", "", level) + text + "\r\n");
  copy_line(level, text);
}

void Log_Output_List(t_ErrorLevel level, const std::vector<std::string>& lines) {
  if (!printed(level)) return;
  for (const std::string& l : lines) Log_WriteLn(level, l);
}

void Print_Lines(const std::vector<std::string>& lines) {
  // Bypasses the threshold and the log copy and adds no prefix.
  for (const std::string& l : lines) console_put(l + "\n");
}

int32_t call_external_prog(t_ErrorLevel level, const std::string& cmd,
                           std::vector<std::string>& lines) {
  RunResult r;
  // Nothing runs: r.ran stays false and status -1. The message goes out at Log_ERROR whatever
  // level is given, unless that level is LOG_NONE.
  if (cmd.empty()) {
    if (level != LOG_NONE) Log_WriteLn(Log_ERROR, "call_external_prog: empty cmdline " + cmd);
  } else {
    r = run_collect({"/bin/sh", "-c", cmd}, false);
  }
  return finish_list_run(level, cmd, r, lines);
}

int32_t call_external_prog(t_ErrorLevel level, const std::vector<std::string>& argv,
                           std::vector<std::string>& lines) {
  RunResult r;
  const std::string shown = join_args(argv);
  if (argv.empty() || argv[0].empty()) {
    if (level != LOG_NONE) Log_WriteLn(Log_ERROR, "call_external_prog: empty cmdline " + shown);
  } else {
    // search set: posix_spawnp looks argv[0] up on PATH; the shell forms give an exact path.
    r = run_collect(argv, true);
  }
  return finish_list_run(level, shown, r, lines);
}

int32_t call_external_prog(t_ErrorLevel level, const std::string& cmd, std::string& output) {
  output.clear();
  RunResult r = run_collect({"/bin/sh", "-c", cmd}, false);
  if (!r.ran) return -1;
  output = std::move(r.output);
  // One NUL, then one LF, e.g. "abc\n" gives "abc" but "abc\n\n" gives "abc\n".
  if (!output.empty() && output.back() == '\0') output.pop_back();
  if (!output.empty() && output.back() == '\n') output.pop_back();
  if (level != LOG_NONE) {
    Log_WriteLn(level,
                "call_external_prog[" + std::to_string(r.status) + "]:" + cmd + ":res:" + output);
  }
  return r.status;
}

std::string First_Output_Line(t_ErrorLevel level, const std::string& cmd) {
  std::vector<std::string> lines;
  // Any non-zero status, -1 included, gives "".
  if (call_external_prog(level, cmd, lines) != 0) return "";
  return First_List_Line(lines);
}

std::string Int64_To_Str(int64_t v, uint8_t width) {
  return pad_left(std::to_string(v), width);
}

std::string Int_To_Str(int32_t v, uint8_t width) {
  return pad_left(std::to_string(v), width);
}

std::string Card_To_Str(uint32_t v, uint8_t width) {
  return pad_left(std::to_string(v), width);
}

std::string Float_To_Str(double v, uint8_t width, uint8_t decimals) {
  char buf[400];
  // E.g. 3.14159 with width 7 and 2 decimals gives "   3.14"; if to_chars fails the result is
  // width blanks only.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  std::string s = res.ec == std::errc() ? std::string(buf, res.ptr) : std::string();
  return pad_left(std::move(s), width);
}

std::string Upper_Str(const std::string& s) {
  std::string r = s;
  // ASCII letters only; other bytes, such as Cyrillic ones, stay as they are.
  for (char& ch : r)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return r;
}

std::string Lower_Str(const std::string& s) {
  std::string r = s;
  for (char& ch : r)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return r;
}

std::string Trim_Left_Blanks(const std::string& s) {
  const size_t p = s.find_first_not_of(' ');
  // A text of blanks only, or an empty one, gives "".
  return p == std::string::npos ? std::string() : s.substr(p);
}

std::string Trim_Right_Blanks(const std::string& s) {
  const size_t p = s.find_last_not_of(' ');
  return p == std::string::npos ? std::string() : s.substr(0, p + 1);
}

std::string Collapse_Blanks(const std::string& s) {
  std::string r;
  r.reserve(s.size());
  for (char ch : s) {
    // Keeps the first blank of each run, e.g. "a   b" gives "a b"; tabs are not blanks here.
    if (ch == ' ' && !r.empty() && r.back() == ' ') continue;
    r += ch;
  }
  return r;
}

std::string Trim_Blanks(const std::string& s) {
  return Trim_Left_Blanks(Trim_Right_Blanks(s));
}

std::string Trim_Collapse_Blanks(const std::string& s) {
  return Collapse_Blanks(Trim_Blanks(s));
}

std::string Normalize_Blanks(const std::string& s, uint8_t mode) {
  switch (mode) {
    case 0:
      return s;
    case 1:
      return Trim_Left_Blanks(s);
    case 2:
      return Trim_Right_Blanks(s);
    case 3:
      return Trim_Blanks(s);
    // Tabs become blanks first, e.g. "\ta \t b" gives "a b".
    case 5: {
      std::string t = s;
      for (char& ch : t)
        if (ch == '\t') ch = ' ';
      return Trim_Collapse_Blanks(t);
    }
    default:
      return Trim_Collapse_Blanks(s);
  }
}

std::string Join_Words(const std::array<std::string, 10>& words) {
  std::string s;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) s += ' ';
    s += words[i];
  }
  // Empty words leave runs of blanks that mode 4 collapses and trims, e.g. "a", "", "b" and seven
  // empty words give "a b".
  return Normalize_Blanks(s, 4);
}

std::string First_List_Line(const std::vector<std::string>& lines) {
  return lines.empty() ? std::string() : lines.front();
}

namespace orv {

int set_console_fd(int fd) {
  // Takes the same lock as console_put, so a line in progress finishes on the old descriptor.
  std::lock_guard lock(console_mutex);
  const int old = console_fd;
  console_fd = fd;
  return old;
}

void set_log_copy(Log_Copy copy) {
  log_copy.store(copy);
}

// E.g. "a\r\nb\n\nc" gives "a", "b", "", "c"; "a\n" gives "a"; "\n" gives one empty line.
std::vector<std::string> split_output_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  bool open = false;  // a line has started and not ended
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '\r' || ch == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
      open = false;
      // CR LF counts as one line end, while a lone CR or LF each ends a line on its own.
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += ch;
      open = true;
    }
  }
  // Text after the last line end becomes a line; nothing is added when the text ended with a line
  // end.
  if (open) lines.push_back(std::move(cur));
  return lines;
}

}  // namespace orv
