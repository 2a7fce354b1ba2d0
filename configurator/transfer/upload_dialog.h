#pragma once
// "Считать конфигурацию" / "Записать конфигурацию": where the service is and the password.

#include <QDialog>
#include <QString>

#include "configurator/transfer/remote_transfer.h"

class QLineEdit;
class QSpinBox;

namespace dravelin {

class UploadDialog : public QDialog {
  Q_OBJECT

 public:
  explicit UploadDialog(QWidget* parent = nullptr);

  // Caption by direction; address, port and login from "conf_dev.ini"; the password empty.
  void prepare(bool write, const ConfDev& c);
  ConfDev conf_dev() const;
  QString password() const;

  QLineEdit* address_field() const { return address_; }
  QLineEdit* password_field() const { return password_; }
  QSpinBox* port_field() const { return port_; }

 private:
  QLineEdit* address_ = nullptr;
  QSpinBox* port_ = nullptr;
  QLineEdit* login_ = nullptr;
  QLineEdit* password_ = nullptr;
};

}  // namespace dravelin
