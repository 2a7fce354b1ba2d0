/*
 * Runs the server process's single-threaded loop: run() waits on epoll for the library link, the
 * listening socket, an optional stop descriptor and every client connection, then ticks the
 * channels, the Server and the refusal log. Bytes from the library go through LibraryLink, whose
 * init handler calls start() to build the Server. Client bytes go through each connection's
 * SecureConnection into a waiting queue that serve() hands to the Server. Answers come back
 * through the send hook into the channel's output. Connections touched in a round are collected in
 * dirty_, then served, written and, when marked closing, closed once per round, after all events
 * are handled. Admission is bounded by open channels, handshakes and connections per address, and
 * refused sockets linger briefly so the client can read the ERR.
 */
#include "opcua/ua/server/process.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "opcua/ua/channel/chunks.h"
#include "opcua/ua/codec/status.h"
#include "opcua/ua/server/credentials.h"

namespace orv::ua::server {

namespace {

// Fixed epoll tags; connection ids start at 16, so they never equal these.
constexpr uint64_t kLinkTag = 1;
constexpr uint64_t kListenerTag = 2;
constexpr uint64_t kStopTag = 3;
// One read of up to 64 KiB, for both the link and the clients; the buffer lives on the stack.
constexpr size_t kReadChunk = 65536;
// Reads of one connection per wake-up, so that one busy client cannot starve the others.
constexpr int kReadsPerWake = 16;

// Writes what the socket takes; false when the peer is gone.
bool write_some(int fd, std::string& out) {
  // Bytes sent so far; they are erased from `out` in one step at the end, so an unsent tail stays
  // queued for the next EPOLLOUT.
  size_t done = 0;
  bool ok = true;
  while (done < out.size()) {
    const ssize_t n = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is full: stop, and report success so the caller keeps the connection.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A return of 0 or any other error means the peer cannot take more.
    ok = false;
    break;
  }
  out.erase(0, done);
  return ok;
}

// The budgets of subscriptions. FEXLOR4_SERVER_MAX_ITEMS may lower the budget of monitored
// items (tests fill it with a few clients); anything else there is ignored.
SubscriptionLimits subscription_limits() {
  SubscriptionLimits limits;
  if (const char* m = std::getenv("FEXLOR4_SERVER_MAX_ITEMS"); m != nullptr) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(m, &end, 10);
    // Only a whole decimal number from 1 up to below the built-in budget counts: "10" gives 10,
    // while "10x", "0" or a value at or above the default leave the default.
    if (errno == 0 && end != m && *end == '\0' && v >= 1 && v < limits.max_items) {
      limits.max_items = static_cast<uint32_t>(v);
    }
  }
  return limits;
}

}  // namespace

// The link handlers drop value updates and verdicts until on_init has created the server_.
Process::Process(int link_fd)
    : link_fd_(link_fd),
      link_(LibraryLink::Handlers{[this](LinkInit& init) { on_init(init); },
                                  [this](int32_t index, const LinkValue& v) {
                                    if (server_) server_->update(index, v);
                                  },
                                  [this](uint32_t ticket, uint32_t status) {
                                    if (server_) server_->verdict(ticket, status);
                                  }}) {
  // The link is read and written in a loop until EAGAIN, so it must not block.
  set_non_blocking(link_fd_.get());
}

Process::~Process() {
  // The server's hooks reach the connections: it goes first.
  server_.reset();
}

// A set exit code ends run(), whose last loop still tries to send the fatal text to the library.
void Process::fatal(const std::string& text) {
  link_.send_fatal(text);
  exit_code_ = 2;
}

// Answers the library's init with either a ready message or a fatal one, never both.
void Process::on_init(LinkInit& init) {
  std::string error;
  if (!start(init, error)) {
    fatal("cannot start the server: " + error);
    return;
  }
  link_.send_ready();
}

