#pragma once
// Drives libfexlor4.so the way the gateway does (dlopen, the 13 functions by name, the server
// call on a thread of its own) and a real OPC UA client (a node script answering JSON lines).
// Free of GoogleTest so the benchmark can use it too.

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "opcua/fexlor4_api.h"
#include "tests/opcua/mini_json.h"
#include "tests/support/opcua_folder.h"
#include "tests/support/test_ports.h"

extern char** environ;

namespace orv::test {

// The 13 functions, bound by name from one dlopen handle.
struct Fexlor4 {
  void* handle = nullptr;
  fexlor4_DLL_add DLL_add = nullptr;
  fexlor4_UA_ServerNetworkLayerTCP_dll UA_ServerNetworkLayerTCP_dll = nullptr;
  fexlor4_setrunning_bool setrunning_bool = nullptr;
  fexlor4_getrunning_bool getrunning_bool = nullptr;
  fexlor4_add_new_group add_new_group = nullptr;
  fexlor4_Add_new_perem Add_new_perem = nullptr;
  fexlor4_Add_All_perem_to_serv Add_All_perem_to_serv = nullptr;
  fexlor4_Set_new_val_to_perem Set_new_val_to_perem = nullptr;
  fexlor4_get_int32_valwrite_by_index get_int32_valwrite_by_index = nullptr;
  fexlor4_get_double_valwrite_by_index get_double_valwrite_by_index = nullptr;
  fexlor4_get_bool_valwrite_by_index get_bool_valwrite_by_index = nullptr;
  fexlor4_Set_new_quality_to_perem Set_new_quality_to_perem = nullptr;
  fexlor4_create_din_arrays create_din_arrays = nullptr;

  // Opens `path` and binds every function; throws with the loader's reason on failure.
  static Fexlor4 open(const std::string& path) {
    Fexlor4 f;
    f.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (f.handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    void* slots[13] = {};
    for (int i = 0; i < 13; ++i) {
      slots[i] = dlsym(f.handle, kFexlor4Names[i]);
      if (slots[i] == nullptr) throw std::runtime_error(std::string("missing ") + kFexlor4Names[i]);
    }
    f.DLL_add = reinterpret_cast<fexlor4_DLL_add>(slots[0]);
    f.UA_ServerNetworkLayerTCP_dll =
        reinterpret_cast<fexlor4_UA_ServerNetworkLayerTCP_dll>(slots[1]);
    f.setrunning_bool = reinterpret_cast<fexlor4_setrunning_bool>(slots[2]);
    f.getrunning_bool = reinterpret_cast<fexlor4_getrunning_bool>(slots[3]);
    f.add_new_group = reinterpret_cast<fexlor4_add_new_group>(slots[4]);
    f.Add_new_perem = reinterpret_cast<fexlor4_Add_new_perem>(slots[5]);
    f.Add_All_perem_to_serv = reinterpret_cast<fexlor4_Add_All_perem_to_serv>(slots[6]);
    f.Set_new_val_to_perem = reinterpret_cast<fexlor4_Set_new_val_to_perem>(slots[7]);
    f.get_int32_valwrite_by_index = reinterpret_cast<fexlor4_get_int32_valwrite_by_index>(slots[8]);
    f.get_double_valwrite_by_index =
        reinterpret_cast<fexlor4_get_double_valwrite_by_index>(slots[9]);
    f.get_bool_valwrite_by_index = reinterpret_cast<fexlor4_get_bool_valwrite_by_index>(slots[10]);
    f.Set_new_quality_to_perem = reinterpret_cast<fexlor4_Set_new_quality_to_perem>(slots[11]);
    f.create_din_arrays = reinterpret_cast<fexlor4_create_din_arrays>(slots[12]);
    return f;
  }

  int32_t group(int32_t index, const std::string& name) const {
    return add_new_group(static_cast<int32_t>(name.size()), index, name.data());
  }
  int32_t variable(int32_t index, int32_t type, int32_t group, bool writable,
                   const std::string& name) const {
    return Add_new_perem(static_cast<int32_t>(name.size()), index, type, group, 1, writable ? 1 : 0,
                         name.data());
  }
};

// A program folder of the test's own: the library and its server program linked into a
// temporary folder, so that the library's log file and PKI folder belong to this test process.
class ProgramFolder {
 public:
  explicit ProgramFolder(const std::string& library) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fexlor4-prog-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    link_opcua_library(library, dir_);
  }
  ~ProgramFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  const std::string& path() const { return dir_; }
  std::string library() const { return dir_ + "/libfexlor4.so"; }
  std::string log_file() const { return dir_ + "/log_opcua.txt"; }
  std::string pki() const { return dir_ + "/pki"; }

