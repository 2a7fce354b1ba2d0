/*
 * Builds the main window: station list, two value grids, buttons, menus and timers, tied to the
 * station editing, configuration loading, gateway, redundancy link and remote transfer routines.
 * Dialogs are shown through the prompts function members, and several actions go through entries
 * of later, which the constructor fills and call() invokes. While polling_on_ is set, adding,
 * changing, deleting, copying and the remote read all return at once. Each save first passes
 * may_replace, which asks before overwriting a file that was read only in part.
 */
#include "configurator/main_window.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <typeinfo>

#include "configurator/app/error_log.h"
#include "configurator/dialogs/about_box.h"
#include "configurator/dialogs/opcua_dialog.h"
#include "configurator/reserv/reserv_dialog.h"
#include "configurator/reserv/reserv_link.h"
#include "configurator/station/station_dialog.h"
#include "configurator/station/station_editing.h"
#include "configurator/station/text_rules.h"
#include "configurator/transfer/http_transport.h"
#include "configurator/transfer/upload_dialog.h"
#include "configurator/value_grids.h"
#include "engine/Arrays_and_varibles.h"
#include "platform/cp1251.h"
#include "platform/date_time.h"
#include "service/Cnf_Ini.h"
#include "service/Tag_Push.h"
#include "service/u_daemon_core.h"

namespace dravelin {

namespace {

constexpr const char* kPasswordCaption = "Установить пароль для удаленной загрузки конфигурации";

// Read-only grid with the row header hidden, a 22-pixel row height, and a last column that
// stretches to the width.
QTableWidget* value_grid() {
  auto* g = new QTableWidget;
  g->setEditTriggers(QAbstractItemView::NoEditTriggers);
  g->verticalHeader()->setVisible(false);
  g->verticalHeader()->setDefaultSectionSize(22);
  g->horizontalHeader()->setStretchLastSection(true);
  return g;
}

void log_exception(const std::exception& e) {
  log_error(e.what(), demangled(typeid(e).name()));
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle("Quorvel");
  prompts.message = [this](const QString& text) {
    QMessageBox::information(this, windowTitle(), text);
  };
  // Only Yes counts as consent; No and Cancel both keep the station.
  prompts.confirm_delete = [this](const QString& text) {
    return QMessageBox::warning(this, windowTitle(), text,
                                QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel) ==
           QMessageBox::Yes;
  };
  prompts.run_station_dialog = [](StationDialog& d) { return d.exec() == QDialog::Accepted; };
  // Cancel gives nullopt; an accepted empty text is returned as is, and password_clicked ignores
  // it.
  prompts.ask_password = [this]() -> std::optional<QString> {
    bool ok = false;
    const QString text = QInputDialog::getText(this, kPasswordCaption, kPasswordCaption,
                                               QLineEdit::Password, QString(), &ok);
    if (!ok) return std::nullopt;
    return text;
  };
  prompts.open_document = [](const QString& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
  };
  prompts.run_dialog = [](QDialog& d) { return d.exec() == QDialog::Accepted; };
  // Only the explicit replace button confirms; Cancel is the default, and any other way of closing
  // the box counts as refusal.
  prompts.confirm_overwrite = [this](const QString& text) {
    QMessageBox box(QMessageBox::Warning, windowTitle(), text, QMessageBox::NoButton, this);
    QPushButton* replace = box.addButton("Заменить файлы", QMessageBox::DestructiveRole);
    box.setDefaultButton(box.addButton(QMessageBox::Cancel));
    box.exec();
    return box.clickedButton() == replace;
  };
  // bounded(199) yields 0..198 inclusive; copy_clicked hands this generator to copy_station.
  random_0_198 = [] { return static_cast<int>(QRandomGenerator::global()->bounded(199)); };

  list_ = new QListWidget;
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* copy_popup = new QMenu(this);
  QAction* c1 = copy_popup->addAction("Cоздать копию устройства");
  c1->setObjectName("C1");
  connect(c1, &QAction::triggered, this, &MainWindow::copy_clicked);
  connect(list_, &QListWidget::customContextMenuRequested, this,
          [this, copy_popup](const QPoint& p) { copy_popup->popup(list_->mapToGlobal(p)); });
  connect(list_, &QListWidget::itemClicked, this, [this] {
    if (list_->currentRow() >= 0) ListBox_Click(list_->currentRow());
  });
  // The arrow keys select a station as a click does.
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
    if (row >= 0) ListBox_Click(row);
  });