bool Process::start(LinkInit& init, std::string& error) {
  const crypto::BoardNames names = crypto::board_names();
  // The server's certificate must exist before the discovery data and the channels can refer to
  // it.
  if (!crypto::ensure_server_certificate(init.pki, names, identity_, error)) return false;
  trusted_ = std::make_unique<crypto::TrustedClients>(init.pki);

  DiscoveryConfig discovery;
  discovery.port = init.port;
  discovery.login_required = init.login_required;
  discovery.certificate_der = identity_.certificate_der;
  discovery.names = names;
  Credentials credentials(init.user, init.password);

  // Listening starts only after the identity is ready; on failure `error` carries the reason from
  // listen_on.
  listener_ = listen_on(init.port, error);
  if (!listener_) return false;

  // The channel settings point at members of this Process, so they stay valid as long as any
  // connection does.
  channel_settings_.identity = &identity_;
  channel_settings_.open_timeout_ms = kHandshakeTimeoutMs;
  channel_settings_.max_message_size = kMaxRequestSize;
  channel_settings_.session_less_message_size = kSessionLessRequestSize;
  channel_settings_.partial_budget = &partial_budget_;
  channel_settings_.partial_share = kPartialShare;
  ServerHooks hooks;
  hooks.send = [this](uint64_t connection, uint32_t request_id, std::string_view body) {
    send_to(connection, request_id, body);
  };
  // Returning false makes Server::write answer that item with BadResourceUnavailable.
  hooks.command = [this](uint32_t ticket, int32_t index, double value) {
    // A library that stopped reading gets no more commands than this.
    if (link_.output().size() >= kMaxLinkBacklog) return false;
    link_.send_write(ticket, index, value);
    return true;
  };
  hooks.log = [this](std::string_view line) { link_.send_log(line); };
  hooks.keep_certificate = [this](std::string_view der) { trusted_->keep(der); };
  // Only a value starting with '1' turns the per-request trace on stderr on.
  if (const char* t = std::getenv("FEXLOR4_SERVER_TRACE"); t != nullptr && t[0] == '1') {
    hooks.trace = [](uint32_t type, uint32_t result) {
      std::fprintf(stderr, "fexlor4-server: request %u -> 0x%08X\n", type, result);
    };
  }
  server_ = std::make_unique<Server>(init, identity_, std::move(discovery), std::move(credentials),
                                     std::move(hooks), subscription_limits());
  if (!epoll_.add(listener_.get(), EPOLLIN, kListenerTag)) {
    error = "epoll";
    return false;
  }
  // The first server tick is due at once; afterwards its time comes from Server::tick.
  next_tick_ = Clock::now();
  return true;
}

// An answer for a connection that is already closed is dropped. Otherwise it is queued in the
// channel and written in the loop's dirty pass, not here.
void Process::send_to(uint64_t connection, uint32_t request_id, std::string_view body) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  it->second->channel.send(request_id, body);
  dirty_.push_back(connection);
}

void Process::read_link() {
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = read(link_fd_.get(), buf, sizeof buf);
    if (n > 0) {
      // Each chunk goes to the link parser, which may call the init, update or verdict handlers
      // before the next read.
      const bool ok = link_.receive(std::string_view(buf, static_cast<size_t>(n)));
      // The link's init carries the login user and password, so the bytes are wiped from the
      // stack.
      explicit_bzero(buf, static_cast<size_t>(n));
      if (!ok) {
        exit_code_ = 2;
        return;
      }
      // A handler may have ended the process, for example through fatal().
      if (exit_code_) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The library closed the link (or died): the server ends. A library that only closed its
    // side still reads the counts held for its log.
    if (n < 0) link_open_ = false;
    // An exit code already set, such as 2 after a fatal, is kept.
    if (!exit_code_) {
      exit_code_ = 0;
      flush_logs(Clock::now());
    }
    return;
  }
}

void Process::write_link() {
  if (!link_open_) return;
  std::string& out = link_.output();
  // With nothing queued and no EPOLLOUT registered, there is nothing to write and no epoll change
  // to make.
  if (out.empty() && !link_out_registered_) return;
  if (!write_some(link_fd_.get(), out)) {
    link_open_ = false;
    if (!exit_code_) exit_code_ = 0;
    return;
  }
  // EPOLLOUT is asked for only while bytes remain, and epoll is changed only when that state
  // flips; for example, a 1 MiB backlog that leaves 200 KiB queued registers it once, and the
  // write that empties the queue removes it.
  const bool want = !out.empty();
  if (want != link_out_registered_) {
    epoll_.modify(link_fd_.get(), EPOLLIN | (want ? EPOLLOUT : 0u), kLinkTag);
    link_out_registered_ = want;
  }
}

