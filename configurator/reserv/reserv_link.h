#pragma once
// The redundancy link of the window: settings, the numbering at each polling start, the main
// side or the standby client by role, the change lines of the push and the 500 ms send step,
// and the standby's received values. Lives on the main thread; the standby client runs on a
// thread of its own and hands its results over through an inbox that the main thread empties
// every 100 ms, in the order they came.

#include <QObject>
#include <QThread>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "configurator/reserv/main_side.h"
#include "configurator/reserv/reserv_protocol.h"
#include "configurator/reserv/reserv_settings.h"
#include "configurator/reserv_state.h"

namespace dravelin {

class StandbyThread;

class ReservLink : public QObject {
  Q_OBJECT

 public:
  // `state` is the window's (standby view, push pause); kept by the caller.
  explicit ReservLink(ReservState& state, QObject* parent = nullptr);
  ~ReservLink() override;

  ReservSettings settings;
  // Reserv_Pending_Text: change lines of the push waiting for the send step.
  std::string pending;

  // Read_Reserv_Ini into `settings` and the window's state.
  void read_settings();
  // Start_Reserv: settings, numbering, then the main side or the standby client (one per
  // process: a later start keeps it). Errors are swallowed.
  void Start_Reserv();
  // The 500 ms step: the send of the main side with the pending lines, which are then
  // dropped.
  void send_step();
  // The push's change line, while redundancy is on.
  void change_line(const std::string& line);

  // Data_From_main_server (main thread).
  void Data_From_main_server(const ValueLine& v, bool main_serv_is_work);
  // Main_Server_Works (main thread). On a standby each change of side leaves no row Good in
  // OPC UA that its new source has not sent: when the main starts to deliver, every row is Bad
  // until a line from the main sets it; when the main is taken as gone, every row is Bad and
  // the push hands every row to the library again, each Bad until the standby's own poll
  // brings its value.
  void set_main_works(bool works);
  // A line from the main has set the row since the main last started to deliver.
  bool backed(int32_t row) const;

  // From the standby thread: a received value (Sync_Data), a changed view of the main
  // (Sync_Main_State).
  void post_value(const ValueLine& v);
  void post_state(bool works);
  // Main thread: what the standby thread posted.
  void take_posted();

  ReservMain& main_side() { return *main_; }
  bool standby_started() const { return standby_ != nullptr; }
  int32_t tag_count() const { return tag_count_; }

 private:
  // Every named row Bad in OPC UA.
  void rows_bad();

  ReservState& state_;
  ReservMain* main_ = nullptr;
  std::vector<uint8_t> backed_;  // by row
  std::unique_ptr<StandbyThread> standby_;
  int32_t tag_count_ = 0;

  struct Posted {
    bool value;  // false: a state change
    ValueLine v;
    bool works;
  };
  std::mutex inbox_mutex_;
  std::vector<Posted> inbox_;
};

// The standby client's thread: a blocking socket made in run(), the link's passes until
// interrupted.
class StandbyThread : public QThread {
  Q_OBJECT

 public:
  StandbyThread(ReservLink* link, ReservState& state, ReservSettings s);
  ~StandbyThread() override;

 protected:
  void run() override;

 private:
  void run_link();

  ReservLink* link_;
  ReservState& state_;
  ReservSettings s_;
  std::atomic<bool> ended_{false};
};

}  // namespace dravelin
