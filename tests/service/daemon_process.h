#pragma once
// Runs the real service binary in a program folder of its own and follows it through its
// detaching forks: the test process becomes the subreaper of its descendants, so the detached
// worker is re-parented to it and its exit status can be collected. Every instance found is
// ended by its process id when the run object goes. Also writes the configuration files of a
// program folder. Free of GoogleTest.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orv::daemon_test {

using namespace std::chrono_literals;

// Whole file, "" when it cannot be read. Plain read(): a /proc file of a process that ends
// meanwhile fails with ESRCH, which a filebuf would turn into an exception.
inline std::string read_all(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

inline void write_all(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct ProcStat {
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t sid = 0;
  int tty_nr = 0;
  std::string comm;
};

inline std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string line = read_all("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat s;
  s.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  rest >> s.state >> s.ppid >> s.pgrp >> s.sid >> s.tty_nr;
  if (!rest) return std::nullopt;
  return s;
}

inline std::string link_target(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Descriptors the process holds open, only those whose target starts with `kind` (e.g.
// "socket:") when it is not empty; 0 when the process is gone.
inline int open_descriptors(pid_t pid, const std::string& kind = "") {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int count = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      count += kind.empty() || link_target(dir + "/" + e->d_name).starts_with(kind) ? 1 : 0;
    }
    ::closedir(d);
  }
  return count;
}

inline std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// The "Umask:" value of /proc/<pid>/status, e.g. "0033".
inline std::string umask_of(pid_t pid) {
  std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      const size_t p = line.find_first_not_of(" \t", 6);
      return p == std::string::npos ? std::string() : line.substr(p);
    }
  }
  return "";
}

// The text after "d-m-yy hh:nn:ss " (day and month of one or two digits) at the start of a
// line of "log_service.txt"; nullopt when the line does not start so.
inline std::optional<std::string> after_log_time(const std::string& line) {
  size_t i = 0;
  auto digits = [&](size_t min, size_t max) {
    size_t n = 0;
    while (i < line.size() && n < max && line[i] >= '0' && line[i] <= '9') ++i, ++n;
    return n >= min;
  };
  auto sep = [&](char c) { return i < line.size() && line[i++] == c; };
  if (digits(1, 2) && sep('-') && digits(1, 2) && sep('-') && digits(2, 2) && sep(' ') &&
      digits(2, 2) && sep(':') && digits(2, 2) && sep(':') && digits(2, 2) && sep(' '))
    return line.substr(i);
  return std::nullopt;
}

// Lines split at LF; a final LF adds no empty line.
inline std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// How a run's first process starts: freely, or traced and stopped at its first instruction, to
// be followed through its detaching by hold_leader_until_worker_ends.
enum class Start { plain, traced };