  path_ = new QLabel;
  ts_grid_ = value_grid();
  ti_grid_ = value_grid();

  add_ = new QPushButton("Добавить");
  change_ = new QPushButton("Изменить");
  delete_ = new QPushButton("Удалить");
  button1_ = new QPushButton("Начать опрос");
  button3_ = new QPushButton("OPC UA");
  shutdown_ = new QPushButton("Сбросить клиентов");
  add_->setObjectName("BitBtn1");
  change_->setObjectName("BitBtn2");
  delete_->setObjectName("BitBtn3");
  button1_->setObjectName("Button1");
  button3_->setObjectName("Button3");
  shutdown_->setObjectName("buShutDown");
  connect(add_, &QPushButton::clicked, this, [this] { add_clicked(false); });
  connect(change_, &QPushButton::clicked, this, &MainWindow::change_clicked);
  connect(delete_, &QPushButton::clicked, this, &MainWindow::delete_clicked);
  connect(button1_, &QPushButton::clicked, this, &MainWindow::Button1Click);
  connect(button3_, &QPushButton::clicked, this, &MainWindow::opc_ua_clicked);
  connect(shutdown_, &QPushButton::clicked, this, [this] {
    if (opcda.shutdown_clients) opcda.shutdown_clients();
  });

  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {add_, change_, delete_, button1_, button3_, shutdown_})
    buttons->addWidget(b);
  buttons->addSpacing(20);
  buttons->addWidget(new QLabel("Кол-во клиентов:"));
  buttons->addWidget(new QLabel("0"));
  buttons->addWidget(new QLabel("Кол-во групп:"));
  buttons->addWidget(new QLabel("0"));
  buttons->addStretch();

  auto* grids = new QSplitter(Qt::Vertical);
  grids->addWidget(ts_grid_);
  grids->addWidget(ti_grid_);
  auto* body = new QSplitter(Qt::Horizontal);
  body->addWidget(list_);
  body->addWidget(grids);
  // The grid side gets four times the stretch of the list when the window widens.
  body->setStretchFactor(1, 4);

  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  layout->addWidget(path_);
  layout->addWidget(body, 1);
  layout->addLayout(buttons);
  setCentralWidget(central);

  // Menu.
  auto add_action = [this](QMenu* menu, const char* name, const QString& text,
                           const QKeySequence& key = QKeySequence()) {
    // A null menu puts the action straight on the menu bar, as Help and About are.
    QAction* a = menu ? menu->addAction(text) : menuBar()->addAction(text);
    // The object names are what action() looks up with findChild.
    a->setObjectName(name);
    if (!key.isEmpty()) a->setShortcut(key);
    return a;
  };
  QMenu* device = menuBar()->addMenu("Устройство");
  menu_add_ = add_action(device, "N4", "Добавить", QKeySequence("Ctrl+N"));
  menu_change_ = add_action(device, "N6", "Изменить параметры", QKeySequence("Ctrl+E"));
  menu_delete_ = add_action(device, "N5", "Удалить", QKeySequence(Qt::Key_Delete));
  QAction* remote_write =
      add_action(device, "N_upload", "Записать конфигурацию в удаленный ОРС-сервер");
  menu_remote_read_ =
      add_action(device, "N_download", "Считать конфигурацию из удаленного ОРС-сервера");
  QAction* copy = add_action(device, "N20", "Создать копию устройства", QKeySequence("Ctrl+C"));
  connect(menu_add_, &QAction::triggered, this, [this] { add_clicked(true); });
  connect(menu_change_, &QAction::triggered, this, &MainWindow::change_clicked);
  connect(menu_delete_, &QAction::triggered, this, &MainWindow::delete_clicked);
  connect(remote_write, &QAction::triggered, this, [this] { call(later.remote_write); });
  connect(menu_remote_read_, &QAction::triggered, this, [this] {
    // The read swaps the tables: never under running lines.
    if (!polling_on_) call(later.remote_read);
  });
  connect(copy, &QAction::triggered, this, &MainWindow::copy_clicked);

  QMenu* server = menuBar()->addMenu("Сервер");
  QAction* reg = add_action(server, "N_register", "Зарегистрировать");
  QAction* unreg = add_action(server, "N_unregister", "Разрегистрировать");
  QAction* ua = add_action(server, "N_opc_ua", "Настройки OPC UA сервера");
  QAction* pwd = add_action(server, "N_pwd", kPasswordCaption);
  connect(reg, &QAction::triggered, this, [this] {
    if (opcda.register_server) opcda.register_server("Lumqueth.OPCServer", "Quorvel");
  });
  connect(unreg, &QAction::triggered, this, [this] {
    if (opcda.unregister_server) opcda.unregister_server("Lumqueth.OPCServer");
  });
  connect(ua, &QAction::triggered, this, &MainWindow::opc_ua_clicked);
  connect(pwd, &QAction::triggered, this, &MainWindow::password_clicked);

  QMenu* reserv = menuBar()->addMenu("Резервирование серверов");
  connect(add_action(reserv, "N_reserv", "Настройка"), &QAction::triggered, this,
          [this] { call(later.reserv_settings); });
  connect(add_action(reserv, "N_reserv_state", "Просмотр состояния"), &QAction::triggered, this,
          [this] { call(later.reserv_state); });
  connect(add_action(nullptr, "N_help", "Помощь"), &QAction::triggered, this,
          &MainWindow::help_clicked);
  connect(add_action(nullptr, "N_about", "О программе"), &QAction::triggered, this,
          [this] { call(later.about); });

  // Timers.
  timer_ = new QTimer(this);
  // This timer starts at once and keeps driving the redundancy link's send step whether or not
  // polling runs.
  timer_->setInterval(500);
  connect(timer_, &QTimer::timeout, this, [this] { call(later.reserv_send); });
  timer_->start();
  timer_show_ = new QTimer(this);
  timer_show_->setInterval(200);
  // timer_show_ and timer_grid_ are not started here: Start_IEC104 starts them and Stop_IEC104
  // stops them, so values are pushed and grids refreshed only while polling.
  connect(timer_show_, &QTimer::timeout, this, [] { Push_Tag_Values(0); });
  timer_grid_ = new QTimer(this);
  timer_grid_->setInterval(1000);
  connect(timer_grid_, &QTimer::timeout, this, [this] { OutStingGrigTsTit(true); });

  // The gateway calls this at each start, between the polling threads and OPC UA, and it starts
  // the redundancy link through later.
  gateway_.before_opc_ua = [this] { call(later.start_reserv); };
  dialog_ = new StationDialog(this);
  opc_ua_dialog_ = new OpcUaDialog(this);
  about_ = new AboutBox(this);
  upload_ = new UploadDialog(this);
  later.opc_ua_settings = [this] { Show_OPC_UA_Settings(); };
  later.about = [this] { about_clicked(); };
  later.remote_read = [this] { remote_transfer(false); };
  later.remote_write = [this] { remote_transfer(true); };
  reserv_link_ = new ReservLink(this->reserv, this);
  reserv_dialog_ = new ReservDialog(this);
  reserv_state_window_ = new ReservStateWindow(this);
  // Change lines produced by the push are handed to the redundancy link.
  gateway_.change_line = [this](const std::string& line) { reserv_link_->change_line(line); };
  later.start_reserv = [this] { reserv_link_->Start_Reserv(); };
  later.reserv_send = [this] { reserv_link_->send_step(); };
  later.reserv_settings = [this] { Show_Reserv_Settings(); };
  later.reserv_state = [this] { Show_Reserv_State(); };
  resize(1100, 700);
}

