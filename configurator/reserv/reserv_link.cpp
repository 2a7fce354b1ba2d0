/*
 * Runs the redundancy link. ReservLink lives on the main thread: it reads the settings, numbers
 * the tag rows, then either listens as the main side or starts a StandbyThread as the standby
 * client. The standby thread drives a StandbyLink over a blocking QTcpSocket. It posts each
 * received value or change in the main's state into an inbox guarded by a mutex. A 100 ms timer on
 * the main thread swaps the inbox out and applies the entries in the order they came. Applying a
 * value writes it into Tag_Table and TagValue under Tag_Table_Lock, then into OPC UA; backed_
 * records which rows the main has set since the last change of side.
 */
#include "configurator/reserv/reserv_link.h"

#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <mutex>

#include "configurator/gateway_control.h"
#include "configurator/reserv/standby_link.h"
#include "engine/Arrays_and_varibles.h"
#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/date_time.h"
#include "service/Opros_start_stop.h"
#include "service/Tag_Push.h"
#include "service/U_OPC_UA.h"
#include "service/create_opc_ua_s.h"

namespace dravelin {

namespace {

// No blocking wait lasts longer than this, so a stop request is noticed within about one slice.
constexpr int64_t kSliceMs = 100;

// The connection of the standby thread; every wait is cut into slices so that the end of the
// program is not held up.
class SocketConnection : public StandbyConnection {
 public:
  SocketConnection(QThread& thread, QString host, int port)
      : thread_(thread), host_(std::move(host)), port_(static_cast<quint16>(port)) {}

  bool connected() const override { return socket_.state() == QAbstractSocket::ConnectedState; }

  // A timeout of 0 or less sets no limit of our own: the system's connect decides.
  bool connect(int64_t timeout_ms) override {
    // The previous socket state is dropped first, so an attempt always starts from a clean,
    // unconnected socket.
    socket_.abort();
    socket_.connectToHost(host_, port_);
    // With a timeout of 3000 the loop makes at most 30 waits of 100 ms. With 0 it waits until the
    // socket connects, fails or the thread is asked to stop.
    for (int64_t waited = 0; (timeout_ms <= 0 || waited < timeout_ms) && !stopping();
         waited += kSliceMs) {
      if (socket_.waitForConnected(static_cast<int>(kSliceMs))) return true;
      // A refused connection drops back to Unconnected, which ends the attempt at once rather than
      // waiting out the timeout.
      if (socket_.state() == QAbstractSocket::UnconnectedState) return false;
    }
    // Aborted on timeout or stop, so the pending connect cannot complete later behind the caller's
    // back.
    socket_.abort();
    return false;
  }

  void disconnect() override { socket_.abort(); }

  void send(const std::string& bytes) override {
    socket_.write(bytes.data(), static_cast<qint64>(bytes.size()));
    // Waits at most one slice for the write; bytes not yet written stay in the socket's buffer.
    socket_.waitForBytesWritten(static_cast<int>(kSliceMs));
  }

  std::string read(int64_t timeout_ms) override {
    // Sleeps one slice when disconnected, so a caller looping on read does not spin.
    if (!connected()) {
      sleep(kSliceMs);
      return "";
    }
    // Stops as soon as anything is buffered, so a 6000 ms read returns after the first arrival
    // rather than after the full timeout.
    for (int64_t waited = 0; socket_.bytesAvailable() == 0 && waited < timeout_ms && !stopping();
         waited += kSliceMs) {
      // A failed wait with the socket gone ends the loop; a failed wait while still connected just
      // counts as an empty slice.
      if (!socket_.waitForReadyRead(static_cast<int>(kSliceMs)) && !connected()) break;
    }
    return socket_.readAll().toStdString();
  }

  // A 1000 ms sleep is ten 100 ms sleeps; a stop request cuts it short.
  void sleep(int64_t ms) override {
    for (int64_t slept = 0; slept < ms && !stopping(); slept += kSliceMs)
      QThread::msleep(static_cast<unsigned long>(kSliceMs));
  }

 private:
  bool stopping() const { return thread_.isInterruptionRequested(); }

