/*
 * Runs the main station's end of the redundancy link. A QTcpServer accepts standby connections,
 * each socket gets its own LineBuffer in buffers_, and every complete line goes to handle_line.
 * send() writes to each connected socket either a full tag-table dump, when one is due, or the
 * given text. Any non-empty line updates last_receive_, an 'r' marks a dump as due, and 't'
 * commands from the standby address reach execute.
 */
#include "configurator/reserv/main_side.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <mutex>
#include <vector>

#include "engine/Arrays_and_varibles.h"
#include "platform/clock.h"

namespace dravelin {

namespace {

// TDateTime counts days, so 50 s is 50/86400 of a day, about 0.000579.
constexpr double kDumpEveryDays = 50.0 / 86400.0;

QString dotted(const QHostAddress& a) {
  bool v4 = false;
  const quint32 ip = a.toIPv4Address(&v4);
  return v4 ? QHostAddress(ip).toString() : a.toString();
}

}  // namespace

ReservMain::ReservMain(QObject* parent) : QObject(parent), server_(new QTcpServer(this)) {
  now = [] { return orv::Now(); };
  connect(server_, &QTcpServer::newConnection, this, &ReservMain::on_new_connection);
}

ReservMain::~ReservMain() = default;

bool ReservMain::listen(int port) {
  // A second call returns true without rebinding, even when `port` differs.
  if (server_->isListening()) return true;
  return server_->listen(QHostAddress::AnyIPv4, static_cast<quint16>(port));
}

int ReservMain::port() const {
  return server_->isListening() ? server_->serverPort() : 0;
}

bool ReservMain::listening() const {
  return server_->isListening();
}

void ReservMain::on_new_connection() {
  // Drains every pending connection, since one signal may cover several.
  while (QTcpSocket* s = server_->nextPendingConnection()) {
    buffers_.insert(s, LineBuffer{});
    connect(s, &QTcpSocket::readyRead, this, [this, s] { on_ready_read(s); });
    connect(s, &QTcpSocket::disconnected, this, [this, s] {
      // deleteLater, because the socket is still inside its own signal.
      buffers_.remove(s);
      s->deleteLater();
    });
  }
}

void ReservMain::on_ready_read(QTcpSocket* s) {
  auto it = buffers_.find(s);
  // The socket may already have been dropped by send(); its late data is ignored.
  if (it == buffers_.end()) return;
  const QByteArray bytes = s->readAll();
  std::vector<std::string> lines;
  // Lines completed before append reports failure are still handled, and only then is the
  // connection closed.
  const bool ok = it->append(std::string_view(bytes.constData(), bytes.size()), lines);
  const QString peer = dotted(s->peerAddress());
  for (const std::string& line : lines) handle_line(line, peer);
  if (!ok) {
    buffers_.remove(s);
    s->abort();
    s->deleteLater();
  }
}

void ReservMain::handle_line(const std::string& line, const QString& peer) {
  if (line.empty()) return;
  last_receive_ = now();
  switch (line[0]) {
    case 'r':
      dump_request_ = true;
      break;
    case 'c':
      send("c->\r\n");
      break;
    case 't': {
      if (peer != standby_address) break;
      const std::optional<CommandLine> c = parse_command_line(line);
      if (c && c->row < tag_count && execute) execute(c->row, c->on);
      break;
    }
    default:
      break;
  }
}

std::string ReservMain::dump() {
  std::string out;
  // Row 0 is never sent, and the count is capped at Max_Tags + 1; the lock is held for the whole
  // scan.
  const int32_t count = std::min(tag_count, Max_Tags + 1);
  std::lock_guard lock(Tag_Table_Lock);
  for (int32_t i = 1; i < count; ++i) {
    const TIndent& row = Tag_Table[i];
    if (row.in_work)
      out += value_line(i, TagValue[i], row.Quality, row.Stamp_DateTime, row.Name, false);
  }
  return out;
}

void ReservMain::send(const std::string& text) {
  std::string out;
  const orv::TDateTime t = now();
  // last_dump_ starts at 0, so the first send always dumps. A dump replaces `text` for this call.
  if (t - last_dump_ > kDumpEveryDays || dump_request_) {
    last_dump_ = t;
    out = dump();
    dump_request_ = false;
  }
  // With no rows in work the dump is empty and `text` goes out instead; if both are empty, nothing
  // is sent.
  if (out.empty()) out = text;
  if (out.empty()) return;
  const QByteArray bytes = QByteArray::fromStdString(out);
  // keys() returns a copy, so removing a socket inside the loop is allowed.
  for (QTcpSocket* s : buffers_.keys()) {
    if (s->state() != QAbstractSocket::ConnectedState) continue;
    // More than 4 MiB still queued closes the connection.
    if (s->bytesToWrite() > kMaxUnsentBytes) {
      // A peer that never reads.
      buffers_.remove(s);
      s->abort();
      s->deleteLater();
      continue;
    }
    s->write(bytes);
  }
}

QStringList ReservMain::connections() const {
  QStringList out;
  for (const QTcpSocket* s : buffers_.keys())
    out << dotted(s->peerAddress()) + ":" + QString::number(s->peerPort());
  return out;
}

}  // namespace dravelin