MainWindow::~MainWindow() {
  // The same steps as Stop_IEC104, taken only when polling is still on at close.
  if (polling_on_) {
    timer_show_->stop();
    timer_grid_->stop();
    gateway_.stop();
  }
  // Its standby thread writes `reserv`: ended before the members go.
  delete reserv_link_;
}

QAction* MainWindow::action(const QString& object_name) const {
  return findChild<QAction*>(object_name);
}

// Row 0 addresses the header, so row r means table row r - 1; a missing header or item gives an
// empty string.
QString MainWindow::cell(const QTableWidget* grid, int column, int row) {
  if (row == 0) {
    const QTableWidgetItem* h = grid->horizontalHeaderItem(column);
    return h ? h->text() : QString();
  }
  const QTableWidgetItem* it = grid->item(row - 1, column);
  return it ? it->text() : QString();
}

// The configuration is loaded before the list is filled, and the grids start from the empty layout
// of station 0, since no station is selected yet.
void MainWindow::FormCreate() {
  path_->setText(QDir::currentPath());
  load_files();
  Refresh_ListBox();
  layout_value_grids(0, ts_, ti_);
  show_grids();
}

void MainWindow::load_files() {
  // load_problems_ keeps the files read only in part until may_replace drops them after consent.
  load_problems_ = load_configuration();
  if (load_problems_.empty()) return;
  QString text = "Конфигурация прочитана не полностью:\n";
  for (const FileProblem& p : load_problems_) {
    // The log gets the reason in Windows-1251, the message box in UTF-8.
    log_error(orv::cp1251_from_utf8(p.reason), "EConfigError");
    text += "\n" + QString::fromStdString(p.reason);
  }
  text += "\n\nЭти файлы не будут перезаписаны без вашего подтверждения.";
  prompts.message(text);
}