  // Every wait checks this thread's interruption flag; the socket is created, used and destroyed
  // only on this thread, inside run_link.
  QThread& thread_;
  QString host_;
  quint16 port_;
  QTcpSocket socket_;
};

std::string trace_time() {
  return orv::FormatDateTime("hh:nn:ss", orv::Now());
}

}  // namespace

// backed_ has Max_Tags + 1 entries, so rows 1..Max_Tags index it directly.
ReservLink::ReservLink(ReservState& state, QObject* parent)
    : QObject(parent),
      state_(state),
      main_(new ReservMain(this)),
      backed_(static_cast<size_t>(Max_Tags) + 1, 0) {
  // Commands taken by the main side are passed to ExecuteTU with their row and on/off state.
  main_->execute = [](int32_t row, bool on) { ExecuteTU(row, on); };
  // The timer is parented to the link on the main thread, so take_posted and everything it calls
  // run there.
  auto* inbox_timer = new QTimer(this);
  inbox_timer->setInterval(100);
  connect(inbox_timer, &QTimer::timeout, this, &ReservLink::take_posted);
  inbox_timer->start();
}

void ReservLink::post_value(const ValueLine& v) {
  std::lock_guard lock(inbox_mutex_);
  // A value entry always carries works = true, because a line arrived from the main.
  inbox_.push_back({true, v, true});
}

void ReservLink::post_state(bool works) {
  std::lock_guard lock(inbox_mutex_);
  inbox_.push_back({false, {}, works});
}

void ReservLink::take_posted() {
  std::vector<Posted> posted;
  {
    std::lock_guard lock(inbox_mutex_);
    // The lock is held only for the swap; anything posted while the batch is applied waits for the
    // next tick.
    posted.swap(inbox_);
  }
  for (const Posted& p : posted) {
    if (p.value) {
      Data_From_main_server(p.v, true);
    } else {
      set_main_works(p.works);
    }
  }
}

void ReservLink::set_main_works(bool works) {
  // exchange returns the previous view. When the view is unchanged, or standby_role is false,
  // nothing is reset, so the "works" that comes with every value costs nothing.
  const bool was = state_.Main_Server_Works.exchange(works);
  if (was == works || !standby_role(state_)) return;
  // Every row loses its backing until the new source sends it again.
  std::fill(backed_.begin(), backed_.end(), 0);
  rows_bad();
  // The push's record of what the library holds is out of date: the main's lines went to
  // the library past it.
  if (!works) orv::reset_push_state();
}

bool ReservLink::backed(int32_t row) const {
  // Negative or out-of-range rows count as not backed.
  return row >= 0 && static_cast<size_t>(row) < backed_.size() && backed_[row] != 0;
}

void ReservLink::rows_bad() {
  if (!OPC_UA_use || !OPC_UA_Started) return;
  std::vector<int32_t> rows;
  {
    std::lock_guard lock(Tag_Table_Lock);
    // tag_count_ is one past the last numbered row; the min keeps r inside Tag_Table. Row 0 is
    // skipped.
    const int32_t end = std::min(tag_count_, Max_Tags + 1);
    for (int32_t r = 1; r < end; ++r)
      if (!Tag_Table[r].Name.empty()) rows.push_back(r);
  }
  // The rows are collected under the tag lock, which is released before any OPC UA call is made.
  OPC_UA_Call_Guard guard;
  if (!guard.loaded() || !OPC_UA_Started) return;
  // Every row gets the same timestamp, taken once.
  const int64_t t = DateTime_To_UA(orv::Now());
  for (const int32_t r : rows)
    OPC_UA_Functions.Set_new_quality_to_perem(r, FEXLOR4_QUALITY_BAD, t, t);
}

ReservLink::~ReservLink() = default;

void ReservLink::read_settings() {
  settings = Read_Reserv_Ini(Program_Dir());
  state_.Use_Reserv = settings.Use_Reserv;
  state_.Role_reserv = settings.Role_reserv;
  // Of the addresses, only the standby's is handed to the main side.
  main_->standby_address = QString::fromStdString(settings.IP_adr_Reserv_komp);
}

void ReservLink::Start_Reserv() {
  // Any exception from these steps is swallowed, and whatever was done before the throw stays in
  // place.
  try {
    read_settings();
    // Numbering runs on every start, even with redundancy off; 0 means the stations did not fit
    // the table.
    tag_count_ = Build_Reserv_Tag_Table();
    main_->tag_count = tag_count_;
    if (!settings.Use_Reserv) return;
    // Any nonzero role starts the standby client.
    if (settings.Role_reserv != 0) {
      // An existing standby thread is kept, together with the settings it was started with.
      if (!standby_) {
        standby_ = std::make_unique<StandbyThread>(this, state_, settings);
        standby_->start(QThread::LowPriority);
      }
    } else {
      main_->listen(settings.IP_Port_Osn_komp);
    }
  } catch (const std::exception&) {
  }
}

void ReservLink::send_step() {
  // All pending lines go out in one call, then the text is emptied.
  main_->send(pending);
  pending.clear();
}

void ReservLink::change_line(const std::string& line) {
  // While redundancy is off, lines are dropped, so nothing piles up for the send step.
  if (state_.Use_Reserv) pending += line;
}

void ReservLink::Data_From_main_server(const ValueLine& v, bool main_serv_is_work) {
  // Every value also reports the main as working; on a change of side this clears backed_ before
  // this row is marked.
  set_main_works(main_serv_is_work);
  if (!orv::tag_row_valid(v.row) || v.name.empty()) return;
  uint16_t vt = 0, vt_ua = 0;
  {
    std::lock_guard lock(Tag_Table_Lock);
    TIndent& row = Tag_Table[v.row];
    // A line whose name differs from the row's current name is dropped, so a row numbered
    // differently on the main cannot overwrite another signal.
    if (row.Name != v.name) return;
    TagValue[v.row] = v.value;
    row.Quality = v.quality;
    row.Stamp_DateTime = v.time;
    vt = row.vtDataType;
    vt_ua = row.vtDataType_OPC_UA;
  }
  // The row is marked backed even when OPC UA is off or not started.
  backed_[static_cast<size_t>(v.row)] = 1;
  if (!OPC_UA_use || !OPC_UA_Started) return;
  OPC_UA_Call_Guard guard;
  if (!guard.loaded() || !OPC_UA_Started) return;
  const TOPC_UA_Functions& f = OPC_UA_Functions;
  // Only quality 192 is written as a Good value; any other quality makes the variable Bad, stamped
  // with the local time rather than the line's.
  if (v.quality == 192) {
    // The type the variable was registered with.
    const int32_t type = vt == 5      ? FEXLOR4_TYPE_DOUBLE
                         : vt_ua == 3 ? FEXLOR4_TYPE_INT32
                                      : FEXLOR4_TYPE_BOOLEAN;
    const int64_t t = DateTime_To_UA(v.time);
    // The value goes both as Trunc_To_Int32's result and as the double; the type chosen above
    // decides which one applies.
    f.Set_new_val_to_perem(type, v.row, orv::Trunc_To_Int32(v.value), v.value, FEXLOR4_QUALITY_GOOD,
                           t, t);
  } else {
    const int64_t t = DateTime_To_UA(orv::Now());
    f.Set_new_quality_to_perem(v.row, FEXLOR4_QUALITY_BAD, t, t);
  }
}

StandbyThread::StandbyThread(ReservLink* link, ReservState& state, ReservSettings s)
    : link_(link), state_(state), s_(std::move(s)) {}

StandbyThread::~StandbyThread() {
  // The request ends run_link's loop and the socket's sliced waits; wait then blocks until run has
  // returned.
  requestInterruption();
  wait();
  // Qt's wait is no synchronisation the race checker sees; this acquire is.
  (void)ended_.load(std::memory_order_acquire);
}

void StandbyThread::run() {
  run_link();
  ended_.store(true, std::memory_order_release);
}

void StandbyThread::run_link() {
  // The socket lives on this thread's stack, so it never crosses threads.
  SocketConnection c(*this, QString::fromStdString(s_.IP_adr_Osn_komp), s_.IP_Port_Osn_komp);
  StandbyLink link(c, s_.Timeout_razriv_svyazi, s_.Timeout_reaktivacii);
  // The callbacks capture the link pointer. This holds because ReservLink owns the thread, and the
  // thread's destructor waits for run to end.
  ReservLink* target = link_;
  link.trace = [](const std::string& text) {
    if (Save_Obmen_v_File) Append_Line_To_File(trace_time() + text, "reserv.txt");
  };
  link.on_value = [target](const ValueLine& v) { target->post_value(v); };
  link.on_state = [target](bool works) { target->post_state(works); };
  link.start();
  // Each pass swallows its exceptions, so only an interruption ends the client.
  while (!isInterruptionRequested()) {
    try {
      link.pass();
      // Copied after every pass that did not throw, for the window to read.
      state_.Last_Good_Data = link.last_good();
    } catch (const std::exception&) {
    }
  }
  c.disconnect();
}

}  // namespace dravelin
