#pragma once
// "Настройки КП": the station dialog. Built once; keeps its contents between uses.

#include <QDialog>
#include <functional>

#include "configurator/station/station_editing.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QSpinBox;
class QTableWidget;
class QTabWidget;

namespace dravelin {

class StationDialog : public QDialog {
  Q_OBJECT

 public:
  explicit StationDialog(QWidget* parent = nullptr);

  void set_form(const StationForm& f);
  StationForm form() const;
  // Station row the form will replace (above Station_Count: a new one); OK checks the totals
  // against it.
  void set_target_row(int32_t n) { target_row_ = n; }

  // Messages and file choices; tests replace them (no modal loop).
  std::function<void(const QString&)> message;
  // save: the name to write; otherwise the file to open; empty when cancelled.
  std::function<QString(bool save)> choose_file;

  // OKBtnClick: refuses a form that cannot be stored (message, dialog stays), otherwise writes
  // the four settings to cnf.ini and accepts.
  void ok_clicked();
  void defaults_clicked();

  QTableWidget* ts_table() const { return ts_table_; }
  QTableWidget* ti_table() const { return ti_table_; }
  QTabWidget* tabs() const { return tabs_; }

  // The row tools of a table (0 indications, 1 measured values).
  void append_row(int table);
  void insert_row(int table);
  void delete_row(int table);
  void save_table(int table);
  void load_table(int table);

 private:
  QTableWidget* table(int t) const { return t == 0 ? ts_table_ : ti_table_; }
  // The table as shown (moved rows in their new place).
  Grid grid(int t) const;
  // Grid row (1-based) of the cursor as shown; 0 without a cursor.
  int cursor_row(int t) const;
  void set_grid(int t, const Grid& g);
  QWidget* table_page(int t);

  int32_t target_row_ = 1;
  QLineEdit* name_ = nullptr;
  QComboBox* comport_ = nullptr;
  QComboBox* speed_ = nullptr;
  QComboBox* parity_ = nullptr;
  QSpinBox* link_address_ = nullptr;
  QComboBox* sz_link_ = nullptr;
  QComboBox* sz_obj_ = nullptr;
  QComboBox* sz_asdu_ = nullptr;
  QComboBox* sz_cause_ = nullptr;
  QComboBox* bit_qu_ = nullptr;
  QSpinBox* opros_na_ustr_ = nullptr;
  QCheckBox* use_tcp_ = nullptr;
  QSpinBox* tcp_port_ = nullptr;
  QCheckBox* virtual_com_ = nullptr;
  QSpinBox* opros_100_ = nullptr;
  QSpinBox* opros_101_ = nullptr;
  QSpinBox* opros_102_ = nullptr;
  QCheckBox* pereschet_ = nullptr;
  QCheckBox* time_to_opc_ = nullptr;
  QSpinBox* popravka_ = nullptr;
  QSpinBox* asdu_adr_ = nullptr;
  QSpinBox* polling_cycle_ = nullptr;
  QSpinBox* link_timeout_ = nullptr;
  QSpinBox* retries_ = nullptr;
  QSpinBox* confirmation_timeout_ = nullptr;
  QSpinBox* termination_timeout_ = nullptr;
  QCheckBox* use_web_ = nullptr;
  QSpinBox* port_web_ = nullptr;
  QSpinBox* timeout_ = nullptr;
  QCheckBox* save_obmen_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QTableWidget* ts_table_ = nullptr;
  QTableWidget* ti_table_ = nullptr;
};

}  // namespace dravelin
