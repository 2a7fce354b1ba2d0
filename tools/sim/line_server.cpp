/*
 * Serves FT1.2 secondary stations over a pseudo-terminal or a TCP connection. start() opens the
 * transport and runs run() on a thread. That thread polls, feeds read bytes to cutter_, and passes
 * each cut frame to the Station keyed by its link address, whose Ft12Secondary link and model form
 * the answer. handle_frame applies the fault settings (dropped, corrupted or spoiled answers,
 * silence). Answers are then written after the configured delay. mu_ guards the stations, cutter,
 * logs and stats that the thread shares with the public calls. cv_ is notified after changes so
 * wait_commands and wait_stats wake up.
 */
#include "tools/sim/line_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace orv::sim {

namespace {

constexpr int kPollMs = 20;          // bounds how long stop() waits for the thread
constexpr int64_t kPartialMs = 150;  // an unfinished frame older than this will not complete
constexpr int kWriteWaitMs = 200;    // a reader that takes nothing for this long loses the answer
// Caps the frames_ and commands_ logs; the oldest entry goes first.
constexpr size_t kMaxLog = 10000;
// Answers on the pty that nobody read for this long are thrown away, as a serial line would
// lose them: a master that opens the port later must not find old answers waiting.
constexpr int64_t kUnreadMs = 1000;

// The steady clock is used, so timeouts are unaffected by changes to the wall clock.
int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Setting fd to -1 makes a second call do nothing, so stop() and close_client() may both run on
// the same descriptor.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Reads errno at the call, so it must run before anything else that may change errno, as in the
// bind/listen path.
std::runtime_error sys_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Sum of a frame's checksummed bytes written into its checksum byte.
void fix_checksum(Bytes& b) {
  // Fixed frames are checksummed from byte 1 and variable ones from byte 4. The loop stops before
  // the checksum and end bytes.
  const size_t from = b[0] == kStartFixed ? 1 : 4;
  uint8_t cs = 0;
  for (size_t i = from; i + 2 < b.size(); ++i) cs = static_cast<uint8_t>(cs + b[i]);
  b[b.size() - 2] = cs;
}

// True when the answer was spoiled (an answer may be left as it is: a single 0xE5 has no
// checksum or address).
bool spoil(AnswerFault fault, int la_size, Bytes& b) {
  // kHalfFrames also cuts a single 0xE5 down to nothing. A 5-byte fixed frame keeps 2 bytes.
  const bool frame = b.size() >= 4 && (b[0] == kStartFixed || b[0] == kStartVariable);
  switch (fault) {
    case AnswerFault::kNone:
      return false;
    case AnswerFault::kBadChecksum:
      if (!frame) return false;
      b[b.size() - 2] ^= 0xFF;
      return true;
    case AnswerFault::kHalfFrames:
      b.resize(b.size() / 2);
      return true;
    case AnswerFault::kWrongLinkAddress: {
      if (!frame || la_size == 0) return false;
      // The low address byte sits at 2 in fixed frames and 5 in variable ones. It is incremented
      // (0xFF wraps to 0x00) and the checksum is recomputed, so the frame stays well formed but
      // names another address.
      const size_t pos = b[0] == kStartFixed ? 2 : 5;
      b[pos] = static_cast<uint8_t>(b[pos] + 1);
      fix_checksum(b);
      return true;
    }
  }
  return false;
}

}  // namespace

// Eight single points (IOA 1–8, values 1,0,1,…), two double points (101–102, value 1), four floats
// (201–204, 10 to 40) and two counters (301–302, 1000 and 2000).
StationConfig demo_station_config(int link_address) {
  StationConfig c;
  c.link_address = link_address;
  for (uint32_t i = 1; i <= 8; ++i) {
    Point p;
    p.type = PointType::kSingle;
    p.ioa = i;
    p.value = i % 2;
    p.time_tag = true;
    c.points.push_back(p);
  }
  for (uint32_t i = 101; i <= 102; ++i) {
    Point p;
    p.type = PointType::kDouble;
    p.ioa = i;
    p.value = 1;
    p.time_tag = true;
    c.points.push_back(p);
  }
  for (uint32_t i = 201; i <= 204; ++i) {
    Point p;
    p.type = PointType::kFloat;
    p.ioa = i;
    p.value = 10.0 * (i - 200);
    c.points.push_back(p);
  }
  for (uint32_t i = 301; i <= 302; ++i) {
    Point p;
    p.type = PointType::kCounter;
    p.ioa = i;
    p.value = 1000.0 * (i - 300);
    c.points.push_back(p);
  }
  return c;
}

