/*
 * Declares the redundancy settings dialog, the ReservView data shown by the state window, and the
 * state window itself. ReservDialog converts between its widgets and ReservSettings.
 * ReservStateWindow only shows the ReservView passed to show_view. Both return their child widgets
 * through const accessors that hand back the pointers set in the constructors.
 */
#pragma once
// "Настройка резервирования серверов" and "Состояние рерервирования".

#include <QDialog>
#include <QStringList>

#include "configurator/reserv/reserv_settings.h"

// Forward declarations are enough because only pointers to these widgets appear in this header.
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;

namespace dravelin {

class ReservDialog : public QDialog {
  Q_OBJECT

 public:
  explicit ReservDialog(QWidget* parent = nullptr);
  void set_settings(const ReservSettings& s);
  ReservSettings settings() const;

  // Callers get the live widgets and can read or drive the form directly; the dialog keeps
  // ownership.
  QCheckBox* use_box() const { return use_; }
  QComboBox* role_box() const { return role_; }
  QLineEdit* main_address() const { return main_address_; }
  QLineEdit* standby_address() const { return standby_address_; }
  QSpinBox* port_box() const { return port_; }
  QSpinBox* razriv_box() const { return razriv_; }
  QSpinBox* reakt_box() const { return reakt_; }

 private:
  // Each pointer stays null until the constructor creates the widget.
  QCheckBox* use_ = nullptr;
  QComboBox* role_ = nullptr;
  QLineEdit* main_address_ = nullptr;
  QLineEdit* standby_address_ = nullptr;
  QSpinBox* port_ = nullptr;
  QSpinBox* razriv_ = nullptr;
  QSpinBox* reakt_ = nullptr;
};

// What the state window shows.
struct ReservView {
  QString role;
  QString other_server;
  QString last_receive;
  // One active connection per entry, shown one per line.
  QStringList connections;
};

class ReservStateWindow : public QDialog {
  Q_OBJECT

 public:
  explicit ReservStateWindow(QWidget* parent = nullptr);
  void show_view(const ReservView& v);

  // Accessors to the display widgets; the window keeps ownership.
  QLabel* role_label() const { return role_; }
  QLabel* other_label() const { return other_; }
  QLabel* last_label() const { return last_; }
  QPlainTextEdit* memo() const { return memo_; }

 private:
  QLabel* role_ = nullptr;
  QLabel* other_ = nullptr;
  QLabel* last_ = nullptr;
  QPlainTextEdit* memo_ = nullptr;
};

}  // namespace dravelin
