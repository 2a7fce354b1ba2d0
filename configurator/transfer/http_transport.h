#pragma once
// The HTTP client of the configuration transfer on Qt Network. Each request carries Basic
// credentials (empty user name) from the start, without waiting for a challenge; it waits in
// a local event loop, so the window's timers keep running. One time limit holds for all the
// requests of one transfer, and a cancel ends them all. Errors are worded in Russian.

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>
#include <functional>
#include <string>

#include "configurator/transfer/remote_transfer.h"

class QNetworkReply;

namespace dravelin {

class QtHttpTransport : public HttpTransport {
 public:
  // password: Windows-1251 bytes, as the service compares them.
  QtHttpTransport(QString host, int port, std::string password);

  // Until a request is sent, and for all the requests together (from the first one).
  int connect_timeout_ms = 10000;
  int transfer_timeout_ms = 30000;
  // Told the name of each file before its request (the progress dialog).
  std::function<void(const std::string& name)> on_request;

  std::string get(const std::string& name) override;
  void post(const std::string& name, const std::string& body) override;

  // Ends the running request and every later one with an error (the progress dialog's
  // Cancel).
  void abort();

 private:
  std::string run(const std::string& name, const std::string* body);

  QString host_;
  int port_;
  QByteArray authorization_;
  QNetworkAccessManager manager_;
  QPointer<QNetworkReply> reply_;
  bool aborted_ = false;
  // Started by the first request.
  QDeadlineTimer deadline_{QDeadlineTimer::Forever};
  bool started_ = false;
};

}  // namespace dravelin