LineServer::LineServer(const LineOptions& opts)
    : opts_(opts), answer_delay_ms_(opts.answer_delay_ms), cutter_(opts.link_address_size) {
  if (opts_.link_address_size < 0 || opts_.link_address_size > 2)
    throw std::invalid_argument("link address size must be 0, 1 or 2");
}

LineServer::~LineServer() {
  stop();
}

bool LineServer::add_station(const StationConfig& cfg) {
  const int la_size = opts_.link_address_size;
  const int la_max = la_size == 0 ? 0 : (la_size == 1 ? 0xFF : 0xFFFF);
  const int ca_size = cfg.sizes.common_address;
  if (ca_size < 1 || ca_size > 2 || cfg.sizes.cot < 1 || cfg.sizes.cot > 2 || cfg.sizes.ioa < 1 ||
      cfg.sizes.ioa > 3)
    return false;
  // A negative common address means the link address is used.
  const int ca = cfg.common_address < 0 ? cfg.link_address : cfg.common_address;
  if (ca > (ca_size == 1 ? 0xFF : 0xFFFF)) return false;
  if (la_size > 0 && (cfg.link_address < 0 || cfg.link_address > la_max)) return false;

  StationOptions mo;
  mo.common_address = ca;
  mo.sizes = cfg.sizes;
  // Size 1 gives 253. A max_asdu_length of 0 means the frame limit, and larger values are capped
  // to it.
  const size_t frame_max = max_user_data(la_size);
  mo.max_asdu_length =
      cfg.max_asdu_length == 0 ? frame_max : std::min(cfg.max_asdu_length, frame_max);
  mo.response_class = cfg.response_class;
  mo.spontaneous_class = cfg.spontaneous_class;
  mo.sequences = cfg.sequences;
  mo.accept_unknown_commands = cfg.accept_unknown_commands;

  std::lock_guard<std::mutex> lock(mu_);
  // With link address size 0 every station has key 0, so only one station can be added.
  const int key = la_size == 0 ? 0 : cfg.link_address;
  if (stations_.count(key) != 0) return false;
  auto st = std::make_unique<Station>(cfg, la_size, mo);
  st->link.options() = cfg.link;
  for (const Point& p : cfg.points) st->model.add_point(p);
  for (const CommandPoint& c : cfg.commands) st->model.add_command(c);
  stations_.emplace(key, std::move(st));
  return true;
}

// Already running: nothing happens. The descriptors are set before the thread starts, because
// run() reads them without the lock.
void LineServer::start() {
  if (running_.load()) return;
  if (opts_.transport == Transport::kPty) {
    int m = -1;
    int s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) throw sys_error("openpty");
    char name[128] = {};
    if (::ptsname_r(m, name, sizeof name) != 0) {
      ::close(m);
      ::close(s);
      throw sys_error("ptsname_r");
    }
    termios t{};
    // Raw mode on the slave passes frame bytes through unchanged, without line editing or
    // translation.
    if (::tcgetattr(s, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(s, TCSANOW, &t);
    }
    set_nonblocking(m);
    // Our own slave handle keeps the pair alive while the master side's peer opens and closes.
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    master_fd_ = m;
    slave_fd_ = s;
    std::lock_guard<std::mutex> lock(mu_);
    pty_path_ = name;
  } else {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw sys_error("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(opts_.port));
    if (::inet_pton(AF_INET, opts_.host.c_str(), &addr.sin_addr) != 1) {
      ::close(fd);
      throw std::runtime_error("bad listen address: " + opts_.host);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      auto e = sys_error("bind/listen " + opts_.host + ":" + std::to_string(opts_.port));
      ::close(fd);
      throw e;
    }
    // getsockname gives the actual port, which matters when port 0 asked the system to choose one.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    listen_fd_ = fd;
    std::lock_guard<std::mutex> lock(mu_);
    tcp_port_ = ntohs(addr.sin_port);
  }
  stop_.store(false);
  running_.store(true);
  thread_ = std::thread([this] { run(); });
}

// The thread is joined before the descriptors it uses are closed. The join takes at most about one
// kPollMs poll plus any write in progress.
void LineServer::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  close_fd(client_fd_);
  close_fd(listen_fd_);
  close_fd(master_fd_);
  close_fd(slave_fd_);
  running_.store(false);
}

std::string LineServer::pty_path() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pty_path_;
}

int LineServer::tcp_port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tcp_port_;
}

void LineServer::close_client() {
  close_fd(client_fd_);
  std::lock_guard<std::mutex> lock(mu_);
  // The cutter is emptied so bytes left from an old connection never join with a new one.
  cutter_.clear();
}

