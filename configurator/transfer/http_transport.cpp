#include "configurator/transfer/http_transport.h"

#include <QAuthenticator>
#include <QEventLoop>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace dravelin {

QtHttpTransport::QtHttpTransport(QString host, int port, std::string password)
    : host_(std::move(host)), port_(port) {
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

void QtHttpTransport::abort() {
  aborted_ = true;
  if (reply_) reply_->abort();
}

std::string QtHttpTransport::run(const std::string& name, const std::string* body) {
  if (on_request) on_request(name);
  aborted_ = false;
  QUrl url;
  url.setScheme("http");
  url.setHost(host_);
  url.setPort(port_);
  url.setPath("/" + QString::fromStdString(name));
  if (!url.isValid() || host_.isEmpty())
    throw TransferError("Неверный адрес: " + host_.toStdString());

  QNetworkRequest request(url);
  request.setRawHeader("Authorization", authorization_);
  request.setHeader(QNetworkRequest::ContentTypeHeader, "text/html; charset=ISO-8859-1");
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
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
  auto time_out = [&] {
    timed_out = true;
    reply->abort();
  };
  QObject::connect(&connect_timer, &QTimer::timeout, &loop, time_out);
  QObject::connect(&transfer_timer, &QTimer::timeout, &loop, time_out);
  QObject::connect(reply, &QNetworkReply::requestSent, &connect_timer, &QTimer::stop);
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  connect_timer.start(connect_timeout_ms);
  transfer_timer.start(transfer_timeout_ms);
  if (!reply->isFinished()) loop.exec();

  const QByteArray data = reply->readAll();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const QNetworkReply::NetworkError error = reply->error();
  const QString error_text = reply->errorString();
  const QByteArray reason =
      reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
  reply->deleteLater();
  reply_ = nullptr;

  if (timed_out) throw TransferError("Время ожидания ответа истекло");
  if (aborted_) throw TransferError("Прервано пользователем");
  if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299))
    throw TransferError("HTTP/1.1 " + std::to_string(status.toInt()) + " " + reason.toStdString());
  if (error != QNetworkReply::NoError) throw TransferError(error_text.toStdString());
  return data.toStdString();
}

}  // namespace dravelin
