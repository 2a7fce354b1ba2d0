/*
 * Builds two Qt dialogs for server redundancy: a settings form that copies a ReservSettings into
 * its widgets and back, and a state window that only displays a ReservView. set_settings and
 * settings() are the only bridge between the form's widgets and the settings struct. A caller
 * fills the form with set_settings, shows it, then reads it back with settings(). Every widget
 * gets an object name, and the header also hands each widget out through an accessor.
 */
#include "configurator/reserv/reserv_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "configurator/dialogs/ok_cancel.h"

namespace dravelin {

namespace {

// Makes an unparented spin box with an inclusive range; it gets its parent once its layout is
// installed on the dialog.
QSpinBox* spin(int min, int max, const char* name) {
  auto* s = new QSpinBox;
  s->setRange(min, max);
  s->setObjectName(name);
  return s;
}

}  // namespace

ReservDialog::ReservDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Настройка резервирования серверов");
  use_ = new QCheckBox("Использовать резервирование");
  use_->setObjectName("CB_Use_Reserv");
  role_ = new QComboBox;
  // Index 0 is the main role and index 1 the standby role; set_settings and settings() both rely
  // on this order.
  role_->addItems({"Основной сервер", "Резервный сервер"});
  role_->setObjectName("CB_Role_reserv");
  main_address_ = new QLineEdit;
  main_address_->setObjectName("Ed_IPaddr_reserv");
  standby_address_ = new QLineEdit;
  standby_address_->setObjectName("Ed_IP_Addr_reserv_serv");
  // QSpinBox clamps in setValue, so a stored port of 70000 shows as 65500, and a timeout of 1 or
  // 1000 as 5 or 600; settings() then returns the clamped numbers.
  port_ = spin(1, 65500, "SE_IP_Port_Osn_komp");
  razriv_ = spin(5, 600, "SE_Timeout_razriv_svyazi");
  reakt_ = spin(5, 600, "SE_Timeout_reaktivacii");

  auto* fields = new QFormLayout;
  fields->addRow(use_);
  fields->addRow("Роль в резервировании", role_);
  fields->addRow("IP-адрес основного сервера", main_address_);
  fields->addRow("IP-адрес резервного сервера", standby_address_);
  fields->addRow("IP-порт основного сервера", port_);
  fields->addRow("Таймаут разрыва связи (c)", razriv_);
  fields->addRow("Таймаут реактивации (c)", reakt_);
  ok_cancel_layout(this, fields, &QDialog::accept);
}

void ReservDialog::set_settings(const ReservSettings& s) {
  use_->setChecked(s.Use_Reserv);
  // Any nonzero stored role, say 2, selects the standby entry, so a round trip through the form
  // turns it into 1.
  role_->setCurrentIndex(s.Role_reserv == 0 ? 0 : 1);
  main_address_->setText(QString::fromStdString(s.IP_adr_Osn_komp));
  standby_address_->setText(QString::fromStdString(s.IP_adr_Reserv_komp));
  port_->setValue(s.IP_Port_Osn_komp);
  razriv_->setValue(s.Timeout_razriv_svyazi);
  reakt_->setValue(s.Timeout_reaktivacii);
}

ReservSettings ReservDialog::settings() const {
  ReservSettings s;
  s.Use_Reserv = use_->isChecked();
  // The combo index is the role as stored: 0 main, 1 standby.
  s.Role_reserv = role_->currentIndex();
  s.IP_adr_Osn_komp = main_address_->text().trimmed().toStdString();
  s.IP_adr_Reserv_komp = standby_address_->text().trimmed().toStdString();
  s.IP_Port_Osn_komp = port_->value();
  s.Timeout_razriv_svyazi = razriv_->value();
  s.Timeout_reaktivacii = reakt_->value();
  return s;
}

ReservStateWindow::ReservStateWindow(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Состояние рерервирования");
  role_ = new QLabel;
  role_->setObjectName("L_role");
  other_ = new QLabel;
  other_->setObjectName("L_other_server");
  last_ = new QLabel;
  last_->setObjectName("L_last_priem");
  memo_ = new QPlainTextEdit;
  // The memo only displays the list that show_view passes in.
  memo_->setReadOnly(true);
  memo_->setObjectName("Memo1");
  auto* fields = new QFormLayout;
  fields->addRow("Роль", role_);
  fields->addRow("Другой сервер", other_);
  fields->addRow("Последний приём", last_);
  auto* close = new QPushButton("Закрыть");
  // Close only accepts the dialog; nothing is read back from this window.
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addWidget(new QLabel("Активные соединения (для основного)"));
  layout->addWidget(memo_);
  layout->addWidget(close, 0, Qt::AlignRight);
}

void ReservStateWindow::show_view(const ReservView& v) {
  role_->setText(v.role);
  other_->setText(v.other_server);
  last_->setText(v.last_receive);
  // Each connection becomes one line of the memo; an empty list clears it.
  memo_->setPlainText(v.connections.join("\n"));
}

}  // namespace dravelin