// Partial writes continue where they stopped. On EAGAIN it waits for POLLOUT until kWriteWaitMs
// runs out. It returns false on a hard error, on stop, or on timeout, and counts sent bytes only
// after the whole answer went out. MSG_NOSIGNAL stops a closed peer from raising SIGPIPE.
bool LineServer::send_all(int fd, const Bytes& b) {
  size_t done = 0;
  const int64_t deadline = mono_ms() + kWriteWaitMs;
  while (done < b.size()) {
    ssize_t n;
    if (opts_.transport == Transport::kTcp) {
      n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    } else {
      n = ::write(fd, b.data() + done, b.size() - done);
    }
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (stop_.load() || mono_ms() >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, kPollMs);
  }
  std::lock_guard<std::mutex> lock(mu_);
  stats_.bytes_sent += done;
  cv_.notify_all();
  return true;
}

void LineServer::run() {
  Bytes buf(4096);
  int64_t last_rx = mono_ms();
  int64_t unread_since = -1;
  const bool tcp = opts_.transport == Transport::kTcp;
  while (!stop_.load()) {
    pollfd fds[2];
    nfds_t n = 0;
    // For TCP the listening socket is slot 0 and the client, when there is one, slot 1.
    if (tcp) {
      fds[n++] = {listen_fd_, POLLIN, 0};
      if (client_fd_ >= 0) fds[n++] = {client_fd_, POLLIN, 0};
    } else {
      fds[n++] = {master_fd_, POLLIN, 0};
    }
    const int r = ::poll(fds, n, kPollMs);
    if (r < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    if (tcp && (fds[0].revents & POLLIN)) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        // A new connection replaces the old one: a master that reconnects gets served at once.
        close_client();
        client_fd_ = c;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(mu_);
        ++stats_.connections;
        cv_.notify_all();
      }
      continue;  // poll again with the new descriptor set
    }
    const int fd = tcp ? client_fd_ : master_fd_;
    // For TCP without a client nothing was polled in slot 1, so its revents must not be read.
    const short rev = tcp ? (n > 1 ? fds[1].revents : 0) : fds[0].revents;
    std::vector<Bytes> answers;
    // POLLHUP and POLLERR also lead to a read, so that read reports the closure or error.
    if (fd >= 0 && (rev & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got > 0) {
        last_rx = mono_ms();
        take_bytes(buf.data(), static_cast<size_t>(got), answers);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (tcp) {
          close_client();
        } else {
          // No peer on the pty (cannot happen while we hold the slave): do not spin.
          std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
      }
    } else if (mono_ms() - last_rx > kPartialMs) {
      std::lock_guard<std::mutex> lock(mu_);
      if (cutter_.pending() > 0) {
        cutter_.give_up_partial();
        cut_frames(answers);
      }
    }
    // Answers are written without mu_, so delays and slow writes do not hold up API callers. The
    // delay is slept in kPollMs steps so stop() is not kept waiting. If one write fails, the rest
    // of the batch is dropped.
    const int write_fd = tcp ? client_fd_ : master_fd_;
    for (const Bytes& a : answers) {
      int delay = answer_delay_ms_.load();
      while (delay > 0 && !stop_.load()) {
        const int step = std::min(delay, kPollMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        delay -= step;
      }
      if (write_fd < 0 || !send_all(write_fd, a)) break;
    }
    if (!tcp) {
      // FIONREAD on the slave counts answers written to the master that no peer has read. Once
      // they have sat unread for more than kUnreadMs, the slave's input is flushed.
      int unread = 0;
      if (::ioctl(slave_fd_, FIONREAD, &unread) == 0 && unread > 0) {
        const int64_t now = mono_ms();
        if (unread_since < 0) {
          unread_since = now;
        } else if (now - unread_since > kUnreadMs) {
          ::tcflush(slave_fd_, TCIFLUSH);
          unread_since = -1;
          std::lock_guard<std::mutex> lock(mu_);
          stats_.bytes_unread_flushed += static_cast<uint64_t>(unread);
          cv_.notify_all();
        }
      } else {
        unread_since = -1;
      }
    }
  }
}

void LineServer::take_bytes(const uint8_t* data, size_t size, std::vector<Bytes>& answers) {
  // Push and cut happen under one lock, so API calls see the cutter and stats in step.
  std::lock_guard<std::mutex> lock(mu_);
  stats_.bytes_received += size;
  cutter_.push(data, size);
  cut_frames(answers);
}

// The caller holds mu_. A kBad is counted and cutting goes on, and kNone ends the loop.
void LineServer::cut_frames(std::vector<Bytes>& answers) {
  Frame f;
  for (;;) {
    const FrameCutter::Cut c = cutter_.next(f);
    if (c == FrameCutter::Cut::kNone) break;
    if (c == FrameCutter::Cut::kBad) {
      ++stats_.frames_bad;
      continue;
    }
    handle_frame(f, answers);
  }
  cv_.notify_all();
}

LineServer::Station* LineServer::find_station(int link_address) {
  // With no link address every address maps to the single station at key 0.
  if (opts_.link_address_size == 0) link_address = 0;
  auto it = stations_.find(link_address);
  return it == stations_.end() ? nullptr : it->second.get();
}

const LineServer::Station* LineServer::find_station(int link_address) const {
  if (opts_.link_address_size == 0) link_address = 0;
  auto it = stations_.find(link_address);
  return it == stations_.end() ? nullptr : it->second.get();
}

// seq numbers frames in order received; steady_ms uses the same clock as the timeouts.
void LineServer::record_frame(FrameRecord rec) {
  rec.seq = ++frame_seq_;
  rec.steady_ms = mono_ms();
  frames_.push_back(std::move(rec));
  if (frames_.size() > kMaxLog) frames_.pop_front();
}

// Each command is logged with its own sequence number. silent_after_command_ is one-shot: the
// first command clears it and makes the server silent.
void LineServer::apply_output(Station& st, ModelOutput& out) {
  for (QueuedAsdu& q : out.asdus) {
    if (!st.link.queue(q.data_class, std::move(q.asdu))) ++stats_.queue_overflows;
  }
  for (const CommandEvent& e : out.commands) {
    CommandRecord r;
    static_cast<CommandEvent&>(r) = e;
    r.seq = ++command_seq_;
    r.link_address = st.link.link_address();
    commands_.push_back(r);
    if (commands_.size() > kMaxLog) commands_.pop_front();
    if (silent_after_command_) {
      silent_after_command_ = false;
      silent_ = true;
    }
  }
  if (out.malformed) ++stats_.malformed_asdus;
}

// Every frame is logged, even when it goes unanswered. Runs under mu_, as does the user-data
// callback that feeds the model.
void LineServer::handle_frame(const Frame& f, std::vector<Bytes>& answers) {
  ++stats_.frames_received;
  FrameRecord rec;
  rec.variable = f.variable;
  rec.control = f.control;
  rec.address = f.address;
  rec.user_data = f.user_data;
  if (silent_) {
    ++stats_.frames_while_silent;
    record_frame(std::move(rec));
    return;
  }
  Station* st = find_station(f.address);
  if (st == nullptr) {
    ++stats_.frames_unserved;
    record_frame(std::move(rec));
    return;
  }
  rec.served = true;
  // Topped up before handle() so a class 1 request always finds data and ACD stays set.
  if (st->endless_class1) refill_class1(*st);
  Ft12Secondary::Answer a = st->link.handle(f, [&](const Bytes& asdu) {
    ModelOutput out;
    st->model.handle_asdu(asdu, out);
    apply_output(*st, out);
  });
  // silent_ is checked again because a command in this very frame may have set it through
  // apply_output.
  if (silent_) {  // fell silent at this frame's command
    ++stats_.frames_while_silent;
    a.bytes.clear();
  }
  if (!a.bytes.empty()) {
    if (a.repeated) ++stats_.answers_repeated;
    ++answers_formed_;
    // drop_at_ holds the formed-answer counts to drop. With answers_formed_ at 10, drop_answer(2)
    // adds 12: the 11th answer goes out and the 12th does not. The link still stores a dropped
    // answer as its last one, so a repeat with the same FCB receives it.
    if (drop_at_.erase(answers_formed_) != 0) {
      ++stats_.answers_dropped;
    } else {
      // At least 5 bytes leaves out a single 0xE5. Both this one-shot corruption and fault_ may
      // apply to the same answer.
      if (corrupt_next_ && a.bytes.size() >= 5) {
        a.bytes[a.bytes.size() - 2] ^= 0xFF;
        corrupt_next_ = false;
        ++stats_.answers_corrupted;
      }
      if (spoil(fault_, opts_.link_address_size, a.bytes)) ++stats_.answers_corrupted;
      ++stats_.answers_sent;
      if (a.bytes[0] == kStartVariable) ++stats_.asdus_sent;
      rec.answer = a.bytes;
      answers.push_back(std::move(a.bytes));
    }
  }
  record_frame(std::move(rec));
}

bool LineServer::set_point(int link_address, uint32_t ioa, double value, uint8_t quality,
                           bool spontaneous) {
  std::lock_guard<std::mutex> lock(mu_);
  bool any = false;
  for (auto& [key, st] : stations_) {
    // A negative link address means all stations. The comparison goes through find_station, so
    // with address size 0 any address matches the single station.
    if (link_address >= 0 && st.get() != find_station(link_address)) continue;
    ModelOutput out;
    if (st->model.set_point(ioa, value, quality, spontaneous, out)) {
      any = true;
      apply_output(*st, out);
    }
  }
  return any;
}

bool LineServer::get_point(int link_address, uint32_t ioa, Point& out) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Station* st = find_station(link_address);
  if (st == nullptr) return false;
  const Point* p = st->model.find_point(ioa);
  if (p == nullptr) return false;
  out = *p;
  return true;
}