// True at once when none of the listed files failed to load. Otherwise it asks, and on consent
// forgets their problems. Example: iec101kp.cfg read in part; the first Add asks, and after the
// user replaces, Change and Delete no longer ask about it.
bool MainWindow::may_replace(std::initializer_list<const char*> files) {
  const std::vector<FileProblem> failed = problems_of(load_problems_, files);
  if (failed.empty()) return true;
  QString text = "Файлы не были прочитаны полностью:\n";
  for (const FileProblem& p : failed) text += "\n" + QString::fromStdString(p.reason);
  text +=
      "\n\nСохранение заменит их тем, что показано в программе; не прочитанное будет потеряно. "
      "Заменить файлы?";
  if (!prompts.confirm_overwrite(text)) return false;
  std::erase_if(load_problems_, [&](const FileProblem& p) {
    return std::any_of(files.begin(), files.end(), [&](const char* f) { return p.file == f; });
  });
  return true;
}

void MainWindow::Refresh_ListBox() {
  list_->clear();
  // Stations are numbered from 1, so list row i shows Station_Table[i + 1].
  for (int32_t k = 1; k <= Station_Count.load(); ++k)
    list_->addItem(QString::fromStdString(orv::cp1251_to_utf8(Station_Table[k].NameKP)));
}

void MainWindow::ListBox_Click(int it) {
  // List rows count from 0 and stations from 1, so row 0 selects station 1.
  selected_device_ = it + 1;
  layout_value_grids(selected_device_, ts_, ti_);
  show_grids();
}

void MainWindow::OutStingGrigTsTit(bool out_to_grid) {
  const int32_t k = selected_device_;
  // The standby view needs a selected station; with k of 0 the normal refresh runs.
  const bool standby = standby_view(reserv) && k > 0;
  // Each view fills only some of the cells: a change of side starts from the empty layout, so
  // no cell keeps the other side's last value beside the live ones.
  if (standby != standby_shown_) {
    standby_shown_ = standby;
    layout_value_grids(k, ts_, ti_);
  }
  if (standby) {
    refresh_standby_grids(k, ts_, ti_, [this](int32_t row) { return reserv_link_->backed(row); });
  } else {
    refresh_value_grids(k, out_to_grid, ts_, ti_, standby_role(reserv));
  }
  show_grids();
}

void MainWindow::show_grids() {
  // Grid row 0 holds the headers, so a grid of 3 rows and 5 columns gives 2 table rows and 4
  // visible columns. Headers and cells are replaced only when their text differs, so the 1-second
  // refresh does not recreate every item.
  for (auto [widget, grid] : {std::pair{ts_grid_, &ts_}, std::pair{ti_grid_, &ti_}}) {
    const Grid& g = *grid;
    const int columns = g.empty() ? 0 : static_cast<int>(g[0].size());
    widget->setColumnCount(columns);
    widget->setRowCount(g.empty() ? 0 : static_cast<int>(g.size()) - 1);
    for (int c = 0; c < columns; ++c) {
      const QString text = QString::fromStdString(g[0][static_cast<size_t>(c)]);
      if (!widget->horizontalHeaderItem(c) || widget->horizontalHeaderItem(c)->text() != text)
        widget->setHorizontalHeaderItem(c, new QTableWidgetItem(text));
    }
    widget->setColumnHidden(0, true);
    for (size_t r = 1; r < g.size(); ++r) {
      // Column 0 is hidden and never written; body cells start at column 1.
      for (int c = 1; c < columns; ++c) {
        const QString text = QString::fromStdString(g[r][static_cast<size_t>(c)]);
        QTableWidgetItem* it = widget->item(static_cast<int>(r) - 1, c);
        if (it == nullptr) {
          widget->setItem(static_cast<int>(r) - 1, c, new QTableWidgetItem(text));
        } else if (it->text() != text) {
          it->setText(text);
        }
      }
    }
  }
  ts_grid_->resizeColumnsToContents();
  ti_grid_->resizeColumnsToContents();
}

