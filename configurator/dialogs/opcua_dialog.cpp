/*
 * Edits the OPC UA settings with three check boxes, two text fields and a port box. set_form fills
 * the widgets from an OpcUaForm and form() reads them back. OK goes through ok_clicked, which runs
 * the shared opc_ua_form_problem check. A refused form leaves the dialog open behind a warning;
 * only a clean form closes it as accepted.
 */
#include "configurator/dialogs/opcua_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "configurator/dialogs/ok_cancel.h"

namespace dravelin {

OpcUaDialog::OpcUaDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Настройки ОРС UA сервера (Отдача данных по OPC UA)");
  use_ = new QCheckBox("Использовать OPC UA сервер");
  writable_ = new QCheckBox("Разрешать запись в тэги");
  by_pwd_ = new QCheckBox("Парольный доступ");
  username_ = new QLineEdit;
  password_ = new QLineEdit;
  password_->setEchoMode(QLineEdit::Password);
  port_ = new QSpinBox;
  // The box's limits match the 1..65532 bound that opc_ua_form_problem checks, so the port box
  // alone cannot produce a refused port.
  port_->setRange(1, 65532);
  use_->setObjectName("CB_OPC_UA_use");
  writable_->setObjectName("CB_OPC_UA_writable");
  by_pwd_->setObjectName("CB_OPC_UA_by_pwd");
  username_->setObjectName("Ed_OPC_UA_username");
  password_->setObjectName("MaskEdit_OPC_UA_password");
  port_->setObjectName("SE_Port");

  auto* fields = new QFormLayout;
  fields->addRow(use_);
  fields->addRow(writable_);
  fields->addRow(by_pwd_);
  fields->addRow("Логин", username_);
  fields->addRow("Пароль", password_);
  fields->addRow("Порт", port_);
  // OK is wired to ok_clicked rather than straight to accept, so the check runs before the dialog
  // closes.
  ok_cancel_layout(this, fields, &OpcUaDialog::ok_clicked);

  // message is a public function member; this default shows a warning box titled as the dialog,
  // and ok_clicked reports every refusal through it.
  message = [this](const QString& text) { QMessageBox::warning(this, windowTitle(), text); };
}

void OpcUaDialog::set_form(const OpcUaForm& f) {
  use_->setChecked(f.use);
  writable_->setChecked(f.writable);
  by_pwd_->setChecked(f.by_pwd);
  username_->setText(QString::fromStdString(f.username));
  password_->setText(QString::fromStdString(f.password));
  port_->setValue(f.port);
}

OpcUaForm OpcUaDialog::form() const {
  OpcUaForm f;
  f.use = use_->isChecked();
  f.writable = writable_->isChecked();
  f.by_pwd = by_pwd_->isChecked();
  f.username = username_->text().toStdString();
  f.password = password_->text().toStdString();
  f.port = port_->value();
  return f;
}

void OpcUaDialog::ok_clicked() {
  // Only the first problem found is shown; an empty problem string is the only way to reach
  // accept.
  if (const std::string p = opc_ua_form_problem(form()); !p.empty()) {
    message(QString::fromStdString(p));
    return;
  }
  accept();
}

}  // namespace dravelin