bool LineServer::queue_asdu(int link_address, int data_class, const Bytes& asdu) {
  std::lock_guard<std::mutex> lock(mu_);
  Station* st = find_station(link_address);
  if (st == nullptr) return false;
  if (!st->link.queue(data_class, asdu)) ++stats_.queue_overflows;
  return true;
}

size_t LineServer::queued(int link_address, int data_class) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Station* st = find_station(link_address);
  return st == nullptr ? 0 : st->link.queued(data_class);
}

void LineServer::set_single_char_answers(int link_address, bool ack, bool no_data) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [key, st] : stations_) {
    if (link_address >= 0 && st.get() != find_station(link_address)) continue;
    st->link.options().single_char_ack = ack;
    st->link.options().single_char_nodata = no_data;
  }
}

void LineServer::set_command_negative(int link_address, uint32_t ioa, bool negative) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [key, st] : stations_) {
    if (link_address >= 0 && st.get() != find_station(link_address)) continue;
    st->model.set_command_negative(ioa, negative);
  }
}

void LineServer::drop_answer(int n) {
  if (n < 1) return;
  std::lock_guard<std::mutex> lock(mu_);
  // n counts from the answers formed so far; values below 1 are ignored.
  drop_at_.insert(answers_formed_ + static_cast<uint64_t>(n));
}

