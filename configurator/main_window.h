#pragma once
// "Quorvel": the main window. Station list, the two value grids, the buttons, the menu, the
// three timers, and start and stop of the gateway.

#include <QDialog>
#include <QMainWindow>
#include <QString>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "configurator/gateway_control.h"
#include "configurator/opcda_hooks.h"
#include "configurator/reserv_state.h"
#include "configurator/station/config_files.h"
#include "configurator/station/signal_grid.h"

class QAction;
class QLabel;
class QListWidget;
class QPushButton;
class QTableWidget;
class QTimer;

namespace dravelin {

class AboutBox;
class OpcUaDialog;
class ReservDialog;
class ReservLink;
class ReservStateWindow;
class StationDialog;
class UploadDialog;

// What the window asks the user; tests replace these (no modal loop in a test).
struct Prompts {
  std::function<void(const QString&)> message;
  // The delete question: true only for Yes.
  std::function<bool(const QString&)> confirm_delete;
  // Shows the station dialog modally: true on OK.
  std::function<bool(StationDialog&)> run_station_dialog;
  // The remote-upload password; nullopt or empty when cancelled.
  std::function<std::optional<QString>()> ask_password;
  // Opens a document with the desktop's default application: false when none could.
  std::function<bool(const QString& path)> open_document;
  // Shows one of the other dialogs modally: true on OK.
  std::function<bool(QDialog&)> run_dialog;
  // Asks whether files that failed to load may be replaced: true only for an explicit yes.
  std::function<bool(const QString&)> confirm_overwrite;
};

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  Prompts prompts;
  OpcDaHooks opcda;
  LaterHooks later;
  // Random number 0..198 for a copy's name.
  std::function<int()> random_0_198;
  // Filled by the redundancy link; decides the standby view and the push's pause.
  ReservState reserv;

  // Window start-up: tables, configuration, cnf.ini, the list.
  void FormCreate();
  void Refresh_ListBox();
  void ListBox_Click(int it);
  void OutStingGrigTsTit(bool out_to_grid);
  void Button1Click();
  void Enable_Buttons(bool enn);

  // Station commands (button and menu).
  void add_clicked(bool from_menu);
  void change_clicked();
  void delete_clicked();
  void copy_clicked();
  void opc_ua_clicked();
  void password_clicked();
  void help_clicked();
  // The OPC UA settings dialog (the caller saves the configuration).
  void Show_OPC_UA_Settings();
  void about_clicked();
  // "Считать конфигурацию..." (write false) and "Записать конфигурацию..." (write true).
  void remote_transfer(bool write);
  // "Настройка" and "Просмотр состояния" of the redundancy link.
  void Show_Reserv_Settings();
  void Show_Reserv_State();

  // Time limits of the transfer's requests.
  int transfer_connect_ms = 10000;
  int transfer_timeout_ms = 30000;

  bool polling_on() const { return polling_on_; }
  // Files of the last load that failed and that no save has replaced yet.
  const std::vector<FileProblem>& load_problems() const { return load_problems_; }
  int selected_device() const { return selected_device_; }
  Gateway& gateway() { return gateway_; }
  StationDialog& station_dialog() { return *dialog_; }
  OpcUaDialog& opc_ua_dialog() { return *opc_ua_dialog_; }
  AboutBox& about_box() { return *about_; }
  UploadDialog& upload_dialog() { return *upload_; }
  ReservLink& reserv_link() { return *reserv_link_; }
  ReservDialog& reserv_dialog() { return *reserv_dialog_; }
  ReservStateWindow& reserv_state_window() { return *reserv_state_window_; }

  // Widgets, for tests and screenshots.
  QListWidget* list() const { return list_; }
  QTableWidget* ts_grid() const { return ts_grid_; }
  QTableWidget* ti_grid() const { return ti_grid_; }
  QPushButton* start_button() const { return button1_; }
  QPushButton* add_button() const { return add_; }
  QPushButton* change_button() const { return change_; }
  QPushButton* delete_button() const { return delete_; }
  QAction* action(const QString& object_name) const;
  // Text of grid cell (column, row) as the grids number them (row 0 the header).
  static QString cell(const QTableWidget* grid, int column, int row);

 private:
  void Begin_Opros();
  void Start_IEC104();
  void Stop_IEC104();
  void show_grids();
  void station_dialog_for(int32_t n);
  // Reads the configuration files and reports those that failed.
  void load_files();
  // Whether a save may replace `files`: asks when one of them failed to load.
  bool may_replace(std::initializer_list<const char*> files);

  bool polling_on_ = false;
  std::vector<FileProblem> load_problems_;
  int selected_device_ = 0;
  // The grids show the main's values (the standby view), not this program's own.
  bool standby_shown_ = false;
  Gateway gateway_{reserv};
  Grid ts_;
  Grid ti_;

  QListWidget* list_ = nullptr;
  QLabel* path_ = nullptr;
  QTableWidget* ts_grid_ = nullptr;
  QTableWidget* ti_grid_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* change_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* button1_ = nullptr;
  QPushButton* button3_ = nullptr;
  QPushButton* shutdown_ = nullptr;
  QAction* menu_add_ = nullptr;
  QAction* menu_change_ = nullptr;
  QAction* menu_delete_ = nullptr;
  QAction* menu_remote_read_ = nullptr;
  QTimer* timer_ = nullptr;
  QTimer* timer_show_ = nullptr;
  QTimer* timer_grid_ = nullptr;
  StationDialog* dialog_ = nullptr;
  OpcUaDialog* opc_ua_dialog_ = nullptr;
  AboutBox* about_ = nullptr;
  UploadDialog* upload_ = nullptr;
  ReservLink* reserv_link_ = nullptr;
  ReservDialog* reserv_dialog_ = nullptr;
  ReservStateWindow* reserv_state_window_ = nullptr;
  // The password typed last for the transfer (Windows-1251), kept only in memory.
  std::string remote_password_;
};

}  // namespace dravelin