// Accepts until accept_from has nothing left, so one wake-up of the listener takes every pending
// connection.
void Process::accept_clients() {
  for (;;) {
    std::string peer;
    Fd c = accept_from(listener_.get(), peer);
    if (!c) return;
    const Clock::time_point now = Clock::now();
    // per_address_[peer] inserts a zero entry for a new address; refuse() removes it again, so
    // refusals do not leave entries behind.
    if (open_channels_ >= kMaxConnections || per_address_[peer] >= kMaxConnectionsPerAddress) {
      refuse(std::move(c), peer, now);
      continue;
    }
    // Handshaking connections are all connections minus the open ones; at 64, one of them is
    // pushed out before the new one is added.
    if (connections_.size() - open_channels_ >= kMaxHandshakes) push_out_handshake(now);
    const uint64_t id = next_connection_++;
    auto conn =
        std::make_unique<Connection>(id, std::move(c), peer, channel_settings_, next_channel_++);
    // Channel id 0 is skipped when the counter wraps.
    if (next_channel_ == 0) next_channel_ = 1;
    conn->events = EPOLLIN | EPOLLRDHUP;
    // When epoll refuses the socket, `conn` is destroyed here and its Fd closes the socket.
    if (!epoll_.add(conn->fd.get(), conn->events, id)) continue;
    conn->accepted = now;
    // The first tick starts the channel's timers, such as the open timeout, from the moment of
    // acceptance.
    conn->channel.tick(now);
    connections_.emplace(id, std::move(conn));
    // The address is counted only once the connection is really kept, and close_client reverses
    // the count.
    ++per_address_[peer];
  }
}

void Process::refuse(Fd fd, const std::string& peer, Clock::time_point now) {
  if (per_address_[peer] == 0) per_address_.erase(peer);
  refusals_.note(peer, now);
  std::string err;
  // The refusal is an OPC UA ERR message written without a channel, in a single non-blocking
  // attempt.
  channel::write_error(err, status::BadTcpServerTooBusy, "the server is busy");
  write_some(fd.get(), err);
  // The ERR and the end of our side go out now; the client's HEL is read away until it
  // leaves or the time is up, so that closing does not reset the ERR away.
  shutdown(fd.get(), SHUT_WR);
  // At most kMaxRefused sockets linger; a new one ends the oldest, whose Fd closes it.
  if (refused_.size() >= kMaxRefused) refused_.pop_front();
  refused_.push_back(Refused{std::move(fd), now + kRefusedLinger});
}

// Example: address A has 3 connections still handshaking and B has 2, so the earliest accepted of
// A's three is closed.
void Process::push_out_handshake(Clock::time_point now) {
  // The string_view keys point into the peers of the connections, which stay alive for the whole
  // function.
  std::unordered_map<std::string_view, size_t> handshaking;
  for (const auto& [id, c] : connections_) {
    if (!c->open) ++handshaking[c->peer];
  }
  Connection* victim = nullptr;
  size_t most = 0;
  for (const auto& [id, c] : connections_) {
    if (c->open) continue;
    const size_t n = handshaking[c->peer];
    // Only connections that are not open are candidates. Since each has a count of at least 1, the
    // first one always beats the initial 0, and on a tie the earlier accepted one wins.
    if (n > most || (n == most && victim != nullptr && c->accepted < victim->accepted)) {
      victim = c.get();
      most = n;
    }
  }
  if (victim == nullptr) return;
  refusals_.note(victim->peer, now);
  // The failure ERR is written once, best effort, before the connection is closed and the server
  // is told.
  victim->channel.fail(status::BadTcpServerTooBusy, "the server is busy");
  write_client(*victim);
  close_client(victim->id);
}

// Called once, when a channel first reports itself established.
void Process::opened(Connection& c, Clock::time_point now) {
  if (open_channels_ >= kMaxConnections) {
    // Others opened theirs first: the channel's answer gives way to the refusal.
    c.channel.output().clear();
    c.channel.fail(status::BadTcpServerTooBusy, "the server is busy");
    refusals_.note(c.peer, now);
    // The connection is not counted as open; the dirty pass writes the ERR and closes it.
    c.closing = true;
    return;
  }
  c.open = true;
  ++open_channels_;
}

