#pragma once
// One simulated line: a pty or a TCP listener on which one or more controlled stations (link
// addresses of a multi-drop bus) answer a master. A thread reads the bytes, cuts frames and
// answers; the controls below let tests change points and spoil answers while it runs.
// Everything the thread and the controls share sits behind one mutex.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/ft12_secondary.h"
#include "tools/sim/station_model.h"

namespace orv::sim {

struct StationConfig {
  int link_address = 1;
  int common_address = -1;  // -1: the link address
  AsduSizes sizes;
  SecondaryOptions link;
  int response_class = 1;  // answers to interrogation, read and commands
  int spontaneous_class = 1;
  bool sequences = false;  // interrogation answers as SQ=1 runs where addresses follow on
  bool accept_unknown_commands = true;
  size_t max_asdu_length = 0;  // 0: the longest a frame carries
  // Class 1 data never runs out: before each request another change of the last point is
  // queued when fewer than two wait, so every answer carries ACD.
  bool endless_class1 = false;
  std::vector<Point> points;
  std::vector<CommandPoint> commands;
};

// The demo's station: single points 1..8, double points 101..102, floats 201..204,
// counters 301..302.
StationConfig demo_station_config(int link_address);

enum class Transport { kPty, kTcp };

// A hostile station: how every answer is spoiled until the fault is set back to kNone.
enum class AnswerFault {
  kNone,
  kBadChecksum,       // every frame's checksum wrong (a single 0xE5 is passed over)
  kHalfFrames,        // only the first half of every answer (nothing of a single 0xE5)
  kWrongLinkAddress,  // frames carry the next link address (lines with a link address)
};

struct LineOptions {
  Transport transport = Transport::kTcp;
  std::string host = "127.0.0.1";
  int port = 0;               // 0: any free port (see tcp_port())
  int link_address_size = 1;  // 0, 1 or 2; one size for the whole line
  int answer_delay_ms = 0;    // turnaround before each answer
};

struct FrameRecord {
  uint64_t seq = 0;
  int64_t steady_ms = 0;
  bool variable = false;
  uint8_t control = 0;
  int address = 0;
  Bytes user_data;
  bool served = false;  // a station of the line has this address (and the line was not silent)
  Bytes answer;         // bytes sent back; empty when none
};

struct CommandRecord : CommandEvent {
  uint64_t seq = 0;
  int link_address = 0;
};

struct LineStats {
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_skipped = 0;  // garbage and damaged frames
  uint64_t frames_received = 0;
  uint64_t frames_bad = 0;
  uint64_t frames_unserved = 0;  // for a link address nobody serves
  uint64_t frames_while_silent = 0;
  uint64_t answers_sent = 0;
  uint64_t asdus_sent = 0;  // answers carrying user data (repeats included)
  uint64_t answers_dropped = 0;
  uint64_t answers_corrupted = 0;
  uint64_t answers_repeated = 0;
  uint64_t queue_overflows = 0;
  uint64_t malformed_asdus = 0;
  uint64_t connections = 0;           // TCP clients accepted
  uint64_t bytes_unread_flushed = 0;  // pty answers left unread for a second
  uint64_t bytes_pending = 0;         // received, not yet cut into a frame or skipped
};

class LineServer {
 public:
  explicit LineServer(const LineOptions& opts);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // False when the address is taken or out of range for the sizes, or a line without link
  // address already has its station. Allowed while running.
  bool add_station(const StationConfig& cfg);

  // Opens the pty or the listener and starts the thread; std::runtime_error on failure.
  void start();
  // Stops and joins the thread (within about 20 ms), closes the pty or sockets. Safe to call
  // twice, from the thread that owns the server.
  void stop();
  bool running() const { return running_.load(); }

  std::string pty_path() const;  // slave side, e.g. "/dev/pts/3"
  int tcp_port() const;

  // Controls. link_address -1 means every station where that makes sense.
  bool set_point(int link_address, uint32_t ioa, double value, uint8_t quality = 0,
                 bool spontaneous = true);
  bool get_point(int link_address, uint32_t ioa, Point& out) const;
  bool queue_asdu(int link_address, int data_class, const Bytes& asdu);
  size_t queued(int link_address, int data_class) const;
  void set_single_char_answers(int link_address, bool ack, bool no_data);
  // ioa 0: every command of the station.
  void set_command_negative(int link_address, uint32_t ioa, bool negative);
  void drop_answer(int n);  // the n-th answer from now (1: the next) is not sent
  // The next answer frame goes out with a wrong checksum (a single 0xE5 is passed over).
  void corrupt_next_answer();
  void set_answer_fault(AnswerFault fault);
  void set_silent(bool silent);
  // The line falls silent as soon as a station has taken the next command: that frame's
  // answer and every later one are lost until set_silent(false).
  void set_silent_after_command();
  void set_answer_delay(int ms);

  std::vector<CommandRecord> commands() const;
  std::vector<FrameRecord> frames() const;
  LineStats stats() const;
  void clear_logs();
  // Wait until the command log holds at least count entries / the statistics satisfy pred.
  bool wait_commands(size_t count, int timeout_ms) const;
  bool wait_stats(const std::function<bool(const LineStats&)>& pred, int timeout_ms) const;

 private:
  struct Station {
    Station(const StationConfig& cfg, int la_size, const StationOptions& mo)
        : link(cfg.link_address, la_size), model(mo), endless_class1(cfg.endless_class1) {}
    Ft12Secondary link;
    StationModel model;
    bool endless_class1;
  };

  void run();
  // Under the lock: feeds bytes to the cutter and collects the answers to send.
  void take_bytes(const uint8_t* data, size_t size, std::vector<Bytes>& answers);
  void cut_frames(std::vector<Bytes>& answers);
  void handle_frame(const Frame& f, std::vector<Bytes>& answers);
  void apply_output(Station& st, ModelOutput& out);
  void refill_class1(Station& st);
  Station* find_station(int link_address);
  const Station* find_station(int link_address) const;
  void record_frame(FrameRecord rec);
  bool send_all(int fd, const Bytes& b);
  void close_client();

  LineOptions opts_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<int> answer_delay_ms_{0};
  std::thread thread_;

  // Owned by the thread while it runs; set up and torn down by start() and stop().
  int master_fd_ = -1;
  int slave_fd_ = -1;
  int listen_fd_ = -1;
  int client_fd_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string pty_path_;
  int tcp_port_ = 0;
  std::map<int, std::unique_ptr<Station>> stations_;
  FrameCutter cutter_;
  bool silent_ = false;
  bool silent_after_command_ = false;
  uint64_t answers_formed_ = 0;
  std::set<uint64_t> drop_at_;
  bool corrupt_next_ = false;
  AnswerFault fault_ = AnswerFault::kNone;
  uint64_t frame_seq_ = 0;
  uint64_t command_seq_ = 0;
  std::deque<FrameRecord> frames_;
  std::deque<CommandRecord> commands_;
  LineStats stats_;
};

}  // namespace orv::sim