void MainWindow::Enable_Buttons(bool enn) {
  // Only the editing buttons follow enn; the polling, OPC UA and client buttons stay enabled.
  for (QPushButton* b : {add_, change_, delete_}) b->setEnabled(enn);
  // The remote read replaces the tables as these do: off while polling too.
  for (QAction* a : {menu_add_, menu_change_, menu_delete_, menu_remote_read_}) a->setEnabled(enn);
}

void MainWindow::Button1Click() {
  // Toggled first, so Begin_Opros sees the new state and starts or stops to match.
  polling_on_ = !polling_on_;
  Begin_Opros();
}

void MainWindow::Begin_Opros() {
  button1_->setText(polling_on_ ? "Остановить опрос" : "Начать опрос");
  Enable_Buttons(!polling_on_);
  if (polling_on_) {
    Start_IEC104();
  } else {
    Stop_IEC104();
  }
  // Reselecting the first station redraws the grids after the start or stop.
  if (list_->count() > 0) ListBox_Click(0);
  if (polling_on_)
    prompts.message(
        "Желательно полностью перезапустить программу, чтобы изменения вступили в силу!");
}

void MainWindow::Start_IEC104() {
  reserv_link_->read_settings();
  // Timeout_reaktivacii is taken in seconds: a value of 30 gives a 30000 ms pause step.
  gateway_.standby_pause_ms = int64_t{reserv_link_->settings.Timeout_reaktivacii} * 1000;
  try {
    gateway_.start();
  } catch (const std::exception& e) {
    // A start that failed half-way leaves nothing running.
    log_exception(e);
    gateway_.stop();
    // Button1Click had already set polling_on_, so it is cleared and the button and editing
    // restored.
    polling_on_ = false;
    button1_->setText("Начать опрос");
    Enable_Buttons(true);
    prompts.message(QString("Опрос не запущен: ") +
                    QString::fromStdString(orv::cp1251_to_utf8(e.what())));
    return;
  }
  timer_show_->start();
  timer_grid_->start();
  // If the row changes, currentRowChanged also runs ListBox_Click; Begin_Opros selects row 0
  // afterwards in any case.
  if (list_->count() > 0) list_->setCurrentRow(0);
}

void MainWindow::Stop_IEC104() {
  timer_show_->stop();
  timer_grid_->stop();
  gateway_.stop();
}

void MainWindow::station_dialog_for(int32_t n) {
  // The form starts from what the dialog last held and is prepared for row n; a row past the last
  // station also gets the new-station preparation.
  StationForm f = dialog_->form();
  prepare_form(f, n);
  if (n > Station_Count.load()) prepare_new_station(f);
  dialog_->set_form(f);
  dialog_->set_target_row(n);
}

void MainWindow::add_clicked(bool from_menu) {
  if (polling_on_) return;
  if (const std::string refusal = add_refusal(from_menu); !refusal.empty()) {
    prompts.message(QString::fromStdString(refusal));
    return;
  }
  // Adding asks about all three configuration files before the dialog opens; deleting and copying
  // ask only about the two .cfg files.
  if (!may_replace({"iec101.cfg", "iec101kp.cfg", "cnf.ini"})) return;
  station_dialog_for(Station_Count.load() + 1);
  // A cancelled dialog changes nothing, but the list is rebuilt either way.
  if (prompts.run_station_dialog(*dialog_)) {
    if (const std::string error = add_station(dialog_->form()); !error.empty())
      prompts.message(QString::fromStdString(error));
  }
  Refresh_ListBox();
}