void Process::tick_refusals(Clock::time_point now) {
  // Refused connections are looked at now and then, not on every wake-up of a busy loop.
  if (!refused_.empty() && now >= next_refused_check_) {
    next_refused_check_ = now + kRefusedCheck;
    // Whatever the refused client sends, normally its HEL, is read and thrown away.
    char buf[4096];
    for (auto it = refused_.begin(); it != refused_.end();) {
      ssize_t n = 0;
      while ((n = recv(it->fd.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      // The peer is gone on EOF or a hard error; otherwise the socket is dropped once its linger
      // time is over.
      const bool gone =
          n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      it = gone || it->until <= now ? refused_.erase(it) : std::next(it);
    }
  }
  // Refusal log lines are checked on every call, whatever the refused sockets' schedule.
  std::vector<std::string> lines;
  refusals_.tick(now, lines);
  for (const std::string& l : lines) link_.send_log(l);
}

// Used when the process ends, so counts not yet logged are sent as lines now instead of at their
// due time.
void Process::flush_logs(Clock::time_point now) {
  if (server_) server_->flush_log(now);
  std::vector<std::string> lines;
  refusals_.flush(now, lines);
  for (const std::string& l : lines) link_.send_log(l);
}

void Process::read_client(Connection& c, Clock::time_point now) {
  char buf[kReadChunk];
  std::vector<IncomingRequest> requests;
  // Reading stops early once the connection is closing or back-pressure applies, so a client whose
  // answers pile up is not read further.
  for (int i = 0; i < kReadsPerWake && !c.closing && reading(c); ++i) {
    const ssize_t n = recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A return of 0 is EOF, and any other error also ends the connection.
    if (n <= 0) {
      c.closing = true;
      break;
    }
    requests.clear();
    bool ok = false;
    // A parse exception is logged and drops the connection: `ok` stays false and the requests of
    // that chunk are discarded.
    try {
      ok = c.channel.receive(std::string_view(buf, static_cast<size_t>(n)), requests, now);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fexlor4-server: connection from %s dropped: %s\n", c.peer.c_str(),
                   e.what());
      requests.clear();
    }
    // Checked after every chunk, so a channel is counted or refused as soon as its open completes.
    if (!c.open && c.channel.established()) opened(c, now);
    for (IncomingRequest& r : requests) c.waiting.push_back(std::move(r));
    // Requests are served between reads, so their answers count toward the high-water mark checked
    // by reading().
    serve(c, now);
    if (!ok || c.channel.closed()) c.closing = true;
    // A short read is taken to mean the socket is drained, which saves a read that would only
    // return EAGAIN.
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  // The connection is written and, if closing, closed in the loop's dirty pass.
  dirty_.push_back(c.id);
}

// Both read_client and write_client use this; write_client drops EPOLLIN while it is false, and
// re-adds it once the queue empties and the output falls below 64 KiB.
bool Process::reading(Connection& c) {
  // Nothing more is read while requests wait for their turn or answers pile up.
  return c.waiting.empty() && c.channel.output().size() < kOutputHighWater;
}

void Process::serve(Connection& c, Clock::time_point now) {
  if (!server_ || c.closing) return;
  // The view is built once, since the channel's mode, policy and certificate do not change while
  // its requests are served.
  ChannelView view;
  view.connection = c.id;
  view.mode = c.channel.mode();
  view.policy = c.channel.policy_uri();
  view.client_certificate = c.channel.client_certificate();
  view.peer_address = c.peer;
  // Serving pauses once 64 KiB of answers are queued; the rest stay waiting until writes drain the
  // output.
  while (!c.waiting.empty() && !c.closing && c.channel.output().size() < kOutputHighWater) {
    const IncomingRequest r = std::move(c.waiting.front());
    c.waiting.pop_front();
    server_->request(view, r.request_id, r.body, now);
    // After each request, for example an ActivateSession, the channel learns whether a session is
    // active on it, which decides whether the smaller session-less request size applies.
    c.channel.set_session_active(server_->sessions().active_on(c.id));
  }
}

void Process::write_client(Connection& c) {
  std::string& out = c.channel.output();
  if (!write_some(c.fd.get(), out)) {
    c.closing = true;
    out.clear();
    return;
  }
  // Output still above 64 MiB after a write means the client is not reading, so it is dropped.
  if (out.size() > kMaxPendingOutput) {
    c.closing = true;
    out.clear();
    return;
  }
  // Example: a client that is not reading and has output queued is watched for EPOLLOUT only; once
  // the output is empty and nothing waits, it is back to EPOLLIN | EPOLLRDHUP.
  const uint32_t events = (reading(c) ? EPOLLIN | EPOLLRDHUP : 0u) | (out.empty() ? 0u : EPOLLOUT);
  if (events != c.events) {
    epoll_.modify(c.fd.get(), events, c.id);
    c.events = events;
  }
}

void Process::close_client(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  // The socket leaves epoll before erasing the connection closes its Fd.
  epoll_.remove(c.fd.get());
  if (c.open) --open_channels_;
  if (auto a = per_address_.find(c.peer); a != per_address_.end() && --a->second == 0) {
    per_address_.erase(a);
  }
  connections_.erase(it);
  // The server is told after the connection is gone, so any answer its cleanup sends through
  // send_to finds no connection and is dropped.
  if (server_) server_->connection_closed(id);
}

int Process::next_timeout_ms(Clock::time_point now) const {
  Clock::time_point next = next_tick_;
  // A refused-socket check that is already due yields a timeout of 0, not a time in the past.
  if (!refused_.empty()) next = std::min(next, std::max(now, next_refused_check_));
  if (auto t = refusals_.next_deadline()) next = std::min(next, *t);
  for (const auto& [id, c] : connections_) next = std::min(next, c->channel.next_deadline());
  // With no timer anywhere, the wait has no limit.
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  // Rounded up, so the loop does not wake before the deadline: 1.2 ms left gives 2.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  // The wait is never longer than 60 s.
  return static_cast<int>(std::min<int64_t>(ms, 60000));
}

int Process::run() {
  // Without the link there is no way to get the init or learn when to stop, so the process gives
  // up with code 2.
  if (!epoll_.ok() || !epoll_.add(link_fd_.get(), EPOLLIN, kLinkTag)) {
    std::fprintf(stderr, "fexlor4-server: cannot watch the link to the library\n");
    return 2;
  }
  if (stop_fd_ >= 0) epoll_.add(stop_fd_, EPOLLIN, kStopTag);
  epoll_event events[64];
  // Each round handles events, then timers, then the dirty connections, then the link's output.
  while (!exit_code_) {
    const int n = epoll_.wait(events, 64, next_timeout_ms(Clock::now()));
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < n && !exit_code_; ++i) {
      const uint64_t tag = events[i].data.u64;
      const uint32_t ev = events[i].events;
      if (tag == kLinkTag) {
        if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_link();
        if (ev & EPOLLOUT) write_link();
      } else if (tag == kListenerTag) {
        accept_clients();
      } else if (tag == kStopTag) {
        // What the log still owes goes out with the link's last bytes below.
        stop_signalled_ = true;
        flush_logs(now);
        exit_code_ = 0;
      } else {
        auto it = connections_.find(tag);
        // The connection may have been closed earlier in this round, for example by
        // push_out_handshake.
        if (it == connections_.end()) continue;
        Connection& c = *it->second;
        // Without reading, read_client would not notice the hang-up, so the connection is marked
        // here.
        if (!reading(c) && (ev & (EPOLLHUP | EPOLLERR))) c.closing = true;
        if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) read_client(c, now);
        if (ev & EPOLLOUT) dirty_.push_back(c.id);
      }
    }
    // Once an exit code is set, no more ticks, serving or client writes happen.
    if (exit_code_) break;
    for (auto& [id, c] : connections_) {
      // Ticking can close a channel, for example on its handshake timeout; it is then written and
      // closed below.
      c->channel.tick(now);
      if (c->channel.closed()) {
        c->closing = true;
        dirty_.push_back(id);
      }
    }
    // Every round: a handler may have made an earlier deadline.
    if (server_) next_tick_ = server_->tick(now);
    tick_refusals(now);
    // A connection may be listed several times in a round; after sorting and removing duplicates,
    // each is handled once.
    std::sort(dirty_.begin(), dirty_.end());
    dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
    for (uint64_t id : dirty_) {
      auto it = connections_.find(id);
      if (it == connections_.end()) continue;
      Connection& c = *it->second;
      // Served and written in turns until the requests are through or the socket is full.
      do {
        serve(c, now);
        write_client(c);
      } while (!c.closing && !c.waiting.empty() && c.channel.output().empty());
      if (c.closing) close_client(id);
    }
    dirty_.clear();
    write_link();
  }
  // Whatever is still due for the library (a fatal text, writes) goes out before the end.
  for (int tries = 0; link_open_ && !link_.output().empty() && tries < 100; ++tries) {
    write_link();
    if (!link_.output().empty()) usleep(10000);
  }
  return *exit_code_;
}

}  // namespace orv::ua::server
