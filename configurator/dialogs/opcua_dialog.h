#pragma once
// "Настройки ОРС UA сервера (Отдача данных по OPC UA)".

#include <QDialog>
#include <functional>

#include "configurator/dialogs/opcua_settings.h"

class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace dravelin {

class OpcUaDialog : public QDialog {
  Q_OBJECT

 public:
  explicit OpcUaDialog(QWidget* parent = nullptr);

  void set_form(const OpcUaForm& f);
  OpcUaForm form() const;
  // Refuses a form that cannot be stored (message, dialog stays), otherwise accepts.
  void ok_clicked();

  std::function<void(const QString&)> message;

  QLineEdit* password_field() const { return password_; }

 private:
  QCheckBox* use_ = nullptr;
  QCheckBox* writable_ = nullptr;
  QCheckBox* by_pwd_ = nullptr;
  QLineEdit* username_ = nullptr;
  QLineEdit* password_ = nullptr;
  QSpinBox* port_ = nullptr;
};

}  // namespace dravelin