 private:
  std::string dir_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// OPC UA DateTime of a Unix time in milliseconds plus extra 100 ns ticks.
inline int64_t ua_time(int64_t unix_ms, int64_t extra_ticks = 0) {
  return unix_ms * 10000 + extra_ticks + 116444736000000000;
}

inline double now_unix_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

inline bool port_accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

inline std::string find_node_binary() {
  if (const char* env = std::getenv("PATH")) {
    std::stringstream ss(env);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      if (dir.empty() || dir[0] != '/') continue;
      const std::string p = dir + "/node";
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "/usr/bin/node";
}

// Children of `parent` (this process) whose command line mentions `needle`.
inline std::vector<pid_t> child_processes(const std::string& needle, pid_t parent = getpid()) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(line.substr(close_paren + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z') continue;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos) out.push_back(pid);
  }
  closedir(d);
  return out;
}

// Whether a child process of this one whose command line mentions `needle` holds the socket
// listening on `port` (not some other process that took the port first).
inline bool child_listens(const std::string& needle, int port) {
  std::vector<std::string> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      sockets.push_back("socket:[" + inode + "]");
    }
  }
  for (const pid_t pid : child_processes(needle)) {
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      for (const std::string& s : sockets) {
        if (target == s) return true;
      }
    }
  }
  return false;
}

// UA_ServerNetworkLayerTCP_dll on its own thread, as the gateway's server thread runs it.
class ServerRun {
 public:
  ServerRun(const Fexlor4& lib, int port, bool login, const std::string& user,
            const std::string& password, fexlor4_write_callback cb)
      : lib_(lib), login_(login), user_(user), password_(password), cb_(cb) {
    start(port);
  }
  ~ServerRun() { stop(); }

  bool done() const { return done_.load(); }
  std::thread::id thread_id() const { return thread_.get_id(); }

  // Waits until the server call has returned; false when it is still running at the limit.
  bool wait_done(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done_.load()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread_.join();
    return true;
  }