void MainWindow::change_clicked() {
  if (polling_on_) return;
  const int it = list_->currentRow();
  if (it < 0) return;
  if (!may_replace({"iec101.cfg", "iec101kp.cfg", "cnf.ini"})) return;
  station_dialog_for(it + 1);
  if (prompts.run_station_dialog(*dialog_)) {
    if (const std::string error = change_station(it + 1, dialog_->form()); !error.empty())
      prompts.message(QString::fromStdString(error));
  }
  Refresh_ListBox();
}

void MainWindow::delete_clicked() {
  if (polling_on_) return;
  const int it = list_->currentRow();
  if (it < 0) return;
  if (!may_replace({"iec101.cfg", "iec101kp.cfg"})) return;
  // Only Yes in the confirmation reaches delete_station.
  if (prompts.confirm_delete("Вы действительно хотите удалить устройтво из списка?")) {
    if (const std::string error = delete_station(it + 1); !error.empty())
      prompts.message(QString::fromStdString(error));
  }
  Refresh_ListBox();
  // The old current row may no longer exist, so the selection returns to the first station and its
  // grids are redrawn.
  if (list_->count() > 0) {
    list_->setCurrentRow(0);
    ListBox_Click(0);
  }
}

void MainWindow::copy_clicked() {
  const int it = list_->currentRow();
  if (polling_on_ || it < 0) return;
  if (const std::string refusal = copy_refusal(); !refusal.empty()) {
    prompts.message(QString::fromStdString(refusal));
    return;
  }
  if (!may_replace({"iec101.cfg", "iec101kp.cfg"})) return;
  // The random generator is passed in, not called here; copy_station decides how it uses the
  // value.
  if (const std::string error = copy_station(it + 1, random_0_198); !error.empty())
    prompts.message(QString::fromStdString(error));
  Refresh_ListBox();
}

void MainWindow::opc_ua_clicked() {
  if (!may_replace({"iec101.cfg", "iec101kp.cfg"})) return;
  // save_configuration runs whether or not the dialog was accepted; a cancelled dialog leaves the
  // settings in memory unchanged.
  call(later.opc_ua_settings);
  if (const std::string error = save_configuration(); !error.empty())
    prompts.message(QString::fromStdString(error));
}

void MainWindow::password_clicked() {
  const std::optional<QString> answer = prompts.ask_password();
  // Cancel and an empty answer leave the password untouched, before any file is checked.
  if (!answer || answer->isEmpty()) return;
  if (!may_replace({"cnf.ini"})) return;
  if (!fits_cp1251(answer->toStdString())) {
    prompts.message("Пароль содержит символы вне кодировки Windows-1251");
    return;
  }
  try {
    // The file is read back and Write_Cnf_Ini is given only the Password key, so the other
    // settings come from the file, not from memory.
    TCnfIni settings = Read_Cnf_Ini_Settings(Cnf_Ini_Path());
    settings.pwd = orv::cp1251_from_utf8(answer->toStdString());
    Write_Cnf_Ini(Cnf_Ini_Path(), settings, CnfIniKeys::Password);
    // The global pwd changes only after the write succeeded.
    pwd = settings.pwd;
  } catch (const std::exception& e) {
    prompts.message(QString("Пароль не записан: ") + e.what());
  }
}

void MainWindow::help_clicked() {
  const QString path = QString::fromStdString(Program_Dir() + "Quorvel.doc");
  if (!QFileInfo(path).isFile()) {
    prompts.message("Не найден файл справки " + path);
    return;
  }
  if (!prompts.open_document(path))
    prompts.message("Нет программы, которая открыла бы файл справки " + path);
}

void MainWindow::Show_OPC_UA_Settings() {
  opc_ua_dialog_->set_form(opc_ua_form());
  // Only an accepted dialog stores the form, and OK has already refused any form that
  // opc_ua_form_problem rejects.
  if (prompts.run_dialog(*opc_ua_dialog_)) store_opc_ua_form(opc_ua_dialog_->form());
}

void MainWindow::about_clicked() {
  about_->label_about()->setText("Конфигуратор для Linux");
  prompts.run_dialog(*about_);
}