void LineServer::corrupt_next_answer() {
  std::lock_guard<std::mutex> lock(mu_);
  corrupt_next_ = true;
}

void LineServer::set_answer_fault(AnswerFault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = fault;
}

void LineServer::set_silent(bool silent) {
  std::lock_guard<std::mutex> lock(mu_);
  silent_ = silent;
}

void LineServer::set_silent_after_command() {
  std::lock_guard<std::mutex> lock(mu_);
  silent_after_command_ = true;
}

// Keeps at least 2 class 1 entries by changing the last point spontaneously. Single points flip
// between 0 and 1, double points alternate between 1 and 2, and other types go up by 1.
void LineServer::refill_class1(Station& st) {
  if (st.link.queued(1) >= 2 || st.model.points().empty()) return;
  const Point p = st.model.points().back();
  double next = p.value + 1;
  if (p.type == PointType::kSingle) next = p.value != 0 ? 0 : 1;
  if (p.type == PointType::kDouble) next = p.value == 1 ? 2 : 1;
  ModelOutput out;
  if (st.model.set_point(p.ioa, next, p.quality, true, out)) apply_output(st, out);
}

void LineServer::set_answer_delay(int ms) {
  // Negative delays are stored as 0.
  answer_delay_ms_.store(ms < 0 ? 0 : ms);
}

std::vector<CommandRecord> LineServer::commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {commands_.begin(), commands_.end()};
}

std::vector<FrameRecord> LineServer::frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {frames_.begin(), frames_.end()};
}

// The cutter's counts are read under the same lock, so the snapshot stays consistent.
LineStats LineServer::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  LineStats s = stats_;
  s.bytes_skipped = cutter_.skipped_bytes();
  s.bytes_pending = cutter_.pending();
  return s;
}

void LineServer::clear_logs() {
  std::lock_guard<std::mutex> lock(mu_);
  frames_.clear();
  commands_.clear();
}

// Woken through cv_, which cut_frames notifies. It returns false when timeout_ms runs out first.
bool LineServer::wait_commands(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return commands_.size() >= count; });
}

bool LineServer::wait_stats(const std::function<bool(const LineStats&)>& pred,
                            int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate sees a snapshot built the same way as stats() and runs under mu_, so it must not
  // call back into the server.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    LineStats s = stats_;
    s.bytes_skipped = cutter_.skipped_bytes();
    s.bytes_pending = cutter_.pending();
    return pred(s);
  });
}

}  // namespace orv::sim