  // Until the server process listens on `port`.
  bool wait_listening(int port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done_.load()) return false;
      if (child_listens("fexlor4-server", port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  void start(int port) {
    done_.store(false);
    thread_ = std::thread([this, port] {
      std::string block = user_ + password_;
      lib_.UA_ServerNetworkLayerTCP_dll(port, login_ ? 1 : 0, static_cast<int32_t>(user_.size()),
                                        static_cast<int32_t>(password_.size()), cb_, block.data());
      done_.store(true);
    });
  }
  void stop() {
    if (thread_.joinable()) {
      lib_.setrunning_bool(false);
      thread_.join();
    }
  }

  const Fexlor4& lib_;
  const bool login_;
  const std::string user_;
  const std::string password_;
  const fexlor4_write_callback cb_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A node script with a pipe to its stdin and one from its fd 3 (stdout and stderr are
// inherited, for the log lines of the stack).
class NodeScript {
 public:
  NodeScript(const std::string& script, const std::vector<std::string>& args) {
    // A script that died must fail the test, not kill it on the next write.
    signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 3);
    std::vector<std::string> argv_s = {find_node_binary(), script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      throw std::runtime_error("posix_spawn node");
    }
    to_ = in[1];
    from_ = out[0];
  }
  ~NodeScript() {
    close_input();
    if (pid_ > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (from_ >= 0) close(from_);
  }

  pid_t pid() const { return pid_; }

  void send_line(const std::string& line) {
    const std::string l = line + "\n";
    size_t off = 0;
    while (off < l.size()) {
      const ssize_t n = write(to_, l.data() + off, l.size() - off);
      if (n <= 0) throw std::runtime_error("write to node script");
      off += static_cast<size_t>(n);
    }
  }

  void close_input() {
    if (to_ >= 0) close(to_);
    to_ = -1;
  }

  // The next line of output, or nullopt at the limit or at its end.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      const ssize_t n = read(from_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

// The test client: one request, one JSON answer. FEXLOR4_TEST_VERBOSE=1 in the environment
// echoes every exchange on stderr.
// Requests and answers of the test client.
inline std::string node(int32_t i) {
  return "ns=1;i=" + std::to_string(i);
}

inline std::string write_request(int32_t index, const std::string& type, const std::string& value) {
  return R"({"op":"write","node":")" + node(index) + R"(","dataType":")" + type + R"(","value":)" +
         value + "}";
}

inline const Json* find_ref(const Json& refs, const std::string& node_id) {
  for (const Json& r : refs.items) {
    if (r["nodeId"].str() == node_id) return &r;
  }
  return nullptr;
}

inline std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const Json& j : list.items) out.push_back(j.str());
  return out;
}

// The configured password of the login tests ("пароль1"), and connect requests the server
// must refuse with it configured for user "operator": {what, request}.
inline const std::string kLoginPassword =
    "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"
    "1";

inline std::vector<std::pair<std::string, std::string>> refused_logins() {
  const std::string& right = kLoginPassword;
  return {
      {"anonymous without security", R"({"op":"connect","mode":"None"})"},
      {"anonymous encrypted", R"({"op":"connect","mode":"SignAndEncrypt"})"},
      {"user name without security",
       R"({"op":"connect","mode":"None","user":"operator","password":")" + right + "\"}"},
      {"wrong password",
       R"({"op":"connect","mode":"SignAndEncrypt","user":"operator","password":"parol1"})"},
      {"password prefix", R"({"op":"connect","mode":"SignAndEncrypt","user":"operator",)"
                          R"("password":"\u043f\u0430\u0440\u043e\u043b\u044c"})"},
      {"wrong user",
       R"({"op":"connect","mode":"SignAndEncrypt","user":"operato","password":")" + right + "\"}"},
  };
}

class UaClient {
 public:
  UaClient(const std::string& scripts_dir, int port)
      : pki_(make_temp_dir()),
        script_(std::make_unique<NodeScript>(
            scripts_dir + "/client.js", std::vector<std::string>{std::to_string(port), pki_})) {}
  ~UaClient() {
    script_.reset();  // the script ends first: it writes into the PKI folder
    std::error_code ec;
    std::filesystem::remove_all(pki_, ec);
  }

  // Ends the script at once, as a client that crashes: its session is left open.
  void crash() { kill(script_->pid(), SIGKILL); }

  Json call(const std::string& request,
            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    script_->send_line(request);
    const auto line = script_->read_line(limit);
    if (std::getenv("FEXLOR4_TEST_VERBOSE") != nullptr) {
      std::fprintf(stderr, "> %s\n< %s\n", request.c_str(), line ? line->c_str() : "(none)");
    }
    if (!line) return Json{};
    auto parsed = Json::parse(*line);
    return parsed ? *parsed : Json{};
  }

 private:
  static std::string make_temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fexlor4-client-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return tmpl;
  }

  std::string pki_;
  std::unique_ptr<NodeScript> script_;
};

}  // namespace orv::test