void MainWindow::remote_transfer(bool write) {
  // A read replaces the tables: never under running lines.
  if (!write && polling_on_) return;
  const std::string dir = Program_Dir();
  // The dialog is prefilled with the remote address and port read from the program folder.
  upload_->prepare(write, read_conf_dev(dir));
  if (!prompts.run_dialog(*upload_)) return;
  const QString typed = upload_->password();
  if (!fits_cp1251(typed.toStdString())) {
    prompts.message("Пароль содержит символы вне кодировки Windows-1251");
    return;
  }
  // The typed password is kept in Windows-1251 and passed to the transport for this transfer.
  remote_password_ = orv::cp1251_from_utf8(typed.toStdString());
  const ConfDev used = upload_->conf_dev();

  QtHttpTransport http(QString::fromStdString(used.ip), used.port, remote_password_);
  http.connect_timeout_ms = transfer_connect_ms;
  http.transfer_timeout_ms = transfer_timeout_ms;
  // The standard Cancel button, in the language of the interface.
  QProgressDialog progress(this);
  progress.setLabelText(write ? "Запись конфигурации" : "Чтение конфигурации");
  // A 0..0 range shows a busy indicator instead of a percentage, and a minimum duration of 0 shows
  // it at once.
  progress.setRange(0, 0);
  progress.setWindowModality(Qt::WindowModal);
  progress.setMinimumDuration(0);
  // Cancel calls http.abort(); the connection is dropped before reset, once the transfer has
  // returned.
  connect(&progress, &QProgressDialog::canceled, this, [&http] { http.abort(); });
  const QString where = QString::fromStdString(used.ip) + ":" + QString::number(used.port);
  http.on_request = [&progress, &where, write](const std::string& name) {
    // test.cfg is shown as the connection step; every other file name appears with the direction
    // and the address.
    progress.setLabelText(name == "test.cfg"
                              ? "Соединение с " + where
                              : QString(write ? "Запись " : "Чтение ") +
                                    QString::fromStdString(name) + " (" + where + ")");
  };
  progress.show();
  const std::string message = write ? remote_write(http, dir, used) : remote_read(http, dir, used);
  QObject::disconnect(&progress, nullptr, this, nullptr);
  progress.reset();
  if (!write) {
    // The folder's files are new or as they were: judged afresh.
    load_files();
    Refresh_ListBox();
    if (list_->count() > 0) ListBox_Click(0);
  }
  prompts.message(QString::fromStdString(message));
}

void MainWindow::Show_Reserv_Settings() {
  reserv_link_->read_settings();
  reserv_dialog_->set_settings(reserv_link_->settings);
  // A cancelled dialog leaves the file and the link's settings as they were.
  if (!prompts.run_dialog(*reserv_dialog_)) return;
  const ReservSettings s = reserv_dialog_->settings();
  try {
    Write_Reserv_Ini(Program_Dir(), s);
  } catch (const std::exception& e) {
    // A failed write shows the exception text and keeps the link's previous settings.
    prompts.message(QString("Настройки не записаны: ") +
                    QString::fromStdString(orv::cp1251_to_utf8(e.what())));
    return;
  }
  // Reading back from the file makes the link use what was actually written.
  reserv_link_->read_settings();
}

void MainWindow::Show_Reserv_State() {
  if (!reserv.Use_Reserv) {
    prompts.message("Нет резервирования");
    return;
  }
  // Role_reserv of 0 is the main server; any other value is a standby.
  const bool standby = reserv.Role_reserv != 0;
  // A standby whose link has not started shows no window.
  if (standby && !reserv_link_->standby_started()) return;
  auto time_text = [](orv::TDateTime t) {
    return QString::fromStdString(orv::FormatDateTime("dd.mm.yyyy hh:nn:ss", t));
  };
  ReservView v;
  v.role = standby ? "резервный" : "Основной";
  if (standby) {
    v.last_receive = time_text(reserv.Last_Good_Data.load());
    v.other_server = reserv.Main_Server_Works ? "Работает" : "Неисправен";
  } else {
    v.connections = reserv_link_->main_side().connections();
    // The main server counts the other server as working when it has at least one connection.
    v.other_server = v.connections.isEmpty() ? "Неисправен" : "Работает";
    v.last_receive = time_text(reserv_link_->main_side().last_receive());
  }
  reserv_state_window_->show_view(v);
  prompts.run_dialog(*reserv_state_window_);
}

}  // namespace dravelin
