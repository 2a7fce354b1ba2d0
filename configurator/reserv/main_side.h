#pragma once
// The main station's side of the redundancy link, on the main thread: the listening socket,
// a line buffer per standby connection, full dumps, change lines, "c->" answers and commands
// from the standby's address.

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <string>

#include "configurator/reserv/reserv_protocol.h"
#include "platform/date_time.h"

class QTcpServer;
class QTcpSocket;

namespace dravelin {

// A connection with more than this waiting to be sent is closed.
constexpr qint64 kMaxUnsentBytes = 4 * 1024 * 1024;

class ReservMain : public QObject {
  Q_OBJECT

 public:
  explicit ReservMain(QObject* parent = nullptr);
  ~ReservMain() override;

  // Listens on all IPv4 addresses at `port` unless already listening; false on failure.
  bool listen(int port);
  int port() const;
  bool listening() const;

  // Settings read at run time.
  QString standby_address;  // IP_adr_Reserv_komp
  int32_t tag_count = 0;    // Reserv_Tag_Count
  // Where a standby's command goes (ExecuteTU).
  std::function<void(int32_t row, bool on)> execute;
  std::function<orv::TDateTime()> now;

  // Send_To_Reserv_Clients: a due dump (an "r" arrived, or more than 50 s since the last) or
  // else `text`, to every connection.
  void send(const std::string& text);

  // Reserv_Client_Read for one line of a connection from `peer` (dotted address).
  void handle_line(const std::string& line, const QString& peer);

  // Remote "address:port" of every connection.
  QStringList connections() const;
  orv::TDateTime last_receive() const { return last_receive_; }
  bool dump_requested() const { return dump_request_; }

 private:
  void on_new_connection();
  void on_ready_read(QTcpSocket* s);
  std::string dump();

  QTcpServer* server_ = nullptr;
  QHash<QTcpSocket*, LineBuffer> buffers_;
  bool dump_request_ = false;
  orv::TDateTime last_dump_ = 0.0;
  orv::TDateTime last_receive_ = 0.0;
};

}  // namespace dravelin
