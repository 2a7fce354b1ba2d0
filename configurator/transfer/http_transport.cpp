/*
 * Sends each request through a QNetworkAccessManager and waits in a local QEventLoop until the
 * reply finishes, a timer fires or abort cancels it. The first request starts one deadline that
 * all later requests of the same object share, and a shorter timer limits each request until it is
 * sent. Afterwards the checks run in a fixed order: cancel, timeouts, HTTP status, then network
 * error, so the most specific message wins. A successful request returns the body, and HTTP
 * refusals are thrown without the false second argument that network failures pass.
 */
#include "configurator/transfer/http_transport.h"

#include <QAuthenticator>
#include <QEventLoop>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "platform/cp1251.h"

namespace dravelin {

namespace {

// Of a refusal's text, what a message box can show.
constexpr qsizetype kMaxReasonBytes = 1000;

// Milliseconds shown as seconds with up to 3 significant digits: 30000 gives "30" and 1500 gives
// "1.5".
std::string seconds_text(int ms) {
  return QString::number(ms / 1000.0, 'g', 3).toStdString();
}

}  // namespace

QtHttpTransport::QtHttpTransport(QString host, int port, std::string password)
    : host_(std::move(host)), port_(port) {
  // The user name is empty, so the header is "Basic " plus the base64 of ":" followed by the
  // password bytes.
  const QByteArray credentials = QByteArray(":") + QByteArray::fromStdString(password);
  authorization_ = "Basic " + credentials.toBase64();
  // No cached credentials and no second try of our own: a 401 is an answer.
  QObject::connect(&manager_, &QNetworkAccessManager::authenticationRequired,
                   [](QNetworkReply*, QAuthenticator*) {});
}

std::string QtHttpTransport::get(const std::string& name) {
  return run(name, nullptr);
}

void QtHttpTransport::post(const std::string& name, const std::string& body) {
  run(name, &body);
}

// aborted_ stays set, so every later run throws at once; reply_ is a QPointer and is null when no
// reply is running.
void QtHttpTransport::abort() {
  aborted_ = true;
  if (reply_) reply_->abort();
}

std::string QtHttpTransport::run(const std::string& name, const std::string* body) {
  const std::string where = host_.toStdString() + ":" + std::to_string(port_);
  const std::string no_answer =
      "Нет ответа от " + where + " за " + seconds_text(transfer_timeout_ms) + " с";
  if (aborted_) throw TransferError("Передача отменена", false);
  // The deadline starts with the first request only; later requests get whatever is left of it.
  if (!started_) {
    started_ = true;
    deadline_.setRemainingTime(transfer_timeout_ms);
  }
  if (deadline_.hasExpired()) throw TransferError(no_answer, false);
  if (on_request) on_request(name);
  QUrl url;
  url.setScheme("http");
  url.setHost(host_);
  url.setPort(port_);
  url.setPath("/" + QString::fromStdString(name));
  if (!url.isValid() || host_.isEmpty())
    throw TransferError("Неверный адрес: " + host_.toStdString(), false);

  QNetworkRequest request(url);
  request.setRawHeader("Authorization", authorization_);
  request.setHeader(QNetworkRequest::ContentTypeHeader, "text/html; charset=ISO-8859-1");
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  // Because redirects are handled manually, a 3xx answer reaches the status checks below and is
  // reported as an HTTP refusal.
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);

  QNetworkReply* reply =
      body ? manager_.post(request, QByteArray::fromStdString(*body)) : manager_.get(request);
  reply_ = reply;

  QEventLoop loop;
  QTimer connect_timer;
  QTimer transfer_timer;
  connect_timer.setSingleShot(true);
  transfer_timer.setSingleShot(true);
  bool timed_out = false;
  bool not_connected = false;
  QObject::connect(&connect_timer, &QTimer::timeout, &loop, [&] {
    not_connected = true;
    reply->abort();
  });
  QObject::connect(&transfer_timer, &QTimer::timeout, &loop, [&] {
    timed_out = true;
    reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::requestSent, &connect_timer, &QTimer::stop);
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // The connect timer stops once the request is sent. Example: with 25 s of the 30 s deadline
  // left, the connect timer runs 10 s and the transfer timer 25 s; with 4 s left, both run 4 s.
  const int left = static_cast<int>(deadline_.remainingTime());
  connect_timer.start(std::min(connect_timeout_ms, left));
  transfer_timer.start(left);
  if (!reply->isFinished()) loop.exec();

  // Everything needed is read before deleteLater, which lets the reply be deleted once control
  // returns to an event loop.
  const QByteArray data = reply->isOpen() ? reply->readAll() : QByteArray();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const QNetworkReply::NetworkError error = reply->error();
  const QString error_text = reply->errorString();
  const QByteArray reason =
      reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
  const QByteArray type = reply->rawHeader("Content-Type").toLower();
  reply->deleteLater();
  reply_ = nullptr;

  // Both timers and abort end the reply by aborting it, so these flags, not the network error,
  // tell the three cases apart; the cancel is checked first.
  if (aborted_) throw TransferError("Передача отменена", false);
  if (timed_out) throw TransferError(no_answer, false);
  if (not_connected)
    throw TransferError(
        "Нет соединения с " + where + " за " + seconds_text(connect_timeout_ms) + " с", false);
  if (status.isValid() && status.toInt() == 401) throw TransferError("Неверный пароль");
  // Status is checked before the network error because a non-2xx reply also carries a Qt error. A
  // text/plain body is shown as the reason, cut to 1000 bytes.
  if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
    // The service says why it refused a file ("<file>:<line>: <what>", Windows-1251): shown as
    // a file that does not read here is shown.
    if (type.startsWith("text/plain") && !data.isEmpty())
      throw TransferError(orv::cp1251_to_utf8(data.left(kMaxReasonBytes).toStdString()));
    throw TransferError("HTTP/1.1 " + std::to_string(status.toInt()) + " " + reason.toStdString());
  }
  switch (error) {
    case QNetworkReply::NoError:
      return data.toStdString();
    case QNetworkReply::ConnectionRefusedError:
      throw TransferError("Соединение отклонено: " + where, false);
    case QNetworkReply::HostNotFoundError:
      throw TransferError("Адрес не найден: " + host_.toStdString(), false);
    case QNetworkReply::RemoteHostClosedError:
      throw TransferError(where + " закрыл соединение, не ответив", false);
    default:
      throw TransferError("Ошибка сети (" + where + "): " + error_text.toStdString(), false);
  }
}
}  // namespace dravelin