// One run of the binary with ORVASTEL_PROGRAM_PATH = program_path.
class DaemonRun {
 public:
  // The binary is copied to program_path first, as it is installed on a board: the supervisor
  // launches Program_Path "-w", and each run has its own program file, so the instances of
  // parallel runs never count as each other's.
  DaemonRun(const std::string& binary, const std::string& program_path,
            const std::vector<std::string>& args = {}, const std::string& stderr_path = "",
            Start start = Start::plain)
      : binary_(install_binary(binary, program_path)),
        env_entry_("ORVASTEL_PROGRAM_PATH=" + program_path),
        report_prefix_(binary_.substr(0, binary_.rfind('/') + 1) + kReportName) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "ORVASTEL_PROGRAM_PATH=", 22) != 0 && !is_sanitizer_options(*e))
        env_s.emplace_back(*e);
    }
    env_s.push_back(env_entry_);
    // A sanitizer build's report would go to the standard error, which the detached processes
    // leave on /dev/null: each process writes it to "<report_prefix_>.<pid>" instead. The
    // settings are read by sanitizer builds only.
    for (const char* name : kSanitizerOptions) {
      const char* given = std::getenv(name);
      std::string options = given != nullptr && *given != '\0' ? std::string(given) + ":" : "";
      env_s.push_back(std::string(name) + "=" + options + "log_path=" + report_prefix_);
    }
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {binary_};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (start == Start::traced) {
      start_traced(argv, envp, stderr_path);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (stderr_path.empty()) {
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0600);
    }
    if (::posix_spawn(&first_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) first_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (first_ > 0) known_.insert(first_);
  }

  // A sanitizer report of any process of the run is shown with the test's output, whatever
  // the outcome: a process whose exit status no test reads can have one too.
  ~DaemonRun() {
    kill_all();
    const std::string reports = sanitizer_reports();
    if (!reports.empty()) std::fprintf(stderr, "%s", reports.c_str());
  }

  DaemonRun(const DaemonRun&) = delete;
  DaemonRun& operator=(const DaemonRun&) = delete;

  pid_t first() const { return first_; }

  // Live processes of this run (exe is the binary, environment holds our program path).
  std::vector<pid_t> instances() {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      const auto st = proc_stat(pid);
      if (!st || st->state == 'Z') continue;
      // A process still running a program file that has been replaced counts too.
      const std::string exe = link_target("/proc/" + std::to_string(pid) + "/exe");
      if (exe != binary_ && exe != binary_ + " (deleted)") continue;
      const std::string env = read_all("/proc/" + std::to_string(pid) + "/environ");
      const std::string nul(1, '\0');
      if ((nul + env).find(nul + env_entry_ + nul) == std::string::npos) continue;
      out.push_back(pid);
      known_.insert(pid);
    }
    ::closedir(d);
    return out;
  }

  // The detached worker: an instance of this run that is not the first process and not a
  // session leader (the second fork).
  pid_t find_worker(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      reap();
      for (pid_t pid : instances()) {
        const auto st = proc_stat(pid);
        if (pid != first_ && st && st->sid != pid && st->sid != ::getsid(0)) return pid;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
  }

  // Waits for the end of pid (a child of ours, or re-parented to us); status as waitpid gives
  // it. False at the limit.
  bool wait_end(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      const pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) {
        statuses_.push_back(st);
        if (status != nullptr) *status = st;
        return true;
      }
      if (w < 0 && errno == ECHILD) {
        // Not (yet) our child: gone when /proc has it no more or as a zombie.
        const auto s = proc_stat(pid);
        if (!s) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Collects every ended process of ours that was an instance of the binary.
  void reap() {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return;
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      const auto st = proc_stat(pid);
      if (!st || st->ppid != self || st->state != 'Z' || !known_comm(st->comm)) continue;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) statuses_.push_back(status);
    }
    ::closedir(d);
  }

  // Waits until no live instance is left and collects them; false at the limit. A /proc
  // listing is read before its entries are checked, so a process forked meanwhile can be
  // missed by one scan: two empty scans in a row count.
  bool wait_all_ended(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int empty_scans = 0;
    for (;;) {
      reap();
      empty_scans = instances().empty() ? empty_scans + 1 : 0;
      if (empty_scans >= 2) {
        reap();
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Waits until some process of this run has ended other than with exit code 0 (a worker
  // failing at start-up; its supervisor replaces it only seconds later); false at the limit.
  bool wait_failure(std::chrono::milliseconds limit) {
    return wait_for(
        [&] {
          reap();
          for (int st : statuses_)
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return true;
          return false;
        },
        limit);
  }

  // Traced start only: lets the first process run through its detaching and holds the session
  // leader at its end until the worker it forked has ended, so that the worker ends while its
  // parent still lives; then lets the leader go. The first process and the leader are collected
  // here; the worker runs untraced and is left to the other waits. Returns the worker's process
  // id; -1 at the limit or when the tracing failed.
  pid_t hold_leader_until_worker_ends(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pid_t leader = -1;
    pid_t worker = -1;
    bool first_ended = false;
    bool leader_held = false;
    bool leader_ended = false;
    // Reports of a process whose fork has not been reported yet.
    std::vector<std::pair<pid_t, int>> early;
    // One report of a traced process; false when the process is not known yet.
    auto handle = [&](pid_t pid, int st) {
      const bool is_first = pid == first_;
      if (!is_first && pid != leader && pid != worker) return false;
      if (WIFEXITED(st) || WIFSIGNALED(st)) {
        statuses_.push_back(st);
        if (is_first) first_ended = true;
        if (pid == leader) leader_ended = true;
        return true;
      }
      if (!WIFSTOPPED(st)) return true;
      if (pid == worker) {
        // Its first stop, as a newly traced child: from here on it runs as it would.
        ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        return true;
      }
      const int event = st >> 16;
      if (event == PTRACE_EVENT_FORK) {
        unsigned long child = 0;
        ::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child);
        (is_first ? leader : worker) = static_cast<pid_t>(child);
        known_.insert(static_cast<pid_t>(child));
      } else if (event == PTRACE_EVENT_EXIT && pid == leader) {
        leader_held = true;
        return true;
      }
      // A stop for a signal passes it on; the stops of tracing itself pass none.
      const int sig =
          event == 0 && WSTOPSIG(st) != SIGTRAP && WSTOPSIG(st) != SIGSTOP ? WSTOPSIG(st) : 0;
      ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(sig)));
      return true;
    };
    if (first_ <= 0 || ::ptrace(PTRACE_CONT, first_, nullptr, nullptr) != 0) return -1;
    while (!(first_ended && leader_ended)) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      int st = 0;
      const pid_t w = ::waitpid(-1, &st, WNOHANG | __WALL);
      if (w > 0) {
        if (!handle(w, st)) early.emplace_back(w, st);
        std::erase_if(early, [&](const auto& e) { return handle(e.first, e.second); });
        continue;
      }
      if (leader_held && first_ended) {
        const auto ws = worker > 0 ? proc_stat(worker) : std::nullopt;
        if (!ws || ws->state == 'Z') {
          ::ptrace(PTRACE_CONT, leader, nullptr, nullptr);
          leader_held = false;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return worker;
  }

  // The sanitizer reports the processes of this run have written so far, each headed by its
  // file's name; "" when there is none (always so in a build without sanitizers).
  std::string sanitizer_reports() const {
    const std::string folder = report_prefix_.substr(0, report_prefix_.rfind('/'));
    const std::string name = std::string(kReportName) + ".";
    std::set<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      if (e.path().filename().string().starts_with(name)) files.insert(e.path().string());
    }
    std::string out;
    for (const std::string& f : files) out += "---- " + f + " ----\n" + read_all(f) + "\n";
    return out;
  }

  // waitpid statuses collected so far.
  const std::vector<int>& statuses() const { return statuses_; }

  // Kills every instance and collects each one: a killed process left unreaped would be taken
  // for an instance of the next run ending by a signal. Instances forked meanwhile are caught by
  // the next scan; the bound is generous since a killed process ends slowly on a loaded machine.
  void kill_all() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int empty_scans = 0;
    while (empty_scans < 2 && std::chrono::steady_clock::now() < deadline) {
      const std::vector<pid_t> live = instances();
      empty_scans = live.empty() ? empty_scans + 1 : 0;
      for (pid_t pid : live) ::kill(pid, SIGKILL);
      for (pid_t pid : live) {
        int st = 0;
        while (std::chrono::steady_clock::now() < deadline) {
          const pid_t w = ::waitpid(pid, &st, WNOHANG);
          if (w == pid || (w < 0 && errno == ECHILD)) break;
          std::this_thread::sleep_for(5ms);
        }
      }
    }
    reap();
  }

 private:
  // Forks the first process traced: it stops once the program is loaded, and every process it
  // forks is traced from its start, each stopping at its end too.
  void start_traced(std::vector<char*>& argv, std::vector<char*>& envp,
                    const std::string& stderr_path) {
    first_ = ::fork();
    if (first_ == 0) {
      const int in = ::open("/dev/null", O_RDWR);
      const int err = stderr_path.empty()
                          ? in
                          : ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(in, 0);
      ::dup2(in, 1);
      ::dup2(err, 2);
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (first_ < 0) return;
    known_.insert(first_);
    int st = 0;
    if (::waitpid(first_, &st, 0) != first_ || !WIFSTOPPED(st) ||
        ::ptrace(PTRACE_SETOPTIONS, first_, nullptr,
                 PTRACE_O_TRACEFORK | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) != 0) {
      ::kill(first_, SIGKILL);
      ::waitpid(first_, nullptr, 0);
      first_ = -1;
    }
  }

  static std::string install_binary(const std::string& binary, const std::string& program_path) {
    if (real_path(binary) != real_path(program_path)) {
      std::filesystem::copy_file(binary, program_path,
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::permissions(program_path, std::filesystem::perms::owner_all);
    }
    return real_path(program_path);
  }

  bool known_comm(const std::string& comm) const {
    const std::string name = binary_.substr(binary_.rfind('/') + 1);
    return name.compare(0, comm.size(), comm) == 0;
  }

  static constexpr const char* kSanitizerOptions[] = {"ASAN_OPTIONS", "TSAN_OPTIONS",
                                                      "UBSAN_OPTIONS"};
  static constexpr const char* kReportName = "sanitizer_report";

  static bool is_sanitizer_options(const char* entry) {
    for (const char* name : kSanitizerOptions) {
      const size_t n = std::strlen(name);
      if (std::strncmp(entry, name, n) == 0 && entry[n] == '=') return true;
    }
    return false;
  }

  std::string binary_;
  std::string env_entry_;
  std::string report_prefix_;
  pid_t first_ = -1;
  std::set<pid_t> known_;
  std::vector<int> statuses_;
};

// A process that counts as an instance of the program at program_path (that program file, its
// name) but never runs a single instruction of it: traced from the start, the kernel stops it
// as soon as the program is loaded. While it lives, a supervisor of that program never finds
// itself alone, so it never takes the place of a worker that has ended. Killed on scope exit,
// and by the kernel should this process end first.
class HeldInstance {
 public:
  explicit HeldInstance(const std::string& program_path) : path_(program_path) {
    char* argv[] = {path_.data(), nullptr};
    char* envp[] = {nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      ::execve(argv[0], argv, envp);
      ::_exit(127);
    }
    if (pid_ < 0) return;
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_ || !WIFSTOPPED(st) ||
        ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_EXITKILL) != 0) {
      end();
    }
  }
  ~HeldInstance() { end(); }
  HeldInstance(const HeldInstance&) = delete;
  HeldInstance& operator=(const HeldInstance&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string path_;
  pid_t pid_ = -1;
};

// One station of a test configuration, reached over TCP (or a serial line: see serial).
struct TcpStation {
  std::string name;
  std::string host = "127.0.0.1";
  int port = 0;
  int link = 1;
  std::vector<std::string> signal_lines;  // "TS,..." / "TIT,..." lines of the station
  bool serial = false;                    // host is the device path of a serial line
  bool time_to_opc = false;               // TIM,1: the station's time tags go to OPC UA
};

// "iec101.cfg": OPC UA settings, then each station with its signal lines.
inline std::string iec101_cfg(const std::vector<TcpStation>& stations, bool opc_ua, int ua_port) {
  std::string s = ";kol," + std::to_string(stations.size()) + "\n";
  for (size_t i = 0; i < stations.size(); ++i) {
    const TcpStation& st = stations[i];
    s += "KP," + std::to_string(st.link) + ",1," + st.name + "," + st.host + "\n";
    s += std::string("PER,0\nTIM,") + (st.time_to_opc ? "1" : "0") + "\nPOPR,0\n";
    s += std::string("OPC_UA_use,") + (opc_ua ? "1" : "0") + "\n";
    s += "OPC_UA_writable,1\nOPC_UA_by_pwd,0\nOPC_UA_Control_podkl,0\n";
    s += "OPC_UA_Port," + std::to_string(ua_port) + "\n";
    for (const std::string& l : st.signal_lines) s += l + "\n";
  }
  return s;
}

// "iec101kp.cfg": link parameters of the stations (link address and CA of address_bytes,
// 1-byte cause, 2-byte object address).
inline std::string iec101kp_cfg(const std::vector<TcpStation>& stations, int address_bytes = 1) {
  const std::string a = std::to_string(address_bytes);
  std::string s = std::to_string(stations.size()) + "\n";
  for (const TcpStation& st : stations) {
    s += st.host + "\n9600\nN\n" + st.name + "\n200\n3\n0\n" + std::to_string(st.link) +
         "\n500\n500\n1000\n" + a + "\n2\n" + a + "\n";
  }
  for (size_t i = 0; i < stations.size(); ++i) s += "0\n";
  for (size_t i = 0; i < stations.size(); ++i) s += "1\n10\n";
  for (const TcpStation& st : stations)
    s += (st.serial ? "0\n" : "1\n") + std::to_string(st.port) + "\n0\n";
  for (size_t i = 0; i < stations.size(); ++i) s += "15\n0\n0\n";
  return s;
}

inline std::string cnf_ini(bool web, int port, const std::string& password, bool save = false) {
  return std::string("[UseWebServer]\nUseWebServer=") + (web ? "1" : "0") +
         "\n[Port_WebServ]\nPort_WebServ=" + std::to_string(port) +
         "\n[Timeout_Merc230]\nTimeout_Merc230=10\n[Save_Obmen_v_File]\nSave_Obmen_v_File=" +
         (save ? "1" : "0") + "\n[pwd]\npwd=" + password + "\n";
}

}  // namespace orv::daemon_test
