/*
 * Builds the connection dialog used for both the remote read and the remote write. prepare fills
 * the fields from a ConfDev before each showing, and conf_dev and password read them back after
 * the dialog is accepted. The password never goes into the ConfDev, and each prepare clears it.
 */
#include "configurator/transfer/upload_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <limits>

#include "configurator/dialogs/ok_cancel.h"

namespace dravelin {

UploadDialog::UploadDialog(QWidget* parent) : QDialog(parent) {
  address_ = new QLineEdit;
  port_ = new QSpinBox;
  // The port spin box accepts any int, so a port from the file is shown as stored rather than
  // clamped to a port range, and conf_dev returns it as entered.
  port_->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  login_ = new QLineEdit;
  password_ = new QLineEdit;
  password_->setEchoMode(QLineEdit::Password);
  address_->setObjectName("Ed_IP_addr1");
  port_->setObjectName("SE_port");
  login_->setObjectName("Ed_login_upl");
  password_->setObjectName("MaskEdit_pwd_up");

  auto* fields = new QFormLayout;
  fields->addRow("IP-адрес", address_);
  fields->addRow("порт", port_);
  fields->addRow("Логин", login_);
  fields->addRow("Пароль", password_);
  // The login is kept in the file but not shown.
  fields->setRowVisible(login_, false);
  ok_cancel_layout(this, fields, &QDialog::accept);
  setMinimumWidth(320);
}

void UploadDialog::prepare(bool write, const ConfDev& c) {
  setWindowTitle(write ? "Записать конфигурацию" : "Считать конфигурацию");
  address_->setText(QString::fromStdString(c.ip));
  port_->setValue(c.port);
  login_->setText(QString::fromStdString(c.login));
  password_->clear();
}

ConfDev UploadDialog::conf_dev() const {
  ConfDev c;
  // Only the address is trimmed; the login goes back exactly as it was typed.
  c.ip = address_->text().trimmed().toStdString();
  c.port = port_->value();
  c.login = login_->text().toStdString();
  return c;
}

QString UploadDialog::password() const {
  return password_->text();
}

}  // namespace dravelin
